#pragma once
#include <QString>
#include <QStringList>

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// ---- Finding and ending processes -------------------------------------------------

// The path without a trailing " (deleted)".
std::string strip_deleted(std::string path);

// Pids of the processes whose executable (/proc/<pid>/exe, " (deleted)" stripped) is
// exactly exe_path (case-sensitive). Our own pid is never listed.
std::vector<int> processes_running_executable(const std::string& exe_path);

// Ends a process at once (SIGKILL through a pidfd). False for pid <= 1 or when the
// process may not be signalled. With expected_exe, the pidfd is opened first and the
// process is signalled only while /proc/<pid>/exe (" (deleted)" stripped) still is
// exactly that path, so a pid taken over by another program is never hit. The caller
// logs the exit code it stands for.
bool terminate_process(int pid, const std::string& expected_exe = std::string());

// Asks a process to quit (SIGTERM through a pidfd). False for pid <= 1 or on failure.
bool request_quit(int pid);

// ---- Starting a process -----------------------------------------------------------

// Argument vector and the same command as one line of text.
struct command_line {
    std::vector<std::string> arguments;  // executable first; UTF-8
    QString text;                        // "executable" parameters  fixed... final
};

// The executable, then `parameters` split on blanks with double quotes grouping, then
// each fixed argument and the final one (when not empty) as elements of their own.
// The text is: a double quote, the executable, a double quote, a blank, the
// parameters as given, a blank, then a blank and each fixed argument followed by a
// blank, then the final argument.
command_line make_command_line(const QString& executable, const QString& parameters,
                               const QStringList& fixed_arguments,
                               const QString& final_argument = QString());

// True when the text in UTF-8 with its terminating zero fits buffer_bytes.
bool command_line_fits(const QString& text, std::size_t buffer_bytes);

struct spawn_request {
    std::vector<std::string> arguments;  // arguments[0] is the executable run
    std::string working_directory;       // empty: ours
    std::string output_log;              // stdout and stderr appended here; empty: /dev/null
};

struct spawn_result {
    int pid = 0;         // 0 when no process was created
    int error_code = 0;  // errno of the failed creation
    int log_error = 0;   // errno when the output log could not be opened (/dev/null used)
    bool created() const { return pid > 0; }
};

// Starts a program in a new session (its own process group): stdin /dev/null, the
// output log as stdout and stderr, no descriptor above 2, default signal handling and
// an empty signal mask, our environment. No shell is involved.
spawn_result start_process(const spawn_request& request);

// ---- Exit state of our own children ------------------------------------------------

enum class exit_state { running, exited, unknown };

struct process_exit {
    exit_state state = exit_state::unknown;
    int code = 0;          // exit code, or the signal number when signalled
    bool signalled = false;
};

// Looks at a child of ours without reaping it; unknown when it is not our child.
process_exit exit_status(int pid);

// Reaps an ended child; false when it has not ended or is not ours. Never blocks.
bool reap_process(int pid);

// ---- Process trees -------------------------------------------------------------------

// (pid, parent pid) of every process, from /proc/*/stat; empty when /proc is unreadable.
std::vector<std::pair<int, int>> process_parents();

// A process and its descendants, each held by a pidfd opened when the tree was
// collected, so ending them later cannot hit a process that took a freed pid.
class process_tree {
public:
    process_tree() = default;
    ~process_tree();
    process_tree(process_tree&& other) noexcept;
    process_tree& operator=(process_tree&& other) noexcept;
    process_tree(const process_tree&) = delete;
    process_tree& operator=(const process_tree&) = delete;

    // root and its descendants in tree order (repeated passes over the pairs, each
    // adding the processes whose parent is already in the tree). Pids <= 1 are never
    // taken. A root that leads its own process group has the group ended too.
    static process_tree collect(int root,
                                const std::vector<std::pair<int, int>>& parents);
    static process_tree collect(int root) { return collect(root, process_parents()); }

    const std::vector<int>& pids() const { return pids_; }
    bool empty() const { return pids_.empty(); }

    // SIGKILL to every process in tree order (through its pidfd; one that could not
    // be opened is skipped), then to the root's group while the root still exists.
    // Returns how many processes were signalled.
    int end_all();
    void clear();

private:
    std::vector<int> pids_;
    std::vector<int> fds_;  // -1 where the pidfd could not be opened
    int group_ = 0;         // the root's pid when it leads its own group
};

// SIGKILL to a process group; never to a group <= 1 or to our own group.
bool terminate_group(int pgid);

}  // namespace platform
