#include "harness/CapturedStdout.hpp"
#include "harness/ExpectedLines.hpp"
#include "harness/Listener.hpp"
#include "harness/NamedCase.hpp"
#include "harness/Patience.hpp"
#include "harness/PrivateNetwork.hpp"
#include "harness/TestStop.hpp"
#include "util/Connection.hpp"
#include "util/log.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

/// The calls of socket() in this process so far.
int socketsMade = 0;

} // namespace

// Defined in the test program, it comes before the C library's for the whole process: it counts
// each call and hands it on.
extern "C" int socket(int domain, int type, int protocol) noexcept
{
    ++socketsMade;
    // NOLINTNEXTLINE(*-reinterpret-cast): dlsym hands out every symbol as void*
    static auto* const next = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
    return next(domain, type, protocol);
}

namespace {

/// What one probe returned and wrote.
struct Probe
{
    bool connected;
    std::string output;
};

std::string failureLine(int error)
{
    return std::string("Connection: connection failed: ") + std::strerror(error) + "\n";
}

addrinfo probeHints()
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

/// The IPv4 addresses of `host` in the order the resolver gives them.
std::vector<std::string> resolve(const char* host)
{
    const addrinfo hints = probeHints();
    addrinfo* list = nullptr;
    const int status = getaddrinfo(host, nullptr, &hints, &list);
    if (status != 0)
        throw std::runtime_error(std::string("resolving ") + host + ": " + gai_strerror(status));
    std::vector<std::string> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr); // NOLINT
        addresses.emplace_back(inet_ntop(AF_INET, &address->sin_addr, text, sizeof text));
    }
    freeaddrinfo(list);
    return addresses;
}

class ConnectionProbe : public PrivateNetworkTest
{
  protected:
    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        writeHosts("127.0.0.1 endpoint.test\n"
                   "127.0.0.2 several.test\n"
                   "127.0.0.3 several.test\n"
                   "127.0.0.4 several.test\n");
        // The connection lines are at debug; the change is announced before any capture.
        setLogLevel(LogLevel::debug);
    }
    void TearDown() override { setLogLevel(levelBefore); }

    /// Probes `host` once, with the test's stop.
    Probe probe(CStringView host)
    {
        CapturedStdout captured;
        const bool connected = testConnection(host, stop.signals());
        return {connected, captured.finish()};
    }

    TestStop stop;

  private:
    LogLevel levelBefore = logLevel;
};

TEST_F(ConnectionProbe, SucceedsWhenTheEndpointAccepts)
{
    Listener endpoint;
    const Probe result = probe("endpoint.test");
    EXPECT_TRUE(result.connected);
    EXPECT_EQ(result.output,
              "Connection: connecting to 127.0.0.1 port 443\nConnection: connected\n");
    EXPECT_EQ(endpoint.acceptWaiting(), 1);
}

TEST_F(ConnectionProbe, FailsWhenNothingListens)
{
    const Probe result = probe("endpoint.test");
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(result.output,
              "Connection: connecting to 127.0.0.1 port 443\n" + failureLine(ECONNREFUSED));
}

TEST_F(ConnectionProbe, WritesOnlyTheResolverErrorWhenTheNameDoesNotResolve)
{
    const addrinfo hints = probeHints();
    addrinfo* list = nullptr;
    const int status = getaddrinfo("missing.test", nullptr, &hints, &list);
    ASSERT_NE(status, 0) << "missing.test resolved";

    const Probe result = probe("missing.test");
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(result.output,
              std::string("Connection: getaddrinfo failed: ") + gai_strerror(status) + "\n");
}

/// Which of the addresses of a name with several of them have an endpoint.
struct ListeningAddresses : NamedCase
{
    bool onFirst;
    bool onOthers;
};

class OnlyTheFirstAddressCounts : public ConnectionProbe,
                                  public testing::WithParamInterface<ListeningAddresses>
{};

TEST_P(OnlyTheFirstAddressCounts, ForTheProbesResult)
{
    // The resolver may sort the addresses, so the first one is whichever it gives first.
    const std::vector<std::string> addresses = resolve("several.test");
    ASSERT_EQ(addresses.size(), 3U);
    std::vector<Listener> endpoints;
    endpoints.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i == 0 ? GetParam().onFirst : GetParam().onOthers)
            endpoints.emplace_back(addresses[i].c_str());
    }

    const Probe result = probe("several.test");
    EXPECT_EQ(result.connected, GetParam().onFirst);
    const std::string connecting = "Connection: connecting to " + addresses[0] + " port 443\n";
    EXPECT_EQ(result.output, connecting + (GetParam().onFirst ? "Connection: connected\n"
                                                              : failureLine(ECONNREFUSED)));
    int connections = 0;
    for (Listener& endpoint : endpoints)
        connections += endpoint.acceptWaiting();
    EXPECT_EQ(connections, GetParam().onFirst ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Addresses, OnlyTheFirstAddressCounts,
                         testing::Values(ListeningAddresses{"FirstOnly", true, false},
                                         ListeningAddresses{"AllButFirst", false, true}),
                         testing::PrintToStringParamName());

class EveryAttemptGoesToPort443 : public ConnectionProbe,
                                  public testing::WithParamInterface<std::uint16_t>
{};

TEST_P(EveryAttemptGoesToPort443, WhateverPortTheResolvedAddressCarries)
{
    Listener endpoint;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(GetParam());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrinfo entry = probeHints();
    entry.ai_addrlen = sizeof address;
    entry.ai_addr = reinterpret_cast<sockaddr*>(&address); // NOLINT(*-reinterpret-cast)

    CapturedStdout captured;
    const bool connected = tryConnect(entry, stop.signals());
    const std::string output = captured.finish();
    EXPECT_TRUE(connected);
    EXPECT_EQ(output, "Connection: connecting to 127.0.0.1 port 443\nConnection: connected\n");
    EXPECT_EQ(endpoint.acceptWaiting(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ports, EveryAttemptGoesToPort443,
                         testing::Values(std::uint16_t{8080}, std::uint16_t{0}));

/// An address the resolver may give, and what a probe of it writes at the debug level and how
/// many sockets it makes.
struct NearThisNetwork : NamedCase
{
    const char* address;
    std::string output;
    int sockets;
};

class AddressesNearThisNetwork : public ConnectionProbe,
                                 public testing::WithParamInterface<NearThisNetwork>
{};

TEST_P(AddressesNearThisNetwork, AreRefusedWithoutASocketInside0Slash8Only)
{
    // Any connection to this machine's port 443 reaches it.
    Listener local("0.0.0.0");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, GetParam().address, &address.sin_addr), 1);
    addrinfo entry = probeHints();
    entry.ai_addrlen = sizeof address;
    entry.ai_addr = reinterpret_cast<sockaddr*>(&address); // NOLINT(*-reinterpret-cast)

    const int socketsBefore = socketsMade;
    CapturedStdout captured;
    const bool connected = tryConnect(entry, stop.signals());
    const std::string output = captured.finish();
    EXPECT_FALSE(connected);
    EXPECT_EQ(output, GetParam().output);
    EXPECT_EQ(socketsMade - socketsBefore, GetParam().sockets);
    EXPECT_EQ(local.acceptWaiting(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressesNearThisNetwork,
    testing::Values(NearThisNetwork{"AnyAddress", "0.0.0.0", thisMachineLine("0.0.0.0") + "\n", 0},
                    NearThisNetwork{"LastOfThisNetwork", "0.255.255.255",
                                    thisMachineLine("0.255.255.255") + "\n", 0},
                    // Tried like any other: the private network has no route to it.
                    NearThisNetwork{"FirstBeyond", "1.0.0.0",
                                    "Connection: connecting to 1.0.0.0 port 443\n" +
                                        failureLine(ENETUNREACH),
                                    1}),
    testing::PrintToStringParamName());

TEST_F(ConnectionProbe, FailsWithoutConnectingWhenAStopWasRequestedBefore)
{
    Listener endpoint;
    stop.request();
    const Probe result = probe("endpoint.test");
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(result.output, "Connection: connecting to 127.0.0.1 port 443\n" + failureLine(EINTR));
    EXPECT_EQ(endpoint.acceptWaiting(), 0);
}

TEST_F(ConnectionProbe, FailsWhenAStopSignalComesDuringAHangingConnect)
{
    HangingListener endpoint;
    const pthread_t prober = pthread_self();
    bool requestSeen = false;
    std::thread stopper([&] {
        requestSeen = endpoint.awaitDroppedRequest(patience);
        // Sent once, and even when no request was seen, so that the probe cannot hang the test.
        // The probe holds its stop signal back from before the connect, so one that comes before
        // it waits for the answer still ends that wait.
        pthread_kill(prober, SIGUSR2);
    });

    const Probe result = probe("endpoint.test");
    stopper.join();
    EXPECT_TRUE(requestSeen);
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(result.output, "Connection: connecting to 127.0.0.1 port 443\n" + failureLine(EINTR));
}

/// Lets this process open no further file, for as long as it lives.
class NoFreeDescriptors
{
  public:
    NoFreeDescriptors()
    {
        if (getrlimit(RLIMIT_NOFILE, &previous) == -1)
            throw std::system_error(errno, std::generic_category(), "getrlimit");
        const Descriptor lowestFree(open("/dev/null", O_RDONLY | O_CLOEXEC));
        rlimit lowered = previous;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree.get());
        if (lowestFree.get() == -1 || setrlimit(RLIMIT_NOFILE, &lowered) == -1)
            throw std::system_error(errno, std::generic_category(), "lowering RLIMIT_NOFILE");
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &previous); }

  private:
    rlimit previous{};
};

TEST_F(ConnectionProbe, ReportsTheFailedConnectWhenNoSocketCanBeCreated)
{
    Listener endpoint;
    CapturedStdout captured;
    bool connected = true;
    {
        const NoFreeDescriptors noFreeDescriptors;
        // A numeric address: the resolver then needs no file of its own.
        connected = testConnection("127.0.0.1", stop.signals());
    }
    const std::string output = captured.finish();
    EXPECT_FALSE(connected);
    EXPECT_EQ(output, "Connection: connecting to 127.0.0.1 port 443\n" + failureLine(EBADF));
    EXPECT_EQ(endpoint.acceptWaiting(), 0);
}

} // namespace
