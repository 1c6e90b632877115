/*
 * Sends sessions as frames over one TCP connection, which it opens and reopens by itself. The
 * constructor checks the address, begins connecting and starts an I/O thread that runs the
 * connect, time-out and watch completions on a shared link. send works on the caller's thread: it
 * plans the whole frame before writing a byte, then writes a four-byte length, the FSI and the
 * documents. A refusal in planning keeps the connection, while a failed write drops it and
 * connects anew. The link's lock guards the connection and send_lock the plan; where both are
 * needed, send_lock is taken first.
 */
#include "io/net_seans_sender.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/socket_options.h"
#include "platform/stream_write.h"
#include "sessions/frame_listing.h"
#include "sessions/name_validator.h"
#include "sessions/seans.h"
#include "sessions/seans_as_memory.h"

#include <QFileInfo>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace net_seans_sender_ {

using boost::asio::ip::tcp;
using process_as_queue_::output_done;
using process_as_queue_::output_not_done;
using process_as_queue_::output_status;

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

[[noreturn]] void assert_failed(const char* text, int line)
{
    std::fprintf(stderr, "ASSERT: \"%s\" in file %s, line %d\n", text, "net_seans_sender", line);
    std::fflush(stderr);
    std::abort();
}

// Five steps of 200 ms make a wait of about 1 s between connection attempts.
constexpr int wait_steps = 5;
constexpr auto wait_step = std::chrono::milliseconds(200);
constexpr auto connect_timeout = std::chrono::seconds(10);
constexpr int poll_step_ms = 200;
constexpr std::uint64_t refusal_warning_period_ms = 10000;
constexpr int keepalive_idle_s = 60;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_count = 6;
// Matches the keepalive settings: 60 s idle plus 6 probes 10 s apart is also 120 s.
constexpr unsigned user_timeout_ms = 120000;

QString error_code_text(const boost::system::error_code& ec)
{
    if (ec.category() == boost::system::system_category())
        return platform::error_text(ec.value());
    return QString::fromStdString(ec.message());
}

QString net_error(int code)
{
    return u("Ошибка передачи данных по сети: %1").arg(code);
}

// Accepts decimal digits only; empty text fails. value is overwritten even when the result is
// false.
bool whole_number(const char* text, std::uint64_t& value)
{
    value = 0;
    if (!*text)
        return false;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
        // Checked before multiplying, so the value never wraps. With 1844674407370955161 so far,
        // digit 5 still gives 18446744073709551615, while digit 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

// ---- connection state shared with the completions ----

struct net_seans_sender::connection {
    // One object serves one connection attempt and is never reused. Completions hold it by shared
    // pointer, so the socket, the timer and the watch buffer outlive the operations that use them.
    explicit connection(boost::asio::io_context& service) : socket(service), timer(service) {}
    tcp::socket socket;
    boost::asio::steady_timer timer;  // connect time-out
    std::array<char, 4> watch{};      // target of the disconnect watch
    bool timed_out = false;
};

// State that the I/O thread and its completions need, kept apart from the sender so that they
// never touch the sender itself. They hold it by shared pointer; service is only a reference and
// must outlive it.
struct net_seans_sender::link {
    link(message_keeper_::message_keeper_ptr messages_, boost::asio::io_context& service_,
         QString host_, QString port_, std::int32_t sock_buf_size_mb_, tcp::endpoint destination_)
        : messages(std::move(messages_)),
          service(service_),
          host(std::move(host_)),
          port(std::move(port_)),
          sock_buf_size_mb(sock_buf_size_mb_),
          destination(destination_),
          wait_timer(service_)
    {
    }

    void log(std::int32_t type, const QString& text) const
    {
        if (messages)
            messages->add(type, text);
    }
    QString with_address(const char* text) const { return u(text).arg(host, port); }

    message_keeper_::message_keeper_ptr messages;
    boost::asio::io_context& service;
    const QString host;
    const QString port;
    const std::int32_t sock_buf_size_mb;
    const tcp::endpoint destination;
    // Both flags are written under the lock but are atomic because some readers, such as send and
    // the I/O loop, look at them without it.
    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{false};
    // Guards current, wait_timer, error and every call on a connection's socket.
    std::mutex lock;
    connection_ptr current;
    boost::asio::steady_timer wait_timer;
    boost::system::error_code error;
};

// ---- construction ----

net_seans_sender::net_seans_sender(message_keeper_::message_keeper_ptr messages_,
                                   boost::asio::io_context& service, QString rule_name,
                                   QString host, QString port, std::int32_t sock_buf_size_mb_)
    : messages(std::move(messages_)),
      rule_name_(std::move(rule_name)),
      host_(std::move(host)),
      port_(std::move(port)),
      sock_buf_size_mb(sock_buf_size_mb_),
      work(boost::asio::make_work_guard(service))
{
    boost::system::error_code ec;
    const boost::asio::ip::address_v4 address =
        boost::asio::ip::make_address_v4(host_.toStdString(), ec);
    if (ec)
        throw u("Некорректный формат IP-адреса сетевого входа: %1").arg(host_);
    std::uint64_t port_number = 0;
    const QByteArray port_text = port_.toUtf8();
    if (port_text.size() > 5 || !whole_number(port_text.constData(), port_number) ||
        port_number > 65535)
        throw u("Некорректный формат порта сетевого входа: %1").arg(port_);
    link_ = std::make_shared<link>(messages, service, host_, port_, sock_buf_size_mb,
                                   tcp::endpoint(address, static_cast<unsigned short>(port_number)));
    // Only begins the attempt; the constructor does not wait for it, so a send right after
    // construction may find no connection.
    start_connect(link_);
    io_thread = std::thread(th_io_run_impl, link_);
}

net_seans_sender::~net_seans_sender()
{
    // Set first, so that a send in progress already counts its stall against the closing limit.
    closing = true;
    {
        std::lock_guard<std::mutex> g(link_->lock);
        link_->stopping = true;
        link_->connected = false;
        boost::system::error_code ignored;
        if (link_->current) {
            // a send in progress fails at once; the last holder closes the socket
            link_->current->socket.shutdown(tcp::socket::shutdown_both, ignored);
            link_->current->socket.cancel(ignored);
            link_->current->timer.cancel();
            link_->current.reset();
        }
        link_->wait_timer.cancel();
    }
    { std::lock_guard<std::mutex> g(send_lock); }
    // The empty block above waits until a send in progress has left. It comes after the link's
    // lock is released, because a failing send takes that lock in drop_after_send; by now stopping
    // is set, so that send starts no new connection.
    work.reset();
    if (io_thread.joinable())
        io_thread.join();
}

void net_seans_sender::th_io_run_impl(const link_ptr& l)
{
    // Runs in slices of 200 ms so that stopping is noticed even when no completion arrives. The
    // work guard held by the sender keeps an idle context from stopping between attempts.
    while (!l->stopping && !l->service.stopped()) {
        try {
            l->service.run_for(std::chrono::milliseconds(poll_step_ms));
        } catch (const std::exception& e) {
            l->log(mt_warning, u("Исключение в потоке передачи сеансов на %1:%2. Описание: %3")
                                   .arg(l->host, l->port, QString::fromLocal8Bit(e.what())));
        } catch (...) {
            l->log(mt_warning, l->with_address("Неизвестное исключение в потоке передачи сеансов на %1:%2"));
        }
    }
    l->log(mt_detail, u("th_io_run_impl exit"));
}

// ---- connecting ----

void net_seans_sender::start_connect(const link_ptr& l)
{
    std::lock_guard<std::mutex> g(l->lock);
    if (l->stopping)
        return;
    l->log(mt_detail, l->with_address("Попытка соединения для передачи сеансов на %1:%2"));
    // A new object for each attempt lets late completions of an older one be recognised, as their
    // c no longer equals current.
    auto c = std::make_shared<connection>(l->service);
    l->current = c;
    c->timer.expires_after(connect_timeout);
    // An error means that the timer was cancelled. Otherwise the cancel makes async_connect
    // complete with an abort, and timed_out tells handle_connect to report a time-out in its
    // place.
    c->timer.async_wait([l, c](const boost::system::error_code& ec) {
        if (ec)
            return;
        std::lock_guard<std::mutex> g2(l->lock);
        if (l->current == c && !l->connected) {
            c->timed_out = true;
            boost::system::error_code ignored;
            c->socket.cancel(ignored);
        }
    });
    c->socket.async_connect(l->destination, [l, c](const boost::system::error_code& ec) {
        handle_connect(l, c, ec);
    });
}

void net_seans_sender::handle_connect(const link_ptr& l, const connection_ptr& c,
                                      boost::system::error_code ec)
{
    {
        std::lock_guard<std::mutex> g(l->lock);
        if (l->stopping || l->current != c)
            return;
        c->timer.cancel();
        if (c->timed_out)
            ec = boost::asio::error::timed_out;
        if (!ec) {
            l->log(mt_information,
                   l->with_address("Установлено соединение для передачи сеансов на %1:%2"));
            tune_send_buffer(l, *c);
            set_keepalive(*c);
            // Set only after the tuning, since senders may take the socket as soon as they see the
            // flag.
            l->connected = true;
            // A single read is enough, since its completion drops the connection. Its buffer
            // belongs to c, which the lambda keeps alive.
            c->socket.async_receive(boost::asio::buffer(c->watch),
                                    [l, c](const boost::system::error_code&, std::size_t) {
                                        handle_disconnect(l, c);
                                    });
            return;
        }
        l->error = ec;
        l->log(mt_warning, u("Ошибка открытия сокета для передачи сеансов: %1. Код: %2. Адрес "
                             "назначения: %3. Порт назначения: %4")
                               .arg(error_code_text(ec))
                               .arg(ec.value())
                               .arg(l->host, l->port));
        boost::system::error_code ignored;
        c->socket.close(ignored);
    }
    // Called outside the block because wait_then_connect locks the same non-recursive mutex.
    // current still points to the closed connection, but with connected false send_seans does not
    // take it.
    wait_then_connect(l, wait_steps);
}

// Any completion of the watch is a break: data from the receiver, its end, an error.
void net_seans_sender::handle_disconnect(const link_ptr& l, const connection_ptr& c)
{
    {
        std::lock_guard<std::mutex> g(l->lock);
        if (l->current != c)
            return;  // already dropped by a failed send or the stop
        l->connected = false;
        l->current.reset();
        boost::system::error_code ignored;
        // Shutdown rather than close: a send may still be using this descriptor without the lock.
        // The socket is closed when the last holder of c lets go.
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        l->log(mt_information, l->with_address("Разорвано соединение для передачи сеансов на %1:%2"));
        if (l->stopping)
            return;
    }
    wait_then_connect(l, wait_steps);
}

// Counts steps_left down from 5, one 200 ms wait for each, and connects when the wait at 1 ends.
// The lock is not held in the completion's calls, because both targets take it themselves.
void net_seans_sender::wait_then_connect(const link_ptr& l, int steps_left)
{
    std::lock_guard<std::mutex> g(l->lock);
    if (l->stopping)
        return;
    l->wait_timer.expires_after(wait_step);
    l->wait_timer.async_wait([l, steps_left](const boost::system::error_code& ec) {
        if (ec || l->stopping)
            return;
        if (steps_left > 1)
            wait_then_connect(l, steps_left - 1);
        else
            start_connect(l);
    });
}

// Ends a connection after a partly written frame and connects again without the 1 s wait. The
// comparison with current makes sure that either the watch or the failed send starts the new
// attempt, not both.
void net_seans_sender::drop_after_send(const link_ptr& l, const connection_ptr& c)
{
    {
        std::lock_guard<std::mutex> g(l->lock);
        if (l->current != c)
            return;  // the watch saw the break first and reconnects
        l->connected = false;
        l->current.reset();
        boost::system::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket.cancel(ignored);
        l->log(mt_information, l->with_address("Разорвано соединение для передачи сеансов на %1:%2"));
    }
    start_connect(l);
}

void net_seans_sender::tune_send_buffer(const link_ptr& l, connection& c)
{
    boost::system::error_code ec;
    boost::asio::socket_base::send_buffer_size size;
    c.socket.get_option(size, ec);
    if (ec)
        l->log(mt_detail, u("Размер буфера передающего сокета определить не удалось"));
    else
        l->log(mt_detail, u("Размер буфера передающего сокета %1").arg(size.value()));
    if (l->sock_buf_size_mb <= 0)
        return;
    // Computed in 64 bits and capped to fit the int option: 1 gives 1048576 bytes, 2048 would give
    // 2147483648 and becomes 2147483647.
    const std::int64_t wanted =
        std::min<std::int64_t>(static_cast<std::int64_t>(l->sock_buf_size_mb) << 20, INT_MAX);
    c.socket.set_option(boost::asio::socket_base::send_buffer_size(static_cast<int>(wanted)), ec);
    if (ec) {
        l->log(mt_detail, u("Размер буфера передающего сокета изменить не удалось"));
        return;
    }
    l->log(mt_detail, u("Размер буфера передающего сокета изменен на %1 байт").arg(wanted));
    c.socket.get_option(size, ec);
    if (ec) {
        l->log(mt_detail, u("Размер буфера передающего сокета после настройки определить не удалось"));
        return;
    }
    l->log(mt_detail, u("Размер буфера передающего сокета после настройки %1").arg(size.value()));
    // The system reports twice what it grants; asio halves the value it reads back.
    if (static_cast<std::int64_t>(size.value()) < wanted)
        l->log(mt_warning,
               u("Возможно требуемый размер буфера передающего сокета превышает максимально "
                 "допустимое в системе значение (по-умолчанию около 212 кБ). Проверьте "
                 "максимально допустимое значение командой /proc/sys/net/core/wmem_max и "
                 "отредактируйте файл настроек менеджера и/или системные настройки "
                 "(https://man7.org/linux/man-pages/man7/socket.7.html)"));
}

// A receiver that vanishes without a word breaks the connection within minutes.
void net_seans_sender::set_keepalive(connection& c)
{
    platform::set_keepalive(c.socket.native_handle(), keepalive_idle_s, keepalive_interval_s,
                            keepalive_count);
    // Keepalive probes cover an idle connection; this limit covers sent data that stays
    // unacknowledged.
    platform::set_user_timeout(c.socket.native_handle(), user_timeout_ms);
}

// ---- sending ----

bool net_seans_sender::connected() const
{
    return link_->connected.load();
}

QString net_seans_sender::get_last_error() const
{
    // Holds the text of the last refusal or failed write. A later success does not clear it, and a
    // send without a connection does not set it.
    std::lock_guard<std::mutex> g(last_error_lock);
    return last_error;
}

void net_seans_sender::begin_close()
{
    closing = true;
}

void net_seans_sender::set_stall_limits(std::uint64_t running_ms, std::uint64_t closing_ms)
{
    running_limit_ms = running_ms;
    closing_limit_ms = closing_ms;
}

std::uint64_t net_seans_sender::stall_limit() const
{
    // write_all asks again on each pass, so a change applies to a write that is already waiting.
    return closing ? closing_limit_ms.load() : running_limit_ms.load();
}

void net_seans_sender::log(std::int32_t type, const QString& text) const
{
    if (messages)
        messages->add(type, text);
}

// s must not be null, or the process aborts. Without a connection the session keeps its error flag
// as it was, whereas a refusal, a failed write or an exception sets EF_COPY; all of them return
// output_not_done.
output_status net_seans_sender::send(const seans_::seans_ptr& s)
{
    if (!s)
        assert_failed("s_", __LINE__);
    if (!link_->connected) {
        note_not_connected();
        return output_not_done;
    }
    QString description;
    bool described = true;
    try {
        // One frame at a time: the plan, the read block and the byte stream are shared by all
        // callers.
        std::lock_guard<std::mutex> g(send_lock);
        const output_status result = send_seans(s);
        if (result == output_done)
            ++seans_count_;
        return result;
    } catch (const QString& text) {
        description = text;
    } catch (const std::exception& e) {
        description = QString::fromLocal8Bit(e.what());
    } catch (...) {
        described = false;
    }
    if (described)
        log(mt_warning, u("Исключение при попытке передать сеанс по сети. Объект: %1. Адрес "
                          "назначения: %2. Порт назначения: %3. Описание: %4")
                            .arg(s->get_fsi_path(), host_, port_, description));
    else
        log(mt_warning, u("Неизвестное исключение при попытке передать сеанс по сети. Объект: %1. "
                          "Адрес назначения: %2. Порт назначения: %3")
                            .arg(s->get_fsi_path(), host_, port_));
    s->set_error_flag(seans_::EF_COPY);
    return output_not_done;
}

void net_seans_sender::note_not_connected()
{
    // A lock of its own, because this is reached both with and without send_lock held.
    std::lock_guard<std::mutex> g(refusal_lock);
    // Warns at most once in 10 s and reports the total. The first refusal logs 1; seven more
    // within the period are only counted, and the next one after it logs 8.
    ++refused_since_warning;
    const std::uint64_t now = platform::tick_ms();
    if (refusal_warned && now - last_refusal_warning < refusal_warning_period_ms)
        return;
    log(mt_warning, u("Нет соединения для передачи сеансов на %1:%2, сеанс не передан (не "
                      "передано сеансов: %3)")
                        .arg(host_, port_)
                        .arg(refused_since_warning));
    refusal_warned = true;
    last_refusal_warning = now;
    refused_since_warning = 0;
}

output_status net_seans_sender::send_seans(const seans_::seans_ptr& s)
{
    connection_ptr c;
    int fd = -1;
    {
        std::lock_guard<std::mutex> g(link_->lock);
        if (link_->connected && link_->current) {
            // The copied pointer keeps the socket open, so fd stays valid while the frame is
            // written without the link's lock, even if the watch drops the connection meanwhile.
            c = link_->current;
            fd = c->socket.native_handle();
        }
    }
    if (!c) {
        note_not_connected();
        return output_not_done;
    }
    struct plan_cleanup {
        net_seans_sender& sender;
        ~plan_cleanup() { sender.clear_plan(); }
    } cleanup{*this};

    // A reason thrown as text becomes a refusal. Other exceptions pass on to send, which logs
    // them; no byte has been written in either case, so the connection stays.
    try {
        plan_frame(s);
    } catch (const QString& reason) {
        refuse(s, reason);
        return output_not_done;
    }

    try {
        write_frame(fd);
        return output_done;
    } catch (const QString& text) {
        fail(s, u("Исключение при передаче сеанса по сети. Объект: %1. Адрес назначения: %2. Порт "
                  "назначения: %3. Описание: %4")
                    .arg(s->get_fsi_path(), host_, port_, text));
    } catch (const std::exception& e) {
        fail(s, u("Исключение при передаче сеанса по сети. Объект: %1. Адрес назначения: %2. Порт "
                  "назначения: %3. Описание: %4")
                    .arg(s->get_fsi_path(), host_, port_, QString::fromLocal8Bit(e.what())));
    } catch (...) {
        fail(s, u("Неизвестное исключение при передаче сеанса по сети. Объект: %1. Адрес "
                  "назначения: %2. Порт назначения: %3")
                    .arg(s->get_fsi_path(), host_, port_));
    }
    clear_plan();
    // the receiver must never see a partial session followed by the next one
    drop_after_send(link_, c);
    return output_not_done;
}

// Nothing was written: the connection stays.
void net_seans_sender::refuse(const seans_::seans_ptr& s, const QString& reason)
{
    const QString text = u("Сеанс не передан по сети. Объект: %1. Адрес назначения: %2. Порт "
                           "назначения: %3. Причина: %4")
                             .arg(s->get_fsi_path(), host_, port_, reason);
    {
        std::lock_guard<std::mutex> g(last_error_lock);
        last_error = text;
    }
    log(mt_warning, text);
    s->set_error_flag(seans_::EF_COPY);
}

void net_seans_sender::fail(const seans_::seans_ptr& s, const QString& text)
{
    {
        std::lock_guard<std::mutex> g(last_error_lock);
        last_error = text;
    }
    log(mt_warning, text);
    s->set_error_flag(seans_::EF_COPY);
}

void net_seans_sender::clear_plan()
{
    fsi_bytes.clear();
    fsi_buffer.reset();
    fsi_size = 0;
    parts.clear();
}

// ---- the plan: every part readable and of its declared size before the first byte ----

void net_seans_sender::plan_frame(const seans_::seans_ptr& s)
{
    // Starts from an empty plan because parts are appended. The FSI comes from a session buffer or
    // a file, is parsed, and yields one part per listed document in order. The problems found here
    // are thrown as text, which send_seans turns into a refusal.
    clear_plan();
    QString fsi_dir;
    const std::uint8_t* fsi_data = nullptr;
    seans_as_memory_::seans_as_memory* m = nullptr;
    if (s->kind == seans_::SK_MEMORY) {
        m = dynamic_cast<seans_as_memory_::seans_as_memory*>(s.get());
        if (!m)
            throw u("сеанс в памяти неизвестного вида");
        const mem_buf_list_::mem_buf_ptr& buf = m->fsi_buf;
        if (!buf || buf->state() != mem_buf_list_::MB_USED || m->fsi_id_len > buf->capacity())
            throw u("буфер ФСИ освобожден");
        // With FF_TEXT the buffer holds the FSI itself and is sent from there without a copy;
        // otherwise it holds the UTF-8 path of the FSI file.
        if (m->fsi_flags & seans_as_memory_::FF_TEXT) {
            fsi_buffer = buf;
            fsi_size = m->fsi_id_len;
        } else {
            if (m->fsi_id_len == 0)
                throw u("путь к ФСИ пуст");
            read_fsi_file(QString::fromUtf8(reinterpret_cast<const char*>(buf->data()),
                                            static_cast<int>(m->fsi_id_len)));
        }
    } else {
        const QString path = s->get_fsi_path();
        read_fsi_file(path);
        fsi_dir = QFileInfo(path).absolutePath() + QLatin1Char('/');
    }
    fsi_data = fsi_buffer ? fsi_buffer->data()
                          : reinterpret_cast<const std::uint8_t*>(fsi_bytes.constData());
    if (fsi_size >= frame_listing_::frame_size_limit)
        throw u("размер ФСИ %1 байт, допустимо менее %2").arg(fsi_size).arg(frame_listing_::frame_size_limit);

    // planned as the receiver reads it
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = frame_listing_::parse_fsi_text(doc, fsi_data, fsi_size);
    if (!parsed)
        throw u("ФСИ не разбирается как текст UTF-8 до первого нулевого байта: %1")
            .arg(QString::fromUtf8(parsed.description()));
    const frame_listing_::frame_listing listing = frame_listing_::list_frame(doc);
    if (listing.size_missing)
        throw u("Некорректная структура ФСИ: отсутствует размер документа");
    // An index equal to the number of documents means that none is too large.
    const std::size_t oversized = listing.oversized();
    if (oversized < listing.documents.size())
        throw u("размер документа с doc_id=%1 не менее %2 байт")
            .arg(listing.documents[oversized].id)
            .arg(frame_listing_::frame_size_limit);
    if (!listing.ids_valid)
        throw u("идентификаторы документов не являются различными целыми числами от 1 до %1")
            .arg(listing.document_elements);

    // The second query must give one node per listed document, since the loop pairs them by index.
    const pugi::xpath_node_set nodes =
        doc.select_nodes(seans_::xpath(seans_::XP_DOC_LIST, listing.dialect));
    if (nodes.size() != listing.documents.size())
        throw u("список документов ФСИ не определен");
    parts.reserve(listing.documents.size());
    for (std::size_t i = 0; i < listing.documents.size(); ++i) {
        const frame_listing_::listed_document& d = listing.documents[i];
        const pugi::xml_node element = nodes[i].parent();
        const pugi::xpath_node name =
            element.select_node(seans_::xpath(seans_::XP_BODY_FILENAME, listing.dialect));
        if (!name)
            throw u("Ошибка парсера при обработке ФСИ %1: не удалось получить имя файла, "
                    "соответствующее документу с doc_id=%2")
                .arg(s->get_fsi_path(), d.id);
        const QString file_name = QString::fromUtf8(name.attribute() ? name.attribute().value()
                                                                     : name.node().text().get());
        plan_document(s, fsi_dir, d.id, d.size, file_name, d.entry);
    }
}

void net_seans_sender::read_fsi_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw u("Ошибка открытия файла %1, описание: %2").arg(path, file.errorString());
    if (!QFileInfo(path).isFile())
        throw u("Ошибка открытия файла %1, описание: %2").arg(path, u("не является файлом"));
    const qint64 size = file.size();
    if (size < 0 || static_cast<std::uint64_t>(size) >= frame_listing_::frame_size_limit)
        throw u("размер ФСИ %1 байт, допустимо менее %2").arg(size).arg(frame_listing_::frame_size_limit);
    fsi_bytes = file.readAll();
    // The receiver is told fsi_size bytes, so a read that comes out at another length is refused.
    if (fsi_bytes.size() != size)
        throw u("Ошибка чтения файла: %1").arg(file.errorString());
    fsi_size = static_cast<std::uint32_t>(size);
}

void net_seans_sender::plan_document(const seans_::seans_ptr& s, const QString& fsi_dir,
                                     const QString& id, std::uint64_t declared,
                                     const QString& file_name, std::size_t entry)
{
    part p;
    p.id = id;
    p.size = static_cast<std::uint32_t>(declared);
    if (s->kind != seans_::SK_MEMORY) {
        // The name comes from the FSI text, so it has to pass as a relative path before it is
        // joined to the FSI's folder.
        if (!name_validator_::is_safe_relative_path(file_name))
            throw u("недопустимое имя файла документа с doc_id=%1: \"%2\"").arg(id, file_name);
        open_part_file(p, fsi_dir + file_name, declared);
        parts.push_back(std::move(p));
        return;
    }
    auto* m = static_cast<seans_as_memory_::seans_as_memory*>(s.get());
    if (entry >= m->doc_array_size || entry >= m->docs.size() || entry >= m->doc_bufs.size())
        throw u("документ с doc_id=%1 отсутствует в сеансе").arg(id);
    const seans_as_memory_::DOC& d = m->docs[entry];
    if (d.doc_flags & seans_as_memory_::DF_IN_HANDLER)
        throw u("документ с doc_id=%1 находится в памяти обработчика").arg(id);
    const mem_buf_list_::mem_buf_ptr& buf = m->doc_bufs[entry];
    const bool content = (d.doc_flags & seans_as_memory_::DF_CONTENT) != 0;
    // An empty document needs no buffer, so it is accepted before the buffer check. The part then
    // has neither file nor buffer, and write_frame sends nothing for it.
    if (content && d.doc_id_len == 0 && declared == 0) {
        parts.push_back(std::move(p));
        return;
    }
    if (!content && d.doc_id_len == 0)
        throw u("путь к документу с doc_id=%1 пуст").arg(id);
    if (!buf || buf->state() != mem_buf_list_::MB_USED || d.doc_id_len > buf->capacity())
        throw u("буфер документа с doc_id=%1 освобожден").arg(id);
    if (content) {
        // The frame carries no length per document, so the reader can find the boundaries only
        // from the sizes in the FSI. With 100 declared and 90 sent, the next document would lose
        // its first 10 bytes to this one.
        if (d.doc_id_len != declared)
            throw u("размер документа с doc_id=%1 в сеансе %2 байт, в ФСИ %3 байт")
                .arg(id)
                .arg(d.doc_id_len)
                .arg(declared);
        p.buffer = buf;
        parts.push_back(std::move(p));
        return;
    }
    // Without DF_CONTENT the buffer holds a UTF-8 path, and doc_id_len is the length of that path,
    // not of the document.
    open_part_file(p, QString::fromUtf8(reinterpret_cast<const char*>(buf->data()),
                                        static_cast<int>(d.doc_id_len)),
                   declared);
    parts.push_back(std::move(p));
}

void net_seans_sender::open_part_file(part& p, const QString& path, std::uint64_t declared)
{
    // The file stays open from here until write_file has sent it, so a file that cannot be opened
    // is found before the first byte. A frame holds one open file for each document stored as a
    // file.
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw u("Ошибка открытия файла %1, описание: %2").arg(path, file->errorString());
    if (!QFileInfo(path).isFile())
        throw u("Ошибка открытия файла %1, описание: %2").arg(path, u("не является файлом"));
    const qint64 size = file->size();
    if (size < 0 || static_cast<std::uint64_t>(size) != declared)
        throw u("размер файла %1 (%2 байт) не совпадает с размером документа с doc_id=%3 в ФСИ "
                "(%4 байт)")
            .arg(path)
            .arg(size)
            .arg(p.id)
            .arg(declared);
    p.file = std::move(file);
}

// ---- writing ----

// The last write of a frame goes without MSG_MORE, so nothing of it is held back.
void net_seans_sender::write_frame(int fd)
{
    // Sizes 10, 0, 5, 0 give last = 2: part 2 goes out with more false, and the empty part 3
    // writes nothing after it. If all parts are empty, last stays parts.size() and the FSI is the
    // final write.
    std::size_t last = parts.size();  // index of the last part with bytes; parts.size(): the FSI
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i].size > 0)
            last = i;
    // Low byte first whatever the machine's byte order: 1000 is sent as E8 03 00 00.
    std::uint8_t length[4];
    for (int i = 0; i < 4; ++i)
        length[i] = static_cast<std::uint8_t>(fsi_size >> (8 * i));
    write_all(fd, length, sizeof length, true);
    const std::uint8_t* fsi_data =
        fsi_buffer ? fsi_buffer->data() : reinterpret_cast<const std::uint8_t*>(fsi_bytes.constData());
    write_buffer(fd, fsi_data, fsi_size, last != parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        part& p = parts[i];
        log(mt_detail, u("doc"));
        const bool more = i != last;
        if (p.file)
            write_file(fd, p, more);
        else if (p.buffer)
            write_buffer(fd, p.buffer->data(), p.size, more);
    }
}

void net_seans_sender::write_buffer(int fd, const std::uint8_t* data, std::uint32_t size, bool more)
{
    write_all(fd, data, size, more);
}

void net_seans_sender::write_file(int fd, part& p, bool more)
{
    std::uint32_t remaining = p.size;
    while (remaining > 0) {
        const std::uint32_t n = std::min<std::uint32_t>(block_size, remaining);
        std::uint32_t got = 0;
        // A read may return fewer bytes than asked, so the block is filled step by step. Zero
        // before p.size bytes means that the file shrank after planning; bytes added since then
        // are not sent.
        while (got < n) {
            const qint64 r = p.file->read(reinterpret_cast<char*>(block.data()) + got, n - got);
            if (r <= 0)
                throw u("Ошибка чтения файла: %1").arg(p.file->errorString());
            got += static_cast<std::uint32_t>(r);
        }
        // Subtracted before the write, so the final block passes on the caller's more and earlier
        // ones say that more follows.
        remaining -= n;
        write_all(fd, block.data(), n, more || remaining > 0);
    }
    p.file->close();
}

// Our own loop: a receiver that stops reading fails the write after the stall limit.
void net_seans_sender::write_all(int fd, const std::uint8_t* data, std::size_t size, bool more)
{
    // Time of the last progress, renewed whenever bytes go out. The limit therefore applies to a
    // pause, not to the whole write: a slow receiver that keeps taking bytes is not cut off.
    std::uint64_t progress = platform::tick_ms();
    while (size > 0) {
        std::size_t sent = 0;
        const int e = platform::send_some(fd, data, size, more, sent);
        if (e == 0 && sent > 0) {
            data += sent;
            size -= sent;
            progress = platform::tick_ms();
            continue;
        }
        // EAGAIN and a call that sent nothing are both treated as a full socket buffer and lead to
        // the wait below; other codes end the write.
        if (e != 0 && e != EAGAIN)
            throw net_error(e);
        if (platform::tick_ms() - progress >= stall_limit())
            throw net_error(ETIMEDOUT);
        // A result of 0 leads to another try, so the stall limit is tested again after about 200
        // ms at most.
        const int w = platform::wait_writable(fd, poll_step_ms);
        if (w != 0)
            throw net_error(w);
    }
}

}  // namespace net_seans_sender_
