#include "harness/TestStop.hpp"

#include "harness/SystemError.hpp"

namespace {

/// Set to 1 by SIGUSR2 or a test's request; cleared when a stop begins.
volatile std::sig_atomic_t stopFlag = 0;

void recordStop(int /*signal*/) { stopFlag = 1; }

bool stopRecorded() noexcept { return stopFlag != 0; }

} // namespace

TestStop::TestStop() : stop({SIGUSR2}, stopRecorded)
{
    stopFlag = 0;
    struct sigaction action
    {};
    action.sa_handler = recordStop;
    if (sigaction(SIGUSR2, &action, &previous) == -1)
        throwLastError("sigaction");
}

TestStop::~TestStop() { sigaction(SIGUSR2, &previous, nullptr); }

void TestStop::request() noexcept { stopFlag = 1; }
