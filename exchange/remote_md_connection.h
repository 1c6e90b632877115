#pragma once
#include "core/error_output_basic.h"
#include "core/message_keeper.h"
#include "exchange/queue_for_exchange.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace seans_keeper_ {
class seans_keeper;
}

namespace remote_md_connection_ {

using queue_list = std::vector<std::shared_ptr<process_as_queue_::process_as_queue_basic>>;

// The sending side towards one peer manager. For now it keeps the requests it is
// given, first in first out, for the senders to take.
class remote_md_connection {
public:
    static constexpr std::size_t pending_limit = 64;

    // remote_address: IPv4 in host byte order.
    remote_md_connection(message_keeper_::message_keeper_ptr messages,
                         std::shared_ptr<seans_keeper_::seans_keeper> archive, queue_list queues,
                         process_as_queue_::error_output_list special_outputs,
                         std::uint32_t remote_address, std::uint16_t countconnections);
    ~remote_md_connection();
    remote_md_connection(const remote_md_connection&) = delete;
    remote_md_connection& operator=(const remote_md_connection&) = delete;

    void add_request(const queue_for_exchange_ptr& request);
    // The oldest request, or nothing.
    queue_for_exchange_ptr take_request();

    std::uint32_t remote_address() const { return address; }
    std::uint16_t connection_count() const { return countconnections; }
    std::size_t pending_requests() const;

private:
    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    queue_list queues;
    process_as_queue_::error_output_list special_outputs;
    std::uint32_t address;
    std::uint16_t countconnections;
    mutable std::mutex lock;
    std::list<queue_for_exchange_ptr> requests;
};

using remote_md_connection_ptr = std::shared_ptr<remote_md_connection>;

}  // namespace remote_md_connection_
