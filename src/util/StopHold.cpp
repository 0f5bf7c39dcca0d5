#include "util/StopHold.hpp"

StopHold::StopHold(const StopSignals& stop) noexcept : heldStop(&stop)
{
    // Cannot fail with a valid set; `unheld` is then the mask to give back and to wait under.
    static_cast<void>(sigprocmask(SIG_BLOCK, &stop.set(), &unheld));
}

StopHold::~StopHold() { static_cast<void>(sigprocmask(SIG_SETMASK, &unheld, nullptr)); }

int StopHold::wait(pollfd* descriptors, nfds_t count, const timespec* timeout) const noexcept
{
    // ppoll lets the held signals in and starts waiting in one step: one that is already
    // pending, or comes later, interrupts the wait at once.
    return ppoll(descriptors, count, timeout, &unheld);
}
