#include "main/stop.hpp"

namespace {

/// Set to 1 by a stop signal; the cycle ends at its next check. Nothing clears it.
// NOLINTNEXTLINE(*-avoid-non-const-global-variables): a signal handler can only reach a global
volatile std::sig_atomic_t stopFlag = 0;

/// Records a stop request: the handler for SIGTERM and SIGINT.
void handleStopSignal(int /*signal*/) { stopFlag = 1; }

} // namespace

void installStopHandlers() noexcept
{
    // No SA_RESTART: a stop must cut short the minute's wait and a connect in progress.
    struct sigaction action = {};
    action.sa_handler = handleStopSignal;
    // A failed install leaves that signal's default action, which still stops the process.
    static_cast<void>(sigaction(SIGTERM, &action, nullptr));
    static_cast<void>(sigaction(SIGINT, &action, nullptr));
}

bool stopRequested() noexcept { return stopFlag != 0; }

StopHold::StopHold() noexcept
{
    sigset_t stops{};
    static_cast<void>(sigemptyset(&stops));
    static_cast<void>(sigaddset(&stops, SIGTERM));
    static_cast<void>(sigaddset(&stops, SIGINT));
    // Cannot fail with a valid set; `unheld` is then the mask to give back and to wait under.
    static_cast<void>(sigprocmask(SIG_BLOCK, &stops, &unheld));
}

StopHold::~StopHold() { static_cast<void>(sigprocmask(SIG_SETMASK, &unheld, nullptr)); }

int StopHold::wait(pollfd* descriptors, nfds_t count, const timespec* timeout) const noexcept
{
    // ppoll lets the held signals in and starts waiting in one step: one that is already
    // pending, or comes later, interrupts the wait at once.
    return ppoll(descriptors, count, timeout, &unheld);
}
