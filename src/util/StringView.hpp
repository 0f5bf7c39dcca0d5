#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

/// A view of NUL-terminated text that lives for the whole run.
///
/// It can only be made from a string literal, at compile time, so its text can never go away
/// or change, and `data` may be handed to C functions that expect a C string.
struct CStringView
{
    /// Views a string literal; the length excludes its terminating NUL.
    template <std::size_t N>
    // Implicit, so that a literal can be passed wherever a CStringView is taken.
    // cppcheck-suppress noExplicitConstructor
    consteval CStringView(const char (&literal)[N]) noexcept : data(literal), size(N - 1)
    {
        static_assert(N >= 1 && N - 1 <= UINT32_MAX);
    }

    /// The text, as a standard view of the same characters.
    constexpr operator std::string_view() const noexcept { return {data, size}; }

    const char* data;
    std::uint32_t size;
};

/// A view of text that stays valid only while the call it is passed to runs.
///
/// It promises no terminator: keep it no longer than the call that received it.
struct TemporaryStringView
{
    /// Views `size` characters from `data`.
    constexpr TemporaryStringView(const char* text, std::uint32_t length) noexcept
        : data(text), size(length)
    {}

    /// The text, as a standard view of the same characters.
    constexpr operator std::string_view() const noexcept { return {data, size}; }

    const char* data;
    std::uint32_t size;
};

/// A temporary view of a C string, such as the text a C library call hands out and may
/// overwrite at its next call.
struct TemporaryCStringView : TemporaryStringView
{
    /// Views `text` up to its first NUL; a null `text` gives the empty view.
    explicit TemporaryCStringView(const char* text) noexcept
        : TemporaryStringView(text,
                              text == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(text)))
    {}
};
