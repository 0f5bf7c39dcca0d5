#pragma once

#include "enums/LogLevel.hpp"
#include "util/Buffer.hpp"
#include "util/StringView.hpp"

#include <string_view>

/// The current level: lines below it are dropped. Only `setLogLevel` changes it.
extern LogLevel logLevel; // NOLINT(*-avoid-non-const-global-variables)

/// Makes `level` the current level and announces the change, whatever the current level is.
void setLogLevel(LogLevel level) noexcept;

/// Writes `text` to standard output and flushes it, ignoring write errors.
void writeOut(TemporaryStringView text) noexcept;

/// Writes `text` as `writeOut` does when `level` is at least the current level.
void writeOut(LogLevel level, TemporaryStringView text) noexcept;

/// Writes one line "tag: parts" at `level` when that is at least the current level.
///
/// The parts are fixed texts, C strings, TemporaryCStringViews and unsigned numbers. A part that
/// does not fit into the line, or a null C string, ends the line there; it is still written.
template <typename... Parts>
void logLine(LogLevel level, const std::string_view& tag, const Parts&... parts) noexcept
{
    if (level < logLevel)
        return;
    basic_buffer<65536> line;
    // A line cut short at a part is still worth writing, with whatever came before that part.
    static_cast<void>(line.append(tag, ':', ' ', parts...));
    writeOut(level, line.finish_line());
}
