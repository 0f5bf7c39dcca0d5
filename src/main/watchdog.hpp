#pragma once

#include "util/StopSignals.hpp"
#include "util/StringView.hpp"

/// Probes `host` once a minute and restarts networking when it has been out of reach for too
/// long, until `stop` is requested.
void watchConnectivity(CStringView host, const StopSignals& stop) noexcept;
