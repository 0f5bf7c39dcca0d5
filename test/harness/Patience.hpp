#pragma once

#include <chrono>

/// How long a test waits for what it expects of a program or a probe. Generous: only one that is
/// stuck, or sleeps out a real minute, should come near it.
inline constexpr std::chrono::seconds patience{20};
