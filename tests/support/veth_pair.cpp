#include "veth_pair.h"

#include "netns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace veth_pair_ {

namespace {

std::string namespace_of(pid_t pid)
{
    char link[256] = {};
    const std::string path = pid == 0 ? "/proc/self/ns/net" : "/proc/" + std::to_string(pid) + "/ns/net";
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

pid_t start(const std::vector<std::string>& argv, const std::string& out_path)
{
    std::vector<std::string> args = argv;
    std::vector<char*> c_argv;
    for (auto& a : args)
        c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = out_path.empty() ? ::open("/dev/null", O_WRONLY)
                                         : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvp(c_argv[0], c_argv.data());
        ::_exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

// Runs a command to its end; true when it exits with 0.
bool run(const std::vector<std::string>& argv)
{
    const pid_t pid = start(argv, std::string());
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that only holds a new network namespace.
pid_t hold_namespace()
{
    const std::string own = namespace_of(0);
    const pid_t pid = start({"unshare", "--net", "sleep", "100000"}, std::string());
    for (int i = 0; i < 500; ++i) {
        const std::string ns = namespace_of(pid);
        if (!ns.empty() && ns != own)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    veth_pair::stop(pid, SIGKILL);
    throw std::runtime_error("no network namespace (unshare --net)");
}

std::vector<std::string> in_namespace(pid_t holder, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + std::to_string(holder) + "/ns/net"});
    return argv;
}

}  // namespace

veth_pair::veth_pair()
{
    std::string why;
    if (!netns::enter_user_namespace(&why))
        throw std::runtime_error("no user namespace: " + why);
    holder_a_ = hold_namespace();
    try {
        holder_b_ = hold_namespace();
        const std::string b = std::to_string(holder_b_);
        const bool ok =
            run(in_namespace(holder_a_, {"ip", "link", "add", "vA", "type", "veth", "peer", "name", "vB", "netns", b})) &&
            run(in_namespace(holder_a_, {"ip", "addr", "add", std::string(address_a) + "/30", "dev", "vA"})) &&
            run(in_namespace(holder_a_, {"ip", "link", "set", "vA", "up"})) &&
            run(in_namespace(holder_a_, {"ip", "link", "set", "lo", "up"})) &&
            run(in_namespace(holder_b_, {"ip", "addr", "add", std::string(address_b) + "/30", "dev", "vB"})) &&
            run(in_namespace(holder_b_, {"ip", "link", "set", "vB", "up"})) &&
            run(in_namespace(holder_b_, {"ip", "link", "set", "lo", "up"}));
        if (!ok)
            throw std::runtime_error("the veth pair could not be set up");
    } catch (...) {
        stop(holder_a_, SIGKILL);
        if (holder_b_ > 0)
            stop(holder_b_, SIGKILL);
        throw;
    }
}

veth_pair::~veth_pair()
{
    stop(holder_a_, SIGKILL);
    stop(holder_b_, SIGKILL);
}

pid_t veth_pair::spawn_in(pid_t holder, const std::vector<std::string>& argv,
                          const std::string& out_path)
{
    return start(in_namespace(holder, argv), out_path);
}

int veth_pair::stop(pid_t pid, int signal_number, int timeout_ms)
{
    if (pid <= 1)
        return -1;
    ::kill(pid, signal_number);
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return -1;
}

}  // namespace veth_pair_
