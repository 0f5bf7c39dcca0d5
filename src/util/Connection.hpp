#pragma once

#include "util/StopSignals.hpp"
#include "util/StringView.hpp"

struct addrinfo;

/// Tells whether a TCP connection to port 443 of the first IPv4 address of `host` opens now.
///
/// Resolver and connection failures are logged; nothing is sent over the connection. A request
/// of `stop` cuts the connection set-up short, and one made before it began counts the same.
[[nodiscard]] bool testConnection(CStringView host, const StopSignals& stop) noexcept;

/// Opens and at once closes a TCP connection to port 443 of the IPv4 address in `entry`,
/// whatever port the entry carries, unless `stop` cuts it short; tells whether it opened.
[[nodiscard]] bool tryConnect(const addrinfo& entry, const StopSignals& stop) noexcept;
