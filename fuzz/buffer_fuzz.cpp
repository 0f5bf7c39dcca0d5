// Drives both line buffers with random sequences of pieces and compares each of them, after every
// step, with a plain model: a string that takes a piece whole when it fits into the room for text
// and refuses it otherwise.

#include "util/Buffer.hpp"
#include "util/StringView.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace {

/// One piece of a line, of any kind that the buffer takes.
using Piece = std::variant<char, std::string_view, CStringView, TemporaryStringView,
                           TemporaryCStringView, const char*, unsigned int>;

/// The plain model of a buffer: its text and the room that text may fill.
class Model
{
  public:
    explicit Model(std::size_t textRoom) : room(textRoom) {}

    [[nodiscard]] const std::string& text() const { return content; }

    /// Takes `piece` whole when it fits and tells whether it did.
    bool take(const Piece& piece)
    {
        return std::visit([this](const auto& each) { return takeOne(each); }, piece);
    }

  private:
    bool add(std::string_view piece)
    {
        if (piece.size() > room - content.size())
            return false;
        content += piece;
        return true;
    }

    bool takeOne(char c) { return add(std::string_view(&c, 1)); }
    bool takeOne(std::string_view piece) { return add(piece); }
    bool takeOne(CStringView piece) { return add(piece); }
    bool takeOne(TemporaryStringView piece) { return add(piece); }
    bool takeOne(const char* piece) { return piece != nullptr && add(piece); }

    bool takeOne(unsigned int value)
    {
        // The buffer formats a number in place with the C library, which stores a NUL after the
        // digits: a number needs one free position more than its digits.
        const std::string digits = std::to_string(value);
        if (digits.size() + 1 > room - content.size())
            return false;
        content += digits;
        return true;
    }

    std::size_t room;
    std::string content;
};

void require(bool holds, const char* what)
{
    if (holds)
        return;
    std::fprintf(stderr, "buffer and model differ: %s\n", what);
    std::abort();
}

/// Texts of any length: bytes of the input, or a run of one character whose length lies near
/// the buffer's free space, where pieces begin to be refused, or anywhere up to past the capacity.
std::string makeText(FuzzedDataProvider& input, std::uint32_t free, std::uint32_t capacity)
{
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
        return input.ConsumeRandomLengthString();
    case 1: {
        const auto length = std::int64_t{free} + input.ConsumeIntegralInRange(-2, 2);
        return std::string(static_cast<std::size_t>(length < 0 ? 0 : length), 'n');
    }
    default:
        return std::string(input.ConsumeIntegralInRange<std::size_t>(0, capacity + 1), 'a');
    }
}

/// A piece of a random kind; `texts` keeps the text that a view points at.
Piece makePiece(FuzzedDataProvider& input, std::deque<std::string>& texts, std::uint32_t free,
                std::uint32_t capacity)
{
    static constexpr CStringView literals[] = {"", "info", "' (was '"};
    switch (input.ConsumeIntegralInRange(0, 6)) {
    case 0:
        return input.ConsumeIntegral<char>();
    case 1:
        return std::string_view(texts.emplace_back(makeText(input, free, capacity)));
    case 2:
        return literals[input.ConsumeIntegralInRange<std::size_t>(0, std::size(literals) - 1)];
    case 3: {
        const std::string& text = texts.emplace_back(makeText(input, free, capacity));
        return TemporaryStringView(text.data(), static_cast<std::uint32_t>(text.size()));
    }
    case 4:
        // Made from a C string, null included, as the error texts of the C library are.
        return TemporaryCStringView(
            input.ConsumeBool() ? nullptr
                                : texts.emplace_back(makeText(input, free, capacity)).c_str());
    case 5:
        return input.ConsumeBool() ? nullptr
                                   : texts.emplace_back(makeText(input, free, capacity)).c_str();
    default:
        return input.ConsumeBool() ? input.ConsumeIntegralInRange(0u, 999u)
                                   : input.ConsumeIntegral<unsigned int>();
    }
}

template <std::uint32_t N>
bool appendOne(basic_buffer<N>& buffer, const Piece& piece)
{
    return std::visit(
        [&buffer](const auto& each) {
            if constexpr (std::is_same_v<std::decay_t<decltype(each)>, char>)
                return buffer.push_back(each);
            else
                return buffer.append(each);
        },
        piece);
}

/// Appends 1 to 3 pieces with one call to the buffer, and piece by piece to the model up to the
/// first refused one, as the buffer promises.
template <std::uint32_t N>
void step(FuzzedDataProvider& input, basic_buffer<N>& buffer, Model& model)
{
    std::deque<std::string> texts;
    const std::uint32_t free = buffer.free_space();
    const Piece first = makePiece(input, texts, free, N);
    bool accepted = false;
    bool expected = model.take(first);
    switch (input.ConsumeIntegralInRange(1, 3)) {
    case 1:
        accepted = appendOne(buffer, first);
        break;
    case 2: {
        const Piece second = makePiece(input, texts, free, N);
        expected = expected && model.take(second);
        accepted = std::visit([&buffer](const auto&... each) { return buffer.append(each...); },
                              first, second);
        break;
    }
    default: {
        const Piece second = makePiece(input, texts, free, N);
        const Piece third = makePiece(input, texts, free, N);
        expected = expected && model.take(second) && model.take(third);
        accepted = std::visit([&buffer](const auto&... each) { return buffer.append(each...); },
                              first, second, third);
        break;
    }
    }
    require(accepted == expected, "accepted or refused");
}

template <std::uint32_t N>
void run(FuzzedDataProvider& input)
{
    using Buffer = basic_buffer<N>;
    // The text starts at the buffer's first byte, so it can be read back without finishing the
    // line.
    static_assert(std::is_standard_layout_v<Buffer>);
    // Storage exactly as large as the buffer, filled with a mark: AddressSanitizer stops a write
    // past the buffer's end, and the mark shows a write into its last position, which only the
    // line feed may take.
    constexpr unsigned char mark = 0xA5;
    const auto storage = std::make_unique<unsigned char[]>(sizeof(Buffer));
    std::memset(storage.get(), mark, sizeof(Buffer));
    Buffer& buffer = *new (storage.get()) Buffer;
    Model model(N - 1);

    while (input.remaining_bytes() > 0) {
        step(input, buffer, model);
        const std::string& text = model.text();
        require(buffer.free_space() == N - 1 - text.size(), "free space");
        require(std::memcmp(storage.get(), text.data(), text.size()) == 0, "text");
        require(storage[N - 1] == mark, "last position written before the line feed");
    }

    const std::string_view line = buffer.finish_line();
    require(line.data() == static_cast<const void*>(storage.get()), "line not in the buffer");
    require(line == model.text() + '\n', "finished line");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool())
        run<65536>(input);
    else
        run<1024>(input);
    return 0;
}
