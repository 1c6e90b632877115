// The network bench: frames from a client go through a manager (network input, queue
// "work" with 4 modules answering 0, a network rule) to the stream tool's sink, and the
// same frames through a plain relay; sessions per second with 1 KB FSIs and 4 KB
// documents, MiB per second with 10 MiB documents, and the ratio to the relay.
// Runs in a network namespace of its own.
//
//   bench_net --build DIR [--sessions N] [--big N] [--tmp DIR] [--keep]
#include "bench/bench_namespace.h"
#include "bench/bench_report.h"
#include "bench/bench_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Fixed ports are possible because main moves into a network namespace of its own before anything
// listens, so no other program can hold them.
constexpr int input_port = 15001;
constexpr int sink_port = 15002;
constexpr int relay_port = 15003;
// 10 x 2^20 = 10485760 bytes. The MiB/s figures in main multiply the document count by a literal
// 10.0, so the two must change together.
constexpr std::size_t big_size = 10u << 20;
constexpr int warm_up = 20;

struct options {
    std::string build;
    std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/var/tmp";
    int sessions = 20000;
    int big = 20;
    bool keep = false;
};

void progress(const std::string& text)
{
    std::fprintf(stderr, "bench_net: %s\n", text.c_str());
}

// Starts argv[0] with stdin from /dev/null and both outputs on out_fd; returns the child's pid, or
// -1 when fork fails. The argument array is built before the fork because a sink's reader thread
// may be running: the child of a threaded process may make only async-signal-safe calls until
// exec, so it must not allocate.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, const std::string& cwd = "")
{
    std::vector<std::string> args = argv;
    std::vector<char*> c;
    for (auto& a : args)
        c.push_back(a.data());
    c.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        // The child leaves through _exit so that it runs no exit handlers and flushes no stdio
        // buffers inherited from the parent. Status 126 means that the working directory could not
        // be entered, 127 that exec failed.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(c[0], c.data());
        _exit(127);
    }
    return pid;
}

void end(pid_t pid, int signal_number)
{
    // A failed fork leaves -1 here, and kill(-1, ...) would signal every process the caller is
    // permitted to signal.
    if (pid <= 0)
        return;
    kill(pid, signal_number);
    int status = 0;
    // Waits without a time limit, so the child is gone and its ports are free when this returns.
    waitpid(pid, &status, 0);
}

// The sink, counting the sessions it reports.
struct sink_run {
    pid_t pid = -1;
    int fd = -1;
    // Written by the reader thread and polled by wait_until and timed, hence atomic. The count
    // only grows during the life of a sink, so timed works with differences.
    std::atomic<int> sessions{0};
    std::atomic<bool> listening{false};
    std::thread reader;

    explicit sink_run(const std::string& build)
    {
        int p[2];
        if (pipe(p) != 0)
            throw std::runtime_error("pipe");
        pid = spawn({build + "/stream_client", "sink", std::to_string(sink_port), "parse"}, p[1]);
        // The child has its own copy of the write end. If this one stayed open, read would never
        // report the end of the pipe and the join in the destructor would hang.
        close(p[1]);
        fd = p[0];
        reader = std::thread([this] {
            std::string pending;
            char buffer[65536];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
                // A read can stop in the middle of a line, so the tail waits in pending for its
                // newline: "session 1\nsess" counts one session and keeps "sess" for the next
                // read.
                pending.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
                    const std::string line = pending.substr(0, at);
                    pending.erase(0, at + 1);
                    if (line.rfind("session ", 0) == 0)
                        ++sessions;
                    if (line.rfind("listening ", 0) == 0)
                        listening = true;
                }
            }
        });
    }
    ~sink_run()
    {
        // The order matters: ending the child closes the last write end, which ends the reader's
        // loop, and only after the join may the descriptor it reads from be closed.
        end(pid, SIGTERM);
        reader.join();
        close(fd);
    }
};

bool wait_until(const std::function<bool()>& done, int seconds)
{
    const auto until = clock_type::now() + std::chrono::seconds(seconds);
    // The condition is tested before the deadline, so one that already holds succeeds at once even
    // with a limit of 0 seconds.
    while (!done()) {
        if (clock_type::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One session on the wire: the FSI's length as 4 bytes, least significant first, then the FSI,
// then the document. A length of 1024 (0x400) becomes 00 04 00 00. The document's length is not in
// the prefix; big_frames therefore has to correct the size given inside the FSI.
std::string frame(const std::string& fsi, const std::string& doc)
{
    std::string f(4, '\0');
    const auto n = static_cast<std::uint32_t>(fsi.size());
    for (int i = 0; i < 4; ++i)
        f[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
    return f + fsi + doc;
}

std::string small_frames(const std::string& prefix, int count)
{
    // The whole stream is built in memory before any clock starts, so the timed part holds no
    // generation work.
    std::string all;
    for (int i = 0; i < count; ++i) {
        const std::string name = bench::session_name(prefix, i);
        all += frame(bench::fsi_text(name), bench::doc_bytes(name));
    }
    return all;
}

std::string big_frames(int count)
{
    const std::string doc(big_size, 'x');
    std::string all;
    for (int i = 0; i < count; ++i) {
        const std::string name = bench::session_name("g", i);
        std::string fsi = bench::fsi_text(name);
        const std::string from = "size=\"" + std::to_string(bench::doc_size) + "\"";
        // fsi_text writes the size of a small document, so the attribute is rewritten to 10485760
        // to agree with the bytes that follow. The text must be present: with find returning npos,
        // replace throws std::out_of_range.
        fsi.replace(fsi.find(from), from.size(), "size=\"" + std::to_string(big_size) + "\"");
        all += frame(fsi, doc);
    }
    return all;
}

// Writes the bytes to 127.0.0.1:port in one connection; false when it fails.
bool send_all(int port, const std::string& bytes)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    // The receiver may have been started a moment ago and not listen yet, so a refused connection
    // is tried again every 10 ms, 500 times, which makes about 5 seconds.
    for (int i = 0; i < 500 && !ok; ++i) {
        ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!ok)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::size_t done = 0; ok && done < bytes.size();) {
        // write may take only part of the bytes, so done advances by what was accepted and the
        // next call goes on from there. A result of 0 or less ends the loop and makes the function
        // return false.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    close(fd);
    return ok;
}

// The manager's configuration with every directory under root. The input on input_port feeds queue
// "work", whose 4 test_handler modules get --rc=0, and the network rule named "all" sends to
// sink_port. The ports come from the constants above, so sender, manager and sink agree.
std::string config(const std::string& root)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<INI rootdir=\"" + root + "/data\" errordir=\"" + root + "/err\" logdir=\"" + root +
           "/log\" outputdir=\"" + root + "/out\" programsdir=\"" + root + "/bin\" tempprogramsdir=\"\">\n"
           "  <COMMON integrity=\"1\" hasoutputsubdir=\"0\" replaceinsubdirsymbol=\"1\" countseansoutputsubdir=\"1000\"\n"
           "          archive_count=\"0\" countseansarchivsubdir=\"300\" dont_save_on_exit=\"0\"\n"
           "          repaintconnect=\"2\" repaintstatistic=\"2\" repaintmonitoring=\"2\"\n"
           "          phisical_mem_shaping_on=\"0\" phisical_mem_shaping_off=\"0\"\n"
           "          virtual_mem_shaping_on=\"0\" virtual_mem_shaping_off=\"0\"\n"
           "          archive_shaping_on=\"0\" archive_shaping_off=\"0\"\n"
           "          close_processes_on_start=\"0\" close_another_manager_on_start=\"0\" logstatperiod=\"180\"/>\n"
           "  <WORK countconnections=\"1\" buffersizedefault=\"100\" keepalivedefault=\"60\" max_return_count=\"5\"\n"
           "        keepaliveport=\"0\"/>\n"
           "  <MESSAGES countlines=\"250\" logfilemanager=\"1\" status0=\"1\" status3=\"0\" logfileprocesses=\"1\"/>\n"
           "  <EXCHANGE countconnections=\"2\" autostartget=\"0\" autostartsend=\"0\" periodsend=\"10\"\n"
           "            maxresiveseans=\"300\" exchange_domain=\"0\"/>\n"
           "  <INPUTS>\n"
           "    <INPUT name=\"net\" queuename=\"work\" imageindex=\"1\" address=\"127.0.0.1\" port=\"" +
           std::to_string(input_port) + "\"/>\n"
           "  </INPUTS>\n"
           "  <PROCESSES>\n"
           "    <PROCESS name=\"work\" imageindex=\"2\" amount=\"4\" keepalive=\"60\" buffersize=\"100\" "
           "exefile=\"test_handler\" parameters=\"--rc=0\">\n"
           "      <XPATH name=\"all\" continue=\"0\" output_type=\"network\" address=\"127.0.0.1\" port=\"" +
           std::to_string(sink_port) + "\"/>\n"
           "    </PROCESS>\n"
           "  </PROCESSES>\n"
           "</INI>\n";
}

const char rules[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<INI>\n  <RULES><XPATH name=\"all\">/IE</XPATH></RULES>\n"
    "  <RULES_VORSTIN><XPATH name=\"all\">/ie</XPATH></RULES_VORSTIN>\n</INI>\n";

// Seconds from the first byte until the sink has counted `expected` sessions; < 0 on a stall.
double timed(sink_run& sink, int port, const std::string& bytes, int expected)
{
    // Sessions counted by earlier runs on the same sink are subtracted, so only the growth from
    // here on is compared with expected.
    const int before = sink.sessions.load();
    const auto t0 = clock_type::now();
    // Sending needs a thread of its own because it blocks once the receiver's buffers are full,
    // while this thread has to watch the count. The clock already runs, so the connection set-up
    // is part of the time.
    std::thread client([&] { send_all(port, bytes); });
    int last = before;
    auto moved = clock_type::now();
    while (sink.sessions.load() - before < expected) {
        if (sink.sessions.load() != last) {
            last = sink.sessions.load();
            moved = clock_type::now();
        }
        // The 60 seconds count from the last change and not from the start, so a slow run that
        // still moves is never cut off.
        if (clock_type::now() - moved > std::chrono::seconds(60))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    client.join();
    // The count is read again after the join, so sessions that arrived meanwhile still make the
    // run valid; s keeps the time taken when the loop ended.
    return sink.sessions.load() - before >= expected ? s : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep")
            o.keep = true;
        else if (i + 1 < argc && a == "--build")
            o.build = argv[++i];
        else if (i + 1 < argc && a == "--tmp")
            o.tmp = argv[++i];
        else if (i + 1 < argc && a == "--sessions")
            o.sessions = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--big")
            o.big = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_net --build DIR [--sessions N] [--big N] [--tmp DIR] [--keep]\n");
            return 2;
        }
    }
    std::string why;
    // Has to come before the first thread and the first spawn: the user namespace needs a
    // single-threaded process, and children inherit the network namespace in force when they are
    // forked.
    if (!bench::enter_user_namespace(why) || !bench::private_network()) {
        std::fprintf(stderr, "bench_net: no network namespace of its own: %s\n",
                     why.empty() ? std::strerror(errno) : why.c_str());
        return 2;
    }
    if (o.build.empty() || o.sessions < 1 || o.big < 1) {
        std::fprintf(stderr, "bench_net: needs --build\n");
        return 2;
    }
    // A receiver that closes early then makes write fail with EPIPE, which send_all returns as
    // false, instead of killing the benchmark.
    signal(SIGPIPE, SIG_IGN);
    std::string root = o.tmp + "/bench-net-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so root holds the real directory name from here on.
    if (!mkdtemp(root.data()))
        return 1;
    for (const char* d : {"/bin", "/data", "/err", "/log", "/out", "/home/.config", "/run"})
        fs::create_directories(root + d);
    fs::copy_file(o.build + "/manager", root + "/bin/manager");
    fs::copy_file(o.build + "/test_handler", root + "/bin/test_handler");
    bench::write_file(root + "/bin/manager_cfg.xml", config(root));
    bench::write_file(root + "/bin/manager_rules.xml", rules);
    bench::write_file(root + "/bin/manager_rules_subdir.xml", rules);
    // Set before any child is spawned, because execv passes on the current environment; the
    // manager then sees a home and a runtime directory inside root.
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);

    progress("preparing frames");
    const std::string small = small_frames("s", o.sessions);
    const std::string big = big_frames(o.big);
    const std::string warm = small_frames("w", warm_up);

    double manager_small = -1, manager_big = -1, relay_small = -1, relay_big = -1;
    {
        sink_run sink(o.build);
        wait_until([&] { return sink.listening.load(); }, 10);
        const int console = open((root + "/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const pid_t manager = spawn({root + "/bin/manager", "-c", root + "/bin/manager_cfg.xml"}, console, root);
        progress("manager started; warming up");
        bool ready = false;
        // The first attempt that brings all 20 warm-up sessions to the sink ends the loop. Until
        // then the manager may still be starting.
        for (int i = 0; i < 30 && !ready; ++i) {
            if (timed(sink, input_port, warm, warm_up) >= 0)
                ready = true;
        }
        if (ready) {
            progress("sessions through the manager");
            manager_small = timed(sink, input_port, small, o.sessions);
            progress("large documents through the manager");
            manager_big = timed(sink, input_port, big, o.big);
        } else {
            progress("the manager did not pass the warm-up sessions; see " + root + "/log");
        }
        // The manager is stopped while the sink still listens; the sink goes at the end of the
        // block.
        end(manager, SIGINT);
        close(console);
    }
    {
        sink_run sink(o.build);
        wait_until([&] { return sink.listening.load(); }, 10);
        const std::string relay = o.build + "/bench_relay";
        const int null_fd = open("/dev/null", O_WRONLY);
        pid_t r = spawn({relay, std::to_string(relay_port), std::to_string(sink_port)}, null_fd);
        progress("sessions through the relay");
        relay_small = timed(sink, relay_port, small, o.sessions);
        end(r, SIGKILL);
        // bench_relay serves a single connection and exits, so each measurement needs a fresh one.
        // send_all's retries cover the time until it listens.
        r = spawn({relay, std::to_string(relay_port), std::to_string(sink_port)}, null_fd);
        progress("large documents through the relay");
        relay_big = timed(sink, relay_port, big, o.big);
        end(r, SIGKILL);
        close(null_fd);
    }

    // A stalled run gives -1 seconds, which becomes a rate of -1 and is printed as n/a. For large
    // documents, 20 in 4 s give 20 x 10.0 / 4 = 50.0 MiB/s.
    auto rate = [](double count, double s) { return s > 0 ? count / s : -1.0; };
    auto text = [](double v, int d) { return v >= 0 ? bench::fixed(v, d) : std::string("n/a"); };
    const double ms = rate(o.sessions, manager_small), rs = rate(o.sessions, relay_small);
    const double mb = rate(o.big * 10.0, manager_big), rb = rate(o.big * 10.0, relay_big);
    bench::report report;
    report.add({"manager sessions/s (1 KB FSI + 4 KB doc)", text(ms, 1), "sessions/s", 1, "", "", ""});
    report.add({"relay sessions/s", text(rs, 1), "sessions/s", 1, "", "", ""});
    report.add({"ratio manager / relay", ms > 0 && rs > 0 ? bench::fixed(ms / rs, 3) : "n/a", "", 0, "", "", ""});
    report.add({"manager MiB/s (10 MiB docs)", text(mb, 1), "MiB/s", 1, "", "", ""});
    report.add({"relay MiB/s", text(rb, 1), "MiB/s", 1, "", "", ""});
    report.add({"ratio manager / relay", mb > 0 && rb > 0 ? bench::fixed(mb / rb, 3) : "n/a", "", 0, "", "", ""});
    report.print("network: client -> network input -> 4 modules -> network rule -> sink, on loopback");
    if (!o.keep) {
        // With an error_code remove_all does not throw, so a directory that cannot be removed does
        // not spoil a finished report.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    return 0;
}
