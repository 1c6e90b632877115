#pragma once
// Write connection of a handler module: the manager writes commands on it.
#include "pipeline/basic_session.h"

namespace tcp_connection_factory_ {

class w_session : public basic_session {
public:
    static constexpr int receive_buffer_size = 0x100000;  // 1 MiB
    static constexpr int send_buffer_size = 0x400000;     // 4 MiB
    static constexpr std::uint64_t idle_pause_ms = 1000;

    using basic_session::basic_session;
    ~w_session() override;

    void close_by_module() override;
    // A command was queued for the instance: an idle pause ends.
    void notify_command();

protected:
    bool is_writer() const override { return true; }
    bool register_with(process_as_queue_::process_instance& owner) override;
    void unregister_from(process_as_queue_::process_instance& owner) override;
    void set_buffer_sizes() override;
    void run() override;

private:
    // One command written whole; false on a write error (logged).
    bool write_command(const process_as_queue_::md_qrt_command_ptr& command);

    std::atomic<bool> command_queued{false};
};

using w_session_ptr = std::shared_ptr<w_session>;

}  // namespace tcp_connection_factory_
