/*
 * Reads session frames from one TCP connection in a chain of asynchronous steps: length, FSI text,
 * then each listed document, after which the session goes to the archive and the chain starts
 * over. Each completion handler checks the stop flag and the read result before it goes on.
 * Exceptions, budget refusals and read errors meet in finish(), which acts once. A new read starts
 * only when the previous one has completed, so the frame members are used by one step at a time.
 * Bytes charged to the input's budget return when drop_frame() clears the frame.
 */
#include "io/seans_receiver.h"

#include "sessions/seans_keeper.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <exception>
#include <utility>

using seans_as_memory_::DOC;
using seans_as_memory_::seans_as_memory;

namespace {

// Least significant byte first: 10 02 00 00 in hex gives 0x210, or 528. The casts come before the
// shifts because a byte promotes to int, where a top byte of 0x80 or more would shift into the
// sign bit.
std::uint32_t le32(const std::array<std::uint8_t, 4>& b)
{
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// What the documents of a frame hold while it is read: every buffer is at least the pool's
// smallest, so many tiny documents count for what they take.
std::uint64_t held_bytes(const frame_listing_::frame_listing& listing)
{
    std::uint64_t total = 0;
    for (const frame_listing_::listed_document& d : listing.documents)
        total += std::max<std::uint64_t>(d.size, mem_buf_list_::mem_buf_list::class_capacity(0));
    return total;
}

// An empty document is recorded with address 0, even though its slot still holds a buffer.
std::uint64_t address_of(const mem_buf_list_::mem_buf_ptr& buf, std::uint32_t size)
{
    if (!buf || size == 0)
        return 0;
    return reinterpret_cast<std::uintptr_t>(buf->data());
}

}  // namespace

seans_receiver::seans_receiver(options o)
    : opt(std::move(o))
{
    if (opt.connection_count)
        ++*opt.connection_count;
    docs.reserve(1);
    doc_bufs.reserve(1);
}

seans_receiver::~seans_receiver()
{
    drop_frame();
}

void seans_receiver::start()
{
    // The object must already be owned by a shared_ptr, since read_size() calls
    // shared_from_this().
    guarded([this] { read_size(); });
}

void seans_receiver::close_socket()
{
    if (!opt.socket)
        return;
    boost::system::error_code ignored;
    opt.socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    opt.socket->close(ignored);
}

mem_buf_list_::mem_buf_list* seans_receiver::pool() const
{
    mem_buf_list_::mem_buf_list* p = seans_as_memory_::shared_buf_list.get();
    if (!p)
        throw tr("Пул буферов памяти не создан");
    return p;
}

QString seans_receiver::uie() const
{
    if (!fsi_doc)
        return QString();
    // The query may select an attribute or an element; with no match both are null in pugixml and
    // the result is an empty string.
    const pugi::xpath_node node = fsi_doc->select_node(seans_::xpath(seans_::XP_UIE, listing.dialect));
    if (node.attribute())
        return QString::fromUtf8(node.attribute().value());
    return QString::fromUtf8(node.node().text().get());
}

// Any exception of a step ends this connection only.
template <class Step>
void seans_receiver::guarded(Step step)
{
    // An exception left uncaught would come out of io_context::run() on the thread running the
    // handler.
    try {
        step();
    } catch (const QString& text) {
        end_with(tr("Исключение при приеме сеанса от %1. Описание: %2").arg(opt.peer, text));
    } catch (const std::exception& e) {
        end_with(tr("Исключение при приеме сеанса от %1. Описание: %2")
                     .arg(opt.peer, QString::fromLocal8Bit(e.what())));
    } catch (...) {
        end_with(tr("Неизвестное исключение при приеме сеанса от %1").arg(opt.peer));
    }
}

// ---- reading ----

void seans_receiver::read_size()
{
    // The handler's copy keeps the receiver, and with it the destination bytes, alive until the
    // read completes.
    auto self = shared_from_this();
    boost::asio::async_read(*opt.socket, boost::asio::buffer(size_bytes),
                            [self](const boost::system::error_code& e, std::size_t n) {
                                self->handle_read_size(e, n);
                            });
}

void seans_receiver::handle_read_size(const boost::system::error_code& error, std::size_t bytes)
{
    if (opt.stopped && opt.stopped->load())
        return finish(false, QString());
    if (error || bytes < size_bytes.size())
        return end_read(error);
    guarded([this] {
        fsi_size = le32(size_bytes);
        if (fsi_size >= frame_listing_::frame_size_limit)
            return end_with(tr("Некорректный кадр сеанса от %1: длина ФСИ %2 байт, допустимо "
                               "менее %3")
                                .arg(opt.peer)
                                .arg(fsi_size)
                                .arg(frame_listing_::frame_size_limit));
        // The length is checked and charged before the buffer is taken, so a refused frame takes
        // no buffer for its FSI.
        if (!take_frame(fsi_size))
            return;
        fsi_buf = pool()->get_for_receive(fsi_size);
        auto self = shared_from_this();
        boost::asio::async_read(*opt.socket, boost::asio::buffer(fsi_buf->data(), fsi_size),
                                [self](const boost::system::error_code& e, std::size_t n) {
                                    self->handle_read_fsi(e, n);
                                });
    });
}

void seans_receiver::handle_read_fsi(const boost::system::error_code& error, std::size_t bytes)
{
    if (opt.stopped && opt.stopped->load())
        return finish(false, QString());
    if (error || bytes < fsi_size)
        return end_read(error);
    guarded([this] {
        fsi_buf->set_size(fsi_size);
        fsi_doc = std::make_shared<pugi::xml_document>();
        parse_result = frame_listing_::parse_fsi_text(*fsi_doc, fsi_buf->data(), fsi_size);
        if (!parse_result)
            return end_with(
                tr("Ошибка загрузки ФСИ, %1").arg(QString::fromUtf8(parse_result.description())));
        list_documents();
    });
}

void seans_receiver::list_documents()
{
    listing = frame_listing_::list_frame(*fsi_doc);
    // Without every size the end of the frame cannot be found, so the connection cannot go on to a
    // next frame.
    if (listing.size_missing)
        return end_with(tr("Некорректная структура ФСИ: отсутствует размер документа"));
    // An index equal to the number of documents means none is oversized.
    const std::size_t big = listing.oversized();
    if (big < listing.documents.size())
        return end_with(tr("Некорректный кадр сеанса от %1: размер документа с doc_id=%2 %3 "
                           "байт, допустимо менее %4")
                            .arg(opt.peer, listing.documents[big].id)
                            .arg(listing.documents[big].size)
                            .arg(frame_listing_::frame_size_limit));
    if (!take_frame(held_bytes(listing)))
        return;
    // The frame is read to its end either way: its framing depends on the sizes only.
    if (!listing.ids_valid)
        opt.messages->add(mt_warning,
                          tr("Некорректная структура ФСИ: идентификаторы документов должны быть "
                             "различными числами от 1 до %1. Сеанс будет помещен в каталог "
                             "ошибок. Источник: %2, uie: %3")
                              .arg(listing.document_elements)
                              .arg(opt.peer, uie()));
    // Slots are indexed by entry, not by reading order; those no listed document fills keep this
    // shared empty buffer.
    const mem_buf_list_::mem_buf_ptr empty = pool()->get_for_receive(0);
    docs.assign(listing.entry_count, DOC{});
    doc_bufs.assign(listing.entry_count, empty);
    current = 0;
    read_document();
}

// Each document's buffer is taken when its read begins.
void seans_receiver::read_document()
{
    while (current < listing.documents.size()) {
        const frame_listing_::listed_document& d = listing.documents[current];
        const auto size = static_cast<std::uint32_t>(d.size);
        mem_buf_list_::mem_buf_ptr buf = pool()->get_for_receive(size);
        DOC& entry = docs[d.entry];
        entry.doc_flags = seans_as_memory_::DF_CONTENT;
        entry.doc_id_len = size;
        entry.doc_id = address_of(buf, size);
        entry.doc_id_state = 0;
        doc_bufs[d.entry] = buf;
        // Nothing to receive, so the loop moves on without a handler call; a frame whose documents
        // are all empty reaches hand_over() directly.
        if (size == 0) {
            ++current;
            continue;
        }
        auto self = shared_from_this();
        boost::asio::async_read(*opt.socket, boost::asio::buffer(buf->data(), size),
                                [self](const boost::system::error_code& e, std::size_t n) {
                                    self->handle_read_document(e, n);
                                });
        return;
    }
    hand_over();
}

void seans_receiver::handle_read_document(const boost::system::error_code& error,
                                          std::size_t bytes)
{
    if (opt.stopped && opt.stopped->load())
        return finish(false, QString());
    const frame_listing_::listed_document& d = listing.documents[current];
    if (error || bytes < d.size)
        return end_read(error);
    // d refers into listing, which read_document() may reset through hand_over(), so it must not
    // be used after that call.
    guarded([this, &d] {
        doc_bufs[d.entry]->set_size(static_cast<std::uint32_t>(d.size));
        ++current;
        read_document();
    });
}

void seans_receiver::hand_over()
{
    auto s = std::make_shared<seans_as_memory>(fsi_doc, fsi_flags, fsi_buf,
                                               static_cast<std::uint32_t>(listing.entry_count),
                                               docs, doc_bufs, opt.first_queue);
    s->dialect = listing.dialect;
    s->parse_result = parse_result;
    s->listed_order = !listing.ids_valid;
    // The session holds the buffers now.
    drop_frame();
    // The frame's budget bytes are already given back here, so sessions held by the archive do not
    // count against the cap.
    opt.archive->add_seans(s);
    if (opt.seans_count)
        ++*opt.seans_count;
    read_size();
}

// ---- budget and the end ----

bool seans_receiver::take_frame(std::uint64_t bytes)
{
    if (!opt.budget || bytes == 0)
        return true;
    // Charged before the check, so that a refusal gives back the whole sum through finish() and
    // drop_frame(). With a cap of 1000 and 900 in use, 200 more makes 1100 and ends the
    // connection, after which the 200 and the frame's earlier charge are subtracted.
    frame_taken += bytes;
    const std::uint64_t used = opt.budget->used.fetch_add(bytes) + bytes;
    if (used <= opt.budget->cap)
        return true;
    end_with(tr("Кадр сеанса от %1 превышает допустимый объем принимаемых данных сетевого входа: "
                "%2 байт")
                 .arg(opt.peer)
                 .arg(opt.budget->cap));
    return false;
}

void seans_receiver::drop_frame()
{
    fsi_buf.reset();
    fsi_doc.reset();
    docs.clear();
    doc_bufs.clear();
    listing = frame_listing_::frame_listing();
    current = 0;
    // Zeroing the count afterwards keeps repeated calls from subtracting twice: hand_over(),
    // finish() and the destructor may each come here for one object.
    if (opt.budget && frame_taken)
        opt.budget->used.fetch_sub(frame_taken);
    frame_taken = 0;
}

void seans_receiver::end_read(const boost::system::error_code& error)
{
    QString text = QString::fromLocal8Bit(error.message().c_str());
    // A short read without an error would otherwise log a success text; it gets a generic line
    // with code 0.
    if (!error || text.isEmpty())
        text = tr("Ошибка чтения из сокета, код %1").arg(error.value());
    last_error_code = error.value();
    finish(true, text);
}

void seans_receiver::end_with(const QString& text)
{
    last_error_text = text;
    finish(true, text);
}

// The connection is finished for good: its socket is closed, its frame's buffers go back.
void seans_receiver::finish(bool log_it, const QString& text)
{
    // The exchange lets only the first caller through, so the connection count drops once and the
    // callback runs once.
    if (finished_flag.exchange(true))
        return;
    if (log_it && opt.messages)
        opt.messages->add(mt_warning, text);
    if (opt.connection_count)
        --*opt.connection_count;
    close_socket();
    drop_frame();
    // Last, so the callee finds the socket closed and the budget returned.
    if (opt.finished)
        opt.finished(this);
}
