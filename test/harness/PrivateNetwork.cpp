#include "harness/PrivateNetwork.hpp"

#include "harness/Descriptor.hpp"
#include "harness/SystemError.hpp"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void mapToRoot(const char* mapFile, unsigned int outsideId)
{
    writeFile(mapFile, "0 " + std::to_string(outsideId) + " 1");
}

void bringLoopbackUp()
{
    const Descriptor control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (control.get() == -1)
        throwLastError("socket for interface control");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(control.get(), SIOCGIFFLAGS, &request) == -1)
        throwLastError("reading the flags of lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(control.get(), SIOCSIFFLAGS, &request) == -1)
        throwLastError("bringing lo up");
}

/// Puts a file of the test's, holding `text`, over the system file at `path`.
void coverFile(const std::string& directory, const char* path, std::string_view text)
{
    const std::string replacement = directory + std::strrchr(path, '/');
    writeFile(replacement, text);
    if (mount(replacement.c_str(), path, nullptr, MS_BIND, nullptr) == -1)
        throwLastError(std::string("bind-mounting over ") + path);
    // The mount keeps the file alive; its name is not needed, and would outlive the test.
    if (unlink(replacement.c_str()) == -1)
        throwLastError("unlink " + replacement);
}

int threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string field;
    while (status >> field) {
        int count = 0;
        if (field == "Threads:" && status >> count)
            return count;
    }
    throw std::runtime_error("no thread count in /proc/self/status");
}

} // namespace

bool enterPrivateNetwork()
{
    static bool entered = false;
    if (entered)
        return true;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Root needs no user namespace of its own, so it gets by with several threads too: that is
    // how the tests run under qemu-user, whose own threads rule a new user namespace out.
    const bool root = uid == 0;
    if (!root && threadCount() > 1)
        return false;

    if (unshare((root ? 0 : CLONE_NEWUSER) | CLONE_NEWNET | CLONE_NEWNS) == -1)
        throwLastError("unshare");
    if (!root) {
        // Without "deny" an unprivileged process may not write its gid_map.
        writeFile("/proc/self/setgroups", "deny");
        mapToRoot("/proc/self/uid_map", uid);
        mapToRoot("/proc/self/gid_map", gid);
    }
    bringLoopbackUp();

    // The bind mounts below must not reach the mount namespace the process came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        throwLastError("making mounts private");
    char directory[] = "/tmp/private-network-XXXXXX";
    if (mkdtemp(directory) == nullptr)
        throwLastError("mkdtemp");
    coverFile(directory, "/etc/hosts", "");
    // Names come from /etc/hosts alone: a name missing there fails at once, with no DNS query.
    coverFile(directory, "/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n");
    if (rmdir(directory) == -1)
        throwLastError("rmdir");
    entered = true;
    return true;
}

void writeHosts(std::string_view text) { writeFile("/etc/hosts", text); }

void writeFile(const std::string& path, std::string_view text)
{
    const Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() == -1)
        throwLastError("opening " + path);
    if (write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throwLastError("writing " + path);
}
