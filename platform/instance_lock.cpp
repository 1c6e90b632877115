/*
 * Opens a lock file in the first usable directory and probes it with a non-blocking exclusive
 * flock to learn whether another holder exists. It then keeps a shared flock until the destructor
 * closes the descriptor.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

bool usable_directory(const char* path)
{
    if (!path || !*path || path[0] != '/')
        return false;
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

}  // namespace

std::string instance_lock::lock_directory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (usable_directory(runtime))
        return runtime;
    if (usable_directory("/run/lock"))
        return "/run/lock";
    return "/tmp";
}

instance_lock::instance_lock(const std::string& name) : path_(lock_directory() + "/" + name)
{
    do
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        // Access denied: another user's instance holds the name.
        another_running_ = errno == EACCES || errno == EPERM || errno == ELOOP;
        return;
    }
    int rc;
    do
        rc = flock(fd_, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        another_running_ = errno == EWOULDBLOCK;
    // flock converts the lock this descriptor already has, so an exclusive lock won by the probe
    // becomes shared here. Left exclusive, it would make the next instance block at this same
    // call.
    do
        rc = flock(fd_, LOCK_SH);
    while (rc != 0 && errno == EINTR);
}

instance_lock::~instance_lock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace platform
