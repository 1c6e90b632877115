/*
 * Finds, starts, watches and ends processes through /proc, pidfds and posix_spawn. Signals to a
 * single process go through open_pidfd and pidfd_signal, while terminate_group uses a plain kill
 * on the group id. exit_status leaves an ended child waitable and reap_process collects it, so the
 * status has to be read before reaping. process_tree takes the pid pairs from process_parents,
 * pins the members it finds and keeps pids_ and fds_ index for index until clear.
 */
#include "platform/process.h"

#include <QByteArray>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace platform {

namespace {

const char deleted_suffix[] = " (deleted)";

int open_pidfd(int pid) {
    if (pid <= 1) return -1;
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

bool pidfd_signal(int pidfd, int sig) {
    if (pidfd < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// Pins the pid for the length of this call. No executable is compared, so the caller must know
// that the pid still names the process it means.
bool signal_pid(int pid, int sig) {
    const int fd = open_pidfd(pid);
    if (fd < 0) return false;
    const bool ok = pidfd_signal(fd, sig);
    ::close(fd);
    return ok;
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

std::string read_link(const std::string& path) {
    std::string buf(4096, '\0');
    // readlink writes no terminating zero, so the length comes from its return value. Callers take
    // an empty string as "no answer", for instance when the process has ended or its link may not
    // be read.
    const ssize_t n = ::readlink(path.c_str(), &buf[0], buf.size());
    if (n <= 0) return std::string();
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Reads the parent and the group from /proc/<pid>/stat; the fields follow the last ')'
// (the command name may hold blanks and parentheses).
bool read_stat(int pid, int& parent, int& group) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // With "42 (a) b) S 7 42", the last ')' is the one after b, and the rest reads as state S,
    // parent 7 and group 42.
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    if (!(fields >> state >> parent >> group)) return false;
    return true;
}

// Processes come and go during the walk, so f must cope with a pid whose /proc entry has already
// vanished.
template <typename F>
void for_each_pid(F f) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        if (!all_digits(e->d_name)) continue;
        const int pid = std::atoi(e->d_name);
        if (pid > 0) f(pid, e->d_name);
    }
    ::closedir(dir);
}

// An O_CLOEXEC descriptor above 2 for the child's output.
int open_output(const std::string& path, int& log_error) {
    int fd = -1;
    if (!path.empty()) {
        // O_APPEND puts each write at the end of the log, also when several children share it. A
        // log that cannot be opened does not stop the start: log_error keeps the errno and the
        // output goes to /dev/null.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) log_error = errno;
    }
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // When one of our own descriptors 0 to 2 is closed, open may return that number, and the
    // child's redirections would then overwrite it. F_DUPFD_CLOEXEC picks a free number from 3 up.
    if (fd >= 0 && fd <= 2) {
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = high;
    }
    return fd;
}

}  // namespace

std::string strip_deleted(std::string path) {
    // sizeof counts the terminating zero, so the length is 11 - 1 = 10; "/opt/a (deleted)" with
    // its 16 characters is cut to the 6 of "/opt/a".
    const std::size_t len = sizeof(deleted_suffix) - 1;
    if (path.size() >= len && path.compare(path.size() - len, len, deleted_suffix) == 0)
        path.resize(path.size() - len);
    return path;
}

std::vector<int> processes_running_executable(const std::string& exe_path) {
    std::vector<int> pids;
    if (exe_path.empty()) return pids;
    const int self = static_cast<int>(::getpid());
    for_each_pid([&](int pid, const char* name) {
        if (pid <= 1 || pid == self) return;
        const std::string exe = read_link(std::string("/proc/") + name + "/exe");
        if (!exe.empty() && strip_deleted(exe) == exe_path) pids.push_back(pid);
    });
    return pids;
}

bool terminate_process(int pid, const std::string& expected_exe) {
    if (expected_exe.empty()) return signal_pid(pid, SIGKILL);
    // The pidfd pins the process first: if the pid changes hands after the check, the
    // signal meets the ended process and fails.
    const int fd = open_pidfd(pid);
    if (fd < 0) return false;
    const std::string exe = read_link("/proc/" + std::to_string(pid) + "/exe");
    const bool ok = !exe.empty() && strip_deleted(exe) == expected_exe && pidfd_signal(fd, SIGKILL);
    ::close(fd);
    return ok;
}

bool request_quit(int pid) { return signal_pid(pid, SIGTERM); }

bool terminate_group(int pgid) {
    // kill with -1 would reach every process we may signal and kill with 0 our own group, so ids
    // up to 1 are refused before the sign is changed.
    if (pgid <= 1 || pgid == static_cast<int>(::getpgrp())) return false;
    return ::kill(-static_cast<pid_t>(pgid), SIGKILL) == 0;
}

// ---- Starting -------------------------------------------------------------------------

command_line make_command_line(const QString& executable, const QString& parameters,
                               const QStringList& fixed_arguments,
                               const QString& final_argument) {
    command_line c;
    c.arguments.push_back(executable.toStdString());
    // splitCommand removes the grouping quotes: -a "b c" becomes the two elements -a and b c,
    // while the text below keeps the quotes as given.
    for (const QString& p : QProcess::splitCommand(parameters))
        c.arguments.push_back(p.toStdString());
    for (const QString& a : fixed_arguments) c.arguments.push_back(a.toStdString());
    if (!final_argument.isEmpty()) c.arguments.push_back(final_argument.toStdString());

    // The text is built apart from the vector, so a change to the order of arguments has to be
    // made in both. Executable /bin/x, parameters -v, fixed argument a and final f give "/bin/x"
    // -v  a f, with two blanks after -v.
    c.text = QStringLiteral("\"") + executable + QStringLiteral("\" ") + parameters +
             QStringLiteral("  ");
    for (const QString& a : fixed_arguments) c.text += a + QLatin1Char(' ');
    c.text += final_argument;
    return c;
}

bool command_line_fits(const QString& text, std::size_t buffer_bytes) {
    // Counts bytes, not characters: "abc" needs 4 bytes with its zero, and an accented letter
    // takes two or more on its own.
    return static_cast<std::size_t>(text.toUtf8().size()) + 1 <= buffer_bytes;
}

spawn_result start_process(const spawn_request& request) {
    spawn_result r;
    if (request.arguments.empty() || request.arguments[0].empty()) {
        r.error_code = ENOENT;
        return r;
    }
    const int out = open_output(request.output_log, r.log_error);
    if (out < 0) {
        r.error_code = errno;
        return r;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    // The child carries these actions out in the order added. out must be open for both dup2
    // steps, so closing everything from 3 up comes last. The directory changes before the program
    // is executed, so a relative arguments[0] is looked up from working_directory, whereas a
    // relative output_log was already opened from ours.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    if (!request.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Blocked and ignored signals would otherwise pass through exec into the new program. The new
    // session makes the child's pid its group id too, which is what process_tree::collect looks
    // for in a root.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 1);
    // The pointers borrow the strings of request, which outlives the spawn call; the cast only
    // meets the signature, as the strings are not modified.
    for (const std::string& a : request.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (rc != 0) {
        r.error_code = rc;
        return r;
    }
    r.pid = static_cast<int>(pid);
    return r;
}

// ---- Exit state ---------------------------------------------------------------------

process_exit exit_status(int pid) {
    process_exit e;
    if (pid <= 1) return e;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves an ended child in place for a later reap_process. With WNOHANG, a child still
    // running also gives 0, and only si_pid staying 0 tells the two apart, hence the cleared info.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return e;
    if (info.si_pid == 0) {
        e.state = exit_state::running;
        return e;
    }
    e.state = exit_state::exited;
    // si_status holds the exit code after a normal end and the signal number after a kill or a
    // core dump; si_code says which.
    e.code = info.si_status;
    e.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    return e;
}

bool reap_process(int pid) {
    if (pid <= 1) return false;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // Without WNOWAIT, a successful wait frees the pid, so the number may name another process
    // afterwards.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) return false;
    return info.si_pid != 0;
}

// ---- Trees ----------------------------------------------------------------------------

std::vector<std::pair<int, int>> process_parents() {
    std::vector<std::pair<int, int>> pairs;
    for_each_pid([&](int pid, const char*) {
        int parent = 0, group = 0;
        // A process that ended before its stat was read is left out.
        if (read_stat(pid, parent, group)) pairs.emplace_back(pid, parent);
    });
    return pairs;
}

process_tree::~process_tree() { clear(); }

process_tree::process_tree(process_tree&& other) noexcept
    : pids_(std::move(other.pids_)), fds_(std::move(other.fds_)), group_(other.group_) {
    other.pids_.clear();
    other.fds_.clear();
    other.group_ = 0;
}

process_tree& process_tree::operator=(process_tree&& other) noexcept {
    if (this != &other) {
        // The descriptors held so far are closed before the new ones replace them, or they would
        // leak.
        clear();
        pids_ = std::move(other.pids_);
        fds_ = std::move(other.fds_);
        group_ = other.group_;
        other.pids_.clear();
        other.fds_.clear();
        other.group_ = 0;
    }
    return *this;
}

void process_tree::clear() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
    fds_.clear();
    pids_.clear();
    group_ = 0;
}

process_tree process_tree::collect(int root,
                                   const std::vector<std::pair<int, int>>& parents) {
    process_tree t;
    if (root <= 1) return t;
    t.pids_.push_back(root);
    std::vector<std::pair<int, int>> rest;
    for (const auto& p : parents)
        if (p.first > 1 && p.first != root) rest.push_back(p);
    bool added = true;
    // The pairs may list a child before its parent. With root 10 and pairs (30, 20), (20, 10), the
    // first pass adds 20, the second adds 30 and the third adds nothing, which ends the loop.
    while (added) {
        added = false;
        for (auto it = rest.begin(); it != rest.end();) {
            if (std::find(t.pids_.begin(), t.pids_.end(), it->second) != t.pids_.end()) {
                t.pids_.push_back(it->first);
                it = rest.erase(it);
                added = true;
            } else {
                ++it;
            }
        }
    }
    // A failed open still stores its -1, so fds_[0] is the root's descriptor and the indexes match
    // pids_.
    for (int pid : t.pids_) t.fds_.push_back(open_pidfd(pid));
    int parent = 0, group = 0;
    if (t.fds_[0] >= 0 && read_stat(root, parent, group) && group == root) t.group_ = root;
    return t;
}

// The group step also reaches members of the root's group that were started after collect; they
// are not part of the returned count.
int process_tree::end_all() {
    int signalled = 0;
    for (int fd : fds_)
        if (pidfd_signal(fd, SIGKILL)) ++signalled;
    // The group id cannot have been reused while its leader (ours, unreaped) exists.
    if (group_ > 1 && !fds_.empty() && pidfd_signal(fds_[0], 0)) terminate_group(group_);
    return signalled;
}

}  // namespace platform
