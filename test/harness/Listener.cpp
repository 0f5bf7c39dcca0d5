#include "harness/Listener.hpp"

#include "harness/SystemError.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr std::uint16_t endpointPort = 443;

sockaddr_in endpointAddress(const char* address)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(endpointPort);
    if (inet_pton(AF_INET, address, &endpoint.sin_addr) != 1)
        throw std::invalid_argument(std::string("not an IPv4 address: ") + address);
    return endpoint;
}

const sockaddr* asSockaddr(const sockaddr_in& address)
{
    return reinterpret_cast<const sockaddr*>(&address); // NOLINT(*-reinterpret-cast)
}

Descriptor listeningSocket(const char* address, int backlog)
{
    Descriptor listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listening.get() == -1)
        throwLastError("socket");
    // Connections of an earlier test may still wait out TIME_WAIT on the same port.
    const int on = 1;
    if (setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
        throwLastError("SO_REUSEADDR");
    const sockaddr_in endpoint = endpointAddress(address);
    if (bind(listening.get(), asSockaddr(endpoint), sizeof endpoint) == -1)
        throwLastError("bind");
    if (listen(listening.get(), backlog) == -1)
        throwLastError("listen");
    return listening;
}

/// A client socket that has begun to connect to port 443 of `address`.
Descriptor startConnecting(const char* address)
{
    Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (client.get() == -1)
        throwLastError("socket");
    const sockaddr_in endpoint = endpointAddress(address);
    if (connect(client.get(), asSockaddr(endpoint), sizeof endpoint) == -1 && errno != EINPROGRESS)
        throwLastError("connect");
    return client;
}

bool waitFor(int descriptor, short events, std::chrono::milliseconds timeout)
{
    pollfd entry{descriptor, events, 0};
    const int ready = poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready == -1)
        throwLastError("poll");
    return ready == 1;
}

/// How many connection requests this network namespace's listeners have dropped because their
/// accept queue was full.
long listenOverflows()
{
    std::ifstream netstat("/proc/self/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        std::istringstream nameWords(names);
        std::istringstream valueWords(values);
        std::string name;
        std::string value;
        while (nameWords >> name && valueWords >> value) {
            if (name == "ListenOverflows")
                return std::stol(value);
        }
    }
    throw std::runtime_error("no ListenOverflows in /proc/self/net/netstat");
}

/// Waits until the connection request of `client` is answered or dropped; tells whether it
/// was dropped.
bool isDropped(const Descriptor& client, long droppedBefore)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitFor(client.get(), POLLOUT, std::chrono::milliseconds(5)))
            return false;
        if (listenOverflows() != droppedBefore)
            return true;
    }
    throw std::runtime_error("a connection request was neither answered nor dropped");
}

} // namespace

Listener::Listener(const char* address) : socket(listeningSocket(address, SOMAXCONN)) {}

bool Listener::awaitConnection(std::chrono::milliseconds timeout)
{
    if (!waitFor(socket.get(), POLLIN, timeout))
        return false;
    const Descriptor connection(accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() == -1)
        throwLastError("accept");
    return true;
}

int Listener::acceptWaiting()
{
    int accepted = 0;
    while (awaitConnection(std::chrono::milliseconds(0)))
        ++accepted;
    return accepted;
}

HangingListener::HangingListener(const char* address) : socket(listeningSocket(address, 1))
{
    // Linux queues one connection more than the backlog asks for; rather than count on that,
    // requests are made until one is dropped. That one is then withdrawn, so that its
    // retransmissions cannot be taken for a later client's.
    for (;;) {
        droppedBefore = listenOverflows();
        Descriptor client = startConnecting(address);
        if (isDropped(client, droppedBefore))
            break;
        queued.push_back(std::move(client));
    }
    droppedBefore = listenOverflows();
}

bool HangingListener::awaitDroppedRequest(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (listenOverflows() == droppedBefore) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
