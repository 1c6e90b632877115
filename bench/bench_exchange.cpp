#include "bench/bench_exchange.h"

#include "bench/bench_clock.h"
#include "bench/bench_manager.h"
#include "bench/bench_session.h"
#include "bench/bench_veth.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace bench {

namespace {

constexpr int copy_port = 30111;
constexpr int copy_connections = 2;  // as the managers' countconnections

// A fresh root, removed at the end unless kept.
struct scoped_root {
    bench_root root;
    bool keep;
    scoped_root(const exchange_options& o) : root(make_root(o.tmp, o.build)), keep(o.keep) {}
    ~scoped_root()
    {
        if (keep)
            std::fprintf(stderr, "bench: kept %s\n", root.root.c_str());
        else
            remove_root(root);
    }
};

std::string start(manager_run& m, int connections, const exchange_options& o)
{
    std::string why;
    if (!m.start(why))
        return why;
    if (!m.wait_armed(o.start_s * 1000))
        return m.running() ? "the manager did not finish its start within " + std::to_string(o.start_s) + " s"
                           : "the manager ended at its start (code " + std::to_string(m.exit_code()) +
                                 "): " + last_line(m.console_tail());
    if (connections > 0 && !m.wait_connections(connections, o.start_s * 1000))
        std::fprintf(stderr, "bench: only %d of %d handler connections after %d s; going on\n",
                     m.handler_connections(), connections, o.start_s);
    return {};
}

int session_files(const std::string& dir)
{
    const tree_count c = count_tree(dir);
    return c.fsi + c.docs;
}

std::string value_after(const std::string& text, const std::string& key)
{
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + key.size();
    const std::size_t end = text.find_first_of(" \n", from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

exchange_run run_exchange(const exchange_options& o, int count, std::size_t size, int maxresiveseans)
{
    exchange_run t;
    bench_veth link;
    if (!link.ok()) {
        t.note = "no veth pair: " + link.error();
        return t;
    }
    scoped_root a(o), b(o);
    pipeline_shape sender, receiver;
    sender.exchange = exchange_role::sender;
    receiver.exchange = exchange_role::receiver;
    receiver.maxresiveseans = maxresiveseans;
    write_config(a.root, 0, sender);
    write_config(b.root, o.amount, receiver);
    write_sessions(a.root.stage, "e", 0, count, size);
    manager_run mb(b.root, link.holder_b());
    manager_run ma(a.root, link.holder_a());
    if (std::string why = start(mb, 2 * o.amount, o); !why.empty()) {
        t.note = "B: " + why;
        return t;
    }
    if (std::string why = start(ma, 0, o); !why.empty()) {
        t.note = "A: " + why;
        return t;
    }
    const auto t0 = clock_type::now();
    move_sessions(a.root.stage, a.root.in);
    const int mark10 = std::max(1, count / 10), mark90 = std::max(1, count - count / 10);
    double at10 = -1, at90 = -1, first = -1, arrived = -1;
    int last_out = -1, last_left = -1;
    auto moved = clock_type::now();
    for (;;) {
        const int out = count_tree(b.root.out).fsi;
        const int at_b = session_files(b.root.data);
        const int left = session_files(a.root.in) + session_files(a.root.data) + at_b;
        const double now = seconds_since(t0);
        if (first < 0 && (out > 0 || at_b > 0))
            first = now;
        if (at10 < 0 && out >= mark10)
            at10 = now;
        if (at90 < 0 && out >= mark90)
            at90 = now;
        if (arrived < 0 && out >= count && at_b == 0)
            arrived = now;
        if (out >= count && left == 0) {
            t.done = true;
            t.seconds = arrived;
            t.emptied = now;
            break;
        }
        if (out != last_out || left != last_left) {
            last_out = out;
            last_left = left;
            moved = clock_type::now();
        }
        std::string why;
        if (!ma.running() || !mb.running())
            why = std::string(ma.running() ? "B" : "A") + " exited";
        else if (seconds_since(moved) > o.stall_s)
            why = "time-out: nothing moved for " + std::to_string(o.stall_s) + " s";
        else if (now > o.cap_s)
            why = "time-out after " + std::to_string(o.cap_s) + " s";
        if (!why.empty()) {
            t.note = why + "; " + std::to_string(out) + " of " + std::to_string(count) + " in B's output, " +
                     std::to_string(left) + " files still in A's input or either archive, " +
                     std::to_string(count_tree(a.root.err).fsi + count_tree(b.root.err).fsi) +
                     " FSIs in error directories";
            break;
        }
        sleep_ms(count <= 1000 ? 20 : 50);
    }
    t.peak_a_mb = ma.peak_rss_kb() / 1024.0;
    t.peak_b_mb = mb.peak_rss_kb() / 1024.0;
    ma.stop(120000);
    mb.stop(120000);
    if (!t.done)
        return t;
    t.first = first;
    t.rate = t.seconds > first ? count / (t.seconds - first) : count / t.seconds;
    const int between = mark90 - mark10;
    t.steady = between > 0 && at90 > at10 ? between / (at90 - at10) : t.rate;
    t.mib_per_s = t.rate * double(size + fsi_text("e000000", size).size()) / (1u << 20);
    char first_text[32];
    std::snprintf(first_text, sizeof first_text, "%.2f", first);
    t.note = verify_sessions(b.root.out, "e", count, size).text(count) + "; the first file at B " + first_text +
             " s after the files were put in";
    char lag[32];
    std::snprintf(lag, sizeof lag, "%.2f", t.emptied - t.seconds);
    t.note += std::string("; A's archive empty ") + lag + " s after the last arrival";
    return t;
}

copy_run run_copy_floor(const exchange_options& o, int count, std::size_t size)
{
    copy_run t;
    bench_veth link;
    if (!link.ok()) {
        t.note = "no veth pair: " + link.error();
        return t;
    }
    std::string dir = o.tmp + "/bench-copy-XXXXXX";
    if (!mkdtemp(dir.data())) {
        t.note = "mkdtemp failed under " + o.tmp;
        return t;
    }
    write_sessions(dir + "/from", "e", 0, count, size);
    const std::string floor = o.build + "/bench_floor";
    const pid_t receiver =
        bench_veth::spawn_in(link.holder_b(),
                             {floor, "--copy-receive", std::to_string(copy_port), "--dir", dir + "/to", "--files",
                              std::to_string(2 * count), "--connections", std::to_string(copy_connections)},
                             dir + "/receiver.txt");
    const pid_t sender = bench_veth::spawn_in(
        link.holder_a(),
        {floor, "--copy-send", bench_veth::address_b, "--port", std::to_string(copy_port), "--dir", dir + "/from",
         "--connections", std::to_string(copy_connections)},
        dir + "/sender.txt");
    const int sent = bench_veth::wait_exit(sender, o.cap_s * 1000);
    const int received = bench_veth::wait_exit(receiver, sent == 0 ? o.stall_s * 1000 : 1000);
    std::string out;
    read_file(dir + "/receiver.txt", out);
    if (sent != 0 || received != 0) {
        std::string sender_out;
        read_file(dir + "/sender.txt", sender_out);
        t.note = "the copy failed (sender " + std::to_string(sent) + ", receiver " + std::to_string(received) +
                 "): " + last_line(sender_out + "\n" + out);
    } else {
        t.seconds = std::atof(value_after(out, "seconds=").c_str());
        t.mib_per_s = std::atof(value_after(out, "rate=").c_str());
        t.done = t.seconds > 0;
        t.note = verify_sessions(dir + "/to", "e", count, size).text(count);
    }
    if (o.keep) {
        std::fprintf(stderr, "bench: kept %s\n", dir.c_str());
    } else {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    return t;
}

}  // namespace bench
