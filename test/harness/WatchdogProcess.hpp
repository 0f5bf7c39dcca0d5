#pragma once

#include "harness/Descriptor.hpp"
#include "harness/Patience.hpp"
#include "harness/PrivateNetwork.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

/// A clock rate at which the watchdog's minute's sleep lasts 0.4 s and five minutes pass in two
/// seconds.
constexpr int fastClock = 150;

/// Where the watchdog's standard output goes.
enum class Output {
    /// Into the stream of lines that the test reads.
    stream,
    /// Nowhere: the descriptor is closed.
    closed,
    /// /dev/full, which refuses every write as a full disk does.
    full,
    /// A pipe that is full when the watchdog starts and that nobody reads.
    stuckPipe,
};

/// How the watchdog is started.
struct WatchdogOptions
{
    /// Time runs this many times faster for the watchdog and the commands it runs.
    int clockRate = 1;
    /// The watchdog's monotonic clock moves only in its minute's sleeps, by exactly a minute
    /// each, and while a restart command runs, by the time that takes on the sped-up clock: the
    /// count of cycles up to a restart does not depend on how fast the machine runs the rest of
    /// a cycle, or the test its steps. For the tests that count cycles; a test whose restart
    /// must come of the time a probe hangs runs on the sped-up clock alone.
    bool exactCycles = false;
    /// Switches of the preloaded fault library, such as "QM_FAIL_CLOCK=1"; see preload.cpp.
    std::vector<std::string> faults{};
    /// Before each sleep the watchdog writes a trace of its cycle and waits for `readCycle`.
    bool stepped = false;
    /// With `stepped`: the watchdog also waits for a step before each call of this function,
    /// "connect" or "getaddrinfo", which `readToHold` reaches as "@connect" or "@getaddrinfo".
    std::string holdBefore{};
    /// How the restart command ends: "fail" with status 1, "sleep <seconds>" on the watchdog's
    /// clock, "wait" until `releaseRestart`, or when empty successfully at once.
    std::string restart{};
    /// The stand-in for sudo is found on the PATH; without it the shell finds no sudo.
    bool sudoOnPath = true;
    /// Where the watchdog's standard output goes.
    Output output = Output::stream;
    /// Standard error goes to a file that `errors` reads, not into the stream, and the
    /// stand-in for sudo writes its line to standard output instead.
    bool errorsApart = false;
    /// Program and arguments that run the watchdog, such as valgrind.
    std::vector<std::string> wrapper{};
    /// Command-line arguments after the program's name.
    std::vector<std::string> arguments{};
    /// The watchdog holds itself, stopped as by SIGSTOP, right after it has installed its stop
    /// handlers: the constructor returns once it is held, and `resume` lets it go on.
    bool holdOnceStopHandlersInstalled = false;
};

/// The built watchdog program, running as a child of the test in the private network, with a
/// stand-in for sudo first on its PATH. The test reads one stream of lines, in the order they were
/// written: the watchdog's standard output and standard error as the options say, which the
/// restart command shares, and the stand-in's line for each restart command.
///
/// The watchdog gets a process group of its own, which is killed when this object goes.
class WatchdogProcess
{
  public:
    explicit WatchdogProcess(const WatchdogOptions& options = {});
    WatchdogProcess(const WatchdogProcess&) = delete;
    WatchdogProcess& operator=(const WatchdogProcess&) = delete;
    ~WatchdogProcess();

    /// The watchdog's process id.
    [[nodiscard]] pid_t pid() const noexcept { return child; }

    /// Sends `number` to the watchdog alone, not to the commands it runs; a stepped watchdog
    /// that waits for its step goes on.
    void signal(int number);

    /// Lets a watchdog held once its stop handlers were installed go on, with SIGCONT.
    void resume();

    /// Changes how the next restart commands end; see `WatchdogOptions::restart`.
    void setRestart(const std::string& mode);

    /// Lets a restart command that waits for release end; a later one waits again.
    void releaseRestart();

    /// Waits up to `timeout` until the watchdog is blocked in its minute's sleep; tells
    /// whether it got there.
    [[nodiscard]] bool awaitSleep(std::chrono::milliseconds timeout);

    /// The next line without its line feed; none when no whole line comes within `timeout` or
    /// the stream ends.
    [[nodiscard]] std::optional<std::string> readLine(std::chrono::milliseconds timeout);

    /// The next `count` lines, fewer when they do not come within `timeout`.
    [[nodiscard]] std::vector<std::string> readLines(std::size_t count,
                                                     std::chrono::milliseconds timeout);

    /// The lines up to and including the next one equal to `last`, all that come within
    /// `timeout` when it does not come.
    [[nodiscard]] std::vector<std::string> readThrough(const std::string& last,
                                                       std::chrono::milliseconds timeout);

    /// With `WatchdogOptions::stepped`: lets the watchdog go on from the sleep it waits in, if
    /// it does, and gives the lines of its next cycle up to the trace's "@sleep", which it
    /// writes before it waits again, its "@clock" lines included. A test failure when no
    /// "@sleep" comes within `timeout`. Between two calls the test may change the world of the
    /// watchdog.
    [[nodiscard]] std::vector<std::string> readCycle(std::chrono::milliseconds timeout);

    /// With `WatchdogOptions::stepped`: as `readCycle`, but up to the hold `mark`, such as
    /// "@connect", where the watchdog then waits for its next step.
    [[nodiscard]] std::vector<std::string> readToHold(const std::string& mark,
                                                      std::chrono::milliseconds timeout);

    /// The lines up to the end of the stream, which comes when the watchdog and the commands
    /// it ran have ended; a test failure when it does not come within `timeout`.
    [[nodiscard]] std::vector<std::string> readToEnd(std::chrono::milliseconds timeout);

    /// Stops reading: the test's end of the stream is closed, and nothing else holds it.
    void closeStream();

    /// The watchdog's wait status; when it has not ended within `timeout` it is killed, and
    /// the status shows that.
    [[nodiscard]] int waitForExit(std::chrono::milliseconds timeout);

    /// With `WatchdogOptions::errorsApart`: everything the watchdog and its commands wrote to
    /// standard error so far.
    [[nodiscard]] std::string errors() const;

  private:
    /// Whether the watchdog is still our child, running or ended but not reaped.
    [[nodiscard]] bool isOurs() const noexcept;
    /// Reaps the watchdog and returns its wait status, -1 when it is no longer our child.
    [[nodiscard]] int reap() noexcept;
    void awaitHold();
    void step();
    [[nodiscard]] std::vector<std::string>
    readUntil(const std::function<bool(const std::vector<std::string>&)>& complete,
              std::chrono::milliseconds timeout);

    pid_t child = -1;
    bool sharedClock = false;
    std::string directory;
    Descriptor stream;
    Descriptor errorOutput;
    Descriptor release;
    Descriptor stepper;
    Descriptor stuckPipe;
    bool waitsForStep = false;
    std::string unread;
    bool streamEnded = false;
};

/// Waits up to `timeout` for the watchdog to end; a success when it exited with status 0, for
/// EXPECT_TRUE.
[[nodiscard]] testing::AssertionResult exitsCleanly(WatchdogProcess& watchdog,
                                                    std::chrono::milliseconds timeout = patience);

/// Runs each whole-program test inside the private network, where the endpoint's name stands
/// for 127.0.0.1, on which nothing listens unless the test opens a listener there.
class WatchdogTest : public PrivateNetworkTest
{
  protected:
    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        writeHosts("127.0.0.1 " QM_ENDPOINT_HOST "\n");
    }
};
