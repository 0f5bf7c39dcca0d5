#include "main/watchdog.hpp"

#include "main/WaitingPeriod.hpp"
#include "util/Connection.hpp"
#include "util/StopHold.hpp"

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

constexpr timespec cycleLength{60, 0};
constexpr const char* restartCommand = "sudo -n " QM_RESTART_SCRIPT;

/// Milliseconds on the monotonic clock, or -1 when it cannot be read.
std::int64_t monotonicMillis() noexcept
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) == -1)
        return -1;
    return std::int64_t{now.tv_sec} * 1000 + std::int64_t{now.tv_nsec} / 1000000;
}

void restartNetworking() noexcept
{
    // A failed restart is not reported: the next one comes after another waiting period.
    // NOLINTNEXTLINE(cert-env33-c): the command is a fixed text; nothing outside can change it
    static_cast<void>(std::system(restartCommand));
}

/// Sleeps for a cycle unless `stop` has been requested; a stop signal cuts the sleep short.
/// Tells whether it slept.
[[nodiscard]] bool sleepUnlessStopped(const StopSignals& stop) noexcept
{
    const StopHold hold(stop);
    if (hold.stopRequested())
        return false;
    // A shortened sleep is not resumed: the next check then ends the loop.
    static_cast<void>(hold.wait(nullptr, 0, &cycleLength));
    return true;
}

} // namespace

void watchConnectivity(CStringView host, const StopSignals& stop) noexcept
{
    WaitingPeriod waiting(monotonicMillis());
    while (!stop.requested()) {
        const bool connected = testConnection(host, stop);
        if (waiting.restartDue(connected, monotonicMillis)) {
            restartNetworking();
            waiting = WaitingPeriod(monotonicMillis());
        }
        if (!sleepUnlessStopped(stop))
            break;
        // Stamped after the sleep, so the waiting period after a success starts a minute later.
        if (connected)
            waiting = WaitingPeriod(monotonicMillis());
    }
}
