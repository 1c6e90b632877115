#pragma once
#include "core/seans_fwd.h"

#include <cstdint>

namespace process_as_queue_ {

// Result of an output: 0 done; anything else not done (the output has logged why).
using output_status = std::int32_t;
constexpr output_status output_done = 0;
constexpr output_status output_not_done = 4;
// Not done, and nothing of the session moved: it is whole where it was and may be tried
// again (an error directory's push whose writes failed).
constexpr output_status output_kept = 8;

// A network output that sends whole sessions.
class net_seans_sender_basic {
public:
    virtual ~net_seans_sender_basic() = default;
    virtual output_status send(const seans_::seans_ptr& s) = 0;
};

}  // namespace process_as_queue_
