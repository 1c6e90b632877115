#pragma once
#include "core/message_keeper.h"
#include "core/process_as_queue_basic.h"
#include "sessions/frame_listing.h"
#include "sessions/mem_buf_list.h"
#include "sessions/seans_as_memory.h"

#include <QCoreApplication>
#include <QString>

#include <boost/asio/ip/tcp.hpp>
#include <pugixml.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace seans_keeper_ {
class seans_keeper;
}

// The reading state of one connection of a network input: frames of the session stream
// (a 4-byte length, the FSI, then each listed document) straight into pooled buffers,
// one in-memory session per frame, handed to the archive.
class seans_receiver : public std::enable_shared_from_this<seans_receiver> {
    Q_DECLARE_TR_FUNCTIONS(seans_receiver)

public:
    using socket_ptr = std::shared_ptr<boost::asio::ip::tcp::socket>;

    // Bytes of frames in progress on one input, against its cap.
    struct frame_budget {
        std::atomic<std::uint64_t> used{0};
        std::uint64_t cap = 0;
    };

    struct options {
        socket_ptr socket;
        const std::atomic<bool>* stopped = nullptr;
        std::atomic<std::int32_t>* connection_count = nullptr;
        message_keeper_::message_keeper_ptr messages;
        std::shared_ptr<seans_keeper_::seans_keeper> archive;
        process_as_queue_::process_as_queue_basic* first_queue = nullptr;
        std::atomic<std::int32_t>* seans_count = nullptr;
        frame_budget* budget = nullptr;
        QString peer;  // address:port, for messages
        // Called once when the connection is finished, on the thread that finished it.
        std::function<void(const seans_receiver*)> finished;
    };

    static constexpr std::uint32_t fsi_flags_network =
        seans_as_memory_::FF_TEXT | seans_as_memory_::FF_PARSED;

    explicit seans_receiver(options o);
    ~seans_receiver();
    seans_receiver(const seans_receiver&) = delete;
    seans_receiver& operator=(const seans_receiver&) = delete;

    // Starts reading the first frame's length.
    void start();
    // Shuts the socket down and closes it (errors ignored); for the input's stop.
    void close_socket();
    bool is_finished() const { return finished_flag.load(); }

    void handle_read_size(const boost::system::error_code& error, std::size_t bytes);
    void handle_read_fsi(const boost::system::error_code& error, std::size_t bytes);
    void handle_read_document(const boost::system::error_code& error, std::size_t bytes);

private:
    template <class Step>
    void guarded(Step step);
    void read_size();
    void read_document();
    bool take_frame(std::uint64_t bytes);
    void list_documents();
    void hand_over();
    void drop_frame();
    void end_read(const boost::system::error_code& error);
    void end_with(const QString& text);
    void finish(bool log_it, const QString& text);
    mem_buf_list_::mem_buf_list* pool() const;
    QString uie() const;

    options opt;
    std::array<std::uint8_t, 4> size_bytes{};
    std::uint32_t fsi_flags = fsi_flags_network;
    std::uint32_t fsi_size = 0;
    mem_buf_list_::mem_buf_ptr fsi_buf;
    std::shared_ptr<pugi::xml_document> fsi_doc;
    pugi::xml_parse_result parse_result;
    frame_listing_::frame_listing listing;
    std::size_t current = 0;  // listed document being read
    std::vector<seans_as_memory_::DOC> docs;
    std::vector<mem_buf_list_::mem_buf_ptr> doc_bufs;
    std::uint64_t frame_taken = 0;  // bytes of this frame counted in the budget
    QString last_error_text;
    std::int32_t last_error_code = 0;
    std::atomic<bool> finished_flag{false};
};
