#include "support/waiting.h"

#include "platform/clock.h"

#include <cstdint>

namespace waiting {

bool wait_until(const std::function<bool()>& done, int timeout_ms, int step_ms)
{
    const std::uint64_t end = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (!done()) {
        if (platform::tick_ms() > end)
            return false;
        platform::sleep_ms(static_cast<std::uint64_t>(step_ms));
    }
    return true;
}

}  // namespace waiting
