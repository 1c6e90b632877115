#pragma once
// Network namespaces of a test's own, joined by a bridge: each host is a namespace with
// one veth end on the bridge and an address of 10.231.0.0/24, loopback up. Every
// namespace lives as long as its holder process; the destructor ends them, and the
// links go with them. Nothing is made in the test's own namespace. As an ordinary user
// it works inside the test's user namespace (netns::enter_user_namespace).
//
//   netbed::bed bed;                     // ok() false: not permitted, or no iproute2
//   const auto a = bed.add_host();       // a.holder, a.address "10.231.0.1"
//   e2e::manager_process m(root, args, {}, a.holder);
//   netbed::bed::run_in(a, {"exchange_peer", ...}, &out);
//   bed.set_port(a, false);              // a cut link, until set_port(a, true)
#include <sys/types.h>

#include <string>
#include <vector>

namespace netbed {

struct host {
    pid_t holder = -1;  // -1: not made
    std::string address;
    std::string link;  // its veth end inside its namespace
    std::string port;  // the other end, on the bridge
};

class bed {
public:
    bed();
    ~bed();
    bed(const bed&) = delete;
    bed& operator=(const bed&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // A new host on the bridge; holder -1 when it could not be made (see error()).
    host add_host();
    // Sets the host's bridge port down or up: its link stays up inside, nothing passes.
    bool set_port(const host& h, bool up);
    // Limits what the bridge passes to the host to that many Mbit/s; 0 lifts the limit.
    bool limit_port(const host& h, int mbit);
    // The command line that runs the command inside the host's namespace.
    static std::vector<std::string> in_host(const host& h, std::vector<std::string> command);
    // Runs the command in the host's namespace to its end and returns its exit code; out
    // gets its standard output and error.
    static int run_in(const host& h, const std::vector<std::string>& command, std::string* out);

private:
    bool in(pid_t holder, const std::vector<std::string>& command);
    pid_t hold_namespace();

    pid_t bridge_ = -1;
    std::vector<pid_t> holders_;
    int next_ = 1;
    bool ok_ = false;
    std::string error_;
};

}  // namespace netbed
