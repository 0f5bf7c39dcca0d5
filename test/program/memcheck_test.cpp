// The whole program under valgrind's memcheck, for some hundred cycles through every kind of
// outage and of restart: no error, and nothing definitely or indirectly lost at its end, which
// would end it with status 99 instead of 0.

#include "harness/PrivateNetwork.hpp"
#include "program/Soak.hpp"

#include <gtest/gtest.h>

namespace {

class Memcheck : public PrivateNetworkTest
{};

TEST_F(Memcheck, ThreeHundredCyclesHaveNoErrorAndLeakNothing)
{
    soak({.cycles = 300, .wrapper = {QM_MEMCHECK}});
}

} // namespace
