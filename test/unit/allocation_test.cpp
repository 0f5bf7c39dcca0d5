#include "harness/CapturedStdout.hpp"
#include "harness/Listener.hpp"
#include "harness/PrivateNetwork.hpp"
#include "harness/TestStop.hpp"
#include "util/Connection.hpp"
#include "util/log.hpp"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <new>
#include <optional>
#include <string>

namespace {

/// Allocations made in this process since it started, those inside the resolver apart.
struct Allocations
{
    std::size_t own = 0;
    std::size_t resolver = 0;
};

Allocations allocations;

} // namespace

// AddressSanitizer brings its own malloc and free, which this test's would displace; the
// allocations are counted in the plain test build.
#if !defined(__SANITIZE_ADDRESS__)

namespace {

int resolverDepth = 0;

void countAllocation()
{
    if (resolverDepth > 0)
        ++allocations.resolver;
    else
        ++allocations.own;
}

/// Counts the resolver's own work apart, so that its list does not count against the probe.
class InsideResolver
{
  public:
    InsideResolver() noexcept { ++resolverDepth; }
    InsideResolver(const InsideResolver&) = delete;
    InsideResolver& operator=(const InsideResolver&) = delete;
    ~InsideResolver() { --resolverDepth; }
};

template <typename Function>
Function* nextDefinition(const char* name)
{
    // NOLINTNEXTLINE(*-reinterpret-cast): dlsym hands out every symbol as void*
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

} // namespace

// The C library's allocator under the names it exports for programs that replace malloc.
// NOLINTBEGIN(*-reserved-identifier)
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void __libc_free(void* block);
// NOLINTEND(*-reserved-identifier)

// Defined in the test program, these replace the C library's for the whole process: the code
// under test is linked in statically and the shared libraries call them too.
extern "C" void* malloc(std::size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size)
{
    countAllocation();
    return __libc_realloc(block, size);
}

extern "C" void free(void* block) { __libc_free(block); }

// Counted here too, so that the count does not depend on how the C++ library gets its memory.
void* operator new(std::size_t size)
{
    countAllocation();
    if (void* block = __libc_malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return operator new(size); }

// The resolver's entry points, wrapped so that what it allocates is counted apart.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** list)
{
    const InsideResolver inside;
    static auto* const next =
        nextDefinition<int(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
    return next(node, service, hints, list);
}

extern "C" void freeaddrinfo(addrinfo* list) noexcept
{
    const InsideResolver inside;
    static auto* const next = nextDefinition<void(addrinfo*)>("freeaddrinfo");
    next(list);
}

#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocationsCounted = false;
#else
constexpr bool allocationsCounted = true;
#endif

constexpr const char* notCounted = "allocations are counted in the build without AddressSanitizer";
constexpr std::string_view testTag = "Test";

// Standard output gets its buffer from the C library at its first write, once per process; that
// allocation is stdio's, not the log's, so each test writes a line before it counts.
class AllocationTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!allocationsCounted)
            GTEST_SKIP() << notCounted;
        logLine(LogLevel::error, testTag, "standard output in use");
    }
};

class ProbeAllocationTest : public PrivateNetworkTest
{
  protected:
    void SetUp() override
    {
        if (!allocationsCounted)
            GTEST_SKIP() << notCounted;
        PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        writeHosts("127.0.0.1 endpoint.test\n");
        logLine(LogLevel::error, testTag, "standard output in use");
    }
};

TEST_F(AllocationTest, CounterSeesEveryWayToAllocate)
{
    const Allocations before = allocations;
    // Through volatile pointers, so that the compiler cannot leave the calls out.
    void* volatile fromMalloc = std::malloc(16);
    void* volatile fromCalloc = std::calloc(2, 8);
    void* volatile grown = std::realloc(fromMalloc, 64);
    auto* volatile fromNew = new int(1);
    const Allocations after = allocations;
    delete fromNew;
    std::free(grown);
    std::free(fromCalloc);

    EXPECT_EQ(after.own - before.own, 4u);
    EXPECT_EQ(after.resolver, before.resolver);
}

TEST_F(AllocationTest, LoggingAllocatesNothing)
{
    static char tooLong[70000];
    std::memset(tooLong, 'x', sizeof tooLong - 1);
    const char* const noText = nullptr;
    setLogLevel(LogLevel::debug);
    CapturedStdout captured;

    const Allocations before = allocations;
    setLogLevel(LogLevel::info);
    logLine(LogLevel::debug, testTag, "below the level ", 1u);
    logLine(LogLevel::info, testTag, "fixed text, ", TemporaryCStringView("error text"), ", ",
            443u);
    logLine(LogLevel::error, testTag, "C string ", noText, "never appended");
    setLogLevel(LogLevel::error);
    logLine(LogLevel::warn, testTag, "below the level");
    logLine(LogLevel::error, testTag, "cut short ", tooLong, "never appended");
    setLogLevel(LogLevel::trace);
    logLine(LogLevel::trace, testTag, "lowest level ", 4294967295u);
    const Allocations after = allocations;

    const std::string output = captured.finish();
    EXPECT_EQ(after.own - before.own, 0u);
    EXPECT_EQ(output, "LogLevel: setting loglevel 'info' (was 'debug')\n"
                      "Test: fixed text, error text, 443\n"
                      "Test: C string \n"
                      "LogLevel: setting loglevel 'error' (was 'info')\n"
                      "Test: cut short \n"
                      "LogLevel: setting loglevel 'trace' (was 'error')\n"
                      "Test: lowest level 4294967295\n");
}

TEST_F(ProbeAllocationTest, ProbeAllocatesNothingButTheResolverList)
{
    for (const LogLevel level : {LogLevel::debug, LogLevel::info}) {
        SCOPED_TRACE(toString(level).data);
        setLogLevel(level);
        auto endpoint = std::make_optional<Listener>();
        const TestStop stop;

        const Allocations before = allocations;
        const bool connected = testConnection("127.0.0.1", stop.signals());
        const bool connectedByName = testConnection("endpoint.test", stop.signals());
        // Refused without a connection attempt, which would reach the endpoint on loopback.
        const bool connectedToThisMachine = testConnection("0.0.0.0", stop.signals());
        endpoint.reset();
        // With the endpoint gone the connection is refused; an unknown name fails to resolve.
        const bool connectedWhenRefused = testConnection("127.0.0.1", stop.signals());
        const bool connectedToUnknown = testConnection("missing.test", stop.signals());
        const Allocations after = allocations;

        EXPECT_TRUE(connected);
        EXPECT_TRUE(connectedByName);
        EXPECT_FALSE(connectedWhenRefused);
        EXPECT_FALSE(connectedToUnknown);
        EXPECT_FALSE(connectedToThisMachine);
        EXPECT_EQ(after.own - before.own, 0u);
        // The resolver's allocations were seen, so the probe's calls went through the counter.
        EXPECT_GT(after.resolver - before.resolver, 0u);
    }
}

} // namespace
