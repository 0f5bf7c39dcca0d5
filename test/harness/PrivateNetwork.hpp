#pragma once

#include <gtest/gtest.h>
#include <string>
#include <string_view>

/// Moves this process, the first time it is called, into network and mount namespaces of its
/// own, and into a user namespace of its own unless it is root already: the process is root
/// there, only an up loopback interface exists, and /etc/hosts and /etc/nsswitch.conf are files
/// of the test's, so that names resolve from /etc/hosts alone and no packet can leave. Child
/// processes started afterwards share all of it.
///
/// The kernel refuses a new user namespace to a process with several threads: for a process
/// that is not root, nothing is then changed and the result is false. That is the case under a
/// user-mode emulator such as qemu-user, whose own threads count. Throws std::system_error when
/// a step fails.
[[nodiscard]] bool enterPrivateNetwork();

/// Replaces the private /etc/hosts with `text`.
void writeHosts(std::string_view text);

/// Replaces the contents of the file at `path` with `text`, creating it if need be.
void writeFile(const std::string& path, std::string_view text);

/// Runs each test inside the private network, or skips it where there can be none.
class PrivateNetworkTest : public testing::Test
{
  protected:
    // Not at static initialisation: test discovery runs the binary only to list the tests.
    void SetUp() override
    {
        if (!enterPrivateNetwork())
            GTEST_SKIP() << "no private network: this process has several threads, as under a "
                            "user-mode emulator";
    }
};
