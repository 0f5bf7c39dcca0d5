// The whole program over ten thousand cycles through every kind of outage and of restart: it
// keeps to its rule throughout, and holds no more descriptors or memory at the end than after
// its first hundred cycles.

#include "harness/PrivateNetwork.hpp"
#include "program/Soak.hpp"

#include <gtest/gtest.h>

namespace {

class Soak : public PrivateNetworkTest
{};

TEST_F(Soak, TenThousandCyclesKeepToTheRuleAndLeaveNothingBehind)
{
    soak({.cycles = 10000, .sameFootprint = true});
}

} // namespace
