#include "program/Soak.hpp"

#include "harness/ExpectedLines.hpp"
#include "harness/Listener.hpp"
#include "harness/Patience.hpp"
#include "harness/PrivateNetwork.hpp"
#include "harness/WatchdogProcess.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>

namespace {

// The minute's sleep lasts 10 ms.
constexpr int soakClockRate = 6000;
// The waiting period that a failing probe must exceed for a restart.
constexpr std::int64_t longestWaitMillis = 299999;

enum class Endpoint { accepting, refusing, unresolvable, hanging };

/// The endpoint in the cycle `cycle`, counted from 1, in rounds of fifty cycles: accepting,
/// refusing, not resolving, refusing again, accepting again, so that the outages are long enough
/// for restarts. One round in twenty hangs in one of its cycles; each hang lasts some seconds.
Endpoint endpointIn(std::size_t cycle)
{
    const std::size_t inRound = (cycle - 1) % 50;
    if (inRound < 10)
        return Endpoint::accepting;
    if (inRound < 25)
        return Endpoint::refusing;
    if (inRound < 40)
        return Endpoint::unresolvable;
    if (inRound == 40 && (cycle - 1) % 1000 == 40)
        return Endpoint::hanging;
    return inRound < 45 ? Endpoint::refusing : Endpoint::accepting;
}

/// The hosts file that puts the endpoint into `state`: its name leads to the listener, to an
/// address where nothing listens, nowhere, or to the hanging listener.
const char* hostsFor(Endpoint state)
{
    switch (state) {
    case Endpoint::accepting:
        return "127.0.0.1 " QM_ENDPOINT_HOST "\n";
    case Endpoint::refusing:
        return "127.0.0.2 " QM_ENDPOINT_HOST "\n";
    case Endpoint::unresolvable:
        return "127.0.0.1 elsewhere.test\n";
    case Endpoint::hanging:
        break;
    }
    return "127.0.0.3 " QM_ENDPOINT_HOST "\n";
}

/// Ways for the restart command to end, in turn: at once, failing, after more than a minute.
const std::array<std::string, 3> restartModes = {"", "fail", "sleep 61"};

/// What a process holds: its open descriptors and its resident memory.
struct Footprint
{
    std::size_t descriptors;
    std::string residentMemory;

    bool operator==(const Footprint&) const = default;
};

void PrintTo(const Footprint& footprint, std::ostream* out)
{
    *out << footprint.descriptors << " descriptors, " << footprint.residentMemory << " resident";
}

Footprint footprintOf(pid_t pid)
{
    const std::string directory = "/proc/" + std::to_string(pid);
    Footprint footprint{0, ""};
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(directory + "/fd"))
        ++footprint.descriptors;
    std::ifstream status(directory + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            footprint.residentMemory = line.substr(line.find_first_not_of(" \t", 6));
    }
    return footprint;
}

/// The cycle's lines as they should be: those of the probe's outcome and of the restart rule,
/// replayed on the watchdog's own clock readings, which its "@clock" lines give in order.
/// `lastSuccess` is the rule's stamp, which this moves on as the watchdog should.
std::vector<std::string> expectedCycle(const std::vector<std::string>& lines,
                                       const std::string& probeLine, bool previousSucceeded,
                                       std::int64_t& lastSuccess)
{
    std::deque<std::int64_t> readings;
    for (const std::string& line : lines) {
        if (line.starts_with("@clock "))
            readings.push_back(std::stoll(line.substr(7)));
    }
    std::vector<std::string> expected;
    // A reading that did not come shows as one that never matches.
    const auto reading = [&readings, &expected]() {
        const std::int64_t millis = readings.empty() ? INT64_MIN : readings.front();
        if (!readings.empty())
            readings.pop_front();
        expected.push_back("@clock " + (millis == INT64_MIN ? "missing" : std::to_string(millis)));
        return millis;
    };

    // The stamp after the sleep of the cycle before, when its probe succeeded.
    if (previousSucceeded)
        lastSuccess = reading();
    if (!probeLine.empty())
        expected.push_back(probeLine);
    const std::int64_t now = reading();
    if (!probeLine.empty() && now - lastSuccess > longestWaitMillis) {
        expected.push_back(restartLine);
        lastSuccess = reading();
    }
    return expected;
}

} // namespace

void soak(const SoakOptions& options)
{
    // A hanging connect gives up after one retransmission, some three seconds.
    writeFile("/proc/sys/net/ipv4/tcp_syn_retries", "1");
    writeHosts(hostsFor(Endpoint::unresolvable));
    const std::string unresolved = unresolvedLine();
    const auto probeLineIn = [&unresolved](Endpoint state) -> std::string {
        switch (state) {
        case Endpoint::accepting:
            return "";
        case Endpoint::refusing:
            return connectFailureLine(ECONNREFUSED);
        case Endpoint::unresolvable:
            return unresolved;
        case Endpoint::hanging:
            break;
        }
        return connectFailureLine(ETIMEDOUT);
    };

    Listener endpoint("127.0.0.1");
    const HangingListener hangingEndpoint("127.0.0.3");
    Endpoint state = endpointIn(1);
    writeHosts(hostsFor(state));
    std::size_t restarts = 0;
    WatchdogProcess watchdog({.clockRate = soakClockRate,
                              .stepped = true,
                              .restart = restartModes[0],
                              .wrapper = options.wrapper});

    std::vector<std::string> lines = watchdog.readCycle(options.patience);
    ASSERT_GE(lines.size(), startLines.size());
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 3), startLines);
    lines.erase(lines.begin(), lines.begin() + 3);
    // The stamp of start-up, taken before the first cycle.
    ASSERT_FALSE(lines.empty());
    std::int64_t lastSuccess = std::stoll(lines.front().substr(7));
    lines.erase(lines.begin());

    bool previousSucceeded = false;
    Footprint afterHundredCycles{};
    for (std::size_t cycle = 1;; ++cycle) {
        const std::vector<std::string> expected =
            expectedCycle(lines, probeLineIn(state), previousSucceeded, lastSuccess);
        ASSERT_EQ(lines, expected) << "in cycle " << cycle;
        if (state == Endpoint::accepting) {
            ASSERT_TRUE(endpoint.awaitConnection(options.patience)) << "in cycle " << cycle;
        }
        if (std::find(lines.begin(), lines.end(), restartLine) != lines.end()) {
            ++restarts;
            watchdog.setRestart(restartModes[restarts % restartModes.size()]);
        }
        previousSucceeded = state == Endpoint::accepting;

        if (cycle == 100)
            afterHundredCycles = footprintOf(watchdog.pid());
        if (cycle == options.cycles)
            break;
        if (endpointIn(cycle + 1) != state) {
            state = endpointIn(cycle + 1);
            writeHosts(hostsFor(state));
        }
        lines = watchdog.readCycle(options.patience);
    }
    if (options.sameFootprint) {
        EXPECT_EQ(footprintOf(watchdog.pid()), afterHundredCycles);
    }

    watchdog.signal(SIGTERM);
    std::vector<std::string> rest = watchdog.readToEnd(options.patience);
    // The stamp after the last sleep, when the last probe succeeded.
    std::erase_if(rest, [](const std::string& line) { return line.starts_with("@clock "); });
    EXPECT_EQ(rest, shutdownLines);
    EXPECT_TRUE(exitsCleanly(watchdog, options.patience));
    EXPECT_EQ(endpoint.acceptWaiting(), 0) << "connections beyond one per accepting cycle";
}
