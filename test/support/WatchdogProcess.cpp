/*
 * Runs the watchdog as a child process for a test, under an environment built for it, and lets the
 * test signal it, hold it, read its output and collect its wait status. Standard output comes
 * through a pipe and is gathered in `unread`, from which readLine cuts lines; the other reading
 * methods go through readUntil to readLine. Standard error goes to a file in memory instead. `pid`
 * is the child until waitForExit has reaped it, and -1 afterwards.
 */
#include "support/WatchdogProcess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Takes errno as it stands, so it belongs directly after the call that failed.
[[noreturn]] void throwLastError(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> environmentFor(const WatchdogOptions& options,
                                        const std::string& releasePath)
{
    std::vector<std::string> environment = {
        std::string("PATH=") + QM_STAND_IN_DIR + ":/usr/local/bin:/usr/bin:/bin",
        "QM_STAND_IN_STATUS=" + std::to_string(options.restartStatus),
    };
    if (options.restartWaitsForRelease)
        environment.push_back("QM_STAND_IN_RELEASE=" + releasePath);
    if (options.fastClock) {
#ifdef QM_TESTS_EMULATED
        // For the emulated program alone: preloaded into the emulator, it would speed up the
        // emulator's clock as well as the program's.
        environment.emplace_back("QEMU_SET_ENV=LD_PRELOAD=" QM_FAKETIME_LIBRARY);
#else
        environment.emplace_back("LD_PRELOAD=" QM_FAKETIME_LIBRARY);
#endif
        // No offset, and time running 300 times as fast: a sleep of 60 s lasts 0.2 s.
        environment.emplace_back("FAKETIME=+0 x300");
        // Its default elsewhere; libfaketime for armhf leaves the monotonic clock alone without.
        environment.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC=0");
    }
    // A sanitized build refuses to start when a preloaded library comes before its runtime.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    // The tests' own options come first and the added one last, since a later setting of the same
    // option wins.
    environment.push_back(std::string("ASAN_OPTIONS=") +
                          (asanOptions != nullptr ? asanOptions : "") +
                          ":verify_asan_link_order=0");
    if (const char* ubsanOptions = std::getenv("UBSAN_OPTIONS"))
        environment.push_back(std::string("UBSAN_OPTIONS=") + ubsanOptions);
    return environment;
}

/// Pointers to the texts, ending with a null pointer, as execve wants them.
std::vector<char*> cStrings(std::vector<std::string>& texts)
{
    // The pointers lead into the texts themselves, so the vector passed in must outlive them and
    // stay unchanged until execve.
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Fits only requests for which -1 always means failure, not those that return a word of the
// child's memory.
void traceRequest(enum __ptrace_request request, pid_t pid, void* address, long data)
{
    if (ptrace(request, pid, address, data) == -1)
        throwLastError("ptrace");
}

// Blocks without a time limit. The raw status is returned, for the caller to take the stop signal
// from it.
int waitForStop(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) == -1)
        throwLastError("waitpid");
    if (!WIFSTOPPED(status))
        throw std::runtime_error("the watchdog ended while held");
    return status;
}

/// What is left of the time until `deadline`, at least 0.
std::chrono::milliseconds::rep millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already past must not give a negative number, which poll would take as a wait
    // without end.
    return std::max<std::chrono::milliseconds::rep>(left.count(), 0);
}

} // namespace

// Everything that allocates memory is done before the fork, because the child may not do so
// safely. The file for standard error needs no reader: the watchdog cannot block on it, and its
// text can still be read after the exit.
WatchdogProcess::WatchdogProcess(const WatchdogOptions& options)
    : errorOutput(memfd_create("watchdog-stderr", MFD_CLOEXEC))
{
    if (errorOutput.get() == -1)
        throwLastError("memfd_create");
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) == -1)
        throwLastError("pipe2");
    output = Descriptor(pipeEnds[0]);
    // Closed in this process when the constructor returns. If it stayed open here, the pipe would
    // never report its end, even with the watchdog gone.
    const Descriptor outputWriteEnd(pipeEnds[1]);

    if (options.restartWaitsForRelease) {
        // An array, not a pointer to a literal: mkdtemp writes the chosen name over the six X's.
        char directory[] = "/tmp/watchdog-release-XXXXXX";
        if (mkdtemp(directory) == nullptr)
            throwLastError("mkdtemp");
        releasePath = std::string(directory) + "/fifo";
        if (mkfifo(releasePath.c_str(), 0600) == -1)
            throwLastError("mkfifo");
        // Opened for reading too, so that opening does not wait for a reader; closing it ends
        // the wait of every restart command still waiting.
        release = Descriptor(open(releasePath.c_str(), O_RDWR | O_CLOEXEC));
        if (release.get() == -1)
            throwLastError("opening " + releasePath);
    }

    // The first text is both the file that execve starts and argv[0]; execve does not search PATH
    // for it.
    std::vector<std::string> argumentTexts = {QM_WATCHDOG_LAUNCH QM_WATCHDOG_PROGRAM};
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environmentTexts = environmentFor(options, releasePath);
    const std::vector<char*> argv = cStrings(argumentTexts);
    const std::vector<char*> envp = cStrings(environmentTexts);

    pid = fork();
    if (pid == -1)
        throwLastError("fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (dup2(outputWriteEnd.get(), STDOUT_FILENO) == -1 ||
            dup2(errorOutput.get(), STDERR_FILENO) == -1)
            _exit(126);
        // Makes the child stop with SIGTRAP at its exec, the stop that
        // holdOnceStopHandlersInstalled waits for first.
        if (options.holdOnceStopHandlersInstalled && ptrace(PTRACE_TRACEME, 0, nullptr, 0) == -1)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. Unlike exit, _exit neither runs the exit handlers nor
        // flushes the buffers copied from the tests' process.
        _exit(127);
    }
    if (options.holdOnceStopHandlersInstalled)
        holdOnceStopHandlersInstalled();
}

WatchdogProcess::~WatchdogProcess()
{
    // The check matters: kill with -1 would signal every process this user may signal. Waiting
    // after the kill leaves no zombie.
    if (pid != -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (!releasePath.empty()) {
        release = Descriptor();
        unlink(releasePath.c_str());
        // The directory must be empty by now, hence the fifo goes first. Its path is what precedes
        // the last slash.
        rmdir(releasePath.substr(0, releasePath.rfind('/')).c_str());
    }
}

// Steps the child from one system call stop to the next and returns with it still stopped. A
// signal sent then stays pending until resume.
void WatchdogProcess::holdOnceStopHandlersInstalled()
{
    waitForStop(pid); // at the start of the program, after exec
    // The first option adds 0x80 to the stop signal at system calls, giving 0x85 instead of
    // SIGTRAP's 5, which tells them from other stops. The second reports a further exec as a
    // tracing event instead of a real SIGTRAP. The last kills the child should the tracer end.
    traceRequest(PTRACE_SETOPTIONS, pid, nullptr,
                 PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    // SIGINT is installed last; the hold begins when that system call returns.
    bool installingSigint = false;
    long signalToPass = 0;
    for (;;) {
        traceRequest(PTRACE_SYSCALL, pid, nullptr, signalToPass);
        const int status = waitForStop(pid);
        signalToPass = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal on its way to the watchdog goes on to it; stops of the tracer's own
            // making do not.
            if (WSTOPSIG(status) != SIGTRAP)
                signalToPass = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info call{};
        // This request takes the size where the others take an address.
        // NOLINTNEXTLINE(*-reinterpret-cast,*-int-to-ptr)
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof call), &call) == -1)
            throwLastError("reading the system call of the held watchdog");
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
            // A null new action only asks for the current one, and so does not count. The number
            // is available at entry alone, so the flag carries the answer to the matching exit,
            // and the next entry overwrites it.
            installingSigint = call.entry.nr == SYS_rt_sigaction && call.entry.args[0] == SIGINT &&
                               call.entry.args[1] != 0;
        } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && installingSigint) {
            return;
        }
    }
}

void WatchdogProcess::signal(int number)
{
    if (kill(pid, number) == -1)
        throwLastError("kill");
}

// Valid only while the child is held, and from the thread that started it, which is its tracer.
void WatchdogProcess::resume() { traceRequest(PTRACE_DETACH, pid, nullptr, 0); }

// Needs restartWaitsForRelease, which creates the fifo. As this process keeps the fifo open, the
// newline waits there if no command is reading yet.
void WatchdogProcess::releaseRestart()
{
    if (write(release.get(), "\n", 1) != 1)
        throwLastError("writing " + releasePath);
}

// Looks every 5 ms, and at least once even with no time given. While the process is running, the
// file holds a word instead of a number, so the extraction fails and the loop goes on.
bool WatchdogProcess::awaitSleep(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        // The first field is the number of the system call the process is blocked in.
        std::ifstream blockedIn("/proc/" + std::to_string(pid) + "/syscall");
        long call = -1;
        if (blockedIn >> call && (call == SYS_clock_nanosleep || call == SYS_nanosleep))
            return true;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::optional<std::string> WatchdogProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered text comes before any wait, as one read may bring several lines: after
        // "a\nb\nc", two calls return "a" and "b", and "c" stays until its newline arrives.
        const std::size_t end = unread.find('\n');
        if (end != std::string::npos) {
            std::string line = unread.substr(0, end);
            unread.erase(0, end + 1);
            return line;
        }
        if (outputEnded)
            return std::nullopt;
        pollfd entry{output.get(), POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(millisecondsUntil(deadline)));
        if (ready == -1 && errno != EINTR)
            throwLastError("poll");
        if (ready == 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t count = read(output.get(), chunk, sizeof chunk);
        if (count == -1 && errno != EINTR)
            throwLastError("reading the watchdog's output");
        // Zero bytes mean that no write end is open any more. An interrupted read gives -1 and
        // leads to another round.
        outputEnded = count == 0;
        if (count > 0)
            unread.append(chunk, static_cast<std::size_t>(count));
    }
}

std::vector<std::string> WatchdogProcess::readLines(std::size_t count,
                                                    std::chrono::milliseconds timeout)
{
    // On a timeout or an early end the list is shorter than asked, for the caller's comparison to
    // show. A count of 0 reads nothing.
    return readUntil([count](const auto& lines) { return lines.size() == count; }, timeout);
}

std::vector<std::string> WatchdogProcess::readThrough(const std::string& last,
                                                      std::chrono::milliseconds timeout)
{
    // The condition is also asked before the first line is read, when back() would be undefined.
    return readUntil([&last](const auto& lines) { return !lines.empty() && lines.back() == last; },
                     timeout);
}

std::vector<std::string> WatchdogProcess::readToEnd(std::chrono::milliseconds timeout)
{
    // Never complete, so reading stops only at the end or the timeout; outputEnded tells which it
    // was.
    std::vector<std::string> lines = readUntil([](const auto&) { return false; }, timeout);
    if (!outputEnded)
        ADD_FAILURE() << "the watchdog's output did not end within " << timeout.count() << " ms";
    EXPECT_EQ(unread, "") << "the output ended inside a line";
    return lines;
}

std::vector<std::string>
WatchdogProcess::readUntil(const std::function<bool(const std::vector<std::string>&)>& complete,
                           std::chrono::milliseconds timeout)
{
    // One deadline covers the whole list: if the first lines take 4 s of 10 s, the rest have 6 s.
    // Lines after the completing one stay in `unread` for the next call.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    while (!complete(lines)) {
        std::optional<std::string> line =
            readLine(std::chrono::milliseconds(millisecondsUntil(deadline)));
        if (!line)
            break;
        lines.push_back(std::move(*line));
    }
    return lines;
}

int WatchdogProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (ended == 0) {
        // A watchdog that outlasts the timeout is killed, and its status then shows SIGKILL
        // instead of an exit.
        kill(pid, SIGKILL);
        ended = waitpid(pid, &status, 0);
    }
    if (ended == -1)
        throwLastError("waitpid");
    // The number may now be given to another process, so the destructor must not kill it.
    pid = -1;
    return status;
}

std::string WatchdogProcess::errors() const
{
    std::string text;
    char chunk[4096];
    ssize_t count = 0;
    // The child's descriptor shares its file offset with this one. pread leaves that offset alone,
    // so later writes still land at the end, and a repeated call returns the text from its
    // beginning.
    while ((count =
                pread(errorOutput.get(), chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0)
        text.append(chunk, static_cast<std::size_t>(count));
    return text;
}
