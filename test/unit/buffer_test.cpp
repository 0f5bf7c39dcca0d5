/*
 * Checks a fixed-capacity text buffer at its limits: which pieces still fit, which are refused,
 * and what finish_line() returns afterwards. The typed tests run once per entry of Capacities and
 * reach the limit by padding the text with filler until a chosen number of positions is free. The
 * plain tests at the end use fixed capacities and literal texts to check mixed, refused and empty
 * pieces. Each case builds its own buffer and calls finish_line() last, after any check of
 * free_space().
 */
#include "util/Buffer.hpp"
#include "util/StringView.hpp"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Wraps a number in a type, because a typed test suite takes its parameters as types only.
template <std::uint32_t N>
struct Capacity
{
    static constexpr std::uint32_t value = N;
};

// The log line and the level announcement, and a capacity small enough to count by hand.
using Capacities = ::testing::Types<Capacity<65536>, Capacity<1024>, Capacity<12>>;

template <typename T>
class BufferTest : public ::testing::Test
{
  protected:
    static constexpr std::uint32_t capacity = T::value;
    using Buffer = basic_buffer<capacity>;

    /// Fills `buffer` with filler text until exactly `free` positions are left.
    static std::string fillLeaving(Buffer& buffer, std::uint32_t free)
    {
        // `free` must not exceed the free space, or the unsigned subtraction wraps to a huge
        // length. A new buffer of capacity 12 has 11 positions free, so leaving 1 takes ten
        // fillers and leaving 11 takes none.
        std::string filler(buffer.free_space() - free, 'x');
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_TRUE(buffer.append(filler));
        return filler;
    }

    /// Appends `piece` where exactly `free` positions are left; tells whether it was taken and
    /// what the finished line holds after the text that was there before.
    template <typename Piece>
    static std::pair<bool, std::string> appendWithRoomFor(std::uint32_t free, const Piece& piece)
    {
        Buffer buffer;
        const std::string filler = fillLeaving(buffer, free);
        const bool accepted = buffer.append(piece);
        const std::string_view line = buffer.finish_line();
        EXPECT_TRUE(line.starts_with(filler));
        // Copied into a string, since the buffer ends with this function. What remains after the
        // filler includes the line feed, so a refused piece gives just "\n".
        return {accepted, std::string(line.substr(filler.size()))};
    }
};

TYPED_TEST_SUITE(BufferTest, Capacities);

struct NumberCase
{
    unsigned int value;
    std::string_view digits;
};
// The shortest number, one in between and the largest 32-bit one. The ten digits of the last need
// 11 free positions, exactly what a new buffer of capacity 12 offers.
constexpr NumberCase numberCases[] = {{0U, "0"}, {443U, "443"}, {4294967295U, "4294967295"}};

TYPED_TEST(BufferTest, NewBufferLeavesItsLastPositionForTheLineFeed)
{
    typename TestFixture::Buffer buffer;
    EXPECT_EQ(buffer.free_space(), TestFixture::capacity - 1);
    EXPECT_EQ(std::string_view(buffer.finish_line()), "\n");
}

TYPED_TEST(BufferTest, StringAsLongAsTheFreeSpaceFits)
{
    typename TestFixture::Buffer buffer;
    ASSERT_TRUE(buffer.append("ab"));
    // Sized from what "ab" has left: 9 characters at capacity 12, which makes a line of 2 + 9 + 1
    // = 12.
    const std::string rest(buffer.free_space(), 'y');

    EXPECT_TRUE(buffer.append(rest));
    EXPECT_EQ(buffer.free_space(), 0U);
    EXPECT_EQ(std::string_view(buffer.finish_line()), "ab" + rest + "\n");
}

TYPED_TEST(BufferTest, StringLongerThanTheFreeSpaceIsRefusedWhole)
{
    typename TestFixture::Buffer buffer;
    ASSERT_TRUE(buffer.append("ab"));
    const std::uint32_t free = buffer.free_space();
    const std::string tooLong(free + 1, 'y');

    // The same text goes in as a string, a C string and a temporary view. Free space unchanged
    // after all three shows that no refused piece was taken in part.
    EXPECT_FALSE(buffer.append(tooLong));
    EXPECT_FALSE(buffer.append(tooLong.c_str()));
    EXPECT_FALSE(buffer.append(TemporaryCStringView(tooLong.c_str())));
    EXPECT_EQ(buffer.free_space(), free);
    EXPECT_EQ(std::string_view(buffer.finish_line()), "ab\n");
}

TYPED_TEST(BufferTest, FullTextTakesOnlyEmptyStrings)
{
    typename TestFixture::Buffer buffer;
    const std::string filler = TestFixture::fillLeaving(buffer, 0);

    EXPECT_FALSE(buffer.push_back('y'));
    EXPECT_FALSE(buffer.append("y"));
    EXPECT_FALSE(buffer.append(std::string_view("y")));
    EXPECT_FALSE(buffer.append(TemporaryCStringView("y")));
    EXPECT_FALSE(buffer.append(0U));
    EXPECT_TRUE(buffer.append(""));
    // Views without any text, even one made from a null pointer, count as empty and are accepted
    // with no room left.
    EXPECT_TRUE(buffer.append(std::string_view()));
    EXPECT_TRUE(buffer.append(TemporaryCStringView(nullptr)));
    EXPECT_EQ(buffer.free_space(), 0U);

    const std::string_view line = buffer.finish_line();
    // The line feed goes into the position held back for it, so a full text still yields a
    // complete line.
    EXPECT_EQ(line.size(), TestFixture::capacity);
    EXPECT_EQ(line, filler + "\n");
}

TYPED_TEST(BufferTest, PushBackFillsTheLastFreePositionOnly)
{
    typename TestFixture::Buffer buffer;
    const std::string filler = TestFixture::fillLeaving(buffer, 1);

    EXPECT_TRUE(buffer.push_back('y'));
    EXPECT_EQ(buffer.free_space(), 0U);
    EXPECT_FALSE(buffer.push_back('z'));
    EXPECT_EQ(std::string_view(buffer.finish_line()), filler + "y\n");
}

TYPED_TEST(BufferTest, NumberNeedsOneFreePositionMoreThanItsDigits)
{
    for (const NumberCase& c : numberCases) {
        SCOPED_TRACE(c.digits);
        const auto digitCount = static_cast<std::uint32_t>(c.digits.size());
        const std::string digitsLine = std::string(c.digits) + "\n";
        // The refused digits may lie in the free space, but never in the text.
        EXPECT_EQ(TestFixture::appendWithRoomFor(digitCount, c.value),
                  std::pair(false, std::string("\n")));
        // The same digits as text fit exactly. For 443, three free positions are enough for the
        // text, while the number is refused there and needs four.
        EXPECT_EQ(TestFixture::appendWithRoomFor(digitCount, c.digits),
                  std::pair(true, digitsLine));
        EXPECT_EQ(TestFixture::appendWithRoomFor(digitCount + 1, c.value),
                  std::pair(true, digitsLine));
    }
}

TEST(Buffer, PiecesOfEveryKindAreAppendedInOrder)
{
    basic_buffer<65536> buffer;
    constexpr CStringView level = "info";
    const char* address = "192.0.2.1";

    EXPECT_TRUE(buffer.append(std::string_view("Connection"), ':', ' ', "to ", address, ' ', level,
                              ' ', TemporaryCStringView("refused"), ' ', 443U));
    EXPECT_EQ(std::string_view(buffer.finish_line()),
              "Connection: to 192.0.2.1 info refused 443\n");
}

// Where room is left after the refused piece, a piece follows that would fit on its own: finding
// it in the text would show that the append went on past the refusal.
TEST(Buffer, MultiPieceAppendStopsAtTheFirstRefusedPiece)
{
    using SmallBuffer = basic_buffer<8>; // room for 7 characters
    // A typed pointer, so that the piece arrives as a C string; a bare nullptr has a type of its
    // own.
    const char* const noText = nullptr;
    const std::string sixCharacters = "abcdef";
    struct Case
    {
        const char* name;
        // The lambdas all differ in type; std::function lets them share one array.
        std::function<bool(SmallBuffer&)> append;
        std::string_view line;
    };
    // With room for 7, "ab" leaves 5 positions, too few for six characters, and "abcd" leaves 3,
    // too few for the number 443, which needs 4. In both cases the final "c" would still fit.
    const Case cases[] = {
        {"null C string", [&](SmallBuffer& buffer) { return buffer.append("a", noText, "b"); },
         "a\n"},
        {"string too long",
         [&](SmallBuffer& buffer) { return buffer.append("ab", sixCharacters, "c"); }, "ab\n"},
        {"number too long", [&](SmallBuffer& buffer) { return buffer.append("abcd", 443U, "c"); },
         "abcd\n"},
        {"character with no room",
         [&](SmallBuffer& buffer) { return buffer.append("abcdefg", '!'); }, "abcdefg\n"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallBuffer buffer;
        // Pieces taken before the refusal stay in the text, so a false result does not mean an
        // unchanged buffer.
        EXPECT_FALSE(c.append(buffer));
        EXPECT_EQ(std::string_view(buffer.finish_line()), c.line);
    }
}

TEST(Buffer, EmptyViewsAppendNothingAndLetTheNextPieceFollow)
{
    basic_buffer<1024> buffer;
    EXPECT_TRUE(buffer.append("a", TemporaryCStringView(nullptr), "b", std::string_view(), "c",
                              TemporaryCStringView(""), "d"));
    // Of the 1023 positions only the four letters used any. Unlike a null C string, a view made
    // from null does not stop the append.
    EXPECT_EQ(buffer.free_space(), 1019U);
    EXPECT_EQ(std::string_view(buffer.finish_line()), "abcd\n");
}

TEST(Buffer, NullCStringAloneAppendsNothing)
{
    basic_buffer<1024> buffer;
    const char* const noText = nullptr;
    // Whether it counts as refused is left open: nothing acts on it.
    static_cast<void>(buffer.append(noText));
    EXPECT_EQ(buffer.free_space(), 1023U);
    EXPECT_EQ(std::string_view(buffer.finish_line()), "\n");
}

} // namespace
