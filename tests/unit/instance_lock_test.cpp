/*
 * Checks that a named lock tells a later holder about an earlier one, within a process and across
 * processes. The fixture points XDG_RUNTIME_DIR at a fresh temporary directory before a lock is
 * built, and forked children report what they see through their exit code.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

using platform::instance_lock;

namespace {

class instance_lock_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        setenv("XDG_RUNTIME_DIR", dir.path().toUtf8().constData(), 1);
    }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }

    // Whether a child process, holding nothing, sees another holder.
    static bool child_sees_another(const std::string& name)
    {
        pid_t pid = fork();
        if (pid == 0) {
            instance_lock probe(name);
            // _exit ends the child here, so it neither returns into the test run nor runs the
            // parent's exit handlers.
            _exit(probe.another_running() ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 1;
    }

    QTemporaryDir dir;
};

}  // namespace

TEST_F(instance_lock_test, second_holder_sees_the_first_until_it_goes)
{
    const std::string name = "MD-TEST-ONLYONEINSTANCE";
    auto first = std::make_unique<instance_lock>(name);
    EXPECT_FALSE(first->another_running());
    EXPECT_EQ(first->path(), dir.path().toStdString() + "/" + name);
    EXPECT_TRUE(child_sees_another(name));
    {
        // Also a holder that saw another keeps the name held.
        instance_lock second(name);
        EXPECT_TRUE(second.another_running());
        // Only second is left now, so the child's answer shows that it really holds the name.
        first.reset();
        EXPECT_TRUE(child_sees_another(name));
    }
    EXPECT_FALSE(child_sees_another(name));
    EXPECT_FALSE(child_sees_another("MD-OTHER-ONLYONEINSTANCE"));
}

TEST_F(instance_lock_test, a_symlink_in_place_of_the_lock_file_is_not_followed)
{
    const std::string name = "MD-LINK-ONLYONEINSTANCE";
    const std::string target = dir.path().toStdString() + "/target";
    // The link dangles: target does not exist, so the access check below would find it if opening
    // the lock had created it through the link.
    ASSERT_EQ(symlink(target.c_str(), (dir.path().toStdString() + "/" + name).c_str()), 0);
    instance_lock lock(name);
    EXPECT_TRUE(lock.another_running());
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(instance_lock_test, without_runtime_dir_the_lock_goes_to_run_lock_or_tmp)
{
    unsetenv("XDG_RUNTIME_DIR");
    const std::string where = instance_lock::lock_directory();
    EXPECT_TRUE(where == "/run/lock" || where == "/tmp") << where;
    // A relative value is treated like an unset one.
    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(instance_lock::lock_directory(), where);
}
