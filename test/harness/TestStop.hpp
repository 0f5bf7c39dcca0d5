#pragma once

#include "util/StopSignals.hpp"

#include <csignal>

/// A stop for the library's waits that SIGUSR2 requests, as SIGTERM and SIGINT request the
/// watchdog's: while it lives, the signal's handler records the request, without SA_RESTART.
/// Only one lives at a time; each begins unrequested.
class TestStop
{
  public:
    TestStop();
    TestStop(const TestStop&) = delete;
    TestStop& operator=(const TestStop&) = delete;
    ~TestStop();

    /// What a wait is handed.
    [[nodiscard]] const StopSignals& signals() const noexcept { return stop; }

    /// Records a request, as the handler does.
    void request() noexcept;

  private:
    StopSignals stop;
    struct sigaction previous
    {};
};
