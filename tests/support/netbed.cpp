#include "netbed.h"

#include "netns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

namespace netbed {

namespace {

std::string namespace_of(pid_t pid)
{
    char link[256] = {};
    const std::string path =
        pid == 0 ? "/proc/self/ns/net" : "/proc/" + std::to_string(pid) + "/ns/net";
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

std::string quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// tc lives in the system folders, which an ordinary user's PATH may leave out.
std::string traffic_control()
{
    for (const char* path : {"/usr/sbin/tc", "/sbin/tc"})
        if (::access(path, X_OK) == 0)
            return path;
    return "tc";
}

int run_command(const std::vector<std::string>& command, std::string* out)
{
    std::string line;
    for (const auto& part : command)
        line += quoted(part) + " ";
    line += "</dev/null 2>&1";
    FILE* p = ::popen(line.c_str(), "r");
    if (!p)
        return -1;
    std::array<char, 4096> buf;
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        if (out)
            out->append(buf.data(), n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void end(pid_t pid)
{
    if (pid <= 1)
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

bed::bed()
{
    if (!netns::enter_user_namespace(&error_))
        return;
    bridge_ = hold_namespace();
    ok_ = bridge_ > 0 && in(bridge_, {"ip", "link", "set", "lo", "up"}) &&
          in(bridge_, {"ip", "link", "add", "br0", "type", "bridge"}) &&
          in(bridge_, {"ip", "link", "set", "br0", "up"});
}

bed::~bed()
{
    for (pid_t h : holders_)
        end(h);
}

pid_t bed::hold_namespace()
{
    const std::string own = namespace_of(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execlp("unshare", "unshare", "--net", "sleep", "100000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        error_ = "fork failed";
        return -1;
    }
    holders_.push_back(pid);
    for (int i = 0; i < 500; ++i) {
        const std::string ns = namespace_of(pid);
        if (!ns.empty() && ns != own)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "no network namespace (unshare --net)";
    return -1;
}

bool bed::in(pid_t holder, const std::vector<std::string>& command)
{
    std::string out;
    host h;
    h.holder = holder;
    if (run_in(h, command, &out) == 0)
        return true;
    error_.clear();
    for (const auto& c : command)
        error_ += c + " ";
    error_ += ": " + out;
    return false;
}

host bed::add_host()
{
    if (!ok_)
        return {};
    const int n = next_++;
    host h;
    h.holder = hold_namespace();
    if (h.holder < 0)
        return {};
    h.address = "10.231.0." + std::to_string(n);
    const std::string inside = "vh" + std::to_string(n);
    const std::string outside = "vb" + std::to_string(n);
    if (!in(bridge_, {"ip", "link", "add", inside, "type", "veth", "peer", "name", outside}) ||
        !in(bridge_, {"ip", "link", "set", inside, "netns", std::to_string(h.holder)}) ||
        !in(bridge_, {"ip", "link", "set", outside, "master", "br0", "up"}) ||
        !in(h.holder, {"ip", "link", "set", "lo", "up"}) ||
        !in(h.holder, {"ip", "addr", "add", h.address + "/24", "dev", inside}) ||
        !in(h.holder, {"ip", "link", "set", inside, "up"}))
        return {};
    h.link = inside;
    h.port = outside;
    return h;
}

bool bed::set_port(const host& h, bool up)
{
    return ok_ && !h.port.empty() && in(bridge_, {"ip", "link", "set", h.port, up ? "up" : "down"});
}

bool bed::limit_port(const host& h, int mbit)
{
    if (!ok_ || h.port.empty())
        return false;
    if (mbit == 0)
        return in(bridge_, {traffic_control(), "qdisc", "del", "dev", h.port, "root"});
    return in(bridge_, {traffic_control(), "qdisc", "replace", "dev", h.port, "root", "tbf", "rate",
                        std::to_string(mbit) + "mbit", "burst", "256kb", "latency", "20ms"});
}

std::vector<std::string> bed::in_host(const host& h, std::vector<std::string> command)
{
    command.insert(command.begin(),
                   {"nsenter", "--net=/proc/" + std::to_string(h.holder) + "/ns/net"});
    return command;
}

int bed::run_in(const host& h, const std::vector<std::string>& command, std::string* out)
{
    return run_command(in_host(h, command), out);
}

}  // namespace netbed
