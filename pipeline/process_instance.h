#pragma once
#include "core/message_keeper.h"
#include "pipeline/conn_stat.h"
#include "pipeline/handler_protocol.h"
#include "platform/process.h"
#include "sessions/seans.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace seans_keeper_ {
class seans_keeper;
}
namespace tcp_connection_factory_ {
class w_session;
class r_session;
}  // namespace tcp_connection_factory_

namespace process_as_queue_ {

class process_as_queue;

// Why a handler instance ended, as reported to its queue.
enum instance_exit_reason : std::int32_t {
    ier_restart = 0,  // ended by itself or after a connection time-out
    ier_failure = 1,  // start failed, keep-alive time-out, unexpected end
    ier_stopped = 2,  // stopped by the manager
};

// What a process_instance is started with, taken from its queue.
struct process_instance_options {
    QString queue_name;
    std::uint16_t imageindex = 0;
    std::uint16_t keepalive = 0;  // seconds
    std::uint16_t buffersize = 0;
    std::uint16_t countconnections = 0;
    QString exefile;
    QString parameters;
    QString tempprogramsdir;  // the module's working directories go below; none when empty
    std::uint32_t instance_number = 0;
};

// One running handler module: its process, the sessions it holds, the commands
// waiting for its write connections and the handling of its messages.
// Always held by shared pointer (threads it starts keep it alive).
class process_instance : public std::enable_shared_from_this<process_instance> {
public:
    static constexpr std::size_t command_line_buffer = 2048;
    static constexpr std::uint64_t close_wait_ms = 5000;
    static constexpr std::uint64_t close_wait_step_ms = 1000;
    static constexpr int quit_polls = 10;
    static constexpr std::uint64_t quit_poll_ms = 200;
    static constexpr std::uint64_t failed_start_pause_ms = 1000;
    static constexpr std::uint64_t idle_pause_ms = 500;
    static constexpr std::uint64_t collector_period_ms = 1000;
    static constexpr std::uint64_t collector_pause_ms = 200;
    static constexpr std::uint64_t watchdog_period_ms = 3000;

    process_instance(message_keeper_::message_keeper_ptr messages,
                     std::weak_ptr<process_as_queue> queue,
                     std::shared_ptr<seans_keeper_::seans_keeper> archive,
                     process_instance_options o);
    ~process_instance();
    process_instance(const process_instance&) = delete;
    process_instance& operator=(const process_instance&) = delete;

    // ---- launch and stop ----
    // True when the module's process was created; otherwise error_text() says why.
    bool start(bool update_library);
    // Queues the close command without waiting for the module.
    void first_step();
    // Stops the module and its process tree; reports instance_exit once. Runs once.
    void stop(std::int32_t reason);
    // stop(reason) on a thread of its own.
    void restart_async(std::int32_t reason);
    // The watchdog: keep-alive time-out and unexpected end.
    void wait_check();
    // Everything of a statistics row after the queue's name and imageindex.
    void fill_conn_stat(const conn_stat_ptr& row) const;

    // ---- connections (called by the write and read connections) ----
    // Next command for a write connection; empty when none or finished.
    md_qrt_command_ptr take_outgoing_command();
    // A command a write connection could not write goes back to the front.
    void put_back_command(const md_qrt_command_ptr& command);
    // One message as read: the 12-byte header, then payload_length bytes.
    void on_command(const std::uint8_t* message, std::uint32_t payload_length);
    // False when the instance is stopping.
    bool add_writer(const std::shared_ptr<tcp_connection_factory_::w_session>& connection);
    bool add_reader(const std::shared_ptr<tcp_connection_factory_::r_session>& connection);
    // Removes the connection (when registered) and runs the watchdog.
    void remove_writer(const tcp_connection_factory_::w_session* connection);
    void remove_reader(const tcp_connection_factory_::r_session* connection);
    // Closes every registered connection of the kind and empties its list.
    void remove_all_writers();
    void remove_all_readers();

    // ---- input thread's jobs (public for tests) ----
    // Retires every returned session and queues one cmd_free_buffers round.
    void queue_collector();

    // ---- directories and texts ----
    void clear_dir(const QString& directory) const;
    void remove_dir(const QString& directory) const;
    static QString system_error_text(int code);

    // ---- state for the queue, the connections, statistics and tests ----
    // Running or starting, close not sent, not stopping.
    bool is_live() const {
        return (running.load() || starting.load()) && !close_sent.load() && !stopping.load();
    }
    bool is_finished() const { return finished.load(); }
    // Both a write and a read connection of the module have been registered.
    bool connections_registered() const { return registered.load(); }
    // Milliseconds since the successful start; 0 before it.
    std::uint64_t ms_since_start() const;
    // Process id while running, else 0.
    std::int32_t pid() const;
    QString error_text() const;
    // The identity a module's connections send in their hello (non-zero).
    std::uint64_t identity() const { return identity_; }
    // The identity as /connectionaddress text.
    QString connection_address() const;
    const QString& get_queue_name() const { return queue_name; }
    std::uint16_t get_imageindex() const { return imageindex; }
    module_state get_module_state() const { return static_cast<module_state>(state_.load()); }
    QString get_status_text() const;
    // The command line of the last start, as one text.
    QString get_command_line() const;
    std::vector<std::string> get_arguments() const;
    QString get_work_dir() const;
    std::int32_t in_work_count() const { return in_work.load(); }
    std::size_t in_work_list_size() const;
    std::size_t outgoing_count() const;
    std::uint32_t sent_count() const { return sent.load(); }
    std::uint32_t returned_count() const { return returned.load(); }
    // stdout and stderr of the module are appended here (empty: /dev/null).
    void set_output_log(const QString& path) { output_log = path; }

    std::atomic<bool> stopping{false};
    std::atomic<bool> input_stop{false};
    std::atomic<bool> close_sent{false};
    std::atomic<bool> closing_notified{false};
    std::atomic<bool> closed_confirmed{false};
    std::atomic<bool> running{false};
    std::atomic<bool> starting{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> registered{false};

private:
    // A session in the module's hands. returned is set once, when the module
    // answered for it; only that mark decides when the entry leaves the list.
    struct work_entry {
        seans_::seans_ptr session;
        std::uint64_t handle = 0;
        bool memory = false;
        bool returned = false;  // under work_lock
    };
    using work_entry_ptr = std::shared_ptr<work_entry>;

    // start
    bool refuse_start(QString& error);
    void prepare_work_dir(QString& arguments_final);
    bool create_process();
    // stop
    void queue_close_command();
    void wait_for_confirmation();
    bool wait_for_exit();
    void reap();
    void notify_exit(std::int32_t reason);
    // input thread
    static void input_thread_body(std::weak_ptr<process_instance> self);
    void input_pass(bool& sent_since_idle);
    void send_session(const seans_::seans_ptr& s);
    md_qrt_command_ptr build_command(const seans_::seans_ptr& s, std::uint64_t handle);
    void retire_returned();
    void queue_free_buffers();
    // messages
    void on_file_message(const std::uint8_t* payload, std::size_t size);
    void on_memory_message(const std::uint8_t* payload, std::size_t size);
    void on_status_message(const std::uint8_t* payload, std::size_t size);
    void on_log_message(const std::uint8_t* payload, std::size_t size);
    void on_closing(bool confirmed);
    // The entry named by a module's handle, marked returned; empty (and a
    // warning) when it names nothing of ours, an answered entry, or the wrong kind.
    work_entry_ptr take_answer(std::uint64_t handle, bool memory);
    void hand_back(const work_entry_ptr& e, std::int32_t return_code);
    void new_file_session(const std::string& path, std::int32_t return_code);
    void new_memory_session(const std::uint8_t* record, std::size_t available);
    void set_state(module_state s);
    void update_registered();
    void give_back_in_work();
    void push_command(const md_qrt_command_ptr& c);
    // Ends the input thread's full-buffer pause (a session came back or a stop).
    void wake_input();
    // Ends the idle pause of the write connections (taken under writers_lock;
    // a connection's pause lock is innermost).
    void wake_writers();
    // shared
    std::shared_ptr<process_as_queue> lock_queue() const;
    void join_or_detach(std::thread& t);
    void log(std::int32_t type, const QString& text) const;
    void log_exception(const char* with_description, const char* without_description) const;
    QString pid_text() const;

    message_keeper_::message_keeper_ptr messages;
    const std::int32_t manager_pid;
    QString queue_name;
    std::uint16_t imageindex;
    std::uint64_t keepalive_ms;
    std::uint16_t buffersize;
    std::uint16_t countconnections;
    QString work_dir_base;  // tempprogramsdir/HOST_queue_ (empty: no work directory)
    QString work_dir;       // the base completed with the connection address at start
    QString exefile;
    QString parameters;
    std::uint32_t instance_number;
    std::weak_ptr<process_as_queue> queue;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    QString exe_dir;
    QString manager_dir;
    QString library_path;
    QString old_library_pattern;
    QString output_log;
    const std::uint64_t identity_;
    seans_::seans_file_info file_record;

    mutable std::mutex text_lock;  // last_error, status_text, command line
    QString last_error;
    QString status_text;
    platform::command_line command;

    std::atomic<std::int32_t> in_work{0};
    std::atomic<std::int32_t> state_{static_cast<std::int32_t>(module_state::connecting)};
    std::atomic<std::uint64_t> state_tick{0};
    std::atomic<std::uint64_t> start_tick{0};
    std::atomic<std::uint32_t> sent{0};
    std::atomic<std::uint32_t> returned{0};
    std::atomic<std::int32_t> process_id{0};
    std::atomic<std::uint64_t> keepalive_tick{0};
    std::atomic<std::uint64_t> close_tick{0};
    std::atomic<std::uint64_t> watchdog_tick{0};
    std::atomic<std::uint64_t> input_start_tick{0};
    std::atomic<std::uint64_t> collector_tick{0};
    std::atomic<std::uint64_t> next_handle{0};
    bool process_created = false;  // under instance_lock after start

    std::mutex instance_lock;
    platform::process_tree tree;  // under instance_lock

    std::mutex threads_lock;
    std::thread input_thread;
    std::thread::id input_thread_id;

    std::mutex writers_lock, readers_lock;
    std::vector<std::shared_ptr<tcp_connection_factory_::w_session>> writers;
    std::vector<std::shared_ptr<tcp_connection_factory_::r_session>> readers;
    std::atomic<std::int32_t> writer_count{0}, reader_count{0};

    mutable std::mutex outgoing_lock;
    std::list<md_qrt_command_ptr> outgoing;
    mutable std::mutex work_lock;
    std::list<work_entry_ptr> work_list;
    // The entries of work_list by handle: an answer finds its entry however many
    // returned ones wait for the collector.
    std::unordered_map<std::uint64_t, work_entry_ptr> work_by_handle;
    std::condition_variable work_returned;  // with work_lock: in_work fell or input_stop
};

using process_instance_ptr = std::shared_ptr<process_instance>;

}  // namespace process_as_queue_
