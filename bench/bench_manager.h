#pragma once
// A bench root with a manager copy, its configuration and its directories, and the
// manager process run in a network namespace of its own (the handler ports are fixed).
#include <sys/types.h>

#include <string>

namespace bench {

struct bench_root {
    std::string root;   // fresh temporary directory
    std::string bin;    // manager, test_handler, configuration and rules files
    std::string data;   // rootdir: the archive
    std::string err;    // errordir
    std::string log;    // logdir
    std::string in;     // the input directory
    std::string stage;  // sessions prepared beside the input directory
    std::string out;    // the rule's output directory
    std::string home;
    std::string run;    // XDG_RUNTIME_DIR: the single-instance lock stays inside the root
};

// Makes a fresh root under parent and copies build/manager and build/test_handler into it.
bench_root make_root(const std::string& parent, const std::string& build_dir);
void remove_root(const bench_root& root);
// Writes manager_cfg.xml and the rules files: input -> queue "work" (amount handler
// modules, buffersize 100, return code 0) -> one directory rule -> out. A net_port other
// than 0 adds a network input on 127.0.0.1 at that port, feeding the same queue.
void write_config(const bench_root& root, int amount, int net_port = 0);
// The manager's part in an exchange between two managers (domain "bench", periodsend 1):
// a sender's queues are remote (no modules) and offer their sessions; a receiver takes
// offered sessions into its queues of the same names.
enum class exchange_role { none, sender, receiver };
// The pipeline's shape: queues side by side, each with its input directory (queue_input),
// or one queue whose sessions pass a second queue before the output directory.
struct pipeline_shape {
    int queues = 1;
    bool through_second = false;
    std::string input_dir;  // for one queue: an input directory elsewhere (another filesystem)
    exchange_role exchange = exchange_role::none;
    int maxresiveseans = 300;
    int logstatperiod = 180;
};
// The configuration down to and with EXCHANGE: the rest (INPUTS, PROCESSES) is the caller's.
std::string config_head(const bench_root& root, const pipeline_shape& shape);
void write_config(const bench_root& root, int amount, const pipeline_shape& shape);
// The input directory of queue k: the root's input directory for one queue, else a folder in it.
std::string queue_input(const bench_root& root, const pipeline_shape& shape, int k);

// Moves every file of from into to: documents first, FSIs last.
void move_sessions(const std::string& from, const std::string& to);

// Session files under a directory, recursively.
struct tree_count {
    int fsi = 0;   // *.fsi.xml
    int docs = 0;  // *.bin
};
tree_count count_tree(const std::string& dir);

class manager_run {
public:
    // net_holder: a process whose network namespace the manager joins; else one of its own.
    explicit manager_run(const bench_root& root, pid_t net_holder = -1);
    ~manager_run();
    manager_run(const manager_run&) = delete;
    manager_run& operator=(const manager_run&) = delete;

    // Starts the manager; false with the reason.
    bool start(std::string& why);
    bool running();
    // Waits until the control thread is armed (the start is done); false on exit or time-out.
    bool wait_armed(int timeout_ms);
    // Handler connections established on the manager's side (two per module).
    int handler_connections() const;
    bool wait_connections(int count, int timeout_ms);
    pid_t pid() const { return pid_; }
    long threads() const;      // Threads
    long open_files() const;   // entries of /proc/PID/fd
    long rss_kb() const;       // VmRSS
    long peak_rss_kb() const;  // VmHWM
    // User and system time of all its threads so far, in seconds; -1 when unknown.
    double cpu_seconds() const;
    // SIGINT and wait; SIGKILL after the time-out. True when it ended by itself.
    bool stop(int timeout_ms);
    int exit_code() const { return code_; }
    std::string console_tail(std::size_t bytes = 2000) const;

private:
    void reap(int status);
    void kill_handlers() const;

    bench_root root_;
    pid_t net_holder_ = -1;
    pid_t pid_ = -1;
    bool done_ = false;
    int code_ = -1;
};

}  // namespace bench
