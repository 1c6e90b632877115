/*
 * Holds one process through a pidfd, from a checked open until destruction. open pins the pid,
 * then compares the executable link, and returns an object with fd_ at -1 on failure. signal and
 * wait_exit go through the descriptor and not through pid_, and a move hands the descriptor on so
 * that one object closes it.
 */
#include "platform/pinned_process.h"

#include "platform/process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

pinned_process::~pinned_process()
{
    if (fd_ >= 0)
        ::close(fd_);
}

pinned_process::pinned_process(pinned_process&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(std::exchange(other.pid_, 0))
{
}

pinned_process& pinned_process::operator=(pinned_process&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

pinned_process pinned_process::open(int pid, const std::string& expected_exe)
{
    pinned_process p;
    if (pid <= 1 || pid == static_cast<int>(::getpid()))
        return p;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0)
        return p;
    // Checked after the pin: a pid that changed hands before it fails here.
    char buf[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || strip_deleted(std::string(buf, static_cast<std::size_t>(n))) != expected_exe) {
        ::close(fd);
        return p;
    }
    p.fd_ = fd;
    p.pid_ = pid;
    return p;
}

bool pinned_process::signal(int signal_number) const
{
    return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, signal_number, nullptr, 0) == 0;
}

bool pinned_process::wait_exit(int timeout_ms) const
{
    // An object that holds no process counts as ended, so a caller does not wait on a failed open.
    if (fd_ < 0)
        return true;
    // A pidfd becomes readable when its process ends; poll returning 0 means the timeout passed
    // first.
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

}  // namespace platform
