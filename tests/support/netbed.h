#pragma once
// Network namespaces of a test's own, joined by a bridge: each host is a namespace with
// one veth end on the bridge and an address of 10.231.0.0/24. Nothing is created in the
// caller's namespace; the destructor removes every namespace (and with them the links).
//
//   netbed::bed bed;                     // false ok(): not permitted (not root) or no iproute2
//   const auto a = bed.add_host();       // a.ns "nb<pid>_1", a.address "10.231.0.1"
//   e2e::manager_process m(root, args, {}, 0, netbed::bed::path(a));
#include <string>
#include <vector>

namespace netbed {

struct host {
    std::string ns;
    std::string address;
};

class bed {
public:
    bed();
    ~bed();
    bed(const bed&) = delete;
    bed& operator=(const bed&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // A new host on the bridge; empty ns when it could not be made.
    host add_host();
    // The namespace's file, for nsenter --net=.
    static std::string path(const host& h) { return "/run/netns/" + h.ns; }
    // The command line run inside the host's namespace ("ip netns exec NS ...").
    static std::vector<std::string> in_host(const host& h, std::vector<std::string> command);
    // Runs the command in the host's namespace and returns its exit code; out gets its
    // standard output and error.
    static int run_in(const host& h, const std::vector<std::string>& command, std::string* out);

private:
    bool ip(const std::vector<std::string>& args);

    std::string prefix_;
    std::string bridge_ns_;
    std::vector<std::string> namespaces_;
    int next_ = 1;
    bool ok_ = false;
    std::string error_;
};

}  // namespace netbed
