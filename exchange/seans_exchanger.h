#pragma once
#include "core/error_output_basic.h"
#include "core/message_keeper.h"
#include "core/process_as_queue_basic.h"
#include "exchange/exchange_codec.h"
#include "exchange/remote_md_connection.h"
#include "platform/local_networks.h"

#include <QCoreApplication>
#include <QString>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace seans_keeper_ {
class seans_keeper;
}

namespace seans_exchanger_ {

using queue_ptr = std::shared_ptr<process_as_queue_::process_as_queue_basic>;
using queue_list = std::vector<queue_ptr>;
// Fills the local IPv4 networks; 0 or errno.
using network_source = std::function<int(std::vector<platform::ipv4_network>&)>;

constexpr std::uint16_t exchange_get_port = 30101;
constexpr std::uint16_t exchange_send_port = 30100;
constexpr std::uint32_t offer_limit = 1000;
constexpr std::size_t local_network_limit = 32;
// Peers: remote managers on the sending side, confirmed addresses on the receiving side.
constexpr std::size_t peer_limit = 32;

struct seans_exchanger_options {
    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    queue_list queues;  // in configuration order
    process_as_queue_::error_output_list special_outputs;
    QString rootdir;
    std::uint16_t periodsend = 10;      // seconds
    std::uint16_t maxresiveseans = 300;
    std::uint16_t countconnections = 2;  // per remote manager
    QString exchange_domain;
    network_source networks;  // empty: the adapters of this host
    bool remote_senders = true;  // false: confirmed requests wait in the remote objects
};

// A request's answer: the confirmation datagram (empty: no answer) and its log text.
struct request_answer {
    std::vector<std::uint8_t> datagram;
    QString text;
};

// Talks with the managers of the same exchange domain: offers sessions of overloaded
// queues, answers offers, and takes the sessions that peers send.
class seans_exchanger {
    Q_DECLARE_TR_FUNCTIONS(seans_exchanger)

public:
    static constexpr std::uint64_t unit_piece = 1u << 20;  // bytes written at a time
    static constexpr std::size_t connection_limit = peer_limit * 8;

    explicit seans_exchanger(seans_exchanger_options options);
    ~seans_exchanger();
    seans_exchanger(const seans_exchanger&) = delete;
    seans_exchanger& operator=(const seans_exchanger&) = delete;

    bool start_exchange_get();
    void stop_exchange_get();
    bool start_exchange_send();
    void stop_exchange_send();
    bool retrieve_udp_destinations();
    static QString error_text(int code);

    // The decisions of the two UDP threads, on datagrams already received; source is an
    // IPv4 address in host byte order.
    request_answer answer_request(const std::uint8_t* data, std::size_t len,
                                  std::uint32_t source);
    void take_confirmation(const std::uint8_t* data, std::size_t len, std::uint32_t source);
    // Builds this cycle's request; false when nothing is offered.
    bool build_request(std::vector<std::uint8_t>& datagram, QString& text);

    // The handle this run gives out for queue index i, and its lookup (null when unknown).
    std::uint64_t queue_handle(std::size_t index) const;
    process_as_queue_::process_as_queue_basic* queue_for_handle(std::uint64_t handle) const;

    const QString& exchange_dir() const { return ExchangeDir; }
    std::uint32_t refresh_period_ms() const { return refresh_period; }
    std::vector<remote_md_connection_::remote_md_connection_ptr> remote_managers() const;
    // The acceptor listens and ExchangeDir is writable: requests are answered.
    bool receiving_ready() const { return acceptor_listening.load() && dir_writable.load(); }
    std::size_t receive_thread_count() const;

private:
    struct connection;
    using connection_ptr = std::shared_ptr<connection>;
    struct unit_reader;

    // Growth since the last look of either thread; notes this look.
    static std::int64_t growth_check(process_as_queue_::process_as_queue_basic& q,
                                     std::size_t& length);
    static void snapshot_look(process_as_queue_::process_as_queue_basic& q);
    std::int64_t queue_named(const std::string& name) const;
    bool from_local_network(std::uint32_t source) const;
    bool is_own_address(std::uint32_t source) const;
    bool from_any_network() const;
    // Records a peer this run confirms to; false when the table is full.
    bool note_confirmed_peer(std::uint32_t address);
    std::vector<boost::asio::ip::udp::endpoint> broadcast_table(
        std::vector<boost::asio::ip::udp::endpoint>& own) const;

    void stop_receiving();
    void stop_sending();

    // Offering side.
    void send_udp_thread();
    void offer_cycle(std::vector<std::uint8_t>& datagram);
    void read_confirmations(const std::vector<boost::asio::ip::udp::endpoint>& broadcast);
    bool wait_sending(std::uint64_t ms);
    remote_md_connection_::remote_md_connection_ptr remote_for(std::uint32_t address);

    // Listening side.
    void recv_udp_thread();
    void listen_loop(std::vector<std::uint8_t>& buffer);
    void send_answer(const request_answer& answer,
                     const boost::asio::ip::udp::endpoint& source);
    void retry_receiving_parts();
    bool make_exchange_dir();
    void open_acceptor();
    void sweep_exchange_dir();
    void remove_emptied_staging();

    // Accept loop and receive threads.
    void start_accept();
    void on_accept(const boost::system::error_code& result);
    void reap_connections();
    bool peer_confirmed(std::uint32_t address) const;
    void receive_thread(connection_ptr c);
    void receive_units(connection& c, unit_reader& r);
    // False when the connection is to end.
    bool receive_unit(unit_reader& r, const std::vector<std::uint8_t>& name_bytes,
                      const exchange_codec_::unit_fixed& unit,
                      const std::function<bool(void*, std::size_t)>& read);
    int new_staging(unit_reader& r);
    void hand_over(unit_reader& r, const QByteArray& fsi_path, std::uint64_t handle,
                   const QString& name);
    void end_connection(connection& c);
    void close_connections();

    void log(std::int32_t type, const QString& text) const;

    boost::asio::io_context receive_service;
    boost::asio::io_context send_service;
    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    queue_list queues;
    process_as_queue_::error_output_list special_outputs;
    QString ExchangeDir;
    std::uint16_t periodsend;
    std::uint16_t maxresiveseans;
    std::uint16_t countconnections;
    QString exchange_domain;
    std::string exchanger_id;  // exchange_domain in UTF-8
    network_source networks;
    bool remote_senders;

    std::atomic<bool> receiving_stopped{true};
    std::atomic<bool> sending_stopped{true};
    std::mutex receive_side_lock;
    std::mutex send_side_lock;
    std::mutex send_wait_lock;
    std::condition_variable send_wake;

    std::thread listening_thread;
    std::thread acceptor_thread;
    std::thread offering_thread;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        receive_work;
    boost::asio::ip::tcp::endpoint pending_peer;
    std::shared_ptr<boost::asio::ip::tcp::socket> pending_socket;
    std::shared_ptr<boost::asio::ip::udp::socket> listening_socket;
    std::shared_ptr<boost::asio::ip::udp::socket> offering_socket;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::atomic<bool> acceptor_listening{false};
    std::atomic<bool> dir_writable{false};
    std::uint64_t last_retry = 0;  // listening thread

    mutable std::mutex connections_lock;
    std::list<connection_ptr> connections;

    mutable std::mutex remotes_lock;
    std::vector<remote_md_connection_::remote_md_connection_ptr> remote_list;
    // Queue index -> sessions still to be taken by confirmations of this cycle.
    std::map<std::size_t, std::uint32_t> offered;

    mutable std::mutex peers_lock;
    std::set<std::uint32_t> confirmed_peers;  // addresses this run has confirmed to

    mutable std::mutex destinations_lock;
    std::vector<platform::ipv4_network> local_networks;
    std::uint64_t last_refresh = 0;
    bool refreshed = false;
    std::uint32_t refresh_period;

    std::mutex staging_lock;
    std::list<QString> handed_staging;  // directories of sessions given to the archive

    std::uint32_t run_key;
};

}  // namespace seans_exchanger_
