/*
 * Forward declares sessions and queues; queue_ptr is raw and owns nothing.
 */
#pragma once
#include <memory>

namespace process_as_queue_ {
class process_as_queue_basic;
}

namespace seans_ {
class seans;
using seans_ptr = std::shared_ptr<seans>;
using queue_ptr = process_as_queue_::process_as_queue_basic*;
}  // namespace seans_
