#include "bench/bench_veth.h"

#include "bench/bench_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace bench {

namespace {

std::string namespace_of(const std::string& process)
{
    char link[256] = {};
    const ssize_t n = readlink(("/proc/" + process + "/ns/net").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// A child that only holds a new network namespace; it dies with the benchmark.
pid_t hold_namespace(std::string& why)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent || !private_network())
            _exit(1);
        for (;;)
            pause();
    }
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    const std::string own = namespace_of("self");
    for (int i = 0; i < 500; ++i) {
        const std::string ns = namespace_of(std::to_string(pid));
        if (!ns.empty() && ns != own)
            return pid;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            why = "no network namespace of its own (unshare)";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    why = "the namespace holder did not start";
    return -1;
}

}  // namespace

bench_veth::bench_veth()
{
    holder_a_ = hold_namespace(error_);
    if (holder_a_ > 0)
        holder_b_ = hold_namespace(error_);
    if (holder_b_ <= 0)
        return;
    const std::string b = std::to_string(holder_b_);
    ok_ = run_in(holder_a_, {"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", b}) &&
          run_in(holder_a_, {"ip", "addr", "add", std::string(address_a) + "/30", "dev", "va"}) &&
          run_in(holder_a_, {"ip", "link", "set", "va", "up"}) &&
          run_in(holder_b_, {"ip", "addr", "add", std::string(address_b) + "/30", "dev", "vb"}) &&
          run_in(holder_b_, {"ip", "link", "set", "vb", "up"});
}

bench_veth::~bench_veth()
{
    for (const pid_t pid : {holder_a_, holder_b_})
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
}

bool bench_veth::enter(pid_t holder)
{
    const int fd = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

pid_t bench_veth::spawn_in(pid_t holder, const std::vector<std::string>& argv, const std::string& out_path)
{
    std::vector<std::string> args = argv;
    std::vector<char*> c;
    for (std::string& a : args)
        c.push_back(a.data());
    c.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = out_path.empty() ? open("/dev/null", O_WRONLY)
                                         : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || !enter(holder))
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvp(c[0], c.data());
        _exit(127);
    }
    return pid;
}

int bench_veth::wait_exit(pid_t pid, int timeout_ms)
{
    if (pid <= 0)
        return -1;
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

bool bench_veth::run_in(pid_t holder, const std::vector<std::string>& argv)
{
    if (wait_exit(spawn_in(holder, argv, std::string()), 10000) == 0)
        return true;
    std::string command;
    for (const std::string& a : argv)
        command += (command.empty() ? "" : " ") + a;
    error_ = "failed: " + command;
    return false;
}

}  // namespace bench
