#include "netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace netns {

namespace {

std::string errno_text(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool bring_loopback_up(std::string& reason)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = errno_text("socket");
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) reason = errno_text("ioctl lo");
    ::close(fd);
    return ok;
}

}  // namespace

bool enter_private_network(std::string* reason)
{
    static std::once_flag once;
    static bool result = false;
    static std::string why;
    std::call_once(once, [] {
        if (::unshare(CLONE_NEWNET) != 0) {
            why = errno_text("unshare(CLONE_NEWNET)");
            return;
        }
        result = bring_loopback_up(why);
    });
    if (reason) *reason = why;
    return result;
}

}  // namespace netns
