#include "util/log.hpp"

#include <cstdio>

// NOLINTNEXTLINE(*-avoid-non-const-global-variables): one level for the whole process
LogLevel logLevel = LogLevel::debug;

void setLogLevel(LogLevel level) noexcept
{
    const LogLevel previous = logLevel;
    logLevel = level;
    basic_buffer<1024> line;
    // The longest announcement is 48 characters: nothing is ever refused here.
    static_cast<void>(line.append("LogLevel: setting loglevel '", toString(level), "' (was '",
                                  toString(previous), "')"));
    writeOut(line.finish_line());
}

void writeOut(TemporaryStringView text) noexcept
{
    // A line that cannot be written is lost: there is nowhere else to report it.
    static_cast<void>(std::fwrite(text.data, 1, text.size, stdout));
    static_cast<void>(std::fflush(stdout));
}

void writeOut(LogLevel level, TemporaryStringView text) noexcept
{
    if (level >= logLevel)
        writeOut(text);
}
