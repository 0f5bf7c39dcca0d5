#pragma once

#include <cstdint>

/// How long the endpoint has been out of reach, as the restart rule sees it: the period begins
/// at a reading of the monotonic clock in milliseconds, at start-up, after a restart and after
/// the sleep that follows a successful probe. A failed reading (-1) leaves the period off, so
/// that nothing is restarted while the time cannot be measured.
class WaitingPeriod
{
  public:
    /// A period that begins at `startMillis`, or is off when that reading failed.
    explicit constexpr WaitingPeriod(std::int64_t startMillis) noexcept : start(startMillis) {}

    /// Whether this cycle's probe result calls for a restart: the probe failed more than
    /// 299999 ms into the period. Reads the clock `nowMillis` once, unless the period is off;
    /// a failed reading calls for nothing.
    template <typename Clock>
    [[nodiscard]] bool restartDue(bool probeSucceeded, Clock nowMillis) const noexcept
    {
        if (start < 0)
            return false;
        const std::int64_t now = nowMillis();
        return now >= 0 && !probeSucceeded && now - start > longestWaitMillis;
    }

  private:
    static constexpr std::int64_t longestWaitMillis = 299999;

    std::int64_t start;
};
