// The whole program under valgrind's memcheck, for some hundred cycles through every kind of
// outage and of restart: no error, and nothing definitely or indirectly lost at its end, which
// would end it with status 99 instead of 0.

#include "harness/PrivateNetwork.hpp"
#include "program/Soak.hpp"

#include <gtest/gtest.h>

namespace {

class Memcheck : public PrivateNetworkTest
{};

// Each step's bound. Under valgrind a step costs many times its processor time: the first cycle
// waits for valgrind to read the debugging information of the program and of every library it
// loads, and the stop for its search for leaks, each a good part of a second of a processor.
// Given a fiftieth of a processor, as beside a loaded run's builds and virtual machines, the
// start alone took more than the 20 s that a step is given elsewhere, and the test failed of
// load alone. A watchdog that hangs still fails the test, within the test's time limit.
constexpr std::chrono::minutes memcheckPatience{10};

TEST_F(Memcheck, ThreeHundredCyclesHaveNoErrorAndLeakNothing)
{
    soak({.cycles = 300, .wrapper = {QM_MEMCHECK}, .patience = memcheckPatience});
}

} // namespace
