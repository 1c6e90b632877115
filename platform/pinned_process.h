#pragma once
#include <string>

namespace platform {

// Another process held by a pidfd, so that signals and waits meet that process and
// never one that took its pid after it ended. Moves, does not copy.
class pinned_process {
public:
    pinned_process() = default;
    ~pinned_process();
    pinned_process(pinned_process&& other) noexcept;
    pinned_process& operator=(pinned_process&& other) noexcept;
    pinned_process(const pinned_process&) = delete;
    pinned_process& operator=(const pinned_process&) = delete;

    // Pins pid (never pid <= 1) while /proc/<pid>/exe (" (deleted)" stripped) is exactly
    // expected_exe; invalid otherwise.
    static pinned_process open(int pid, const std::string& expected_exe);

    bool valid() const { return fd_ >= 0; }
    int pid() const { return pid_; }
    // False when the process may not be signalled or has ended.
    bool signal(int signal_number) const;
    // True once the process has ended; waits up to timeout_ms for it.
    bool wait_exit(int timeout_ms) const;

private:
    int fd_ = -1;
    int pid_ = 0;
};

}  // namespace platform
