/*
 * Accepts TCP connections from peers whose address was confirmed earlier, and turns the file units
 * they send into sessions for the archive. on_accept admits a connection, starts its thread and
 * arms the next accept; that thread loops over units, writing their files into one directory under
 * ExchangeDir until a unit with a nonzero kind ends the session and hands it over. Threads share
 * the connection list under connections_lock and the list of handed directories under
 * staging_lock. receiving_stopped ends the accept chain and lets readers leave once their peer
 * goes quiet, so it has to be set before close_connections drains and joins the threads.
 */
#include "exchange/exchange_codec.h"
#include "exchange/seans_exchanger.h"

#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/socket_options.h"
#include "platform/stream_socket.h"
#include "platform/system_limits.h"
#include "sessions/name_validator.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_keeper.h"

#include <QDir>
#include <QFileInfo>

#include <boost/asio/read.hpp>

#include <cerrno>
#include <random>

#include <unistd.h>

namespace seans_exchanger_ {

namespace asio = boost::asio;
using asio::ip::tcp;
using exchange_codec_::exchange_codec;

namespace {

// Pause after a failed accept, so that a lasting error does not make the accept loop spin.
constexpr std::uint64_t accept_retry_ms = 200;
// 20 MiB (20 * 1024 * 1024) for incoming session data; the sending buffer below is 2 MiB.
constexpr int tcp_receive_buffer = 20971520;
constexpr int tcp_send_buffer = 2097152;
// A silent peer is probed after 60 s, then 3 times at 10 s intervals, so a dead one is noticed
// after about 90 s. Without this a thread blocked in read could hold its place in the connection
// list indefinitely.
constexpr int keepalive_idle_s = 60;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_count = 3;
constexpr int staging_attempts = 16;
// At a stop a connection is read on until its peer goes quiet or ends it, so that what
// the system acknowledged to the peer is kept, within the deadline.
constexpr int drain_quiet_ms = 200;
constexpr std::uint64_t drain_deadline_ms = 3000;

// Only system codes are errno values that error_text can look up. Asio's end of stream, for
// example, has value 2 in a category of its own and would otherwise be described as ENOENT.
QString code_text(const boost::system::error_code& e)
{
    if (e.category() == boost::system::system_category())
        return seans_exchanger::error_text(e.value());
    return QString::fromStdString(e.message());
}

// Eight hex digits with leading zeros, so 0x1a2b gives "00001a2b". The generator is per thread,
// which lets receive threads call this without a lock. Values can repeat, so the caller must cope
// with a name already taken.
QString short_id()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    return QStringLiteral("%1").arg(generator(), 8, 16, QLatin1Char('0'));
}

// Closes a file descriptor when the unit ends, whichever way.
struct file_guard {
    int fd = -1;
    ~file_guard() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

}  // namespace

struct seans_exchanger::connection {
    std::shared_ptr<tcp::socket> socket;
    QString peer;
    std::mutex lock;  // the stop's shutdown against the thread's own close
    // Guarded by lock: once it is set, close_connections no longer calls shutdown on this socket.
    bool closed = false;
    // Set as the receive thread's last step, so joining a connection marked done waits only for
    // the thread to exit.
    std::atomic<bool> done{false};
    std::thread thread;
};

// The session being received on one connection.
struct seans_exchanger::unit_reader {
    // While this is not empty, the receive thread owns the directory and deletes it on exit;
    // clearing it gives that ownership up.
    QString staging;  // its directory, ending in '/'; empty before its first unit
    std::size_t files = 0;
    // Data buffer kept between units; it grows up to unit_piece and never shrinks.
    std::vector<std::uint8_t> piece;
};

// ---- accept loop ----

void seans_exchanger::start_accept()
{
    // The socket and pending_peer are members because they must outlive this call until the
    // handler runs. They are shared by successive accepts, so only one accept may be pending at a
    // time.
    pending_socket = std::make_shared<tcp::socket>(receive_service);
    acceptor->async_accept(*pending_socket, pending_peer,
                           [this](const boost::system::error_code& result) { on_accept(result); });
}

void seans_exchanger::on_accept(const boost::system::error_code& result)
{
    // Returning without start_accept is what ends the accept chain; the other paths below arm it
    // again unless a stop comes in between.
    if (receiving_stopped)
        return;
    // Done before the limit check, so ended connections do not count against connection_limit.
    reap_connections();
    if (result) {
        log(mt_warning, tr("Ошибка установления соединения для приема сеансов. Адрес удаленного "
                           "менеджера: %1:%2, код ошибки: %3, описание: %4")
                            .arg(QString::fromStdString(pending_peer.address().to_string()))
                            .arg(pending_peer.port())
                            .arg(result.value())
                            .arg(code_text(result)));
        platform::sleep_ms(accept_retry_ms);
        // The stop may have come during the sleep.
        if (!receiving_stopped)
            start_accept();
        return;
    }
    // Socket and address are copied out here because start_accept replaces the one and the next
    // accept overwrites the other.
    const auto socket = pending_socket;
    const asio::ip::address remote = pending_peer.address();
    const QString peer = QString::fromStdString(remote.to_string());
    // The is_v4 test must come first: to_v4 throws for an IPv6 address, which is simply refused
    // here.
    bool taken = remote.is_v4() && peer_confirmed(remote.to_v4().to_uint());
    {
        std::lock_guard<std::mutex> guard(connections_lock);
        taken = taken && connections.size() < connection_limit;
    }
    if (!taken) {
        log(mt_warning, tr("Отклонено соединение для приема сеансов: этому адресу подтверждение "
                           "не передавалось. Адрес удаленного менеджера: %1")
                            .arg(peer));
        boost::system::error_code ignored;
        socket->close(ignored);
        start_accept();
        return;
    }
    log(mt_detail,
        tr("Установлено соединение для приема сеансов. Адрес удаленного менеджера: %1").arg(peer));
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(tcp_receive_buffer), ignored);
    socket->set_option(asio::socket_base::send_buffer_size(tcp_send_buffer), ignored);
    platform::set_keepalive(socket->native_handle(), keepalive_idle_s, keepalive_interval_s,
                                keepalive_count);
    auto c = std::make_shared<connection>();
    c->socket = socket;
    c->peer = peer;
    {
        std::lock_guard<std::mutex> guard(connections_lock);
        connections.push_back(c);
        // The thread is started and stored under the lock, so neither reap_connections nor
        // close_connections can meet a listed connection whose thread member is not yet assigned.
        // The lambda's copy of c keeps the connection alive after it leaves the list.
        c->thread = std::thread([this, c] { receive_thread(c); });
    }
    start_accept();
}

// Joins the receive threads that have ended.
void seans_exchanger::reap_connections()
{
    std::lock_guard<std::mutex> guard(connections_lock);
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

// Threads that have ended but are not yet joined are left out, so the result can be smaller than
// the list.
std::size_t seans_exchanger::receive_thread_count() const
{
    std::lock_guard<std::mutex> guard(connections_lock);
    std::size_t n = 0;
    for (const auto& c : connections)
        if (!c->done)
            ++n;
    return n;
}

void seans_exchanger::close_connections()
{
    std::list<connection_ptr> all;
    {
        std::lock_guard<std::mutex> guard(connections_lock);
        // Taking the whole list out lets the waiting and joining below, which can last seconds,
        // run without connections_lock.
        all.swap(connections);
    }
    // The peer learns that nothing more is wanted; what it sent is read on meanwhile.
    const auto shut = [&all](tcp::socket::shutdown_type what) {
        for (const auto& c : all) {
            std::lock_guard<std::mutex> guard(c->lock);
            boost::system::error_code ignored;
            if (!c->closed)
                c->socket->shutdown(what, ignored);
        }
    };
    shut(tcp::socket::shutdown_send);
    // One deadline for all connections together: with 3000 ms, a first connection that uses up
    // 2900 leaves 100 for the others.
    const std::uint64_t end = platform::tick_ms() + drain_deadline_ms;
    for (const auto& c : all)
        while (!c->done && platform::tick_ms() < end)
            platform::sleep_ms(10);
    // Wakes threads still blocked in a read, so that the joins below can finish.
    shut(tcp::socket::shutdown_both);
    for (const auto& c : all)
        if (c->thread.joinable())
            c->thread.join();
}

// Runs on the connection's own thread; closing and setting closed under one lock keeps a
// concurrent stop from shutting down a descriptor already released.
void seans_exchanger::end_connection(connection& c)
{
    std::lock_guard<std::mutex> guard(c.lock);
    boost::system::error_code ignored;
    c.socket->close(ignored);
    c.closed = true;
}

// ---- receive threads ----

void seans_exchanger::receive_thread(connection_ptr c)
{
    unit_reader r;
    try {
        receive_units(*c, r);
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение в потоке приема сеансов от удаленного менеджера данных. "
                           "Описание: %1")
                            .arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        log(mt_warning,
            tr("Неизвестное исключение в потоке приема сеансов от удаленного менеджера данных"));
    }
    // A directory left here belongs to a session whose last unit never came, through a read error,
    // a stop or an exception. It is deleted in each case, but reported only if a file had been
    // stored and no stop is under way.
    if (!r.staging.isEmpty()) {
        if (r.files != 0 && !receiving_stopped)
            log(mt_warning, tr("Удален неполный сеанс, принятый от удаленного менеджера (ФСИ не "
                               "получен). Адрес удаленного менеджера: %1, каталог: %2")
                                .arg(c->peer, r.staging));
        QDir(r.staging).removeRecursively();
    }
    end_connection(*c);
    c->done = true;
}

// A unit is a 2-byte name length, the name, the fixed part, for a nonzero kind also a 2-byte
// length and queue name, then the data. With kind 0, a 5-byte name and 3 data bytes it takes 2 + 5
// + unit_fixed_size + 3 bytes. Returning ends the connection.
void seans_exchanger::receive_units(connection& c, unit_reader& r)
{
    // Reads exactly n bytes or fails. Zero bytes succeed without touching the socket, as for an
    // empty name. An error during a stop is expected and not logged.
    auto read = [this, &c](void* to, std::size_t n) {
        boost::system::error_code error;
        if (n != 0)
            asio::read(*c.socket, asio::buffer(to, n), error);
        if (error && receiving_stopped)
            return false;
        if (error) {
            log(mt_warning, tr("Ошибка при приеме сеанса от удаленного менеджера. Адрес "
                               "удаленного менеджера: %1. Код ошибки: %2, описание: %3")
                                .arg(c.peer)
                                .arg(error.value())
                                .arg(code_text(error)));
            return false;
        }
        return true;
    };
    std::uint8_t length[2];
    std::uint8_t fixed[exchange_codec_::unit_fixed_size];
    std::vector<std::uint8_t> name;
    std::vector<std::uint8_t> queue_name;
    for (;;) {
        // Stopping: a peer that sends nothing more within a moment is done with.
        if (receiving_stopped && !platform::readable_within(c.socket->native_handle(), drain_quiet_ms))
            return;
        if (!read(length, sizeof length))
            return;
        name.resize(exchange_codec::get_u16(length));
        if (!read(name.data(), name.size()) || !read(fixed, sizeof fixed))
            return;
        const exchange_codec_::unit_fixed unit = exchange_codec::decode_unit_fixed(fixed);
        if (unit.kind != 0) {
            if (!read(length, sizeof length))
                return;
            // The bytes still have to be consumed, or the data that follows would be read from the
            // wrong position.
            queue_name.resize(exchange_codec::get_u16(length));  // not used
            if (!read(queue_name.data(), queue_name.size()))
                return;
        }
        platform::filesystem_space space;
        // Checked before any data is read. Refusing leaves the data in the stream, where the next
        // unit can no longer be found, so the connection has to end. If the free space cannot be
        // determined, the unit is accepted.
        if (platform::filesystem_space_of(ExchangeDir.toStdString(), space) &&
            unit.size > space.free) {
            log(mt_warning, tr("Ошибка при приеме сеанса от удаленного менеджера. Адрес "
                               "удаленного менеджера: %1. Размер файла (%2 байт) больше "
                               "свободного места в каталоге %3; соединение закрыто")
                                .arg(c.peer)
                                .arg(unit.size)
                                .arg(ExchangeDir));
            return;
        }
        if (!receive_unit(r, name, unit, read))
            return;
    }
}

// Stores one unit's file and, for a nonzero kind, finishes the session. A bad name or a failed
// write still returns true, since the connection can go on with the next unit; false comes only
// from a failed read.
bool seans_exchanger::receive_unit(unit_reader& r,
                                   const std::vector<std::uint8_t>& name_bytes,
                                   const exchange_codec_::unit_fixed& unit,
                                   const std::function<bool(void*, std::size_t)>& read)
{
    QString name;
    const bool plain = name_validator_::is_received_plain_name(
        reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size(), name);
    // A rejected name is converted only for the log; EINVAL below keeps it from becoming a path.
    if (!plain)
        name = QString::fromUtf8(reinterpret_cast<const char*>(name_bytes.data()),
                                 static_cast<int>(name_bytes.size()));
    file_guard file;
    QString path;
    QByteArray path_8;
    int open_error = plain ? 0 : EINVAL;
    // The directory is made at a session's first usable unit. If that fails, staging stays empty
    // and the next unit tries again.
    if (open_error == 0 && r.staging.isEmpty())
        open_error = new_staging(r);
    if (open_error == 0) {
        path = r.staging + name;
        path_8 = path.toUtf8();
        // The limit is compared with the UTF-8 length in bytes, where a Cyrillic letter counts as
        // two.
        if (static_cast<std::size_t>(path_8.size()) > seans_::seans_file_info::fsi_path_max)
            open_error = ENAMETOOLONG;
        else
            open_error = platform::open_truncate(path_8.constData(), 0644, file.fd);
    }
    if (open_error != 0)
        log(mt_warning, tr("Ошибка сохранения сеанса, принятого от удаленного менеджера. Файл: "
                           "%1. Код ошибки: %2, контекст: 1")
                            .arg(name)
                            .arg(open_error));
    // The data is read to its end whatever happens to it, so the stream stays in step.
    int write_error = 0;
    std::uint64_t left = unit.size;
    if (r.piece.size() < std::min<std::uint64_t>(left, unit_piece))
        r.piece.resize(std::min<std::uint64_t>(left, unit_piece));
    while (left > 0) {
        // A unit of 2621440 bytes is read as 1048576, 1048576 and 524288.
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, unit_piece));
        // The partial file stays behind here; receive_thread removes it with its directory, and
        // file_guard closes the descriptor.
        if (!read(r.piece.data(), k))
            return false;
        // After the first failed write the rest is only read and dropped.
        if (file.fd >= 0 && write_error == 0)
            write_error = platform::write_all(file.fd, r.piece.data(), k, path_8.constData());
        left -= k;
    }
    // Noted before close, which resets fd to -1.
    const bool opened = file.fd >= 0;
    // Closed before the file is removed or handed to the archive.
    file.close();
    if (write_error != 0) {
        log(mt_warning, tr("Ошибка сохранения сеанса, принятого от удаленного менеджера. Файл: "
                           "%1. Код ошибки: %2, контекст: 2")
                            .arg(name)
                            .arg(write_error));
        platform::remove_file(path_8.constData());
    }
    const bool written = opened && write_error == 0;
    if (written)
        ++r.files;
    // Kind 0 means more files of the same session follow, so directory and count are kept.
    if (unit.kind == 0)
        return true;
    if (written) {
        hand_over(r, path_8, unit.queue_handle, name);
    } else if (!r.staging.isEmpty()) {
        log(mt_warning, tr("Удален неполный сеанс, принятый от удаленного менеджера (ФСИ не "
                           "сохранен). Каталог: %1")
                            .arg(r.staging));
        QDir(r.staging).removeRecursively();
    }
    // Ends this session: the next unit gets a new directory, and receive_thread will not delete
    // the one just handed over.
    r.staging.clear();
    r.files = 0;
    return true;
}

// Returns 0 with r.staging set, or EACCES whatever the cause. mkdir fails on an existing
// directory, so a repeated id leads to another attempt, up to staging_attempts.
int seans_exchanger::new_staging(unit_reader& r)
{
    for (int i = 0; i < staging_attempts; ++i) {
        // Joined without a separator, so ExchangeDir must already end in '/'.
        const QString dir = ExchangeDir + short_id();
        if (QDir().mkdir(dir)) {
            r.staging = dir + QLatin1Char('/');
            r.files = 0;
            return 0;
        }
        // With the parent gone no other name can succeed.
        if (!QFileInfo(ExchangeDir).isDir())
            break;
    }
    return EACCES;
}

void seans_exchanger::hand_over(unit_reader& r, const QByteArray& fsi_path,
                                std::uint64_t handle, const QString& name)
{
    seans_::seans_file_info info;
    info.fsi_path.assign(fsi_path.constData(), static_cast<std::size_t>(fsi_path.size()));
    info.return_code = 0;
    // An unknown handle leaves the session without a first queue (E_Separator).
    info.queue = queue_for_handle(handle);
    info.processed = false;
    info.external = true;
    auto s = std::make_shared<seans_as_file_::seans_as_file>(info);
    {
        std::lock_guard<std::mutex> guard(staging_lock);
        // Recorded before add_seans, so the directory is already listed when the archive gets the
        // session. The lock is needed because several receive threads can hand over at once.
        handed_staging.push_back(r.staging);
    }
    if (archive)
        archive->add_seans(s);
    log(mt_detail, tr("От удаленного менеджера принят и добавлен в архив сеанс: %1").arg(name));
}

// The archive moves a handed session's files away; its emptied directory goes then.
void seans_exchanger::remove_emptied_staging()
{
    std::lock_guard<std::mutex> guard(staging_lock);
    for (auto it = handed_staging.begin(); it != handed_staging.end();) {
        // rmdir succeeds only on an empty directory, so one that still holds files stays listed
        // for a later call. A directory that no longer exists is just dropped from the list.
        if (!QFileInfo::exists(*it) || QDir().rmdir(*it))
            it = handed_staging.erase(it);
        else
            ++it;
    }
}

}  // namespace seans_exchanger_
