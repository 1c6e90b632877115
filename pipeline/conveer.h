#pragma once
#include "core/message_keeper.h"
#include "core/settings_values.h"
#include "pipeline/imageindex_name.h"
#include "pipeline/process_as_queue.h"
#include "pipeline/queue_stat_row.h"
#include "sessions/seans_keeper.h"

#include <QString>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

namespace manager_input_ {
class manager_input;
}
namespace manager_input_net_ {
class manager_input_net;
}
namespace output_seans_keeper_ {
class output_seans_keeper;
}
namespace net_seans_sender_ {
class net_seans_sender;
}
namespace tcp_connection_factory_ {
class tcp_connection_factory;
}
namespace seans_exchanger_ {
class seans_exchanger;
}

namespace conveer_ {

// "BROVATEK_IS_ALIVE" and three zero bytes.
using keepalive_datagram = std::array<char, 20>;
keepalive_datagram make_keepalive_datagram();

// Directory of a `directory` rule: a drive path is refused (the letter goes to
// `drive`), a relative one is taken below base; key names the directory for sharing
// one output keeper (case kept, '/' separators, one trailing '/').
bool rule_directory(const QString& directory, const QString& base, QString& path, QString& key,
                    QChar& drive);

// The pipeline of one manager: builds the session flow from the configuration, keeps the
// keep-alive socket and closes everything in a fixed order.
class conveer {
    // First of all members: destroyed last, after every output whose completions it runs.
    boost::asio::io_context senders_service;
    // Keeps it from running out of work while outputs come and go.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> senders_work =
        boost::asio::make_work_guard(senders_service);

public:
    using queue_ptr = std::shared_ptr<process_as_queue_::process_as_queue>;
    using output_ptr = std::shared_ptr<output_seans_keeper_::output_seans_keeper>;

    // Throws the finished text of a configuration error, or
    // seans_keeper_::conveer_stop_except when another manager runs and may not be closed
    // or the manager's stop was requested meanwhile.
    conveer(message_keeper_::message_keeper_ptr messages, settings_keeper_::settings_values_ptr settings,
            const std::atomic<bool>* stopping, bool another_manager_running,
            const QString& config_path);
    ~conveer();
    conveer(const conveer&) = delete;
    conveer& operator=(const conveer&) = delete;

    // Stops queues, exchange, inputs, archive and connection factory in this order. Once.
    void close();
    // Sends the keep-alive datagram to 127.0.0.1:keepaliveport (nothing when the port is 0).
    void send_keepalive();

    const std::vector<std::shared_ptr<manager_input_::manager_input>>& get_inputs() const
    {
        return inputs;
    }
    const std::vector<output_ptr>& get_special_outputs() const { return special_outputs; }
    const std::list<output_ptr>& get_rule_outputs() const { return rule_outputs; }
    std::shared_ptr<seans_keeper_::seans_keeper> get_archive() const { return archive; }
    std::uint64_t get_bytes_sent() const { return bytes_sent; }
    boost::system::error_code get_keepalive_error() const { return keepalive_error; }

    std::vector<queue_ptr> queues;
    std::atomic<std::int32_t> shaping{0};
    std::atomic<bool> closing{false};

private:
    void build(bool another_manager_running);
    void close_another_manager();
    void close_handlers();
    void make_special_outputs();
    void bind_rules();
    void bind_directory_rules();
    void bind_rule(const queue_ptr& queue, process_as_queue_::queue_rule& rule);
    void create_archive();
    void create_connection_factory();
    void start_inputs();
    process_as_queue_::process_as_queue* queue_named(const QString& name) const;
    void start_queues();
    void create_exchange();
    void open_keepalive();
    void check_stopping() const;
    void release_targets();
    void info(const QString& text) const;

    QString config_path;
    std::vector<std::shared_ptr<manager_input_::manager_input>> inputs;
    std::vector<std::shared_ptr<manager_input_net_::manager_input_net>> net_inputs;
    message_keeper_::message_keeper_ptr messages;
    std::vector<output_ptr> special_outputs;
    std::list<output_ptr> rule_outputs;
    std::list<std::shared_ptr<net_seans_sender_::net_seans_sender>> network_outputs;
    settings_keeper_::settings_values_ptr settings;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    std::shared_ptr<tcp_connection_factory_::tcp_connection_factory> factory;
    std::shared_ptr<seans_exchanger_::seans_exchanger> exchange;
    seans_keeper_::queue_directory queue_directory;
    boost::asio::io_context keepalive_service;
    std::shared_ptr<boost::asio::ip::udp::socket> keepalive_socket;
    boost::asio::ip::udp::endpoint keepalive_endpoint;
    std::uint64_t bytes_sent = 0;
    boost::system::error_code keepalive_error;
    keepalive_datagram datagram{};
    const std::atomic<bool>* stopping;
    std::atomic<bool> closed{false};

    // ---- statistics (conveer_statistics.cpp) ----
public:
    // Name every input, queue and output for the console, in the pipeline's order.
    void list_inputs(imageindex_name_list& out) const;
    void list_net_inputs(imageindex_name_list& out) const;
    void list_queues(imageindex_name_list& out) const;
    void list_outputs(imageindex_name_list& out) const;
    void list_net_outputs(imageindex_name_list& out) const;
    void list_error_outputs(imageindex_name_list& out) const;

    // The archive's row; shaping_on and shaping_dropped are its shaping counters.
    queue_stat_row get_archive_stat(std::uint32_t& shaping_on, std::uint32_t& shaping_dropped);
    // Each fills one row per object; rows grows to the object count when shorter.
    // The first call sets the texts, later calls only the live counters.
    void get_input_queue_stat(std::vector<queue_stat_row>& rows);
    void get_input_net_queue_stat(std::vector<queue_stat_row>& rows);
    void get_queue_stat(std::vector<queue_stat_row>& rows);
    void get_output_queue_stat(std::vector<queue_stat_row>& rows);
    void get_net_queue_stat(std::vector<queue_stat_row>& rows);
    void get_error_queue_stat(std::vector<queue_stat_row>& rows);
    // Refills the table from every queue's running modules (waits for each queue's
    // modules lock).
    void get_conn_stat(conn_stat_table& table);
    // Drops finished handler connections; nothing without the connection factory.
    void connections_collect_once();

    static queue_stat_row make_archive_row();
    static queue_stat_row make_delete_row();

    // The archive's deletion queue; filled by the manager.
    queue_stat_row delete_row = make_delete_row();

private:
    enum names_flag { nf_inputs, nf_net_inputs, nf_queues, nf_outputs, nf_errors, nf_net_outputs };

    queue_stat_row archive_row = make_archive_row();
    std::array<std::uint8_t, 6> names_filled{{1, 1, 1, 1, 1, 1}};
    // ---- end of statistics ----
};

}  // namespace conveer_
