#pragma once
// Two network namespaces of the benchmark's own joined by a veth pair: a holds va with
// 10.203.0.1/30, b holds vb with 10.203.0.2/30, loopback up in both. Each namespace lives
// as long as its holder process (ended by the destructor); the link goes with them.
// Nothing is made in the benchmark's own namespace. Needs `ip` (iproute2); as an ordinary
// user call enter_user_namespace first.
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class bench_veth {
public:
    static constexpr const char* address_a = "10.203.0.1";
    static constexpr const char* address_b = "10.203.0.2";

    bench_veth();
    ~bench_veth();
    bench_veth(const bench_veth&) = delete;
    bench_veth& operator=(const bench_veth&) = delete;

    // False, with the reason in error(), when the namespaces or the link could not be made.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    pid_t holder_a() const { return holder_a_; }
    pid_t holder_b() const { return holder_b_; }

    // Starts a program (searched in PATH) in the holder's namespace, its output into
    // out_path (or /dev/null when empty); -1 when it cannot be started.
    static pid_t spawn_in(pid_t holder, const std::vector<std::string>& argv, const std::string& out_path);
    // Moves the calling thread, or a child between fork and exec, into the holder's namespace.
    static bool enter(pid_t holder);
    // Waits for the process; its exit code, or -1 when it did not end by itself within
    // timeout_ms (then it is killed).
    static int wait_exit(pid_t pid, int timeout_ms);

private:
    bool run_in(pid_t holder, const std::vector<std::string>& argv);

    pid_t holder_a_ = -1;
    pid_t holder_b_ = -1;
    bool ok_ = false;
    std::string error_;
};

}  // namespace bench
