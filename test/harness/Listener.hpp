#pragma once

#include "harness/Descriptor.hpp"

#include <chrono>
#include <vector>

/// A TCP endpoint on port 443 of a local address, loopback or the any address 0.0.0.0, which
/// accepts a connection and closes it at once, like the endpoint the watchdog probes.
class Listener
{
  public:
    explicit Listener(const char* address = "127.0.0.1");

    /// Waits up to `timeout` for a connection, then accepts and closes it; tells whether one
    /// came.
    [[nodiscard]] bool awaitConnection(std::chrono::milliseconds timeout);

    /// Accepts and closes the connections already waiting, and tells how many there were.
    [[nodiscard]] int acceptWaiting();

  private:
    Descriptor socket;
};

/// A TCP endpoint on port 443 of a loopback address whose accept queue is full and never
/// drained: the kernel drops every further connection request, so a connect to it blocks
/// until the connection set-up times out, some two minutes later.
class HangingListener
{
  public:
    explicit HangingListener(const char* address = "127.0.0.1");

    /// Waits up to `timeout` for a connection request that is dropped, which shows that a
    /// connect to this endpoint is in progress; tells whether one came.
    [[nodiscard]] bool awaitDroppedRequest(std::chrono::milliseconds timeout);

  private:
    Descriptor socket;
    std::vector<Descriptor> queued;
    long droppedBefore = 0;
};
