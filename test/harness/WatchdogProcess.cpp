#include "harness/WatchdogProcess.hpp"

#include "harness/Patience.hpp"
#include "harness/SystemError.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>

using namespace std::chrono_literals;

namespace {

/// The descriptor on which a stepped watchdog waits for its next step.
constexpr int stepDescriptor = 3;

std::vector<std::string> environmentFor(const WatchdogOptions& options,
                                        const std::string& directory)
{
    // Without the stand-in the PATH holds only the run's own directory, in which the shell
    // finds no sudo.
    std::vector<std::string> environment = {
        "PATH=" + (options.sudoOnPath ? std::string(QM_STAND_IN_DIR ":/usr/bin:/bin") : directory),
        "QM_RESTART_MODE=" + directory + "/restart-mode",
        "QM_RESTART_RELEASE=" + directory + "/release",
        // The stand-in's line goes into the stream, in order with the watchdog's.
        std::string("QM_STAND_IN_OUTPUT=") + (options.errorsApart ? "1" : "2"),
    };
    std::string preload;
    if (!options.faults.empty() || options.stepped || options.exactCycles ||
        options.holdOnceStopHandlersInstalled)
        preload = QM_FAULTS_LIBRARY " ";
    if (options.clockRate != 1) {
        preload += QM_FAKETIME_LIBRARY;
        environment.push_back("FAKETIME=+0 x" + std::to_string(options.clockRate));
        // The default elsewhere; libfaketime for armhf leaves the monotonic clock alone without.
        environment.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC=0");
    }
#ifdef QM_TESTS_EMULATED
    // For the emulated program alone: preloaded into the emulator, libfaketime would speed up
    // the emulator's clock as well.
    if (!preload.empty())
        environment.push_back("QEMU_SET_ENV=LD_PRELOAD=" + preload);
#else
    if (!preload.empty())
        environment.push_back("LD_PRELOAD=" + preload);
#endif
    environment.insert(environment.end(), options.faults.begin(), options.faults.end());
    if (options.stepped)
        environment.push_back("QM_TRACE=" + std::to_string(stepDescriptor));
    if (options.exactCycles)
        environment.emplace_back("QM_EXACT_CYCLES=1");
    if (!options.holdBefore.empty())
        environment.push_back("QM_HOLD=" + options.holdBefore);
    if (options.holdOnceStopHandlersInstalled)
        environment.emplace_back("QM_HOLD_AFTER_STOP_HANDLERS=1");
    // A sanitized build refuses to start when a preloaded library comes before its runtime.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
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
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

/// In the child: makes `from` its descriptor `to`, open across exec.
bool moveDescriptor(int from, int to)
{
    if (from == to)
        return fcntl(to, F_SETFD, 0) != -1;
    return dup2(from, to) != -1;
}

/// A pipe whose write end is full; the write end blocks again, as an inherited standard output
/// does. Gives its two ends.
std::pair<Descriptor, Descriptor> fullPipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == -1)
        throwLastError("pipe2");
    std::pair<Descriptor, Descriptor> pipe(ends[0], ends[1]);
    const std::string filler(4096, 'x');
    while (write(pipe.second.get(), filler.data(), filler.size()) > 0) {
    }
    if (errno != EAGAIN || fcntl(pipe.second.get(), F_SETFL, 0) == -1)
        throwLastError("filling a pipe");
    return pipe;
}

/// The record of the process `pid`, whose clock libfaketime shares with its children in memory
/// and a semaphore named after that process, and removes when the process exits, not when it is
/// killed: kept under the build tree from the process's start until the harness has removed them.
/// A test ended before that (Ctrl-C) leaves it, by which the test command's next run removes
/// those files, and no process's but this one's (test/leftovers.sh).
std::string sharedClockRecord(pid_t pid)
{
    return QM_SHARED_CLOCK_RECORDS "/" + std::to_string(pid);
}

/// Records the process `pid`, just started: its start time, which tells it from a later process
/// with the same id. Tells whether it could.
bool recordSharedClock(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The 22nd field, the 20th after the command, which closes with the last parenthesis.
    std::istringstream fields(line.substr(std::min(line.rfind(')') + 1, line.size())));
    std::string startTime;
    for (int field = 0; field < 20; ++field)
        fields >> startTime;
    if (!fields || (mkdir(QM_SHARED_CLOCK_RECORDS, 0755) == -1 && errno != EEXIST))
        return false;
    std::ofstream record(sharedClockRecord(pid));
    record << startTime << '\n';
    return static_cast<bool>(record.flush());
}

/// Removes the clock that libfaketime in the process `pid` shares with its children, and its
/// record.
void removeSharedClock(pid_t pid) noexcept
{
    const std::string id = std::to_string(pid);
    // Gone already when the process exited.
    shm_unlink(("/faketime_shm_" + id).c_str());
    sem_unlink(("/faketime_sem_" + id).c_str());
    static_cast<void>(std::remove(sharedClockRecord(pid).c_str()));
}

/// What is left of the time until `deadline`, at least 0.
std::chrono::milliseconds untilDeadline(std::chrono::steady_clock::time_point deadline)
{
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    0ms);
}

} // namespace

WatchdogProcess::WatchdogProcess(const WatchdogOptions& options)
{
    char directoryName[] = "/tmp/watchdog-XXXXXX";
    if (mkdtemp(directoryName) == nullptr)
        throwLastError("mkdtemp");
    directory = directoryName;
    setRestart(options.restart);
    const std::string releasePath = directory + "/release";
    if (mkfifo(releasePath.c_str(), 0600) == -1)
        throwLastError("mkfifo");
    // Opened for reading too, so that opening does not wait for a reader; closing it ends the
    // wait of every restart command still waiting.
    release = Descriptor(open(releasePath.c_str(), O_RDWR | O_CLOEXEC));
    if (release.get() == -1)
        throwLastError("opening " + releasePath);

    int streamEnds[2];
    if (pipe2(streamEnds, O_CLOEXEC) == -1)
        throwLastError("pipe2");
    stream = Descriptor(streamEnds[0]);
    const Descriptor streamWriteEnd(streamEnds[1]);
    if (options.errorsApart) {
        errorOutput = Descriptor(memfd_create("watchdog-stderr", MFD_CLOEXEC));
        if (errorOutput.get() == -1)
            throwLastError("memfd_create");
    }
    Descriptor stepReadEnd;
    if (options.stepped) {
        int stepEnds[2];
        if (pipe2(stepEnds, O_CLOEXEC) == -1)
            throwLastError("pipe2");
        stepReadEnd = Descriptor(stepEnds[0]);
        stepper = Descriptor(stepEnds[1]);
    }
    const Descriptor full(options.output == Output::full ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                                                         : -1);
    if (options.output == Output::full && full.get() == -1)
        throwLastError("opening /dev/full");
    // The read end stays with this object, unread, for as long as the watchdog runs.
    Descriptor stuckPipeInput;
    if (options.output == Output::stuckPipe)
        std::tie(stuckPipe, stuckPipeInput) = fullPipe();

    // In a cross-build the emulator runs the program.
    std::vector<std::string> argumentTexts = {QM_WATCHDOG_LAUNCH};
    argumentTexts.insert(argumentTexts.end(), options.wrapper.begin(), options.wrapper.end());
    argumentTexts.emplace_back(QM_WATCHDOG_PROGRAM);
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environmentTexts = environmentFor(options, directory);
    const std::vector<char*> argv = cStrings(argumentTexts);
    const std::vector<char*> envp = cStrings(environmentTexts);

    sharedClock = options.clockRate != 1;
    child = fork();
    if (child == -1)
        throwLastError("fork");
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        const int errorTarget = options.errorsApart ? errorOutput.get() : streamWriteEnd.get();
        bool ready = setpgid(0, 0) != -1 && dup2(errorTarget, STDERR_FILENO) != -1;
        if (options.output == Output::stream)
            ready = ready && dup2(streamWriteEnd.get(), STDOUT_FILENO) != -1;
        else if (options.output == Output::full)
            ready = ready && dup2(full.get(), STDOUT_FILENO) != -1;
        else if (options.output == Output::stuckPipe)
            ready = ready && dup2(stuckPipeInput.get(), STDOUT_FILENO) != -1;
        else
            ready = ready && close(STDOUT_FILENO) != -1;
        if (options.stepped)
            ready = ready && moveDescriptor(stepReadEnd.get(), stepDescriptor);
        // As on a device: a test runner may have left SIGPIPE ignored, which exec keeps.
        ready = ready && ::signal(SIGPIPE, SIG_DFL) != SIG_ERR;
        if (ready)
            execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (sharedClock && !recordSharedClock(child)) {
        kill(child, SIGKILL);
        static_cast<void>(reap());
        throw std::runtime_error(
            "cannot record the watchdog's shared clock in " QM_SHARED_CLOCK_RECORDS);
    }
    if (options.holdOnceStopHandlersInstalled)
        awaitHold();
}

WatchdogProcess::~WatchdogProcess()
{
    // The whole group goes: a restart command still running must not outlive the test.
    if (child != -1) {
        if (isOurs())
            kill(-child, SIGKILL);
        static_cast<void>(reap());
    }
    release = Descriptor();
    std::remove((directory + "/release").c_str());
    std::remove((directory + "/restart-mode").c_str());
    rmdir(directory.c_str());
}

bool WatchdogProcess::isOurs() const noexcept
{
    siginfo_t ended{};
    return waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0;
}

int WatchdogProcess::reap() noexcept
{
    // Ended but not reaped, its process id goes to no other process meanwhile, whose files
    // would have the same names. A process that is no longer our child (reaped elsewhere, as
    // where SIGCHLD is ignored) may have passed its id on already: its files are left alone.
    const pid_t pid = std::exchange(child, -1);
    siginfo_t ended{};
    int waited = 0;
    while ((waited = waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT)) == -1 &&
           errno == EINTR) {
    }
    if (waited == -1) {
        static_cast<void>(std::remove(sharedClockRecord(pid).c_str()));
        return -1;
    }
    if (sharedClock)
        removeSharedClock(pid);
    int status = -1;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return status;
}

void WatchdogProcess::awaitHold()
{
    int status = 0;
    if (waitpid(child, &status, WUNTRACED) == -1)
        throwLastError("waitpid");
    if (!WIFSTOPPED(status))
        throw std::runtime_error("the watchdog ended before it was held");
}

void WatchdogProcess::signal(int number)
{
    if (kill(child, number) == -1)
        throwLastError("kill");
    // A signal that comes before the watchdog waits for its step does not cut the wait short.
    step();
}

void WatchdogProcess::resume()
{
    if (kill(child, SIGCONT) == -1)
        throwLastError("kill");
}

void WatchdogProcess::setRestart(const std::string& mode)
{
    writeFile(directory + "/restart-mode", mode + "\n");
}

void WatchdogProcess::releaseRestart()
{
    if (write(release.get(), "\n", 1) != 1)
        throwLastError("releasing the restart command");
}

bool WatchdogProcess::awaitSleep(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        // The number of the system call the process is blocked in, then its arguments: the
        // minute's sleep is a ppoll for no descriptor.
        std::ifstream blockedIn("/proc/" + std::to_string(child) + "/syscall");
        long call = -1;
        std::string descriptors;
        std::string count;
        if (blockedIn >> call >> descriptors >> count && call == SYS_ppoll && count == "0x0")
            return true;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::optional<std::string> WatchdogProcess::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::size_t end = unread.find('\n');
        if (end != std::string::npos) {
            std::string line = unread.substr(0, end);
            unread.erase(0, end + 1);
            return line;
        }
        if (streamEnded)
            return std::nullopt;
        pollfd entry{stream.get(), POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(untilDeadline(deadline).count()));
        if (ready == -1 && errno != EINTR)
            throwLastError("poll");
        if (ready == 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t count = read(stream.get(), chunk, sizeof chunk);
        if (count == -1 && errno != EINTR)
            throwLastError("reading the watchdog's output");
        streamEnded = count == 0;
        if (count > 0)
            unread.append(chunk, static_cast<std::size_t>(count));
    }
}

std::vector<std::string> WatchdogProcess::readLines(std::size_t count,
                                                    std::chrono::milliseconds timeout)
{
    return readUntil([count](const auto& lines) { return lines.size() == count; }, timeout);
}

std::vector<std::string> WatchdogProcess::readThrough(const std::string& last,
                                                      std::chrono::milliseconds timeout)
{
    return readUntil([&last](const auto& lines) { return !lines.empty() && lines.back() == last; },
                     timeout);
}

std::vector<std::string> WatchdogProcess::readCycle(std::chrono::milliseconds timeout)
{
    return readToHold("@sleep", timeout);
}

std::vector<std::string> WatchdogProcess::readToHold(const std::string& mark,
                                                     std::chrono::milliseconds timeout)
{
    step();
    std::vector<std::string> lines = readThrough(mark, timeout);
    waitsForStep = !lines.empty() && lines.back() == mark;
    if (waitsForStep)
        lines.pop_back();
    else
        ADD_FAILURE() << "the watchdog did not reach " << mark << " within " << timeout.count()
                      << " ms";
    return lines;
}

std::vector<std::string> WatchdogProcess::readToEnd(std::chrono::milliseconds timeout)
{
    std::vector<std::string> lines = readUntil([](const auto&) { return false; }, timeout);
    if (!streamEnded)
        ADD_FAILURE() << "the watchdog's output did not end within " << timeout.count() << " ms";
    EXPECT_EQ(unread, "") << "the output ended inside a line";
    return lines;
}

std::vector<std::string>
WatchdogProcess::readUntil(const std::function<bool(const std::vector<std::string>&)>& complete,
                           std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    while (!complete(lines)) {
        std::optional<std::string> line = readLine(untilDeadline(deadline));
        if (!line)
            break;
        lines.push_back(std::move(*line));
    }
    return lines;
}

void WatchdogProcess::step()
{
    if (waitsForStep && write(stepper.get(), "s", 1) != 1)
        throwLastError("stepping the watchdog");
    waitsForStep = false;
}

void WatchdogProcess::closeStream() { stream = Descriptor(); }

int WatchdogProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    siginfo_t ended{};
    int waited = 0;
    while ((waited = waitid(P_PID, static_cast<id_t>(child), &ended,
                            WEXITED | WNOHANG | WNOWAIT)) == 0 &&
           ended.si_pid == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The whole group goes: a restart command still running must not outlive the test. A group
    // whose leader is no longer our child may be another's by now.
    if (waited == 0)
        kill(-child, SIGKILL);
    return reap();
}

std::string WatchdogProcess::errors() const
{
    if (errorOutput.get() == -1)
        throw std::logic_error("the watchdog's standard error goes into the stream");
    std::string text;
    char chunk[4096];
    ssize_t count = 0;
    while ((count =
                pread(errorOutput.get(), chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0)
        text.append(chunk, static_cast<std::size_t>(count));
    return text;
}

testing::AssertionResult exitsCleanly(WatchdogProcess& watchdog, std::chrono::milliseconds timeout)
{
    const int status = watchdog.waitForExit(timeout);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "wait status " << status;
}
