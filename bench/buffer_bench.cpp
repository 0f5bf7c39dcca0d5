#include "util/Buffer.hpp"
#include "util/StringView.hpp"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using LineBuffer = basic_buffer<65536>;

constexpr std::string_view connectionTag = "Connection";

// The address text as the probe has it: a runtime string that inet_ntop filled in.
char address[] = "127.0.0.1";

// Each benchmark makes its buffer inside the loop, as the log makes one for each line: making one
// costs nothing, since it is not cleared.
template <typename Append>
void appendBy(benchmark::State& state, Append append)
{
    for (auto _ : state) {
        LineBuffer buffer;
        bool appended = append(buffer);
        benchmark::DoNotOptimize(appended);
        benchmark::DoNotOptimize(buffer);
    }
}

template <typename Piece>
void appendPiece(benchmark::State& state, Piece piece)
{
    appendBy(state, [&piece](LineBuffer& buffer) {
        // The piece is not known to the compiler, as a piece that the C library hands out is not.
        benchmark::DoNotOptimize(piece);
        return buffer.append(piece);
    });
}

// The probe's "connecting to" line, every piece kind but the error text in one append.
void appendWholeLine(benchmark::State& state)
{
    const char* text = address;
    unsigned int port = 443;
    for (auto _ : state) {
        LineBuffer buffer;
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(port);
        bool appended =
            buffer.append(connectionTag, ':', ' ', "connecting to ", text, " port ", port);
        benchmark::DoNotOptimize(appended);
        benchmark::DoNotOptimize(buffer.finish_line());
    }
}

/// A buffer whose text leaves exactly `free` positions: a number of three digits needs four.
LineBuffer& filledLeaving(LineBuffer& buffer, std::uint32_t free)
{
    const std::string filler(buffer.free_space() - free, 'x');
    static_cast<void>(buffer.append(filler));
    return buffer;
}

// A refused piece leaves the buffer as it was, so the same full buffer serves every iteration.
template <typename Piece>
void refusePieceAtEdge(benchmark::State& state, Piece piece)
{
    LineBuffer storage;
    LineBuffer& buffer = filledLeaving(storage, 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(piece);
        bool appended = buffer.append(piece);
        benchmark::DoNotOptimize(appended);
    }
    if (buffer.free_space() != 3)
        state.SkipWithError("a refused piece changed the buffer");
}

// A whole line whose long part ends three positions before the capacity: the port number after
// it is cut off. `room` more free positions let the number in, for the line that is not cut.
void lineAtEdge(benchmark::State& state, std::uint32_t room)
{
    const std::string filler(LineBuffer{}.free_space() - connectionTag.size() - 2 - 3 - room, 'x');
    const char* text = filler.c_str();
    unsigned int port = 443;
    for (auto _ : state) {
        LineBuffer buffer;
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(port);
        static_cast<void>(buffer.append(connectionTag, ':', ' ', text, port));
        benchmark::DoNotOptimize(buffer.finish_line());
    }
}

BENCHMARK_CAPTURE(appendBy, character, [](LineBuffer& buffer) {
    return buffer.push_back(':');
})->Name("append/character");
BENCHMARK_CAPTURE(appendPiece, string_view, connectionTag)->Name("append/string_view");
BENCHMARK_CAPTURE(appendPiece, TemporaryStringView, TemporaryStringView("refused", 7))
    ->Name("append/TemporaryStringView");
BENCHMARK_CAPTURE(appendPiece, TemporaryCStringView,
                  TemporaryCStringView(std::strerror(ECONNREFUSED)))
    ->Name("append/TemporaryCStringView");
// A string literal in the call, as the log's fixed texts are: the compiler measures it.
BENCHMARK_CAPTURE(appendBy, fixed_text, [](LineBuffer& buffer) {
    return buffer.append("connecting to ");
})->Name("append/fixed_text");
BENCHMARK_CAPTURE(appendPiece, C_string, static_cast<const char*>(address))
    ->Name("append/C_string");
BENCHMARK_CAPTURE(appendPiece, number_443, 443u)->Name("append/number_443");
BENCHMARK_CAPTURE(appendPiece, number_max, 4294967295u)->Name("append/number_4294967295");
BENCHMARK(appendWholeLine)->Name("append/whole_line");

BENCHMARK_CAPTURE(refusePieceAtEdge, number, 443u)->Name("edge/refused_number");
BENCHMARK_CAPTURE(refusePieceAtEdge, string, std::string_view("port"))->Name("edge/refused_string");
BENCHMARK_CAPTURE(lineAtEdge, cut, 0u)->Name("edge/line_cut_short");
BENCHMARK_CAPTURE(lineAtEdge, whole, 1u)->Name("edge/line_filled_whole");

} // namespace
