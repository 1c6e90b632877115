/*
 * Checks building command lines, starting processes, reading their exit and ending whole trees,
 * mostly with a real helper program. A test steers the helper through environment variables and
 * learns what it saw from the report file it writes. The exit is first read without reaping;
 * reaping then frees the pid, and TearDown does both for pids still in the fixture's list. Waiting
 * polls with a limit of 20 seconds, so a stuck child fails a test instead of hanging it.
 */
#include "platform/process.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string child_program = std::string(TEST_BUILD_DIR) + "/helper_process_child";

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The report as key -> values in order.
std::multimap<std::string, std::string> parse_report(const std::string& text) {
    // Entries with equal keys keep their insertion order in a multimap, so repeated "arg" lines
    // come back in argument order.
    std::multimap<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        // Split at the first '=' only: "arg=/connectioncount=1" gives the key "arg" and the value
        // "/connectioncount=1". Lines without '=' are skipped.
        if (eq != std::string::npos) m.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return m;
}

std::vector<std::string> values(const std::multimap<std::string, std::string>& m,
                                const std::string& key) {
    std::vector<std::string> v;
    auto range = m.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) v.push_back(it->second);
    return v;
}

bool wait_for_file(const std::string& path) {
    const std::uint64_t t0 = platform::tick_ms();
    while (platform::tick_ms() - t0 < 20000) {
        if (access(path.c_str(), F_OK) == 0) return true;
        platform::sleep_ms(10);
    }
    return false;
}

// Leaves the process unreaped, so callers can ask for its status again. After the time limit the
// returned state is still running, which the callers' expectations catch.
platform::process_exit wait_exit(int pid) {
    const std::uint64_t t0 = platform::tick_ms();
    platform::process_exit e = platform::exit_status(pid);
    while (e.state == platform::exit_state::running && platform::tick_ms() - t0 < 20000) {
        platform::sleep_ms(10);
        e = platform::exit_status(pid);
    }
    return e;
}

// Gone, or a zombie nobody has reaped yet.
bool is_dead(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line reads "pid (name) state ...", and the name may itself contain spaces or
    // parentheses, so the last ')' is the one that counts. In "42 (a) b) Z" it is at index 8 and
    // the state at index 10. An empty read counts as not dead, and wait_dead simply asks again.
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// For processes that are not children of the test, whose exit cannot be waited for with wait_exit.
bool wait_dead(int pid) {
    const std::uint64_t t0 = platform::tick_ms();
    while (platform::tick_ms() - t0 < 20000) {
        if (is_dead(pid)) return true;
        platform::sleep_ms(10);
    }
    return false;
}

class process_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
        report = root + "/report";
        // The tests set these variables in their own environment and the helper inherits them, so
        // values left by an earlier test must be cleared here.
        setenv("PROCESS_CHILD_REPORT", report.c_str(), 1);
        unsetenv("PROCESS_CHILD_MODE");
        unsetenv("PROCESS_CHILD_EXIT");
    }
    void TearDown() override {
        // The order matters: reaping works on an ended process, so it is killed and waited for
        // first. Tests that reap a pid themselves take it out of the list, because its number may
        // by then belong to another process.
        for (int pid : started) {
            platform::terminate_process(pid);
            wait_exit(pid);
            platform::reap_process(pid);
        }
        unsetenv("PROCESS_CHILD_REPORT");
        unsetenv("PROCESS_CHILD_MODE");
        unsetenv("PROCESS_CHILD_EXIT");
    }

    // A null mode removes the variable. Both variables stay set afterwards and also apply to
    // processes a test starts directly. A failed start is recorded but does not stop the test and
    // yields pid 0, so callers assert a positive pid before using it.
    int spawn(const char* mode, const std::string& report_path) {
        if (mode) setenv("PROCESS_CHILD_MODE", mode, 1);
        else unsetenv("PROCESS_CHILD_MODE");
        setenv("PROCESS_CHILD_REPORT", report_path.c_str(), 1);
        platform::spawn_request rq;
        rq.arguments = {child_program};
        const platform::spawn_result r = platform::start_process(rq);
        EXPECT_TRUE(r.created()) << r.error_code;
        if (r.created()) started.push_back(r.pid);
        return r.pid;
    }

    QTemporaryDir dir;
    std::string root;
    std::string report;
    std::vector<int> started;
};

}  // namespace

TEST(command_line, vector_and_text) {
    struct row {
        const char* parameters;
        std::vector<std::string> split;
        const char* final_argument;
        const char* text;
    };
    // The vector is what the process receives, the text is a readable form that keeps the
    // parameters as typed. For "  x   y " the vector gets "x" and "y", while the text is the
    // quoted program, one space, the untouched parameters, two spaces, the fixed arguments joined
    // by one space, and one more space before the final argument. In the last row the shell
    // characters stay literal and the quoted part joins the text after it into one argument.
    const std::vector<row> rows = {
        {"", {}, "", "\"/opt/h/mod\"   /connectioncount=2 /manager_pid=77 "},
        {"-a \"b c\" d", {"-a", "b c", "d"}, "",
         "\"/opt/h/mod\" -a \"b c\" d  /connectioncount=2 /manager_pid=77 "},
        {"  x   y ", {"x", "y"}, "/workdir=/tmp/w d",
         "\"/opt/h/mod\"   x   y   /connectioncount=2 /manager_pid=77 /workdir=/tmp/w d"},
        {"\"$(rm -rf /)\";ls", {"$(rm -rf /);ls"}, "",
         "\"/opt/h/mod\" \"$(rm -rf /)\";ls  /connectioncount=2 /manager_pid=77 "},
    };
    const QStringList fixed = {QStringLiteral("/connectioncount=2"),
                               QStringLiteral("/manager_pid=77")};
    for (const row& r : rows) {
        SCOPED_TRACE(r.parameters);
        const platform::command_line c = platform::make_command_line(
            QStringLiteral("/opt/h/mod"), QString::fromUtf8(r.parameters), fixed,
            QString::fromUtf8(r.final_argument));
        std::vector<std::string> expected = {"/opt/h/mod"};
        expected.insert(expected.end(), r.split.begin(), r.split.end());
        expected.push_back("/connectioncount=2");
        expected.push_back("/manager_pid=77");
        // An empty final argument adds no element to the vector, though the text still ends with
        // the space before it.
        if (*r.final_argument) expected.push_back(r.final_argument);
        EXPECT_EQ(c.arguments, expected);
        EXPECT_EQ(c.text.toStdString(), r.text);
    }
}

TEST(command_line, limit_counts_utf8_bytes_and_the_terminating_zero) {
    // 2047 letters and the terminating zero make exactly 2048 bytes, which still fits; one more
    // letter does not.
    EXPECT_TRUE(platform::command_line_fits(QString(2047, QLatin1Char('a')), 2048));
    EXPECT_FALSE(platform::command_line_fits(QString(2048, QLatin1Char('a')), 2048));
    // Cyrillic letters take two bytes each.
    EXPECT_TRUE(platform::command_line_fits(QString(1023, QChar(0x0436)) + "a", 2048));
    // 1024 letters take 2048 bytes and the zero makes 2049. The case before it has 2046 + 1 + 1 =
    // 2048.
    EXPECT_FALSE(platform::command_line_fits(QString(1024, QChar(0x0436)), 2048));
}

TEST_F(process_fixture, child_gets_arguments_directory_null_stdin_log_and_clean_state) {
    const std::string work = root + "/work dir";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string log = root + "/handlers.log";
    { std::ofstream(log) << "earlier\n"; }

    // A descriptor without close-on-exec, a blocked and an ignored signal: none of it
    // may reach the child.
    const int leak = open("/dev/null", O_RDONLY);
    // A descriptor numbered 0 to 2 would be replaced by the child's standard streams, and the
    // check of its open descriptors would prove nothing.
    ASSERT_GT(leak, 2);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // Blocked signals and ignored ones survive both fork and exec, so the child starts without
    // them only if start_process resets them.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign {}, old_pipe {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);

    const platform::command_line c = platform::make_command_line(
        QString::fromStdString(child_program), QStringLiteral("-x \"two words\" 'single'"),
        {QStringLiteral("/connectioncount=1"), QStringLiteral("/keepalivetime=0")},
        QStringLiteral("/workdir=") + QString::fromStdString(work));
    platform::spawn_request rq;
    rq.arguments = c.arguments;
    rq.working_directory = work;
    rq.output_log = log;
    const platform::spawn_result r = platform::start_process(rq);

    // Restored right after the start and before the first assertion on its result, so a failure
    // there cannot leave the test process with SIGTERM blocked or SIGPIPE ignored.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(leak);

    ASSERT_TRUE(r.created()) << r.error_code;
    started.push_back(r.pid);
    EXPECT_EQ(r.log_error, 0);
    const platform::process_exit e = wait_exit(r.pid);
    EXPECT_EQ(e.state, platform::exit_state::exited);
    EXPECT_EQ(e.code, 0);
    ASSERT_TRUE(wait_for_file(report));

    const auto m = parse_report(read_text(report));
    // Double quotes group words and disappear, single quotes are ordinary characters, and the
    // directory with a space stays within one argument.
    const std::vector<std::string> expected_args = {
        child_program, "-x", "two words", "'single'", "/connectioncount=1",
        "/keepalivetime=0", "/workdir=" + work};
    EXPECT_EQ(values(m, "arg"), expected_args);
    EXPECT_EQ(values(m, "cwd"), std::vector<std::string>{work});
    EXPECT_EQ(values(m, "stdin"), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(values(m, "fds"), std::vector<std::string>{"0,1,2"});
    // Signals 1-31; glibc keeps its two internal ones (32, 33) ignored across a spawn.
    ASSERT_EQ(values(m, "sigblk").size(), 1u);
    ASSERT_EQ(values(m, "sigign").size(), 1u);
    // Bit n-1 stands for signal n: SIGPIPE (13) is 0x1000 and SIGTERM (15) is 0x4000, both inside
    // the mask.
    const auto standard = [](const std::string& hex) {
        return std::stoull(hex, nullptr, 16) & 0x7fffffffull;
    };
    EXPECT_EQ(standard(values(m, "sigblk")[0]), 0u) << values(m, "sigblk")[0];
    EXPECT_EQ(standard(values(m, "sigign")[0]), 0u) << values(m, "sigign")[0];
    // A session leader also leads its own process group, so the group can be signalled without
    // touching the test.
    EXPECT_EQ(values(m, "session_leader"), std::vector<std::string>{"1"});
    const std::string logged = read_text(log);
    // The old line must still be at the very start, which shows that the log is appended to and
    // not truncated.
    EXPECT_EQ(logged.rfind("earlier\n", 0), 0u) << logged;
    EXPECT_NE(logged.find("out-line\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("err-line\n"), std::string::npos) << logged;
}

TEST_F(process_fixture, failed_creation_is_distinct_and_a_bad_log_falls_back) {
    const std::string plain = root + "/not_executable";
    { std::ofstream(plain) << "data"; }
    struct row {
        std::string exe;
        int error;
    };
    // A new ofstream file has no execute permission, hence EACCES. These errors come back from
    // start_process itself with pid 0, so the caller need not tell them from a program that
    // started and then exited with a failure code.
    for (const row& x : {row{root + "/missing", ENOENT}, row{plain, EACCES}, row{"", ENOENT}}) {
        SCOPED_TRACE(x.exe);
        platform::spawn_request rq;
        rq.arguments = {x.exe};
        const platform::spawn_result r = platform::start_process(rq);
        EXPECT_FALSE(r.created());
        EXPECT_EQ(r.pid, 0);
        EXPECT_EQ(r.error_code, x.error);
    }
    // A log that cannot be opened: the process still starts, its output goes nowhere.
    platform::spawn_request rq;
    rq.arguments = {child_program};
    rq.output_log = root + "/no/such/dir/h.log";
    const platform::spawn_result r = platform::start_process(rq);
    ASSERT_TRUE(r.created());
    started.push_back(r.pid);
    // The log error is reported apart from error_code, so a caller can tell a missing log from a
    // failed start.
    EXPECT_EQ(r.log_error, ENOENT);
    EXPECT_EQ(wait_exit(r.pid).state, platform::exit_state::exited);
}

TEST_F(process_fixture, exit_states_are_read_without_reaping) {
    struct row {
        const char* exit_code;
        const char* mode;
        int signal;  // sent once the child runs; 0: none
        int code;
        bool signalled;
    };
    // For a process ended by a signal, the code is the signal number and signalled is true; the
    // flag tells a kill by signal 9 from a normal exit with code 9.
    const std::vector<row> rows = {
        {"0", nullptr, 0, 0, false},
        {"7", nullptr, 0, 7, false},
        {"0", "sleep", SIGKILL, SIGKILL, true},
        {"0", "sleep", SIGTERM, SIGTERM, true},
    };
    for (const row& x : rows) {
        SCOPED_TRACE(std::string(x.exit_code) + (x.mode ? x.mode : "") +
                     std::to_string(x.signal));
        setenv("PROCESS_CHILD_EXIT", x.exit_code, 1);
        const std::string rp = report + std::to_string(started.size());
        const int pid = spawn(x.mode, rp);
        ASSERT_GT(pid, 0);
        if (x.signal) {
            ASSERT_TRUE(wait_for_file(rp));
            EXPECT_EQ(platform::exit_status(pid).state, platform::exit_state::running);
            // terminate_process is expected to send SIGKILL and request_quit SIGTERM, as the code
            // of the ended process shows below.
            if (x.signal == SIGKILL) EXPECT_TRUE(platform::terminate_process(pid));
            else EXPECT_TRUE(platform::request_quit(pid));
        }
        platform::process_exit e = wait_exit(pid);
        ASSERT_EQ(e.state, platform::exit_state::exited);
        EXPECT_EQ(e.code, x.code);
        EXPECT_EQ(e.signalled, x.signalled);
        // Not reaped: the same answer again, then reaped once.
        e = platform::exit_status(pid);
        EXPECT_EQ(e.state, platform::exit_state::exited);
        EXPECT_EQ(e.code, x.code);
        EXPECT_TRUE(platform::reap_process(pid));
        // The first call removed the zombie, so there is nothing left to reap and the status
        // becomes unknown.
        EXPECT_FALSE(platform::reap_process(pid));
        EXPECT_EQ(platform::exit_status(pid).state, platform::exit_state::unknown);
        // The pid is free for reuse now, so TearDown must not see it.
        started.pop_back();
    }
    // Not our child, and pids that must never be touched.
    EXPECT_EQ(platform::exit_status(1).state, platform::exit_state::unknown);
    // To kill, 0 means the caller's own group, -1 every process it may signal and -42 the group
    // 42; pid 1 is init. A wrong pid passed on would hit far more than one process.
    for (int pid : {1, 0, -1, -42}) {
        EXPECT_FALSE(platform::terminate_process(pid)) << pid;
        EXPECT_FALSE(platform::request_quit(pid)) << pid;
        EXPECT_FALSE(platform::terminate_group(pid)) << pid;
    }
    // Ending the caller's own group would end the caller as well.
    EXPECT_FALSE(platform::terminate_group(static_cast<int>(getpgrp())));
}

TEST(process_tree, collected_in_tree_order_without_init) {
    // Pairs are pid and parent. 14 is listed before its parent 13, so one pass over the list would
    // miss it. Pid 0 is left out even though it names 10 as its parent, and 20 has a parent
    // outside the tree.
    const std::vector<std::pair<int, int>> parents = {
        {50, 1}, {14, 13}, {11, 10}, {12, 11}, {13, 10}, {1, 0}, {0, 10}, {20, 99}, {10, 1}};
    const platform::process_tree t = platform::process_tree::collect(10, parents);
    // First pass: 11, 12 (its parent is in by then), 13; the second pass: 14.
    EXPECT_EQ(t.pids(), (std::vector<int>{10, 11, 12, 13, 14}));
    // Nearly every process descends from pid 1, so a tree rooted there would cover the system; it
    // is empty instead.
    EXPECT_TRUE(platform::process_tree::collect(1, parents).empty());
    EXPECT_TRUE(platform::process_tree::collect(0, parents).empty());
}

TEST_F(process_fixture, tree_is_ended_through_pidfds_and_the_group) {
    const std::string unrelated_report = root + "/unrelated";
    // A control process started in the same way; it must stay out of the trees and survive both
    // rounds.
    const int unrelated = spawn("sleep", unrelated_report);

    struct row {
        const char* mode;
        bool descendant_in_tree;  // an orphan left the tree but not the group
    };
    for (const row& x : {row{"fork", true}, row{"orphan", false}}) {
        SCOPED_TRACE(x.mode);
        const std::string rp = root + "/" + x.mode;
        const int pid = spawn(x.mode, rp);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_file(rp));
        const auto m = parse_report(read_text(rp));
        ASSERT_EQ(values(m, "descendant").size(), 1u);
        const int descendant = std::atoi(values(m, "descendant")[0].c_str());
        ASSERT_GT(descendant, 1);

        // Collected only after the report has named the descendant, so that process already exists
        // when the parent links are read.
        platform::process_tree tree = platform::process_tree::collect(pid);
        ASSERT_FALSE(tree.empty());
        EXPECT_EQ(tree.pids()[0], pid);
        const bool listed = std::find(tree.pids().begin(), tree.pids().end(), descendant) !=
                            tree.pids().end();
        EXPECT_EQ(listed, x.descendant_in_tree);
        EXPECT_EQ(std::find(tree.pids().begin(), tree.pids().end(), unrelated),
                  tree.pids().end());

        // The count covers the pids in the tree. In the orphan case the descendant is ended
        // through the group and does not add to it.
        EXPECT_EQ(tree.end_all(), static_cast<int>(tree.pids().size()));
        const platform::process_exit e = wait_exit(pid);
        EXPECT_EQ(e.state, platform::exit_state::exited);
        EXPECT_TRUE(e.signalled);
        EXPECT_EQ(e.code, SIGKILL);
        EXPECT_TRUE(wait_dead(descendant));
    }
    EXPECT_EQ(platform::exit_status(unrelated).state, platform::exit_state::running);
}

TEST_F(process_fixture, tree_taken_before_the_root_was_reaped_signals_nothing_later) {
    const int pid = spawn(nullptr, report);
    ASSERT_GT(pid, 0);
    platform::process_tree tree = platform::process_tree::collect(pid);
    // The helper may have exited by now, but until it is reaped its zombie keeps the pid, so the
    // tree can still be collected with exactly this one entry.
    ASSERT_EQ(tree.pids(), std::vector<int>{pid});
    ASSERT_EQ(wait_exit(pid).state, platform::exit_state::exited);
    ASSERT_TRUE(platform::reap_process(pid));
    started.clear();
    // The pidfd refers to the reaped process, never to whoever takes its pid next.
    EXPECT_EQ(tree.end_all(), 0);
}

TEST_F(process_fixture, processes_running_an_executable) {
    // A copy under its own path keeps other running helpers from matching. The space and the
    // capital letter test exact comparison: "handler copy" finds nothing.
    const std::string copy = root + "/Handler copy";
    ASSERT_TRUE(QFile::copy(QString::fromStdString(child_program), QString::fromStdString(copy)));
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    setenv("PROCESS_CHILD_MODE", "sleep", 1);
    platform::spawn_request rq;
    rq.arguments = {copy};
    const platform::spawn_result r = platform::start_process(rq);
    ASSERT_TRUE(r.created());
    started.push_back(r.pid);
    ASSERT_TRUE(wait_for_file(report));

    EXPECT_EQ(platform::processes_running_executable(copy), std::vector<int>{r.pid});
    EXPECT_TRUE(platform::processes_running_executable(root + "/handler copy").empty());
    EXPECT_TRUE(platform::processes_running_executable("").empty());

    // Still found once the file is gone.
    ASSERT_EQ(unlink(copy.c_str()), 0);
    // For a deleted file, the kernel appends " (deleted)" to the target of /proc/<pid>/exe. The
    // suffix has to be removed before comparing, or a program replaced while running would no
    // longer be found.
    EXPECT_EQ(platform::processes_running_executable(copy), std::vector<int>{r.pid});

    char self[4096] = {0};
    // readlink does not terminate its result; the zeroed buffer and the byte held back do.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::vector<int> same = platform::processes_running_executable(self);
    // The calling process is left out of the results, so a caller that ends every match does not
    // end itself.
    EXPECT_EQ(std::find(same.begin(), same.end(), static_cast<int>(getpid())), same.end());

    // Ended only while it still runs the expected executable (here a deleted one).
    EXPECT_FALSE(platform::terminate_process(r.pid, root + "/handler copy"));
    // This path belongs to a running program, but not to this pid, so the call must refuse and
    // leave the process running.
    EXPECT_FALSE(platform::terminate_process(r.pid, self));
    EXPECT_EQ(platform::exit_status(r.pid).state, platform::exit_state::running);
    EXPECT_TRUE(platform::terminate_process(r.pid, copy));
    const platform::process_exit e = wait_exit(r.pid);
    EXPECT_TRUE(e.signalled);
    EXPECT_EQ(e.code, SIGKILL);
}

TEST(process_names, deleted_suffix_is_stripped_only_at_the_end) {
    EXPECT_EQ(platform::strip_deleted("/a/b (deleted)"), "/a/b");
    // Here the same words are part of a directory name, and removing them would give a different
    // path.
    EXPECT_EQ(platform::strip_deleted("/a (deleted)/b"), "/a (deleted)/b");
    EXPECT_EQ(platform::strip_deleted("/a/b"), "/a/b");
}
