// Another process held by a pidfd: asked to quit, waited for, ended.
#include "platform/pinned_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// Resolves symbolic links, so that /bin/sleep compares equal to the target of /proc/<pid>/exe even
// where it is a link. The result is empty when the path cannot be resolved.
std::string canonical(const char* path)
{
    char buf[PATH_MAX];
    return ::realpath(path, buf) ? std::string(buf) : std::string();
}

// A sleep started through the shell; with ignore_term it ignores SIGTERM.
pid_t start_sleep(bool ignore_term)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // A signal mask survives exec, so a SIGTERM blocked in the test process would otherwise
        // stay blocked in the sleep.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across exec, and exec keeps the pid, so the forked pid
        // is the sleep itself.
        const char* script = ignore_term ? "trap '' TERM; exec sleep 60" : "exec sleep 60";
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Waits until the child runs the sleep program itself.
bool wait_exec(pid_t pid, const std::string& exe)
{
    // Polls for about two seconds, 200 times 10 ms. Until the last exec the link names another
    // program, and a SIGTERM sent then could arrive before the trap is set.
    for (int i = 0; i < 200; ++i) {
        if (canonical(("/proc/" + std::to_string(pid) + "/exe").c_str()) == exe)
            return true;
        ::usleep(10 * 1000);
    }
    return false;
}

}  // namespace

TEST(pinned_process, asked_to_quit_then_ended_when_it_stays)
{
    const std::string sleep_exe = canonical("/bin/sleep");
    ASSERT_FALSE(sleep_exe.empty());
    struct row {
        const char* what;
        bool ignore_term;
        bool ends_on_term;
    };
    const row rows[] = {
        {"a process that quits when asked", false, true},
        {"a process that stays when asked", true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const pid_t pid = start_sleep(r.ignore_term);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_exec(pid, sleep_exe));
        const platform::pinned_process p = platform::pinned_process::open(pid, sleep_exe);
        ASSERT_TRUE(p.valid());
        EXPECT_EQ(p.pid(), pid);
        EXPECT_FALSE(p.wait_exit(0));
        EXPECT_TRUE(p.signal(SIGTERM));
        // The long limit is just an upper bound; the staying process costs the full 300 ms.
        EXPECT_EQ(p.wait_exit(r.ends_on_term ? 10000 : 300), r.ends_on_term);
        if (!r.ends_on_term) {
            EXPECT_TRUE(p.signal(SIGKILL));
            EXPECT_TRUE(p.wait_exit(10000));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        // The wait status tells which signal ended the child, so an early death from SIGTERM
        // cannot pass for the SIGKILL case.
        EXPECT_EQ(WTERMSIG(status), r.ends_on_term ? SIGTERM : SIGKILL);
    }
}

TEST(pinned_process, pins_only_the_expected_program)
{
    const std::string sleep_exe = canonical("/bin/sleep");
    const pid_t pid = start_sleep(false);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_exec(pid, sleep_exe));
    EXPECT_FALSE(platform::pinned_process::open(pid, sleep_exe + "x").valid());
    EXPECT_FALSE(platform::pinned_process::open(1, canonical("/proc/1/exe")).valid());
    // Refused although the expected program matches the test's own.
    EXPECT_FALSE(platform::pinned_process::open(::getpid(), canonical("/proc/self/exe")).valid());
    EXPECT_FALSE(platform::pinned_process::open(0, sleep_exe).valid());
    const platform::pinned_process none;
    EXPECT_FALSE(none.signal(SIGTERM));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}
