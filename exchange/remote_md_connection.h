#pragma once
#include "core/error_output_basic.h"
#include "core/message_keeper.h"
#include "exchange/queue_for_exchange.h"
#include "exchange/unit_builder.h"

#include <QCoreApplication>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace seans_keeper_ {
class seans_keeper;
}

namespace remote_md_connection_ {

using queue_list = std::vector<std::shared_ptr<process_as_queue_::process_as_queue_basic>>;

struct remote_md_connection_options {
    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    queue_list queues;
    process_as_queue_::error_output_list special_outputs;
    std::uint32_t remote_address = 0;  // IPv4, host byte order
    std::uint16_t countconnections = 2;
    std::uint16_t periodsend = 10;  // seconds between connects of one slot
    bool senders = true;            // false: requests wait for take_request alone
};

// The sending side towards one peer manager: countconnections TCP connections to its port
// 30101, one sending thread each, and the requests they serve first in, first out. A
// written session is deleted only once the peer has acknowledged its last byte.
class remote_md_connection {
    Q_DECLARE_TR_FUNCTIONS(remote_md_connection)

public:
    static constexpr std::uint16_t port = 30101;
    static constexpr int connect_timeout_ms = 5000;
    static constexpr unsigned user_timeout_ms = 30000;
    static constexpr int send_buffer_bytes = 20971520;
    static constexpr int receive_buffer_bytes = 2097152;
    static constexpr std::size_t shrink_above = 16u << 20;

    explicit remote_md_connection(remote_md_connection_options options);
    ~remote_md_connection();
    remote_md_connection(const remote_md_connection&) = delete;
    remote_md_connection& operator=(const remote_md_connection&) = delete;

    // Connects the slots that are due, then queues the request when a slot is connected;
    // it replaces a pending request of the same queue. The request goes only on a
    // connection that is open by then: one made later may reach a restarted peer, which
    // no longer knows the request's handle.
    void add_request(const queue_for_exchange_ptr& request);
    // The oldest request, or nothing.
    queue_for_exchange_ptr take_request();

    std::uint32_t remote_address() const { return address; }
    std::uint16_t connection_count() const { return countconnections; }
    std::size_t pending_requests() const;
    std::size_t connected_slots() const;

private:
    struct written {
        seans_::seans_ptr s;
        std::shared_ptr<process_as_queue_::process_as_queue_basic> q;
        std::uint64_t end = 0;  // bytes written on the connection up to its last unit
        QString name;
    };
    struct pending {
        queue_for_exchange_ptr request;
        std::uint64_t newest = 0;  // the newest connection it may go on
    };
    struct slot {
        int fd = -1;
        std::uint64_t serial = 0;  // of its connection, counted from 1
        bool connecting = false;
        bool tried = false;
        std::uint64_t last_attempt = 0;
        // The sending thread's own.
        std::uint64_t written_bytes = 0;
        std::deque<written> in_flight;
    };

    // The oldest request that may go on the slot's connection.
    queue_for_exchange_ptr take_request_for(std::size_t index);
    // Runs take under the lock; an exception is logged and gives nothing.
    queue_for_exchange_ptr take_guarded(const std::function<queue_for_exchange_ptr()>& take);
    // Removes the requests that no open connection may take (lock held).
    std::vector<queue_for_exchange_ptr> drop_stranded_requests();
    void send_thread(std::size_t index);
    void send_cycle(std::size_t index, unit_builder& units);
    // Serves one request on the connection; false when the connection is lost or the
    // peer ended it.
    bool serve(std::size_t index, int fd, const queue_for_exchange& request, unit_builder& units);
    // Sends one session; false when the write failed.
    bool send_one(std::size_t index, int fd, const queue_for_exchange& request,
                  const seans_::seans_ptr& s, unit_builder& units);

    bool due(const slot& sl) const;
    // Connects the given slots at once (marked connecting, lock released).
    void connect_slots(const std::vector<std::size_t>& which);
    void set_up_socket(int fd);
    // Deletes what the peer acknowledged.
    void settle(slot& sl, int fd);
    // Settles until nothing is left, a write was cut short, the socket fails or ms passed.
    void settle_within(slot& sl, int fd, std::uint64_t ms);
    // Settles, gives the rest back to its queues and closes the slot's connection.
    void drop_connection(std::size_t index, int fd);
    void wait_ms(std::uint64_t ms);

    void log(std::int32_t type, const QString& text) const;
    QString address_text() const;

    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    queue_list queues;
    process_as_queue_::error_output_list special_outputs;
    std::uint32_t address;
    std::uint16_t countconnections;
    std::uint64_t reconnect_period_ms;

    std::atomic<bool> stop{false};
    mutable std::mutex lock;  // requests and slots' descriptors
    std::condition_variable wake;
    std::list<pending> requests;
    std::vector<slot> slots;
    std::uint64_t serials = 0;
    std::vector<std::thread> threads;
};

using remote_md_connection_ptr = std::shared_ptr<remote_md_connection>;

}  // namespace remote_md_connection_
