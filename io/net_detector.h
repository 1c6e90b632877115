#pragma once
#include "core/message_keeper.h"
#include "core/process_as_queue_basic.h"
#include "io/seans_receiver.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace seans_keeper_ {
class seans_keeper;
}

// Listens on a network input's address and port, accepts any number of producers and reads
// each one's session stream with a seans_receiver. The accept and every receive run on a
// small fixed pool of I/O threads; a finished connection is released at once.
class net_detector : public QObject {
    Q_DECLARE_TR_FUNCTIONS(net_detector)

public:
    struct options {
        message_keeper_::message_keeper_ptr messages;
        std::shared_ptr<seans_keeper_::seans_keeper> archive;
        QString input_name;
        QString queue_name;
        process_as_queue_::process_as_queue_basic* first_queue = nullptr;
        QString address;
        QString port;
        std::int32_t sock_buf_size_mb = 0;
        // Bytes that the frames in progress on this input may hold together.
        std::uint64_t frame_bytes_cap = std::uint64_t{2} << 30;
    };

    static constexpr int io_thread_count = 2;
    static constexpr int backlog = 20;
    static constexpr int accept_retry_steps = 5;
    static constexpr int accept_retry_step_ms = 200;
    static constexpr int keepalive_idle_s = 60;
    static constexpr int keepalive_interval_s = 10;
    static constexpr int keepalive_count = 6;

    // Throws the text of a bad address or port.
    explicit net_detector(options o);
    ~net_detector() override;
    net_detector(const net_detector&) = delete;
    net_detector& operator=(const net_detector&) = delete;

    // Opens, binds and listens; throws boost::system::system_error when that fails.
    void start();
    // Ends every connection and the I/O threads; safe to call more than once.
    void stop();

    bool is_stopped() const { return stopped.load(); }
    // The bound port (the configured one, or the system's choice for "0").
    std::uint16_t listen_port() const;
    std::size_t receiver_count() const;
    std::uint64_t frame_bytes() const { return budget.used.load(); }

    // The socket buffer size requested for sock_buf_size_mb, in bytes.
    static int requested_buffer(std::int32_t sock_buf_size_mb);
    // Parses a port: decimal digits only, at most 65535.
    static bool parse_port(const QString& text, std::uint16_t& port);

    std::atomic<std::int32_t> connection_count{0};
    std::atomic<std::int32_t> seans_count{0};
    std::atomic<bool> stopped{true};

private:
    void start_accept();
    void handle_accept(const boost::system::error_code& error);
    void retry_accept(int step);
    void tune_socket(boost::asio::ip::tcp::socket& socket);
    void tune_buffer(boost::asio::ip::tcp::socket& socket);
    void add_receiver(std::shared_ptr<boost::asio::ip::tcp::socket> socket, const QString& peer);
    void release(const seans_receiver* r);
    void io_thread();
    void join_threads();
    void close_all();
    void log(std::int32_t type, const QString& text) const;
    QString where() const { return address + QLatin1Char(':') + port; }

    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    QString input_name;
    QString queue_name;
    process_as_queue_::process_as_queue_basic* first_queue;
    QString address;
    QString port;
    std::int32_t sock_buf_size_mb;
    boost::system::error_code error_code;
    seans_receiver::frame_budget budget;

    boost::asio::io_context io;
    boost::asio::ip::tcp::endpoint listen_endpoint;
    boost::asio::ip::tcp::endpoint peer_endpoint;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    boost::asio::steady_timer retry_timer;
    std::vector<std::thread> io_threads;
    std::shared_ptr<boost::asio::ip::tcp::socket> pending_socket;
    mutable std::mutex receivers_lock;
    std::unordered_map<const seans_receiver*, std::shared_ptr<seans_receiver>> receivers;
    std::mutex detector_lock;
};
