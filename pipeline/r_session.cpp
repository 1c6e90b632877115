/*
 * Reads a module's messages from one socket and passes them to the current process instance. The
 * run loop has read_message fill the shared buffer with one header and its payload, and it ends on
 * a stop request, a failed read or a closing message. The last two hand the shutdown to
 * start_closer.
 */
#include "pipeline/r_session.h"

#include "pipeline/process_instance.h"

namespace tcp_connection_factory_ {

namespace pq = process_as_queue_;

// Closing happens here because the overrides of this class can no longer be reached once the base
// destructor runs.
r_session::~r_session()
{
    close();
    release_threads();
}

// The session must already be owned by a shared_ptr, or shared_from_this throws.
bool r_session::register_with(pq::process_instance& owner)
{
    return owner.add_reader(std::static_pointer_cast<r_session>(shared_from_this()));
}

void r_session::unregister_from(pq::process_instance& owner)
{
    owner.remove_reader(this);
}

void r_session::set_buffer_sizes()
{
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer_size));
    socket_.set_option(boost::asio::socket_base::send_buffer_size(send_buffer_size));
}

void r_session::run()
{
    while (!stop_requested) {
        try {
            std::uint32_t code = 0;
            std::uint32_t payload_length = 0;
            if (!read_message(code, payload_length)) {
                start_closer();
                return;
            }
            // Delivered before the closing test, so the instance also sees the closing message
            // itself. The pointer is to the header, while the length counts the payload alone.
            // With no current instance the message is dropped.
            if (auto target = current_instance()) target->on_command(buffer.data(), payload_length);
            if (code == pq::msg_closing || code == pq::msg_closed) {
                start_closer();
                return;
            }
        } catch (...) {
            log_exception("run()");
        }
    }
}

bool r_session::read_message(std::uint32_t& code, std::uint32_t& payload_length)
{
    boost::system::error_code ec;
    if (read_exact(buffer.data(), pq::command_header_size, 0, ec)) {
        const auto header = pq::command_header::read(buffer.data());
        code = header.code;
        payload_length = header.length;
        if (payload_length > pq::max_payload_size) {
            // Never read past the buffer: the connection ends here.
            log(mt_warning,
                QString::fromUtf8("Модуль обработки %1 (PID: %2) прислал сообщение с кодом %3 "
                                  "длиной %4 байт, больше допустимых %5. Соединение закрыто")
                    .arg(module_name)
                    .arg(pid)
                    .arg(code)
                    .arg(payload_length)
                    .arg(pq::max_payload_size));
            return false;
        }
        if (payload_length == 0 ||
            read_exact(buffer.data() + pq::command_header_size, payload_length, 0, ec))
            return true;
    }
    // A read cut off by a requested stop is expected and not logged.
    if (!stop_requested)
        log_transfer_error("Ошибка сетевого соединения при приеме команды от модуля обработки", ec);
    return false;
}

void r_session::close_by_module()
{
    try {
        if (!request_stop()) return;
        // The blocked read ends on the shut-down socket; nothing is waited for.
        shutdown_socket();
        // While run may still be using the socket on another thread it is only shut down, which
        // wakes the read; closing it is left for later.
        if (run_ended() || on_closer_thread()) close_socket();
    } catch (...) {
        log_exception("close_by_module()");
    }
}

}  // namespace tcp_connection_factory_
