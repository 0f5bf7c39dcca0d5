#pragma once

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <netdb.h>
#include <string>
#include <vector>

/// The stand-in's line for the restart command.
inline const std::string restartLine = "sudo -n /usr/share/quillmoor/qm-network/restart-networking";

/// The watchdog's lines from its start to its first cycle.
inline const std::vector<std::string> startLines = {
    "Main: starting...", "LogLevel: setting loglevel 'info' (was 'debug')", "Main: running..."};

/// The watchdog's lines when a stop signal ends it.
inline const std::vector<std::string> shutdownLines = {"Main: shutting down...",
                                                       "Main: goodbye! :)"};

/// The line of a probe whose connect fails with `error`.
inline std::string connectFailureLine(int error)
{
    return std::string("Connection: connection failed: ") + std::strerror(error);
}

/// The line of a probe whose endpoint name resolved to `address`, in 0.0.0.0/8, which stands
/// for the machine itself.
inline std::string thisMachineLine(const std::string& address)
{
    return "Connection: connection failed: resolved to " + address +
           ", an address of this machine, not the broker's";
}

/// The line of a probe that the endpoint refuses.
inline std::string refusedLine() { return connectFailureLine(ECONNREFUSED); }

/// The line of a probe whose endpoint name does not resolve, with the error the resolver gives
/// for the hosts file as it is.
inline std::string unresolvedLine()
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int status = getaddrinfo(QM_ENDPOINT_HOST, nullptr, &hints, &list);
    if (list != nullptr)
        freeaddrinfo(list);
    return std::string("Connection: getaddrinfo failed: ") + gai_strerror(status);
}

/// The lines of `parts`, one part after the other.
inline std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> lines;
    for (const auto& part : parts)
        lines.insert(lines.end(), part.begin(), part.end());
    return lines;
}
