/*
 * Lets an ordinary user run the bench in an isolated network. enter_user_namespace comes first,
 * because creating a network namespace needs privileges that a non-root caller gains there.
 * private_network then moves the calling process into a new one with loopback up.
 */
#include "bench/bench_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

bool write_proc_self(const char* name, const std::string& text, std::string& why)
{
    const std::string path = std::string("/proc/self/") + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok)
        why = path + ": " + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

}  // namespace

bool enter_user_namespace(std::string& why)
{
    if (geteuid() == 0)
        return true;
    // Read before unshare, since afterwards the ids are unmapped.
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER) != 0) {
        why = std::string("unshare(CLONE_NEWUSER): ") + std::strerror(errno);
        return false;
    }
    // An unprivileged process must deny setgroups before writing gid_map. For user 1000 the map "0
    // 1000 1" makes that user root inside.
    return write_proc_self("setgroups", "deny", why) && write_proc_self("uid_map", "0 " + uid + " 1", why) &&
           write_proc_self("gid_map", "0 " + gid + " 1", why);
}

bool private_network()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Loopback starts down in a new namespace.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return ok;
}

}  // namespace bench
