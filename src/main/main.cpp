#include "main/watchdog.hpp"
#include "util/log.hpp"

#include <string_view>

namespace {

constexpr std::string_view mainTag = "Main";

} // namespace

int main()
{
    logLine(LogLevel::info, mainTag, "starting...");
    installStopHandlers();
    setLogLevel(LogLevel::info);
    logLine(LogLevel::info, mainTag, "running...");
    watchConnectivity(QM_ENDPOINT_HOST);
    logLine(LogLevel::info, mainTag, "shutting down...");
    logLine(LogLevel::debug, mainTag, "cleaning up...");
    logLine(LogLevel::info, mainTag, "goodbye! :)");
    return 0;
}
