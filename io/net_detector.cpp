/*
 * Accepts TCP connections on one address and port and hands each accepted socket to its own
 * receiver. Construction checks the settings; start opens the listener, posts the first accept and
 * launches the I/O threads. Each successful accept then tunes the socket, registers a receiver and
 * posts the next accept. A receiver leaves the map through release when it reports that it has
 * finished. stop halts the threads first and then closes everything on its own thread.
 * detector_lock keeps start and stop apart, and receivers_lock guards the map.
 */
#include "io/net_detector.h"

#include "platform/error_text.h"
#include "platform/socket_options.h"
#include "sessions/seans_keeper.h"

#include <boost/asio/socket_base.hpp>

#include <chrono>
#include <climits>
#include <exception>
#include <utility>

using boost::asio::ip::tcp;

net_detector::net_detector(options o)
    : messages(std::move(o.messages)),
      archive(std::move(o.archive)),
      input_name(std::move(o.input_name)),
      queue_name(std::move(o.queue_name)),
      first_queue(o.first_queue),
      address(std::move(o.address)),
      port(std::move(o.port)),
      sock_buf_size_mb(o.sock_buf_size_mb),
      retry_timer(io)
{
    // The strings in o have been moved from by now, so the checks below read the members. A bad
    // value is thrown as a QString, not as a std::exception.
    budget.cap = o.frame_bytes_cap;
    // Dotted digits only: a host name is a format error.
    const boost::asio::ip::address_v4 ip =
        boost::asio::ip::make_address_v4(address.toStdString(), error_code);
    if (error_code || address.isEmpty())
        throw tr("Некорректный формат IP-адреса сетевого входа: %1").arg(address);
    std::uint16_t number = 0;
    if (!parse_port(port, number))
        throw tr("Некорректный формат порта сетевого входа: %1").arg(port);
    listen_endpoint = tcp::endpoint(ip, number);
    acceptor = std::make_shared<tcp::acceptor>(io);
}

net_detector::~net_detector()
{
    try {
        stop();
    } catch (...) {
    }
}

bool net_detector::parse_port(const QString& text, std::uint16_t& port_)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    // Five digits give at most 99999, so 32 bits cannot overflow before the range check. 65535
    // passes, 65536 fails, 00080 gives 80, and port_ is written only on success.
    std::uint32_t value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + static_cast<std::uint32_t>(c.unicode() - '0');
    }
    if (value > 65535)
        return false;
    port_ = static_cast<std::uint16_t>(value);
    return true;
}

int net_detector::requested_buffer(std::int32_t mb)
{
    // The cast makes a negative setting a huge one, which the cap then catches: -1 gives INT_MAX.
    // 2047 gives 2146435072 bytes, while 2048 would give 2147483648, one above INT_MAX, and is
    // capped.
    const std::uint64_t bytes = static_cast<std::uint64_t>(static_cast<std::uint32_t>(mb)) << 20;
    return bytes > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
}

void net_detector::log(std::int32_t type, const QString& text) const
{
    if (messages)
        messages->add(type, text);
}

std::uint16_t net_detector::listen_port() const
{
    // On a closed acceptor the call fails and yields an empty endpoint, so the result is 0.
    boost::system::error_code ignored;
    return acceptor->local_endpoint(ignored).port();
}

std::size_t net_detector::receiver_count() const
{
    std::lock_guard<std::mutex> guard(receivers_lock);
    return receivers.size();
}

// ---- start and stop ----

void net_detector::start()
{
    std::lock_guard<std::mutex> guard(detector_lock);
    if (!io_threads.empty())
        return;
    // Cleared before the first accept is posted, because handle_accept gives up when it sees the
    // flag and stop does nothing while it is set.
    stopped = false;
    try {
        acceptor->open(tcp::v4());
        acceptor->set_option(boost::asio::socket_base::reuse_address(true));
        acceptor->bind(listen_endpoint);
        acceptor->listen(backlog);
    } catch (...) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
        stopped = true;
        throw;
    }
    // Posted before the threads start: io.run returns at once when the context has no work.
    start_accept();
    log(mt_information, tr("Запущен сетевой вход %1:%2").arg(address, port));
    for (int i = 0; i < io_thread_count; ++i)
        io_threads.emplace_back([this] { io_thread(); });
}

void net_detector::stop()
{
    std::lock_guard<std::mutex> guard(detector_lock);
    // The exchange lets only the first of several calls do the work. The I/O threads are joined
    // while detector_lock is held, so stop must not be called from one of them.
    if (stopped.exchange(true))
        return;
    log(mt_information, tr("Начало остановки сетевого входа %1:%2").arg(address, port));
    try {
        io.stop();
        join_threads();
        close_all();
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при остановке сетевого входа %1:%2 : %3")
                            .arg(address, port, QString::fromLocal8Bit(e.what())));
    } catch (...) {
        log(mt_warning,
            tr("Неизвестное исключение при остановке сетевого входа %1:%2").arg(address, port));
    }
    log(mt_information, tr("Сетевой вход %1:%2 остановлен").arg(address, port));
}

void net_detector::join_threads()
{
    for (std::thread& t : io_threads) {
        if (t.joinable())
            t.join();
    }
    io_threads.clear();
}

// No I/O thread runs any more: every socket is closed, and the completions this aborts run
// here, each seeing the stop and letting go of its receiver.
void net_detector::close_all()
{
    std::unordered_map<const seans_receiver*, std::shared_ptr<seans_receiver>> taken;
    {
        // The map is emptied in one swap, so a release called by the aborted completions finds
        // nothing to remove, while taken keeps the receivers alive until poll has run those
        // completions.
        std::lock_guard<std::mutex> guard(receivers_lock);
        taken.swap(receivers);
    }
    for (auto& r : taken)
        r.second->close_socket();
    boost::system::error_code ignored;
    if (pending_socket)
        pending_socket->close(ignored);
    retry_timer.cancel();
    acceptor->cancel(ignored);
    acceptor->close(ignored);
    io.restart();
    io.poll();
    taken.clear();
    pending_socket.reset();
}

void net_detector::io_thread()
{
    // Every completion catches its own exceptions; anything else must not end the process.
    for (;;) {
        try {
            // run returns normally when the context is stopped or out of work. After an exception
            // the loop calls it again, so one failing completion does not cost the pool a thread.
            io.run();
            return;
        } catch (const std::exception& e) {
            log(mt_warning, tr("Исключение в потоке сетевого входа %1:%2 : %3")
                                .arg(address, port, QString::fromLocal8Bit(e.what())));
        } catch (...) {
            log(mt_warning,
                tr("Неизвестное исключение в потоке сетевого входа %1:%2").arg(address, port));
        }
        if (stopped.load())
            return;
    }
}

// ---- accepting ----

void net_detector::start_accept()
{
    // pending_socket and peer_endpoint need no lock: after the first accept, the next one is
    // posted only from the previous one's completion or from the retry that follows it.
    pending_socket = std::make_shared<tcp::socket>(io);
    acceptor->async_accept(*pending_socket, peer_endpoint,
                           [this](const boost::system::error_code& e) { handle_accept(e); });
}

void net_detector::handle_accept(const boost::system::error_code& error)
{
    if (stopped.load())
        return;
    try {
        if (error) {
            log(mt_warning,
                tr("Ошибка установления соединения (handle_accept). Код: %1").arg(error.value()));
            // An immediate new accept could fail the same way and spin, for example when
            // descriptors have run out, so this path waits first.
            retry_accept(0);
            return;
        }
        std::shared_ptr<tcp::socket> socket = std::move(pending_socket);
        const QString peer_address = QString::fromStdString(peer_endpoint.address().to_string());
        const QString peer = peer_address + QLatin1Char(':') + QString::number(peer_endpoint.port());
        log(mt_detail, tr("Установлено соединение с удаленным менеджером %1:%2")
                           .arg(peer_address)
                           .arg(peer_endpoint.port()));
        tune_socket(*socket);
        add_receiver(std::move(socket), peer);
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при установлении соединения (handle_accept). Описание: %1")
                            .arg(QString::fromLocal8Bit(e.what())));
    } catch (const QString& text) {
        log(mt_warning,
            tr("Исключение при установлении соединения (handle_accept). Описание: %1").arg(text));
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при установлении соединения (handle_accept)"));
    }
    try {
        start_accept();
    } catch (...) {
        retry_accept(0);
    }
}

// Up to 1 s in 200 ms steps, then accepting again; a stop ends the wait.
void net_detector::retry_accept(int step)
{
    if (step >= accept_retry_steps) {
        start_accept();
        return;
    }
    retry_timer.expires_after(std::chrono::milliseconds(accept_retry_step_ms));
    retry_timer.async_wait([this, step](const boost::system::error_code&) {
        if (stopped.load())
            return;
        try {
            retry_accept(step + 1);
        } catch (...) {
            log(mt_warning, tr("Неизвестное исключение при установлении соединения (handle_accept)"));
        }
    });
}

// Failures here are only logged, and the connection is used as it is. With 60 s idle and 6 probes
// 10 s apart, a silent peer is given up after about 120 s.
void net_detector::tune_socket(tcp::socket& socket)
{
    // A vanished producer frees its frame within minutes.
    if (const int e = platform::set_keepalive(socket.native_handle(), keepalive_idle_s,
                                              keepalive_interval_s, keepalive_count))
        log(mt_detail, tr("Контроль активности соединения включить не удалось. Код ошибки: %1, "
                          "описание ошибки: %2")
                           .arg(e)
                           .arg(platform::error_text(e)));
    tune_buffer(socket);
}

void net_detector::tune_buffer(tcp::socket& socket)
{
    const int fd = socket.native_handle();
    int size = 0;
    if (platform::receive_buffer(fd, size) != 0)
        log(mt_detail, tr("Размер буфера приемного сокета определить не удалось"));
    else
        log(mt_detail, tr("Размер буфера приемного сокета %1").arg(size));
    if (sock_buf_size_mb == 0)
        return;
    const int requested = requested_buffer(sock_buf_size_mb);
    if (platform::set_receive_buffer(fd, requested) != 0) {
        log(mt_detail, tr("Размер буфера приемного сокета изменить не удалось"));
        return;
    }
    log(mt_detail, tr("Размер буфера приемного сокета изменен на %1 байт").arg(requested));
    // The system may accept the request and still grant less, so the size is read back. For 1 MB
    // the request is 1048576 bytes, and a reading below 2097152 brings the warning.
    if (platform::receive_buffer(fd, size) != 0) {
        log(mt_detail, tr("Размер буфера приемного сокета после настройки определить не удалось"));
        return;
    }
    log(mt_detail, tr("Размер буфера приемного сокета после настройки %1").arg(size));
    // The system reports twice what it granted.
    if (static_cast<std::int64_t>(size) < 2 * static_cast<std::int64_t>(requested))
        log(mt_warning,
            tr("Возможно требуемый размер буфера приемного сокета превышает максимально "
               "допустимое в системе значение (по-умолчанию около 212 кБ). Проверьте максимально "
               "допустимое значение командой /proc/sys/net/core/rmem_max и отредактируйте файл "
               "настроек менеджера и/или системные настройки "
               "(https://man7.org/linux/man-pages/man7/socket.7.html)"));
}

void net_detector::add_receiver(std::shared_ptr<tcp::socket> socket, const QString& peer)
{
    seans_receiver::options o;
    o.socket = std::move(socket);
    // The receiver gets pointers into this detector and a callback that uses it, so the detector
    // has to outlive it.
    o.stopped = &stopped;
    o.connection_count = &connection_count;
    o.messages = messages;
    o.archive = archive;
    o.first_queue = first_queue;
    o.seans_count = &seans_count;
    o.budget = &budget;
    o.peer = peer;
    o.finished = [this](const seans_receiver* r) { release(r); };
    auto r = std::make_shared<seans_receiver>(std::move(o));
    {
        // Registered before start, because the receiver may finish on an I/O thread right away;
        // release would then find no entry, and one added later would stay for good.
        std::lock_guard<std::mutex> guard(receivers_lock);
        receivers.emplace(r.get(), r);
    }
    r->start();
}

void net_detector::release(const seans_receiver* r)
{
    // Declared before the guard, so it is destroyed after the lock is released. If this is the
    // last reference, the receiver's destructor runs without receivers_lock held.
    std::shared_ptr<seans_receiver> last;
    std::lock_guard<std::mutex> guard(receivers_lock);
    auto it = receivers.find(r);
    if (it == receivers.end())
        return;
    last = std::move(it->second);
    receivers.erase(it);
}
