#pragma once

#include "support/Descriptor.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

/// Where the watchdog's standard output goes.
enum class Output {
    /// A pipe that the test reads.
    pipe,
    /// Nowhere: the descriptor is closed.
    closed,
    /// /dev/full, which refuses every write as a full disk does.
    full,
};

/// How the watchdog is started.
struct RunOptions
{
    /// Time runs this many times faster for the watchdog and the commands it runs; 1 leaves
    /// the real clock.
    int clockRate = 1;
    /// Switches of the preloaded fault library, such as "QM_FAIL_CLOCK=1"; see preload.cpp.
    std::vector<std::string> faults{};
    /// Before each sleep the watchdog writes a trace of its cycle and waits for `step`.
    bool stepped = false;
    /// How the restart command ends, as its mode file says: "fail", "sleep <seconds>", or
    /// empty for an at once successful end.
    std::string restart{};
    /// The restart command's stand-in for sudo is found on the PATH; without it there is none.
    bool sudoOnPath = true;
    Output output = Output::pipe;
    /// Program and arguments that run the watchdog, such as valgrind.
    std::vector<std::string> wrapper{};
};

/// The built watchdog, started by the test in the private network with the faults that the
/// options name. The test reads one stream of lines: the watchdog's standard error, which is
/// also that of the restart command's stand-in, whose line tells when the command runs, and
/// with `Output::pipe` the watchdog's standard output as well, in the order they were written.
///
/// The watchdog gets a process group of its own, which is killed when this object goes.
class WatchdogRun
{
  public:
    explicit WatchdogRun(const RunOptions& options);
    WatchdogRun(const WatchdogRun&) = delete;
    WatchdogRun& operator=(const WatchdogRun&) = delete;
    ~WatchdogRun();

    [[nodiscard]] pid_t pid() const noexcept { return child; }

    /// Sends `number` to the watchdog alone, not to the commands it runs; a stepped watchdog
    /// that waits for its step goes on.
    void signal(int number);

    /// Changes how the next restart commands end; see `RunOptions::restart`.
    void setRestart(const std::string& mode);

    /// The next line without its line feed; none when no whole line comes within `timeout` or
    /// the stream ends.
    [[nodiscard]] std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    /// With `RunOptions::stepped`: lets the watchdog go on from the sleep it waits in, if it
    /// does, and gives the lines of its next cycle up to the trace's "@sleep", which it writes
    /// before it waits again, its "@clock" lines included. A test failure when no "@sleep"
    /// comes within `timeout`. Between two calls the test may change the world of the watchdog.
    [[nodiscard]] std::vector<std::string> readCycle(std::chrono::milliseconds timeout);

    /// The lines up to the end of the stream, which comes when the watchdog and the commands
    /// it ran have ended; a test failure when it does not come within `timeout`.
    [[nodiscard]] std::vector<std::string> readToEnd(std::chrono::milliseconds timeout);

    /// Stops reading: the test's end of the stream is closed, and nothing else holds it.
    void closeStream();

    /// The watchdog's wait status; when it has not ended within `timeout` it is killed, and
    /// the status shows that.
    [[nodiscard]] int waitForExit(std::chrono::milliseconds timeout);

  private:
    pid_t child = -1;
    std::string directory;
    Descriptor stream;
    Descriptor stepper;
    bool waitsForStep = false;
    std::string unread;
    bool streamEnded = false;
};
