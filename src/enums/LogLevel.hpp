#pragma once

#include "util/StringView.hpp"

#include <cstdint>
#include <iterator>

/// How severe a log line is, from least to most; a line is written when its level is at least
/// the current one.
enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };

/// The level's lower-case name, or empty text for a value beyond `error`.
constexpr CStringView toString(LogLevel level) noexcept
{
    constexpr CStringView names[] = {"trace", "debug", "info", "warn", "error"};
    const auto index = static_cast<std::uint8_t>(level);
    if (index < std::size(names))
        return names[index];
    return "";
}
