#pragma once

#include "harness/Patience.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

/// How long a soak runs and under what.
struct SoakOptions
{
    std::size_t cycles;
    /// Program and arguments that run the watchdog, such as valgrind.
    std::vector<std::string> wrapper{};
    /// The watchdog's open descriptors and resident memory at the end are to equal those after
    /// the first hundred cycles.
    bool sameFootprint = false;
    /// How long the test waits at most for each step of the watchdog: a cycle, its stop.
    std::chrono::milliseconds patience = ::patience;
};

/// Runs the built watchdog for `cycles` cycles on a clock 6000 times faster than real time, in
/// steps, while its endpoint accepts, refuses, does not resolve and hangs in turn, and its restart
/// commands succeed, fail and take more than a minute in turn; then stops it with SIGTERM.
///
/// Checks every cycle's lines against the probe's outcome, and that each restart comes exactly
/// when the rule says, given the watchdog's own clock readings; checks the shutdown lines and
/// the exit status 0. Call it inside the private network.
void soak(const SoakOptions& options);
