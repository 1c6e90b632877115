#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Size in bytes of the process's address-space limit; 0 when there is none.
std::uint64_t address_space_limit();

struct filesystem_space {
    std::uint64_t total = 0;  // bytes
    std::uint64_t free = 0;   // bytes
};

// Space of the filesystem that holds path; false when it cannot be read.
bool filesystem_space_of(const std::string& path, filesystem_space& out);

}  // namespace platform
