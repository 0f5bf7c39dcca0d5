#include "enums/LogLevel.hpp"
#include "util/StringView.hpp"
#include "util/log.hpp"

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view mainTag = "Main";
constexpr std::string_view connectionTag = "Connection";
constexpr unsigned int port = 443;

// The address text as the probe has it: a runtime string that inet_ntop filled in.
char address[] = "127.0.0.1";

int tagLength(std::string_view tag) { return static_cast<int>(tag.size()); }

/// Makes a line with snprintf into a buffer as large as the log's and writes it the way the log
/// writes its own: one fwrite, one fflush.
__attribute__((format(printf, 1, 2))) void writeFormatted(const char* format, ...)
{
    char line[65536];
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    static_cast<void>(std::fwrite(line, 1, static_cast<std::size_t>(length), stdout));
    static_cast<void>(std::fflush(stdout));
}

// Each message of the log, written by the log and, as the same text, by snprintf. Every line is
// written: the level is the lowest while they run.
struct Message
{
    const char* name;
    void (*logged)();
    void (*formatted)();
};

const Message messages[] = {
    {"starting", [] { logLine(LogLevel::info, mainTag, "starting..."); },
     [] { writeFormatted("%.*s: starting...\n", tagLength(mainTag), mainTag.data()); }},
    {"running", [] { logLine(LogLevel::info, mainTag, "running..."); },
     [] { writeFormatted("%.*s: running...\n", tagLength(mainTag), mainTag.data()); }},
    {"shutting_down", [] { logLine(LogLevel::info, mainTag, "shutting down..."); },
     [] { writeFormatted("%.*s: shutting down...\n", tagLength(mainTag), mainTag.data()); }},
    {"cleaning_up", [] { logLine(LogLevel::debug, mainTag, "cleaning up..."); },
     [] { writeFormatted("%.*s: cleaning up...\n", tagLength(mainTag), mainTag.data()); }},
    {"goodbye", [] { logLine(LogLevel::info, mainTag, "goodbye! :)"); },
     [] { writeFormatted("%.*s: goodbye! :)\n", tagLength(mainTag), mainTag.data()); }},
    {"getaddrinfo_failed",
     [] {
         logLine(LogLevel::error, connectionTag, "getaddrinfo failed: ", gai_strerror(EAI_NONAME));
     },
     [] {
         writeFormatted("%.*s: getaddrinfo failed: %s\n", tagLength(connectionTag),
                        connectionTag.data(), gai_strerror(EAI_NONAME));
     }},
    {"connecting_to",
     [] { logLine(LogLevel::debug, connectionTag, "connecting to ", address, " port ", port); },
     [] {
         writeFormatted("%.*s: connecting to %s port %u\n", tagLength(connectionTag),
                        connectionTag.data(), address, port);
     }},
    {"connecting_to_unknown",
     [] { logLine(LogLevel::debug, connectionTag, "connecting to <unknown address> port ", port); },
     [] {
         writeFormatted("%.*s: connecting to <unknown address> port %u\n", tagLength(connectionTag),
                        connectionTag.data(), port);
     }},
    {"connected", [] { logLine(LogLevel::debug, connectionTag, "connected"); },
     [] { writeFormatted("%.*s: connected\n", tagLength(connectionTag), connectionTag.data()); }},
    {"connection_failed",
     [] {
         const TemporaryCStringView reason(std::strerror(ECONNREFUSED));
         logLine(LogLevel::error, connectionTag, "connection failed: ", reason);
     },
     [] {
         writeFormatted("%.*s: connection failed: %s\n", tagLength(connectionTag),
                        connectionTag.data(), std::strerror(ECONNREFUSED));
     }},
    // The announcement is written at every level; the level it sets stays the lowest.
    {"loglevel_announcement", [] { setLogLevel(LogLevel::trace); },
     [] {
         writeFormatted("LogLevel: setting loglevel '%s' (was '%s')\n",
                        toString(LogLevel::trace).data, toString(LogLevel::trace).data);
     }},
};

/// CPU time of this thread: other processes share the cores, and wall-clock time would count
/// their turns too.
double threadCpuNanoseconds()
{
    timespec now{};
    static_cast<void>(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now));
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Each iteration writes a batch of the message by the log, then the same batch by snprintf,
// timing each batch, so that both halves see the same conditions; the ratio of the two is the
// result. A batch makes the clock's own cost small beside the lines'.
void writeLinePair(benchmark::State& state, const Message& message)
{
    constexpr int batch = 64;
    setLogLevel(LogLevel::trace);
    double logged = 0;
    double formatted = 0;
    for (auto _ : state) {
        const double start = threadCpuNanoseconds();
        for (int line = 0; line < batch; ++line)
            message.logged();
        const double middle = threadCpuNanoseconds();
        for (int line = 0; line < batch; ++line)
            message.formatted();
        formatted += threadCpuNanoseconds() - middle;
        logged += middle - start;
    }
    const double lines = static_cast<double>(state.iterations()) * batch;
    state.counters["logLine_ns"] = logged / lines;
    state.counters["snprintf_ns"] = formatted / lines;
    state.counters["ratio"] = logged / formatted;
}

// A debug line while the level is info, as every cycle's "connecting to" line is.
void suppressedLine(benchmark::State& state)
{
    setLogLevel(LogLevel::info);
    for (auto _ : state) {
        logLine(LogLevel::debug, connectionTag, "connecting to ", address, " port ", port);
        // Without it the compiler would test the level once, outside the loop.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(suppressedLine)->Name("line/suppressed");

[[maybe_unused]] const bool registered = [] {
    for (const Message& message : messages)
        benchmark::RegisterBenchmark((std::string("line/") + message.name).c_str(), writeLinePair,
                                     message);
    return true;
}();

} // namespace
