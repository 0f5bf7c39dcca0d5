// The failure paths of the built watchdog, each provoked in the real program: a stop handler that
// cannot be installed, standard output that cannot be written, probes that fail in every way,
// restart commands that fail or take long, and a monotonic clock that cannot be read.

#include "harness/ExpectedLines.hpp"
#include "harness/Listener.hpp"
#include "harness/NamedCase.hpp"
#include "harness/Patience.hpp"
#include "harness/WatchdogProcess.hpp"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::vector<std::string> failuresThenRestart(const std::string& failure, std::size_t failures)
{
    std::vector<std::string> lines(failures, failure);
    lines.push_back(restartLine);
    return lines;
}

/// Stops the watchdog with SIGTERM and expects its shutdown lines, after the probe failures
/// that may still come, and exit status 0.
void expectCleanStop(WatchdogProcess& watchdog)
{
    watchdog.signal(SIGTERM);
    std::vector<std::string> rest = watchdog.readToEnd(patience);
    std::erase_if(rest, [](const std::string& line) { return line.starts_with("Connection: "); });
    EXPECT_EQ(rest, shutdownLines);
    EXPECT_TRUE(exitsCleanly(watchdog));
}

/// The failure paths, where a connect to a hanging endpoint ends sooner.
class Faults : public WatchdogTest
{
  protected:
    void SetUp() override
    {
        WatchdogTest::SetUp();
        if (IsSkipped())
            return;
        // A connect to a hanging endpoint gives up after some three seconds instead of two
        // minutes: one retransmission of the connection request.
        writeFile("/proc/sys/net/ipv4/tcp_syn_retries", "1");
    }
};

/// A stop handler that cannot be installed, and the stop signal that then comes.
struct FailedInstall : NamedCase
{
    int failingSignal;
    int stopSignal;
    bool stopsCleanly;
};

class FailedInstalls : public Faults, public testing::WithParamInterface<FailedInstall>
{};

TEST_P(FailedInstalls, LeaveThatSignalItsDefaultActionAndStartUpGoesOn)
{
    Listener endpoint;
    WatchdogProcess watchdog(
        {.faults = {"QM_FAIL_SIGACTION=" + std::to_string(GetParam().failingSignal)}});
    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    ASSERT_TRUE(endpoint.awaitConnection(patience)) << "the first cycle did not run";
    watchdog.signal(GetParam().stopSignal);

    const std::vector<std::string> rest = watchdog.readToEnd(patience);
    if (GetParam().stopsCleanly) {
        EXPECT_EQ(rest, shutdownLines);
        EXPECT_TRUE(exitsCleanly(watchdog));
    } else {
        EXPECT_EQ(rest, std::vector<std::string>{});
        const int status = watchdog.waitForExit(patience);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().stopSignal)
            << "wait status " << status;
    }
}

INSTANTIATE_TEST_SUITE_P(
    StopHandlers, FailedInstalls,
    testing::Values(FailedInstall{"SigtermEndsTheProcess", SIGTERM, SIGTERM, false},
                    FailedInstall{"SigintStillStopsCleanly", SIGTERM, SIGINT, true},
                    FailedInstall{"SigintEndsTheProcess", SIGINT, SIGINT, false}),
    testing::PrintToStringParamName());

struct BrokenOutput : NamedCase
{
    Output output;
};

class BrokenOutputs : public Faults, public testing::WithParamInterface<BrokenOutput>
{};

TEST_P(BrokenOutputs, AreIgnoredAndTheWatchdogGoesOn)
{
    // Every cycle's probe fails and tries to write its line; the stand-in's lines on standard
    // error show that the cycles and the restarts go on.
    WatchdogProcess watchdog({.clockRate = fastClock, .output = GetParam().output});
    EXPECT_EQ(watchdog.readLines(2, patience), std::vector<std::string>(2, restartLine));
    watchdog.signal(SIGTERM);

    EXPECT_EQ(watchdog.readToEnd(patience), std::vector<std::string>{});
    EXPECT_TRUE(exitsCleanly(watchdog));
}

INSTANTIATE_TEST_SUITE_P(StandardOutput, BrokenOutputs,
                         testing::Values(BrokenOutput{"Closed", Output::closed},
                                         BrokenOutput{"DiskFull", Output::full},
                                         // Its reader is there but does not read.
                                         BrokenOutput{"PipeNobodyReads", Output::stuckPipe}),
                         testing::PrintToStringParamName());

TEST_F(Faults, ClosedStandardOutputIsDevNullNotAProbesSocket)
{
    // On the real clock: libfaketime opens a file of its own before the watchdog starts, which
    // would take the closed descriptor first.
    Listener endpoint;
    WatchdogProcess watchdog({.output = Output::closed});
    ASSERT_TRUE(endpoint.awaitConnection(patience));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(watchdog.pid()) + "/fd/1"),
              "/dev/null");
    watchdog.signal(SIGTERM);

    EXPECT_EQ(watchdog.readToEnd(patience), std::vector<std::string>{});
    EXPECT_TRUE(exitsCleanly(watchdog));
}

TEST_F(Faults, WriteToAPipeWhoseReaderHasGoneEndsTheProcessBySigpipe)
{
    WatchdogProcess watchdog({.clockRate = fastClock});
    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    watchdog.closeStream();

    const int status = watchdog.waitForExit(patience);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "wait status " << status;
}

TEST_F(Faults, KilledWatchdogLeavesNoSharedClockBehind)
{
    // libfaketime shares the fast clock with the watchdog's commands in /dev/shm, in files named
    // after the watchdog's process, and removes them when that process exits, not when it is
    // killed.
    std::vector<std::filesystem::path> sharedClock;
    {
        WatchdogProcess watchdog({.clockRate = fastClock});
        EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
        const std::string pid = std::to_string(watchdog.pid());
        sharedClock = {"/dev/shm/faketime_shm_" + pid, "/dev/shm/sem.faketime_sem_" + pid};
        for (const auto& file : sharedClock)
            EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
    for (const auto& file : sharedClock)
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

TEST_F(Faults, SharedClockOfAWatchdogNoLongerOurChildStays)
{
    // Where SIGCHLD is ignored, the kernel reaps the killed watchdog itself, and its process id
    // may go to another process, whose shared clock would have the same names: the harness
    // cannot tell, and leaves the files alone.
    WatchdogProcess watchdog({.clockRate = fastClock});
    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    const std::string pid = std::to_string(watchdog.pid());
    const std::vector<std::filesystem::path> sharedClock{"/dev/shm/faketime_shm_" + pid,
                                                         "/dev/shm/sem.faketime_sem_" + pid};
    for (const auto& file : sharedClock)
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
    struct sigaction ignore
    {};
    struct sigaction previous
    {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    watchdog.signal(SIGKILL);
    EXPECT_EQ(watchdog.waitForExit(patience), -1);
    sigaction(SIGCHLD, &previous, nullptr);
    for (const auto& file : sharedClock) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
        std::filesystem::remove(file);
    }
}

/// What the endpoint is, and how the probe fails.
struct ProbeFault : NamedCase
{
    enum Endpoint { none, accepting, hanging };

    const char* hosts;
    Endpoint endpoint;
    std::vector<std::string> faults;
    int error;
    /// Failures up to the first restart: five minutes of fast ones, or one that lasts longer.
    std::size_t failuresBeforeRestart;
};

class ProbeFaults : public Faults, public testing::WithParamInterface<ProbeFault>
{};

TEST_P(ProbeFaults, WriteTheSystemsErrorAndCountAsFailedProbes)
{
    writeHosts(GetParam().hosts);
    std::optional<Listener> listener;
    std::optional<HangingListener> hanging;
    if (GetParam().endpoint == ProbeFault::accepting)
        listener.emplace();
    if (GetParam().endpoint == ProbeFault::hanging)
        hanging.emplace();
    // The hanging probe's restart comes of the time its connect takes.
    WatchdogProcess watchdog({.clockRate = fastClock,
                              .exactCycles = GetParam().endpoint != ProbeFault::hanging,
                              .faults = GetParam().faults});

    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    EXPECT_EQ(watchdog.readThrough(restartLine, patience),
              failuresThenRestart(connectFailureLine(GetParam().error),
                                  GetParam().failuresBeforeRestart));
    expectCleanStop(watchdog);
    if (listener) {
        EXPECT_EQ(listener->acceptWaiting(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeFaults,
    testing::Values(
        // The descriptor -1 goes on to connect(), which refuses it.
        ProbeFault{"SocketCannotBeCreated",
                   "127.0.0.1 " QM_ENDPOINT_HOST "\n",
                   ProbeFault::accepting,
                   {"QM_FAIL_SOCKET=1"},
                   EBADF,
                   6},
        // The private network has no route beyond the loopback network.
        ProbeFault{"NetworkUnreachable",
                   "192.0.2.1 " QM_ENDPOINT_HOST "\n",
                   ProbeFault::none,
                   {},
                   ENETUNREACH,
                   6},
        // Three seconds of connection set-up are seven and a half minutes on the fast clock.
        ProbeFault{"ConnectTimesOut",
                   "127.0.0.1 " QM_ENDPOINT_HOST "\n",
                   ProbeFault::hanging,
                   {},
                   ETIMEDOUT,
                   1}),
    testing::PrintToStringParamName());

TEST_F(Faults, MissingSudoIsNotReportedAndTheNextAttemptComesFiveMinutesLater)
{
    WatchdogProcess watchdog({.clockRate = fastClock, .exactCycles = true, .sudoOnPath = false});
    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    // The shell's own complaint, on the standard error the watchdog lets it share, is all.
    for (const std::size_t failures : {6U, 5U}) {
        std::vector<std::string> lines = watchdog.readLines(failures + 1, patience);
        ASSERT_EQ(lines.size(), failures + 1);
        EXPECT_TRUE(lines.back().ends_with("sudo: not found")) << lines.back();
        lines.pop_back();
        EXPECT_EQ(lines, std::vector<std::string>(failures, connectFailureLine(ECONNREFUSED)));
    }
    expectCleanStop(watchdog);
}

TEST_F(Faults, LongRestartCommandBlocksTheCycleAndTheWaitBeginsWhenItReturns)
{
    const std::string refused = connectFailureLine(ECONNREFUSED);
    // Ten minutes: four seconds on the fast clock.
    WatchdogProcess watchdog({.clockRate = fastClock, .exactCycles = true, .restart = "sleep 600"});
    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    EXPECT_EQ(watchdog.readThrough(restartLine, patience), failuresThenRestart(refused, 6));
    watchdog.setRestart("");

    // Five minutes on: no probe while the command runs.
    EXPECT_EQ(watchdog.readLine(1s), std::nullopt);
    // Had the wait begun before the command, the first failure after it would restart.
    EXPECT_EQ(watchdog.readThrough(restartLine, patience), failuresThenRestart(refused, 5));
    expectCleanStop(watchdog);
}

/// The lines of the watchdog's next `count` cycles, stepped, without the trace's clock
/// readings.
std::vector<std::vector<std::string>> readCycles(WatchdogProcess& watchdog, std::size_t count)
{
    std::vector<std::vector<std::string>> cycles;
    for (std::size_t cycle = 0; cycle < count; ++cycle) {
        std::vector<std::string> lines = watchdog.readCycle(patience);
        std::erase_if(lines, [](const std::string& line) { return line.starts_with("@clock "); });
        cycles.push_back(lines);
    }
    return cycles;
}

/// The lines of `count` cycles whose probes are refused, with restarts in the given cycles,
/// counted from 1.
std::vector<std::vector<std::string>> refusedCycles(std::size_t count,
                                                    const std::vector<std::size_t>& restarts)
{
    std::vector<std::vector<std::string>> cycles(count, {connectFailureLine(ECONNREFUSED)});
    for (const std::size_t cycle : restarts)
        cycles[cycle - 1].push_back(restartLine);
    return cycles;
}

/// Readings of the monotonic clock that fail, counted from 1: the first is taken at start-up,
/// then one in each cycle while the waiting period runs and one after each restart.
struct ClockFault : NamedCase
{
    const char* failingReadings;
    std::vector<std::size_t> restartCycles;
};

class ClockFaults : public Faults, public testing::WithParamInterface<ClockFault>
{};

TEST_P(ClockFaults, SkipTheRestartRuleWhileTheyLast)
{
    WatchdogProcess watchdog(
        {.clockRate = fastClock,
         .exactCycles = true,
         .faults = {std::string("QM_FAIL_CLOCK=") + GetParam().failingReadings},
         .stepped = true});
    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    EXPECT_EQ(readCycles(watchdog, 18), refusedCycles(18, GetParam().restartCycles));
    expectCleanStop(watchdog);
}

INSTANTIATE_TEST_SUITE_P(Readings, ClockFaults,
                         testing::Values(
                             // The sixth cycle's reading: its restart comes one cycle later, and
                             // the next one five cycles after that.
                             ClockFault{"WhenTheRuleIsDue", "7", {7, 12, 17}},
                             // The stamp of start-up: no restart while no probe succeeds.
                             ClockFault{"AtStartUp", "1", {}}, ClockFault{"Never", "1-", {}},
                             // The stamp taken after the first restart.
                             ClockFault{"AfterARestart", "8", {6}}),
                         testing::PrintToStringParamName());

TEST_F(Faults, ClockUnreadableAtStartUpLeavesTheRuleOffUntilAProbeSucceeds)
{
    std::optional<Listener> endpoint;
    WatchdogProcess watchdog({.clockRate = fastClock,
                              .exactCycles = true,
                              .faults = {"QM_FAIL_CLOCK=1"},
                              .stepped = true});
    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    EXPECT_EQ(readCycles(watchdog, 8), refusedCycles(8, {}));

    endpoint.emplace();
    EXPECT_EQ(readCycles(watchdog, 1), std::vector<std::vector<std::string>>(1));
    EXPECT_EQ(endpoint->acceptWaiting(), 1);
    endpoint.reset();

    // That success stamped a readable time after its sleep: five minutes of failures later the
    // rule restarts.
    EXPECT_EQ(readCycles(watchdog, 6), refusedCycles(6, {6}));
    expectCleanStop(watchdog);
}

} // namespace
