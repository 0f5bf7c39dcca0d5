/*
 * Checks the logging functions by the exact bytes they write to standard output: which lines the
 * current level lets through, how a level change is announced, how tag and parts form a line, and
 * what is dropped when a line or a pipe is full. Most tests take the same path: set the level with
 * switchLevel, start a CapturedStdout, log, and compare what finish() returns. The pipe test swaps
 * the standard output descriptor itself instead, because it needs an output that can fill up.
 */
#include "harness/CapturedStdout.hpp"
#include "harness/Descriptor.hpp"
#include "util/log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view mainTag = "Main";
constexpr std::string_view connectionTag = "Connection";

// The level is process-wide: each test puts back the one it found.
class Log : public ::testing::Test
{
  protected:
    // Runs even when an ASSERT has ended the test body early, so a changed level does not leak
    // into the next test.
    void TearDown() override { switchLevel(levelBefore); }

    /// Makes `level` current without letting its announcement reach the test's output.
    static void switchLevel(LogLevel level)
    {
        // Declared before the call so that the capture is in place when the announcement is
        // written, and lives until the function returns.
        const CapturedStdout announcement;
        setLogLevel(level);
    }

  private:
    // Read while the fixture is constructed. GoogleTest builds a new fixture for each test before
    // its body runs, so this is the level from before the first switchLevel.
    LogLevel levelBefore = logLevel;
};

TEST_F(Log, LineIsWrittenWhenItsLevelIsAtLeastTheCurrentOne)
{
    struct Case
    {
        LogLevel current;
        LogLevel line;
        bool written;
    };
    // A line is written when its level is not below the current one: with info current, a debug
    // line gives no output at all, while info and error lines appear.
    const Case cases[] = {
        {LogLevel::debug, LogLevel::debug, true},
        {LogLevel::debug, LogLevel::trace, false},
        {LogLevel::debug, LogLevel::error, true},
        {LogLevel::info, LogLevel::debug, false},
        {LogLevel::info, LogLevel::info, true},
        {LogLevel::info, LogLevel::error, true},
        {LogLevel::trace, LogLevel::trace, true},
        {LogLevel::error, LogLevel::warn, false},
        {LogLevel::error, LogLevel::error, true},
        // A value beyond error is kept as it is and compared like any other.
        {static_cast<LogLevel>(5), LogLevel::error, false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "current " << toString(c.current).data << ", line "
                                        << toString(c.line).data);
        // Switched before the captures start, which keeps the announcement out of the compared
        // text.
        switchLevel(c.current);

        CapturedStdout logged;
        logLine(c.line, mainTag, "cleaning up...");
        EXPECT_EQ(logged.finish(), c.written ? "Main: cleaning up...\n" : "");

        // writeOut follows the same level rule but adds neither tag nor line feed, so the five
        // characters come out just as they were given.
        CapturedStdout written;
        writeOut(c.line, TemporaryStringView("text\n", 5));
        EXPECT_EQ(written.finish(), c.written ? "text\n" : "");
    }
}

TEST_F(Log, PlainWriteOutWritesExactlyItsTextAtEveryLevel)
{
    switchLevel(LogLevel::error);
    CapturedStdout output;
    // The size 13 ends the text right after the comma although the literal goes on, so the output
    // has to follow the size and not the terminator.
    writeOut(TemporaryStringView("no line feed, and more", 13));
    EXPECT_EQ(output.finish(), "no line feed,");
}

TEST_F(Log, LevelChangeIsAnnouncedWhateverTheLevels)
{
    const auto beyondError = static_cast<LogLevel>(5);
    struct Case
    {
        LogLevel before;
        LogLevel after;
        std::string_view announcement;
    };
    // Setting the level that is already current is announced too. A value beyond error appears as
    // empty quotes, and switching to it is announced even though it holds back error lines.
    const Case cases[] = {
        {LogLevel::debug, LogLevel::info, "LogLevel: setting loglevel 'info' (was 'debug')\n"},
        {LogLevel::info, LogLevel::error, "LogLevel: setting loglevel 'error' (was 'info')\n"},
        {LogLevel::error, LogLevel::trace, "LogLevel: setting loglevel 'trace' (was 'error')\n"},
        {LogLevel::info, LogLevel::info, "LogLevel: setting loglevel 'info' (was 'info')\n"},
        {LogLevel::warn, beyondError, "LogLevel: setting loglevel '' (was 'warn')\n"},
        {beyondError, LogLevel::debug, "LogLevel: setting loglevel 'debug' (was '')\n"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.announcement);
        switchLevel(c.before);

        CapturedStdout output;
        setLogLevel(c.after);
        EXPECT_EQ(output.finish(), c.announcement);
        EXPECT_EQ(logLevel, c.after);
    }
}

TEST_F(Log, LineHoldsTheTagAndItsPartsAsGiven)
{
    // Typed as const char* so that it is passed just as a real C string is; a bare nullptr would
    // have the type std::nullptr_t.
    const char* const noText = nullptr;
    const char* const address = "192.0.2.1";
    struct Case
    {
        const char* name;
        // The cases pass different numbers and types of parts, so each call is wrapped and runs
        // only once the loop has started its capture.
        std::function<void()> log;
        std::string_view line;
    };
    const Case cases[] = {
        {"fixed text", [] { logLine(LogLevel::info, mainTag, "goodbye! :)"); },
         "Main: goodbye! :)\n"},
        {"C string and number",
         [&] {
             logLine(LogLevel::debug, connectionTag, "connecting to ", address, " port ", 443U);
         },
         "Connection: connecting to 192.0.2.1 port 443\n"},
        {"null C string ends the line",
         [&] { logLine(LogLevel::debug, connectionTag, "connecting to ", noText, " port ", 443U); },
         "Connection: connecting to \n"},
        {"null C string as the last part",
         [&] { logLine(LogLevel::error, connectionTag, "getaddrinfo failed: ", noText); },
         "Connection: getaddrinfo failed: \n"},
        {"error text",
         [] {
             logLine(LogLevel::error, connectionTag,
                     "connection failed: ", TemporaryCStringView("Connection refused"));
         },
         "Connection: connection failed: Connection refused\n"},
        {"empty error text",
         [] {
             logLine(LogLevel::error, connectionTag,
                     "connection failed: ", TemporaryCStringView(""));
         },
         "Connection: connection failed: \n"},
        {"null error text lets the next part follow",
         [&] {
             // Unlike a null const char*, which ends the line, a null TemporaryCStringView counts
             // as an empty part, so "port 443" still follows.
             logLine(LogLevel::error, connectionTag, "failed: ", TemporaryCStringView(noText),
                     "port ", 443U);
         },
         "Connection: failed: port 443\n"},
        {"zero", [] { logLine(LogLevel::info, mainTag, "count ", 0U); }, "Main: count 0\n"},
        {"largest number", [] { logLine(LogLevel::info, mainTag, "count ", 4294967295U); },
         "Main: count 4294967295\n"},
        {"line feed inside a part", [] { logLine(LogLevel::info, mainTag, "first\nsecond"); },
         "Main: first\nsecond\n"},
    };

    switchLevel(LogLevel::trace);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedStdout output;
        c.log();
        EXPECT_EQ(output.finish(), c.line);
    }
}

TEST_F(Log, PartThatDoesNotFitIsLeftOutWithEverythingAfterIt)
{
    // "Main: " takes 6 of the 65535 characters a line holds before its line feed.
    const std::string fillsLine(65529, 'x');
    // 6 + 65530 is one more than 65535, so the part is dropped whole rather than cut, and "tail"
    // goes with it although it would have fitted.
    const std::string oneTooMany(65530, 'x');
    // 6 + 65526 leaves room for three characters. "tail" needs four and is dropped, and so is the
    // "x" after it. The three digits of 443 are left out too, whereas a C string may fill the line
    // to its last character.
    const std::string leavesThree(65526, 'x');
    // Longer than a whole line by itself, so only the line feed remains.
    const std::string tooLongTag(65536, 'T');
    struct Case
    {
        const char* name;
        std::function<void()> log;
        // Owns its text, unlike the views in the other tables: the expected lines are concatenated
        // temporaries, and a view of one would dangle by the time the loop runs.
        std::string line;
    };
    const Case cases[] = {
        {"part filling the line", [&] { logLine(LogLevel::info, mainTag, fillsLine.c_str()); },
         "Main: " + fillsLine + "\n"},
        {"part one character too long",
         [&] { logLine(LogLevel::info, mainTag, oneTooMany.c_str(), "tail"); }, "Main: \n"},
        {"text too long for the room left",
         [&] { logLine(LogLevel::info, mainTag, leavesThree.c_str(), "tail", "x"); },
         "Main: " + leavesThree + "\n"},
        {"number as long as the room left",
         [&] { logLine(LogLevel::info, mainTag, leavesThree.c_str(), 443U, "x"); },
         "Main: " + leavesThree + "\n"},
        {"error text too long",
         [&] {
             logLine(LogLevel::info, mainTag, leavesThree.c_str(), TemporaryCStringView("tail"),
                     "x");
         },
         "Main: " + leavesThree + "\n"},
        {"tag too long", [&] { logLine(LogLevel::info, tooLongTag, "x"); }, "\n"},
    };

    switchLevel(LogLevel::trace);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedStdout output;
        c.log();
        const std::string line = output.finish();
        // Compared by size first: a full line is too long to read in a failure message.
        EXPECT_EQ(line.size(), c.line.size());
        EXPECT_TRUE(line == c.line);
    }
}

/// Everything that can be read from `pipe` now, without waiting.
std::string drain(const Descriptor& pipe)
{
    std::string text;
    char chunk[4096];
    ssize_t count = 0;
    // Relies on a non-blocking read end: on an empty pipe read returns -1 and the loop ends. On a
    // blocking one it would wait for as long as a writer is open.
    while ((count = read(pipe.get(), chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(count));
    return text;
}

TEST_F(Log, LineThatAPipeCannotTakeAtOnceIsDroppedWhole)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const Descriptor output(ends[0]);
    const Descriptor input(ends[1]);
    // Filled to the brim while the test's end does not block; then it blocks again, as an
    // inherited standard output does.
    const std::string filler(4096, 'x');
    std::size_t filled = 0;
    // Ends at the first write that fails. EAGAIN then shows that the pipe is full and that no
    // other error stopped the loop.
    for (ssize_t count = 0; (count = write(input.get(), filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(count);
    ASSERT_EQ(errno, EAGAIN);
    // Clears O_NONBLOCK on the write end only. The read end has its own status flags and stays
    // non-blocking, as drain needs.
    ASSERT_EQ(fcntl(input.get(), F_SETFL, 0), 0);

    // Text still buffered in stdout has to leave before the swap, or a later flush would send it
    // into the pipe.
    std::fflush(stdout);
    const Descriptor testOutput(dup(STDOUT_FILENO));
    // No assertion stands between this swap and the one that undoes it, because a failure message
    // would go into the pipe.
    ASSERT_NE(dup2(input.get(), STDOUT_FILENO), -1);
    // Blocking here would hang the test.
    logLine(LogLevel::error, connectionTag, "connection failed: ", "Connection refused");
    // Emptying the pipe makes room for the second line. Any piece of the first line would show up
    // here or in the next drain.
    const std::string whileFull = drain(output);
    logLine(LogLevel::error, connectionTag, "connection failed: ", "Connection refused");
    const std::string onceRead = drain(output);
    // Put back before the results are compared, so that failures are reported on the real output.
    ASSERT_NE(dup2(testOutput.get(), STDOUT_FILENO), -1);

    EXPECT_EQ(whileFull, std::string(filled, 'x'));
    EXPECT_EQ(onceRead, "Connection: connection failed: Connection refused\n");
}

} // namespace
