#pragma once
#include "core/process_as_queue_basic.h"

#include <cstdint>
#include <memory>

namespace remote_md_connection_ {

// One accepted offer: that many sessions of the local queue go to the peer's queue.
struct queue_for_exchange {
    queue_for_exchange(std::shared_ptr<process_as_queue_::process_as_queue_basic> queue,
                       std::uint16_t count_, std::uint64_t handle)
        : q_(std::move(queue)), count(count_), queue_handle(handle)
    {
    }

    std::shared_ptr<process_as_queue_::process_as_queue_basic> q_;
    std::uint16_t count = 0;
    std::uint64_t queue_handle = 0;  // the peer's queue, echoed in every unit
};

using queue_for_exchange_ptr = std::shared_ptr<queue_for_exchange>;

}  // namespace remote_md_connection_
