#pragma once
#include "core/message_keeper.h"
#include "core/net_seans_sender_basic.h"
#include "sessions/mem_buf_list.h"

#include <QFile>
#include <QString>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace net_seans_sender_ {

// Streams sessions to one remote receiver as frames: the FSI with its length,
// then the listed documents. Connects by itself and reconnects after every break.
class net_seans_sender : public process_as_queue_::net_seans_sender_basic {
public:
    // Throws the finished text when host or port cannot be parsed.
    net_seans_sender(message_keeper_::message_keeper_ptr messages,
                     boost::asio::io_context& service, QString rule_name, QString host,
                     QString port, std::int32_t sock_buf_size_mb);
    ~net_seans_sender() override;
    net_seans_sender(const net_seans_sender&) = delete;
    net_seans_sender& operator=(const net_seans_sender&) = delete;

    // 0 when the whole session was handed to the socket, 4 when it was not.
    process_as_queue_::output_status send(const seans_::seans_ptr& s) override;

    // The pipeline's close has begun: a write that makes no progress fails sooner.
    void begin_close();

    bool connected() const;
    std::int32_t seans_count() const { return seans_count_.load(); }
    const QString& host() const { return host_; }
    const QString& port() const { return port_; }
    const QString& rule_name() const { return rule_name_; }
    QString get_last_error() const;

    // How long a write may make no progress, in ms, before and after begin_close.
    void set_stall_limits(std::uint64_t running_ms, std::uint64_t closing_ms);

    static constexpr std::uint32_t block_size = 10240;

private:
    struct link;
    struct connection;
    using link_ptr = std::shared_ptr<link>;
    using connection_ptr = std::shared_ptr<connection>;

    // One part of a frame after the FSI: a memory buffer or an open file.
    struct part {
        QString id;
        std::uint32_t size = 0;
        mem_buf_list_::mem_buf_ptr buffer;
        std::shared_ptr<QFile> file;
    };

    // Connection steps; they run on the I/O threads and the sending thread.
    static void start_connect(const link_ptr& l);
    static void handle_connect(const link_ptr& l, const connection_ptr& c,
                               boost::system::error_code ec);
    static void handle_disconnect(const link_ptr& l, const connection_ptr& c);
    static void wait_then_connect(const link_ptr& l, int steps_left);
    static void tune_send_buffer(const link_ptr& l, connection& c);
    static void set_keepalive(connection& c);
    // A failed send drops its connection and starts a new one at once.
    static void drop_after_send(const link_ptr& l, const connection_ptr& c);
    static void th_io_run_impl(const link_ptr& l);

    process_as_queue_::output_status send_seans(const seans_::seans_ptr& s);
    // Reads the FSI and opens every listed document; throws the refusal's reason.
    void plan_frame(const seans_::seans_ptr& s);
    void read_fsi_file(const QString& path);
    void plan_document(const seans_::seans_ptr& s, const QString& fsi_dir, const QString& id,
                       std::uint64_t declared, const QString& file_name, std::size_t entry);
    void open_part_file(part& p, const QString& path, std::uint64_t declared);
    void write_frame(int fd);
    void write_file(int fd, part& p, bool more);
    void write_buffer(int fd, const std::uint8_t* data, std::uint32_t size, bool more);
    void write_all(int fd, const std::uint8_t* data, std::size_t size, bool more);
    void note_not_connected();
    void refuse(const seans_::seans_ptr& s, const QString& reason);
    void fail(const seans_::seans_ptr& s, const QString& text);
    void clear_plan();
    std::uint64_t stall_limit() const;
    void log(std::int32_t type, const QString& text) const;

    message_keeper_::message_keeper_ptr messages;
    QString rule_name_;
    QString host_;
    QString port_;
    std::int32_t sock_buf_size_mb;
    link_ptr link_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    QString last_error;
    mutable std::mutex last_error_lock;
    std::atomic<std::int32_t> seans_count_{0};
    std::mutex send_lock;
    std::atomic<bool> closing{false};
    std::atomic<std::uint64_t> running_limit_ms{60000};
    std::atomic<std::uint64_t> closing_limit_ms{1000};
    // Not connected: one warning per period, with the count since the last one.
    std::uint64_t refused_since_warning = 0;
    std::uint64_t last_refusal_warning = 0;
    bool refusal_warned = false;
    std::mutex refusal_lock;
    // The frame being sent (guarded by send_lock).
    QByteArray fsi_bytes;
    mem_buf_list_::mem_buf_ptr fsi_buffer;
    std::uint32_t fsi_size = 0;
    std::vector<part> parts;
    std::array<std::uint8_t, block_size> block{};
    std::thread io_thread;
};

using net_seans_sender_ptr = std::shared_ptr<net_seans_sender>;

}  // namespace net_seans_sender_
