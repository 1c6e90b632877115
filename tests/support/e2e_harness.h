#pragma once
// Shared harness for tests that run the real manager binary.
//
//   e2e::temp_root root;                          // fresh dir, manager + rules files in root/bin
//   root.write_fixture("shell/manager_cfg.xml", "cfg/manager_cfg.xml");   // @ROOT@ -> root path
//   e2e::manager_process m(root, {"-c", root.path() + "/cfg/manager_cfg.xml"});
//   m.wait_output("PID:");  m.send_signal(SIGINT);  m.wait_exit();  m.exit_code();
//
// Every manager runs in a network namespace of its own (loopback up), or in a given
// holder's (netns.h tells how this works as an ordinary user), with stdin /dev/null,
// HOME and XDG_* inside the root, the root as working directory, and its stdout and
// stderr captured together. Two managers of one root share
// XDG_RUNTIME_DIR (root/run) unless told otherwise. Destruction kills what is left.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Text of a file; empty when it cannot be read.
std::string read_text(const std::string& path);
// Waits until the file holds the fragment (generous time-out against hangs).
bool wait_file_contains(const std::string& path, const std::string& fragment, int timeout_ms = 30000);
// The last non-empty line of a text.
std::string last_line(const std::string& text);
// Polls done every 50 ms until it holds; false after timeout_ms (generous, against hangs).
bool wait_for(const std::function<bool()>& done, int timeout_ms = 120000);
// How often fragment stands in text.
int count_of(const std::string& text, const std::string& fragment);
// A session dropped into an input directory (made when missing): <name>.bin of five
// bytes and the IE FSI <name>.xml listing it, written under another name and renamed.
void drop_session(const std::string& dir, const std::string& name);

class temp_root {
public:
    // A fresh temporary directory; build/manager and every file of rules_dir (the
    // rules files) are copied into root/bin. An empty rules_dir copies no rules.
    explicit temp_root(const std::string& rules_dir = std::string(TEST_FIXTURES_DIR) + "/shell");
    ~temp_root();
    temp_root(const temp_root&) = delete;
    temp_root& operator=(const temp_root&) = delete;

    const std::string& path() const { return path_; }
    std::string bin_dir() const { return path_ + "/bin"; }
    std::string manager_path() const { return bin_dir() + "/manager"; }
    std::string runtime_dir() const { return path_ + "/run"; }
    std::string home_dir() const { return path_ + "/home"; }

    // Writes text to a path relative to the root (parent directories made), every
    // "@ROOT@" replaced by the root path and every key of vars by its value.
    // Returns the absolute path.
    std::string write_file(const std::string& relative, const std::string& text,
                           const std::map<std::string, std::string>& vars = {}) const;
    // The same with the text of a file under tests/fixtures.
    std::string write_fixture(const std::string& fixture, const std::string& relative,
                              const std::map<std::string, std::string>& vars = {}) const;

private:
    std::string path_;
};

class manager_process {
public:
    // Starts root's manager with the arguments; runtime_dir empty means root/run. With a
    // net_holder the manager runs in that process's network namespace instead of a new one.
    manager_process(const temp_root& root, std::vector<std::string> args = {},
                    std::string runtime_dir = {}, pid_t net_holder = 0);
    ~manager_process();
    manager_process(const manager_process&) = delete;
    manager_process& operator=(const manager_process&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int signal_number) const;
    // A regular stop: Ctrl-C, then the exit; the test fails when the manager does not
    // exit or a signal ended it.
    void stop_regularly();
    // Waits for the exit; false on time-out (the process keeps running).
    bool wait_exit(int timeout_ms = 60000);
    bool exited() const { return done_; }
    // The exit code after a normal exit, else -1.
    int exit_code() const { return code_; }
    // The signal that ended the process, else 0.
    int term_signal() const { return signal_; }
    // Everything written to stdout and stderr so far.
    std::string output() const;
    bool wait_output(const std::string& fragment, int timeout_ms = 30000) const;
    // Waits until a control event would start the manager's stop (its control thread
    // is named "control-armed"); false when it exits first or on time-out.
    bool wait_armed(int timeout_ms = 60000) const;
    // Waits until the output pipe has been read to its end (after the exit).
    bool wait_output_closed(int timeout_ms = 5000) const;

private:
    void reap(int status);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool done_ = false;
    int code_ = -1;
    int signal_ = 0;
    mutable std::mutex lock_;
    std::string output_;
    std::atomic<bool> output_closed_{false};
    std::atomic<bool> stop_reading_{false};
    std::thread reader_;
};

// Runs the manager to its end: exit code (or -signal) and its output.
struct run_result {
    int code = -1;
    std::string output;
};
run_result run_manager(const temp_root& root, const std::vector<std::string>& args,
                       int timeout_ms = 60000);

}  // namespace e2e
