#pragma once

#include <csignal>
#include <initializer_list>

/// A stop that signals request: the signals whose handlers record the request, installed without
/// SA_RESTART so that they cut a wait short, and the look at that record.
class StopSignals
{
  public:
    /// The stop that the signals `numbers` request and `isRequested` tells of.
    StopSignals(std::initializer_list<int> numbers, bool (*isRequested)() noexcept) noexcept
        : check(isRequested)
    {
        // Neither can fail with valid signal numbers.
        static_cast<void>(sigemptyset(&signals));
        for (const int number : numbers)
            static_cast<void>(sigaddset(&signals, number));
    }

    /// The signals that request the stop.
    [[nodiscard]] const sigset_t& set() const noexcept { return signals; }

    /// Whether the stop has been requested.
    [[nodiscard]] bool requested() const noexcept { return check(); }

  private:
    sigset_t signals{};
    bool (*check)() noexcept;
};
