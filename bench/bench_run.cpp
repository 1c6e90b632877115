// Runs the benchmark: pipeline throughput, the single-threaded floor, the backlog
// drain and memory per waiting session, idle latency, idle network connections; prints one table and writes
// it as CSV. Never fails on a figure: a phase that cannot finish says why.
//
//   bench_run --build DIR [--sessions N] [--backlog-small N] [--backlog-large N]
//             [--latency-runs N] [--connections N] [--repeat N] [--phases LIST] [--tmp DIR] ...
#include "bench/bench_manager.h"
#include "bench/bench_namespace.h"
#include "bench/bench_report.h"
#include "bench/bench_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using bench::bench_root;
using bench::manager_run;
using bench::fixed;
using clock_type = std::chrono::steady_clock;

namespace {

struct options {
    std::string build;
    std::string tmp;
    std::string csv_dir;
    int sessions = 20000;
    int backlog_small = 1000;
    int backlog_large = 20000;
    int latency_runs = 5;
    int connections = 1000;  // idle network connections held open at once
    int repeat = 3;
    int short_run_s = 60;  // a run longer than this is not repeated
    int stall_s = 60;      // give up when nothing moved for this long
    int cap_s = 900;       // and in any case after this long per wait
    int start_s = 60;      // manager start and handler connections
    int amount = 4;
    std::set<std::string> phases{"throughput", "floor", "backlog", "latency", "connections"};
    bool keep = false;
};

const char* const usage =
    "usage: bench_run --build DIR [options]\n"
    "  --sessions N        throughput and floor sessions (default 20000)\n"
    "  --backlog-small N   smaller backlog (default 1000)\n"
    "  --backlog-large N   larger backlog (default 20000)\n"
    "  --latency-runs N    idle latency samples (default 5)\n"
    "  --connections N     idle network connections held open (default 1000)\n"
    "  --repeat N          runs per figure when a run is short (default 3)\n"
    "  --short S           a run longer than S seconds is not repeated (default 60)\n"
    "  --stall S           give up a wait when nothing moved for S seconds (default 60)\n"
    "  --cap S             give up any single wait after S seconds (default 900)\n"
    "  --phases LIST       comma list of throughput,floor,backlog,latency,connections\n"
    "                      (default all)\n"
    "  --tmp DIR           parent of the temporary roots (default $TMPDIR or /var/tmp)\n"
    "  --csv-dir DIR       where the CSV goes (default <build>/bench)\n"
    "  --keep              keep the temporary roots\n";

void progress(const std::string& text)
{
    std::fprintf(stderr, "bench: %s\n", text.c_str());
    std::fflush(stderr);
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool parse_options(int argc, char** argv, options& o)
{
    std::map<std::string, int*> numbers{
        {"--sessions", &o.sessions}, {"--backlog-small", &o.backlog_small}, {"--backlog-large", &o.backlog_large},
        {"--latency-runs", &o.latency_runs}, {"--connections", &o.connections}, {"--repeat", &o.repeat},
        {"--short", &o.short_run_s},
        {"--stall", &o.stall_s}, {"--cap", &o.cap_s}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            o.keep = true;
            continue;
        }
        if (arg == "-h" || arg == "--help" || i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (numbers.count(arg)) {
            *numbers[arg] = std::atoi(value.c_str());
            if (*numbers[arg] < 1)
                return false;
        } else if (arg == "--build") {
            o.build = value;
        } else if (arg == "--tmp") {
            o.tmp = value;
        } else if (arg == "--csv-dir") {
            o.csv_dir = value;
        } else if (arg == "--phases") {
            o.phases.clear();
            std::istringstream list(value);
            for (std::string phase; std::getline(list, phase, ',');)
                o.phases.insert(phase);
        } else {
            return false;
        }
    }
    if (o.build.empty())
        return false;
    if (o.tmp.empty())
        o.tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
    if (o.csv_dir.empty())
        o.csv_dir = o.build + "/bench";
    return true;
}

// ---- waiting for sessions ------------------------------------------------------

struct drain_result {
    bool done = false;
    int arrived = 0;     // FSIs in the output directory
    int in_archive = 0;  // session files still in the archive
    int in_errors = 0;   // FSIs in the error directories
    double seconds = 0;  // from t0 until done (or until given up)
    double first = -1;   // first measured arrival, seconds from t0
    double at10 = -1;    // 10 % and 90 % of the measured sessions arrived
    double at90 = -1;
    std::string why;     // why it was given up
};

// Waits until the output directory holds `total` FSIs (of which the last `measured`
// are the ones timed) and the archive holds no session file.
drain_result wait_drain(const bench_root& r, manager_run& m, int total, int measured,
                        clock_type::time_point t0, int poll_ms, const options& o)
{
    drain_result d;
    const int base = total - measured;
    const int mark10 = base + std::max(1, measured / 10);
    const int mark90 = base + std::max(1, measured - measured / 10);
    int last_arrived = -1, last_archive = -1;
    auto last_move = clock_type::now();
    for (;;) {
        const bench::tree_count out = bench::count_tree(r.out);
        const bench::tree_count archive = bench::count_tree(r.data);
        const double now = seconds_since(t0);
        d.arrived = out.fsi;
        d.in_archive = archive.fsi + archive.docs;
        if (d.first < 0 && out.fsi > base)
            d.first = now;
        if (d.at10 < 0 && out.fsi >= mark10)
            d.at10 = now;
        if (d.at90 < 0 && out.fsi >= mark90)
            d.at90 = now;
        if (out.fsi >= total && d.in_archive == 0) {
            d.done = true;
            d.seconds = now;
            break;
        }
        if (out.fsi != last_arrived || d.in_archive != last_archive) {
            last_arrived = out.fsi;
            last_archive = d.in_archive;
            last_move = clock_type::now();
        }
        if (!m.running()) {
            d.why = "the manager exited (code " + std::to_string(m.exit_code()) + ")";
            break;
        }
        if (seconds_since(last_move) > o.stall_s) {
            d.why = "time-out: nothing moved for " + std::to_string(o.stall_s) + " s";
            break;
        }
        if (now > o.cap_s) {
            d.why = "time-out after " + std::to_string(o.cap_s) + " s";
            break;
        }
        sleep_ms(poll_ms);
    }
    if (!d.done) {
        d.seconds = seconds_since(t0);
        d.in_errors = bench::count_tree(r.err).fsi;
        d.why += "; " + std::to_string(std::max(0, d.arrived - base)) + " of " + std::to_string(measured) +
                 " arrived, " + std::to_string(d.in_archive) + " files still in the archive, " +
                 std::to_string(d.in_errors) + " FSIs in error directories";
    }
    return d;
}

// Waits until the input directory is empty and the archive holds `count` FSIs.
bool wait_intake(const bench_root& r, manager_run& m, int count, const options& o, std::string& why)
{
    const auto t0 = clock_type::now();
    auto last_move = t0;
    int last = -1;
    for (;;) {
        const int in = bench::count_tree(r.in).fsi;
        const int archive = bench::count_tree(r.data).fsi;
        if (in == 0 && archive >= count)
            return true;
        if (archive != last) {
            last = archive;
            last_move = clock_type::now();
        }
        if (!m.running() || seconds_since(last_move) > o.stall_s || seconds_since(t0) > o.cap_s) {
            why = (m.running() ? "time-out" : "the manager exited") + std::string(": ") + std::to_string(archive) +
                  " of " + std::to_string(count) + " in the archive, " + std::to_string(in) + " left in the input";
            return false;
        }
        sleep_ms(100);
    }
}

// ---- checking what arrived -----------------------------------------------------

struct verify_result {
    int ok = 0, missing = 0, duplicated = 0, differ = 0;
    std::string text(int count) const
    {
        if (ok == count)
            return "all " + std::to_string(count) + " arrived once, byte-identical";
        return std::to_string(ok) + " of " + std::to_string(count) + " intact (missing " + std::to_string(missing) +
               ", twice " + std::to_string(duplicated) + ", differing " + std::to_string(differ) + ")";
    }
};

void collect(const std::string& dir, std::map<std::string, std::vector<std::string>>& files)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec))
            files[it->path().filename().string()].push_back(it->path().string());
}

verify_result verify_sessions(const std::string& out, const std::string& prefix, int count)
{
    std::map<std::string, std::vector<std::string>> files;
    collect(out, files);
    verify_result v;
    for (int i = 0; i < count; ++i) {
        const std::string name = bench::session_name(prefix, i);
        const auto fsi = files.find(bench::fsi_file(name));
        const auto doc = files.find(bench::doc_file(name));
        if (fsi == files.end() || doc == files.end()) {
            ++v.missing;
            continue;
        }
        if (fsi->second.size() != 1 || doc->second.size() != 1) {
            ++v.duplicated;
            continue;
        }
        std::string fsi_text, doc_text;
        if (!bench::read_file(fsi->second[0], fsi_text) || !bench::read_file(doc->second[0], doc_text) ||
            fsi_text != bench::fsi_text(name) || doc_text != bench::doc_bytes(name)) {
            ++v.differ;
            continue;
        }
        ++v.ok;
    }
    return v;
}

// ---- the manager around a phase ----------------------------------------------

std::string start_manager(manager_run& m, bool wait_modules, const options& o)
{
    std::string why;
    if (!m.start(why))
        return why;
    if (!m.wait_armed(o.start_s * 1000))
        return m.running() ? "the manager did not finish its start within " + std::to_string(o.start_s) + " s"
                           : "the manager ended at its start (code " + std::to_string(m.exit_code()) +
                                 "): " + bench::last_line(m.console_tail());
    if (wait_modules && !m.wait_connections(2 * o.amount, o.start_s * 1000))
        progress("only " + std::to_string(m.handler_connections()) + " of " + std::to_string(2 * o.amount) +
                 " handler connections after " + std::to_string(o.start_s) + " s; going on");
    return {};
}

struct phase_root {
    bench_root root;
    const options& o;
    phase_root(const options& opts) : root(bench::make_root(opts.tmp, opts.build)), o(opts) {}
    ~phase_root()
    {
        if (o.keep)
            progress("kept " + root.root);
        else
            bench::remove_root(root);
    }
};

// ---- throughput ----------------------------------------------------------------

struct throughput_run {
    bool done = false;
    double seconds = 0, rate = 0, peak_mb = 0;
    std::string note;
};

throughput_run run_throughput(const options& o)
{
    throughput_run t;
    phase_root p(o);
    const bench_root& r = p.root;
    bench::write_config(r, o.amount);
    bench::write_sessions(r.stage, "b", 0, o.sessions);
    bench::write_sessions(r.stage + "-warm", "w", 0, 1);
    manager_run m(r);
    if (std::string why = start_manager(m, true, o); !why.empty()) {
        t.note = why;
        return t;
    }
    bench::move_sessions(r.stage + "-warm", r.in);
    const drain_result warm = wait_drain(r, m, 1, 1, clock_type::now(), 20, o);
    if (!warm.done) {
        t.note = "warm-up session did not pass: " + warm.why;
        m.stop(60000);
        return t;
    }
    const auto t0 = clock_type::now();
    bench::move_sessions(r.stage, r.in);
    const drain_result d = wait_drain(r, m, o.sessions + 1, o.sessions, t0, 100, o);
    t.peak_mb = m.peak_rss_kb() / 1024.0;
    m.stop(120000);
    if (!d.done) {
        t.note = d.why;
        return t;
    }
    t.done = true;
    t.seconds = d.seconds;
    t.rate = o.sessions / d.seconds;
    t.note = verify_sessions(r.out, "b", o.sessions).text(o.sessions);
    return t;
}

// ---- floor ---------------------------------------------------------------------

bool run_floor(const options& o, double& rate, std::string& note)
{
    const std::string dir = o.tmp + "/bench-floor-" + std::to_string(getpid());
    const std::string command = "'" + o.build + "/bench_floor' --sessions " + std::to_string(o.sessions) +
                                " --dir '" + dir + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        note = "cannot start bench_floor";
        return false;
    }
    char line[512] = {};
    std::string text;
    while (std::fgets(line, sizeof line, pipe))
        text += line;
    const int status = pclose(pipe);
    const std::size_t at = text.find("rate=");
    if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        note = "bench_floor failed: " + text;
        return false;
    }
    rate = std::atof(text.c_str() + at + 5);
    return true;
}

// ---- backlog -------------------------------------------------------------------

struct backlog_run {
    bool done = false;
    double steady_s_per = 0;  // seconds per session between 10 % and 90 % of the drain
    double total_s_per = 0;   // seconds per session from the restart until done
    double kb_per = 0;        // resident memory per waiting session
    double rss_waiting_mb = 0;
    std::string note;
};

backlog_run run_backlog(const options& o, int count)
{
    backlog_run b;
    phase_root p(o);
    const bench_root& r = p.root;
    bench::write_config(r, 0);
    bench::write_sessions(r.stage, "k", 0, count);
    {
        manager_run m(r);
        if (std::string why = start_manager(m, false, o); !why.empty()) {
            b.note = why;
            return b;
        }
        sleep_ms(2000);
        const long base = m.rss_kb();
        bench::move_sessions(r.stage, r.in);
        std::string why;
        if (!wait_intake(r, m, count, o, why)) {
            b.note = "intake: " + why;
            return b;
        }
        sleep_ms(2000);
        const long waiting = m.rss_kb();
        b.rss_waiting_mb = waiting / 1024.0;
        b.kb_per = static_cast<double>(waiting - base) / count;
        progress("  " + std::to_string(count) + " waiting: resident " + std::to_string(base) + " kB -> " +
                 std::to_string(waiting) + " kB; stopping to restart with " + std::to_string(o.amount) + " modules");
        if (!m.stop(300000)) {
            b.note = "the manager did not stop within 300 s with the backlog";
            return b;
        }
    }
    if (!fs::exists(r.data + "/Archiv.xml")) {
        b.note = "the stop wrote no Archiv.xml, so a restart cannot resume the " + std::to_string(count) +
                 " waiting sessions (they stay in the archive's folders); drain not measured";
        return b;
    }
    bench::write_config(r, o.amount);
    manager_run m(r);
    const auto t0 = clock_type::now();
    if (std::string why = start_manager(m, false, o); !why.empty()) {
        b.note = "restart: " + why;
        return b;
    }
    const drain_result d = wait_drain(r, m, count, count, t0, count <= 2000 ? 10 : 50, o);
    m.stop(120000);
    if (!d.done) {
        b.note = "drain: " + d.why;
        return b;
    }
    b.done = true;
    const int between = count - std::max(1, count / 10) - std::max(1, count / 10);
    b.steady_s_per = between > 0 ? (d.at90 - d.at10) / between : d.seconds / count;
    b.total_s_per = d.seconds / count;
    b.note = verify_sessions(r.out, "k", count).text(count);
    return b;
}

// ---- idle latency ----------------------------------------------------------------

bool run_latency(const options& o, std::vector<double>& samples_ms, std::string& note)
{
    phase_root p(o);
    const bench_root& r = p.root;
    bench::write_config(r, o.amount);
    for (int i = 0; i <= o.latency_runs; ++i)
        bench::write_sessions(r.stage + "/" + std::to_string(i), "l", i, 1);
    manager_run m(r);
    if (std::string why = start_manager(m, true, o); !why.empty()) {
        note = why;
        return false;
    }
    for (int i = 0; i <= o.latency_runs; ++i) {  // the first one only warms up
        sleep_ms(1500);
        const auto t0 = clock_type::now();
        bench::move_sessions(r.stage + "/" + std::to_string(i), r.in);
        const drain_result d = wait_drain(r, m, i + 1, 1, t0, 2, o);
        if (!d.done) {
            note = (i == 0 ? "warm-up session: " : "sample " + std::to_string(i) + ": ") + d.why;
            m.stop(60000);
            return false;
        }
        if (i > 0)
            samples_ms.push_back(d.first * 1000.0);
    }
    m.stop(60000);
    return true;
}

// ---- idle network connections ------------------------------------------------------

constexpr int bench_net_port = 7040;

struct idle_run {
    bool done = false;
    double kb_per = 0;
    long threads_added = 0;
    std::string note;
};

// n connections to the manager's network input, made from inside its network namespace on
// a thread of their own (setns moves only the calling thread); the sockets stay usable.
bool open_connections(pid_t manager, int n, std::vector<int>& fds, std::string& why)
{
    std::thread t([&] {
        const int ns = open(("/proc/" + std::to_string(manager) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            why = std::string("setns: ") + std::strerror(errno);
            if (ns >= 0)
                close(ns);
            return;
        }
        close(ns);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(bench_net_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < n; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                why = "connection " + std::to_string(i + 1) + ": " + std::strerror(errno);
                if (fd >= 0)
                    close(fd);
                return;
            }
            fds.push_back(fd);
        }
    });
    t.join();
    return why.empty();
}

// Both ends of every connection are descriptors: room for them in this process and, by
// inheritance, in the manager.
bool enough_descriptors(int n, std::string& why)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const rlim_t wanted = static_cast<rlim_t>(n) + 512;
    if (limit.rlim_cur >= wanted)
        return true;
    if (limit.rlim_max < wanted) {
        why = "the descriptor limit " + std::to_string(limit.rlim_max) + " is below " + std::to_string(wanted);
        return false;
    }
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

idle_run run_idle_connections(const options& o)
{
    idle_run t;
    if (!enough_descriptors(o.connections, t.note))
        return t;
    phase_root p(o);
    const bench_root& r = p.root;
    bench::write_config(r, 0, bench_net_port);
    manager_run m(r);
    if (std::string why = start_manager(m, false, o); !why.empty()) {
        t.note = why;
        return t;
    }
    sleep_ms(1000);
    const long rss0 = m.rss_kb(), threads0 = m.threads(), files0 = m.open_files();
    std::vector<int> fds;
    if (open_connections(m.pid(), o.connections, fds, t.note)) {
        const auto t0 = clock_type::now();
        while (m.open_files() < files0 + o.connections && seconds_since(t0) < o.stall_s)
            sleep_ms(50);
        if (m.open_files() < files0 + o.connections) {
            t.note = "only " + std::to_string(m.open_files() - files0) + " of " + std::to_string(o.connections) +
                     " connections accepted after " + std::to_string(o.stall_s) + " s";
        } else {
            sleep_ms(1000);
            t.kb_per = double(m.rss_kb() - rss0) / o.connections;
            t.threads_added = m.threads() - threads0;
            t.done = true;
        }
    }
    for (int fd : fds)
        close(fd);
    m.stop(60000);
    return t;
}

// ---- the report -------------------------------------------------------------------

std::string machine_heading(const options& o)
{
    std::string cpu;
    std::string info;
    if (bench::read_file("/proc/cpuinfo", info)) {
        const std::size_t at = info.find("model name");
        if (at != std::string::npos) {
            const std::size_t colon = info.find(':', at), end = info.find('\n', at);
            cpu = info.substr(colon + 2, end - colon - 2);
        }
    }
    char date[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
    return std::string("data manager benchmark, ") + date + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           " cores" + (cpu.empty() ? "" : " (" + cpu + ")") + ", " + std::to_string(o.sessions) + " sessions, " +
           std::to_string(o.amount) + " handler modules, temporary roots under " + o.tmp;
}

std::string status_of(bool measured, bool met) { return measured ? (met ? "met" : "short") : ""; }

}  // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse_options(argc, argv, o)) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::string namespace_fault;
    if (!bench::enter_user_namespace(namespace_fault))
        progress("no user namespace, the managers will not start: " + namespace_fault);
    const bool have_manager = fs::exists(o.build + "/manager") && fs::exists(o.build + "/test_handler");
    const std::string not_built = "not measured: " + o.build + "/manager or test_handler is not built";
    bench::report rep;

    // Throughput and the floor first, so that their ratio can follow.
    std::vector<double> rates, secs, peaks;
    std::string tp_note;
    if (o.phases.count("throughput")) {
        if (!have_manager)
            tp_note = not_built;
        for (int run = 0; have_manager && run < o.repeat; ++run) {
            progress("throughput run " + std::to_string(run + 1) + ": " + std::to_string(o.sessions) + " sessions");
            const throughput_run t = run_throughput(o);
            progress("  " + (t.done ? fixed(t.seconds, 2) + " s, " + fixed(t.rate, 1) + " sessions/s; " : "") + t.note);
            tp_note = t.note;
            if (!t.done)
                break;
            rates.push_back(t.rate);
            secs.push_back(t.seconds);
            peaks.push_back(t.peak_mb);
            if (t.seconds > o.short_run_s)
                break;
        }
    }
    const bool tp = !rates.empty();
    rep.add({"pipeline throughput", tp ? fixed(bench::median(rates), 1) : "n/a", "sessions/s", int(rates.size()), "",
             "", tp_note});
    rep.add({"pipeline time for all sessions", tp ? fixed(bench::median(secs), 2) : "n/a", "s", int(secs.size()), "",
             "", "from the move into the input directory until all are out and the archive is empty"});
    rep.add({"manager peak resident memory", tp ? fixed(bench::median(peaks), 1) : "n/a", "MiB", int(peaks.size()),
             "", "", "VmHWM of the manager process during the throughput run"});

    std::vector<double> floors;
    std::string floor_note = "parse, move into archive, parse, copy out, parse, delete; one thread";
    if (o.phases.count("floor")) {
        for (int run = 0; run < o.repeat; ++run) {
            progress("floor run " + std::to_string(run + 1));
            double rate = 0;
            std::string why;
            if (!run_floor(o, rate, why)) {
                floor_note = why;
                break;
            }
            progress("  " + fixed(rate, 1) + " sessions/s");
            floors.push_back(rate);
        }
    }
    const bool fl = !floors.empty();
    rep.add({"floor: bare file work", fl ? fixed(bench::median(floors), 1) : "n/a", "sessions/s", int(floors.size()),
             "", "", floor_note});
    const double ratio = tp && fl ? bench::median(rates) / bench::median(floors) : 0;
    rep.add({"ratio pipeline / floor", tp && fl ? fixed(ratio, 3) : "n/a", "", 0, ">= 1.0",
             status_of(tp && fl, ratio >= 1.0), ""});

    if (o.phases.count("backlog")) {
        std::vector<double> per[2], total[2], kb[2];
        std::string note[2];
        const int sizes[2] = {o.backlog_small, o.backlog_large};
        for (int s = 0; s < 2; ++s) {
            if (!have_manager)
                note[s] = not_built;
            for (int run = 0; have_manager && run < o.repeat; ++run) {
                progress("backlog of " + std::to_string(sizes[s]) + ", run " + std::to_string(run + 1));
                const auto t0 = clock_type::now();
                const backlog_run b = run_backlog(o, sizes[s]);
                progress("  " + (b.done ? fixed(b.steady_s_per * 1000, 3) + " ms/session; " : "") + b.note);
                note[s] = b.note;
                if (b.kb_per != 0 || b.done)
                    kb[s].push_back(b.kb_per);
                if (!b.done)
                    break;
                per[s].push_back(b.steady_s_per);
                total[s].push_back(b.total_s_per);
                if (seconds_since(t0) > o.short_run_s)
                    break;
            }
        }
        for (int s = 0; s < 2; ++s) {
            const bool ok = !per[s].empty();
            rep.add({"drain, backlog of " + std::to_string(sizes[s]), ok ? fixed(bench::median(per[s]) * 1000, 4) : "n/a",
                     "ms/session", int(per[s].size()), "", "",
                     ok ? "steady state (10 % to 90 % arrived); from the restart " +
                              fixed(bench::median(total[s]) * 1000, 4) + " ms/session; " + note[s]
                        : note[s]});
        }
        const bool both = !per[0].empty() && !per[1].empty();
        const double growth = both ? bench::median(per[1]) / bench::median(per[0]) : 0;
        rep.add({"ratio drain " + std::to_string(sizes[1]) + " / " + std::to_string(sizes[0]),
                 both ? fixed(growth, 3) : "n/a", "", 0, "<= 1.3", status_of(both, growth <= 1.3), ""});
        const bool mem = !kb[1].empty();
        const double kb_per = mem ? bench::median(kb[1]) : 0;
        rep.add({"resident memory per waiting session", mem ? fixed(kb_per, 2) : "n/a", "KiB", int(kb[1].size()),
                 "< 8", status_of(mem, kb_per < 8),
                 "(resident with " + std::to_string(sizes[1]) + " waiting - resident idle) / " +
                     std::to_string(sizes[1])});
    }

    if (o.phases.count("latency")) {
        std::vector<double> samples;
        std::string note = not_built;
        if (have_manager) {
            progress("idle latency, " + std::to_string(o.latency_runs) + " samples");
            note.clear();
            run_latency(o, samples, note);
        }
        std::string list;
        for (double ms : samples)
            list += (list.empty() ? "" : " ") + fixed(ms, 0);
        rep.add({"idle latency, one session", samples.empty() ? "n/a" : fixed(bench::median(samples), 1), "ms",
                 int(samples.size()), "", "",
                 samples.empty() ? note : "samples " + list + " ms; input directory polled once a second"});
    }

    if (o.phases.count("connections")) {
        std::vector<double> kb;
        std::vector<double> threads;
        std::string note = not_built;
        for (int run = 0; have_manager && run < o.repeat; ++run) {
            progress(std::to_string(o.connections) + " idle network connections, run " + std::to_string(run + 1));
            const idle_run t = run_idle_connections(o);
            note = t.note;
            if (!t.done)
                break;
            progress("  " + fixed(t.kb_per, 2) + " KiB each, " + std::to_string(t.threads_added) + " threads added");
            kb.push_back(t.kb_per);
            threads.push_back(double(t.threads_added));
        }
        const bool ok = !kb.empty();
        const std::string what = "(resident with " + std::to_string(o.connections) + " open - resident idle) / " +
                                 std::to_string(o.connections);
        rep.add({"resident memory per idle connection", ok ? fixed(bench::median(kb), 2) : "n/a", "KiB",
                 int(kb.size()), "", "", ok ? what : note});
        const double added = ok ? bench::median(threads) : 0;
        rep.add({"threads added by " + std::to_string(o.connections) + " connections", ok ? fixed(added, 0) : "n/a", "",
                 int(threads.size()), "0", status_of(ok, added == 0), ok ? "" : note});
    }

    const std::string heading = machine_heading(o);
    rep.print(heading);
    std::error_code ec;
    fs::create_directories(o.csv_dir, ec);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    const std::string csv = o.csv_dir + "/bench-" + stamp + ".csv";
    if (rep.write_csv(csv, heading) && rep.write_csv(o.csv_dir + "/latest.csv", heading))
        std::printf("\nCSV: %s\n", csv.c_str());
    else
        std::printf("\nCSV could not be written under %s\n", o.csv_dir.c_str());
    return 0;
}
