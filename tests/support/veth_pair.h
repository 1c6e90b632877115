#pragma once
// Two network namespaces joined by a veth pair, for two programs that talk over a real
// link: namespace a holds vA with 10.201.0.1/30, namespace b holds vB with 10.201.0.2/30,
// loopback up in both. Each namespace lives as long as its holder process; the link goes
// with them. Nothing is made in the test's own namespace.
//
//   veth_pair net;                                   // throws std::runtime_error
//   e2e::manager_process a(root_a, args, {}, net.holder_a());
//   pid_t sink = net.spawn_in_b({".../stream_client", "sink", ...}, root + "/sink.out");
#include <sys/types.h>

#include <string>
#include <vector>

namespace veth_pair_ {

class veth_pair {
public:
    static constexpr const char* address_a = "10.201.0.1";
    static constexpr const char* address_b = "10.201.0.2";

    veth_pair();
    ~veth_pair();
    veth_pair(const veth_pair&) = delete;
    veth_pair& operator=(const veth_pair&) = delete;

    pid_t holder_a() const { return holder_a_; }
    pid_t holder_b() const { return holder_b_; }

    // Starts a program in the holder's namespace, stdout and stderr into out_path.
    static pid_t spawn_in(pid_t holder, const std::vector<std::string>& argv,
                          const std::string& out_path);
    pid_t spawn_in_b(const std::vector<std::string>& argv, const std::string& out_path) const
    {
        return spawn_in(holder_b_, argv, out_path);
    }
    // Sends the signal and reaps the process; its exit status, -1 when it would not end.
    static int stop(pid_t pid, int signal_number, int timeout_ms = 10000);

private:
    pid_t holder_a_ = -1;
    pid_t holder_b_ = -1;
};

}  // namespace veth_pair_
