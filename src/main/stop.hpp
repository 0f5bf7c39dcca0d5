#pragma once

#include <csignal>
#include <ctime>
#include <poll.h>

/// Lets SIGTERM and SIGINT request a stop and cut short a wait in progress.
void installStopHandlers() noexcept;

/// Whether SIGTERM or SIGINT has asked the watchdog to stop; once true, it stays true.
[[nodiscard]] bool stopRequested() noexcept;

/// Holds SIGTERM and SIGINT back while it lives, so that no stop can fall between a look at
/// `stopRequested` and the wait that follows it: `wait` lets them in for the wait alone.
class StopHold
{
  public:
    StopHold() noexcept;
    StopHold(const StopHold&) = delete;
    StopHold& operator=(const StopHold&) = delete;
    StopHold(StopHold&&) = delete;
    StopHold& operator=(StopHold&&) = delete;
    ~StopHold();

    /// Waits as `poll` does, for `descriptors` or until `timeout` has passed (never, when it is
    /// null); a stop signal held back so far, or one that comes now, ends it with -1 and EINTR.
    [[nodiscard]] int wait(pollfd* descriptors, nfds_t count,
                           const timespec* timeout) const noexcept;

  private:
    sigset_t unheld{};
};
