/*
 * Measures processor load, memory, address space and disk use from /proc texts and filesystem size
 * queries. The constructor settles the disk list once, and measure() then refills the sizes on a
 * copy of those rows. Processor load is the difference between a sample taken first and one taken
 * last, with the memory and disk readings and the pauses in between. disks_ and disk_paths_ run in
 * parallel by index and must be changed together.
 */
#include "app/system_monitor.h"

#include "platform/clock.h"
#include "platform/system_limits.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace {

// 2^47 bytes, which to_mb turns into 134217728 MB.
constexpr std::uint64_t user_address_space = std::uint64_t(1) << 47;

// Rounds down, so 1572864 bytes (1.5 MB) gives 1, and caps the result instead of letting the
// narrowing cast wrap.
std::uint32_t to_mb(std::uint64_t bytes)
{
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bytes >> 20, std::numeric_limits<std::uint32_t>::max()));
}

// Size of the process's address space: its limit, else the user half of 47 bits.
std::uint64_t address_space_bytes()
{
    const std::uint64_t limit = platform::address_space_limit();
    return limit ? limit : user_address_space;
}

std::string archive_path_of(const QString& rootdir)
{
    if (rootdir.isEmpty())
        return {};
    QFileInfo info(rootdir);
    // canonicalFilePath() is empty for a path that does not exist. The fallback then cleans the
    // absolute path as text, without resolving symbolic links.
    QString path = info.canonicalFilePath();
    if (path.isEmpty())
        path = QDir::cleanPath(info.absoluteFilePath());
    return path.toUtf8().toStdString();
}

}  // namespace

system_monitor::system_monitor(message_keeper_::message_keeper_ptr messages,
                               const QString& rootdir)
    : system_monitor(std::move(messages), rootdir, sources())
{
}

system_monitor::system_monitor(message_keeper_::message_keeper_ptr messages,
                               const QString& rootdir, const sources& from)
    : messages_(std::move(messages)), from_(from)
{
    std::string text;
    // Without a readable mount table the disk list stays empty, and measurements carry no disk
    // rows.
    if (!read_text(from_.mountinfo, text))
        return;
    std::vector<disk_usage> disks = select_disks(parse_mountinfo(text), archive_path_of(rootdir),
                                                 disk_paths_);
    std::vector<std::string> paths;
    // disk_paths_ served as the output of select_disks; emptying it lets the loop refill it in
    // step with disks_.
    paths.swap(disk_paths_);
    // A filesystem of no size (a pseudo filesystem of a type not known as one) is no disk.
    for (std::size_t i = 0; i < disks.size(); ++i) {
        platform::filesystem_space space;
        // A row is dropped only when the query succeeds and reports size 0. If the query fails the
        // row stays, and measure_disks() asks again each time.
        if (from_.space_of && from_.space_of(paths[i], space) && space.total == 0)
            continue;
        disks_.push_back(disks[i]);
        disk_paths_.push_back(paths[i]);
    }
}

void system_monitor::measure_memory(resource_figures& figures) const
{
    std::string text;
    std::uint64_t total_kb = 0, available_kb = 0;
    if (read_text(from_.meminfo, text) && parse_meminfo(text, total_kb, available_kb) &&
        total_kb != 0) {
        // The source counts kB, so 2048 kB becomes 2097152 bytes and then 2 MB.
        figures.physical_total_mb = to_mb(total_kb << 10);
        const std::uint32_t available_mb = to_mb(available_kb << 10);
        // The subtraction is unsigned; if available exceeds the total, the use is 0 rather than a
        // huge wrapped number.
        figures.physical_used_mb = figures.physical_total_mb > available_mb
                                       ? figures.physical_total_mb - available_mb
                                       : 0;
        figures.physical_measured = true;
    }

    std::uint64_t vm_kb = 0;
    if (read_text(from_.self_status, text) && parse_vm_size(text, vm_kb)) {
        figures.virtual_total_mb = to_mb(address_space_bytes());
        // Capped at the total, so the used share cannot pass 100 %.
        figures.virtual_used_mb = std::min(to_mb(vm_kb << 10), figures.virtual_total_mb);
        figures.virtual_measured = true;
    }
}

void system_monitor::measure_disks(resource_figures& figures) const
{
    for (std::size_t i = 0; i < disks_.size(); ++i) {
        // Works on a copy, so a failed query yields 0 MB and measured = false instead of sizes
        // from an earlier measurement.
        disk_usage row = disks_[i];
        platform::filesystem_space space;
        if (from_.space_of && from_.space_of(disk_paths_[i], space)) {
            const std::uint64_t total = space.total;
            const std::uint64_t free = space.free;
            row.total_mb = to_mb(total);
            row.used_mb = to_mb(total > free ? total - free : 0);
            row.measured = true;
        }
        figures.disks.push_back(row);
    }
}

resource_figures system_monitor::measure() const
{
    resource_figures figures;
    try {
        std::string text;
        cpu_times before;
        // If the first sample fails, processor load is skipped, but memory and disks are still
        // measured.
        const bool have_before = read_text(from_.proc_stat, text) && parse_cpu_times(text, before);
        platform::sleep_ms(from_.pause_ms);

        measure_memory(figures);
        platform::sleep_ms(from_.pause_ms);

        measure_disks(figures);
        platform::sleep_ms(from_.pause_ms);

        cpu_times after;
        // Compares against the sample from the start, so the load covers all three pauses plus the
        // work done between them.
        if (have_before && read_text(from_.proc_stat, text) && parse_cpu_times(text, after)) {
            figures.cpu_load = cpu_load(before, after);
            figures.cpu_measured = true;
        }
    } catch (...) {
        // The figures measured so far stand.
    }
    return figures;
}
