/*
 * Checks that StopHold keeps a stop signal pending until its wait, which the signal then
 * interrupts, and that its destructor restores the thread's signal mask.
 */
#include "harness/Patience.hpp"
#include "harness/TestStop.hpp"
#include "util/StopHold.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <pthread.h>

namespace {

/// The signals this thread blocks now.
sigset_t blockedNow()
{
    sigset_t blocked{};
    // With a null set the call changes nothing and only reports the mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    return blocked;
}

TEST(StopHold, KeepsAStopSignalFromTheLookAndLetsItEndTheWaitAtOnce)
{
    const TestStop stop;
    // A wait that the signal did not end would run out of patience and return 0.
    const timespec timeout{static_cast<time_t>(patience.count()), 0};
    bool requestedBeforeTheWait = true;
    int result = 0;
    int error = 0;
    {
        const StopHold hold(stop.signals());
        // The signal is blocked here and stays pending, so stopRequested is still false on the
        // next line.
        static_cast<void>(raise(SIGUSR2));
        requestedBeforeTheWait = hold.stopRequested();
        result = hold.wait(nullptr, 0, &timeout);
        // Saved before the destructor of hold runs, since its calls may change errno.
        error = errno;
    }
    EXPECT_FALSE(requestedBeforeTheWait);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
    EXPECT_TRUE(stop.signals().requested());
}

TEST(StopHold, BlocksTheStopSignalsWhileItLivesAndThenGivesBackTheMaskItFound)
{
    const TestStop stop;
    sigset_t other{};
    sigemptyset(&other);
    sigaddset(&other, SIGUSR1);
    sigset_t before{};
    // Blocking SIGUSR1 first tells a restored mask from an emptied one: it has to stay blocked
    // after the hold is gone.
    pthread_sigmask(SIG_BLOCK, &other, &before);
    sigset_t during{};
    {
        const StopHold hold(stop.signals());
        during = blockedNow();
    }
    const sigset_t after = blockedNow();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    EXPECT_EQ(sigismember(&during, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&during, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after, SIGUSR2), 0);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
}

} // namespace
