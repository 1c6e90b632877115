#pragma once
#include "core/message_keeper.h"
#include "platform/system_limits.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One row of a measurement's disk list. MB means 2^20 bytes, rounded down.
struct disk_usage {
    QString name;                  // mount point
    std::int32_t kind = 3;         // 3 fixed or remote, 6 RAM disk
    std::uint32_t total_mb = 0;
    std::uint32_t used_mb = 0;
    bool archive = false;          // the filesystem that holds rootdir
    bool measured = false;         // false: its size query failed this time (0 MB shown)
};

// The figures of one measurement. A part whose source could not be read keeps its
// flag false and its numbers 0.
struct resource_figures {
    std::uint32_t cpu_load = 0;    // percent
    std::uint32_t physical_total_mb = 0;
    std::uint32_t physical_used_mb = 0;
    std::uint32_t virtual_total_mb = 0;
    std::uint32_t virtual_used_mb = 0;
    std::vector<disk_usage> disks;
    bool cpu_measured = false;
    bool physical_measured = false;
    bool virtual_measured = false;
};

// Measures processor load, physical memory, the process's address space and the used
// space of every disk filesystem. Used by the statistics thread only.
class system_monitor {
public:
    // Where the figures are read from; tests point these at fixtures.
    struct sources {
        std::string proc_stat = "/proc/stat";
        std::string meminfo = "/proc/meminfo";
        std::string self_status = "/proc/self/status";
        std::string mountinfo = "/proc/self/mountinfo";
        std::uint64_t pause_ms = 300;  // each of the three pauses of a measurement
        std::function<bool(const std::string&, platform::filesystem_space&)> space_of =
            platform::filesystem_space_of;
    };

    // Cumulative processor times from the first line of /proc/stat, in clock ticks.
    struct cpu_times {
        std::uint64_t idle = 0;   // idle + iowait
        std::uint64_t total = 0;  // user + nice + system + idle + iowait + irq + softirq + steal
    };

    // One line of /proc/self/mountinfo.
    struct mount_entry {
        std::uint32_t major = 0;
        std::uint32_t minor = 0;
        std::string root;
        std::string mount_point;  // unescaped
        std::string fs_type;
        std::string source;
    };

    // The disk list is fixed here: the disk filesystems mounted now, one row per device
    // and mount point, none whose size is 0; the one holding `rootdir` is marked as the
    // archive's.
    system_monitor(message_keeper_::message_keeper_ptr messages, const QString& rootdir);
    system_monitor(message_keeper_::message_keeper_ptr messages, const QString& rootdir,
                   const sources& from);

    // Takes about three pauses (900 ms by default).
    resource_figures measure() const;

    const std::vector<disk_usage>& disk_list() const { return disks_; }
    const std::vector<std::string>& disk_paths() const { return disk_paths_; }

    // Parsers of the /proc texts; false when the text lacks what is needed.
    static bool parse_cpu_times(const std::string& text, cpu_times& out);
    static bool parse_meminfo(const std::string& text, std::uint64_t& total_kb,
                              std::uint64_t& available_kb);
    static bool parse_vm_size(const std::string& text, std::uint64_t& vm_size_kb);
    static std::vector<mount_entry> parse_mountinfo(const std::string& text);
    static std::string unescape_mount_field(const std::string& field);

    // Busy share between two samples, truncated; 0 when no time passed or the result
    // is out of range.
    static std::uint32_t cpu_load(const cpu_times& before, const cpu_times& after);

    // Disk rows from a mount table: pseudo and optical filesystems and mounts covered by a
    // later mount on the same point left out, one row per device; `archive_path`
    // (absolute, canonical) marks the row of its filesystem.
    // `paths` receives the mount point to query for each row.
    static std::vector<disk_usage> select_disks(const std::vector<mount_entry>& mounts,
                                                const std::string& archive_path,
                                                std::vector<std::string>& paths);

    // The mount that holds `path` (absolute): the longest matching mount point, the
    // later one of equal mounts; -1 when none.
    static int holding_mount(const std::vector<mount_entry>& mounts, const std::string& path);

    static bool read_text(const std::string& path, std::string& text);

private:
    void measure_memory(resource_figures& figures) const;
    void measure_disks(resource_figures& figures) const;

    message_keeper_::message_keeper_ptr messages_;
    sources from_;
    std::vector<disk_usage> disks_;
    std::vector<std::string> disk_paths_;
};
