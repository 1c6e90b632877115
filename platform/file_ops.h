#pragma once
// The one file layer: every path that writes, moves or removes a file goes through here.
// Each call returns 0 or an errno value; callers turn the value into their own texts.
// Paths are bytes as the filesystem takes them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

namespace platform {

// Writes all of size bytes to fd, over EINTR and short writes. path names the file for
// the fault seam only (may be null).
int write_all(int fd, const void* data, std::size_t size, const char* path);

// Opens path for reading; fd is set on success.
int open_read(const char* path, int& fd);
// Reads the whole of path into out: one fstat and as many reads as the file needs
// (one for a small file). EISDIR for a directory.
int read_whole(const char* path, std::string& out);
// Reads exactly size bytes from fd (path names it for the seam); got counts what was
// read. 0, the errno value, or ENODATA when the file ended first.
int read_exact(int fd, void* data, std::size_t size, std::size_t& got, const char* path);
// Size of an open regular file; EISDIR or EINVAL for anything but a regular file.
int open_file_size(int fd, std::uint64_t& size);
void close_file(int fd);
// Creates path, failing when any file of that name exists (O_EXCL): a planted link is
// never followed. fd is open for writing on success.
int create_exclusive(const char* path, mode_t mode, int& fd);
// Opens path for writing, created when missing and emptied when it exists; a link in
// its last component is never followed (ELOOP).
int open_truncate(const char* path, mode_t mode, int& fd);
// Opens path for appending, created when missing.
int open_append(const char* path, mode_t mode, int& fd);

// fsync of an open file; of a directory by its path.
int sync_file(int fd, const char* path);
int sync_directory(const char* path);
// fdatasync of the file at path.
int sync_path(const char* path);
// syncfs of the filesystem that holds path (a file or a folder): every file written there,
// and every name made there, is on stable storage when it returns 0.
int sync_filesystem(const char* path);
// Puts files and folders on stable storage together: the writeback of every file is
// started first, then each is waited for (fdatasync, a window of files at a time, so a round
// of thousands holds few descriptors), so one journal commit serves many; then each folder
// is synced. A file or folder that no longer exists is passed over.
// failed names what could not be synced.
int sync_together(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                  std::string& failed);
// The same with one syncfs of each filesystem that holds them, for many files of one
// filesystem; where a syncfs fails, sync_together names what could not be synced.
// since_fd (or -1): a descriptor on the filesystem opened before the files were written,
// so that its syncfs reports every writeback error since, whoever else saw it; on other
// filesystems each file's own writeback errors are read after the syncfs.
int sync_by_filesystem(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                       std::string& failed, int since_fd = -1);

// Removes one file (or link; never what a link points at).
int remove_file(const char* path);

// Renames without replacing an existing target: renameat2(RENAME_NOREPLACE), or a hard
// link and an unlink where the filesystem lacks the flag. EXDEV: the target lies on
// another filesystem or the filesystem takes no links (copy instead).
int rename_noreplace(const char* from, const char* to);
// Renames over an existing target.
int rename_replacing(const char* from, const char* to);

struct copy_options {
    bool sync = false;         // fsync the copy before it counts
    bool source_mode = false;  // the copy takes the source's permission bits, else 0666
    bool writeback = false;    // start writing the copy out at once (it is synced later)
};

// Copies from into a new file to (never over an existing one); in the kernel where the
// filesystems allow, else through a buffer. A partial copy is removed.
int copy_new(const char* from, const char* to, copy_options options);
// Copies from to a temporary file beside to and renames it over to: until the rename,
// to stays as it was, whatever fails.
int copy_replacing(const char* from, const char* to, copy_options options);

// Copies the rest of the open file in (from names it for the seam) into a new file to, or,
// replacing, through a temporary file renamed over to. Nothing of in is read when the
// target cannot be created, so a caller may try again with the same descriptor.
int copy_open_new(int in, const char* from, const char* to, copy_options options);
int copy_open_replacing(int in, const char* from, const char* to, copy_options options);

// What a name resolved to.
enum class file_kind { none, regular, directory, other };

// Resolves relative beneath the directory base without following a link in any of its
// components (base itself is taken as it is): 0 and the kind; ELOOP where a component is
// a link, EXDEV where the name leaves base, ENOENT, ENOTDIR.
int resolve_beneath(const char* base, const char* relative, file_kind& kind);
// The same by a walk of its components, for kernels without openat2.
int resolve_beneath_by_walk(const char* base, const char* relative, file_kind& kind);
// Removes relative beneath base, its folders reached through no link; a link as the last
// component is removed itself, never what it points at. ELOOP, EXDEV as resolve_beneath.
int remove_beneath(const char* base, const char* relative);
// Makes the folders of relative_file (all components but the last) beneath base, each
// created when missing; 0, or ELOOP where one is a link, ENOTDIR where one is no folder.
int make_folders_beneath(const char* base, const char* relative_file);

// Moves from to to without replacing: the rename, and only across filesystems (EXDEV) a
// synced copy and the removal of from. A source that cannot be removed leaves no copy.
int move_noreplace(const char* from, const char* to);

// Writes data into a new file path (never over an existing one); a partial file is removed.
int write_new(const char* path, const void* data, std::size_t size, mode_t mode, bool sync);
// Writes data to a temporary file beside path and renames it over path: until the rename,
// path stays as it was, whatever fails. A link at path is replaced, never written through.
int write_over(const char* path, const void* data, std::size_t size, mode_t mode);
// Writes data to temp (truncated), syncs it and renames it over path, then syncs the
// directory of path. temp is removed on failure; path stays as it was.
int write_replacing(const char* path, const char* temp, const void* data, std::size_t size,
                    mode_t mode);

// ---- fault seam for tests ----
// A fault makes the nth matching call of an operation fail with error (and the times-1
// calls after it); a call matches when its path ends with path_suffix (empty: any path).
// With no fault set the calls cost one relaxed atomic load.
enum class file_op { open, create, read, write, sync, rename, link, remove };

struct file_fault {
    file_op op = file_op::write;
    std::string path_suffix;
    int nth = 1;
    int error = 5;  // EIO
    int times = 1;
};

void add_file_fault(const file_fault& fault);
void clear_file_faults();
// How many calls the faults set since the last clear have failed.
int failed_file_calls();

// While recording, every call of the seam is kept with its path, in call order.
struct file_call {
    file_op op;
    std::string path;
};
void record_file_calls(bool on);
std::vector<file_call> recorded_file_calls();

}  // namespace platform
