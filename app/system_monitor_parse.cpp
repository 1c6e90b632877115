// Parsers of the /proc texts and the choice of disk rows.
#include "app/system_monitor.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace {

// Filesystems that hold no user data, or are optical or image media.
const std::set<std::string>& left_out_types()
{
    static const std::set<std::string> types = {
        "proc",       "sysfs",       "cgroup",          "cgroup2",     "devpts",
        "devtmpfs",   "mqueue",      "securityfs",      "debugfs",     "tracefs",
        "pstore",     "bpf",         "configfs",        "fusectl",     "hugetlbfs",
        "autofs",     "binfmt_misc", "efivarfs",        "rpc_pipefs",  "nsfs",
        "selinuxfs",  "squashfs",    "iso9660",         "udf",         "fuse.lxcfs",
        "fuse.gvfsd-fuse", "fuse.portal",
    };
    return types;
}

bool is_ram_type(const std::string& type) { return type == "tmpfs" || type == "ramfs"; }

bool path_within(const std::string& path, const std::string& dir)
{
    if (dir == "/")
        return !path.empty() && path[0] == '/';
    if (path.compare(0, dir.size(), dir) != 0)
        return false;
    return path.size() == dir.size() || path[dir.size()] == '/';
}

bool is_left_out(const system_monitor::mount_entry& m)
{
    if (left_out_types().count(m.fs_type))
        return true;
    return path_within(m.mount_point, "/proc") || path_within(m.mount_point, "/sys");
}

// Value in kB of a "Name:   1234 kB" line.
bool find_kb(const std::string& text, const char* name, std::uint64_t& value)
{
    const std::string key = std::string(name) + ":";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(pos, key.size(), key) == 0) {
            std::istringstream line(text.substr(pos + key.size(), end - pos - key.size()));
            std::uint64_t number = 0;
            if (line >> number) {
                value = number;
                return true;
            }
            return false;
        }
        pos = end + 1;
    }
    return false;
}

}  // namespace

bool system_monitor::read_text(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool system_monitor::parse_cpu_times(const std::string& text, cpu_times& out)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        if (!(fields >> name) || name != "cpu")
            continue;
        // user nice system idle iowait irq softirq steal (guest times are inside user).
        std::uint64_t v[8] = {};
        int count = 0;
        while (count < 8 && (fields >> v[count]))
            ++count;
        if (count < 4)
            return false;
        out.idle = v[3] + v[4];
        out.total = 0;
        for (std::uint64_t x : v)
            out.total += x;
        return true;
    }
    return false;
}

bool system_monitor::parse_meminfo(const std::string& text, std::uint64_t& total_kb,
                                   std::uint64_t& available_kb)
{
    return find_kb(text, "MemTotal", total_kb) && find_kb(text, "MemAvailable", available_kb);
}

bool system_monitor::parse_vm_size(const std::string& text, std::uint64_t& vm_size_kb)
{
    return find_kb(text, "VmSize", vm_size_kb);
}

std::string system_monitor::unescape_mount_field(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            bool octal = true;
            for (char c : digits)
                octal = octal && c >= '0' && c <= '7';
            if (octal) {
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<system_monitor::mount_entry> system_monitor::parse_mountinfo(const std::string& text)
{
    std::vector<mount_entry> mounts;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        std::string word;
        while (fields >> word)
            f.push_back(word);
        // id parent major:minor root mount-point options [optional...] - type source ...
        const auto dash = std::find(f.begin(), f.end(), std::string("-"));
        if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3)
            continue;
        mount_entry m;
        const std::string& dev = f[2];
        const std::size_t colon = dev.find(':');
        if (colon == std::string::npos)
            continue;
        char* end = nullptr;
        m.major = static_cast<std::uint32_t>(std::strtoul(dev.c_str(), &end, 10));
        if (end != dev.c_str() + colon)
            continue;
        m.minor = static_cast<std::uint32_t>(std::strtoul(dev.c_str() + colon + 1, &end, 10));
        if (*end != '\0')
            continue;
        m.root = unescape_mount_field(f[3]);
        m.mount_point = unescape_mount_field(f[4]);
        m.fs_type = unescape_mount_field(*(dash + 1));
        m.source = unescape_mount_field(*(dash + 2));
        if (m.mount_point.empty() || m.mount_point[0] != '/')
            continue;
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::uint32_t system_monitor::cpu_load(const cpu_times& before, const cpu_times& after)
{
    if (after.total <= before.total || after.idle < before.idle)
        return 0;
    const double idle = static_cast<double>(after.idle - before.idle);
    const double total = static_cast<double>(after.total - before.total);
    const double load = 100.0 - idle / total * 100.0;
    if (load > 100.0 || load < 0.0)
        return 0;
    return static_cast<std::uint32_t>(load);
}

int system_monitor::holding_mount(const std::vector<mount_entry>& mounts, const std::string& path)
{
    int best = -1;
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const std::string& point = mounts[i].mount_point;
        if (!path_within(path, point))
            continue;
        if (best < 0 || point.size() >= best_length) {
            best = static_cast<int>(i);
            best_length = point.size();
        }
    }
    return best;
}

std::vector<disk_usage> system_monitor::select_disks(const std::vector<mount_entry>& mounts,
                                                     const std::string& archive_path,
                                                     std::vector<std::string>& paths)
{
    struct chosen {
        std::uint32_t major, minor;
        std::size_t entry;
    };
    // A later mount on the same point covers the earlier one: only the top one is seen.
    const auto covered = [&mounts](std::size_t i) {
        for (std::size_t j = i + 1; j < mounts.size(); ++j)
            if (mounts[j].mount_point == mounts[i].mount_point)
                return true;
        return false;
    };
    std::vector<chosen> rows;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const mount_entry& m = mounts[i];
        if (is_left_out(m) || covered(i))
            continue;
        auto same = std::find_if(rows.begin(), rows.end(), [&](const chosen& c) {
            return c.major == m.major && c.minor == m.minor;
        });
        if (same == rows.end())
            rows.push_back({m.major, m.minor, i});
        else if (mounts[same->entry].root != "/" && m.root == "/")
            same->entry = i;  // the filesystem's own root rather than a bind of a part
    }

    const int holder = archive_path.empty() ? -1 : holding_mount(mounts, archive_path);

    std::vector<disk_usage> disks;
    paths.clear();
    for (const chosen& c : rows) {
        const mount_entry& m = mounts[c.entry];
        disk_usage d;
        d.name = QString::fromUtf8(m.mount_point.c_str());
        d.kind = is_ram_type(m.fs_type) ? 6 : 3;
        d.archive = holder >= 0 && !is_left_out(mounts[holder]) &&
                    mounts[holder].major == c.major && mounts[holder].minor == c.minor;
        disks.push_back(d);
        paths.push_back(m.mount_point);
    }
    return disks;
}
