#pragma once
#include "app/message_keeper.h"
#include "pipeline/conn_stat.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace seans_keeper_ {
class seans_keeper;
}

namespace process_as_queue_ {

class process_as_queue;

// Why a handler instance ended, as reported to its queue.
enum instance_exit_reason : std::int32_t {
    ier_restart = 0,  // ended by itself or after a connection time-out
    ier_failure = 1,  // start failed, keep-alive time-out, unexpected end
    ier_stopped = 2,  // stopped by the manager
};

// One running handler module. Minimal form: it stores its settings and never
// creates a process; the launch, watchdog and protocol come later.
class process_instance {
public:
    process_instance(message_keeper_::message_keeper_ptr messages, QString queue_name,
                     std::uint16_t imageindex, std::uint16_t keepalive,
                     std::uint16_t buffersize, std::uint16_t countconnections,
                     QString exefile, QString parameters, QString tempprogramsdir,
                     std::uint32_t instance_number, std::weak_ptr<process_as_queue> queue,
                     std::shared_ptr<seans_keeper_::seans_keeper> archive,
                     QString config_path);
    ~process_instance();
    process_instance(const process_instance&) = delete;
    process_instance& operator=(const process_instance&) = delete;

    // True when the module's process was created; otherwise error_text() says why.
    bool start(bool update_library);
    // Sends the close command without waiting for the module.
    void first_step();
    // Stops the module and reports instance_exit once; returns at once when no
    // process was ever created.
    void stop(std::int32_t reason);
    // Everything of a statistics row after the queue's name and imageindex.
    void fill_conn_stat(const conn_stat_ptr& row) const;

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
    message_keeper_::message_keeper_ptr messages;
    QString queue_name;
    std::uint16_t imageindex;
    std::uint16_t keepalive;
    std::uint16_t buffersize;
    std::uint16_t countconnections;
    QString exefile;
    QString parameters;
    QString tempprogramsdir;
    std::uint32_t instance_number;
    std::weak_ptr<process_as_queue> queue;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    std::atomic<std::uint64_t> start_tick{0};
    std::atomic<std::int32_t> process_id{0};
    QString last_error;
};

using process_instance_ptr = std::shared_ptr<process_instance>;

}  // namespace process_as_queue_
