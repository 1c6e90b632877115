#pragma once
#include <cstdint>

namespace platform {

// Monotonic milliseconds; every period and time-out is a difference of it.
std::uint64_t tick_ms();
void sleep_ms(std::uint64_t ms);

}  // namespace platform
