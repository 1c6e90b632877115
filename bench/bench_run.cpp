// Runs the benchmark: pipeline throughput, the single-threaded floor, the backlog
// drain and memory per waiting session, idle latency, idle network connections, the
// exchange between two managers; prints one table and writes it as CSV. Never fails on a
// figure: a phase that cannot finish says why.
//
//   bench_run --build DIR [--sessions N] [--backlog-small N] [--backlog-large N]
//             [--latency-runs N] [--connections N] [--repeat N] [--phases LIST] [--tmp DIR] ...
#include "bench/bench_args.h"
#include "bench/bench_clock.h"
#include "bench/bench_exchange.h"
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

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using bench::bench_root;
using bench::manager_run;
using bench::fixed;
using bench::clock_type;
using bench::seconds_since;
using bench::sleep_ms;

namespace {

// Settings of one benchmark run, filled from the command line by parse_options. The handler count
// amount and the start limit start_s have no option and keep the values given here. The names in
// phases must be spelled as main looks them up.
struct options {
    std::string build;
    std::string tmp;
    std::string csv_dir;
    int sessions = 20000;
    int backlog_small = 1000;
    int backlog_large = 20000;
    int latency_runs = 20;
    int intake_sessions = 2000;
    int connections = 1000;  // idle network connections held open at once
    int exchange_sessions = 5000;  // small sessions from one manager to another
    int exchange_big = 100;        // sessions of 16 MiB from one manager to another
    int repeat = 3;
    int short_run_s = 60;  // a run longer than this is not repeated
    int stall_s = 60;      // give up when nothing moved for this long
    int cap_s = 900;       // and in any case after this long per wait
    int start_s = 60;      // manager start and handler connections
    int amount = 4;
    std::string other_fs = "/dev/shm";  // the input directory of the cross-filesystem intake
    std::set<std::string> phases{"throughput", "queues", "crossfs", "backlog", "latency", "connections", "exchange"};
    bool keep = false;
};

// The defaults quoted here are plain text, separate from the initialisers in options; a change to
// one needs the other.
const char* const usage =
    "usage: bench_run --build DIR [options]\n"
    "  --sessions N        throughput and floor sessions (default 20000)\n"
    "  --backlog-small N   smaller backlog (default 1000)\n"
    "  --backlog-large N   larger backlog (default 20000)\n"
    "  --latency-runs N    idle latency samples (default 20)\n"
    "  --intake-sessions N sessions of the intake phase (default 2000)\n"
    "  --connections N     idle network connections held open (default 1000)\n"
    "  --exchange-sessions N  small sessions from one manager to another (default 5000)\n"
    "  --exchange-big N    sessions of 16 MiB from one manager to another (default 100)\n"
    "  --repeat N          runs per figure when a run is short (default 3)\n"
    "  --short S           a run longer than S seconds is not repeated (default 60)\n"
    "  --stall S           give up a wait when nothing moved for S seconds (default 60)\n"
    "  --cap S             give up any single wait after S seconds (default 900)\n"
    "  --phases LIST       comma list of throughput (with the floors), queues, crossfs,\n"
    "                      backlog, latency, connections, exchange (default all)\n"
    "  --other-fs DIR      another filesystem for the cross-filesystem intake (default /dev/shm)\n"
    "  --tmp DIR           parent of the temporary roots (default $TMPDIR or /var/tmp)\n"
    "  --csv-dir DIR       where the CSV goes (default <build>/bench)\n"
    "  --keep              keep the temporary roots\n";

// Goes to stderr, so standard output carries just the table and the CSV path and can be redirected
// alone.
void progress(const std::string& text)
{
    std::fprintf(stderr, "bench: %s\n", text.c_str());
    std::fflush(stderr);
}

// Fills o from the command line; false makes main print the usage and return 2. The table holds
// pointers into o, grouped as flags, numbers and texts, so parse_args writes the values straight
// into place and an option not given keeps its default.
bool parse_options(int argc, char** argv, options& o)
{
    std::string phases;
    const bench::arg_table table{
        {{"--keep", &o.keep}},
        {{"--sessions", &o.sessions}, {"--backlog-small", &o.backlog_small}, {"--backlog-large", &o.backlog_large},
         {"--latency-runs", &o.latency_runs}, {"--intake-sessions", &o.intake_sessions},
         {"--connections", &o.connections}, {"--exchange-sessions", &o.exchange_sessions},
         {"--exchange-big", &o.exchange_big}, {"--repeat", &o.repeat}, {"--short", &o.short_run_s},
         {"--stall", &o.stall_s}, {"--cap", &o.cap_s}},
        {{"--build", &o.build}, {"--other-fs", &o.other_fs}, {"--tmp", &o.tmp}, {"--csv-dir", &o.csv_dir},
         {"--phases", &phases}}};
    if (!bench::parse_args(argc, argv, table, 1))
        return false;
    if (!phases.empty()) {
        // A given list replaces the default set instead of adding to it: "queues,latency" runs
        // those two phases alone. A misspelt name is stored too, but no phase asks for it, so it
        // simply runs nothing.
        o.phases.clear();
        std::istringstream list(phases);
        for (std::string phase; std::getline(list, phase, ',');)
            o.phases.insert(phase);
    }
    if (o.build.empty())
        return false;
    if (o.tmp.empty())
        o.tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
    // Filled in after parsing because the default depends on --build.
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
    double last = -1;    // all measured sessions arrived
    std::string why;     // why it was given up
};

// Waits until the output directory holds `total` FSIs (of which the last `measured`
// are the ones timed) and the archive holds no session file.
drain_result wait_drain(const bench_root& r, manager_run& m, int total, int measured,
                        clock_type::time_point t0, int poll_ms, const options& o)
{
    drain_result d;
    // Sessions that were in the output before the measured ones, such as a warm-up. With total
    // 20001 and measured 20000, base is 1, the 10 % mark is 1 + 2000 = 2001 and the 90 % mark is 1
    // + 18000 = 18001.
    const int base = total - measured;
    // For fewer than 10 sessions measured / 10 is 0, so max puts the mark at the first arrival.
    // With a single measured session both marks and the last arrival fall on the same count.
    const int mark10 = base + std::max(1, measured / 10);
    const int mark90 = base + std::max(1, measured - measured / 10);
    // -1 cannot be a count, so the first pass always registers as movement.
    int last_arrived = -1, last_archive = -1;
    auto last_move = clock_type::now();
    for (;;) {
        const bench::tree_count out = bench::count_tree(r.out);
        const bench::tree_count archive = bench::count_tree(r.data);
        // Taken after both trees were walked, so a recorded time is late by up to one walk plus
        // one poll interval. Callers choose poll_ms to suit the precision they need.
        const double now = seconds_since(t0);
        d.arrived = out.fsi;
        d.in_archive = archive.fsi + archive.docs;
        // The < 0 tests let each mark be set once, at the first poll that sees it passed. Several
        // marks can get the same time when many sessions arrive between two polls.
        if (d.first < 0 && out.fsi > base)
            d.first = now;
        if (d.at10 < 0 && out.fsi >= mark10)
            d.at10 = now;
        if (d.at90 < 0 && out.fsi >= mark90)
            d.at90 = now;
        if (d.last < 0 && out.fsi >= total)
            d.last = now;
        // Arrival alone is not the end: session files may still lie in the archive after the last
        // FSI is in the output. That is why last, the final arrival, can be earlier than seconds.
        if (out.fsi >= total && d.in_archive == 0) {
            d.done = true;
            d.seconds = now;
            break;
        }
        // A change in either place counts as movement, so a manager that is still filling or
        // emptying its archive is not taken for stalled while no FSI arrives.
        if (out.fsi != last_arrived || d.in_archive != last_archive) {
            last_arrived = out.fsi;
            last_archive = d.in_archive;
            last_move = clock_type::now();
        }
        // Checked after the success test, so a manager that ends once everything has arrived does
        // not turn a complete drain into a failure.
        if (!m.running()) {
            d.why = "the manager exited (code " + std::to_string(m.exit_code()) + ")";
            break;
        }
        if (seconds_since(last_move) > o.stall_s) {
            d.why = "time-out: nothing moved for " + std::to_string(o.stall_s) + " s";
            break;
        }
        // Measured from the caller's t0, which may lie before this call, and applied even while
        // sessions are still moving.
        if (now > o.cap_s) {
            d.why = "time-out after " + std::to_string(o.cap_s) + " s";
            break;
        }
        sleep_ms(poll_ms);
    }
    if (!d.done) {
        d.seconds = seconds_since(t0);
        // The error directories are walked once, here, since their count serves only the
        // explanation.
        d.in_errors = bench::count_tree(r.err).fsi;
        // If not even the warm-up arrived, arrived - base is negative; max turns that into 0.
        d.why += "; " + std::to_string(std::max(0, d.arrived - base)) + " of " + std::to_string(measured) +
                 " arrived, " + std::to_string(d.in_archive) + " files still in the archive, " +
                 std::to_string(d.in_errors) + " FSIs in error directories";
    }
    return d;
}

// Waits until the input directory is empty and the archive holds `count` FSIs.
bool wait_intake(const bench_root& r, manager_run& m, int count, const options& o, std::string& why,
                 const std::string& input = std::string())
{
    const auto t0 = clock_type::now();
    auto last_move = t0;
    int last = -1;
    for (;;) {
        // An empty input argument stands for the root's own input directory; run_intake passes
        // another one when its sessions come from a different filesystem.
        const int in = bench::count_tree(input.empty() ? r.in : input).fsi;
        const int archive = bench::count_tree(r.data).fsi;
        // Both conditions are needed: an empty input says only that the files were taken, and the
        // archive count says that they got there.
        if (in == 0 && archive >= count)
            return true;
        if (archive != last) {
            last = archive;
            last_move = clock_type::now();
        }
        // Only a change in the archive count resets the stall clock. Ending here covers a dead
        // manager, a stall and the overall cap, and why tells a dead manager from a time-out.
        if (!m.running() || seconds_since(last_move) > o.stall_s || seconds_since(t0) > o.cap_s) {
            why = (m.running() ? "time-out" : "the manager exited") + std::string(": ") + std::to_string(archive) +
                  " of " + std::to_string(count) + " in the archive, " + std::to_string(in) + " left in the input";
            return false;
        }
        // The 100 ms step is also the error in the time run_intake measures, which is small only
        // when the intake takes seconds.
        sleep_ms(100);
    }
}

// ---- the manager around a phase ----------------------------------------------

std::string start_manager(manager_run& m, bool wait_modules, const options& o, int queues = 1)
{
    // The return value is the reason for a failure, and an empty text means that the manager is
    // up; callers test it with empty().
    std::string why;
    if (!m.start(why))
        return why;
    // The limit is kept in seconds and passed in milliseconds. On failure, running() separates a
    // slow start from a process that has already ended, for which the last console line is added
    // to the reason.
    if (!m.wait_armed(o.start_s * 1000))
        return m.running() ? "the manager did not finish its start within " + std::to_string(o.start_s) + " s"
                           : "the manager ended at its start (code " + std::to_string(m.exit_code()) +
                                 "): " + bench::last_line(m.console_tail());
    // Two connections are expected for each handler module: with 4 modules and 2 queues that is 2
    // * 4 * 2 = 16. Too few are only reported, since the run can go on with those that are there.
    if (wait_modules && !m.wait_connections(2 * o.amount * queues, o.start_s * 1000))
        progress("only " + std::to_string(m.handler_connections()) + " of " + std::to_string(2 * o.amount * queues) +
                 " handler connections after " + std::to_string(o.start_s) + " s; going on");
    return {};
}

// Owns the temporary root of one measurement and removes it on each way out of the function,
// unless --keep was given. Declare it before the manager_run: locals are destroyed in reverse
// order, so the manager object goes before its directories. It keeps a reference to the options,
// which must outlive it.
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
    // seconds ends at the last arrival in the output, not at the empty archive. rate is sessions
    // over that time, steady covers only the stretch between the 10 % and 90 % marks.
    double seconds = 0, rate = 0, steady = 0, peak_mb = 0;
    double first = 0, at10 = 0, at90 = 0;  // seconds from the clock start
    // Stays -1 when the CPU time could not be read; main then leaves the run out of the CPU
    // median.
    double cpu_us = -1;  // manager CPU per session from the clock start until all arrived
    std::string note;
};

// sessions through the pipeline of the given shape, the clock started just before the first
// file is moved into an input directory; synced: the prepared files are on disk by then.
throughput_run run_throughput(const options& o, const bench::pipeline_shape& shape, bool synced)
{
    throughput_run t;
    phase_root p(o);
    const bench_root& r = p.root;
    bench::write_config(r, o.amount, shape);
    for (int k = 0; k < shape.queues; ++k) {
        // Cutting at multiples of sessions / queues hands out each session exactly once even when
        // the division leaves a rest: 10 sessions over 4 queues start at 0, 2, 5 and 7, giving
        // shares of 2, 3, 2 and 3.
        const int first = o.sessions * k / shape.queues, next = o.sessions * (k + 1) / shape.queues;
        bench::write_sessions(r.stage + "/" + std::to_string(k), "b", first, next - first);
    }
    // The warm-up session has a prefix of its own, so its name cannot collide with a measured one.
    bench::write_sessions(r.stage + "-warm", "w", 0, 1);
    manager_run m(r);
    // A shape that goes through a second queue has the handlers of one more queue to wait for.
    if (std::string why = start_manager(m, true, o, shape.queues + (shape.through_second ? 1 : 0)); !why.empty()) {
        t.note = why;
        return t;
    }
    bench::move_sessions(r.stage + "-warm", bench::queue_input(r, shape, 0));
    // One complete session has to pass before the clock starts, so start-up work is not charged to
    // the measurement and a broken pipeline shows here instead of after a long wait.
    const drain_result warm = wait_drain(r, m, 1, 1, clock_type::now(), 20, o);
    if (!warm.done) {
        t.note = "warm-up session did not pass: " + warm.why;
        m.stop(60000);
        return t;
    }
    // Done after the warm-up and before both the CPU reading and the clock, so writing back the
    // prepared files is not part of the run.
    if (synced)
        ::sync();
    // Read after the warm-up, so the difference leaves out what the manager spent on starting.
    const double cpu0 = m.cpu_seconds();
    // The clock starts before the moves, so the time needed to put all the files in is counted as
    // well.
    const auto t0 = clock_type::now();
    for (int k = 0; k < shape.queues; ++k)
        bench::move_sessions(r.stage + "/" + std::to_string(k), bench::queue_input(r, shape, k));
    // The warm-up's FSI is still in the output, hence a total of one more than the measured
    // number.
    const drain_result d = wait_drain(r, m, o.sessions + 1, o.sessions, t0, 50, o);
    const double cpu1 = m.cpu_seconds();
    // Both readings must be valid and in order. 2.4 s of CPU for 20000 sessions give 2.4 * 1e6 /
    // 20000 = 120 us each.
    if (cpu0 >= 0 && cpu1 >= cpu0)
        t.cpu_us = (cpu1 - cpu0) * 1e6 / o.sessions;
    // Has to be read before the stop, while the process still exists.
    t.peak_mb = m.peak_rss_kb() / 1024.0;
    m.stop(120000);
    if (!d.done) {
        t.note = d.why;
        return t;
    }
    t.done = true;
    t.seconds = d.last;
    t.first = d.first;
    t.at10 = d.at10;
    t.at90 = d.at90;
    t.rate = o.sessions / d.last;
    // Sessions between the two marks: 20000 - 2 * 2000 = 16000. With the marks at 2 s and 10 s the
    // steady rate is 16000 / 8 = 2000 per second.
    const int between = o.sessions - 2 * std::max(1, o.sessions / 10);
    // With very few sessions nothing lies between the marks, and a fast run can pass both in one
    // poll; either would give a zero count or a division by zero, so the whole-run rate stands in.
    t.steady = d.at90 > d.at10 && between > 0 ? between / (d.at90 - d.at10) : t.rate;
    // The output is checked after the clock and the manager have stopped, so the check costs the
    // figures nothing.
    t.note = bench::verify_sessions(r.out, "b", o.sessions).text(o.sessions);
    return t;
}

// ---- floor ---------------------------------------------------------------------

bool run_floor(const options& o, int threads, bool synced, double& rate, double& cpu_us, std::string& note)
{
    // The process id keeps the directories of benchmarks running at the same time apart.
    const std::string dir = o.tmp + "/bench-floor-" + std::to_string(getpid());
    const std::string command = "'" + o.build + "/bench_floor' --sessions " + std::to_string(o.sessions) +
                                " --threads " + std::to_string(threads) + " --synced " + (synced ? "1" : "0") +
                                " --dir '" + dir + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        note = "cannot start bench_floor";
        return false;
    }
    char line[512] = {};
    std::string text;
    // The output is read to its end before pclose, so bench_floor cannot block on a full pipe
    // while this process waits for it.
    while (std::fgets(line, sizeof line, pipe))
        text += line;
    const int status = pclose(pipe);
    // A result counts only with a normal exit, status 0 and a rate in the text. On failure rate
    // and cpu_us are left as the caller set them, and note carries what was printed.
    const std::size_t at = text.find("rate=");
    if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        note = "bench_floor failed: " + text;
        return false;
    }
    // The 5 skips "rate=" and the 7 below skips "cpu_us="; atof then reads up to the first
    // character that is not part of a number. A missing CPU figure becomes -1, meaning not
    // measured.
    rate = std::atof(text.c_str() + at + 5);
    const std::size_t cpu = text.find("cpu_us=");
    cpu_us = cpu == std::string::npos ? -1 : std::atof(text.c_str() + cpu + 7);
    return true;
}

// ---- intake from another filesystem ----------------------------------------------

// Sessions per second moved from the input directory into the archive (no modules), the
// input directory on the root's filesystem or, other_fs, on o.other_fs.
bool run_intake(const options& o, bool other_fs, double& rate, std::string& note)
{
    phase_root p(o);
    const bench_root& r = p.root;
    bench::pipeline_shape shape;
    std::string stage = r.stage;
    // Both the stage and the input go to the other filesystem, so moving the sessions in stays
    // within one filesystem, as in the plain case. The crossing is left to the manager, whose
    // archive is under the root.
    if (other_fs) {
        const std::string base = o.other_fs + "/bench-intake-" + std::to_string(getpid());
        // Clears what an earlier run of this process left under the same name.
        fs::remove_all(base);
        shape.input_dir = base + "/in";
        stage = base + "/stage";
        fs::create_directories(shape.input_dir);
    }
    // No handler modules, so the sessions stop in the archive, where wait_intake counts them.
    bench::write_config(r, 0, shape);
    bench::write_sessions(stage, "x", 0, o.intake_sessions);
    manager_run m(r);
    bool done = false;
    if (std::string why = start_manager(m, false, o); !why.empty()) {
        note = why;
    } else {
        const auto t0 = clock_type::now();
        bench::move_sessions(stage, bench::queue_input(r, shape, 0));
        std::string stuck;
        done = wait_intake(r, m, o.intake_sessions, o, stuck, bench::queue_input(r, shape, 0));
        if (done)
            rate = o.intake_sessions / seconds_since(t0);
        else
            note = stuck;
        m.stop(120000);
    }
    // Runs after success and failure alike. This directory lies outside phase_root, so neither its
    // clean-up nor --keep applies to it.
    if (other_fs)
        fs::remove_all(o.other_fs + "/bench-intake-" + std::to_string(getpid()));
    return done;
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

// Uses two managers on one root. The first has no modules, so all sessions pile up in the archive
// while its memory is measured; it is then stopped, and a second one with modules resumes the
// backlog and drains it. Memory is filled in before the stop, so it can be valid even when done
// stays false. count must be above 0, since it is a divisor.
backlog_run run_backlog(const options& o, int count)
{
    backlog_run b;
    phase_root p(o);
    const bench_root& r = p.root;
    bench::write_config(r, 0);
    bench::write_sessions(r.stage, "k", 0, count);
    {
        // The inner block ends the first manager object before the second is made on the same
        // directories.
        manager_run m(r);
        if (std::string why = start_manager(m, false, o); !why.empty()) {
            b.note = why;
            return b;
        }
        // Gives the start-up time to settle, since this reading is the base that the backlog's
        // memory is measured against.
        sleep_ms(2000);
        const long base = m.rss_kb();
        bench::move_sessions(r.stage, r.in);
        std::string why;
        if (!wait_intake(r, m, count, o, why)) {
            b.note = "intake: " + why;
            return b;
        }
        // The same pause before the second reading, so that work left over from the intake is not
        // mistaken for memory held by waiting sessions.
        sleep_ms(2000);
        const long waiting = m.rss_kb();
        b.rss_waiting_mb = waiting / 1024.0;
        // Growth over the idle manager divided by the sessions: from 20000 kB to 100000 kB with
        // 20000 waiting is 4 kB each.
        b.kb_per = static_cast<double>(waiting - base) / count;
        progress("  " + std::to_string(count) + " waiting: resident " + std::to_string(base) + " kB -> " +
                 std::to_string(waiting) + " kB; stopping to restart with " + std::to_string(o.amount) + " modules");
        // The drain may begin only after a complete stop, because the restart resumes from what
        // the first manager wrote while ending.
        if (!m.stop(300000)) {
            b.note = "the manager did not stop within 300 s with the backlog";
            return b;
        }
    }
    // Without this file the second manager would not know the waiting sessions, and wait_drain
    // would sit until its time-out; leaving here gives the real reason at once.
    if (!fs::exists(r.data + "/Archiv.xml")) {
        b.note = "the stop wrote no Archiv.xml, so a restart cannot resume the " + std::to_string(count) +
                 " waiting sessions (they stay in the archive's folders); drain not measured";
        return b;
    }
    // The same root gets a new configuration, now with handler modules, for the second manager to
    // read at its start.
    bench::write_config(r, o.amount);
    manager_run m(r);
    // Starts before the manager does, so total_s_per includes the restart and the reading of the
    // backlog. steady_s_per uses only differences between marks and is free of both.
    const auto t0 = clock_type::now();
    if (std::string why = start_manager(m, false, o); !why.empty()) {
        b.note = "restart: " + why;
        return b;
    }
    // No warm-up here, so total and measured are equal. Each poll walks the directory trees, so
    // large backlogs are polled less often, every 50 ms instead of 10, to disturb the drain less.
    const drain_result d = wait_drain(r, m, count, count, t0, count <= 2000 ? 10 : 50, o);
    m.stop(120000);
    if (!d.done) {
        b.note = "drain: " + d.why;
        return b;
    }
    b.done = true;
    const int between = count - std::max(1, count / 10) - std::max(1, count / 10);
    // A backlog of 1000 has 1000 - 100 - 100 = 800 sessions between the marks; 1.6 s between them
    // give 2 ms each. With one or two sessions nothing lies between, and the average over the
    // whole drain is used.
    b.steady_s_per = between > 0 ? (d.at90 - d.at10) / between : d.seconds / count;
    b.total_s_per = d.seconds / count;
    b.note = bench::verify_sessions(r.out, "k", count).text(count);
    return b;
}

// ---- idle latency ----------------------------------------------------------------

// One session at a time into an idle manager, at random spacing (1 to 3 s after the last
// one left the archive), through one queue or through two.
bool run_latency(const options& o, bool two_queues, std::vector<double>& samples_ms, std::string& note)
{
    phase_root p(o);
    const bench_root& r = p.root;
    bench::pipeline_shape shape;
    shape.through_second = two_queues;
    bench::write_config(r, o.amount, shape);
    // One session more than the number of samples, each in a stage directory of its own, so that a
    // single move delivers exactly one.
    for (int i = 0; i <= o.latency_runs; ++i)
        bench::write_sessions(r.stage + "/" + std::to_string(i), "l", i, 1);
    manager_run m(r);
    if (std::string why = start_manager(m, true, o, two_queues ? 2 : 1); !why.empty()) {
        note = why;
        return false;
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> spacing(1000, 3000);
    for (int i = 0; i <= o.latency_runs; ++i) {  // the first one only warms up
        // A random pause keeps the arrivals from falling at a fixed point of any periodic work in
        // the manager, which would make every sample alike.
        sleep_ms(spacing(random));
        const auto t0 = clock_type::now();
        bench::move_sessions(r.stage + "/" + std::to_string(i), r.in);
        // i sessions are already in the output, so base is i and d.first is the moment the new one
        // appears. The wait also lasts until the archive is empty, so the next sample meets an
        // idle manager. Polling every 1 ms keeps the error small beside the latency.
        const drain_result d = wait_drain(r, m, i + 1, 1, t0, 1, o);
        if (!d.done) {
            // Samples taken before the failure stay in samples_ms, and main reports figures from
            // them.
            note = (i == 0 ? "warm-up session: " : "sample " + std::to_string(i) + ": ") + d.why;
            m.stop(60000);
            return false;
        }
        // Takes the first arrival, not d.seconds, so the clearing of the archive does not count as
        // latency.
        if (i > 0)
            samples_ms.push_back(d.first * 1000.0);
    }
    m.stop(60000);
    return true;
}

// Nearest rank, without interpolation: for 20 values and q = 0.9 the rank is ceil(18) = 18, so
// index 17 of the sorted copy. q must be above 0, because rank 0 has no index before it.
double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = static_cast<std::size_t>(std::ceil(q * values.size())) - 1;
    return values[std::min(at, values.size() - 1)];
}

// ---- idle network connections ------------------------------------------------------

constexpr int bench_net_port = 7040;

// Result of one run with idle connections. The figures mean something only when done is set;
// otherwise note says what stopped the run.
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
    // The lambda writes to fds and why by reference without a lock; that works because the caller
    // does nothing but wait in join until the thread has ended.
    std::thread t([&] {
        const int ns = open(("/proc/" + std::to_string(manager) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        // Entering another network namespace needs privileges in the user namespace that owns it.
        // An ordinary user has them because main entered a user namespace first and the managers
        // share it.
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            why = std::string("setns: ") + std::strerror(errno);
            if (ns >= 0)
                close(ns);
            return;
        }
        // The thread stays in the namespace without the descriptor.
        close(ns);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(bench_net_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < n; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The first failure ends the loop. Connections made before it stay in fds, and closing
            // them is up to the caller.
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
    // Success is judged by the text alone, so why must be empty on entry.
    return why.empty();
}

// Both ends of every connection are descriptors: room for them in this process and, by
// inheritance, in the manager.
bool enough_descriptors(int n, std::string& why)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // One descriptor for each connection plus 512 for everything else the process has open: 1000
    // connections ask for 1512.
    const rlim_t wanted = static_cast<rlim_t>(n) + 512;
    if (limit.rlim_cur >= wanted)
        return true;
    // Only the soft limit can be raised without privileges, and not beyond the hard one, so a hard
    // limit that is too low ends the attempt with a reason.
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
    // Must precede the manager's start, because the child gets the limit in force when it is
    // forked.
    if (!enough_descriptors(o.connections, t.note))
        return t;
    phase_root p(o);
    const bench_root& r = p.root;
    // No modules, and a port in place of a pipeline shape: the manager needs only its network
    // input for this.
    bench::write_config(r, 0, bench_net_port);
    manager_run m(r);
    if (std::string why = start_manager(m, false, o); !why.empty()) {
        t.note = why;
        return t;
    }
    sleep_ms(1000);
    // All three baselines are read after the pause, with no connection open, so the later
    // differences come from the connections.
    const long rss0 = m.rss_kb(), threads0 = m.threads(), files0 = m.open_files();
    std::vector<int> fds;
    if (open_connections(m.pid(), o.connections, fds, t.note)) {
        const auto t0 = clock_type::now();
        // connect returns once the kernel has completed the handshake, which can be before the
        // manager accepts. The growth in its open descriptors shows that it has really taken them
        // all.
        while (m.open_files() < files0 + o.connections && seconds_since(t0) < o.stall_s)
            sleep_ms(50);
        if (m.open_files() < files0 + o.connections) {
            t.note = "only " + std::to_string(m.open_files() - files0) + " of " + std::to_string(o.connections) +
                     " connections accepted after " + std::to_string(o.stall_s) + " s";
        } else {
            // Lets the memory settle after the last accept before the final reading.
            sleep_ms(1000);
            t.kb_per = double(m.rss_kb() - rss0) / o.connections;
            t.threads_added = m.threads() - threads0;
            t.done = true;
        }
    }
    // Closes whatever was opened, also after a partial failure, before the manager is stopped.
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
        // Takes the first processor's entry. The line reads "model name", a tab, ": " and the
        // name, so colon + 2 is where the name starts. On machines without such a line cpu stays
        // empty and the heading leaves it out.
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

// An unmeasured figure gets no status at all. The test is needed because such figures default to
// 0, which would pass a target such as "< 50" and be shown as met.
std::string status_of(bool measured, bool met) { return measured ? (met ? "met" : "short") : ""; }

}  // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse_options(argc, argv, o)) {
        std::fputs(usage, stderr);
        return 2;
    }
    // Done before anything can start a thread, which the kernel requires. A failure is only
    // reported: phases that need a manager then say why they have no figures.
    std::string namespace_fault;
    if (!bench::enter_user_namespace(namespace_fault))
        progress("no user namespace, the managers will not start: " + namespace_fault);
    // Each loop that starts a manager also tests this flag, so without the binaries the phases
    // still add their rows, as n/a.
    const bool have_manager = fs::exists(o.build + "/manager") && fs::exists(o.build + "/test_handler");
    const std::string not_built = "not measured: " + o.build + "/manager or test_handler is not built";
    bench::report rep;

    // Throughput beside the floors, interleaved run by run, fresh files and files on disk.
    if (o.phases.count("throughput")) {
        struct figures {
            std::vector<double> rate, steady, secs, peak, floor1, floor8, cpu, floor_cpu;
            std::string note, floor_note;
        } f[2];  // fresh, synced
        for (int run = 0; have_manager && run < o.repeat; ++run) {
            bool long_run = false;
            // Both kinds of files are measured in every round, so a slow change in the machine's
            // load affects them alike instead of favouring one.
            for (int synced = 0; synced < 2; ++synced) {
                figures& g = f[synced];
                const std::string kind = synced ? "files on disk" : "fresh files";
                progress("throughput run " + std::to_string(run + 1) + ", " + kind + ": " +
                         std::to_string(o.sessions) + " sessions");
                const throughput_run t = run_throughput(o, bench::pipeline_shape{}, synced != 0);
                progress("  " + (t.done ? fixed(t.seconds, 2) + " s, " + fixed(t.rate, 1) + " sessions/s, steady " +
                                              fixed(t.steady, 1) + " (first " + fixed(t.first, 2) +
                                              " s, 10 % " + fixed(t.at10, 2) + " s, 90 % " +
                                              fixed(t.at90, 2) + " s), " + fixed(t.cpu_us, 1) +
                                              " us manager CPU per session; "
                                        : "") +
                         t.note);
                // Overwritten by each run, so the report shows the note of the last one, even if
                // an earlier run gave the figures.
                g.note = t.note;
                if (t.done) {
                    g.rate.push_back(t.rate);
                    g.steady.push_back(t.steady);
                    g.secs.push_back(t.seconds);
                    g.peak.push_back(t.peak_mb);
                    if (t.cpu_us >= 0)
                        g.cpu.push_back(t.cpu_us);
                    // One long run of either kind is enough to end the repetition.
                    long_run = long_run || t.seconds > o.short_run_s;
                }
                // The floors follow directly on the pipeline run they are compared with, under the
                // same conditions and with the same kind of files.
                for (int threads : {1, 8}) {
                    double rate = 0, cpu_us = -1;
                    std::string why;
                    if (run_floor(o, threads, synced != 0, rate, cpu_us, why)) {
                        progress("  floor, " + std::to_string(threads) + " thread(s): " + fixed(rate, 1) +
                                 " sessions/s, " + fixed(cpu_us, 1) + " us CPU per session");
                        (threads == 1 ? g.floor1 : g.floor8).push_back(rate);
                        if (threads == 1 && cpu_us >= 0)
                            g.floor_cpu.push_back(cpu_us);
                    } else {
                        g.floor_note = why;
                    }
                }
            }
            // Tested after the whole round, so fresh and synced files have had the same number of
            // attempts.
            if (long_run)
                break;
        }
        if (!have_manager)
            f[0].note = f[1].note = not_built;
        for (int synced = 0; synced < 2; ++synced) {
            figures& g = f[synced];
            const std::string kind = synced ? " (files on disk)" : " (fresh files)";
            // Figures exist only for runs that finished; without them the row shows n/a, and the
            // note explains it.
            const bool tp = !g.rate.empty(), f1 = !g.floor1.empty(), f8 = !g.floor8.empty();
            const auto med = [](const std::vector<double>& v) { return bench::median(v); };
            rep.add({"pipeline, whole run" + kind, tp ? fixed(med(g.rate), 1) : "n/a", "sessions/s", int(g.rate.size()),
                     "", "", tp ? "from the first file put in until the last is in the output; " + g.note
                                : g.note});
            rep.add({"pipeline, steady 10-90 %" + kind, tp ? fixed(med(g.steady), 1) : "n/a", "sessions/s",
                     int(g.steady.size()), "", "", ""});
            rep.add({"floor, 1 thread" + kind, f1 ? fixed(med(g.floor1), 1) : "n/a", "sessions/s", int(g.floor1.size()),
                     "", "", f1 ? "same clock start: the first file put in" : g.floor_note});
            rep.add({"floor, 8 threads" + kind, f8 ? fixed(med(g.floor8), 1) : "n/a", "sessions/s",
                     int(g.floor8.size()), "", "", f8 ? "" : g.floor_note});
            // A ratio of medians, not a median of ratios: 900 against a floor of 1000 gives 0.900,
            // which is short of the target 1.0.
            const double r1 = tp && f1 ? med(g.rate) / med(g.floor1) : 0;
            rep.add({"ratio whole run / floor 1 thread" + kind, tp && f1 ? fixed(r1, 3) : "n/a", "", 0, ">= 1.0",
                     status_of(tp && f1, r1 >= 1.0), ""});
            const double r8 = tp && f8 ? med(g.rate) / med(g.floor8) : 0;
            rep.add({"ratio whole run / floor 8 threads" + kind, tp && f8 ? fixed(r8, 3) : "n/a", "", 0, "", "", ""});
            const bool cpu = !g.cpu.empty(), fcpu = !g.floor_cpu.empty();
            rep.add({"manager CPU per session" + kind, cpu ? fixed(med(g.cpu), 1) : "n/a", "us", int(g.cpu.size()),
                     "<= 120", status_of(cpu, cpu && med(g.cpu) <= 120),
                     "user and system time of the manager's threads / sessions"});
            rep.add({"floor CPU per session, 1 thread" + kind, fcpu ? fixed(med(g.floor_cpu), 1) : "n/a", "us",
                     int(g.floor_cpu.size()), "", "", ""});
            // Memory is reported once, for fresh files, although it was collected for both kinds.
            if (!synced)
                rep.add({"manager peak resident memory", tp ? fixed(med(g.peak), 1) : "n/a", "MiB",
                         int(g.peak.size()), "", "", "VmHWM of the manager process during the run"});
        }
    }

    // Queues side by side, each with its input directory and a share of the sessions.
    if (o.phases.count("queues")) {
        // One queue has to stay first, since the rates of the others are compared with rates[0].
        const int counts[3] = {1, 2, 4};
        std::vector<double> rates[3];
        std::string note[3];
        for (int run = 0; have_manager && run < o.repeat; ++run)
            for (int c = 0; c < 3; ++c) {
                bench::pipeline_shape shape;
                shape.queues = counts[c];
                progress(std::to_string(counts[c]) + " queue(s), run " + std::to_string(run + 1));
                // The total number of sessions is the same for each queue count; run_throughput
                // splits it among the queues.
                const throughput_run t = run_throughput(o, shape, false);
                progress("  " + (t.done ? fixed(t.rate, 1) + " sessions/s; " : "") + t.note);
                note[c] = t.note;
                if (t.done)
                    rates[c].push_back(t.rate);
            }
        for (int c = 0; c < 3; ++c) {
            const bool ok = !rates[c].empty();
            const double ratio = ok && !rates[0].empty() ? bench::median(rates[c]) / bench::median(rates[0]) : 0;
            rep.add({std::to_string(counts[c]) + " queue(s) side by side", ok ? fixed(bench::median(rates[c]), 1) : "n/a",
                     "sessions/s", int(rates[c].size()), "", "",
                     ok ? (c == 0 ? "whole run, fresh files" : "x " + fixed(ratio, 2) + " of one queue") : note[c]});
        }
    }

    // Intake from an input directory on the root's filesystem and on another one.
    if (o.phases.count("crossfs")) {
        std::vector<double> rates[2];
        std::string note[2];
        for (int run = 0; have_manager && run < o.repeat; ++run)
            for (int other = 0; other < 2; ++other) {
                progress(std::string("intake, ") + (other ? "input on " + o.other_fs : "same filesystem") + ", run " +
                         std::to_string(run + 1));
                // Reset for each run. run_intake sets it only on success, so a rate above 0 in the
                // progress line below tells a finished run from a failed one.
                double rate = 0;
                if (run_intake(o, other != 0, rate, note[other]))
                    rates[other].push_back(rate);
                progress("  " + (rate > 0 ? fixed(rate, 1) + " sessions/s" : note[other]));
            }
        for (int other = 0; other < 2; ++other) {
            const bool ok = !rates[other].empty();
            rep.add({std::string("intake, ") + (other ? "input on another filesystem" : "same filesystem"),
                     ok ? fixed(bench::median(rates[other]), 1) : "n/a", "sessions/s", int(rates[other].size()), "", "",
                     ok ? (other ? "input directory on " + o.other_fs : "no modules: into the archive only")
                        : note[other]});
        }
        const bool both = !rates[0].empty() && !rates[1].empty();
        // Another filesystem may cost up to three times as long: 400 against 1000 sessions/s gives
        // 0.400 and is met. The status compares with 1.0 / 3 itself, not with the rounded 0.333
        // shown.
        const double ratio = both ? bench::median(rates[1]) / bench::median(rates[0]) : 0;
        rep.add({"ratio intake other / same filesystem", both ? fixed(ratio, 3) : "n/a", "", 0, ">= 0.333",
                 status_of(both, ratio >= 1.0 / 3), ""});
    }

    if (o.phases.count("backlog")) {
        // Index 0 holds the smaller backlog and index 1 the larger; the growth ratio and the
        // memory row below rely on that order.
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
                // Memory is measured before the restart, so a run whose drain failed can still
                // contribute its figure; 0 in an unfinished run means that it never got that far.
                if (b.kb_per != 0 || b.done)
                    kb[s].push_back(b.kb_per);
                if (!b.done)
                    break;
                per[s].push_back(b.steady_s_per);
                total[s].push_back(b.total_s_per);
                // t0 covers the whole run with preparation, intake and stop, not only the drain,
                // so a large backlog is often measured once even if it drains quickly.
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
        // Compares the cost per session, not the total time. If the drain is linear the ratio is
        // near 1: 2.0 ms at 1000 and 2.4 ms at 20000 give 1.2, which is met, while a cost that
        // grows with the backlog goes above 1.3.
        const double growth = both ? bench::median(per[1]) / bench::median(per[0]) : 0;
        rep.add({"ratio drain " + std::to_string(sizes[1]) + " / " + std::to_string(sizes[0]),
                 both ? fixed(growth, 3) : "n/a", "", 0, "<= 1.3", status_of(both, growth <= 1.3), ""});
        // Only the larger backlog is used, because fixed amounts and page rounding weigh less when
        // spread over more sessions.
        const bool mem = !kb[1].empty();
        const double kb_per = mem ? bench::median(kb[1]) : 0;
        rep.add({"resident memory per waiting session", mem ? fixed(kb_per, 2) : "n/a", "KiB", int(kb[1].size()),
                 "< 8", status_of(mem, kb_per < 8),
                 "(resident with " + std::to_string(sizes[1]) + " waiting - resident idle) / " +
                     std::to_string(sizes[1])});
    }

    if (o.phases.count("latency")) {
        for (int two = 0; two < 2; ++two) {
            std::vector<double> samples;
            std::string note = not_built;
            if (have_manager) {
                progress(std::string("idle latency through ") + (two ? "two queues, " : "one queue, ") +
                         std::to_string(o.latency_runs) + " samples");
                note.clear();
                // The result is not needed here: samples and note already tell what came out, and
                // samples taken before a failure are still worth reporting.
                run_latency(o, two != 0, samples, note);
            }
            const bool ok = !samples.empty();
            const std::string what = two ? "idle latency, two queues" : "idle latency, one queue";
            const double med = bench::median(samples), p90 = percentile(samples, 0.9);
            // The targets apply to one queue only; with two, the target and the status stay empty.
            rep.add({what + ", median", ok ? fixed(med, 1) : "n/a", "ms", int(samples.size()), two ? "" : "< 50",
                     two ? "" : status_of(ok, med < 50),
                     ok ? "from the FSI's arrival to the first file in the output; spacing 1-3 s at random" : note});
            rep.add({what + ", 90th percentile", ok ? fixed(p90, 1) : "n/a", "ms", int(samples.size()),
                     two ? "" : "< 200", two ? "" : status_of(ok, p90 < 200),
                     two ? "the collector's period (at most 1000 ms) lies between the queues" : ""});
        }
    }

    if (o.phases.count("connections")) {
        std::vector<double> kb;
        std::vector<double> threads;
        std::string note = not_built;
        for (int run = 0; have_manager && run < o.repeat; ++run) {
            progress(std::to_string(o.connections) + " idle network connections, run " + std::to_string(run + 1));
            const idle_run t = run_idle_connections(o);
            note = t.note;
            // A failed run ends the repetition, but figures from earlier runs are kept and
            // reported.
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
        // 0 is also the wanted result here, so status_of gets ok to keep an unmeasured 0 from
        // being shown as met.
        const double added = ok ? bench::median(threads) : 0;
        rep.add({"threads added by " + std::to_string(o.connections) + " connections", ok ? fixed(added, 0) : "n/a", "",
                 int(threads.size()), "0", status_of(ok, added == 0), ok ? "" : note});
    }

    // Sessions and bytes from one manager to another, beside B's pipeline alone and a plain copy.
    if (o.phases.count("exchange")) {
        // Filled by position, so the order has to follow the members of exchange_options; several
        // of them are plain integers, and a swap would compile.
        const bench::exchange_options x{o.build, o.tmp, o.amount, o.stall_s, o.cap_s, o.start_s, o.keep};
        constexpr std::size_t big_size = 16u << 20;
        // The two maxresiveseans settings to compare; the index k below selects the setting, its
        // vectors and its note together.
        const int limits[2] = {300, 1000};
        std::vector<double> alone, rate[2], steady[2], small_a[2], small_b[2], mib, copy, peak_a, peak_b;
        std::string alone_note = not_built, note[2] = {not_built, not_built}, big_note = not_built, copy_note;
        // A copy of the options with the exchange's session count, so run_throughput can measure
        // one manager alone on the same number of sessions as the exchange.
        options small = o;
        small.sessions = o.exchange_sessions;
        const std::string n = std::to_string(o.exchange_sessions), big = std::to_string(o.exchange_big);
        for (int run = 0; have_manager && run < o.repeat; ++run) {
            bool long_run = false;
            progress("exchange run " + std::to_string(run + 1) + ": B's pipeline alone, " + n + " sessions");
            const throughput_run p = run_throughput(small, bench::pipeline_shape{}, false);
            progress("  " + (p.done ? fixed(p.rate, 1) + " sessions/s; " : "") + p.note);
            alone_note = p.note;
            if (p.done)
                alone.push_back(p.rate);
            for (int k = 0; k < 2; ++k) {
                progress("  A -> B, " + n + " sessions, maxresiveseans " + std::to_string(limits[k]));
                const bench::exchange_run e = bench::run_exchange(x, o.exchange_sessions, bench::doc_size, limits[k]);
                progress("  " + (e.done ? fixed(e.rate, 1) + " sessions/s, steady " + fixed(e.steady, 1) + "; " : "") +
                         e.note);
                note[k] = e.note;
                if (e.done) {
                    rate[k].push_back(e.rate);
                    steady[k].push_back(e.steady);
                    small_a[k].push_back(e.peak_a_mb);
                    small_b[k].push_back(e.peak_b_mb);
                    long_run = long_run || e.seconds > o.short_run_s;
                }
            }
            progress("  A -> B, " + big + " sessions of 16 MiB");
            const bench::exchange_run e = bench::run_exchange(x, o.exchange_big, big_size, 300);
            progress("  " + (e.done ? fixed(e.mib_per_s, 1) + " MiB/s, peak resident A " + fixed(e.peak_a_mb, 1) +
                                          " MiB, B " + fixed(e.peak_b_mb, 1) + " MiB; "
                                    : "") +
                     e.note);
            big_note = e.note;
            if (e.done) {
                mib.push_back(e.mib_per_s);
                peak_a.push_back(e.peak_a_mb);
                peak_b.push_back(e.peak_b_mb);
                long_run = long_run || e.seconds > o.short_run_s;
            }
            progress("  plain TCP copy of the same bytes into files");
            const bench::copy_run c = bench::run_copy_floor(x, o.exchange_big, big_size);
            progress("  " + (c.done ? fixed(c.mib_per_s, 1) + " MiB/s; " : "") + c.note);
            copy_note = c.note;
            if (c.done)
                copy.push_back(c.mib_per_s);
            // The small exchanges and the big one can set long_run; the pipeline alone and the
            // plain copy do not. The round is always completed first, so all the figures get the
            // same number of attempts.
            if (long_run)
                break;
        }
        const auto med = [](const std::vector<double>& v) { return bench::median(v); };
        rep.add({"exchange: B's pipeline alone, " + n + " sessions", alone.empty() ? "n/a" : fixed(med(alone), 1),
                 "sessions/s", int(alone.size()), "", "",
                 alone.empty() ? alone_note : "the throughput phase's pipeline and clock, fresh files"});
        for (int k = 0; k < 2; ++k) {
            const std::string limit = std::to_string(limits[k]);
            // At most min(limit, 1000) sessions in each cycle of 0.4 s: 300 / 0.4 = 750 per second
            // and 1000 / 0.4 = 2500. A steady rate of 600 with the lower limit is thus 0.800 of
            // the ceiling.
            const double ceiling = std::min(limits[k], 1000) / 0.4;
            const bool ok = !rate[k].empty();
            rep.add({"exchange A -> B, maxresiveseans " + limit, ok ? fixed(med(rate[k]), 1) : "n/a",
                     "sessions/s", int(rate[k].size()), "", "",
                     ok ? "from the first file at B until the last session is in its output; " + note[k] : note[k]});
            rep.add({"exchange A -> B, maxresiveseans " + limit + ", steady 10-90 %",
                     ok ? fixed(med(steady[k]), 1) : "n/a", "sessions/s", int(steady[k].size()), "", "",
                     ok ? "peak resident memory A " + fixed(med(small_a[k]), 1) + " MiB, B " +
                              fixed(med(small_b[k]), 1) + " MiB"
                        : ""});
            rep.add({"ratio exchange steady / ceiling, maxresiveseans " + limit,
                     ok ? fixed(med(steady[k]) / ceiling, 3) : "n/a", "", 0, "", "",
                     "ceiling min(maxresiveseans, 1000) per 0.4 s cycle: " + fixed(ceiling, 0) + "/s"});
            // Needs both medians; with no finished run of the single pipeline there is nothing to
            // divide by.
            rep.add({"ratio exchange / B's pipeline alone, maxresiveseans " + limit,
                     ok && !alone.empty() ? fixed(med(rate[k]) / med(alone), 3) : "n/a", "", 0, "", "", ""});
        }
        const bool big_ok = !mib.empty(), copy_ok = !copy.empty();
        rep.add({"exchange A -> B, " + big + " sessions of 16 MiB", big_ok ? fixed(med(mib), 1) : "n/a", "MiB/s",
                 int(mib.size()), "", "",
                 big_ok ? "FSIs and documents, from the first file at B until the last session is in its output; " + big_note
                        : big_note});
        rep.add({"plain TCP copy of the same bytes into files", copy_ok ? fixed(med(copy), 1) : "n/a", "MiB/s",
                 int(copy.size()), "", "",
                 copy_ok ? "bench_floor over a veth pair like it, 2 connections as the managers' countconnections, "
                           "1 MiB reads and writes; " + copy_note
                         : copy_note});
        rep.add({"ratio exchange / copy", big_ok && copy_ok ? fixed(med(mib) / med(copy), 3) : "n/a", "", 0, "", "", ""});
        rep.add({"peak resident memory A, 16 MiB sessions", big_ok ? fixed(med(peak_a), 1) : "n/a", "MiB",
                 int(peak_a.size()), "", "", "VmHWM of the sending manager"});
        rep.add({"peak resident memory B, 16 MiB sessions", big_ok ? fixed(med(peak_b), 1) : "n/a", "MiB",
                 int(peak_b.size()), "", "", "VmHWM of the receiving manager"});
    }

    // Made once, so the table and both CSV files carry the same heading, with the same time.
    const std::string heading = machine_heading(o);
    rep.print(heading);
    std::error_code ec;
    // An error is not handled here: if the directory is missing, write_csv fails below and the
    // user is told there.
    fs::create_directories(o.csv_dir, ec);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    // The time in the name keeps the results of earlier runs, while latest.csv is overwritten each
    // time. It is written only after the dated file has succeeded.
    const std::string csv = o.csv_dir + "/bench-" + stamp + ".csv";
    if (rep.write_csv(csv, heading) && rep.write_csv(o.csv_dir + "/latest.csv", heading))
        std::printf("\nCSV: %s\n", csv.c_str());
    else
        std::printf("\nCSV could not be written under %s\n", o.csv_dir.c_str());
    // A figure that is short or could not be measured does not change the exit status; only wrong
    // arguments give 2.
    return 0;
}
