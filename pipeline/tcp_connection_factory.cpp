/*
 * Accepts module connections on two loopback ports, one per direction, and keeps the sessions in
 * one list for each. A single I/O thread runs the accept completions: a completion starts the
 * accepted session, bounds the number of pending ones and issues the next accept. Refusals arrive
 * on the connections' own threads, are spaced out there and then posted to the I/O thread, which
 * drops the session from its list. Each list has its own lock, pause_lock covers the refusal times
 * and the timed waits, and stopping cuts those waits short.
 */
#include "pipeline/tcp_connection_factory.h"

#include "platform/clock.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <vector>

namespace tcp_connection_factory_ {

namespace {

// Takes the lock itself, so the caller must not hold it.
template <typename Session>
std::size_t count_registered(std::mutex& lock, const std::list<std::shared_ptr<Session>>& list)
{
    std::lock_guard<std::mutex> g(lock);
    std::size_t n = 0;
    for (const auto& s : list)
        if (s && s->is_registered()) ++n;
    return n;
}

// Expects the list lock to be held. The accept handler still owns the session, so erasing the
// entry does not run its destructor under the lock.
template <typename Session>
void remove_entry(std::list<std::shared_ptr<Session>>& list, const basic_session* session)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == session) {
            list.erase(it);
            return;
        }
}

template <typename Session>
void remove_finished(std::mutex& lock, std::list<std::shared_ptr<Session>>& list)
{
    // Declared before the guard and so destroyed after it: session destructors close connections
    // and release threads, which must not happen with the list locked.
    std::list<std::shared_ptr<Session>> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> g(lock);
    for (auto it = list.begin(); it != list.end();) {
        if (!*it || (*it)->is_finished()) {
            // Taken before the splice, after which the iterator belongs to dropped. With A, B, C
            // and B finished, B moves over and the loop goes on at C.
            auto next = std::next(it);
            dropped.splice(dropped.end(), list, it);
            it = next;
        } else {
            ++it;
        }
    }
}

}  // namespace

tcp_connection_factory::tcp_connection_factory(message_keeper_::message_keeper_ptr messages_,
                                               const queue_list* queues_)
    : messages(std::move(messages_)),
      queues(queues_),
      io(std::make_shared<boost::asio::io_context>()),
      write_port(process_as_queue_::module_write_port),
      read_port(process_as_queue_::module_read_port),
      write_acceptor(*io),
      read_acceptor(*io)
{
    // Both ports are opened before the thread exists, so a port that cannot be bound throws out of
    // the constructor with no thread to clean up.
    open_acceptor(write_acceptor, write_port);
    open_acceptor(read_acceptor, read_port);
    {
        std::lock_guard<std::mutex> g(write_sessions_lock);
        accept_next_w();
    }
    {
        std::lock_guard<std::mutex> g(read_sessions_lock);
        accept_next_r();
    }
    // Keeps run() from returning in moments when no accept is outstanding, such as after a failed
    // one.
    work = std::make_shared<work_guard>(io->get_executor());
    io_thread = std::make_shared<std::thread>([this] { io->run(); });
}

tcp_connection_factory::~tcp_connection_factory()
{
    {
        std::lock_guard<std::mutex> g(pause_lock);
        // Set under pause_lock so that a waiter cannot test the flag, miss the notification and
        // then sleep out its full pause.
        stopping = true;
    }
    pause_wake.notify_all();
    work.reset();
    io->stop();
    if (io_thread && io_thread->joinable()) io_thread->join();
    boost::system::error_code ignored;
    write_acceptor.close(ignored);
    read_acceptor.close(ignored);

    // The lists are emptied first and the sessions aborted without the locks, because a
    // connection's thread in the middle of a refusal may need the list lock in bound_pending_now.
    std::list<w_session_ptr> writers;
    std::list<r_session_ptr> readers;
    {
        std::lock_guard<std::mutex> g(write_sessions_lock);
        writers.swap(write_sessions);
    }
    {
        std::lock_guard<std::mutex> g(read_sessions_lock);
        readers.swap(read_sessions);
    }
    for (const auto& s : writers)
        if (s) s->abort();
    for (const auto& s : readers)
        if (s) s->abort();
    // Completions still queued (cancelled accepts, refusals) see stopping and
    // let go of their sessions.
    io->restart();
    // After the stop, poll would return at once without the restart. It runs what is ready on this
    // thread and does not block.
    io->poll();
}

void tcp_connection_factory::open_acceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                           std::uint16_t port)
{
    // Handler modules are local: loopback only.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol());
    // Must precede bind to have an effect there: it lets a restarted manager take the port while
    // old connections still linger in TIME_WAIT.
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(boost::asio::socket_base::max_listen_connections);
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

// Both run with their list lock held.
void tcp_connection_factory::accept_next_w()
{
    // The session exists before its connection does, since the accept needs its socket, so the
    // list also holds an entry that is still waiting. The handler shares ownership of it but
    // captures this as a plain pointer; the destructor therefore joins the I/O thread and drains
    // the queue before the members go.
    auto session = std::make_shared<w_session>(messages, queues, io);
    session->set_hello_timeout_ms(hello_timeout_ms);
    write_sessions.push_back(session);
    write_acceptor.async_accept(session->socket(),
                                [this, session](const boost::system::error_code& ec) {
                                    handle_accept_w(session, ec);
                                });
}

void tcp_connection_factory::accept_next_r()
{
    auto session = std::make_shared<r_session>(messages, queues, io);
    session->set_hello_timeout_ms(hello_timeout_ms);
    read_sessions.push_back(session);
    read_acceptor.async_accept(session->socket(),
                               [this, session](const boost::system::error_code& ec) {
                                   handle_accept_r(session, ec);
                               });
}

basic_session::refusal_hook tcp_connection_factory::refusal(bool writer)
{
    // Runs on the connection's thread, which the factory waits for before it ends;
    // the list belongs to the I/O thread.
    return [this, writer](const basic_session_ptr& session, bool spoke) {
        // Only a connection that spoke is held back; the others go straight to removal.
        if (spoke) {
            // A connection refused after the last accept counts against the bound too.
            bound_pending_now(writer);
            space_refusal(writer, *session);
        }
        // A weak pointer keeps the queued task from prolonging the session's life; if it is gone
        // by then, there is nothing to remove.
        std::weak_ptr<basic_session> weak = session;
        boost::asio::post(*io, [this, writer, weak] {
            if (writer)
                refused_w(weak);
            else
                refused_r(weak);
        });
    };
}

void tcp_connection_factory::handle_accept_w(const w_session_ptr& session,
                                             const boost::system::error_code& ec)
{
    assert(session && "the_w_session");
    if (stopping) return;
    std::unique_lock<std::mutex> g(write_sessions_lock);
    try {
        if (ec) {
            log_accept_error(1, ec);
            remove_entry(write_sessions, session.get());
            // The pause runs unlocked, otherwise the counts, the collector and refusals would
            // block on this list for its whole length.
            g.unlock();
            pause_accepts();
            g.lock();
        } else {
            // Both calls run with the list lock held, which bound_pending relies on.
            session->begin(refusal(true));
            bound_pending(true, write_sessions);
        }
    } catch (...) {
        log_exception();
    }
    // Kept apart from the block above so that an exception there does not break the chain of
    // accepts. stopping is tested again because it may have been set during the pause.
    try {
        if (!stopping) accept_next_w();
    } catch (...) {
        log_exception();
    }
}

// Same course as handle_accept_w, on the read list and with context 2 in the log.
void tcp_connection_factory::handle_accept_r(const r_session_ptr& session,
                                             const boost::system::error_code& ec)
{
    assert(session && "the_r_session");
    if (stopping) return;
    std::unique_lock<std::mutex> g(read_sessions_lock);
    try {
        if (ec) {
            log_accept_error(2, ec);
            remove_entry(read_sessions, session.get());
            g.unlock();
            pause_accepts();
            g.lock();
        } else {
            session->begin(refusal(false));
            bound_pending(false, read_sessions);
        }
    } catch (...) {
        log_exception();
    }
    try {
        if (!stopping) accept_next_r();
    } catch (...) {
        log_exception();
    }
}

void tcp_connection_factory::refused_w(const std::weak_ptr<basic_session>& weak)
{
    if (stopping) return;
    // Stays null if the collector has already removed the entry. Otherwise it takes over the
    // list's reference, and the last one is released only after the guard is gone.
    w_session_ptr dropped;  // destroyed outside the lock
    if (auto session = weak.lock()) {
        std::lock_guard<std::mutex> g(write_sessions_lock);
        for (auto it = write_sessions.begin(); it != write_sessions.end(); ++it)
            if (it->get() == session.get()) {
                dropped = *it;
                write_sessions.erase(it);
                break;
            }
    }
    dropped.reset();
}

void tcp_connection_factory::refused_r(const std::weak_ptr<basic_session>& weak)
{
    if (stopping) return;
    r_session_ptr dropped;
    if (auto session = weak.lock()) {
        std::lock_guard<std::mutex> g(read_sessions_lock);
        for (auto it = read_sessions.begin(); it != read_sessions.end(); ++it)
            if (it->get() == session.get()) {
                dropped = *it;
                read_sessions.erase(it);
                break;
            }
    }
    dropped.reset();
}

// For callers without the list lock, such as the refusal hook; the accept handlers already hold it
// and call bound_pending directly.
void tcp_connection_factory::bound_pending_now(bool writer)
{
    if (writer) {
        std::lock_guard<std::mutex> g(write_sessions_lock);
        bound_pending(true, write_sessions);
    } else {
        std::lock_guard<std::mutex> g(read_sessions_lock);
        bound_pending(false, read_sessions);
    }
}

void tcp_connection_factory::space_refusal(bool writer, const basic_session& session)
{
    std::unique_lock<std::mutex> g(pause_lock);
    std::uint64_t& next = writer ? next_write_refusal : next_read_refusal;
    const std::uint64_t now = platform::tick_ms();
    // Each refusal books the next free time of its direction. With a pause of 1000 and nothing
    // booked, one at 5000 waits 0 and books up to 6000; one at 5200 then waits 800 and books up to
    // 7000; one at 5300 waits 1700.
    const std::uint64_t at = std::max(now, next);
    next = at + refusal_pause.load();
    // The wait releases pause_lock, so other refusals can book meanwhile. A stop of the factory or
    // of this session ends it early, but the booked time stays taken.
    pause_wake.wait_for(g, std::chrono::milliseconds(at - now),
                        [&] { return stopping.load() || session.stop_requested.load(); });
}

// Needs the list lock: it keeps the raw pointers valid and guards the totals and log times of that
// direction.
template <typename Session>
void tcp_connection_factory::bound_pending(bool writer, std::list<std::shared_ptr<Session>>& list)
{
    std::vector<basic_session*> pending;
    for (const auto& s : list)
        if (s && s->is_pending()) pending.push_back(s.get());
    if (pending.size() <= pending_limit) return;
    std::uint64_t ended = 0;
    while (pending.size() > pending_limit) {
        // New sessions are appended, so the search runs from the oldest. With a limit of 3 and A
        // to E pending, of which only A has unread bytes, B and C are ended and A, D and E stay.
        // If all have unread bytes, the oldest goes.
        auto victim = std::find_if(pending.begin(), pending.end(),
                                   [](basic_session* s) { return !s->has_unread_bytes(); });
        if (victim == pending.end()) victim = pending.begin();
        // A session that end_pending reports as not ended leaves the candidates too, so the loop
        // always finishes, but it is not counted.
        if ((*victim)->end_pending()) ++ended;
        pending.erase(victim);
    }
    if (ended == 0) return;
    // A refusal waiting out its pause ends now.
    { std::lock_guard<std::mutex> g(pause_lock); }
    // Passing through pause_lock first means a waiter is either asleep or has yet to test its
    // condition, so the wake is not lost. pause_lock is taken inside a list lock here; the reverse
    // order elsewhere could deadlock.
    pause_wake.notify_all();

    std::uint64_t& total = writer ? ended_write_pending : ended_read_pending;
    std::uint64_t& next_log = writer ? next_write_pending_log : next_read_pending_log;
    total += ended;
    const std::uint64_t now = platform::tick_ms();
    // The total has already grown, so sessions ended while the log is quiet show up in the next
    // line of that direction.
    if (now < next_log || !messages) return;
    next_log = now + pending_log_period_ms;
    messages->add(log_message(
        mt_warning, QString::fromUtf8("Больше %1 соединений модулей обработки (%2 connection) "
                                      "ожидают первого сообщения или закрытия после отказа: "
                                      "самые старые закрываются. Закрыто всего: %3")
                        .arg(pending_limit)
                        .arg(QLatin1String(writer ? "write" : "read"))
                        .arg(total)));
}

// Keeps an accept error that repeats at once from turning into a busy loop. It sleeps on the I/O
// thread, so accepts and removals of both directions wait with it, until the time is up or the
// destructor wakes it.
void tcp_connection_factory::pause_accepts()
{
    std::unique_lock<std::mutex> g(pause_lock);
    pause_wake.wait_for(g, std::chrono::milliseconds(refusal_pause_ms),
                        [this] { return stopping.load(); });
}

void tcp_connection_factory::log_accept_error(int context, const boost::system::error_code& ec) const
{
    if (!messages) return;
    messages->add(log_message(
        mt_detail, QString::fromUtf8("Ошибка сетевого соединения при подключении модуля обработки. "
                                     "Контекст %1. Код ошибки: %2. Описание: %3")
                       .arg(context)
                       .arg(ec.value())
                       .arg(QString::fromUtf8(ec.message().c_str()))));
}

// Call only from a catch block: the bare throw rethrows the exception being handled, and with none
// active it ends the program.
void tcp_connection_factory::log_exception() const
{
    if (!messages) return;
    try {
        throw;
    } catch (const std::exception& e) {
        messages->add(log_message(
            mt_warning, QString::fromUtf8("Исключение при приеме соединения модуля обработки. "
                                          "Описание: %1")
                            .arg(QString::fromUtf8(e.what()))));
    } catch (...) {
        messages->add(log_message(
            mt_warning,
            QString::fromUtf8("Неизвестное исключение при приеме соединения модуля обработки")));
    }
}

// One pass over both lists, locked one after the other and never together.
void tcp_connection_factory::connections_collect_once()
{
    try {
        remove_finished(write_sessions_lock, write_sessions);
        remove_finished(read_sessions_lock, read_sessions);
    } catch (const std::exception& e) {
        if (messages)
            messages->add(log_message(
                mt_warning, QString::fromUtf8("Исключение в функции connections_collect_once: %1")
                                .arg(QString::fromUtf8(e.what()))));
    } catch (...) {
        if (messages)
            messages->add(log_message(
                mt_warning,
                QString::fromUtf8("Неизвестное исключение в функции connections_collect_once")));
    }
}

void tcp_connection_factory::set_hello_timeout_ms(std::uint64_t ms)
{
    // Stored before the lists are visited, so a session created in between already gets the new
    // value.
    hello_timeout_ms = ms;
    {
        std::lock_guard<std::mutex> g(write_sessions_lock);
        // The last entry is normally the one waiting for the next connection, created with the old
        // value. Sessions accepted earlier keep theirs.
        if (!write_sessions.empty()) write_sessions.back()->set_hello_timeout_ms(ms);
    }
    std::lock_guard<std::mutex> g(read_sessions_lock);
    if (!read_sessions.empty()) read_sessions.back()->set_hello_timeout_ms(ms);
}

// Includes the session still waiting for a connection: two registered modules and one open accept
// give 3 here and 2 from registered_write_count.
std::size_t tcp_connection_factory::write_sessions_count() const
{
    std::lock_guard<std::mutex> g(write_sessions_lock);
    return write_sessions.size();
}

std::size_t tcp_connection_factory::read_sessions_count() const
{
    std::lock_guard<std::mutex> g(read_sessions_lock);
    return read_sessions.size();
}

std::size_t tcp_connection_factory::registered_write_count() const
{
    return count_registered(write_sessions_lock, write_sessions);
}

std::size_t tcp_connection_factory::registered_read_count() const
{
    return count_registered(read_sessions_lock, read_sessions);
}

}  // namespace tcp_connection_factory_
