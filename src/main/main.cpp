#include "main/stop.hpp"
#include "main/watchdog.hpp"
#include "util/log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view mainTag = "Main";

/// Opens /dev/null on each of standard input, output and error that is closed, so that no
/// socket of the probe can take its place and receive the watchdog's lines.
void openClosedStandardDescriptors() noexcept
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        // open() takes the lowest free descriptor, which is this one: those below are open.
        // Without /dev/null there is nothing better to put there.
        struct stat status = {};
        if (fstat(descriptor, &status) == -1 && errno == EBADF)
            // NOLINTNEXTLINE(*-vararg): open() takes its optional mode through C varargs
            static_cast<void>(open("/dev/null", O_RDWR));
    }
}

} // namespace

int main()
{
    openClosedStandardDescriptors();
    logLine(LogLevel::info, mainTag, "starting...");
    installStopHandlers();
    setLogLevel(LogLevel::info);
    logLine(LogLevel::info, mainTag, "running...");
    watchConnectivity(QM_ENDPOINT_HOST, stopSignals());
    logLine(LogLevel::info, mainTag, "shutting down...");
    logLine(LogLevel::debug, mainTag, "cleaning up...");
    logLine(LogLevel::info, mainTag, "goodbye! :)");
    return 0;
}
