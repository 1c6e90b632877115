#pragma once
// Waiting in tests for what other threads or processes do, with a time-out against hangs.
#include <functional>

namespace waiting {

// Polls done every step_ms until it holds; false when timeout_ms pass first.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000, int step_ms = 5);

}  // namespace waiting
