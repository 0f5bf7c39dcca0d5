// The static device program on an emulated ARM1176, the devices' core, in real time, with its
// monotonic clock set forward to where a count of milliseconds in 32 bits wraps, in a time
// namespace of the build machine's kernel: the devices' kernel, on which test/board runs the
// program's other cases, has no time namespaces. The emulator runs the program alone, and
// everything around it (the private network, the endpoint, the stand-in for sudo) is the build
// machine's own.

#include "harness/ExpectedLines.hpp"
#include "harness/Listener.hpp"
#include "harness/NamedCase.hpp"
#include "harness/Patience.hpp"
#include "harness/WatchdogProcess.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <system_error>

using namespace std::chrono_literals;

namespace {

// The first restart comes after six probes a minute apart: five minutes after start-up.
constexpr auto untilFirstRestart = 5min + patience;

/// The text that the device program's C library gives for `request` (see c-library-texts.c),
/// from a program built with the same toolchain, run on the same emulated core.
std::string cLibraryText(const std::string& request)
{
    std::string command;
    for (const char* word : {QM_WATCHDOG_LAUNCH QM_C_LIBRARY_TEXTS})
        command += std::string("'") + word + "' ";
    command += request;
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr)
        throw std::system_error(errno, std::generic_category(), "popen");
    std::array<char, 256> line{};
    const bool read = std::fgets(line.data(), line.size(), output) != nullptr;
    const int status = pclose(output);
    if (!read || status != 0)
        throw std::runtime_error("c-library-texts " + request + " failed");
    std::string text(line.data());
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string connectFailureOnDevice(const char* error)
{
    return "Connection: connection failed: " + cLibraryText(std::string("error ") + error);
}

std::string refusedOnDevice() { return connectFailureOnDevice("ECONNREFUSED"); }

/// Resolved in the test's private network, with its hosts file as it is.
std::string unresolvedOnDevice()
{
    return "Connection: getaddrinfo failed: " + cLibraryText("resolve " QM_ENDPOINT_HOST);
}

/// 2^31 and 2^32 milliseconds: where a count of milliseconds in 32 bits wraps, signed and unsigned.
constexpr std::chrono::milliseconds signedWrap{1LL << 31};
constexpr std::chrono::milliseconds unsignedWrap{1LL << 32};

/// What the watchdog's monotonic clock reads when it starts.
struct Clock : NamedCase
{
    std::chrono::milliseconds atStart;
};

class Arm1176 : public WatchdogTest, public testing::WithParamInterface<Clock>
{
  protected:
    void SetUp() override
    {
        WatchdogTest::SetUp();
        if (IsSkipped())
            return;
        // The processes this test starts from here on share a time namespace whose monotonic
        // clock is set forward, as after a long uptime; the test keeps the machine's clock.
        ASSERT_EQ(unshare(CLONE_NEWTIME), 0) << std::strerror(errno);
        timespec now{};
        ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &now), 0);
        const std::chrono::nanoseconds offset = GetParam().atStart -
                                                std::chrono::seconds(now.tv_sec) -
                                                std::chrono::nanoseconds(now.tv_nsec);
        const auto seconds = std::chrono::floor<std::chrono::seconds>(offset);
        writeFile("/proc/self/timens_offsets",
                  "monotonic " + std::to_string(seconds.count()) + " " +
                      std::to_string((offset - seconds).count()) + "\n");
    }

    static void expectCleanExit(WatchdogProcess& watchdog)
    {
        EXPECT_TRUE(exitsCleanly(watchdog));
        EXPECT_EQ(watchdog.errors(), "");
    }
};

using QuickCases = Arm1176;

TEST_P(QuickCases, QuietRunWritesOnlyTheStartAndShutdownLines)
{
    Listener endpoint;
    WatchdogProcess watchdog({.errorsApart = true});
    ASSERT_TRUE(endpoint.awaitConnection(patience));
    watchdog.signal(SIGTERM);

    EXPECT_EQ(watchdog.readToEnd(patience), joined({startLines, shutdownLines}));
    expectCleanExit(watchdog);
}

TEST_P(QuickCases, FailedProbeWritesTheCLibrarysText)
{
    struct Failure
    {
        const char* hosts;
        /// The line, as the C library gives it with those hosts.
        std::string (*line)();
    };
    const Failure failures[] = {
        {"127.0.0.1 " QM_ENDPOINT_HOST "\n", refusedOnDevice},
        {"127.0.0.1 elsewhere.test\n", unresolvedOnDevice},
        // The device's resolver hands a DNS filter's answer on, and the program refuses it.
        {"0.0.0.0 " QM_ENDPOINT_HOST "\n", [] { return thisMachineLine("0.0.0.0"); }},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.hosts);
        writeHosts(failure.hosts);
        const std::string line = failure.line();
        WatchdogProcess watchdog({.errorsApart = true});
        EXPECT_EQ(watchdog.readLines(startLines.size() + 1, patience),
                  joined({startLines, {line}}));
        watchdog.signal(SIGTERM);

        EXPECT_EQ(watchdog.readToEnd(patience), shutdownLines);
        expectCleanExit(watchdog);
    }
}

TEST_P(QuickCases, StopDuringTheSleepEndsItAtOnce)
{
    Listener endpoint;
    WatchdogProcess watchdog({.errorsApart = true});
    ASSERT_TRUE(endpoint.awaitConnection(patience));
    // The emulator's process waits in the build machine's system call for the program's.
    ASSERT_TRUE(watchdog.awaitSleep(patience));
    watchdog.signal(SIGTERM);

    EXPECT_EQ(watchdog.readToEnd(patience), joined({startLines, shutdownLines}));
    expectCleanExit(watchdog);
}

TEST_P(QuickCases, StopDuringAHangingConnectEndsIt)
{
    HangingListener endpoint;
    const std::string interrupted = connectFailureOnDevice("EINTR");
    WatchdogProcess watchdog({.errorsApart = true});
    ASSERT_TRUE(endpoint.awaitDroppedRequest(patience));
    watchdog.signal(SIGTERM);

    EXPECT_EQ(watchdog.readToEnd(patience), joined({startLines, {interrupted}, shutdownLines}));
    expectCleanExit(watchdog);
}

INSTANTIATE_TEST_SUITE_P(Arm1176, QuickCases,
                         testing::Values(Clock{"PastTwoToThe32Ms", unsignedWrap + 1h}),
                         testing::PrintToStringParamName());

using FiveMinutes = Arm1176;

TEST_P(FiveMinutes, RestartAfterTheSixthRefusedProbe)
{
    const std::string failure = refusedOnDevice();
    WatchdogProcess watchdog({.errorsApart = true});
    EXPECT_EQ(watchdog.readThrough(restartLine, untilFirstRestart),
              joined({startLines, std::vector<std::string>(6, failure), {restartLine}}));
    watchdog.signal(SIGTERM);

    EXPECT_EQ(watchdog.readToEnd(patience), shutdownLines);
    expectCleanExit(watchdog);
}

INSTANTIATE_TEST_SUITE_P(Arm1176, FiveMinutes,
                         // Half way through the first waiting period.
                         testing::Values(Clock{"PassingTwoToThe31MsWhileWaiting",
                                               signedWrap - 150s}),
                         testing::PrintToStringParamName());

} // namespace
