#include "platform/console_keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

constexpr int escape_follow_ms = 50;  // bytes of one sequence arrive together

// The mode the terminal had before raw mode; restored at exit and before a fatal signal.
std::mutex saved_lock;
termios saved_mode{};
std::atomic<int> saved_fd{-1};
std::atomic<bool> restore_registered{false};
std::atomic<void (*)()> screen_restore{nullptr};

bool enter_raw(int fd)
{
    std::lock_guard<std::mutex> guard(saved_lock);
    termios mode{};
    if (tcgetattr(fd, &mode) != 0)
        return false;
    if (saved_fd.load() < 0) {
        saved_mode = mode;
        saved_fd = fd;
    }
    if (!restore_registered.exchange(true))
        std::atexit(console_restore);
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &mode) == 0;
}

}  // namespace

void console_restore()
{
    int fd = saved_fd.exchange(-1);
    if (fd >= 0)
        tcsetattr(fd, TCSANOW, &saved_mode);
}

void set_screen_restore(void (*restore)())
{
    screen_restore = restore;
}

void console_restore_for_signal()
{
    if (void (*restore)() = screen_restore.load())
        restore();
    console_restore();
}

void raise_interrupt()
{
    kill(getpid(), SIGINT);
}

console_keys::console_keys(int fd, bool require_terminal) : fd_(fd)
{
    if (fd_ < 0)
        return;
    if (isatty(fd_) == 1) {
        // A background process may neither change nor read the terminal (it would be stopped).
        pid_t foreground = tcgetpgrp(fd_);
        if (foreground > 0 && foreground != getpgrp())
            return;
        raw_ = enter_raw(fd_);
        usable_ = true;
    } else {
        usable_ = !require_terminal;
    }
}

console_keys::~console_keys()
{
    if (raw_)
        console_restore();
}

console_keys::wait_result console_keys::wait_input(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return wait_result::failed;
        if (n == 0)
            return wait_result::timeout;
        return wait_result::ready;  // readable, hang-up or error: the read tells which
    }
}

bool console_keys::read_byte(unsigned char& byte)
{
    for (;;) {
        ssize_t n = ::read(fd_, &byte, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

void console_keys::discard_escape()
{
    unsigned char byte = 0;
    if (wait_input(escape_follow_ms) != wait_result::ready || !read_byte(byte))
        return;  // a lone Escape
    if (byte == '[') {
        // CSI: parameter and intermediate bytes, then one final byte 0x40..0x7e.
        for (int i = 0; i < 32; ++i) {
            if (wait_input(escape_follow_ms) != wait_result::ready || !read_byte(byte))
                return;
            if (byte >= 0x40 && byte <= 0x7e)
                return;
        }
    } else if (byte == 'O') {
        // SS3: one more byte (F1-F4 and keypad keys).
        if (wait_input(escape_follow_ms) == wait_result::ready)
            read_byte(byte);
    }
    // Anything else is Alt with a key: both bytes are gone now.
}

key_status console_keys::read_key(int timeout_ms, char& key)
{
    if (!usable_)
        return key_status::end;
    for (;;) {
        wait_result w = wait_input(timeout_ms);
        if (w == wait_result::timeout)
            return key_status::timeout;
        if (w == wait_result::failed)
            return key_status::end;
        unsigned char byte = 0;
        if (!read_byte(byte)) {
            usable_ = false;
            return key_status::end;
        }
        if (byte == 0x1b) {
            discard_escape();
            continue;
        }
        key = static_cast<char>(byte);
        return key_status::key;
    }
}

}  // namespace platform
