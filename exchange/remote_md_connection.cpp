#include "exchange/remote_md_connection.h"

#include "sessions/seans_keeper.h"

namespace remote_md_connection_ {

remote_md_connection::remote_md_connection(message_keeper_::message_keeper_ptr messages_,
                                           std::shared_ptr<seans_keeper_::seans_keeper> archive_,
                                           queue_list queues_,
                                           process_as_queue_::error_output_list special_outputs_,
                                           std::uint32_t remote_address,
                                           std::uint16_t countconnections_)
    : messages(std::move(messages_)),
      archive(std::move(archive_)),
      queues(std::move(queues_)),
      special_outputs(std::move(special_outputs_)),
      address(remote_address),
      countconnections(countconnections_)
{
}

remote_md_connection::~remote_md_connection() = default;

void remote_md_connection::add_request(const queue_for_exchange_ptr& request)
{
    if (!request || !request->q_)
        return;
    std::lock_guard<std::mutex> guard(lock);
    // Offers repeat while a queue stays overloaded: until senders take the requests, only
    // the newest are kept.
    if (requests.size() >= pending_limit)
        requests.pop_front();
    requests.push_back(request);
}

queue_for_exchange_ptr remote_md_connection::take_request()
{
    std::lock_guard<std::mutex> guard(lock);
    if (requests.empty())
        return nullptr;
    queue_for_exchange_ptr r = requests.front();
    requests.pop_front();
    return r;
}

std::size_t remote_md_connection::pending_requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requests.size();
}

}  // namespace remote_md_connection_
