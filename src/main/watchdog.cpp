#include "main/watchdog.hpp"

#include "util/Connection.hpp"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

/// Set to 1 by a stop signal; the cycle ends at its next check. Nothing clears it.
// NOLINTNEXTLINE(*-avoid-non-const-global-variables): a signal handler can only reach a global
volatile std::sig_atomic_t stopRequested = 0;

/// Records a stop request: the handler for SIGTERM and SIGINT.
void handleStopSignal(int /*signal*/) { stopRequested = 1; }

constexpr unsigned int cycleSeconds = 60;
constexpr std::int64_t longestWaitMillis = 299999;
constexpr const char* restartCommand = "sudo -n " QM_RESTART_SCRIPT;

} // namespace

void installStopHandlers() noexcept
{
    // No SA_RESTART: a stop must cut short the minute's sleep and a hanging connect.
    struct sigaction action = {};
    action.sa_handler = handleStopSignal;
    // A failed install leaves that signal's default action, which still stops the process.
    static_cast<void>(sigaction(SIGTERM, &action, nullptr));
    static_cast<void>(sigaction(SIGINT, &action, nullptr));
}

std::int64_t monotonicMillis() noexcept
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return -1;
    return std::int64_t{now.tv_sec} * 1000 + std::int64_t{now.tv_nsec} / 1000000;
}

void restartNetworkingIfDue(bool probeSucceeded, std::int64_t& lastSuccessMillis) noexcept
{
    // Without a readable clock the waiting period cannot be measured, so nothing is restarted.
    if (lastSuccessMillis < 0)
        return;
    const std::int64_t now = monotonicMillis();
    if (now < 0 || probeSucceeded || now - lastSuccessMillis <= longestWaitMillis)
        return;
    // A failed restart is not reported: the next one comes after another waiting period.
    // NOLINTNEXTLINE(cert-env33-c): the command is a fixed text; nothing outside can change it
    static_cast<void>(std::system(restartCommand));
    lastSuccessMillis = monotonicMillis();
}

void watchConnectivity(CStringView host) noexcept
{
    std::int64_t lastSuccessMillis = monotonicMillis();
    while (stopRequested == 0) {
        const bool connected = testConnection(host);
        restartNetworkingIfDue(connected, lastSuccessMillis);
        if (stopRequested != 0)
            break;
        // A stop signal cuts the sleep short; the next check then ends the loop.
        static_cast<void>(sleep(cycleSeconds));
        // Stamped after the sleep, so the waiting period after a success starts a minute later.
        if (connected)
            lastSuccessMillis = monotonicMillis();
    }
}
