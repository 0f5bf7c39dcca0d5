/*
 * Checks how the string view types measure text and convert to std::string_view without copying
 * the characters.
 */
#include "util/StringView.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string_view>

namespace {

TEST(CStringView, ViewsTheLiteralWithoutItsTerminator)
{
    // Static storage gives the array a constant address, which a constexpr view pointing to it
    // needs.
    static constexpr char name[] = "info";
    constexpr CStringView view = name;

    const std::string_view text = view;
    EXPECT_EQ(text.data(), name);
    EXPECT_EQ(text.size(), 4U);
    EXPECT_EQ(view.size, 4U);
}

TEST(CStringView, EmptyLiteralGivesANonNullEmptyView)
{
    constexpr CStringView view = "";
    ASSERT_NE(view.data, nullptr);
    EXPECT_EQ(view.data[0], '\0');
    EXPECT_EQ(std::string_view(view).size(), 0U);
}

TEST(TemporaryStringView, ConvertsToTheSameCharactersWithoutNeedingATerminator)
{
    const char text[] = {'a', 'b', 'c'};
    // Takes two of three characters from an array without a terminator, so only the size can end
    // the text.
    const TemporaryStringView view(text, 2);

    const std::string_view converted = view;
    EXPECT_EQ(converted.data(), text);
    EXPECT_EQ(converted, "ab");
}

TEST(TemporaryCStringView, MeasuresTheTextUpToItsFirstNul)
{
    struct Case
    {
        const char* text;
        std::uint32_t size;
    };
    // "ab\0cd" counts 2 because measuring stops at the embedded NUL. A null pointer is kept as
    // null with size 0.
    const Case cases[] = {
        {"", 0}, {"x", 1}, {"Connection refused", 18}, {"ab\0cd", 2}, {nullptr, 0}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
        const TemporaryCStringView view(c.text);
        EXPECT_EQ(view.data, c.text);
        EXPECT_EQ(view.size, c.size);
    }
}

} // namespace
