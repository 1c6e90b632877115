// The file layer: whole writes, copies, renames that never replace, and its fault seam.
#include "platform/file_ops.h"
#include "support/file_faults.h"
#include "support/session_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

using platform::file_fault;
using platform::file_op;
using session_files::file_names_under;
using session_files::read_all;
using session_files::write_file;

namespace {

// Runs the platform file calls against real files in a temporary directory and checks three things
// after a call: the errno it returned, the bytes in the files, and the names left in the
// directory. The fixture gives a test its own directory and spells the same path as std::string
// for the platform calls and as QString for the Qt helpers. Failures a real disk rarely shows are
// armed through the fault seam, whose state sits behind free functions and is used up as calls
// fail. A test that needs a second failure therefore has to arm it again, and files have to be
// prepared before the fault is armed.
class file_ops : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a directory
    // that was not created.
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

    std::string at(const char* name) const { return (tmp.path() + "/" + name).toStdString(); }
    QString q(const char* name) const { return tmp.path() + "/" + name; }
    // Holds paths relative to the temporary directory, such as "outside/x.bin", and leaves out
    // folders. Comparing the whole set is what exposes a forgotten temporary or partial file,
    // whatever it is called.
    std::set<QString> names() const { return file_names_under(tmp.path()); }

    // GoogleTest builds a new fixture object for each test, so tests share no files; the directory
    // is removed when the fixture is destroyed.
    QTemporaryDir tmp;
};

// Makes bytes in which a lost, doubled or shifted block shows up. The product i * 31 alone repeats
// every 256 bytes; adding i >> 9 moves the values on by one every 512 bytes. Byte 0 is 0, and byte
// 512 is 15872 + 1, whose low byte is 1. The sequence as a whole repeats only after 131072 bytes.
QByteArray pattern(int size)
{
    QByteArray out;
    out.reserve(size);
    for (int i = 0; out.size() < size; ++i)
        out.append(static_cast<char>(i * 31 + (i >> 9)));
    return out;
}

// An empty handler is needed: with the default action SIGUSR1 would end the process, and an
// ignored signal would not interrupt a blocked write at all.
extern "C" void ignore_signal(int) {}

TEST(file_ops_write, whole_over_short_writes_and_interruptions)
{
    // A pipe takes 64 KiB at a time; a signal without SA_RESTART interrupts the writer.
    struct sigaction sa {};
    // The struct is zeroed above, so sa_flags stays 0 and a blocked write comes back with EINTR or
    // a short count instead of being resumed by the kernel.
    sa.sa_handler = ignore_signal;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // 4 MiB is 64 times what the pipe holds, so write_all has to block again and again while the
    // reader drains it, which gives the signals many chances to land.
    const QByteArray data = pattern(4 << 20);
    std::atomic<bool> done{false};
    int result = -1;
    // Zero until the writer thread has stored its own id; the interrupter tests for that and sends
    // nothing before then.
    std::atomic<pthread_t> writer{};
    std::thread w([&] {
        writer = pthread_self();
        result = platform::write_all(fds[1], data.constData(), std::size_t(data.size()), "pipe");
        // Set after result, and ends the interrupter's loop. The main thread reads result only
        // after joining the writer.
        done = true;
    });
    std::thread interrupter([&] {
        while (!done) {
            if (const pthread_t t = writer.load())
                pthread_kill(t, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    QByteArray got;
    char buf[8192];
    while (got.size() < data.size()) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // The signals are aimed at the writer thread, but an interrupted read here is simply
        // repeated and not taken for a failure.
        if (n < 0 && errno == EINTR)
            continue;
        // The write end stays open until after the loop, so the loop has to stop by byte count; it
        // cannot wait for end of file.
        ASSERT_GT(n, 0);
        got.append(buf, int(n));
    }
    w.join();
    interrupter.join();
    ::close(fds[0]);
    ::close(fds[1]);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(result, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 4 MiB arrays.
    EXPECT_TRUE(got == data);
}

// The whole file in one piece, whatever its size says: a file that reports no size
// (procfs) and a large one are read to their end.
TEST_F(file_ops, read_whole_reads_to_the_end_or_says_why_not)
{
    write_file(q("empty"), QByteArray());
    write_file(q("small"), pattern(1000));
    write_file(q("large"), pattern(3 << 20));
    ASSERT_TRUE(QDir().mkpath(q("folder")));
    struct row {
        std::string path;
        int error;
        QByteArray expected;
    } rows[] = {
        {at("empty"), 0, QByteArray()},
        {at("small"), 0, pattern(1000)},
        {at("large"), 0, pattern(3 << 20)},
        {at("missing"), ENOENT, QByteArray()},
        {at("folder"), EISDIR, QByteArray()},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        // Starts non-empty to show that read_whole replaces the text and does not append, and that
        // it also clears it on failure: the missing file and the folder both expect an empty
        // result.
        std::string text = "left over";
        EXPECT_EQ(platform::read_whole(r.path.c_str(), text), r.error);
        EXPECT_EQ(QByteArray::fromStdString(text), r.expected);
    }
    std::string status;
    ASSERT_EQ(platform::read_whole("/proc/self/status", status), 0);
    EXPECT_NE(status.find("VmSize"), std::string::npos);
    // Armed only now because the fault matches the path of "small", which the rows above have to
    // read without error.
    scoped_file_faults faults{{platform::file_op::read, "small", 1, EIO, 1}};
    std::string text;
    EXPECT_EQ(platform::read_whole(at("small").c_str(), text), EIO);
    EXPECT_TRUE(text.empty());
}

TEST_F(file_ops, copy_new_keeps_every_byte_and_never_replaces)
{
    const struct {
        // The big body is 3145735 bytes, seven past a whole number of MiB, so a copy working in
        // power-of-two blocks has to handle a short last one.
        const char* name;
        QByteArray body;
    } cases[] = {{"empty", QByteArray()}, {"one", QByteArray("x")}, {"big", pattern(3 * (1 << 20) + 7)}};
    for (const auto& c : cases) {
        write_file(q(c.name), c.body);
        const std::string to = at("copy_") + c.name;
        EXPECT_EQ(platform::copy_new(at(c.name).c_str(), to.c_str(), {}), 0) << c.name;
        EXPECT_EQ(read_all(QString::fromStdString(to)), c.body) << c.name;
    }
    // A pseudo-file tells no size: copied by hand.
    EXPECT_EQ(platform::copy_new("/proc/self/cmdline", at("cmdline").c_str(), {}), 0);
    EXPECT_FALSE(read_all(q("cmdline")).isEmpty());

    write_file(q("target"), "old");
    EXPECT_EQ(platform::copy_new(at("one").c_str(), at("target").c_str(), {}), EEXIST);
    EXPECT_EQ(read_all(q("target")), "old");
    // A planted link is not followed.
    ASSERT_EQ(::symlink(at("victim").c_str(), at("link").c_str()), 0);
    EXPECT_EQ(platform::copy_new(at("one").c_str(), at("link").c_str(), {}), EEXIST);
    EXPECT_FALSE(QFileInfo::exists(q("victim")));
    EXPECT_EQ(platform::copy_new(at("none").c_str(), at("new").c_str(), {}), ENOENT);
    // A source that cannot be opened must not leave an empty target behind.
    EXPECT_FALSE(QFileInfo::exists(q("new")));

    // 0750 differs from the usual mode of a new file, so the result shows whether the mode came
    // from the source.
    ASSERT_EQ(::chmod(at("one").c_str(), 0750), 0);
    platform::copy_options keep;
    keep.source_mode = true;
    keep.sync = true;
    ASSERT_EQ(platform::copy_new(at("one").c_str(), at("mode").c_str(), keep), 0);
    struct stat st {};
    ASSERT_EQ(::stat(at("mode").c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The source mode still passes through the umask: with 022 the copy gets 0750, with 077 it
    // gets 0700.
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
}

// Fails one step of a copy at a time, first for a new target and then for an existing one. In both
// cases the injected errno has to come back unchanged and the directory listing has to be the same
// as before.
TEST_F(file_ops, failed_copies_leave_no_partial_file_and_the_old_target_whole)
{
    write_file(q("src"), pattern(100000));
    write_file(q("old"), "old contents");
    struct row {
        file_op op;
        int error;
    };
    const row rows[] = {{file_op::open, EACCES}, {file_op::create, EACCES}, {file_op::read, EIO},
                        {file_op::write, ENOSPC}, {file_op::sync, EIO}};
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.op));
        const std::set<QString> before = names();
        platform::copy_options sync;
        // Without this the copy is not asked to sync, and the sync row would have no call to fail.
        sync.sync = true;
        scoped_file_faults faults{{r.op, "", 1, r.error, 1}};
        EXPECT_EQ(platform::copy_new(at("src").c_str(), at("new").c_str(), sync), r.error);
        EXPECT_EQ(names(), before);
        // The fault allows one failure and copy_new has used it up. Clearing and adding it again
        // gives copy_replacing a fresh one at the same step.
        platform::clear_file_faults();
        platform::add_file_fault({r.op, "", 1, r.error, 1});
        EXPECT_EQ(platform::copy_replacing(at("src").c_str(), at("old").c_str(), sync), r.error);
        EXPECT_EQ(read_all(q("old")), "old contents");
        EXPECT_EQ(names(), before);
    }
    {
        // Rename is the last step of a replacement, when the new contents are already written in
        // full under another name. That file has to be gone too, which the listing below checks.
        scoped_file_faults faults{{file_op::rename, "old", 1, EIO, 1}};
        EXPECT_EQ(platform::copy_replacing(at("src").c_str(), at("old").c_str(), {}), EIO);
        EXPECT_EQ(read_all(q("old")), "old contents");
        EXPECT_EQ(names(), (std::set<QString>{"src", "old"}));
    }
    // A missing source leaves the target alone.
    EXPECT_EQ(platform::copy_replacing(at("none").c_str(), at("old").c_str(), {}), ENOENT);
    EXPECT_EQ(read_all(q("old")), "old contents");
    // With no fault armed the same call succeeds, so the errors above came from the faults and not
    // from the setup.
    EXPECT_EQ(platform::copy_replacing(at("src").c_str(), at("old").c_str(), {}), 0);
    EXPECT_EQ(read_all(q("old")), read_all(q("src")));
    EXPECT_EQ(names(), (std::set<QString>{"src", "old"}));
}

// Walks the fallbacks of rename_noreplace: the kernel's no-replace rename, then link and unlink
// when the flag is refused, then EXDEV when links are refused as well. EXDEV tells the caller to
// copy, which move_noreplace does.
TEST_F(file_ops, rename_noreplace_with_and_without_the_flag)
{
    struct row {
        const char* name;
        std::vector<file_fault> faults;
    };
    const row rows[] = {
        {"renameat2", {}},
        {"no flag: link and unlink", {{file_op::rename, "", 1, EINVAL, 1}}},
        {"no flag, no links: a copy is needed",
         {{file_op::rename, "", 1, ENOSYS, 100}, {file_op::link, "", 1, EPERM, 100}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows use the same names, so each one starts from an emptied directory.
        QDir(tmp.path()).removeRecursively();
        QDir().mkpath(tmp.path());
        write_file(q("a"), "A");
        write_file(q("b"), "B");
        // Only the last row has two faults, so their number tells which outcome to expect.
        const bool copy_needed = r.faults.size() == 2;
        scoped_file_faults faults(r.faults);
        // With neither the flag nor links there is no way to test and rename in one step, so the
        // answer is EXDEV even though b exists.
        EXPECT_EQ(platform::rename_noreplace(at("a").c_str(), at("b").c_str()),
                  copy_needed ? EXDEV : EEXIST);
        EXPECT_EQ(read_all(q("a")), "A");
        EXPECT_EQ(read_all(q("b")), "B");
        EXPECT_EQ(platform::rename_noreplace(at("none").c_str(), at("c").c_str()),
                  copy_needed ? EXDEV : ENOENT);
        // The single EINVAL was used up by the first call, so it is armed again to send the rename
        // that succeeds through link and unlink. The last row's faults last for 100 calls and need
        // no renewal.
        if (!copy_needed) {
            platform::clear_file_faults();
            for (const file_fault& f : r.faults)
                platform::add_file_fault(f);
        }
        EXPECT_EQ(platform::rename_noreplace(at("a").c_str(), at("c").c_str()), copy_needed ? EXDEV : 0);
        if (!copy_needed) {
            EXPECT_EQ(names(), (std::set<QString>{"b", "c"}));
            EXPECT_EQ(read_all(q("c")), "A");
        }
        // The move copies only across filesystems.
        write_file(q("d"), "D");
        // In the last row the rename faults are still active, so this move goes through the copy;
        // in the other rows a plain rename does it. The result has to look the same.
        EXPECT_EQ(platform::move_noreplace(at("d").c_str(), at("e").c_str()), 0);
        EXPECT_EQ(read_all(q("e")), "D");
        EXPECT_FALSE(QFileInfo::exists(q("d")));
        EXPECT_EQ(platform::move_noreplace(at("e").c_str(), at("b").c_str()), EEXIST);
        EXPECT_EQ(read_all(q("b")), "B");
    }
}

TEST_F(file_ops, move_across_filesystems_copies_then_removes_or_keeps_the_source)
{
    write_file(q("a"), "A");
    {
        // Stands in for a second filesystem: the rename reports EXDEV once, and the move has to
        // copy a to b and then remove a.
        scoped_file_faults faults{{file_op::rename, "", 1, EXDEV, 1}};
        EXPECT_EQ(platform::move_noreplace(at("a").c_str(), at("b").c_str()), 0);
    }
    EXPECT_EQ(names(), std::set<QString>{"b"});
    EXPECT_EQ(read_all(q("b")), "A");
    {
        // The copy to c succeeds, but the source cannot be removed. The move then takes the copy
        // back, so the file ends up under one name, the old one, and not under two.
        scoped_file_faults faults{{file_op::rename, "", 1, EXDEV, 1}, {file_op::remove, "/b", 1, EACCES, 1}};
        EXPECT_EQ(platform::move_noreplace(at("b").c_str(), at("c").c_str()), EACCES);
    }
    EXPECT_EQ(names(), std::set<QString>{"b"});
    {
        // Here the copy itself fails part way; the partial c is removed and the source is not
        // touched.
        scoped_file_faults faults{{file_op::rename, "", 1, EXDEV, 1}, {file_op::write, "/c", 1, ENOSPC, 1}};
        EXPECT_EQ(platform::move_noreplace(at("b").c_str(), at("c").c_str()), ENOSPC);
    }
    EXPECT_EQ(names(), std::set<QString>{"b"});
    EXPECT_EQ(read_all(q("b")), "A");
}

TEST_F(file_ops, whole_files_are_written_new_or_replaced_whole)
{
    EXPECT_EQ(platform::write_new(at("n").c_str(), "abc", 3, 0644, false), 0);
    EXPECT_EQ(read_all(q("n")), "abc");
    // Different bytes of the same length: a wrong overwrite would show in the contents even though
    // the size stayed the same.
    EXPECT_EQ(platform::write_new(at("n").c_str(), "xyz", 3, 0644, true), EEXIST);
    EXPECT_EQ(read_all(q("n")), "abc");
    {
        scoped_file_faults faults{{file_op::write, "/m", 1, ENOSPC, 1}};
        EXPECT_EQ(platform::write_new(at("m").c_str(), "abc", 3, 0644, false), ENOSPC);
        EXPECT_FALSE(QFileInfo::exists(q("m")));
    }

    const std::string path = at("Archiv.xml");
    const std::string temp = path + ".tmp";
    EXPECT_EQ(platform::write_replacing(path.c_str(), temp.c_str(), "one", 3, 0644), 0);
    EXPECT_EQ(read_all(q("Archiv.xml")), "one");
    // These are the steps of write_replacing in order: create the temporary file, write it, sync
    // it, rename it over the target. A failure at any of them has to leave "one" in place and no
    // temporary file.
    for (const file_op op : {file_op::create, file_op::write, file_op::sync, file_op::rename}) {
        SCOPED_TRACE(int(op));
        scoped_file_faults faults{{op, "", 1, EIO, 1}};
        EXPECT_EQ(platform::write_replacing(path.c_str(), temp.c_str(), "two", 3, 0644), EIO);
        EXPECT_EQ(read_all(q("Archiv.xml")), "one");
        EXPECT_EQ(names(), (std::set<QString>{"n", "Archiv.xml"}));
    }
    // The same temporary name works again after four failures, since none of them left it behind.
    EXPECT_EQ(platform::write_replacing(path.c_str(), temp.c_str(), "two", 3, 0644), 0);
    EXPECT_EQ(read_all(q("Archiv.xml")), "two");

    EXPECT_EQ(platform::sync_directory(tmp.path().toUtf8().constData()), 0);
    // The path names a regular file, so it has to exist still; the removals come after this check.
    EXPECT_EQ(platform::sync_directory(path.c_str()), ENOTDIR);
    EXPECT_EQ(platform::remove_file(path.c_str()), 0);
    EXPECT_EQ(platform::remove_file(path.c_str()), ENOENT);
}

// Files of two filesystems and a name that is gone: all synced; a sync that fails is
// named with its errno.
TEST_F(file_ops, files_are_synced_by_their_filesystems_and_a_failed_sync_is_named)
{
    // /dev/shm is a tmpfs mount of its own on Linux, which normally puts c.bin on another
    // filesystem than the temporary directory.
    QTemporaryDir shm(QStringLiteral("/dev/shm/file_ops-XXXXXX"));
    ASSERT_TRUE(shm.isValid());
    const std::string other = (shm.path() + "/c.bin").toStdString();
    write_file(q("a.bin"), "a");
    QDir().mkpath(q("sub"));
    write_file(q("sub/b.bin"), "b");
    write_file(QString::fromStdString(other), "c");
    // gone.bin is never written; a name that no longer exists must not turn the round into a
    // failure.
    const std::vector<std::string> files{at("a.bin"), at("sub/b.bin"), other, at("gone.bin")};
    const std::vector<std::string> folders{at("sub"), tmp.path().toStdString()};
    std::string failed;
    EXPECT_EQ(platform::sync_by_filesystem(files, folders, failed), 0);
    EXPECT_EQ(failed, "");
    // With the folder opened before: its filesystem synced through that descriptor.
    int since = -1;
    ASSERT_EQ(platform::open_read(tmp.path().toUtf8().constData(), since), 0);
    EXPECT_EQ(platform::sync_by_filesystem(files, folders, failed, since), 0);
    platform::close_file(since);
    EXPECT_EQ(failed, "");
    // One suffix hits a file and the other a folder, as both lists are synced and either can be
    // the one that failed.
    for (const char* suffix : {"sub/b.bin", "/sub"}) {
        SCOPED_TRACE(suffix);
        scoped_file_faults faults{{file_op::sync, suffix, 1, EIO, 1}};
        EXPECT_EQ(platform::sync_by_filesystem(files, folders, failed), EIO);
        // The name reported is the full path, so only its end is compared.
        EXPECT_EQ(failed.substr(failed.size() - std::strlen(suffix)), suffix);
        EXPECT_EQ(faults.failed(), 1);
    }
}

// A round of thousands of files is synced under a descriptor limit far below its size; a
// missing file is passed over, a failed one named.
TEST_F(file_ops, a_large_round_syncs_within_a_small_descriptor_limit)
{
    std::vector<std::string> files;
    for (int i = 0; i < 1500; ++i) {
        files.push_back(at(("f" + std::to_string(i) + ".bin").c_str()));
        write_file(QString::fromStdString(files.back()), "x");
    }
    files.push_back(at("gone.bin"));
    const std::vector<std::string> folders{tmp.path().toStdString()};

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is the number of descriptors listed now plus 300. With 10 open it is 310, far too
    // few to hold 1500 files open at once, so the round has to be worked in parts.
    low.rlim_cur = static_cast<rlim_t>(QDir("/proc/self/fd").entryList(QDir::Files).size() + 300);
    // Only the soft limit is lowered; the hard limit stays, so the process may raise it back
    // without privileges.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string failed;
    // The result is kept and checked after the limit is restored, so that a failed check cannot
    // leave later tests with few descriptors.
    const int e = platform::sync_together(files, folders, failed);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(e, 0) << failed;
    EXPECT_EQ(failed, "");

    // f700.bin lies well past the first 300 files, so an error from the middle of the round has to
    // be carried to the end.
    scoped_file_faults faults{{file_op::sync, "f700.bin", 1, EIO, 1}};
    EXPECT_EQ(platform::sync_together(files, folders, failed), EIO);
    EXPECT_EQ(failed, at("f700.bin"));
}

TEST_F(file_ops, the_seam_fails_the_nth_matching_call_only)
{
    write_file(q("x.bin"), "x");
    write_file(q("y.bin"), "y");
    // The fields are the operation, the path to match, the first matching call to fail, the errno,
    // and how many calls fail from there. With 2 and 2, call 1 passes, calls 2 and 3 fail, and
    // call 4 passes again.
    scoped_file_faults faults{{file_op::open, "x.bin", 2, EACCES, 2}};
    int fd = -1;
    const auto open = [&](const char* name) {
        const int e = platform::open_read(at(name).c_str(), fd);
        if (e == 0)
            ::close(fd);
        return e;
    };
    EXPECT_EQ(open("y.bin"), 0);  // another path: not counted
    EXPECT_EQ(open("x.bin"), 0);
    EXPECT_EQ(open("x.bin"), EACCES);
    EXPECT_EQ(open("x.bin"), EACCES);
    EXPECT_EQ(open("x.bin"), 0);
    EXPECT_EQ(faults.failed(), 2);
    platform::clear_file_faults();
    EXPECT_EQ(open("x.bin"), 0);
    // Clearing drops the count of failures along with the faults.
    EXPECT_EQ(faults.failed(), 0);
}

}  // namespace

namespace {

TEST_F(file_ops, names_resolve_beneath_their_base_without_links)
{
    write_file(q("base/doc.bin"), "d");
    write_file(q("base/sub/inner.bin"), "i");
    write_file(q("outside/x.bin"), "x");
    QDir().mkpath(q("base/empty"));
    ASSERT_EQ(::symlink(at("outside").c_str(), at("base/link_dir").c_str()), 0);
    ASSERT_EQ(::symlink(at("outside/x.bin").c_str(), at("base/link_file").c_str()), 0);
    // A FIFO without a writer would block a plain open for reading, so resolving it must not wait
    // for one.
    ASSERT_EQ(::mkfifo(at("base/fifo").c_str(), 0600), 0);
    using platform::file_kind;
    struct row {
        const char* name;
        int error;
        file_kind kind;
    };
    // ELOOP stands for a link anywhere on the way, even where its target exists, and EXDEV for a
    // name that leaves the base.
    const row rows[] = {
        {"doc.bin", 0, file_kind::regular},
        {"sub/inner.bin", 0, file_kind::regular},
        {"empty", 0, file_kind::directory},
        {"fifo", 0, file_kind::other},
        {"missing.bin", ENOENT, file_kind::none},
        {"doc.bin/x", ENOTDIR, file_kind::none},
        {"link_dir/x.bin", ELOOP, file_kind::none},
        {"link_file", ELOOP, file_kind::none},
        {"../outside/x.bin", EXDEV, file_kind::none},
    };
    const std::string base = at("base");
    for (const row& r : rows) {
        // Both ways of resolving have to give the same errno and kind, so that callers cannot tell
        // which one ran.
        for (const bool walk : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (walk ? " by walk" : ""));
            file_kind kind = file_kind::regular;
            const int e = walk ? platform::resolve_beneath_by_walk(base.c_str(), r.name, kind)
                               : platform::resolve_beneath(base.c_str(), r.name, kind);
            EXPECT_EQ(e, r.error);
            // The kind is compared only on success; the none in the failing rows is not checked.
            if (e == 0) {
                EXPECT_EQ(kind, r.kind);
            }
        }
    }
}

TEST_F(file_ops, folders_are_made_beneath_their_base_and_never_through_a_link)
{
    QDir().mkpath(q("base"));
    QDir().mkpath(q("outside"));
    ASSERT_EQ(::symlink(at("outside").c_str(), at("base/link").c_str()), 0);
    write_file(q("base/file"), "f");
    const std::string base = at("base");
    // The last part is taken as a file name: a and b are made, c.bin is not. A name without
    // folders, like plain.bin below, needs nothing made and succeeds.
    EXPECT_EQ(platform::make_folders_beneath(base.c_str(), "a/b/c.bin"), 0);
    EXPECT_TRUE(QFileInfo(q("base/a/b")).isDir());
    EXPECT_FALSE(QFileInfo::exists(q("base/a/b/c.bin")));
    EXPECT_EQ(platform::make_folders_beneath(base.c_str(), "plain.bin"), 0);
    EXPECT_EQ(platform::make_folders_beneath(base.c_str(), "link/new/x.bin"), ELOOP);
    EXPECT_EQ(platform::make_folders_beneath(base.c_str(), "file/x.bin"), ENOTDIR);
    EXPECT_EQ(platform::make_folders_beneath(base.c_str(), "../x.bin"), EXDEV);
    // Had the link been followed, the folder "new" would now be in outside.
    EXPECT_TRUE(QDir(q("outside")).isEmpty());
}

TEST_F(file_ops, an_open_source_is_copied_new_or_over_a_target)
{
    write_file(q("src"), "source");
    write_file(q("old"), "old");
    int in = -1;
    ASSERT_EQ(platform::open_read(at("src").c_str(), in), 0);
    // A target that cannot be created reads nothing: the same descriptor copies later.
    EXPECT_EQ(platform::copy_open_new(in, at("src").c_str(), at("old").c_str(), {}), EEXIST);
    // The folder none does not exist, so the target cannot be created. The read position has to
    // survive this failure too, or the copy below would miss the start of the source.
    EXPECT_EQ(platform::copy_open_new(in, at("src").c_str(), at("none/x").c_str(), {}), ENOENT);
    EXPECT_EQ(platform::copy_open_replacing(in, at("src").c_str(), at("old").c_str(), {}), 0);
    ::close(in);
    EXPECT_EQ(read_all(q("old")), "source");
    EXPECT_EQ(names(), (std::set<QString>{"src", "old"}));
}

}  // namespace

namespace {

TEST_F(file_ops, removal_beneath_a_base_never_reaches_through_a_link)
{
    write_file(q("base/doc.bin"), "d");
    write_file(q("base/sub/inner.bin"), "i");
    write_file(q("outside/x.bin"), "x");
    ASSERT_EQ(::symlink(at("outside").c_str(), at("base/link_dir").c_str()), 0);
    ASSERT_EQ(::symlink(at("outside/x.bin").c_str(), at("base/link_file").c_str()), 0);
    const std::string base = at("base");
    EXPECT_EQ(platform::remove_beneath(base.c_str(), "doc.bin"), 0);
    EXPECT_EQ(platform::remove_beneath(base.c_str(), "sub/inner.bin"), 0);
    EXPECT_EQ(platform::remove_beneath(base.c_str(), "link_dir/x.bin"), ELOOP);
    EXPECT_EQ(platform::remove_beneath(base.c_str(), "../outside/x.bin"), EXDEV);
    EXPECT_EQ(platform::remove_beneath(base.c_str(), "missing.bin"), ENOENT);
    // The link goes, what it points at stays.
    EXPECT_EQ(platform::remove_beneath(base.c_str(), "link_file"), 0);
    // link_dir is still in base, but the listing does not report a link to a folder.
    EXPECT_EQ(names(), (std::set<QString>{"outside/x.bin"}));
    EXPECT_EQ(read_all(q("outside/x.bin")), "x");
}

}  // namespace
