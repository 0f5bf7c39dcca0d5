#pragma once

#include "util/StringView.hpp"

struct addrinfo;

/// Tells whether a TCP connection to port 443 of the first IPv4 address of `host` opens now.
///
/// Resolver and connection failures are logged; nothing is sent over the connection. A stop
/// request cuts the connection set-up short, and one made before it began counts the same.
[[nodiscard]] bool testConnection(CStringView host) noexcept;

/// Opens and at once closes a TCP connection to port 443 of the IPv4 address in `entry`,
/// whatever port the entry carries; tells whether the connection opened.
[[nodiscard]] bool tryConnect(const addrinfo& entry) noexcept;
