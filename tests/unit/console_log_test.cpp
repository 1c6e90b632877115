// The console and log module: what reaches the console and the log file from outside
// text, and a log file that cannot be opened.
#include "app/console_log.h"

#include "platform/file_ops.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps the bytes as written, which the searches for raw control characters rely on. A
// file that cannot be opened gives an empty string, so a missing file shows up as a failed search
// and not as an error of its own.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& fragment)
{
    int n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + 1))
        ++n;
    return n;
}

// Standard output and standard error go to files while a test runs.
class console_log_lines : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Text still buffered by stdio is pushed out first. Otherwise it would be written after
        // the switch and end up in the test's files.
        std::fflush(stdout);
        std::fflush(stderr);
        // These duplicates are the only way back to the real outputs once redirect replaces
        // descriptors 1 and 2; TearDown restores from them and then closes them.
        saved_out = ::dup(STDOUT_FILENO);
        saved_err = ::dup(STDERR_FILENO);
        redirect(STDOUT_FILENO, out_path());
        redirect(STDERR_FILENO, err_path());
        vortena_start_console();
        vortena_set_klog_std_event_utf8(log_add_std_utf8);
    }

    void TearDown() override
    {
        // Both flushes must come before the descriptors are switched back, or late lines of this
        // test would go to the real standard output.
        console_log::flush(2000);
        // Faults are set through free functions and not held by the fixture, so they have to be
        // cleared here to keep them from the next test.
        platform::clear_file_faults();
        log_file_set_path("");
        std::fflush(stdout);
        ::dup2(saved_out, STDOUT_FILENO);
        ::dup2(saved_err, STDERR_FILENO);
        ::close(saved_out);
        ::close(saved_err);
    }

    // O_TRUNC makes a second call on the same path start an empty file, which lets a test drop
    // earlier output. O_CLOEXEC applies to the temporary descriptor only: the copy made by dup2
    // does not inherit it.
    static void redirect(int fd, const std::string& path)
    {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::dup2(file, fd);
        ::close(file);
    }

    std::string root() const { return dir.path().toStdString(); }
    std::string out_path() const { return root() + "/stdout"; }
    std::string err_path() const { return root() + "/stderr"; }
    // Flushes before reading, so that lines just logged are already in the file.
    std::string console() const
    {
        console_log::flush(2000);
        return read_text(out_path());
    }

    QTemporaryDir dir;
    int saved_out = -1;
    int saved_err = -1;
};

}  // namespace

TEST(console_log, control_characters_become_visible_escapes)
{
    struct row {
        std::string text;
        std::string shown;
    };
    const row rows[] = {
        {"plain text", "plain text"},
        {"tab\tstays", "tab\tstays"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"forged\r12:00:00 I line", "forged\\x0d12:00:00 I line"},
        {"two\nlines", "two\\x0alines"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"bell\a del\x7f", "bell\\x07 del\\x7f"},
        {"\xc2\x9b" "31m C1 CSI", "\\u009b31m C1 CSI"},
        {"\xc2\x85next line", "\\u0085next line"},
        {"кириллица и ©", "кириллица и ©"},
        {"lone \x9b byte", "lone \\x9b byte"},
        {"cut \xd0", "cut \\xd0"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"\xf0\x9f\x98\x80 four bytes", "\xf0\x9f\x98\x80 four bytes"},
    };
    for (const row& r : rows)
        EXPECT_EQ(console_log::visible_text(r.text), r.shown) << r.shown;
}

TEST_F(console_log_lines, outside_text_reaches_console_log_and_frames_escaped)
{
    const std::string logdir = root() + "/log";
    log_file_set_path(logdir.c_str());
    klog_utf8("[7] module says \x1b[2J\rforged", klog_info);
    con_alt_start();
    // A line written between start and stop becomes part of a frame, which last_alt_frame returns
    // with the same escaping applied.
    con_out_alt_ln_utf8("queue \x1b]0;title\x07");
    con_alt_stop();

    const std::string shown = console();
    EXPECT_NE(shown.find("[7] module says \\x1b[2J\\x0dforged\n"), std::string::npos) << shown;
    // The whole output is searched, not just the logged line, so no raw escape sequence from any
    // source may be in it.
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\r'), std::string::npos);
    const std::string log = read_text(logdir + "/manager.log");
    EXPECT_NE(log.find("[7] module says \\x1b[2J\\x0dforged\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    ASSERT_EQ(console_log::last_alt_frame().size(), 1u);
    EXPECT_EQ(console_log::last_alt_frame()[0], "queue \\x1b]0;title\\x07");
}

TEST_F(console_log_lines, log_file_that_cannot_be_opened_is_said_once)
{
    struct row {
        const char* what;
        std::string logdir;
        int fault;  // an open failure made by the file layer's seam, 0 none
        int error;  // the code named
    };
    const std::string file = root() + "/a-file";
    // A regular file in the place of the directory makes opening manager.log below it fail with
    // ENOTDIR.
    std::ofstream(file) << "not a directory";
    const row rows[] = {
        {"logdir is a file", file, 0, ENOTDIR},
        {"logdir refuses the file", root() + "/refusing", EACCES, EACCES},
        {"logdir on /proc", "/proc/self/no-such-dir", 0, ENOENT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts with empty output files, so the counts below cover that row alone.
        redirect(STDOUT_FILENO, out_path());
        redirect(STDERR_FILENO, err_path());
        platform::clear_file_faults();
        if (r.fault) {
            platform::file_fault f;
            f.op = platform::file_op::open;
            f.path_suffix = "manager.log";
            f.error = r.fault;
            // Far more than the five lines logged below, so the fault does not run out halfway
            // through the row.
            f.times = 1000;
            platform::add_file_fault(f);
        }
        log_file_set_path(r.logdir.c_str());
        for (int i = 0; i < 5; ++i)
            klog_utf8(("line " + std::to_string(i)).c_str(), klog_info);

        // The fragment stops before the description itself, so the check does not depend on the
        // system's wording of the error.
        const std::string said = "Не удалось открыть лог-файл " + r.logdir + "/manager.log. Код ошибки: " +
                                 std::to_string(r.error) + ", описание ошибки: ";
        const std::string shown = console();
        const std::string errors = read_text(err_path());
        // Five lines were logged, yet the notice must appear once on standard error and once on
        // the console.
        EXPECT_EQ(count(errors, said), 1) << errors;
        EXPECT_EQ(count(shown, said), 1) << shown;
        // The lines still reach the console.
        EXPECT_NE(shown.find("line 4\n"), std::string::npos) << shown;
    }
}
