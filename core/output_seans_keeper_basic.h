#pragma once
#include "core/net_seans_sender_basic.h"
#include "core/queue_rule.h"

#include <pugixml.hpp>

namespace process_as_queue_ {

// An output directory that takes what a sorting rule selected from a session.
class output_seans_keeper_basic {
public:
    virtual ~output_seans_keeper_basic() = default;
    // nodes: what the rule selected; the keeper may replace it (additional rule).
    virtual output_status put(const seans_::seans_ptr& s, const queue_rule& rule,
                              pugi::xpath_node_set& nodes) = 0;
};

}  // namespace process_as_queue_
