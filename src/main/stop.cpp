#include "main/stop.hpp"

#include <csignal>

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

StopSignals stopSignals() noexcept { return {{SIGTERM, SIGINT}, stopRequested}; }
