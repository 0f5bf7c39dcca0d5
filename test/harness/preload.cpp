// Faults and a trace for the whole-program tests, preloaded into the watchdog ahead of
// libfaketime. The watchdog's own calls of clock_gettime, socket, sigaction, ppoll and system come
// first; a call that is not made to fail goes on to the next definition, libfaketime's or the C
// library's. The C library's internal calls do not come here.
//
// The environment switches each part on, and is read once, when the library is loaded. A program
// that starts the watchdog, such as valgrind, loads the library and sees the environment too; so
// only the watchdog's own process acts on them, and it takes the library out of its LD_PRELOAD,
// so that the commands it runs do not load it:
//
//   QM_FAIL_CLOCK=1,7,9-    readings of CLOCK_MONOTONIC, counted from 1, that fail with EINVAL
//                           as an unreadable clock does; "9-" is the ninth and every later one
//   QM_FAIL_SOCKET=1        every socket() fails with EMFILE, as when no descriptor is left
//   QM_FAIL_SIGACTION=15,2  sigaction() for these signal numbers fails with EINVAL
//   QM_HOLD_AFTER_STOP_HANDLERS=1
//                           once sigaction() has installed the handler of SIGINT, the last stop
//                           handler, the watchdog stops itself with SIGSTOP until SIGCONT; a
//                           stop signal sent meanwhile waits for it
//   QM_TRACE=<descriptor>   writes "@clock <ms>" after each reading of CLOCK_MONOTONIC (<ms>
//                           as the watchdog computes it, -1 for a failed reading) and "@sleep"
//                           before each minute's sleep (a ppoll without descriptors) to standard
//                           output, then waits before the sleep for one byte from the
//                           descriptor, which the test sends when it is ready for the next cycle
//   QM_EXACT_CYCLES=1       CLOCK_MONOTONIC stands still but in the minute's sleeps, each of
//                           which moves it on by exactly its length when it runs out, and while
//                           a restart command runs, by the time that takes on the next clock
//                           (libfaketime's): however slow the machine, a cycle lasts a minute
//                           for the restart rule
//   QM_HOLD=connect         with QM_TRACE: also writes "@connect" before each connect() and
//                           waits there for a byte the same way; QM_HOLD=getaddrinfo does so
//                           before each getaddrinfo()

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/// Numbers from a list such as "1,7,9-": single numbers and ranges open at their end.
class NumberList
{
  public:
    void parse(const char* text)
    {
        while (text != nullptr && *text != '\0' && count < maxRanges) {
            char* end = nullptr;
            Range& range = ranges[count++];
            range.first = std::strtol(text, &end, 10);
            range.last = range.first;
            if (*end == '-') {
                range.last = INT64_MAX;
                ++end;
            }
            text = *end == ',' ? end + 1 : nullptr;
        }
    }

    [[nodiscard]] bool contains(std::int64_t number) const
    {
        for (int i = 0; i < count; ++i) {
            if (number >= ranges[i].first && number <= ranges[i].last)
                return true;
        }
        return false;
    }

  private:
    struct Range
    {
        std::int64_t first;
        std::int64_t last;
    };
    static constexpr int maxRanges = 16;
    Range ranges[maxRanges]{};
    int count = 0;
};

NumberList failingClockReadings;
NumberList failingSigactions;
bool socketFails = false;
bool holdAfterStopHandlers = false;
int traceDescriptor = -1;
const char* heldCall = "";
std::int64_t clockReadings = 0;
bool exactCycles = false;
timespec exactTime{};

/// Takes this library out of the LD_PRELOAD that the commands the watchdog runs inherit: under
/// an emulator they are the build machine's programs, which cannot load it.
void leaveOutOfPreload()
{
    Dl_info self{};
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || dladdr(reinterpret_cast<void*>(&leaveOutOfPreload), &self) == 0)
        return;
    std::string others;
    std::string_view rest = preload;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find_first_of(" :"), rest.size());
        const std::string_view entry = rest.substr(0, end);
        if (!entry.empty() && entry != self.dli_fname)
            others.append(others.empty() ? "" : " ").append(entry);
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    setenv("LD_PRELOAD", others.c_str(), 1);
}

template <typename Function>
Function* next(const char* name)
{
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name)); // NOLINT(*-reinterpret-cast)
}

__attribute__((constructor)) void readSwitches()
{
    if (std::strcmp(program_invocation_short_name, QM_WATCHDOG_PROGRAM_NAME) != 0)
        return;
    leaveOutOfPreload();
    failingClockReadings.parse(std::getenv("QM_FAIL_CLOCK"));
    failingSigactions.parse(std::getenv("QM_FAIL_SIGACTION"));
    socketFails = std::getenv("QM_FAIL_SOCKET") != nullptr;
    holdAfterStopHandlers = std::getenv("QM_HOLD_AFTER_STOP_HANDLERS") != nullptr;
    if (const char* trace = std::getenv("QM_TRACE")) {
        traceDescriptor = std::atoi(trace);
        // The commands that the watchdog runs do not get the descriptor.
        fcntl(traceDescriptor, F_SETFD, FD_CLOEXEC);
    }
    if (const char* held = std::getenv("QM_HOLD"))
        heldCall = held;
    exactCycles = std::getenv("QM_EXACT_CYCLES") != nullptr;
    if (exactCycles)
        next<int(clockid_t, timespec*)>("clock_gettime")(CLOCK_MONOTONIC, &exactTime);
}

void writeTrace(const char* text, std::size_t length)
{
    // Nothing to be done when standard output fails: the test then misses the line.
    static_cast<void>(write(STDOUT_FILENO, text, length));
}

/// With the trace on, writes "@<call>" and waits for the test's byte, or its end.
void holdBefore(std::string_view call)
{
    if (traceDescriptor == -1)
        return;
    const std::string mark = "@" + std::string(call) + "\n";
    writeTrace(mark.data(), mark.size());
    // A stop signal that the watchdog lets in here does not end the hold: the test, which sends
    // its byte right after the signal, must find the watchdog still reading it.
    char go = 0;
    while (read(traceDescriptor, &go, 1) == -1 && errno == EINTR) {
    }
}

/// With QM_EXACT_CYCLES: moves the watchdog's clock on by `seconds` and `nanos`.
void moveExactClock(time_t seconds, long nanos)
{
    constexpr long nanosPerSecond = 1000000000;
    exactTime.tv_sec += seconds;
    exactTime.tv_nsec += nanos;
    if (exactTime.tv_nsec >= nanosPerSecond) {
        exactTime.tv_nsec -= nanosPerSecond;
        ++exactTime.tv_sec;
    } else if (exactTime.tv_nsec < 0) {
        exactTime.tv_nsec += nanosPerSecond;
        --exactTime.tv_sec;
    }
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time)
{
    static auto* const real = next<int(clockid_t, timespec*)>("clock_gettime");
    if (clock != CLOCK_MONOTONIC)
        return real(clock, time);
    int result = -1;
    if (failingClockReadings.contains(++clockReadings)) {
        errno = EINVAL;
    } else if (exactCycles) {
        *time = exactTime;
        result = 0;
    } else {
        result = real(clock, time);
    }
    if (traceDescriptor != -1) {
        const std::int64_t millis =
            result == -1 ? -1 : std::int64_t{time->tv_sec} * 1000 + time->tv_nsec / 1000000;
        char line[32];
        const int length =
            std::snprintf(line, sizeof line, "@clock %lld\n", static_cast<long long>(millis));
        writeTrace(line, static_cast<std::size_t>(length));
    }
    return result;
}

extern "C" int socket(int domain, int type, int protocol)
{
    static auto* const real = next<int(int, int, int)>("socket");
    if (!socketFails)
        return real(domain, type, protocol);
    errno = EMFILE;
    return -1;
}

extern "C" int sigaction(int number, const struct sigaction* action, struct sigaction* previous)
{
    static auto* const real =
        next<int(int, const struct sigaction*, struct sigaction*)>("sigaction");
    if (failingSigactions.contains(number)) {
        errno = EINVAL;
        return -1;
    }
    const int result = real(number, action, previous);
    if (holdAfterStopHandlers && number == SIGINT && action != nullptr && result == 0) {
        holdAfterStopHandlers = false;
        static_cast<void>(raise(SIGSTOP));
    }
    return result;
}

extern "C" int ppoll(pollfd* descriptors, nfds_t count, const timespec* timeout,
                     const sigset_t* mask)
{
    static auto* const real = next<int(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    // Only the minute's sleep waits for no descriptor. The stop signals are held back here, as
    // they are right before the sleep: only the test's byte, or its end, lets the sleep begin.
    if (count == 0)
        holdBefore("sleep");
    const int result = real(descriptors, count, timeout, mask);
    // A sleep that a stop signal cut short ends the watchdog: its length does not matter.
    if (count == 0 && exactCycles && result == 0 && timeout != nullptr)
        moveExactClock(timeout->tv_sec, timeout->tv_nsec);
    return result;
}

extern "C" int system(const char* command)
{
    static auto* const real = next<int(const char*)>("system");
    static auto* const realClock = next<int(clockid_t, timespec*)>("clock_gettime");
    if (!exactCycles)
        return real(command);
    timespec before{};
    timespec after{};
    realClock(CLOCK_MONOTONIC, &before);
    const int status = real(command);
    realClock(CLOCK_MONOTONIC, &after);
    moveExactClock(after.tv_sec - before.tv_sec, after.tv_nsec - before.tv_nsec);
    return status;
}

extern "C" int connect(int descriptor, const sockaddr* address, socklen_t length)
{
    static auto* const real = next<int(int, const sockaddr*, socklen_t)>("connect");
    if (std::string_view(heldCall) == "connect")
        holdBefore("connect");
    return real(descriptor, address, length);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** list)
{
    static auto* const real =
        next<int(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
    if (std::string_view(heldCall) == "getaddrinfo")
        holdBefore("getaddrinfo");
    return real(node, service, hints, list);
}
