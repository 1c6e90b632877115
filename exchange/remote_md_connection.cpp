/*
 * Moves sessions from local queues to one peer over a fixed set of TCP connections, each with its
 * own slot and sending thread. add_request connects the slots that are due and lists the request;
 * a sending thread takes it, builds each session's unit and writes it. A written session waits in
 * its slot's in_flight until the socket's count of unacknowledged bytes shows that the peer has
 * it; if the connection goes first, the session returns to its queue. The mutex covers the request
 * list and the descriptors and is not held during a write.
 */
#include "exchange/remote_md_connection.h"

#include "exchange/exchange_error.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/socket_options.h"
#include "platform/stream_socket.h"
#include "platform/stream_write.h"
#include "sessions/seans.h"
#include "sessions/seans_keeper.h"

#include <boost/asio/ip/address_v4.hpp>

#include <cerrno>
#include <cstdint>

namespace remote_md_connection_ {

namespace {

constexpr std::uint64_t idle_step_ms = 100;
// What a connection that ends still gets acknowledged within this counts as delivered.
constexpr std::uint64_t settle_grace_ms = 2000;
// The end of a session whose write failed: never acknowledged.
constexpr std::uint64_t cut_short = UINT64_MAX;

QString what_text(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

// The slots are made once and never resized, so a thread can keep a reference to its slot. A
// periodsend of 10 gives a reconnect period of 10000 ms.
remote_md_connection::remote_md_connection(remote_md_connection_options o)
    : messages(std::move(o.messages)),
      archive(std::move(o.archive)),
      queues(std::move(o.queues)),
      special_outputs(std::move(o.special_outputs)),
      address(o.remote_address),
      countconnections(o.countconnections),
      reconnect_period_ms(std::uint64_t(o.periodsend) * 1000),
      slots(o.countconnections)
{
    threads.reserve(slots.size());
    for (std::size_t i = 0; o.senders && i < slots.size(); ++i)
        threads.emplace_back([this, i] { send_thread(i); });
}

remote_md_connection::~remote_md_connection()
{
    {
        // Under the lock, wait_ms cannot miss the stop, connect_slots cannot fill a slot after
        // this pass, and drop_connection cannot close a descriptor during its shutdown. Closing
        // waits for the join, because the threads still settle their last sessions on these
        // sockets.
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        for (const slot& sl : slots)
            platform::shutdown_socket(sl.fd);
    }
    wake.notify_all();
    for (std::thread& t : threads)
        if (t.joinable())
            t.join();
    for (slot& sl : slots) {
        platform::close_socket(sl.fd);
        sl.fd = -1;
    }
}

void remote_md_connection::log(std::int32_t type, const QString& text) const
{
    if (messages)
        messages->add(type, text);
}

QString remote_md_connection::address_text() const
{
    return QString::fromStdString(boost::asio::ip::address_v4(address).to_string());
}

std::size_t remote_md_connection::pending_requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requests.size();
}

std::size_t remote_md_connection::connected_slots() const
{
    std::lock_guard<std::mutex> guard(lock);
    std::size_t n = 0;
    for (const slot& sl : slots)
        n += sl.fd >= 0 ? 1 : 0;
    return n;
}

// Needs the lock. The first attempt is free of the period; later ones count from the last: with
// 10000 ms and an attempt at tick 50000, the slot is due at 60000, not at 59999.
bool remote_md_connection::due(const slot& sl) const
{
    return sl.fd < 0 && !sl.connecting &&
           (!sl.tried || platform::tick_ms() - sl.last_attempt >= reconnect_period_ms);
}

// ---- requests ----

void remote_md_connection::add_request(const queue_for_exchange_ptr& request)
{
    if (!request || !request->q_)
        return;
    try {
        std::vector<std::size_t> which;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (std::size_t i = 0; i < slots.size() && !stop; ++i)
                if (due(slots[i]))
                    which.push_back(i);
        }
        // Runs without the lock, because connecting may take seconds and the sending threads need
        // the lock to take requests.
        connect_slots(which);
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stop)
                return;
            bool connected = false;
            for (const slot& sl : slots)
                connected = connected || sl.fd >= 0;
            // Without a connection the request is not kept and nothing is logged; the queue has to
            // be offered again.
            if (!connected)
                return;
            bool replaced = false;
            for (auto& r : requests)
                if (r.request->q_ == request->q_) {
                    // The new request keeps the old one's place in line but brings its own count
                    // and handle: a pending 5 followed by an offer of 3 sends at most 3, not 8.
                    // The current serials admit it to the connections open now.
                    r = {request, serials};
                    replaced = true;
                    break;
                }
            if (!replaced)
                requests.push_back({request, serials});
        }
        wake.notify_all();
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при добавлении в очередь заявки на отправку сеансов. Адрес "
                           "удаленного менеджера: %1. Очередь: %2. Описание: %3")
                            .arg(address_text(), request->q_->name(), what_text(e)));
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при добавлении в очередь заявки на отправку "
                           "сеансов. Адрес удаленного менеджера: %1. Очередь: %2")
                            .arg(address_text(), request->q_->name()));
    }
}

queue_for_exchange_ptr remote_md_connection::take_request()
{
    return take_guarded([this]() -> queue_for_exchange_ptr {
        if (requests.empty())
            return nullptr;
        queue_for_exchange_ptr r = requests.front().request;
        requests.pop_front();
        return r;
    });
}

queue_for_exchange_ptr remote_md_connection::take_request_for(std::size_t index)
{
    return take_guarded([this, index]() -> queue_for_exchange_ptr {
        const std::uint64_t serial = slots[index].serial;
        // The list runs oldest first, so the first match is the oldest one allowed. A request
        // stamped 4 fits connections 3 and 4 but not 5, which was opened after it was queued.
        for (auto it = requests.begin(); it != requests.end(); ++it)
            if (serial <= it->newest) {
                queue_for_exchange_ptr r = it->request;
                requests.erase(it);
                return r;
            }
        return nullptr;
    });
}

// An exception releases the guard before the handlers run, so the log is written without the lock,
// and the caller sees the same null as for an empty list.
queue_for_exchange_ptr remote_md_connection::take_guarded(
    const std::function<queue_for_exchange_ptr()>& take)
{
    try {
        std::lock_guard<std::mutex> guard(lock);
        return take();
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при попытке получить сеансs для отправки удаленному "
                           "менеджеру. Контекст: получение из внутренней очереди. Описание: %1")
                            .arg(what_text(e)));
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при попытке получить сеансs для отправки "
                           "удаленному менеджеру. Контекст: получение из внутренней очереди"));
    }
    return nullptr;
}

// Serials only grow, so once the connections up to newest are gone, no later one can take the
// request. With newest 2 and only connection 3 open, it is removed. The caller gets the removed
// ones back to log them outside the lock.
std::vector<queue_for_exchange_ptr> remote_md_connection::drop_stranded_requests()
{
    std::vector<queue_for_exchange_ptr> dropped;
    for (auto it = requests.begin(); it != requests.end();) {
        bool open = false;
        for (const slot& sl : slots)
            open = open || (sl.fd >= 0 && sl.serial <= it->newest);
        if (open) {
            ++it;
            continue;
        }
        dropped.push_back(it->request);
        it = requests.erase(it);
    }
    return dropped;
}

// ---- connections ----

void remote_md_connection::connect_slots(const std::vector<std::size_t>& which)
{
    if (which.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (std::size_t i : which) {
            slots[i].connecting = true;
            slots[i].tried = true;
            slots[i].last_attempt = platform::tick_ms();
        }
    }
    std::vector<int> fds(which.size(), -1);
    std::vector<int> results;
    platform::connect_all(address, port, connect_timeout_ms, fds, results);
    for (std::size_t k = 0; k < which.size(); ++k) {
        if (fds[k] >= 0) {
            // Done before the descriptor reaches the slot, so the thread's first write already
            // finds the buffers and timeout set up.
            set_up_socket(fds[k]);
            log(mt_detail, tr("Установлено соединение для передачи сеансов. Адрес удаленного "
                              "менеджера: %1")
                               .arg(address_text()));
        } else {
            log(mt_warning, tr("Ошибка установления соединения для передачи сеансов. Адрес "
                               "удаленного менеджера: %1. Код ошибки: %2")
                                .arg(address_text())
                                .arg(results[k]));
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        for (std::size_t k = 0; k < which.size(); ++k) {
            slot& sl = slots[which[k]];
            sl.connecting = false;
            sl.last_attempt = platform::tick_ms();  // the period counts from the attempt's end
            // A connection that completes after the stop is closed here, since the destructor's
            // shutdown pass will not come to it.
            if (stop) {
                platform::close_socket(fds[k]);
                continue;
            }
            sl.fd = fds[k];
            // Only a success uses up a number: with serials at 2, two new connections become 3 and
            // 4, while a failed slot keeps its old serial.
            sl.serial = fds[k] >= 0 ? ++serials : sl.serial;
            sl.written_bytes = 0;
        }
    }
    wake.notify_all();
}

void remote_md_connection::set_up_socket(int fd)
{
    platform::set_receive_buffer(fd, receive_buffer_bytes);
    platform::set_send_buffer(fd, send_buffer_bytes);
    platform::set_user_timeout(fd, user_timeout_ms);
    int granted = 0;
    // Linux reports twice the size that was set, hence the halving: a reported 425984 is logged as
    // 212992, and only because that is less than was requested.
    if (platform::send_buffer(fd, granted) == 0 && granted / 2 < send_buffer_bytes)
        log(mt_detail, tr("Буфер отправки соединения для передачи сеансов: %1 байт (запрошено "
                          "%2). Адрес удаленного менеджера: %3")
                           .arg(granted / 2)
                           .arg(send_buffer_bytes)
                           .arg(address_text()));
}

// Finds what the peer has by subtraction: 1000 bytes written with 300 outstanding gives 700, so
// sessions ending at 400 and 700 are settled and one ending at 1000 stays. If the socket cannot be
// queried, no session is deleted.
void remote_md_connection::settle(slot& sl, int fd)
{
    if (sl.in_flight.empty())
        return;
    std::size_t outstanding = 0;
    if (platform::unacknowledged(fd, outstanding) != 0)
        return;
    // A failed write may leave bytes in the socket that written_bytes does not count, so
    // outstanding can be the larger. Without the clamp the unsigned difference would wrap and
    // settle sessions that never arrived.
    const std::uint64_t acknowledged =
        sl.written_bytes > outstanding ? sl.written_bytes - outstanding : 0;
    while (!sl.in_flight.empty() && sl.in_flight.front().end <= acknowledged) {
        written w = std::move(sl.in_flight.front());
        sl.in_flight.pop_front();
        if (archive)
            archive->put_to_delete(w.s);
        log(mt_detail, tr("Сеанс передан удаленному менеджеру: %1").arg(w.name));
        w.q->count_exchange_sent();
    }
}

// Runs on the slot's own thread. Settling first deletes the sessions acknowledged meanwhile, which
// would otherwise go back to their queues and be sent twice.
void remote_md_connection::drop_connection(std::size_t index, int fd)
{
    slot& sl = slots[index];
    settle(sl, fd);
    // What goes back to its queue must not reach the peer later: unacknowledged bytes
    // are dropped with a reset before the sessions go back.
    std::size_t outstanding = 0;
    const bool unsent = platform::unacknowledged(fd, outstanding) != 0 || outstanding > 0;
    std::vector<queue_for_exchange_ptr> dropped;
    {
        // The descriptor is closed and cleared in one locked step, so the destructor cannot shut
        // down a number that the system has since given to another file.
        std::lock_guard<std::mutex> guard(lock);
        if (unsent)
            platform::abort_socket(sl.fd);
        else
            platform::close_socket(sl.fd);
        sl.fd = -1;
        sl.written_bytes = 0;
        if (!stop)
            dropped = drop_stranded_requests();
    }
    while (!sl.in_flight.empty()) {
        written w = std::move(sl.in_flight.front());
        sl.in_flight.pop_front();
        w.q->before_ext(w.s);
    }
    for (const auto& r : dropped)
        log(mt_detail, tr("Заявка на отправку сеансов снята: соединение, открытое при ее приеме, "
                          "разорвано. Адрес удаленного менеджера: %1. Очередь: %2")
                           .arg(address_text(), r->q_->name()));
}

// The destructor sets the flag under this same lock, so its notify cannot fall between the check
// and the wait. Any notify ends the wait early, even one meant for another slot; callers return
// and look at the state again.
void remote_md_connection::wait_ms(std::uint64_t ms)
{
    std::unique_lock<std::mutex> guard(lock);
    if (!stop)
        wake.wait_for(guard, std::chrono::milliseconds(ms));
}

// ---- sending threads ----

void remote_md_connection::send_thread(std::size_t index)
{
    unit_builder units(special_outputs);
    while (!stop) {
        // An exception ends the cycle, not the thread; the pause keeps a lasting failure from
        // flooding the log.
        try {
            send_cycle(index, units);
        } catch (const std::exception& e) {
            log(mt_warning, tr("Исключение в потоке отправки сеансов удаленному менеджеру. Адрес "
                               "удаленного менеджера: %1. Описание: %2")
                                .arg(address_text(), what_text(e)));
            platform::sleep_ms(idle_step_ms);
        } catch (...) {
            log(mt_warning, tr("Неизвестное исключение в потоке отправки сеансов удаленному "
                               "менеджеру. Адрес удаленного менеджера: %1")
                                .arg(address_text()));
            platform::sleep_ms(idle_step_ms);
        }
    }
    units.done();
    slot& sl = slots[index];
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        fd = sl.fd;
    }
    if (fd < 0)
        return;
    settle_within(sl, fd, settle_grace_ms);
    drop_connection(index, fd);
}

void remote_md_connection::settle_within(slot& sl, int fd, std::uint64_t ms)
{
    // The stop may have shut the socket down, so only an error tells that the peer is gone.
    const std::uint64_t end = platform::tick_ms() + ms;
    // Settles at least once, then about every 10 ms. A cut_short entry at the front means that the
    // whole sessions before it are already settled, so waiting longer gains nothing.
    for (;;) {
        settle(sl, fd);
        // A write that was cut short is never acknowledged whole.
        if (sl.in_flight.empty() || sl.in_flight.front().end == cut_short ||
            platform::tick_ms() >= end || platform::pending_error(fd) != 0)
            break;
        platform::sleep_ms(10);
    }
}

void remote_md_connection::send_cycle(std::size_t index, unit_builder& units)
{
    slot& sl = slots[index];
    int fd = -1;
    {
        // The copy stays valid after the lock is released, since a connected slot is closed by its
        // own thread until the destructor has joined it.
        std::lock_guard<std::mutex> guard(lock);
        fd = sl.fd;
    }
    // A closed slot is connected again by the next request (add_request).
    if (fd < 0) {
        wait_ms(idle_step_ms);
        return;
    }
    settle(sl, fd);
    // A peer that ends the connection (at its stop) still reads what it was sent.
    if (platform::connection_state(fd, 0) != 0) {
        settle_within(sl, fd, settle_grace_ms);
        drop_connection(index, fd);
        return;
    }
    // The request is off the list from here on; if serve ends early, the rest of its count is not
    // put back.
    const queue_for_exchange_ptr request = take_request_for(index);
    if (!request) {
        wait_ms(idle_step_ms);
        return;
    }
    // A write that the stop cut short leaves the connection to the stop's grace.
    if (!serve(index, fd, *request, units) && !stop) {
        settle_within(sl, fd, settle_grace_ms);
        drop_connection(index, fd);
    }
}

// The count goes down only for sessions written whole. With a count of 2 and a second session that
// cannot be prepared, the first and third go out and the second is diverted. An empty queue ends
// the request early with true.
bool remote_md_connection::serve(std::size_t index, int fd, const queue_for_exchange& request,
                                 unit_builder& units)
{
    std::uint16_t count = request.count;
    while (count > 0 && !stop) {
        // The peer ended its side: it takes no more sessions on this connection.
        if (platform::connection_state(fd, 0) != 0)
            return false;
        const seans_::seans_ptr s = request.q_->get_unprocessed_ext();
        if (!s)
            return true;
        try {
            const QByteArray queue_name = request.q_->name().toUtf8();
            if (!units.build(s, request.queue_handle,
                             std::string(queue_name.constData(), std::size_t(queue_name.size())),
                             stop)) {
                // No byte of the session was written, so it goes back to its queue and the
                // connection stays usable, hence true.
                units.done();
                request.q_->before_ext(s);
                return true;
            }
        } catch (const exchange_error& e) {
            units.done();
            log(mt_warning, e.text);
            // A diversion that moves nothing keeps the session in its archive slot.
            if (archive)
                archive->divert_or_keep(e.target, s, seans_keeper_::after_divert::release);
            else if (e.target)
                e.target->push_seans(s);
            continue;
        }
        if (!send_one(index, fd, request, s, units))
            return false;
        --count;
    }
    return true;
}

// A session's end is the running total of its connection: units of 400 and 300 bytes end at 400
// and 700, the marks that settle compares with.
bool remote_md_connection::send_one(std::size_t index, int fd, const queue_for_exchange& request,
                                    const seans_::seans_ptr& s, unit_builder& units)
{
    slot& sl = slots[index];
    const int e = platform::write_gathered(fd, units.pieces());
    const std::uint64_t total = units.total();
    const QString name = units.sent_name();
    units.done();
    if (e != 0) {
        log(mt_warning, tr("Ошибка при передаче сеанса удаленному менеджеру. Сеанс помещен обратно "
                           "в очередь. Объект: %1. Код ошибки: %2, описание: %3")
                            .arg(s->get_fsi_path())
                            .arg(e)
                            .arg(platform::error_text(e)));
        // Given back with the unacknowledged ones once the connection is reset.
        sl.in_flight.push_back({s, request.q_, cut_short, name});
        // The peer may now hold part of a unit, so no other unit can follow on this connection;
        // false leads to drop_connection.
        return false;
    }
    sl.written_bytes += total;
    sl.in_flight.push_back({s, request.q_, sl.written_bytes, name});
    settle(sl, fd);
    return true;
}

}  // namespace remote_md_connection_
