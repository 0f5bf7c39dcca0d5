#include "harness/ExpectedLines.hpp"
#include "harness/Listener.hpp"
#include "harness/NamedCase.hpp"
#include "harness/Patience.hpp"
#include "harness/WatchdogProcess.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

std::vector<std::string> repeated(const std::string& line, std::size_t count)
{
    return std::vector<std::string>(count, line);
}

class Watchdog : public WatchdogTest
{
  protected:
    static void expectCleanExit(WatchdogProcess& watchdog)
    {
        EXPECT_TRUE(exitsCleanly(watchdog));
        EXPECT_EQ(watchdog.errors(), "");
    }
};

/// How a quiet run, with the endpoint accepting, is started and stopped, and the loopback
/// address the endpoint's name stands for, where it accepts.
struct QuietRun : NamedCase
{
    std::vector<std::string> arguments;
    std::vector<int> stopSignals;
    const char* address = "127.0.0.1";
};

class QuietRuns : public Watchdog, public testing::WithParamInterface<QuietRun>
{};

TEST_P(QuietRuns, WriteOnlyTheStartAndShutdownLines)
{
    writeHosts(std::string(GetParam().address) + " " QM_ENDPOINT_HOST "\n");
    Listener endpoint(GetParam().address);
    WatchdogProcess watchdog(
        {.clockRate = fastClock, .errorsApart = true, .arguments = GetParam().arguments});
    // Some minutes of successful probes, which write nothing.
    for (int probe = 0; probe < 3; ++probe)
        ASSERT_TRUE(endpoint.awaitConnection(patience));
    for (const int stopSignal : GetParam().stopSignals)
        watchdog.signal(stopSignal);

    EXPECT_EQ(watchdog.readToEnd(patience), joined({startLines, shutdownLines}));
    expectCleanExit(watchdog);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, QuietRuns,
    testing::Values(QuietRun{"Sigterm", {}, {SIGTERM}}, QuietRun{"Sigint", {}, {SIGINT}},
                    QuietRun{"SigtermThrice", {}, {SIGTERM, SIGTERM, SIGTERM}},
                    QuietRun{"BothSignals", {}, {SIGINT, SIGTERM}},
                    QuietRun{"WithArguments", {"--help", "-n", "sudo", "127.0.0.1"}, {SIGTERM}},
                    // A relay on the device, on any address of loopback, is a broker's stand-in.
                    QuietRun{"OtherLoopbackAddress", {}, {SIGTERM}, "127.0.1.1"},
                    QuietRun{"LastLoopbackAddress", {}, {SIGTERM}, "127.255.255.254"}),
    testing::PrintToStringParamName());

/// An endpoint that stays out of reach, and how the restart command ends.
struct Outage : NamedCase
{
    const char* hosts;
    std::string (*failureLine)();
    const char* restart;
    /// Where a listener on this machine's port 443 stands, which no probe may reach; none when
    /// null.
    const char* localListener = nullptr;
};

class Outages : public Watchdog, public testing::WithParamInterface<Outage>
{};

TEST_P(Outages, RestartAfterTheSixthFailingProbeThenAfterEveryFifth)
{
    writeHosts(GetParam().hosts);
    std::optional<Listener> localListener;
    if (GetParam().localListener != nullptr)
        localListener.emplace(GetParam().localListener);
    const std::string failure = GetParam().failureLine();
    WatchdogProcess watchdog({.clockRate = fastClock,
                              .exactCycles = true,
                              .restart = GetParam().restart,
                              .errorsApart = true});

    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    // Five minutes pass after start-up, and again after each restart, failed or not.
    for (const std::size_t failures : {6U, 5U, 5U}) {
        EXPECT_EQ(watchdog.readThrough(restartLine, patience),
                  joined({repeated(failure, failures), {restartLine}}));
    }
    watchdog.signal(SIGTERM);
    EXPECT_EQ(watchdog.readToEnd(patience), shutdownLines);
    expectCleanExit(watchdog);
    if (localListener) {
        EXPECT_EQ(localListener->acceptWaiting(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, Outages,
    testing::Values(
        Outage{"Refusing", "127.0.0.1 " QM_ENDPOINT_HOST "\n", refusedLine, ""},
        Outage{"RefusingAndRestartFails", "127.0.0.1 " QM_ENDPOINT_HOST "\n", refusedLine, "fail"},
        Outage{"Unresolvable", "127.0.0.1 elsewhere.test\n", unresolvedLine, ""},
        // A DNS filter's answer for a blocked name: Linux would connect it to this machine.
        Outage{"Sinkhole", "0.0.0.0 " QM_ENDPOINT_HOST "\n",
               [] { return thisMachineLine("0.0.0.0"); }, "", "0.0.0.0"},
        Outage{"SinkholeWithLoopbackListener", "0.0.0.0 " QM_ENDPOINT_HOST "\n",
               [] { return thisMachineLine("0.0.0.0"); }, "", "127.0.0.1"},
        Outage{"OtherAddressOfThisNetwork", "0.0.0.1 " QM_ENDPOINT_HOST "\n",
               [] { return thisMachineLine("0.0.0.1"); }, "", "0.0.0.0"}),
    testing::PrintToStringParamName());

TEST_F(Watchdog, RestartsInTheSixthFailingCycleAfterTheLastSuccess)
{
    std::optional<Listener> endpoint(std::in_place);
    WatchdogProcess watchdog({.clockRate = fastClock, .exactCycles = true, .errorsApart = true});
    EXPECT_EQ(watchdog.readLines(startLines.size(), patience), startLines);
    for (int probe = 0; probe < 2; ++probe)
        ASSERT_TRUE(endpoint->awaitConnection(patience));
    endpoint.reset();

    // The waiting period after a success begins only after that cycle's sleep.
    EXPECT_EQ(watchdog.readThrough(restartLine, patience),
              joined({repeated(refusedLine(), 6), {restartLine}}));
    watchdog.signal(SIGTERM);
    EXPECT_EQ(watchdog.readToEnd(patience), shutdownLines);
    expectCleanExit(watchdog);
}

TEST_F(Watchdog, StopBeforeTheFirstProbeRunsNoProbe)
{
    Listener endpoint;
    WatchdogProcess watchdog({.errorsApart = true, .holdOnceStopHandlersInstalled = true});
    watchdog.signal(SIGTERM);
    watchdog.resume();

    EXPECT_EQ(watchdog.readToEnd(patience), joined({startLines, shutdownLines}));
    expectCleanExit(watchdog);
    EXPECT_EQ(endpoint.acceptWaiting(), 0);
}

TEST_F(Watchdog, StopDuringTheSleepEndsItAtOnce)
{
#ifdef QM_TESTS_EMULATED
    GTEST_SKIP() << "the watchdog's process is the emulator, blocked in the build machine's "
                    "system calls, not the device's";
#endif
    Listener endpoint;
    // On the real clock: a stop that does not cut the sleep short runs out of patience.
    WatchdogProcess watchdog({.errorsApart = true});
    ASSERT_TRUE(endpoint.awaitConnection(patience));
    ASSERT_TRUE(watchdog.awaitSleep(patience));
    watchdog.signal(SIGTERM);

    EXPECT_EQ(watchdog.readToEnd(patience), joined({startLines, shutdownLines}));
    expectCleanExit(watchdog);
}

/// Where the watchdog is held, on the real clock, when the stop comes: right after its last look
/// at the stop flag before a wait, or while it resolves the endpoint's name.
struct StopInAGap : NamedCase
{
    const char* holdBefore;
    const char* mark;
    bool endpointHangs;
    std::vector<std::string> probeLines;
    int connections;
};

class StopsInAGap : public Watchdog, public testing::WithParamInterface<StopInAGap>
{};

TEST_P(StopsInAGap, EndTheWatchdogWithoutWaiting)
{
    std::optional<Listener> endpoint;
    std::optional<HangingListener> hangingEndpoint;
    if (GetParam().endpointHangs)
        hangingEndpoint.emplace();
    else
        endpoint.emplace();
    // A stop that the wait missed would keep the watchdog a minute, or for the two minutes of
    // a connection set-up: far beyond its patience.
    WatchdogProcess watchdog(
        {.stepped = true, .holdBefore = GetParam().holdBefore, .errorsApart = true});
    const auto withoutClock = [](std::vector<std::string> lines) {
        std::erase_if(lines, [](const std::string& line) { return line.starts_with("@clock "); });
        return lines;
    };
    EXPECT_EQ(withoutClock(watchdog.readToHold(GetParam().mark, patience)), startLines);
    watchdog.signal(SIGTERM);

    EXPECT_EQ(withoutClock(watchdog.readToEnd(patience)),
              joined({GetParam().probeLines, shutdownLines}));
    expectCleanExit(watchdog);
    if (endpoint) {
        EXPECT_EQ(endpoint->acceptWaiting(), GetParam().connections);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopsInAGap,
    testing::Values(
        StopInAGap{"BeforeTheSleep", "", "@sleep", false, {}, 1},
        StopInAGap{"BeforeTheConnect", "connect", "@connect", true, {connectFailureLine(EINTR)}, 0},
        // The stop comes before the connect begins: none is made.
        StopInAGap{"BeforeTheNameLookup",
                   "getaddrinfo",
                   "@getaddrinfo",
                   false,
                   {connectFailureLine(EINTR)},
                   0}),
    testing::PrintToStringParamName());

/// How long a probe hangs before the stop, and whether five minutes have passed by then.
struct Hang : NamedCase
{
    int clockRate;
    std::chrono::milliseconds beforeStop;
    bool restartDue;
};

class HangingProbes : public Watchdog, public testing::WithParamInterface<Hang>
{};

TEST_P(HangingProbes, StopEndsTheConnectAndTheCycleWithoutSleeping)
{
    HangingListener endpoint;
    WatchdogProcess watchdog({.clockRate = GetParam().clockRate, .errorsApart = true});
    ASSERT_TRUE(endpoint.awaitDroppedRequest(patience));
    std::this_thread::sleep_for(GetParam().beforeStop);
    watchdog.signal(SIGTERM);

    // A restart that is due still runs before the stop check.
    const std::vector<std::string> restart =
        GetParam().restartDue ? std::vector{restartLine} : std::vector<std::string>{};
    EXPECT_EQ(watchdog.readToEnd(patience),
              joined({startLines, {connectFailureLine(EINTR)}, restart, shutdownLines}));
    expectCleanExit(watchdog);
}

INSTANTIATE_TEST_SUITE_P(Probes, HangingProbes,
                         testing::Values(Hang{"RestartNotDue", 1, 0ms, false},
                                         // 2.5 s on the fast clock are over six minutes.
                                         Hang{"RestartDue", fastClock, 2500ms, true}),
                         testing::PrintToStringParamName());

class RestartCommand : public Watchdog
{
  protected:
    /// Lets the watchdog fail its probes until it runs the restart command, which then waits
    /// for release.
    static void runUntilTheFirstRestart(WatchdogProcess& watchdog)
    {
        EXPECT_EQ(watchdog.readThrough(restartLine, patience),
                  joined({startLines, repeated(refusedLine(), 6), {restartLine}}));
    }
};

TEST_F(RestartCommand, SigtermWhileItRunsStopsTheWatchdogOnceItEnds)
{
    WatchdogProcess watchdog(
        {.clockRate = fastClock, .exactCycles = true, .restart = "wait", .errorsApart = true});
    runUntilTheFirstRestart(watchdog);
    watchdog.signal(SIGTERM);
    EXPECT_EQ(watchdog.readLine(300ms), std::nullopt) << "the watchdog did not wait";
    watchdog.releaseRestart();

    EXPECT_EQ(watchdog.readToEnd(patience), shutdownLines);
    expectCleanExit(watchdog);
}

TEST_F(RestartCommand, SigintWhileItRunsIsLost)
{
    WatchdogProcess watchdog(
        {.clockRate = fastClock, .exactCycles = true, .restart = "wait", .errorsApart = true});
    runUntilTheFirstRestart(watchdog);
    // The shell command runs with SIGINT ignored in the watchdog.
    watchdog.signal(SIGINT);
    watchdog.releaseRestart();
    EXPECT_EQ(watchdog.readLine(patience), refusedLine()) << "no further cycle";

    watchdog.signal(SIGTERM);
    std::vector<std::string> rest = watchdog.readToEnd(patience);
    std::erase(rest, refusedLine());
    EXPECT_EQ(rest, shutdownLines);
    expectCleanExit(watchdog);
}

TEST_F(Watchdog, OtherSignalsKeepTheirDefaultAction)
{
    Listener endpoint;
    WatchdogProcess watchdog({.errorsApart = true});
    ASSERT_TRUE(endpoint.awaitConnection(patience));
    watchdog.signal(SIGHUP);

    EXPECT_EQ(watchdog.readToEnd(patience), startLines);
    const int status = watchdog.waitForExit(patience);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "wait status " << status;
    EXPECT_EQ(watchdog.errors(), "");
}

} // namespace
