/*
 * Runs both sides of the session exchange with other managers, each with its own lock, stopped
 * flag and start and stop pair. The receiving side has a UDP socket with a listening thread, and a
 * TCP acceptor served by a second thread that runs receive_service. The sending side has one UDP
 * socket, one thread and the list of connections to peers. A start that throws undoes itself
 * through the same function that the stop uses. The constructor only prepares and empties the
 * exchange directory; no thread runs until a side is started.
 */
#include "exchange/seans_exchanger.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "sessions/seans_keeper.h"

#include <QDir>
#include <QFileInfo>

#include <boost/asio/post.hpp>

#include <random>

namespace seans_exchanger_ {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr int tcp_receive_buffer = 20971520;

// Zero is drawn again, so the upper half of a queue handle is never zero. A fresh key for each
// object makes handles from an earlier run fail the check in queue_for_handle, short of a rare
// equal draw.
std::uint32_t random_run_key()
{
    std::random_device source;
    std::uint32_t key = 0;
    while (key == 0)
        key = source();
    return key;
}

// Five times periodsend, turned from seconds to milliseconds and capped at five minutes: 10 gives
// 50000, 60 gives 300000, and so does anything above. Zero gives 0, which makes each call refresh.
std::uint32_t refresh_period_for(std::uint16_t periodsend)
{
    return periodsend > 60 ? 300000u : std::uint32_t(periodsend) * 5000u;
}

}  // namespace

seans_exchanger::seans_exchanger(seans_exchanger_options o)
    : messages(std::move(o.messages)),
      archive(std::move(o.archive)),
      queues(std::move(o.queues)),
      special_outputs(std::move(o.special_outputs)),
      ExchangeDir(o.rootdir + QStringLiteral("/Temp/ExchangeDir/")),
      periodsend(o.periodsend),
      maxresiveseans(o.maxresiveseans),
      countconnections(o.countconnections),
      exchange_domain(o.exchange_domain),
      exchanger_id(o.exchange_domain.toUtf8().toStdString()),
      networks(std::move(o.networks)),
      remote_senders(o.remote_senders),
      refresh_period(refresh_period_for(o.periodsend)),
      run_key(random_run_key())
{
    // A directory that cannot be made does not fail the construction; dir_writable stays false and
    // retry_receiving_parts tries again.
    make_exchange_dir();
    sweep_exchange_dir();
    if (exchange_domain.isEmpty() || exchange_domain == QLatin1String("0"))
        log(mt_warning,
            tr("Для межменеджерного обмена задан домен по умолчанию ('%1'): сеансами с этим "
               "менеджером обменивается любой менеджер локальных сетей с тем же доменом")
                .arg(exchange_domain));
}

seans_exchanger::~seans_exchanger()
{
    // Each stop has its own try, so an exception from the receiving side neither leaves the
    // destructor nor skips the sending side.
    try {
        stop_exchange_get();
    } catch (...) {
    }
    try {
        stop_exchange_send();
    } catch (...) {
    }
}

void seans_exchanger::log(std::int32_t type, const QString& text) const
{
    if (messages)
        messages->add(type, text);
}

QString seans_exchanger::error_text(int code)
{
    return platform::error_text(code);
}

// The key fills the upper 32 bits and the position, counted from 1, the lower: key 0x12345678 and
// index 0 give 0x1234567800000001.
std::uint64_t seans_exchanger::queue_handle(std::size_t index) const
{
    return (std::uint64_t(run_key) << 32) | std::uint64_t(index + 1);
}

process_as_queue_::process_as_queue_basic* seans_exchanger::queue_for_handle(
    std::uint64_t handle) const
{
    // The handle may hold any value, so both halves are checked before indexing. With three queues
    // a lower half of 3 gives queues[2], while 0 and 4 give null. The pointer returned is still
    // owned by queues.
    if ((handle >> 32) != run_key)
        return nullptr;
    const std::uint64_t index = (handle & 0xffffffffu);
    if (index == 0 || index > queues.size())
        return nullptr;
    return queues[index - 1].get();
}

std::vector<remote_md_connection_::remote_md_connection_ptr> seans_exchanger::remote_managers()
    const
{
    // The copy lets the caller use the list without the lock and keeps its connection objects
    // alive meanwhile.
    std::lock_guard<std::mutex> guard(remotes_lock);
    return remote_list;
}

// ---- ExchangeDir ----

bool seans_exchanger::make_exchange_dir()
{
    QDir().mkpath(ExchangeDir);
    const QFileInfo info(ExchangeDir);
    // The result of mkpath is not used: the directory may exist already and still not be writable,
    // so its present state decides.
    const bool ok = info.isDir() && info.isWritable();
    dir_writable = ok;
    return ok;
}

// Files of sessions that a previous run received and never handed on.
void seans_exchanger::sweep_exchange_dir()
{
    QDir dir(ExchangeDir);
    const QFileInfoList left =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    int removed = 0;
    for (const QFileInfo& entry : left) {
        bool ok = false;
        // A link to a directory is removed as a link; following it would delete files outside the
        // exchange directory.
        if (entry.isDir() && !entry.isSymLink())
            ok = QDir(entry.absoluteFilePath()).removeRecursively();
        else
            ok = QFile::remove(entry.absoluteFilePath());
        if (ok)
            ++removed;
    }
    if (removed != 0)
        log(mt_warning, tr("Удалены остатки сеансов, принятых от удаленных менеджеров в прошлый "
                           "раз: %1. Каталог: %2")
                            .arg(removed)
                            .arg(ExchangeDir));
}

// ---- local networks ----

bool seans_exchanger::retrieve_udp_destinations()
{
    std::lock_guard<std::mutex> guard(destinations_lock);
    const std::uint64_t now = platform::tick_ms();
    if (refreshed && now - last_refresh < refresh_period)
        return true;
    // Set before the lookup, so a failed one also waits out the period before the next try. Calls
    // within the period return true without looking, so true does not promise that local_networks
    // holds anything.
    refreshed = true;
    last_refresh = now;
    local_networks.clear();
    std::vector<platform::ipv4_network> found;
    const int error = networks ? networks(found) : platform::local_ipv4_networks(found);
    if (error != 0) {
        log(mt_warning,
            tr("Невозможно провести обмен сеансами между менеджерами данных. Причина: ошибка "
               "вызова функции GetAdaptersInfo. Код ошибки: %1, описание ошибки: %2")
                .arg(error)
                .arg(error_text(error)));
        return false;
    }
    for (const auto& n : found) {
        if (local_networks.size() == local_network_limit)
            break;
        local_networks.push_back(n);
    }
    if (local_networks.empty()) {
        log(mt_warning, tr("Невозможно провести обмен сеансами между менеджерами данных: нет "
                           "активных сетевых интерфейсов или им не назначены IP-адреса"));
        return false;
    }
    return true;
}

// The two lists run parallel: broadcast[i] is where to send on network i, and own[i] is this
// machine's sending endpoint there.
std::vector<udp::endpoint> seans_exchanger::broadcast_table(std::vector<udp::endpoint>& own) const
{
    std::lock_guard<std::mutex> guard(destinations_lock);
    std::vector<udp::endpoint> broadcast;
    own.clear();
    for (const auto& n : local_networks) {
        broadcast.emplace_back(asio::ip::address_v4(n.broadcast()), exchange_get_port);
        own.emplace_back(asio::ip::address_v4(n.address), exchange_send_port);
    }
    return broadcast;
}

bool seans_exchanger::from_local_network(std::uint32_t source) const
{
    std::lock_guard<std::mutex> guard(destinations_lock);
    for (const auto& n : local_networks)
        if (n.holds(source))
            return true;
    return false;
}

bool seans_exchanger::is_own_address(std::uint32_t source) const
{
    std::lock_guard<std::mutex> guard(destinations_lock);
    for (const auto& n : local_networks)
        if (n.address == source)
            return true;
    return false;
}

// ---- receiving side ----

bool seans_exchanger::start_exchange_get()
{
    std::lock_guard<std::mutex> guard(receive_side_lock);
    if (!receiving_stopped)
        return false;
    try {
        // Cleared before anything can throw: stop_receiving returns at once while the flag is set,
        // so the cleanup after a failed start would do nothing.
        receiving_stopped = false;
        receive_service.restart();
        if (!listening_socket) {
            auto s = std::make_shared<udp::socket>(receive_service);
            s->open(udp::v4());
            // No address reuse: another process on the port could take the requests.
            s->bind(udp::endpoint(asio::ip::address_v4::any(), exchange_get_port));
            s->set_option(asio::socket_base::broadcast(true));
            s->non_blocking(true);
            listening_socket = s;
        }
        // Without this guard run() would return as soon as no handler was waiting, and the
        // acceptor thread would end.
        receive_work = std::make_unique<
            asio::executor_work_guard<asio::io_context::executor_type>>(
            receive_service.get_executor());
        acceptor_thread = std::thread([this] { receive_service.run(); });
        // Nothing runs on the acceptor thread yet, so the acceptor is made here; later
        // tries run there.
        open_acceptor();
        last_retry = platform::tick_ms();
        listening_thread = std::thread([this] { recv_udp_thread(); });
        // False here does not mean that nothing runs: the listening thread goes on without an
        // acceptor, and retry_receiving_parts can open one later.
        return acceptor_listening.load();
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение в функции seans_exchanger::start_exchange_get. Описание: %1")
                            .arg(QString::fromLocal8Bit(e.what())));
    }
    stop_receiving();
    return false;
}

void seans_exchanger::stop_exchange_get()
{
    std::lock_guard<std::mutex> guard(receive_side_lock);
    stop_receiving();
}

// Under the receiving-side lock.
void seans_exchanger::stop_receiving()
{
    if (receiving_stopped)
        return;
    try {
        // The flag comes first, so that the listening thread can end and be joined. Stopping the
        // service then ends run() on the acceptor thread. The sockets are closed after both joins,
        // when neither thread can still be using them.
        receiving_stopped = true;
        if (listening_thread.joinable())
            listening_thread.join();
        receive_work.reset();
        receive_service.stop();
        if (acceptor_thread.joinable())
            acceptor_thread.join();
        boost::system::error_code ignored;
        if (listening_socket)
            listening_socket->close(ignored);
        listening_socket.reset();
        if (acceptor)
            acceptor->close(ignored);
        acceptor.reset();
        acceptor_listening = false;
        if (pending_socket)
            pending_socket->close(ignored);
        pending_socket.reset();
        // Completions left queued by the stop run now and see the side stopped, so that a
        // later start does not meet them.
        receive_service.restart();
        receive_service.poll();
        close_connections();
        remove_emptied_staging();
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение в функции seans_exchanger::stop_exchange_get. Описание: %1")
                            .arg(QString::fromLocal8Bit(e.what())));
    }
}

// Each step runs only if those before it succeeded, so the first error is the one logged. The
// member is set at the very end, so a failure leaves no half-open acceptor behind.
void seans_exchanger::open_acceptor()
{
    auto a = std::make_shared<tcp::acceptor>(receive_service);
    boost::system::error_code error;
    a->open(tcp::v4(), error);
    if (!error)
        a->set_option(asio::socket_base::reuse_address(true), error);
    if (!error) {
        // Inherited by accepted connections; the system may grant less.
        boost::system::error_code ignored;
        // Set before listening, because TCP settles its window scale in the handshake, too early
        // for a size set after the accept.
        a->set_option(asio::socket_base::receive_buffer_size(tcp_receive_buffer), ignored);
        a->bind(tcp::endpoint(asio::ip::address_v4::any(), exchange_get_port), error);
    }
    if (!error)
        a->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        log(mt_warning, tr("Ошибка создания приемного сокета для межменеджерного обмена. Код "
                           "ошибки: %1, описание: %2")
                            .arg(error.value())
                            .arg(error_text(error.value())));
        return;
    }
    boost::system::error_code ignored;
    a->set_option(asio::socket_base::reuse_address(true), ignored);
    asio::socket_base::receive_buffer_size granted;
    a->get_option(granted, ignored);
    const tcp::endpoint local = a->local_endpoint(ignored);
    log(mt_detail, tr("Создан acceptor: адрес %1, порт %2")
                       .arg(QString::fromStdString(local.address().to_string()))
                       .arg(local.port()));
    log(mt_detail, tr("Буфер приема соединений межменеджерного обмена: %1 байт").arg(granted.value()));
    acceptor = a;
    acceptor_listening = true;
    start_accept();
}

// Once per refresh period while a part of the receiving side is missing.
void seans_exchanger::retry_receiving_parts()
{
    if (receiving_ready())
        return;
    const std::uint64_t now = platform::tick_ms();
    if (now - last_retry < refresh_period)
        return;
    last_retry = now;
    if (!dir_writable)
        make_exchange_dir();
    if (!acceptor_listening)
        asio::post(receive_service, [this] {
            // Checked again because the side may have stopped, or an earlier posted try succeeded,
            // between the post and this run. When stop_receiving polls the leftovers, this opens
            // nothing.
            if (!receiving_stopped && !acceptor_listening)
                open_acceptor();
        });
}

// ---- sending side ----

bool seans_exchanger::start_exchange_send()
{
    std::lock_guard<std::mutex> guard(send_side_lock);
    if (!sending_stopped)
        return false;
    try {
        sending_stopped = false;
        send_service.restart();
        if (!offering_socket) {
            auto s = std::make_shared<udp::socket>(send_service);
            s->open(udp::v4());
            s->bind(udp::endpoint(asio::ip::address_v4::any(), exchange_send_port));
            s->set_option(asio::socket_base::broadcast(true));
            // Every waiting confirmation is read, none waited for.
            s->non_blocking(true);
            // Kept only once fully set up; if a step above throws, the member stays empty and the
            // next start makes a new socket.
            offering_socket = s;
        }
        offering_thread = std::thread([this] { send_udp_thread(); });
        return true;
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение в функции seans_exchanger::start_exchange_send. Описание: %1")
                            .arg(QString::fromLocal8Bit(e.what())));
    }
    stop_sending();
    return false;
}

void seans_exchanger::stop_exchange_send()
{
    std::lock_guard<std::mutex> guard(send_side_lock);
    stop_sending();
}

// Under the sending-side lock.
void seans_exchanger::stop_sending()
{
    if (sending_stopped)
        return;
    try {
        {
            // Taking the lock that wait_sending holds while it checks the flag keeps the notify
            // from falling between its check and its wait.
            std::lock_guard<std::mutex> wait_guard(send_wait_lock);
            sending_stopped = true;
        }
        send_wake.notify_all();
        if (offering_thread.joinable())
            offering_thread.join();
        boost::system::error_code ignored;
        if (offering_socket)
            offering_socket->close(ignored);
        offering_socket.reset();
        std::vector<remote_md_connection_::remote_md_connection_ptr> released;
        {
            // The list is emptied under the lock but released after it: destroying a connection
            // object joins its threads, which may wait 2000 ms for acknowledgements, and
            // remote_managers would be blocked meanwhile.
            std::lock_guard<std::mutex> remotes_guard(remotes_lock);
            released.swap(remote_list);
        }
        released.clear();
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение в функции seans_exchanger::stop_exchange_send. Описание: %1")
                            .arg(QString::fromLocal8Bit(e.what())));
    }
}

bool seans_exchanger::wait_sending(std::uint64_t ms)
{
    std::unique_lock<std::mutex> guard(send_wait_lock);
    // True after the full wait, false as soon as sending is stopped, at once if it already was.
    // The predicate makes a chance wake-up go on waiting.
    return !send_wake.wait_for(guard, std::chrono::milliseconds(ms),
                               [this] { return sending_stopped.load(); });
}

}  // namespace seans_exchanger_
