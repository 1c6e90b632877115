#include "netbed.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace netbed {

namespace {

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

int run_command(const std::vector<std::string>& command, std::string* out)
{
    std::string line;
    for (const auto& part : command)
        line += quoted(part) + " ";
    line += "2>&1";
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

}  // namespace

bed::bed() : prefix_("nb" + std::to_string(::getpid()) + "_")
{
    bridge_ns_ = prefix_ + "br";
    ok_ = ip({"netns", "add", bridge_ns_});
    if (!ok_)
        return;
    namespaces_.push_back(bridge_ns_);
    ok_ = ip({"-n", bridge_ns_, "link", "add", "br0", "type", "bridge"}) &&
          ip({"-n", bridge_ns_, "link", "set", "br0", "up"});
}

bed::~bed()
{
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
        run_command({"ip", "netns", "delete", *it}, nullptr);
}

bool bed::ip(const std::vector<std::string>& args)
{
    std::vector<std::string> command{"ip"};
    command.insert(command.end(), args.begin(), args.end());
    std::string out;
    if (run_command(command, &out) == 0)
        return true;
    error_ = "ip";
    for (const auto& a : args)
        error_ += " " + a;
    error_ += ": " + out;
    return false;
}

host bed::add_host()
{
    if (!ok_)
        return {};
    const int n = next_++;
    host h;
    h.ns = prefix_ + std::to_string(n);
    h.address = "10.231.0." + std::to_string(n);
    const std::string inside = "vh" + std::to_string(n);
    const std::string outside = "vb" + std::to_string(n);
    if (!ip({"netns", "add", h.ns}))
        return {};
    namespaces_.push_back(h.ns);
    if (!ip({"-n", h.ns, "link", "set", "lo", "up"}) ||
        !ip({"link", "add", inside, "netns", h.ns, "type", "veth", "peer", "name", outside,
             "netns", bridge_ns_}) ||
        !ip({"-n", bridge_ns_, "link", "set", outside, "master", "br0", "up"}) ||
        !ip({"-n", h.ns, "addr", "add", h.address + "/24", "dev", inside}) ||
        !ip({"-n", h.ns, "link", "set", inside, "up"}))
        return {};
    return h;
}

std::vector<std::string> bed::in_host(const host& h, std::vector<std::string> command)
{
    std::vector<std::string> full{"ip", "netns", "exec", h.ns};
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

int bed::run_in(const host& h, const std::vector<std::string>& command, std::string* out)
{
    return run_command(in_host(h, command), out);
}

}  // namespace netbed
