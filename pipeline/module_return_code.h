#pragma once
#include <cstdint>

namespace process_as_queue_ {

// The code a handler module attaches to a session it gives back.
enum module_return_code : std::int32_t {
    rc_processed = 0,     // sort by the queue's rules, then follow the route
    rc_reject = 1,        // the queue's own error directory
    rc_deferred = 2,      // the queue's multipart list
    rc_config_error = 3,  // E_Separator
    rc_delete = 4,        // the archive deletes it
    rc_pass = 5,          // follow the route without rules
    rc_return = 6,        // back into the same queue, counted
    rc_release = 10,      // only the archive slot is freed
};

}  // namespace process_as_queue_
