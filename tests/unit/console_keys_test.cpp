/*
 * Drives the key reader from a pseudo-terminal or a pipe, so no real keyboard is needed. Bytes
 * written to the master side reach the reader on the slave side as if typed, while the terminal
 * flags are read from the slave directly. Where the restored mode matters, the reader sits in an
 * inner block, because its destructor must run before the flags are read again.
 */
#include "platform/console_keys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using platform::console_keys;
using platform::key_status;

namespace {

// Any failure in the constructor leaves slave at -1, so a test checks slave before using the pair.
struct pty_pair {
    int master = -1;
    int slave = -1;
    pty_pair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~pty_pair()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
    void type(const std::string& bytes) const
    {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

tcflag_t local_flags(int fd)
{
    termios mode{};
    tcgetattr(fd, &mode);
    return mode.c_lflag;
}

}  // namespace

TEST(console_keys, raw_mode_on_a_terminal_is_restored_afterwards)
{
    pty_pair pty;
    ASSERT_GE(pty.slave, 0);
    // Without line mode on at the start, the restore check at the end would prove nothing.
    ASSERT_TRUE(local_flags(pty.slave) & ICANON);
    {
        console_keys keys(pty.slave);
        ASSERT_TRUE(keys.usable());
        EXPECT_FALSE(local_flags(pty.slave) & (ICANON | ECHO));
        EXPECT_TRUE(local_flags(pty.slave) & ISIG);
        // A single key arrives without a line end.
        pty.type("5");
        char key = 0;
        ASSERT_EQ(keys.read_key(2000, key), key_status::key);
        EXPECT_EQ(key, '5');
    }
    EXPECT_TRUE(local_flags(pty.slave) & ICANON);
    EXPECT_TRUE(local_flags(pty.slave) & ECHO);
}

TEST(console_keys, escape_sequences_are_discarded_whole)
{
    pty_pair pty;
    ASSERT_GE(pty.slave, 0);
    console_keys keys(pty.slave);
    // Up arrow, PgUp, F1, F5 and Alt+2, then a plain key.
    pty.type("\x1b[A\x1b[5~\x1bOP\x1b[15~\x1b" "2" "3");
    char key = 0;
    ASSERT_EQ(keys.read_key(2000, key), key_status::key);
    EXPECT_EQ(key, '3');
    // A timeout here shows that no tail of a sequence, such as '~', was left to pass as a key.
    EXPECT_EQ(keys.read_key(100, key), key_status::timeout);
}

TEST(console_keys, not_a_terminal_or_end_of_input_ends_the_reader)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // A pipe is refused by default, and read_key then reports the end instead of a timeout.
        console_keys keys(fds[0]);
        char key = 0;
        EXPECT_FALSE(keys.usable());
        EXPECT_EQ(keys.read_key(100, key), key_status::end);
    }
    {
        // With false the pipe is accepted. The byte is written before the close, so it is
        // delivered first and the end follows.
        console_keys keys(fds[0], false);
        ASSERT_EQ(::write(fds[1], "4", 1), 1);
        ::close(fds[1]);
        char key = 0;
        ASSERT_EQ(keys.read_key(1000, key), key_status::key);
        EXPECT_EQ(key, '4');
        EXPECT_EQ(keys.read_key(1000, key), key_status::end);
    }
    ::close(fds[0]);
}
