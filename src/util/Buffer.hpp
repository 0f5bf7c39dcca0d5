#pragma once

#include "util/StringView.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

/// A fixed-capacity character buffer in which one line of text is assembled.
///
/// Unlike most buffers it never cuts a piece: a piece that does not fit whole is refused and
/// leaves the text as it was, so a line can only end early between two pieces. No append fills
/// the last of the N positions, so that `finish_line` always has room for the line feed.
/// Making a buffer does not clear it: a line costs what is written into it, not its capacity.
template <std::uint32_t N>
class basic_buffer // NOLINT(cppcoreguidelines-pro-type-member-init): see `data`
{
    static_assert(N >= 2, "a line needs room for one character and its line feed");

  public:
    /// How many more characters the appends may add.
    [[nodiscard]] std::uint32_t free_space() const noexcept { return N - 1 - size; }

    /// Appends `c`, or refuses it when the buffer is full.
    [[nodiscard]] bool push_back(char c) noexcept
    {
        if (free_space() == 0)
            return false;
        data[size++] = c;
        return true;
    }

    /// Appends all of `text`, or refuses it whole when it does not fit.
    [[nodiscard]] bool append(std::string_view text) noexcept
    {
        if (text.size() > free_space())
            return false;
        if (!text.empty())
            std::memcpy(data + size, text.data(), text.size());
        size += static_cast<std::uint32_t>(text.size());
        return true;
    }

    /// Appends all of `text`, or refuses it whole when it does not fit.
    [[nodiscard]] bool append(TemporaryStringView text) noexcept
    {
        return append(std::string_view(text));
    }

    /// Appends `text` up to its NUL, or refuses it whole when it does not fit or is null.
    [[nodiscard]] bool append(const char* text) noexcept
    {
        return text != nullptr && append(std::string_view(text));
    }

    /// Appends `value` in decimal, or refuses it whole when its digits do not fit.
    [[nodiscard]] bool append(unsigned int value) noexcept
    {
        // The digits are formatted in place; snprintf's limit counts the NUL it stores after
        // them, so a number needs one position more than its digits, all inside the free space.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): a fixed "%u" needs no type safety
        const int digits = std::snprintf(data + size, free_space(), "%u", value);
        if (digits < 0 || static_cast<std::uint32_t>(digits) >= free_space())
            return false;
        size += static_cast<std::uint32_t>(digits);
        return true;
    }

    // A character would be printed as its code; push_back appends it as text.
    bool append(char) = delete;
    // A signed number would print its negative values as large unsigned ones.
    bool append(int) = delete;

    /// Appends the pieces in order, stopping at the first one refused; the pieces before it stay.
    template <typename... Pieces>
    requires(sizeof...(Pieces) > 1) [[nodiscard]] bool append(const Pieces&... pieces) noexcept
    {
        return (append_piece(pieces) && ...);
    }

    /// Ends the text with a line feed and views the whole line; call it once, last.
    [[nodiscard]] TemporaryStringView finish_line() noexcept
    {
        data[size++] = '\n';
        return {data, size};
    }

  private:
    [[nodiscard]] bool append_piece(char c) noexcept { return push_back(c); }

    template <typename Piece>
    [[nodiscard]] bool append_piece(const Piece& piece) noexcept
    {
        return append(piece);
    }

    // Left uninitialised on purpose: clearing 64 KiB for every log line would cost more than the
    // line itself.
    // cppcheck-suppress uninitMemberVarPrivate
    char data[N];
    std::uint32_t size = 0;
};
