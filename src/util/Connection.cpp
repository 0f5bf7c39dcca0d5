#include "util/Connection.hpp"

#include "util/StopHold.hpp"
#include "util/log.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::string_view connectionTag = "Connection";
constexpr std::uint16_t probedPort = 443;

struct AddressListDeleter
{
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

/// Owns a resolver list and frees it, if there is one, when it goes.
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

/// Owns a socket descriptor and closes it, unless it is -1, when it goes.
class Socket
{
  public:
    explicit Socket(int owned) noexcept : descriptor(owned) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&&) = delete;
    Socket& operator=(Socket&&) = delete;
    ~Socket()
    {
        if (descriptor != -1)
            static_cast<void>(close(descriptor)); // nothing to do about a failed close
    }

    /// The descriptor, still owned by this socket.
    [[nodiscard]] int get() const noexcept { return descriptor; }

  private:
    int descriptor;
};

/// Connects the non-blocking socket `descriptor` to `address` and waits for the connection
/// set-up, unless `stop` is requested before it ends. Gives 0 once connected, else the error.
int connectUnlessStopped(int descriptor, const sockaddr_in& address,
                         const StopSignals& stop) noexcept
{
    const StopHold hold(stop);
    // A stop that came before the connect began counts as one that interrupted it.
    if (hold.stopRequested())
        return EINTR;
    // NOLINTNEXTLINE(*-reinterpret-cast): connect() takes every address family through sockaddr
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd connecting{descriptor, POLLOUT, 0};
    if (hold.wait(&connecting, 1, nullptr) == -1)
        return errno;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == -1)
        return errno;
    return error;
}

/// Whether `address` lies in 0.0.0.0/8, "this host on this network": no broker stands there. A
/// DNS filter answers a name it blocks with 0.0.0.0, and Linux connects that to the machine
/// itself, where any listener on port 443 would pass for the broker. 127.0.0.0/8 is not
/// refused: a relay on the device may stand there for the broker.
bool isThisMachine(const in_addr& address) noexcept { return ntohl(address.s_addr) >> 24U == 0; }

} // namespace

bool testConnection(CStringView host, const StopSignals& stop) noexcept
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* resolved = nullptr;
    const int status = getaddrinfo(host.data, nullptr, &hints, &resolved);
    const AddressList list(resolved);
    if (status != 0)
        logLine(LogLevel::error, connectionTag, "getaddrinfo failed: ", gai_strerror(status));

    // Only the first IPv4 address counts: a probe that tried the others could hide a broken
    // first choice that real clients keep running into.
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET)
            return tryConnect(*entry, stop);
    }
    return false;
}

bool tryConnect(const addrinfo& entry, const StopSignals& stop) noexcept
{
    sockaddr_in address{};
    std::memcpy(&address, entry.ai_addr, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(probedPort);

    char text[INET_ADDRSTRLEN];
    const char* const shown = inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr
                                  ? text
                                  : "<unknown address>";
    // Refused before any socket, and without the "connecting to" line: no connection is
    // attempted, and this line names the address itself.
    if (isThisMachine(address.sin_addr)) {
        logLine(LogLevel::error, connectionTag, "connection failed: resolved to ", shown,
                ", an address of this machine, not the broker's");
        return false;
    }

    // A failed socket() is not checked here: connect() then fails with EBADF and that failure
    // is reported like any other. Non-blocking, so that a stop can cut the set-up short; closed
    // on exec, so that the restart command never holds a probe's connection.
    const Socket connection(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const unsigned int port = ntohs(address.sin_port);
    logLine(LogLevel::debug, connectionTag, "connecting to ", shown, " port ", port);

    const int error = connectUnlessStopped(connection.get(), address, stop);
    if (error == 0) {
        logLine(LogLevel::debug, connectionTag, "connected");
        return true;
    }
    const TemporaryCStringView reason(std::strerror(error));
    logLine(LogLevel::error, connectionTag, "connection failed: ", reason);
    return false;
}
