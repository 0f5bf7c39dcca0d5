/*
 * Checks that toString gives the lower-case name of a level, and that a value without a name still
 * gives a terminated, empty string.
 */
#include "enums/LogLevel.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string_view>

namespace {

TEST(LogLevel, EveryLevelHasItsLowerCaseName)
{
    struct Case
    {
        LogLevel level;
        std::string_view name;
    };
    const Case cases[] = {{LogLevel::trace, "trace"},
                          {LogLevel::debug, "debug"},
                          {LogLevel::info, "info"},
                          {LogLevel::warn, "warn"},
                          {LogLevel::error, "error"}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CStringView name = toString(c.level);
        EXPECT_EQ(std::string_view(name), c.name);
        // The name may be handed to C functions as it is.
        EXPECT_EQ(name.data[name.size], '\0');
    }
}

TEST(LogLevel, ValueBeyondErrorHasAnEmptyCString)
{
    // 5 lies beyond error and 255 is the largest value a std::uint8_t holds.
    for (const std::uint8_t value : {std::uint8_t{5}, std::uint8_t{255}}) {
        SCOPED_TRACE(static_cast<int>(value));
        const CStringView name = toString(static_cast<LogLevel>(value));
        EXPECT_EQ(name.size, 0U);
        // Ends the test on a null pointer, because the next line reads through it.
        ASSERT_NE(name.data, nullptr);
        EXPECT_EQ(name.data[0], '\0');
    }
}

} // namespace
