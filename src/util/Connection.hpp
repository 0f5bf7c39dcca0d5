#pragma once

#include "util/StopSignals.hpp"
#include "util/StringView.hpp"

struct addrinfo;

/// Tells whether a TCP connection to port 443 of the first IPv4 address of `host` opens now.
///
/// Resolver and connection failures are logged; nothing is sent over the connection. A request
/// of `stop` cuts the connection set-up short, and one made before it began counts the same.
/// An address in 0.0.0.0/8, as DNS filters give for a name they block, is a failure, logged,
/// without a connection attempt.
[[nodiscard]] bool testConnection(CStringView host, const StopSignals& stop) noexcept;

/// Opens and at once closes a TCP connection to port 443 of the IPv4 address in `entry`,
/// whatever port the entry carries, unless `stop` cuts it short; tells whether it opened. An
/// address in 0.0.0.0/8 stands for this machine, never the broker: it is logged as a failed
/// connection, and no socket is made.
[[nodiscard]] bool tryConnect(const addrinfo& entry, const StopSignals& stop) noexcept;
