/*
 * Asks the system for the process's address-space limit and a filesystem's size.
 */
#include "platform/system_limits.h"

#include <sys/resource.h>
#include <sys/statvfs.h>

namespace platform {

std::uint64_t address_space_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return limit.rlim_cur;
    // A failed query reads as no limit too.
    return 0;
}

bool filesystem_space_of(const std::string& path, filesystem_space& out)
{
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0)
        return false;
    // Block counts are in f_frsize units; f_bsize stands in when that is zero.
    const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    out.total = std::uint64_t(fs.f_blocks) * unit;
    out.free = std::uint64_t(fs.f_bfree) * unit;
    return true;
}

}  // namespace platform
