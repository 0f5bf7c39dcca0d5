#pragma once

#include "util/StopSignals.hpp"

/// Lets SIGTERM and SIGINT request a stop and cut short a wait in progress.
void installStopHandlers() noexcept;

/// Whether SIGTERM or SIGINT has asked the watchdog to stop; once true, it stays true.
[[nodiscard]] bool stopRequested() noexcept;

/// The watchdog's stop, for its waits: SIGTERM and SIGINT, and `stopRequested`.
[[nodiscard]] StopSignals stopSignals() noexcept;
