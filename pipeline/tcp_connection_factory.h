#pragma once
// Listens for the handler modules' connections on 127.0.0.1: write
// connections on 13766, read connections on 13767. Each accepted connection
// reads its hello on its own thread, is matched to a live handler instance of
// one of the queues and registers with it.
#include "core/message_keeper.h"
#include "pipeline/r_session.h"
#include "pipeline/w_session.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tcp_connection_factory_ {

class tcp_connection_factory {
public:
    static constexpr std::uint64_t refusal_pause_ms = 500;
    // Connections of one port waiting for their hello or out their refusal pause,
    // each on a thread of its own; beyond this the oldest is closed.
    static constexpr std::size_t pending_limit = 64;
    // Least time between two messages about closed pending connections on one port.
    static constexpr std::uint64_t pending_log_period_ms = 10000;

    // Opens both listening ports; a port that cannot be opened throws
    // boost::system::system_error. queues must outlive the factory.
    tcp_connection_factory(message_keeper_::message_keeper_ptr messages, const queue_list* queues);
    ~tcp_connection_factory();
    tcp_connection_factory(const tcp_connection_factory&) = delete;
    tcp_connection_factory& operator=(const tcp_connection_factory&) = delete;

    // Drops finished connections from both lists.
    void connections_collect_once();

    // Hello time-out of the waiting sessions and of those made later (tests).
    void set_hello_timeout_ms(std::uint64_t ms);
    // Least time between two refusals on one port (tests).
    void set_refusal_pause_ms(std::uint64_t ms) { refusal_pause = ms; }

    // Counts for statistics and tests; each list holds the waiting session too.
    std::size_t write_sessions_count() const;
    std::size_t read_sessions_count() const;
    std::size_t registered_write_count() const;
    std::size_t registered_read_count() const;

    // Set first by the destructor (and by the pipeline's close); accept
    // completions then do nothing.
    std::atomic<bool> stopping{false};

private:
    void open_acceptor(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);
    void accept_next_w();
    void accept_next_r();
    void handle_accept_w(const w_session_ptr& session, const boost::system::error_code& ec);
    void handle_accept_r(const r_session_ptr& session, const boost::system::error_code& ec);
    // A session whose start was refused leaves its list. A module that spoke
    // and was refused is closed no sooner than the pause after the port's last
    // refusal; a silent one is closed at once. Accepts never wait for either.
    basic_session::refusal_hook refusal(bool writer);
    // Bounds the pending connections of one port, under its list lock.
    void bound_pending_now(bool writer);
    void space_refusal(bool writer, const basic_session& session);
    // After an accept, with the port's list lock held: closes the oldest pending
    // connections beyond the limit, sparing one whose hello has arrived unread.
    template <typename Session>
    void bound_pending(bool writer, std::list<std::shared_ptr<Session>>& list);
    void refused_w(const std::weak_ptr<basic_session>& session);
    void refused_r(const std::weak_ptr<basic_session>& session);
    void log_accept_error(int context, const boost::system::error_code& ec) const;
    void log_exception() const;
    // The pause after a failed accept; ends early when stopping.
    void pause_accepts();

    using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    message_keeper_::message_keeper_ptr messages;
    const queue_list* queues;
    // Shared with every session, whose sockets belong to it.
    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<work_guard> work;
    std::uint16_t write_port;
    std::uint16_t read_port;
    boost::asio::ip::tcp::acceptor write_acceptor;
    boost::asio::ip::tcp::acceptor read_acceptor;
    std::shared_ptr<std::thread> io_thread;
    std::list<w_session_ptr> write_sessions;
    std::list<r_session_ptr> read_sessions;
    mutable std::mutex write_sessions_lock;
    mutable std::mutex read_sessions_lock;
    std::mutex pause_lock;
    std::condition_variable pause_wake;
    std::atomic<std::uint64_t> hello_timeout_ms{basic_session::default_hello_timeout_ms};
    std::atomic<std::uint64_t> refusal_pause{refusal_pause_ms};
    // Earliest tick of each port's next refusal; under pause_lock.
    std::uint64_t next_write_refusal = 0;
    std::uint64_t next_read_refusal = 0;
    // Pending connections closed on each port, and when that may be logged next;
    // under the port's list lock.
    std::uint64_t ended_write_pending = 0;
    std::uint64_t ended_read_pending = 0;
    std::uint64_t next_write_pending_log = 0;
    std::uint64_t next_read_pending_log = 0;
};

using tcp_connection_factory_ptr = std::shared_ptr<tcp_connection_factory>;

}  // namespace tcp_connection_factory_
