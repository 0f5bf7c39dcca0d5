#include "util/log.hpp"

#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Whether standard output takes a line at once. A pipe or a socket whose reader is there but
/// does not read would block the write, and with it the watchdog; one whose reader has gone
/// takes the write, which then ends the process by SIGPIPE. A terminal or a file takes a line
/// as it always has. A line of the watchdog's is far shorter than what a pipe or socket that
/// polls writable takes in one write.
bool outputTakesLineNow() noexcept
{
    struct stat status = {};
    if (fstat(STDOUT_FILENO, &status) == -1 ||
        !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
        return true;
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return poll(&output, 1, 0) != 0;
}

} // namespace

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
    // A line that cannot be written now is lost: there is nowhere else to report it.
    if (!outputTakesLineNow())
        return;
    static_cast<void>(std::fwrite(text.data, 1, text.size, stdout));
    static_cast<void>(std::fflush(stdout));
}

void writeOut(LogLevel level, TemporaryStringView text) noexcept
{
    if (level >= logLevel)
        writeOut(text);
}
