#include "netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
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

int thread_count()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

bool write_proc_self(const char* name, const std::string& text, std::string& reason)
{
    const std::string path = std::string("/proc/self/") + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) reason = errno_text(path.c_str());
    if (fd >= 0) ::close(fd);
    return ok;
}

bool make_user_namespace(std::string& reason)
{
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    const int threads = thread_count();
    if (threads > 1) {
        reason = "a user namespace needs a single-threaded process, this one runs " +
                 std::to_string(threads) + " threads";
        return false;
    }
    if (::unshare(CLONE_NEWUSER) != 0) {
        reason = errno_text("unshare(CLONE_NEWUSER)");
        return false;
    }
    return write_proc_self("setgroups", "deny", reason) &&
           write_proc_self("uid_map", "0 " + uid + " 1", reason) &&
           write_proc_self("gid_map", "0 " + gid + " 1", reason);
}

// A process that links these helpers enters its user namespace while it still has a
// single thread: every namespace it makes later, and every program it starts, is then
// in that one user namespace, where they may see, read and end each other as
// processes of one user do without namespaces.
[[gnu::constructor]] void enter_at_start()
{
    enter_user_namespace();
}

}  // namespace

bool privileged()
{
    return ::geteuid() == 0;
}

bool enter_user_namespace(std::string* reason)
{
    static std::once_flag once;
    static bool result = false;
    static std::string why;
    std::call_once(once, [] { result = privileged() || make_user_namespace(why); });
    if (reason) *reason = why;
    return result;
}

bool enter_private_network(std::string* reason)
{
    static std::once_flag once;
    static bool result = false;
    static std::string why;
    std::call_once(once, [] {
        if (!enter_user_namespace(&why)) return;
        if (::unshare(CLONE_NEWNET) != 0) {
            why = errno_text("unshare(CLONE_NEWNET)");
            return;
        }
        result = bring_loopback_up(why);
    });
    if (reason) *reason = why;
    return result;
}

bool enter_private_mounts(std::string* reason)
{
    static std::once_flag once;
    static bool result = false;
    static std::string why;
    std::call_once(once, [] {
        if (!enter_user_namespace(&why)) return;
        if (::unshare(CLONE_NEWNS) != 0) {
            why = errno_text("unshare(CLONE_NEWNS)");
            return;
        }
        result = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!result) why = errno_text("mount / private");
    });
    if (reason) *reason = why;
    return result;
}

std::vector<std::string> private_network_command()
{
    std::vector<std::string> words{"unshare"};
    if (!privileged()) {
        words.emplace_back("--user");
        words.emplace_back("--map-root-user");
    }
    for (const char* w : {"--net", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""})
        words.emplace_back(w);
    return words;
}

}  // namespace netns
