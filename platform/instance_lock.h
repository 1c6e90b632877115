#pragma once
#include <string>

namespace platform {

// A named mutex that lives as long as some process holds it: a lock file named after
// the mutex in $XDG_RUNTIME_DIR (else /run/lock, else /tmp). Every holder keeps a
// shared flock on it for its life; a failed non-blocking exclusive probe, taken before
// the shared lock, means another holder exists.
class instance_lock {
public:
    explicit instance_lock(const std::string& name);
    ~instance_lock();
    instance_lock(const instance_lock&) = delete;
    instance_lock& operator=(const instance_lock&) = delete;

    // True when another process holds the lock or the lock file may not be opened.
    bool another_running() const { return another_running_; }
    const std::string& path() const { return path_; }

    // The directory the lock files go in.
    static std::string lock_directory();

private:
    std::string path_;
    int fd_ = -1;
    bool another_running_ = false;
};

}  // namespace platform
