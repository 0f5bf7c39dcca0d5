/*
 * Appends text and a number, then expects one line ending in a newline.
 */
#include "util/Buffer.hpp"

#include <gtest/gtest.h>

TEST(Buffer, Smoke)
{
    basic_buffer<16> b;
    EXPECT_TRUE(b.append("ab", 7u));
    auto line = b.finish_line();
    EXPECT_EQ(std::string_view(line), "ab7\n");
}
