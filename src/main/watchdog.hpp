#pragma once

#include "util/StringView.hpp"

/// Probes `host` once a minute and restarts networking when it has been out of reach for too
/// long, until a stop is requested.
void watchConnectivity(CStringView host) noexcept;
