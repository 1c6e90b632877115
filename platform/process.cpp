#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

const char deleted_suffix[] = " (deleted)";

int pidfd_open_(int pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

int pidfd_send_signal_(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

std::string read_link(const std::string& path) {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), &buf[0], buf.size());
    if (n <= 0) return std::string();
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

}  // namespace

std::string strip_deleted(std::string path) {
    const std::size_t len = sizeof(deleted_suffix) - 1;
    if (path.size() >= len && path.compare(path.size() - len, len, deleted_suffix) == 0)
        path.resize(path.size() - len);
    return path;
}

std::vector<int> processes_running_executable(const std::string& exe_path) {
    std::vector<int> pids;
    if (exe_path.empty()) return pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    const int self = static_cast<int>(::getpid());
    while (dirent* e = ::readdir(dir)) {
        if (!all_digits(e->d_name)) continue;
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == self) continue;
        const std::string exe = read_link(std::string("/proc/") + e->d_name + "/exe");
        if (exe.empty()) continue;
        if (strip_deleted(exe) == exe_path) pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

bool terminate_process(int pid) {
    if (pid <= 1) return false;
    const int fd = pidfd_open_(pid);
    if (fd < 0) return false;
    const bool ok = pidfd_send_signal_(fd, SIGKILL) == 0;
    ::close(fd);
    return ok;
}

}  // namespace platform
