// The soak: sessions fed at random intervals into a manager whose pipeline passes two
// queues (first -> second -> output directory), while a random handler module is killed
// every few seconds and the manager is stopped regularly (SIGINT) and started again every
// cycle. At the end, after a last regular stop, a conservation check over every directory
// and Archiv.xml. Reports; never fails on a figure.
//
//   soak_run --build DIR [--sessions N] [--feed S] [--cycle S] [--kill-ms MS] ...
#include "bench/bench_args.h"
#include "bench/bench_clock.h"
#include "bench/bench_manager.h"
#include "bench/bench_namespace.h"
#include "bench/bench_session.h"
#include "bench/soak_census.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using bench::bench_root;
using bench::manager_run;
using bench::clock_type;
using bench::seconds_since;
using bench::sleep_ms;

namespace {

const char* const prefix = "s";

struct options {
    std::string build;
    std::string tmp;
    std::string report_dir;
    int sessions = 20000;
    int feed_s = 600;      // the sessions are fed over this long
    int cycle_s = 60;      // a manager runs this long before its regular stop
    int kill_ms = 2000;    // a random module is killed this often
    int amount = 4;        // modules per queue
    int delay_ms = 5;      // each module's pause before answering a session
    int stop_s = 120;      // a stop that takes longer ends with SIGKILL
    int stall_s = 180;     // once everything is fed, give up when nothing moved this long
    int cap_s = 2400;      // and in any case after this long
    unsigned seed = 0;     // 0: from the clock
    bool keep = false;
};

const char* const usage =
    "usage: soak_run --build DIR [options]\n"
    "  --sessions N   sessions put in (default 20000)\n"
    "  --feed S       fed at random intervals over S seconds (default 600)\n"
    "  --cycle S      regular stop and restart every S seconds (default 60)\n"
    "  --kill-ms MS   a random handler module killed every MS (default 2000)\n"
    "  --amount N     modules per queue (default 4)\n"
    "  --delay MS     each module waits MS before answering a session (default 5)\n"
    "  --stop S       a stop taking longer than S seconds is ended with SIGKILL (default 120)\n"
    "  --stall S      give up when nothing moved for S seconds after the feed (default 180)\n"
    "  --cap S        give up after S seconds in all (default 2400)\n"
    "  --seed N       random seed (default from the clock)\n"
    "  --tmp DIR      parent of the temporary root (default $TMPDIR or /var/tmp)\n"
    "  --report-dir D where the report goes (default <build>/soak)\n"
    "  --keep         keep the temporary root\n";

void progress(const std::string& text)
{
    std::fprintf(stderr, "soak: %s\n", text.c_str());
    std::fflush(stderr);
}

bool parse_options(int argc, char** argv, options& o)
{
    std::string seed;
    const bench::arg_table table{
        {{"--keep", &o.keep}},
        {{"--sessions", &o.sessions}, {"--feed", &o.feed_s}, {"--cycle", &o.cycle_s}, {"--kill-ms", &o.kill_ms},
         {"--amount", &o.amount}, {"--delay", &o.delay_ms}, {"--stop", &o.stop_s}, {"--stall", &o.stall_s},
         {"--cap", &o.cap_s}},
        {{"--seed", &seed}, {"--build", &o.build}, {"--tmp", &o.tmp}, {"--report-dir", &o.report_dir}}};
    if (!bench::parse_args(argc, argv, table, 0) || o.sessions < 1)
        return false;
    if (!seed.empty())
        o.seed = static_cast<unsigned>(std::strtoul(seed.c_str(), nullptr, 10));
    if (o.build.empty() || o.sessions > 999999)
        return false;
    if (o.tmp.empty())
        o.tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
    if (o.report_dir.empty())
        o.report_dir = o.build + "/soak";
    if (o.seed == 0)
        o.seed = static_cast<unsigned>(std::time(nullptr));
    return true;
}

// input -> queue "first" -> queue "second" -> the output directory, both queues running
// test_handler with a pause per session, so that a killed module holds sessions.
void write_soak_config(const bench_root& r, const options& o)
{
    const std::string handler = "\" keepalive=\"60\" buffersize=\"100\" exefile=\"test_handler\" parameters=\"--rc=0 --delay=" +
                                std::to_string(o.delay_ms) + "\">\n";
    bench::pipeline_shape shape;
    shape.logstatperiod = 60;
    std::ostringstream cfg;
    cfg << bench::config_head(r, shape)
        << "  <INPUTS>\n"
        << "    <INPUT name=\"soak_in\" queuename=\"first\" imageindex=\"1\" directory=\"" << r.in
        << "\" extention=\"*.fsi.xml\" start=\"1\"/>\n"
        << "  </INPUTS>\n"
        << "  <PROCESSES>\n"
        << "    <PROCESS name=\"first\" imageindex=\"2\" amount=\"" << o.amount << handler
        << "      <XPATH name=\"documents\" continue=\"0\" output_type=\"process\" process=\"second\"/>\n"
        << "    </PROCESS>\n"
        << "    <PROCESS name=\"second\" imageindex=\"3\" amount=\"" << o.amount << handler
        << "      <XPATH name=\"documents\" continue=\"0\" output_type=\"directory\" directory=\"" << r.out
        << "\" subdirectory=\"0\" type=\"0\" subpriority=\"0\" fsionly=\"0\"/>\n"
        << "    </PROCESS>\n"
        << "  </PROCESSES>\n"
        << "</INI>\n";
    bench::write_file(r.bin + "/manager_cfg.xml", cfg.str());
    bench::write_file(r.bin + "/manager_rules.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<INI>\n  <RULES>\n"
                      "    <XPATH name=\"documents\">/IE/content_IE/document/@doc_id</XPATH>\n  </RULES>\n"
                      "  <RULES_VORSTIN>\n    <XPATH name=\"documents\">/ie/cont/doc/@id</XPATH>\n"
                      "  </RULES_VORSTIN>\n</INI>\n");
}

// Handler modules of this root: processes running its copy of test_handler.
std::vector<pid_t> handler_pids(const bench_root& r)
{
    std::vector<pid_t> pids;
    const std::string handler = r.bin + "/test_handler";
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        char* end = nullptr;
        const long pid = std::strtol(entry.c_str(), &end, 10);
        if (pid <= 1 || *end)
            continue;
        char target[4096];
        const ssize_t n = readlink((it->path().string() + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string exe(target, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (exe == handler)
            pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// Moves the staged sessions [from, to) into the input directory: the document, then the FSI.
int feed(const bench_root& r, int from, int to)
{
    int moved = 0;
    for (int i = from; i < to; ++i) {
        const std::string name = bench::session_name(prefix, i);
        for (const std::string& file : {bench::doc_file(name), bench::fsi_file(name)})
            if (std::rename((r.stage + "/" + file).c_str(), (r.in + "/" + file).c_str()) != 0)
                progress("cannot move " + file + ": " + std::strerror(errno));
        ++moved;
    }
    return moved;
}

// What the run counted.
struct soak_figures {
    int fed = 0;
    int runs = 0;             // manager starts
    int regular_stops = 0;    // stops that ended by themselves after SIGINT
    int forced_ends = 0;      // stops ended with SIGKILL after the time-out
    int own_exits = 0;        // the manager ended without being asked
    std::vector<int> exit_codes;
    int kills = 0;            // handler modules killed
    long peak_rss_kb = 0;     // VmHWM, largest of every run
    long peak_fds = 0;        // open descriptors, largest sample
    long peak_threads = 0;
    std::vector<long> rss_per_run;  // VmHWM of each run, at its stop
    double seconds = 0;
    bool drained = false;
    std::string end_note;
};

class soak {
public:
    soak(const options& o, const bench_root& r) : o_(o), r_(r), m_(r), random_(o.seed) {}

    soak_figures run();

private:
    void start();
    void sample();
    void stop_now();
    void maybe_feed(double now);
    void maybe_kill(double now);
    bool drained(int& moved_mark);

    const options& o_;
    const bench_root& r_;
    manager_run m_;
    std::mt19937 random_;
    soak_figures f_;
    clock_type::time_point t0_;
    clock_type::time_point run_start_;
    double next_feed_ = 0;
    double next_kill_ = 0;
    bool armed_ = false;
    int last_archive_ = -1;
    int settled_looks_ = 0;
};

void soak::start()
{
    std::string why;
    armed_ = false;
    if (!m_.start(why)) {
        progress("cannot start the manager: " + why);
        return;
    }
    ++f_.runs;
    run_start_ = clock_type::now();
}

void soak::sample()
{
    if (!m_.running())
        return;
    f_.peak_rss_kb = std::max(f_.peak_rss_kb, m_.peak_rss_kb());
    f_.peak_fds = std::max(f_.peak_fds, m_.open_files());
    f_.peak_threads = std::max(f_.peak_threads, m_.threads());
}

// A regular stop; what a module kill or the feed would do meanwhile waits (the stop takes seconds).
void soak::stop_now()
{
    const long rss = m_.peak_rss_kb();
    const auto begun = clock_type::now();
    const bool regular = m_.stop(o_.stop_s * 1000);
    f_.rss_per_run.push_back(rss);
    f_.peak_rss_kb = std::max(f_.peak_rss_kb, rss);
    if (regular && m_.exit_code() >= 0) {
        ++f_.regular_stops;
    } else {
        ++f_.forced_ends;
        progress("the stop did not end by itself within " + std::to_string(o_.stop_s) + " s: " +
                 bench::last_line(m_.console_tail()));
    }
    f_.exit_codes.push_back(m_.exit_code());
    progress("run " + std::to_string(f_.runs) + " stopped in " + std::to_string(seconds_since(begun)) +
             " s (exit " + std::to_string(m_.exit_code()) + "), peak RSS " + std::to_string(rss / 1024) + " MiB");
    for (pid_t pid : handler_pids(r_))
        kill(pid, SIGKILL);
}

void soak::maybe_feed(double now)
{
    if (f_.fed >= o_.sessions || now < next_feed_)
        return;
    const double share = o_.feed_s == 0 ? 1.0 : std::min(1.0, now / o_.feed_s);
    const int due = std::min(o_.sessions, static_cast<int>(o_.sessions * share) + 1);
    f_.fed += feed(r_, f_.fed, due);
    // Random spacing, 0.1 to 5 s: small trickles and bursts of a few hundred.
    next_feed_ = now + std::uniform_real_distribution<double>(0.1, 5.0)(random_);
}

void soak::maybe_kill(double now)
{
    if (now < next_kill_)
        return;
    next_kill_ += o_.kill_ms / 1000.0;
    const std::vector<pid_t> pids = handler_pids(r_);
    if (pids.empty() || o_.kill_ms == 0)
        return;
    const pid_t victim = pids[std::uniform_int_distribution<std::size_t>(0, pids.size() - 1)(random_)];
    if (kill(victim, SIGKILL) == 0)
        ++f_.kills;
}

// Everything fed is in the output or an error directory, the input is empty and the archive
// has settled: no FSI left, or the same count over three looks (what a stop left waiting for
// deletion stays for the archive's garbage collector).
bool soak::drained(int& moved_mark)
{
    const int out = bench::count_tree(r_.out).fsi;
    const int err = bench::count_tree(r_.err).fsi;
    const int archive = bench::count_tree(r_.data).fsi;
    const int input = bench::count_tree(r_.in).fsi;
    moved_mark = out + err;
    const bool through = f_.fed >= o_.sessions && out + err >= o_.sessions && input == 0;
    settled_looks_ = through && archive == last_archive_ ? settled_looks_ + 1 : 0;
    last_archive_ = archive;
    return through && (archive == 0 || settled_looks_ >= 3);
}

soak_figures soak::run()
{
    t0_ = clock_type::now();
    next_kill_ = o_.kill_ms / 1000.0;
    start();
    int last_mark = -1;
    double last_move = 0, next_check = 0, next_report = 0;
    for (;;) {
        const double now = seconds_since(t0_);
        maybe_feed(now);
        if (o_.kill_ms > 0)
            maybe_kill(now);
        if (m_.running()) {
            if (!armed_)
                armed_ = m_.wait_armed(1);
            sample();
            if (armed_ && seconds_since(run_start_) >= o_.cycle_s) {
                stop_now();
                start();
            }
        } else {
            ++f_.own_exits;
            f_.exit_codes.push_back(m_.exit_code());
            progress("the manager ended by itself (code " + std::to_string(m_.exit_code()) +
                     "): " + bench::last_line(m_.console_tail()));
            for (pid_t pid : handler_pids(r_))
                kill(pid, SIGKILL);
            sleep_ms(1000);
            start();
        }
        if (now >= next_check) {
            next_check = now + 2;
            int mark = 0;
            if (drained(mark)) {
                f_.drained = true;
                break;
            }
            if (mark != last_mark || f_.fed < o_.sessions) {
                last_mark = mark;
                last_move = now;
            }
            if (now >= next_report) {
                next_report = now + 30;
                progress(std::to_string(static_cast<int>(now)) + " s: fed " + std::to_string(f_.fed) + ", out or errors " +
                         std::to_string(mark) + ", modules killed " + std::to_string(f_.kills) + ", runs " +
                         std::to_string(f_.runs));
            }
            if (now - last_move > o_.stall_s) {
                f_.end_note = "nothing moved for " + std::to_string(o_.stall_s) + " s";
                break;
            }
            if (now > o_.cap_s) {
                f_.end_note = "gave up after " + std::to_string(o_.cap_s) + " s";
                break;
            }
        }
        sleep_ms(100);
    }
    f_.seconds = seconds_since(t0_);
    if (m_.running()) {
        sample();
        stop_now();
    }
    return f_;
}

std::string row(const std::string& figure, const std::string& value)
{
    char line[160];
    std::snprintf(line, sizeof line, "%-44s %s\n", figure.c_str(), value.c_str());
    return line;
}

std::string report(const options& o, const soak_figures& f, const bench::soak_census& c)
{
    std::ostringstream text;
    text << "soak: " << o.sessions << " sessions through queues first -> second (" << o.amount
         << " modules each, " << o.delay_ms << " ms a session), fed over " << o.feed_s << " s; a module killed every "
         << o.kill_ms << " ms, a regular stop and restart every " << o.cycle_s << " s; seed " << o.seed << "\n\n";
    text << row("sessions in", std::to_string(c.sessions - c.not_taken) + " of " + std::to_string(c.sessions));
    text << row("delivered once, byte-identical", std::to_string(c.delivered));
    text << row("in error directories", std::to_string(c.in_errors));
    for (const auto& dir : c.by_error_dir)
        text << row("  " + dir.first, std::to_string(dir.second));
    text << row("waiting in the archive, listed in Archiv.xml", std::to_string(c.waiting_listed));
    text << row("in the archive, not listed", std::to_string(c.waiting_unlisted));
    text << row("not taken in (stage or input)", std::to_string(c.not_taken));
    text << row("lost", std::to_string(c.lost));
    text << row("duplicated", std::to_string(c.duplicated));
    text << row("out once, its archive copy left for the GC", std::to_string(c.left_in_archive));
    text << row("FSI without its document", std::to_string(c.incomplete));
    text << row("delivered with differing files", std::to_string(c.damaged));
    text << row("documents apart from their FSI", std::to_string(c.stray_documents));
    text << row("other files", std::to_string(c.other_files));
    text << row("manager runs", std::to_string(f.runs));
    text << row("regular stops", std::to_string(f.regular_stops));
    text << row("stops ended by SIGKILL", std::to_string(f.forced_ends));
    text << row("ends without being asked", std::to_string(f.own_exits));
    text << row("handler modules killed", std::to_string(f.kills));
    text << row("manager peak resident memory", std::to_string(f.peak_rss_kb / 1024) + " MiB");
    std::string per_run;
    for (long kb : f.rss_per_run)
        per_run += (per_run.empty() ? "" : " ") + std::to_string(kb / 1024);
    text << row("  per run (MiB)", per_run);
    text << row("manager peak open descriptors", std::to_string(f.peak_fds));
    text << row("manager peak threads", std::to_string(f.peak_threads));
    text << row("duration", std::to_string(static_cast<int>(f.seconds)) + " s" +
                                (f.drained ? "" : " (" + f.end_note + ")"));
    if (!c.faults.empty()) {
        text << "\nfirst findings:\n";
        for (const std::string& fault : c.faults)
            text << "  " << fault << "\n";
    }
    return text.str();
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse_options(argc, argv, o)) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::string namespace_fault;
    if (!bench::enter_user_namespace(namespace_fault)) {
        progress("cannot make a user namespace: " + namespace_fault);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    bench_root r = bench::make_root(o.tmp, o.build);
    progress("root " + r.root + ", seed " + std::to_string(o.seed));
    write_soak_config(r, o);
    bench::write_sessions(r.stage, prefix, 0, o.sessions);
    soak_figures f;
    {
        soak s(o, r);
        f = s.run();
    }
    const bench::soak_census c = bench::take_soak_census(r, prefix, o.sessions);
    const std::string text = report(o, f, c);
    std::fputs(text.c_str(), stdout);
    std::error_code ec;
    fs::create_directories(o.report_dir, ec);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::gmtime(&now));
    for (const std::string& name : {std::string("latest.txt"), std::string(stamp) + ".txt"})
        std::ofstream(o.report_dir + "/" + name) << text;
    if (o.keep || c.lost + c.duplicated + c.incomplete + c.damaged + c.waiting_unlisted > 0)
        progress("kept " + r.root);
    else
        bench::remove_root(r);
    return 0;
}
