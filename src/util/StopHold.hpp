#pragma once

#include "util/StopSignals.hpp"

#include <csignal>
#include <ctime>
#include <poll.h>

/// Holds the signals of a stop back while it lives, so that no stop can fall between a look at
/// `stopRequested` and the wait that follows it: `wait` lets them in for the wait alone.
class StopHold
{
  public:
    /// Holds back the signals of `stop`, which outlives the hold.
    explicit StopHold(const StopSignals& stop) noexcept;
    StopHold(const StopHold&) = delete;
    StopHold& operator=(const StopHold&) = delete;
    StopHold(StopHold&&) = delete;
    StopHold& operator=(StopHold&&) = delete;
    ~StopHold();

    /// Whether the stop has been requested; no stop signal comes in before `wait` to change it.
    [[nodiscard]] bool stopRequested() const noexcept { return heldStop->requested(); }

    /// Waits as `poll` does, for `descriptors` or until `timeout` has passed (never, when it is
    /// null); a stop signal held back so far, or one that comes now, ends it with -1 and EINTR.
    [[nodiscard]] int wait(pollfd* descriptors, nfds_t count,
                           const timespec* timeout) const noexcept;

  private:
    const StopSignals* heldStop;
    sigset_t unheld{};
};
