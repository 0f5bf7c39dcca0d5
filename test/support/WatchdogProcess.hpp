#pragma once

#include "support/Descriptor.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

/// How the watchdog is started.
struct WatchdogOptions
{
    /// Time runs 300 times faster for the watchdog and the commands it runs, so that its
    /// minute's sleep lasts 0.2 s and five minutes pass in one second.
    bool fastClock = false;
    /// Command-line arguments after the program's name.
    std::vector<std::string> arguments{};
    /// The restart command does not end until `releaseRestart` is called.
    bool restartWaitsForRelease = false;
    /// The exit status of the restart command.
    int restartStatus = 0;
    /// The watchdog is held right after it has installed its stop handlers, before anything
    /// else, until `resume` is called.
    bool holdOnceStopHandlersInstalled = false;
};

/// The built watchdog program, running as a child of the test in the private network, with a
/// stand-in for sudo first on its PATH. The test reads its standard output line by line, which
/// the restart command shares; its standard error is kept apart.
///
/// A watchdog still running when this object goes is killed.
class WatchdogProcess
{
  public:
    explicit WatchdogProcess(const WatchdogOptions& options = {});
    WatchdogProcess(const WatchdogProcess&) = delete;
    WatchdogProcess& operator=(const WatchdogProcess&) = delete;
    ~WatchdogProcess();

    /// Sends `number` to the watchdog alone, not to the commands it runs.
    void signal(int number);

    /// Lets a watchdog held once its stop handlers were installed go on.
    void resume();

    /// Lets a restart command that waits for release end; a later one waits again.
    void releaseRestart();

    /// Waits up to `timeout` until the watchdog is blocked in its minute's sleep; tells
    /// whether it got there.
    [[nodiscard]] bool awaitSleep(std::chrono::milliseconds timeout);

    /// The next line of output without its line feed; none when no whole line comes within
    /// `timeout` or the output ends.
    [[nodiscard]] std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    /// The next `count` lines, fewer when they do not come within `timeout`.
    [[nodiscard]] std::vector<std::string> readLines(std::size_t count,
                                                     std::chrono::milliseconds timeout);

    /// The lines up to and including the next one equal to `last`, all that come within
    /// `timeout` when it does not come.
    [[nodiscard]] std::vector<std::string> readThrough(const std::string& last,
                                                       std::chrono::milliseconds timeout);

    /// The lines up to the end of the output, which comes when the watchdog and the commands
    /// it ran have ended; a test failure when it does not come within `timeout`.
    [[nodiscard]] std::vector<std::string> readToEnd(std::chrono::milliseconds timeout);

    /// The watchdog's wait status; when it has not ended within `timeout` it is killed, and
    /// the status shows that.
    [[nodiscard]] int waitForExit(std::chrono::milliseconds timeout);

    /// Everything the watchdog and its commands wrote to standard error so far.
    [[nodiscard]] std::string errors() const;

  private:
    void holdOnceStopHandlersInstalled();
    [[nodiscard]] std::vector<std::string>
    readUntil(const std::function<bool(const std::vector<std::string>&)>& complete,
              std::chrono::milliseconds timeout);

    pid_t pid = -1;
    Descriptor output;
    Descriptor errorOutput;
    std::string releasePath;
    Descriptor release;
    std::string unread;
    bool outputEnded = false;
};
