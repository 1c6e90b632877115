/*
 * Wraps the Linux file calls, with errno values as results and 0 for success. The copy and write
 * calls that create a file remove it again on failure; those that replace one fill a temporary
 * file first and rename it over the target, so the old content stays until the new is complete.
 * The sync calls range from one descriptor to whole filesystems, and the beneath calls keep a
 * relative name from leaving its base. Calls that tests can make fail ask injected() first, which
 * consults the fault list shared under faults_lock.
 */
#include "platform/file_ops.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// ---- fault seam ----

struct armed_fault {
    file_fault fault;
    // Matching calls so far, counted from the moment the fault was added.
    int seen = 0;
};

// Lets injected() skip the lock when no test is active; the variables below are read and written
// under faults_lock.
std::atomic<bool> faults_armed{false};
std::mutex faults_lock;
std::vector<armed_fault> faults;
int faults_failed = 0;
bool recording = false;
std::vector<file_call> recorded;

// Armed while a fault is set or calls are recorded.
void rearm()
{
    faults_armed.store(!faults.empty() || recording);
}

// A null path matches nothing, while an empty suffix matches any path that is not null.
bool ends_with(const char* path, const std::string& suffix)
{
    if (!path)
        return false;
    const std::size_t n = std::strlen(path);
    return n >= suffix.size() && suffix.compare(0, suffix.size(), path + n - suffix.size()) == 0;
}

int injected_slow(file_op op, const char* a, const char* b)
{
    std::lock_guard<std::mutex> guard(faults_lock);
    if (recording)
        recorded.push_back({op, a ? std::string(a) : std::string()});
    for (armed_fault& f : faults) {
        if (f.fault.op != op || !(ends_with(a, f.fault.path_suffix) || ends_with(b, f.fault.path_suffix)))
            continue;
        // The call number starts at 1. With nth 2 and times 3, matching calls 2, 3 and 4 fail and
        // the fifth passes. A fault that fires returns at once, so faults later in the list do not
        // count that call.
        const int call = ++f.seen;
        if (call >= f.fault.nth && call < f.fault.nth + f.fault.times) {
            ++faults_failed;
            return f.fault.error;
        }
    }
    return 0;
}

// The errno a test set for this call, or 0.
inline int injected(file_op op, const char* a, const char* b = nullptr)
{
    if (!faults_armed.load(std::memory_order_relaxed))
        return 0;
    return injected_slow(op, a, b);
}

// ---- plain calls ----

int close_fd(int fd)
{
    // Not repeated after EINTR: Linux has released the descriptor by then, and a second close
    // could hit one that another thread has just opened.
    return ::close(fd) == 0 ? 0 : errno;
}

// The folder part of a path: "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string directory_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, static_cast<std::size_t>(slash - path));
}

constexpr std::size_t copy_chunk = 1 << 20;
constexpr std::size_t sync_workers = 8;
// Files a round holds open at once while it waits for them: well below the usual limit of 1024.
constexpr std::size_t sync_window = 256;

// In-kernel copy of the rest of in to out. unsupported: the filesystems cannot do it
// (or the source looks empty, as pseudo-files do) and nothing was written.
int copy_in_kernel(int in, int out, bool& unsupported)
{
    unsupported = false;
    for (bool first = true;; first = false) {
        // Null offsets make the call use and advance both file positions, so each round continues
        // where the last one ended and a later copy by hand would start at the right place.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, copy_chunk, 0);
        if (n > 0)
            continue;
        if (n == 0) {
            // Zero bytes on the first call may mean an empty file or one that only looks empty;
            // copy_by_hand() then finds out by reading. Zero on a later call is the normal end.
            unsupported = first;
            return 0;
        }
        if (errno == EINTR)
            continue;
        // Only a first call may report that the copy is unsupported. Once bytes have moved, the
        // same codes are returned as real errors.
        if (first && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
            unsupported = true;
            return 0;
        }
        return errno;
    }
}

// The copy buffer of this thread, made on its first copy by hand and never zeroed.
char* copy_buffer()
{
    // Freed when the thread ends. Each thread has its own buffer, so parallel copies need no lock.
    thread_local std::unique_ptr<char[]> buf(new char[copy_chunk]);
    return buf.get();
}

int copy_by_hand(int in, int out)
{
    char* buf = copy_buffer();
    for (;;) {
        const ssize_t r = ::read(in, buf, copy_chunk);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (r == 0)
            return 0;
        // No fault matches a null path, so the writes of single chunks do not use up the write
        // faults meant for the whole copy.
        if (const int e = write_all(out, buf, static_cast<std::size_t>(r), nullptr))
            return e;
    }
}

// The bytes of in into out; the seam's read and write faults count once a copy.
int transfer(int in, int out, const char* from, const char* to)
{
    bool unsupported = false;
    int e = copy_in_kernel(in, out, unsupported);
    if (e == 0 && unsupported)
        e = copy_by_hand(in, out);
    // Asked after the bytes have moved, so an injected error leaves a filled target that the
    // caller has to remove. It also takes precedence over the copy's own result.
    if (const int f = injected(file_op::read, from))
        return f;
    if (const int f = injected(file_op::write, to))
        return f;
    return e;
}

// Creates a hidden file of a fresh name beside target; the seam knows it by target.
int create_temporary(const char* target, mode_t mode, std::string& name, int& fd)
{
    fd = -1;
    if (const int f = injected(file_op::create, target))
        return f;
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string folder = directory_of(target);
    const char* slash = std::strrchr(target, '/');
    const std::string base = slash ? slash + 1 : target;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[24];
        std::snprintf(tag, sizeof tag, ".new.%012llx",
                      static_cast<unsigned long long>(random() & 0xffffffffffffULL));
        // The temporary shares the target's folder, so the later rename stays on one filesystem.
        // The tag is ".new." and 12 hex digits, 17 characters and the terminator, which fit the 24
        // bytes.
        name = folder + "/." + base + tag;
        do
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return 0;
        // Only a name already taken is worth another try; after 100 of those the caller gets
        // EEXIST.
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

}  // namespace

// ---- public calls ----

int write_all(int fd, const void* data, std::size_t size, const char* path)
{
    if (const int f = injected(file_op::write, path))
        return f;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t w = ::write(fd, p, size);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write that takes nothing would repeat forever, so it is turned into an error.
        if (w == 0)
            return EIO;
        // A write may take only part: of 10 bytes with 4 written, the next round starts 4 further
        // on with 6 left.
        p += w;
        size -= static_cast<std::size_t>(w);
    }
    return 0;
}

// On success the caller owns fd and must close it; on failure fd is -1.
int open_read(const char* path, int& fd)
{
    fd = -1;
    if (const int f = injected(file_op::open, path))
        return f;
    do
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? errno : 0;
}

int read_whole(const char* path, std::string& out)
{
    out.clear();
    int fd = -1;
    if (const int e = open_read(path, fd))
        return e;
    struct stat st {};
    int e = ::fstat(fd, &st) == 0 ? 0 : errno;
    // A directory can be opened for reading, so it is refused here before any read.
    if (e == 0 && S_ISDIR(st.st_mode))
        e = EISDIR;
    // The assignment inside the condition keeps an injected error in e, which skips the reading
    // but still reaches the close below.
    if (e == 0 && !(e = injected(file_op::read, path))) {
        // One byte beyond the size shows the end without a second read.
        std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
        out.resize(size + 1);
        std::size_t at = 0;
        for (;;) {
            // A file that reports size 0, as many under /proc do, starts with a buffer of one
            // byte, which doubles to 2, 4, 8 and so on until read() returns 0. A file that grew
            // after fstat() may be extended the same way.
            if (at == out.size())
                out.resize(out.size() * 2);
            const ssize_t n = ::read(fd, &out[at], out.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                e = errno;
                break;
            }
            if (n == 0)
                break;
            at += static_cast<std::size_t>(n);
            // A regular file that gave its size when asked for one byte more has ended.
            if (S_ISREG(st.st_mode) && size > 0 && at == size)
                break;
        }
        // Cuts the spare bytes off, or drops everything after an error, so the caller never gets
        // partial content.
        out.resize(e == 0 ? at : 0);
    }
    close_fd(fd);
    return e;
}

int read_exact(int fd, void* data, std::size_t size, std::size_t& got, const char* path)
{
    got = 0;
    if (const int f = injected(file_op::read, path))
        return f;
    auto* out = static_cast<char*>(data);
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // The input ended early. got tells how many bytes were read, so the caller can tell an
        // empty rest from a cut record.
        if (n == 0)
            return ENODATA;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// Gives a size only for a regular file; on any error size keeps its old value.
int open_file_size(int fd, std::uint64_t& size)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return errno;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

void close_file(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// O_EXCL makes the existence check and the creation one step, so of two callers only one succeeds.
// A symbolic link at path counts as existing, even a dangling one.
int create_exclusive(const char* path, mode_t mode, int& fd)
{
    fd = -1;
    if (const int f = injected(file_op::create, path))
        return f;
    do
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? errno : 0;
}

// An existing file loses its content at once, unlike with the replacing calls. O_NOFOLLOW refuses
// a link as the last component, so the file behind it is not truncated.
int open_truncate(const char* path, mode_t mode, int& fd)
{
    fd = -1;
    if (const int f = injected(file_op::open, path))
        return f;
    do
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? errno : 0;
}

// With O_APPEND the kernel moves to the current end before each write, also when other descriptors
// write to the file.
int open_append(const char* path, mode_t mode, int& fd)
{
    fd = -1;
    if (const int f = injected(file_op::open, path))
        return f;
    do
        fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? errno : 0;
}

int sync_file(int fd, const char* path)
{
    if (const int f = injected(file_op::sync, path))
        return f;
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Makes new, renamed or removed names durable: syncing a file does not by itself cover its entry
// in the folder.
int sync_directory(const char* path)
{
    if (const int f = injected(file_op::sync, path))
        return f;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int e = ::fsync(fd) == 0 ? 0 : errno;
    const int c = close_fd(fd);
    // The sync error comes first, and the close error counts only when the sync succeeded.
    return e ? e : c;
}

int sync_path(const char* path)
{
    if (const int f = injected(file_op::sync, path))
        return f;
    int fd = -1;
    do
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    // A descriptor opened for reading is enough: the sync covers the file's dirty data, whichever
    // descriptor wrote it. fdatasync leaves out metadata that reading the data back does not need,
    // such as times.
    const int e = ::fdatasync(fd) == 0 ? 0 : errno;
    const int c = close_fd(fd);
    return e ? e : c;
}

int sync_filesystem(const char* path)
{
    if (const int f = injected(file_op::sync, path))
        return f;
    int fd = -1;
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer.
    do
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    const int e = ::syncfs(fd) == 0 ? 0 : errno;
    const int c = close_fd(fd);
    return e ? e : c;
}

namespace {

// Returns -1 with errno left for the caller. A link as the last component is refused, and a FIFO
// does not block the open.
int open_for_sync(const std::string& file)
{
    int fd = -1;
    do
        fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Files [first, last) opened together, their writeback started, then fdatasync side by side.
// ENOENT: passed over.
int sync_window_of(const std::vector<std::string>& files, std::size_t first, std::size_t last,
                   std::string& failed)
{
    std::vector<std::pair<int, const std::string*>> open_files;
    int e = 0;
    for (std::size_t i = first; i < last && e == 0; ++i) {
        if ((e = injected(file_op::sync, files[i].c_str())) != 0) {
            failed = files[i];
            break;
        }
        const int fd = open_for_sync(files[i]);
        if (fd >= 0) {
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            // The pointers stay valid because files is not changed while the window runs.
            open_files.emplace_back(fd, &files[i]);
        } else if (errno != ENOENT) {
            e = errno;
            failed = files[i];
        }
    }
    // One worker for each 32 files begun, at most 8: 32 files give 1, 33 give 2 and 256 give 8. No
    // open file gives 0.
    const std::size_t workers = std::min<std::size_t>(sync_workers, (open_files.size() + 31) / 32);
    std::vector<int> errors(open_files.size(), 0);
    // Worker w takes every workers-th file from index w on. With 3 workers and 7 files these are
    // 0, 3, 6, then 1, 4, then 2, 5. No two threads write the same slot of errors, so no lock is
    // needed.
    const auto wait_share = [&](std::size_t from) {
        for (std::size_t i = from; i < open_files.size(); i += std::max<std::size_t>(workers, 1))
            errors[i] = ::fdatasync(open_files[i].first) == 0 ? 0 : errno;
    };
    if (e == 0) {
        std::vector<std::thread> threads;
        // Starts at 1 because the calling thread does share 0 itself; with a single worker no
        // thread is made.
        for (std::size_t w = 1; w < workers; ++w)
            threads.emplace_back(wait_share, w);
        wait_share(0);
        for (std::thread& t : threads)
            t.join();
    }
    // Runs after an error too, since every opened descriptor has to be closed. The first failed
    // file in list order is the one reported.
    for (std::size_t i = 0; i < open_files.size(); ++i) {
        if (e == 0 && errors[i] != 0) {
            e = errors[i];
            failed = *open_files[i].second;
        }
        ::close(open_files[i].first);
    }
    return e;
}

// A syncfs through a descriptor opened after the files were written reports only errors that
// no one has seen yet, and the whole filesystem's: each file's own writeback errors are read
// here, one wait apiece and no further device flush. Not retried: once read, they are seen.
int writeback_errors(const std::vector<std::string>& files, std::string& failed)
{
    for (const std::string& f : files) {
        const int fd = open_for_sync(f);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            failed = f;
            return errno;
        }
        const int r = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                      SYNC_FILE_RANGE_WAIT_AFTER);
        const int e = r == 0 ? 0 : errno;
        ::close(fd);
        if (e != 0) {
            failed = f;
            return e;
        }
    }
    return 0;
}

}  // namespace

int sync_together(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                  std::string& failed)
{
    int e = 0;
    // A window at a time, so a large round never holds more descriptors than that.
    for (std::size_t first = 0; e == 0 && first < files.size(); first += sync_window)
        e = sync_window_of(files, first, std::min(files.size(), first + sync_window), failed);
    // Folders follow the files, so a name is made durable only after the content it leads to. A
    // folder that no longer exists is passed over like a missing file.
    for (const std::string& folder : folders) {
        if (e != 0)
            break;
        const int d = sync_directory(folder.c_str());
        if (d != 0 && d != ENOENT) {
            e = d;
            failed = folder;
        }
    }
    return e;
}

// Replaces one sync per file by one syncfs per filesystem. since_fd has to be opened before the
// files were written: a syncfs through it then reports their write errors itself, and the check of
// each file is left out if no other filesystem is involved. Where a filesystem sync is not
// possible or fails, the work falls back to sync_together().
int sync_by_filesystem(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                       std::string& failed, int since_fd)
{
    // The seam takes each name as a sync of its own.
    for (const auto* names : {&files, &folders})
        for (const std::string& f : *names)
            if (const int e = injected(file_op::sync, f.c_str())) {
                failed = f;
                return e;
            }
    // One name of each filesystem.
    std::vector<std::pair<dev_t, const std::string*>> devices;
    for (const auto* names : {&files, &folders})
        for (const std::string& f : *names) {
            struct stat st;
            // Links are not followed, so a name counts for the filesystem that holds the link.
            // Missing names are skipped, as in sync_together().
            if (::lstat(f.c_str(), &st) != 0) {
                if (errno == ENOENT)
                    continue;
                return sync_together(files, folders, failed);
            }
            if (std::none_of(devices.begin(), devices.end(),
                             [&](const auto& d) { return d.first == st.st_dev; }))
                devices.emplace_back(st.st_dev, &f);
        }
    struct stat since {};
    const bool have_since = since_fd >= 0 && ::fstat(since_fd, &since) == 0;
    bool late = false;  // a syncfs through a descriptor opened now
    for (const auto& d : devices) {
        if (have_since && since.st_dev == d.first) {
            // A failed syncfs does not tell which file is concerned; going file by file can put a
            // name into failed.
            if (::syncfs(since_fd) != 0)
                return sync_together(files, folders, failed);
            continue;
        }
        int fd = -1;
        do
            fd = ::open(d.second->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        const bool synced = fd >= 0 && ::syncfs(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!synced)
            return sync_together(files, folders, failed);
        late = true;
    }
    // With at least one late descriptor all files are checked, also those on the filesystem of
    // since_fd.
    return late ? writeback_errors(files, failed) : 0;
}

int remove_file(const char* path)
{
    if (const int f = injected(file_op::remove, path))
        return f;
    return ::unlink(path) == 0 ? 0 : errno;
}

int rename_noreplace(const char* from, const char* to)
{
    // An injected EINVAL or ENOSYS leads into the hard link branch below, as a filesystem without
    // the flag would.
    int e = injected(file_op::rename, from, to);
    if (e == 0) {
        if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
            return 0;
        e = errno;
    }
    if (e != EINVAL && e != ENOSYS)
        return e;
    // The filesystem lacks the flag: a hard link refuses an existing target too.
    e = injected(file_op::link, from, to);
    if (e == 0 && ::link(from, to) != 0)
        e = errno;
    // Any other refusal, such as a filesystem without hard links, becomes EXDEV, the code on which
    // move_noreplace() changes to copying.
    if (e != 0)
        return e == EEXIST || e == ENOENT ? e : EXDEV;
    // Both names lead to the same file now. If the old one cannot be removed, the new one is taken
    // back, so the file does not stay under two names.
    if (const int u = remove_file(from)) {
        ::unlink(to);
        return u;
    }
    return 0;
}

int rename_replacing(const char* from, const char* to)
{
    if (const int f = injected(file_op::rename, from, to))
        return f;
    return ::rename(from, to) == 0 ? 0 : errno;
}

namespace {

mode_t mode_for(int in, copy_options options)
{
    struct stat st;
    // Keeps the permission bits and drops set-user-ID, set-group-ID and sticky: 04755 becomes
    // 0755. The umask still applies at creation, so with 022 the default 0666 gives 0644.
    if (options.source_mode && ::fstat(in, &st) == 0)
        return st.st_mode & 0777;
    return 0666;
}

// Copies in into the new file out, syncs or starts its writeback as asked, closes it.
int fill_and_close(int in, int out, const char* from, const char* to, copy_options options)
{
    int e = transfer(in, out, from, to);
    // sync wins over writeback: the first waits until the data is on the device, the second only
    // starts the writing and ignores its result.
    if (e == 0 && options.sync)
        e = sync_file(out, to);
    else if (e == 0 && options.writeback)
        ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
    // Closed on every path, so the callers must not use or close out again. A close error is
    // reported only when nothing failed before it.
    const int c = close_fd(out);
    return e != 0 ? e : c;
}

}  // namespace

int copy_open_new(int in, const char* from, const char* to, copy_options options)
{
    int out = -1;
    int e = create_exclusive(to, mode_for(in, options), out);
    // Returns before the clean-up below: if the name already existed, that file belongs to someone
    // else and must not be unlinked.
    if (e != 0)
        return e;
    e = fill_and_close(in, out, from, to, options);
    if (e != 0)
        ::unlink(to);
    return e;
}

// Whoever opens the target sees either the old file or the complete new one. With sync the content
// is flushed before the rename, so after a crash the name does not lead to an unfinished copy. in
// stays open and belongs to the caller.
int copy_open_replacing(int in, const char* from, const char* to, copy_options options)
{
    std::string temp;
    int out = -1;
    int e = create_temporary(to, mode_for(in, options), temp, out);
    if (e != 0)
        return e;
    e = fill_and_close(in, out, from, to, options);
    if (e == 0)
        e = rename_replacing(temp.c_str(), to);
    if (e != 0) {
        ::unlink(temp.c_str());
        return e;
    }
    // The rename is a change of the folder and needs a sync of its own. The target is already
    // replaced, so the result of this sync is not returned.
    if (options.sync)
        sync_directory(directory_of(to).c_str());
    return 0;
}

int copy_new(const char* from, const char* to, copy_options options)
{
    int in = -1;
    // The source is opened first, so a missing one leaves no trace at the target.
    if (const int e = open_read(from, in))
        return e;
    const int e = copy_open_new(in, from, to, options);
    ::close(in);
    return e;
}

int copy_replacing(const char* from, const char* to, copy_options options)
{
    int in = -1;
    if (const int e = open_read(from, in))
        return e;
    const int e = copy_open_replacing(in, from, to, options);
    ::close(in);
    return e;
}

// ---- names beneath a base ----

namespace {

file_kind kind_of(const struct stat& st)
{
    if (S_ISREG(st.st_mode))
        return file_kind::regular;
    if (S_ISDIR(st.st_mode))
        return file_kind::directory;
    return file_kind::other;
}

// The components of a relative name; false for one that may leave its base.
bool components_of(const char* relative, std::vector<std::string>& parts)
{
    if (!relative || !*relative || *relative == '/')
        return false;
    std::string part;
    for (const char* p = relative;; ++p) {
        if (*p == '/' || *p == 0) {
            // Empty parts are refused as well as dots: "a/b" gives a and b, while "a//b", "a/",
            // "./a" and "a/../b" fail.
            if (part.empty() || part == "." || part == "..")
                return false;
            parts.push_back(part);
            part.clear();
            if (*p == 0)
                return true;
        } else {
            part += *p;
        }
    }
}

// One component that stays in its folder: a single lstat resolves it as openat2 would.
bool single_component(const char* base, const char* relative)
{
    return base && *base && relative && *relative && !std::strchr(relative, '/') &&
           std::strcmp(relative, ".") != 0 && std::strcmp(relative, "..") != 0;
}

int open_base(const char* base, int& fd)
{
    // O_PATH gives a handle that serves as a starting point for the at-calls without needing read
    // permission on the folder. A base that is itself a link is followed.
    do
        fd = ::open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? errno : 0;
}

}  // namespace

int resolve_beneath(const char* base, const char* relative, file_kind& kind)
{
    kind = file_kind::none;
    if (single_component(base, relative)) {
        struct stat st;
        if (::lstat((std::string(base) + "/" + relative).c_str(), &st) != 0)
            return errno;
        // The same answer that RESOLVE_NO_SYMLINKS gives on the longer way, so callers see one
        // code for links.
        if (S_ISLNK(st.st_mode))
            return ELOOP;
        kind = kind_of(st);
        return 0;
    }
    int dir = -1;
    if (const int e = open_base(base, dir))
        return e;
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    // The kernel checks the whole path in one call: leaving the base gives EXDEV, and a link in
    // any component gives ELOOP.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = -1;
    // With RESOLVE_BENEATH the kernel may return EAGAIN when a rename or mount runs at the same
    // time, so that is repeated like EINTR.
    do
        fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    int e = 0;
    if (fd >= 0) {
        struct stat st;
        if (::fstat(static_cast<int>(fd), &st) == 0)
            kind = kind_of(st);
        else
            e = errno;
        ::close(static_cast<int>(fd));
    } else {
        e = errno;
    }
    ::close(dir);
    // Kernels without openat2 answer ENOSYS; the walk then checks the components one by one.
    if (e == ENOSYS)
        return resolve_beneath_by_walk(base, relative, kind);
    return e;
}

int resolve_beneath_by_walk(const char* base, const char* relative, file_kind& kind)
{
    kind = file_kind::none;
    std::vector<std::string> parts;
    if (!components_of(relative, parts))
        return EXDEV;
    int dir = -1;
    if (const int e = open_base(base, dir))
        return e;
    int e = 0;
    for (std::size_t i = 0; i < parts.size() && e == 0; ++i) {
        // O_PATH with O_NOFOLLOW opens a link itself and not its target, so the fstat below can
        // recognise and refuse it.
        const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            e = errno;
            break;
        }
        struct stat st;
        if (::fstat(next, &st) != 0)
            e = errno;
        else if (S_ISLNK(st.st_mode))
            e = ELOOP;
        else if (i + 1 < parts.size() && !S_ISDIR(st.st_mode))
            e = ENOTDIR;
        else if (i + 1 == parts.size())
            kind = kind_of(st);
        ::close(dir);
        // dir holds the only open descriptor from here on, so the one close after the loop is
        // enough, also when this component was refused.
        dir = next;
    }
    ::close(dir);
    return e;
}

int remove_beneath(const char* base, const char* relative)
{
    std::vector<std::string> parts;
    if (!components_of(relative, parts))
        return EXDEV;
    const std::string full = std::string(base) + "/" + relative;
    // The seam matches faults against the full name, although longer names are removed through a
    // folder descriptor.
    if (const int f = injected(file_op::remove, full.c_str()))
        return f;
    // One component: no folder to reach; a link there is removed itself.
    if (parts.size() == 1 && *base)
        return ::unlink(full.c_str()) == 0 ? 0 : errno;
    std::string parent;
    // For "a/b/c" the parent becomes "a/b"; the last part is removed separately.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        parent += (i ? "/" : "") + parts[i];
    int dir = -1;
    if (const int e = open_base(base, dir))
        return e;
    if (!parent.empty()) {
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long folder = -1;
        do
            folder = ::syscall(SYS_openat2, dir, parent.c_str(), &how, sizeof how);
        while (folder < 0 && (errno == EINTR || errno == EAGAIN));
        int e = folder < 0 ? errno : 0;
        // Without openat2 the walk checks the parent for links and for its kind before it is
        // opened by name.
        if (e == ENOSYS) {
            file_kind kind = file_kind::none;
            e = resolve_beneath_by_walk(base, parent.c_str(), kind);
            if (e == 0 && kind != file_kind::directory)
                e = ENOTDIR;
            if (e == 0) {
                folder = ::openat(dir, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                e = folder < 0 ? errno : 0;
            }
        }
        ::close(dir);
        if (e != 0)
            return e;
        // The base descriptor is closed already, so dir takes over the parent's and the close at
        // the end applies to it.
        dir = static_cast<int>(folder);
    }
    // With flags 0 a directory is refused, and a link is removed itself, not its target.
    const int e = ::unlinkat(dir, parts.back().c_str(), 0) == 0 ? 0 : errno;
    ::close(dir);
    return e;
}

int make_folders_beneath(const char* base, const char* relative_file)
{
    std::vector<std::string> parts;
    if (!components_of(relative_file, parts))
        return EXDEV;
    int dir = -1;
    do
        dir = ::open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0)
        return errno;
    int e = 0;
    // The last component is the file's own name and is not created. For "a/b/f" the folders a and
    // a/b are made; for "f" nothing is.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // EEXIST does not say that the name is a folder; the open below decides that. Folders made
        // before a failure stay.
        if (::mkdirat(dir, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
            e = errno;
            break;
        }
        const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            e = errno;
            struct stat st;
            // For a link the open may fail with either code, so a look at the entry itself
            // decides: ELOOP for a link, ENOTDIR for any other kind that is not a folder.
            if ((e == ENOTDIR || e == ELOOP) &&
                ::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                e = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            break;
        }
        ::close(dir);
        dir = next;
    }
    ::close(dir);
    return e;
}

int move_noreplace(const char* from, const char* to)
{
    const int e = rename_noreplace(from, to);
    if (e != EXDEV)
        return e;
    // Source and target lie on different filesystems, or links are not possible. The copy is
    // synced before the source is removed, since a crash in between could otherwise lose the
    // content. copy_new() also refuses an existing target.
    copy_options options;
    options.sync = true;
    options.source_mode = true;
    if (const int c = copy_new(from, to, options))
        return c;
    // If the source cannot be removed, the copy goes, so a failed move leaves the file where it
    // was.
    if (const int r = remove_file(from)) {
        ::unlink(to);
        return r;
    }
    return 0;
}

int write_new(const char* path, const void* data, std::size_t size, mode_t mode, bool sync)
{
    int fd = -1;
    if (const int e = create_exclusive(path, mode, fd))
        return e;
    int e = write_all(fd, data, size, path);
    if (e == 0 && sync)
        e = sync_file(fd, path);
    // Closed before the result is settled, because some filesystems report a write error only at
    // the close.
    const int c = close_fd(fd);
    if (e == 0)
        e = c;
    if (e != 0)
        ::unlink(path);
    return e;
}

// Replaces the file in one step but syncs nothing: other processes never see half the content, yet
// a power failure may lose the new one. write_replacing() is the call that syncs.
int write_over(const char* path, const void* data, std::size_t size, mode_t mode)
{
    std::string temp;
    int fd = -1;
    if (const int e = create_temporary(path, mode, temp, fd))
        return e;
    int e = write_all(fd, data, size, path);
    const int c = close_fd(fd);
    if (e == 0)
        e = c;
    if (e == 0)
        e = rename_replacing(temp.c_str(), path);
    if (e != 0)
        ::unlink(temp.c_str());
    return e;
}

// The caller chooses the temporary name, which must be on the same filesystem as path for the
// rename to work. A file left there by an earlier run is overwritten. The order is write, sync,
// close, rename, then sync the folder; a rename before the first sync could leave path with
// incomplete content after a crash.
int write_replacing(const char* path, const char* temp, const void* data, std::size_t size,
                    mode_t mode)
{
    if (const int f = injected(file_op::create, temp))
        return f;
    int fd = -1;
    do
        fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    int e = write_all(fd, data, size, temp);
    if (e == 0)
        e = sync_file(fd, temp);
    const int c = close_fd(fd);
    if (e == 0)
        e = c;
    if (e == 0)
        e = rename_replacing(temp, path);
    if (e != 0) {
        ::unlink(temp);
        return e;
    }
    sync_directory(directory_of(path).c_str());
    return 0;
}

// ---- fault seam ----

void add_file_fault(const file_fault& fault)
{
    std::lock_guard<std::mutex> guard(faults_lock);
    faults.push_back({fault, 0});
    rearm();
}

// The count of failed calls starts again too, but a running recording goes on.
void clear_file_faults()
{
    std::lock_guard<std::mutex> guard(faults_lock);
    faults.clear();
    faults_failed = 0;
    rearm();
}

int failed_file_calls()
{
    std::lock_guard<std::mutex> guard(faults_lock);
    return faults_failed;
}

// Switching in either direction empties the list, so recorded calls have to be fetched before
// recording is turned off.
void record_file_calls(bool on)
{
    std::lock_guard<std::mutex> guard(faults_lock);
    recording = on;
    recorded.clear();
    rearm();
}

std::vector<file_call> recorded_file_calls()
{
    std::lock_guard<std::mutex> guard(faults_lock);
    return recorded;
}

}  // namespace platform
