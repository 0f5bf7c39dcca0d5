#include "main/WaitingPeriod.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

/// A monotonic clock that gives the readings it was made with, in turn, and counts them.
class ScriptedClock
{
  public:
    explicit ScriptedClock(std::vector<std::int64_t> script) : readings(std::move(script)) {}

    /// The clock the rule reads.
    [[nodiscard]] auto reader()
    {
        return [this]() noexcept { return readings.at(taken++); };
    }

    [[nodiscard]] std::size_t readingsTaken() const { return taken; }

  private:
    std::vector<std::int64_t> readings;
    std::size_t taken = 0;
};

TEST(WaitingPeriod, RestartIsDueWhenAProbeFailsMoreThan299999MillisecondsIn)
{
    struct Case
    {
        const char* name;
        std::int64_t start;
        bool probeSucceeded;
        std::int64_t now;
        bool due;
        std::size_t readings;
    };
    const Case cases[] = {
        {"one millisecond short", 1000, false, 300999, false, 1},
        {"exactly at the edge", 1000, false, 301000, true, 1},
        {"long overdue", 1000, false, 86400000, true, 1},
        {"a success long after the start", 1000, true, 86400000, false, 1},
        {"a period that began at the clock's origin", 0, false, 300000, true, 1},
        // A 32-bit count of milliseconds would have wrapped between the two readings.
        {"across 2^31 ms", 2147483000, false, 2147783000, true, 1},
        {"across 2^32 ms", 4294967000, false, 4295267000, true, 1},
        {"the current reading failed", 1000, false, -1, false, 1},
        // The stamp failed: at start-up, after a restart or after a success alike.
        {"the period is off, and the clock is not read", -1, false, 86400000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClock clock({c.now});
        EXPECT_EQ(WaitingPeriod(c.start).restartDue(c.probeSucceeded, clock.reader()), c.due);
        EXPECT_EQ(clock.readingsTaken(), c.readings);
    }
}

TEST(WaitingPeriod, RestartBeginsANewPeriod)
{
    // The restart's period begins when the command returns, not when the rule fired.
    ScriptedClock clock({300000, 600499, 600500});
    WaitingPeriod waiting(0);
    ASSERT_TRUE(waiting.restartDue(false, clock.reader()));
    waiting = WaitingPeriod(300500);
    EXPECT_FALSE(waiting.restartDue(false, clock.reader()));
    EXPECT_TRUE(waiting.restartDue(false, clock.reader()));
}

} // namespace
