/*
 * Checks how read_process_memory reports full, partial, failed and forbidden reads of another
 * process. The fixture forks a child that prepares known bytes next to an unmapped page and sends
 * their addresses through a pipe; the tests then read at those addresses with the child's pid. The
 * other tests fork their own targets or use the test process itself. Outcomes are compared by
 * status, bytes copied, errno value and whether a retry makes sense.
 */
#include "platform/process_memory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::memory_read_status;
using platform::read_process_memory;

namespace {

const char known_text[] = "buffer of a handler module, 0123456789";

// A child that holds known bytes and reports their address and the address
// of a page boundary behind which nothing is mapped; it lives until killed.
class MemoryChild : public ::testing::Test {
protected:
    // Sent as raw bytes through the pipe, which works because both ends are the same program after
    // a fork. The values are valid in the child only.
    struct addresses {
        std::uint64_t text;
        std::uint64_t tail;  // 16 known bytes right before an unmapped page
        std::uint64_t hole;  // start of the unmapped page
    };

    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(fds[0]);
            // Two pages are mapped and the second is given back, so the address after the first is
            // known to be unmapped. With 4096-byte pages, tail lies at offset 4080 and hole at
            // 4096.
            const long page = sysconf(_SC_PAGESIZE);
            auto* area = static_cast<char*>(
                mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            if (area == MAP_FAILED) _exit(2);
            munmap(area + page, page);
            std::memcpy(area + page - 16, known_text, 16);
            // The fork gives parent and child this array at the same address, but only the child
            // fills it. A read that went to the parent's own memory by mistake would return zeros
            // and fail the comparison.
            static char text[sizeof known_text];
            std::memcpy(text, known_text, sizeof known_text);
            addresses a{reinterpret_cast<std::uintptr_t>(text),
                        reinterpret_cast<std::uintptr_t>(area + page - 16),
                        reinterpret_cast<std::uintptr_t>(area + page)};
            if (write(fds[1], &a, sizeof a) != sizeof a) _exit(3);
            for (;;) pause();
        }
        // With the parent's write end closed, a child that exits early makes the read return 0 and
        // the assertion fail. Left open, it would block the read forever.
        close(fds[1]);
        ASSERT_EQ(read(fds[0], &addr_, sizeof addr_), static_cast<ssize_t>(sizeof addr_));
        close(fds[0]);
    }

    void TearDown() override {
        // The guard matters when SetUp failed at pipe or fork: kill with -1 would signal every
        // process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid_ = -1;
    addresses addr_{};
};

}  // namespace

TEST_F(MemoryChild, ReadsTheChildsBuffer) {
    char got[sizeof known_text] = {};
    const auto r = read_process_memory(pid_, addr_.text, got, sizeof got);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.copied, sizeof got);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_STREQ(got, known_text);
}

TEST_F(MemoryChild, ErrorClasses) {
    struct row {
        const char* what;
        std::uint64_t address;
        std::size_t size;
        memory_read_status status;
        std::size_t copied;
        int error_code;
        bool retryable;
    };
    // The first row asks for 64 bytes starting 16 before the hole: 16 arrive, the other 48 lie in
    // the unmapped page, so the status is partial with EFAULT. With nothing copied, the same errno
    // means bad_address.
    const row rows[] = {
        {"across into an unmapped page", addr_.tail, 64, memory_read_status::partial, 16, EFAULT, true},
        {"unmapped page", addr_.hole, 64, memory_read_status::bad_address, 0, EFAULT, true},
        {"null address", 0, 8, memory_read_status::bad_address, 0, EFAULT, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        char buf[64] = {};
        const auto res = read_process_memory(pid_, r.address, buf, r.size);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.copied, r.copied);
        EXPECT_EQ(res.error_code, r.error_code);
        EXPECT_EQ(res.retryable(), r.retryable);
    }
    char buf[16];
    const auto head = read_process_memory(pid_, addr_.tail, buf, 16);
    EXPECT_TRUE(head.ok());  // the bytes before the hole alone read fine
    EXPECT_EQ(std::memcmp(buf, known_text, 16), 0);
}

TEST(ProcessMemory, EndedProcessIsNoProcessAndNotRetried) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    // Waiting reaps the child, so its pid no longer exists. An unreaped zombie would still own it.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    char buf[8];
    const auto r = read_process_memory(child, reinterpret_cast<std::uintptr_t>(buf), buf, sizeof buf);
    EXPECT_EQ(r.status, memory_read_status::no_process);
    EXPECT_EQ(r.error_code, ESRCH);
    EXPECT_FALSE(r.retryable());
}

// A process the reader may not read: access denied, not retried. As root the reader
// drops to another user and reads a root process; otherwise the target is a child of
// the same user that made itself undumpable, which only a ptrace-capable reader may read.
TEST(ProcessMemory, ForeignProcessIsAccessDenied) {
    static char target_text[] = "secret";
    // Returns a number instead of using test macros, because it may run in a forked child whose
    // result reaches the parent only as an exit code.
    const auto denied = [](pid_t target) {
        char buf[sizeof target_text];
        const auto r = read_process_memory(target, reinterpret_cast<std::uintptr_t>(target_text),
                                           buf, sizeof buf);
        if (r.status != memory_read_status::access_denied) return 11;
        if (r.error_code != EPERM || r.retryable()) return 12;
        return 0;
    };
    if (geteuid() == 0) {
        const pid_t parent = getpid();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group is changed first: once the user is no longer root, setgid would be
            // refused.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
            _exit(denied(parent));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The child reports only after the prctl call, so the parent cannot read while it is still
        // dumpable.
        const char state = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 'y' : 'n';
        if (write(ready[1], &state, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char state = 0;
    const bool told = read(ready[0], &state, 1) == 1;
    close(ready[0]);
    const int result = told && state == 'y' ? denied(child) : -1;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(result, 0);
}

TEST(ProcessMemory, ZeroBytesAndBadArguments) {
    char buf[4];
    // A request for zero bytes succeeds even at the null address.
    EXPECT_TRUE(read_process_memory(getpid(), 0, buf, 0).ok());
    const auto bad = read_process_memory(0, reinterpret_cast<std::uintptr_t>(buf), buf, 4);
    EXPECT_EQ(bad.status, memory_read_status::other);
    EXPECT_FALSE(bad.retryable());
}
