/*
 * Sends an instance's queued commands over one socket: run() takes them one at a time, writes each
 * whole and pauses when there is none, until a stop is requested or a write fails.
 * notify_command() cuts the pause short through command_queued and wake(). close_by_module() stops
 * that loop, waits for it to end and only then closes the socket.
 */
#include "pipeline/w_session.h"

#include "pipeline/process_instance.h"

#include <boost/asio/write.hpp>

namespace tcp_connection_factory_ {

namespace pq = process_as_queue_;

w_session::~w_session()
{
    // Called here and not left to the base destructor, where virtual calls no longer reach this
    // class.
    close();
    release_threads();
}

bool w_session::register_with(pq::process_instance& owner)
{
    return owner.add_writer(std::static_pointer_cast<w_session>(shared_from_this()));
}

void w_session::unregister_from(pq::process_instance& owner)
{
    owner.remove_writer(this);
}

void w_session::set_buffer_sizes()
{
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer_size));
    socket_.set_option(boost::asio::socket_base::send_buffer_size(send_buffer_size));
}

void w_session::run()
{
    while (!stop_requested) {
        try {
            pq::md_qrt_command_ptr command;
            // Cleared before the look, so a command queued after it ends the pause.
            command_queued = false;
            // The instance is looked up on each pass; a null one counts as no command.
            if (auto target = current_instance()) command = target->take_outgoing_command();
            if (!command) {
                pause(idle_pause_ms, [this] { return command_queued.load(); });
                continue;
            }
            if (!write_command(command)) {
                // The command stays for the module's other write connections.
                if (auto target = current_instance()) target->put_back_command(command);
                start_closer();
                return;
            }
        } catch (...) {
            log_exception("run()");
        }
    }
}

bool w_session::write_command(const pq::md_qrt_command_ptr& command)
{
    boost::system::error_code ec;
    const auto& bytes = command->bytes();
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec) return true;
    // close_by_module() shuts the socket down under a running write, so an error after a stop
    // request is expected and not logged.
    if (!stop_requested)
        log_transfer_error("Ошибка сетевого соединения при передаче команды модулю обработки", ec);
    return false;
}

void w_session::notify_command()
{
    command_queued = true;
    wake();
}

void w_session::close_by_module()
{
    try {
        if (!request_stop()) return;
        wake();
        // Shutdown comes before the wait: it makes a blocked write fail, so run() can return.
        shutdown_socket();
        wait_run_end();
        if (!closing) wait_closer_end();
        close_socket();
    } catch (...) {
        log_exception("close_by_module()");
    }
}

}  // namespace tcp_connection_factory_
