#pragma once
// One accepted handler module connection: the socket, its 65536-byte buffer,
// the module's first message and the registration with its handler instance.
// The connection's own thread reads the hello (with a time-out), finds the
// instance and then runs the write or read loop; a short-lived closer thread
// closes it when that loop ends on its own.
#include "core/message_keeper.h"
#include "pipeline/handler_protocol.h"

#include <QString>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace process_as_queue_ {
class process_as_queue;
class process_instance;
}  // namespace process_as_queue_

namespace tcp_connection_factory_ {

using queue_list = std::vector<std::shared_ptr<process_as_queue_::process_as_queue>>;

class basic_session : public std::enable_shared_from_this<basic_session> {
public:
    static constexpr std::size_t buffer_size = process_as_queue_::message_buffer_size;
    static constexpr std::uint64_t default_hello_timeout_ms = 10000;

    // Called on the connection's thread when its start was refused; spoke is
    // false when the hello never arrived whole (time-out, closed or failed).
    using refusal_hook = std::function<void(const std::shared_ptr<basic_session>&, bool spoke)>;

    // The session keeps the I/O service alive as long as its socket lives.
    basic_session(message_keeper_::message_keeper_ptr messages, const queue_list* queues,
                  std::shared_ptr<boost::asio::io_context> io);
    virtual ~basic_session();
    basic_session(const basic_session&) = delete;
    basic_session& operator=(const basic_session&) = delete;

    // Hello, match and registration; true when registered. Runs on the
    // connection's own thread.
    virtual bool start();
    virtual void close();
    // Stops the connection's threads and closes the socket; also called by the
    // instance when it drops its connections.
    virtual void close_by_module();
    virtual void unregister();

    // Starts the connection's own thread after the accept: start(), then the
    // loop; a refused start calls the hook.
    void begin(refusal_hook on_refused);
    // The factory's stop: closes a registered connection, ends one that is
    // still reading its hello, and waits for its thread.
    void abort();

    // Accepted and neither registered nor closing: waiting for its hello, or out
    // its refusal pause.
    bool is_pending() const;
    // Closes a pending connection at once, without a message or a pause; false
    // when it is no longer pending (its hello is being matched, say).
    bool end_pending();
    // Bytes that arrived and are not yet read.
    bool has_unread_bytes();

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    void set_hello_timeout_ms(std::uint64_t ms) { hello_timeout_ms = ms; }

    std::uint32_t get_hello_length() const { return hello_length; }
    std::uint64_t get_claimed_identity() const { return claimed_identity.load(); }
    const QString& get_module_name() const { return module_name; }
    std::uint32_t get_pid() const { return pid; }
    bool is_finished() const { return finished.load(); }
    bool is_registered() const { return registered.load(); }

    std::atomic<bool> registered{false};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> finished{false};

protected:
    // What differs between the two kinds.
    virtual bool is_writer() const = 0;
    virtual bool register_with(process_as_queue_::process_instance& instance) = 0;
    virtual void unregister_from(process_as_queue_::process_instance& instance) = 0;
    virtual void set_buffer_sizes() = 0;
    // The write or read loop.
    virtual void run() = 0;

    // Texts of the two kinds: "записи в сокет" / "чтения из сокета".
    QString thread_kind() const;
    void log(std::int32_t type, const QString& text) const;
    void log_exception(const char* context) const;
    void log_network_error(int context, const boost::system::error_code& ec) const;
    void log_transfer_error(const char* first_line, const boost::system::error_code& ec) const;

    // The instance while registered; empty otherwise.
    std::shared_ptr<process_as_queue_::process_instance> current_instance() const;

    // Sets stop_requested; false when it was already set.
    bool request_stop();
    // The closer thread: waits for the loop's end, then close().
    void start_closer();
    // Waits for the connection's own thread (or closer) unless called on it.
    void wait_run_end();
    void wait_closer_end();
    bool on_run_thread() const;
    bool on_closer_thread() const;
    bool run_ended();
    // Shuts the socket down in both directions (a blocked read or write ends).
    void shutdown_socket();
    void close_socket();
    // Sleeps up to ms; ends early when stop_requested is set or ready() holds
    // (checked under the pause lock; make it true, then wake()). The pause lock
    // is taken last: nothing else is locked while it is held.
    void pause(std::uint64_t ms, const std::function<bool()>& ready = {});
    void wake();

    // Reads exactly size bytes before the deadline (0: none); false with ec.
    bool read_exact(std::uint8_t* out, std::size_t size, std::uint64_t deadline,
                    boost::system::error_code& ec);

    message_keeper_::message_keeper_ptr messages;
    const queue_list* queues;
    std::shared_ptr<boost::asio::io_context> io;
    boost::asio::ip::tcp::socket socket_;
    std::vector<std::uint8_t> buffer;
    std::uint32_t hello_length = 0;
    std::atomic<std::uint64_t> claimed_identity{0};
    std::atomic<bool> spoke{false};  // the whole hello, or a length beyond the limit, was read
    QString module_name;
    std::uint32_t pid = 0;

private:
    // Under state_lock; read without it by is_pending.
    enum phase_t : int { p_idle, p_hello, p_matching, p_refused, p_done };

    void thread_body(const refusal_hook& on_refused);
    void set_phase(phase_t to);
    void mark_run_end();
    bool read_hello(std::uint64_t& identity);
    std::shared_ptr<process_as_queue_::process_instance> find_instance(std::uint64_t identity);
    void closer();

    std::weak_ptr<process_as_queue_::process_instance> instance;
    mutable std::mutex instance_lock;   // the instance pointer
    std::mutex state_lock;              // registered / stop_requested / phase transitions
    std::atomic<int> phase{p_idle};
    std::mutex socket_lock;             // shutdown and close of the socket
    mutable std::mutex threads_lock;    // thread objects, their ids and end marks
    std::condition_variable threads_changed;
    std::thread run_thread;
    std::thread closer_thread;
    std::thread::id run_id;
    std::thread::id closer_id;
    bool run_active = false;
    bool closer_active = false;
    std::mutex pause_lock;
    std::condition_variable pause_wake;
    std::atomic<std::uint64_t> hello_timeout_ms{default_hello_timeout_ms};

protected:
    // Joins (or, on their own thread, detaches) both threads; derived
    // destructors call it after close().
    void release_threads();
};

using basic_session_ptr = std::shared_ptr<basic_session>;

}  // namespace tcp_connection_factory_
