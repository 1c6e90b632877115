/*
 * Checks how the text of the Linux proc files becomes the figures of a resources screen: processor
 * load, physical and virtual memory, and one row per disk. The parse tests feed fixture files or
 * short literals to the static functions, where mount text goes through parse_mountinfo and the
 * resulting list into holding_mount or select_disks. The later tests build a monitor from a
 * sources struct, which names the files to read, the pause between processor samples and
 * optionally a function that reports disk space, and then compare what measure() returns. Expected
 * rows and indexes follow the line order of the mountinfo text, so reordering the fixture changes
 * several tests at once.
 */
#include "app/system_monitor.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <map>

namespace {

std::string fixture(const char* name)
{
    return std::string(TEST_FIXTURES_DIR) + "/proc/" + name;
}

// A failed read is recorded with EXPECT, because gtest's ASSERT macros need a function returning
// void. The calling test therefore runs on with whatever text holds.
std::string fixture_text(const char* name)
{
    std::string text;
    EXPECT_TRUE(system_monitor::read_text(fixture(name), text)) << name;
    return text;
}

// The stream closes when the function returns, so the text is flushed to the file before a monitor
// opens it.
void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace

TEST(system_monitor_parse, two_stat_samples_give_the_busy_share)
{
    system_monitor::cpu_times a, b;
    ASSERT_TRUE(system_monitor::parse_cpu_times(fixture_text("stat_1"), a));
    ASSERT_TRUE(system_monitor::parse_cpu_times(fixture_text("stat_2"), b));
    EXPECT_EQ(a.total, 10000u);
    EXPECT_EQ(a.idle, 8500u);  // idle + iowait
    EXPECT_EQ(b.total, 11400u);
    // 500 idle ticks of 1400: 64.28 % busy, truncated.
    EXPECT_EQ(system_monitor::cpu_load(a, b), 64u);
}

TEST(system_monitor_parse, cpu_load_edge_cases)
{
    using t = system_monitor::cpu_times;
    // The pairs are {idle, total}. In the last row 1 of 3 ticks was idle, so 2/3 busy is 66.67 %
    // and the result is 66. A counter that runs backwards must give 0, not a huge unsigned
    // difference.
    struct row { t before, after; std::uint32_t load; const char* what; };
    const row rows[] = {
        {{100, 200}, {100, 200}, 0, "no time passed"},
        {{100, 200}, {100, 300}, 100, "fully busy"},
        {{100, 200}, {200, 300}, 0, "fully idle"},
        {{100, 500}, {90, 600}, 0, "idle went backwards"},
        {{100, 500}, {150, 400}, 0, "total went backwards"},
        {{0, 0}, {1, 3}, 66, "truncated, not rounded"},
    };
    for (const row& r : rows)
        EXPECT_EQ(system_monitor::cpu_load(r.before, r.after), r.load) << r.what;
}

TEST(system_monitor_parse, stat_without_cpu_line_or_with_short_line_fails)
{
    system_monitor::cpu_times c;
    EXPECT_FALSE(system_monitor::parse_cpu_times("", c));
    // A per-core line such as cpu0 must not pass for the summary line, even with enough fields.
    EXPECT_FALSE(system_monitor::parse_cpu_times("cpu0 1 2 3 4 5\nintr 1\n", c));
    // Idle is the fourth number, so three fields cannot give a load.
    EXPECT_FALSE(system_monitor::parse_cpu_times("cpu  1 2 3\n", c));
    // Old kernels give four fields only.
    ASSERT_TRUE(system_monitor::parse_cpu_times("cpu  1 2 3 4\n", c));
    // 1 + 2 + 3 + 4 = 10. With no iowait field, idle is the fourth number alone.
    EXPECT_EQ(c.total, 10u);
    EXPECT_EQ(c.idle, 4u);
}

TEST(system_monitor_parse, meminfo_and_status)
{
    std::uint64_t total = 0, available = 0, vm = 0;
    ASSERT_TRUE(system_monitor::parse_meminfo(fixture_text("meminfo"), total, available));
    // These figures stay in kB as the file gives them; measure() turns them into MB, so 16384000
    // becomes 16000.
    EXPECT_EQ(total, 16384000u);
    EXPECT_EQ(available, 4096000u);
    EXPECT_FALSE(system_monitor::parse_meminfo(fixture_text("meminfo_old_kernel"), total, available));

    ASSERT_TRUE(system_monitor::parse_vm_size(fixture_text("status"), vm));
    EXPECT_EQ(vm, 2097152u);  // not VmPeak, which comes first
    // The key has to match up to its colon: a longer name that merely starts with VmSize is not
    // accepted.
    EXPECT_FALSE(system_monitor::parse_vm_size("Name:\tx\nVmSizeX: 5 kB\n", vm));
    // The right key without a number is a failure too, not a size of 0.
    EXPECT_FALSE(system_monitor::parse_vm_size("VmSize:\t\n", vm));
}

TEST(system_monitor_parse, mountinfo_fields_and_escapes)
{
    const auto mounts = system_monitor::parse_mountinfo(fixture_text("mountinfo"));
    // The garbage line and the relative mount point are dropped.
    ASSERT_EQ(mounts.size(), 17u);
    // The index counts the entries that were kept, in file order, so a line added to or removed
    // from the fixture ahead of this one shifts it.
    const auto& root = mounts[5];
    EXPECT_EQ(root.mount_point, "/");
    EXPECT_EQ(root.major, 254u);
    EXPECT_EQ(root.minor, 0u);
    EXPECT_EQ(root.fs_type, "ext4");  // after the optional fields
    EXPECT_EQ(root.source, "/dev/vda1");

    // The kernel writes a blank in a path as \040, which keeps the blank-separated fields apart;
    // the parser must split first and unescape afterwards.
    EXPECT_EQ(mounts[8].mount_point, "/mnt/my disk");
    EXPECT_EQ(mounts[8].fs_type, "xfs");
    EXPECT_EQ(mounts[10].source, "server:/export share");
    EXPECT_EQ(mounts[16].mount_point, "/tab\tand\\back");

    // Octal 040 is 32, a blank. The lone backslash at the end starts no full escape and stays as
    // it is.
    EXPECT_EQ(system_monitor::unescape_mount_field("a\\040b\\"), "a b\\");
    // An escape needs three digits; two are left untouched.
    EXPECT_EQ(system_monitor::unescape_mount_field("\\04"), "\\04");
    // 9 is not an octal digit, so this is plain text and not an escape.
    EXPECT_EQ(system_monitor::unescape_mount_field("\\09x"), "\\09x");
}

TEST(system_monitor_parse, holding_mount_is_the_longest_whole_component_match)
{
    const auto mounts = system_monitor::parse_mountinfo(fixture_text("mountinfo"));
    // "/data/archived" starts with the characters of "/data/archive", but the next one is "d" and
    // not a slash, so the match falls back to "/data". The root mount takes whatever no longer
    // mount point holds.
    struct row { const char* path; const char* mount; };
    const row rows[] = {
        {"/data/archive/a/b", "/data/archive"},
        {"/data/archive", "/data/archive"},
        {"/data/archived", "/data"},
        {"/mnt/my disk/x", "/mnt/my disk"},
        {"/home/user", "/"},
        {"/", "/"},
    };
    for (const row& r : rows) {
        const int i = system_monitor::holding_mount(mounts, r.path);
        // The result is -1 when nothing holds the path, so it is checked before it serves as an
        // index.
        ASSERT_GE(i, 0) << r.path;
        EXPECT_EQ(mounts[i].mount_point, r.mount) << r.path;
    }
    // Two filesystems stacked on one mount point: the later one is on top.
    const int stacked = system_monitor::holding_mount(mounts, "/data/stack/x");
    ASSERT_GE(stacked, 0);
    // Both stacked mounts share one path, so only the device number tells which was chosen.
    EXPECT_EQ(mounts[stacked].minor, 65u);
    EXPECT_EQ(system_monitor::holding_mount({}, "/x"), -1);
}

TEST(system_monitor_parse, disk_rows_leave_out_pseudo_and_optical_and_join_binds)
{
    const auto mounts = system_monitor::parse_mountinfo(fixture_text("mountinfo"));
    std::vector<std::string> paths;
    // The archive path is matched against the mount list as text; the directory need not exist on
    // the machine running the test.
    const auto disks = system_monitor::select_disks(mounts, "/data/archive/root", paths);

    struct row { const char* name; int kind; bool archive; };
    const row expected[] = {
        {"/dev/shm", 6, false},      {"/", 3, false},           {"/mnt/my disk", 3, false},
        {"/data", 3, false},         {"/data/archive", 3, true}, {"/run/user/1000", 6, false},
        {"/data/stack", 3, false},   {"/tab\tand\\back", 3, false},
    };
    // The loop indexes disks, paths and expected side by side, so equal lengths are asserted
    // first. Entry i of paths belongs to row i of disks.
    ASSERT_EQ(disks.size(), std::size(expected));
    ASSERT_EQ(paths.size(), disks.size());
    for (std::size_t i = 0; i < disks.size(); ++i) {
        EXPECT_EQ(disks[i].name, QString::fromUtf8(expected[i].name)) << i;
        EXPECT_EQ(paths[i], expected[i].name) << i;
        EXPECT_EQ(disks[i].kind, expected[i].kind) << i;
        EXPECT_EQ(disks[i].archive, expected[i].archive) << i;
        // Selecting the rows reads no sizes; measure() does that later.
        EXPECT_FALSE(disks[i].measured);
    }
}

TEST(system_monitor_parse, archive_row_follows_the_filesystem_holding_the_path)
{
    const auto mounts = system_monitor::parse_mountinfo(fixture_text("mountinfo"));
    // The indexes refer to the row order checked in the test above: 1 is "/", 2 is "/mnt/my disk"
    // and 6 is "/data/stack".
    struct row { const char* archive_path; int marked; };  // index into the disk rows, -1 none
    const row rows[] = {
        {"/srv/archive", 1},            // on the root filesystem
        {"/etc/hosts", 1},              // a bind of part of the root filesystem
        {"/data/stack/a", 6},           // the upper of two stacked mounts, the only row
        {"/mnt/my disk/archive", 2},
        {"/media/cdrom/archive", -1},   // optical: not a disk, archive % stays 0
        {"/snap/core/1/x", -1},
        {"", -1},
    };
    for (const row& r : rows) {
        std::vector<std::string> paths;
        const auto disks = system_monitor::select_disks(mounts, r.archive_path, paths);
        // Each row is compared, not just the marked one, so a second archive mark fails as well.
        // With -1 no index is equal and every row must be unmarked.
        for (std::size_t i = 0; i < disks.size(); ++i)
            EXPECT_EQ(disks[i].archive, static_cast<int>(i) == r.marked)
                << r.archive_path << " row " << i;
    }
}

TEST(system_monitor_parse, bind_listed_before_the_filesystem_root_gives_way_to_it)
{
    // Both lines carry device 254:0, so they are one filesystem. The fourth field is the directory
    // inside it that is mounted: "/" for the whole filesystem, a deeper path for a bind.
    const std::string text =
        "29 1 254:0 /var/lib/x/hosts /etc/hosts rw - ext4 /dev/vda1 rw\n"
        "28 1 254:0 / / rw - ext4 /dev/vda1 rw\n";
    std::vector<std::string> paths;
    const auto disks =
        system_monitor::select_disks(system_monitor::parse_mountinfo(text), "/etc/hosts", paths);
    ASSERT_EQ(disks.size(), 1u);
    // The bind came first, yet the row bears the name of the full mount. The archive path lies in
    // the bind, and its mark must move to that row as well.
    EXPECT_EQ(paths[0], "/");
    EXPECT_TRUE(disks[0].archive);
}

TEST(system_monitor, measure_reads_its_sources)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = dir.path().toStdString();
    // Both processor samples read the same file: no time passed, a load of 0.
    system_monitor::sources from;
    from.proc_stat = fixture("stat_1");
    from.meminfo = fixture("meminfo");
    from.self_status = fixture("status");
    from.mountinfo = base + "/mountinfo";
    from.pause_ms = 1;
    // The second mount point is never created, so asking for its size fails while its line still
    // yields a row.
    write_file(from.mountinfo,
               "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "2 1 8:2 / " + base + "/missing rw - ext4 /dev/sda2 rw\n");

    const QString rootdir = dir.path() + "/archive";
    ASSERT_TRUE(QDir().mkpath(rootdir));
    system_monitor monitor(nullptr, rootdir, from);
    const resource_figures f = monitor.measure();

    // Two readable samples count as measured even when no ticks passed; a load of 0 is not the
    // sign of a failure, this flag is.
    EXPECT_TRUE(f.cpu_measured);
    EXPECT_EQ(f.cpu_load, 0u);
    EXPECT_TRUE(f.physical_measured);
    EXPECT_EQ(f.physical_total_mb, 16000u);
    // Used is total less available: (16384000 - 4096000) / 1024 = 12000.
    EXPECT_EQ(f.physical_used_mb, 12000u);
    EXPECT_TRUE(f.virtual_measured);
    EXPECT_EQ(f.virtual_used_mb, 2048u);
    // The total comes from the running process and not from a fixture, so only its relation to the
    // used figure can be checked.
    EXPECT_GE(f.virtual_total_mb, f.virtual_used_mb);

    ASSERT_EQ(f.disks.size(), 2u);
    EXPECT_EQ(f.disks[0].name, QStringLiteral("/"));
    EXPECT_TRUE(f.disks[0].measured);  // statvfs("/") works everywhere
    EXPECT_GT(f.disks[0].total_mb, 0u);
    EXPECT_LE(f.disks[0].used_mb, f.disks[0].total_mb);
    // The temporary directory lies under a mount point that does not exist: no size.
    EXPECT_FALSE(f.disks[1].measured);
    EXPECT_EQ(f.disks[1].total_mb, 0u);
    EXPECT_EQ(f.disks[1].used_mb, 0u);
}

// What the resources screen lists: one row per mount point (the top one of stacked
// mounts), none for a filesystem of size 0; one whose size cannot be read stays, at 0 MB.
TEST(system_monitor, one_row_per_mount_point_and_none_of_size_zero)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string base = dir.path().toStdString();
    system_monitor::sources from;
    from.proc_stat = fixture("stat_1");
    from.meminfo = fixture("meminfo");
    from.self_status = fixture("status");
    from.mountinfo = base + "/mountinfo";
    from.pause_ms = 1;
    // /dev/shm is listed twice, as 0:24 and later as 0:28. The surviving row stands at the place
    // of the later line, which is why "/" comes first in the expected rows.
    write_file(from.mountinfo,
               "26 24 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
               "28 1 254:0 / / rw - ext4 /dev/vda1 rw\n"
               "31 26 0:28 / /dev/shm rw - tmpfs tmpfs rw\n"
               "50 28 0:70 / /run/empty rw - ramfs ramfs rw\n"
               "51 28 0:71 / /mnt/fuse rw - fuse.sshfs host:/x rw\n"
               "52 28 8:16 / /mnt/gone rw - ext4 /dev/sdb rw\n");
    struct size { std::uint64_t total, free; };
    // Sizes are in bytes, and a shift by 20 makes MB. For "/" 100 MB less 40 MB free leaves 60
    // used.
    const std::map<std::string, size> sizes = {
        {"/", {100ull << 20, 40ull << 20}},
        {"/dev/shm", {8ull << 20, 8ull << 20}},
        {"/run/empty", {0, 0}},
        {"/mnt/fuse", {0, 0}},
    };
    // The lambda holds a reference to sizes, so the map must outlive the monitor's calls.
    from.space_of = [&sizes](const std::string& path, platform::filesystem_space& out) {
        const auto found = sizes.find(path);
        // False means the size could not be read and the row stays unmeasured, as for /mnt/gone.
        // True with a total of 0 drops the row instead.
        if (found == sizes.end())
            return false;
        out.total = found->second.total;
        out.free = found->second.free;
        return true;
    };
    system_monitor monitor(nullptr, QStringLiteral("/"), from);
    const resource_figures f = monitor.measure();

    struct row { const char* name; std::uint32_t total_mb, used_mb; bool measured; };
    const row expected[] = {
        {"/", 100, 60, true},
        {"/dev/shm", 8, 0, true},
        {"/mnt/gone", 0, 0, false},
    };
    ASSERT_EQ(f.disks.size(), std::size(expected));
    for (std::size_t i = 0; i < f.disks.size(); ++i) {
        EXPECT_EQ(f.disks[i].name, QString::fromUtf8(expected[i].name)) << i;
        EXPECT_EQ(f.disks[i].total_mb, expected[i].total_mb) << i;
        EXPECT_EQ(f.disks[i].used_mb, expected[i].used_mb) << i;
        EXPECT_EQ(f.disks[i].measured, expected[i].measured) << i;
    }
    EXPECT_TRUE(f.disks[0].archive);
}

TEST(system_monitor, unreadable_sources_leave_their_parts_unmeasured)
{
    system_monitor::sources from;
    from.proc_stat = "/nonexistent/stat";
    // This file can be read but does not parse, so a parse failure is covered beside the missing
    // files.
    from.meminfo = fixture("meminfo_old_kernel");
    from.self_status = "/nonexistent/status";
    from.mountinfo = "/nonexistent/mountinfo";
    from.pause_ms = 1;
    system_monitor monitor(nullptr, QStringLiteral("/"), from);
    // The disk list can be asked for before any measure().
    EXPECT_TRUE(monitor.disk_list().empty());
    const resource_figures f = monitor.measure();
    EXPECT_FALSE(f.cpu_measured);
    EXPECT_FALSE(f.physical_measured);
    EXPECT_FALSE(f.virtual_measured);
    EXPECT_EQ(f.physical_total_mb, 0u);
    EXPECT_EQ(f.virtual_total_mb, 0u);
    EXPECT_TRUE(f.disks.empty());
}

TEST(system_monitor, real_system_marks_the_archive_filesystem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    system_monitor::sources from;
    // The files keep their defaults, so this reads the live system. The longer pause gives the
    // kernel's tick counters time to advance between the two samples.
    from.pause_ms = 50;
    system_monitor monitor(nullptr, dir.path(), from);
    const resource_figures f = monitor.measure();

    EXPECT_TRUE(f.cpu_measured);
    EXPECT_LE(f.cpu_load, 100u);
    EXPECT_TRUE(f.physical_measured);
    EXPECT_GT(f.physical_total_mb, 0u);
    EXPECT_LE(f.physical_used_mb, f.physical_total_mb);
    EXPECT_TRUE(f.virtual_measured);
    EXPECT_GT(f.virtual_used_mb, 0u);
    // Against the 47-bit user address space (or a limit), a test process uses little.
    EXPECT_LT(f.virtual_used_mb, f.virtual_total_mb);

    // Counting the marks catches both a missing one and one repeated over several mounts of the
    // same filesystem.
    int archive_rows = 0;
    for (const disk_usage& d : f.disks)
        if (d.archive) {
            ++archive_rows;
            EXPECT_TRUE(d.measured) << d.name.toStdString();
        }
    EXPECT_EQ(archive_rows, 1);  // a temporary directory lies on a disk filesystem
}
