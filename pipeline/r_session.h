#pragma once
// Read connection of a handler module: the manager reads its messages on it.
#include "pipeline/basic_session.h"

namespace tcp_connection_factory_ {

class r_session : public basic_session {
public:
    static constexpr int receive_buffer_size = 0x400000;  // 4 MiB
    static constexpr int send_buffer_size = 0x100000;     // 1 MiB

    using basic_session::basic_session;
    ~r_session() override;

    void close_by_module() override;

protected:
    bool is_writer() const override { return false; }
    bool register_with(process_as_queue_::process_instance& owner) override;
    void unregister_from(process_as_queue_::process_instance& owner) override;
    void set_buffer_sizes() override;
    void run() override;

private:
    // One message read whole into the buffer; false when the loop must end.
    bool read_message(std::uint32_t& code, std::uint32_t& payload_length);
};

using r_session_ptr = std::shared_ptr<r_session>;

}  // namespace tcp_connection_factory_
