#pragma once

#include "util/StringView.hpp"

#include <cstdint>

/// Lets SIGTERM and SIGINT request a stop and cut short a sleep or a connect in progress.
void installStopHandlers() noexcept;

/// Milliseconds on the monotonic clock, or -1 when it cannot be read.
[[nodiscard]] std::int64_t monotonicMillis() noexcept;

/// Restarts networking when the probe failed and the waiting period that began at
/// `lastSuccessMillis` has passed; a restart begins a new waiting period.
void restartNetworkingIfDue(bool probeSucceeded, std::int64_t& lastSuccessMillis) noexcept;

/// Probes `host` once a minute and restarts networking when it has been out of reach for too
/// long, until a stop is requested.
void watchConnectivity(CStringView host) noexcept;
