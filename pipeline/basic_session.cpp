/*
 * Runs one processing module's connection on its own thread: read a hello that names a
 * process_instance, find that instance among the queues' running ones, register with it, then go
 * on to run(). Stopping competes with this start, and the phase and stop flag under state_lock
 * decide which side wins and who unregisters. A second thread can close the connection after the
 * run thread ends. Shutdown follows a fixed order in abort(): flag the stop, wake any pause, shut
 * down the socket, wait for both threads, release them, drop a leftover registration, close the
 * socket.
 */
#include "pipeline/basic_session.h"

#include "pipeline/process_as_queue.h"
#include "pipeline/process_instance.h"
#include "platform/clock.h"

#include <boost/asio/read.hpp>

#include <poll.h>

#include <cerrno>
#include <exception>

namespace tcp_connection_factory_ {

namespace pq = process_as_queue_;

basic_session::basic_session(message_keeper_::message_keeper_ptr messages_,
                             const queue_list* queues_,
                             std::shared_ptr<boost::asio::io_context> io_)
    : messages(std::move(messages_)),
      queues(queues_),
      io(std::move(io_)),
      socket_(*io),
      buffer(buffer_size, 0)
{
}

basic_session::~basic_session()
{
    // Derived destructors have closed the connection and released the threads.
}

void basic_session::close_by_module() {}

QString basic_session::thread_kind() const
{
    return is_writer() ? QString::fromUtf8("записи в сокет") : QString::fromUtf8("чтения из сокета");
}

void basic_session::log(std::int32_t type, const QString& text) const
{
    if (messages) messages->add(log_message(type, text));
}

void basic_session::log_exception(const char* context) const
{
    // Called inside a catch block.
    try {
        // Rethrows the exception being handled to learn its type; with none in flight, this throw
        // would call std::terminate().
        throw;
    } catch (const std::exception& e) {
        log(mt_warning, QString::fromUtf8("Исключение в потоке %1. Описание: %2. Контекст: %3")
                            .arg(thread_kind(), QString::fromUtf8(e.what()),
                                 QString::fromUtf8(context)));
    } catch (...) {
        log(mt_warning, QString::fromUtf8("Неизвестное исключение в потоке %1. Контекст: %2")
                            .arg(thread_kind(), QString::fromUtf8(context)));
    }
}

void basic_session::log_network_error(int context, const boost::system::error_code& ec) const
{
    log(mt_detail, QString::fromUtf8("Ошибка сетевого соединения при подключении модуля обработки. "
                                     "Контекст %1. Код ошибки: %2. Описание: %3")
                       .arg(context)
                       .arg(ec.value())
                       .arg(QString::fromUtf8(ec.message().c_str())));
}

void basic_session::log_transfer_error(const char* first_line,
                                       const boost::system::error_code& ec) const
{
    const QString second = QString::fromUtf8("Код ошибки: %1, модуль: %2, PID: %3")
                               .arg(ec.value())
                               .arg(module_name)
                               .arg(pid);
    log(mt_detail, QString::fromUtf8(first_line) + QLatin1Char('\n') + second);
}

std::shared_ptr<pq::process_instance> basic_session::current_instance() const
{
    std::lock_guard<std::mutex> g(instance_lock);
    return instance.lock();
}

// ---- threads ----

void basic_session::begin(refusal_hook on_refused)
{
    auto self = shared_from_this();
    set_phase(p_hello);
    std::lock_guard<std::mutex> g(threads_lock);
    // Set before the thread exists, so wait_run_end() cannot mistake a thread that has not yet
    // started for one that has ended.
    run_active = true;
    run_thread = std::thread([self, hook = std::move(on_refused)] {
        self->thread_body(hook);
        self->mark_run_end();
    });
    run_id = run_thread.get_id();
}

void basic_session::thread_body(const refusal_hook& on_refused)
{
    {
        // begin() has stored this thread's id once the lock is free.
        std::lock_guard<std::mutex> g(threads_lock);
    }
    if (start()) {
        run();
        return;
    }
    // p_refused still counts as pending, so end_pending() can still stop the session while the
    // hook runs.
    set_phase(p_refused);
    // The pause is arranged before the module can see the close.
    if (on_refused) on_refused(shared_from_this(), spoke.load());
    shutdown_socket();
    close_socket();
    set_phase(p_done);
}

void basic_session::set_phase(phase_t to)
{
    std::lock_guard<std::mutex> g(state_lock);
    phase = to;
}

bool basic_session::is_pending() const
{
    const int now = phase.load();
    return (now == p_hello || now == p_refused) && !stop_requested.load();
}

// Stops a connection that has not begun matching. start() moves to p_matching under the same lock,
// so either this call wins and start() returns false, or start() wins and this returns false and
// leaves the session alone.
bool basic_session::end_pending()
{
    {
        std::lock_guard<std::mutex> g(state_lock);
        if (stop_requested || (phase != p_hello && phase != p_refused)) return false;
        stop_requested = true;
    }
    wake();
    shutdown_socket();
    return true;
}

bool basic_session::has_unread_bytes()
{
    std::lock_guard<std::mutex> g(socket_lock);
    boost::system::error_code ec;
    return socket_.is_open() && socket_.available(ec) > 0 && !ec;
}

void basic_session::mark_run_end()
{
    {
        std::lock_guard<std::mutex> g(threads_lock);
        run_active = false;
    }
    threads_changed.notify_all();
}

void basic_session::start_closer()
{
    auto self = shared_from_this();
    std::lock_guard<std::mutex> g(threads_lock);
    // Assigning over a joinable std::thread calls std::terminate(), so the old handle is joined,
    // or detached when the caller is that very thread. The join holds threads_lock, so the earlier
    // closer must already have finished with it.
    if (closer_thread.joinable()) {
        // One closer per connection; an earlier one has already ended its work.
        if (closer_thread.get_id() == std::this_thread::get_id())
            closer_thread.detach();
        else
            closer_thread.join();
    }
    closer_active = true;
    closer_thread = std::thread([self] { self->closer(); });
    closer_id = closer_thread.get_id();
}

void basic_session::closer()
{
    {
        std::lock_guard<std::mutex> g(threads_lock);
    }
    wait_run_end();
    closing = true;
    close();
    {
        std::lock_guard<std::mutex> g(threads_lock);
        closer_active = false;
    }
    threads_changed.notify_all();
}

bool basic_session::on_run_thread() const
{
    std::lock_guard<std::mutex> g(threads_lock);
    return std::this_thread::get_id() == run_id;
}

bool basic_session::on_closer_thread() const
{
    std::lock_guard<std::mutex> g(threads_lock);
    return std::this_thread::get_id() == closer_id;
}

void basic_session::wait_run_end()
{
    std::unique_lock<std::mutex> g(threads_lock);
    if (std::this_thread::get_id() == run_id) return;
    threads_changed.wait(g, [this] { return !run_active; });
}

void basic_session::wait_closer_end()
{
    std::unique_lock<std::mutex> g(threads_lock);
    if (std::this_thread::get_id() == closer_id) return;
    threads_changed.wait(g, [this] { return !closer_active; });
}

bool basic_session::run_ended()
{
    std::lock_guard<std::mutex> g(threads_lock);
    return !run_active;
}

// Joins with threads_lock held, while ending threads need that lock to clear their flags. Callers
// must therefore let wait_run_end() and wait_closer_end() return first, as abort() does.
void basic_session::release_threads()
{
    std::lock_guard<std::mutex> g(threads_lock);
    for (std::thread* t : {&run_thread, &closer_thread}) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id())
            t->detach();  // the last holder was this thread; it touches nothing more
        else
            t->join();
    }
}

// Unblocks a read in progress but keeps the descriptor open. read_exact() uses the socket without
// socket_lock, so closing is left to close_socket() once the reading is over.
void basic_session::shutdown_socket()
{
    std::lock_guard<std::mutex> g(socket_lock);
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

void basic_session::close_socket()
{
    std::lock_guard<std::mutex> g(socket_lock);
    boost::system::error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
}

void basic_session::pause(std::uint64_t ms, const std::function<bool()>& ready)
{
    // The condition is tested before the first sleep, so a stop already requested returns at once.
    // ready runs with pause_lock held and must not call wake(), which takes the same lock.
    std::unique_lock<std::mutex> g(pause_lock);
    pause_wake.wait_for(g, std::chrono::milliseconds(ms),
                        [&] { return stop_requested.load() || (ready && ready()); });
}

// stop_requested changes outside pause_lock. Passing through the lock before notifying makes sure
// a pauser that just saw it false is already asleep; otherwise the notice is lost and the pause
// runs its full time.
void basic_session::wake()
{
    { std::lock_guard<std::mutex> g(pause_lock); }
    pause_wake.notify_all();
}

// ---- reading ----

bool basic_session::read_exact(std::uint8_t* out, std::size_t size, std::uint64_t deadline,
                               boost::system::error_code& ec)
{
    ec.clear();
    // A deadline is an absolute tick_ms() value; 0 means a blocking read with no time limit.
    if (deadline == 0) {
        boost::asio::read(socket_, boost::asio::buffer(out, size), ec);
        return !ec;
    }
    std::size_t got = 0;
    while (got < size) {
        const std::uint64_t now = platform::tick_ms();
        if (now >= deadline) {
            ec = boost::asio::error::timed_out;
            return false;
        }
        pollfd p{socket_.native_handle(), POLLIN, 0};
        // Slices of at most a minute also keep the value within int: with 150000 ms left, silent
        // polls last 60000, 60000 and then 30000 ms.
        const int left = static_cast<int>(std::min<std::uint64_t>(deadline - now, 60000));
        const int r = ::poll(&p, 1, left);
        if (r < 0) {
            if (errno == EINTR) continue;
            ec = boost::system::error_code(errno, boost::system::system_category());
            return false;
        }
        if (r == 0) continue;
        // May deliver less than asked, such as 3 of 4 bytes, and the loop fetches the rest. poll()
        // also reports a hang-up, which turns into an error here.
        got += socket_.read_some(boost::asio::buffer(out + got, size - got), ec);
        if (ec) return false;
    }
    return true;
}

bool basic_session::read_hello(std::uint64_t& identity)
{
    // One deadline covers both reads, so a slow length leaves less time for the text.
    const std::uint64_t deadline = platform::tick_ms() + hello_timeout_ms;
    const int length_context = is_writer() ? 3 : 5;
    const int text_context = is_writer() ? 4 : 6;
    boost::system::error_code ec;
    std::uint8_t four[4];
    if (!read_exact(four, sizeof four, deadline, ec)) {
        if (!stop_requested) log_network_error(length_context, ec);
        return false;
    }
    if (!pq::module_hello::decode_length(four, hello_length)) {
        // Tells the refusal hook that the peer did send something, though it is refused; a timeout
        // before a full length leaves it false.
        spoke = true;
        log(mt_warning,
            QString::fromUtf8("Модуль обработки прислал недопустимую длину первого сообщения "
                              "(%1 connection): %2 байт. Соединение закрыто")
                .arg(QLatin1String(is_writer() ? "write" : "read"))
                .arg(hello_length));
        return false;
    }
    if (!read_exact(buffer.data(), hello_length, deadline, ec)) {
        if (!stop_requested) log_network_error(text_context, ec);
        return false;
    }
    spoke = true;
    std::uint64_t value = 0;
    if (!pq::module_hello::parse_identity(buffer.data(), hello_length, value)) return false;
    identity = value;
    claimed_identity = value;
    return true;
}

std::shared_ptr<pq::process_instance> basic_session::find_instance(std::uint64_t identity)
{
    if (!queues) return nullptr;
    std::vector<pq::process_instance_ptr> live;
    for (const auto& queue : *queues) {
        if (!queue) continue;
        live.clear();
        // Each queue's running instances are listed as shared pointers, so a match stays alive
        // after the search.
        queue->list_running_instances(live);
        for (const auto& candidate : live)
            if (candidate && candidate->identity() == identity) return candidate;
    }
    return nullptr;
}

bool basic_session::start()
{
    try {
        set_buffer_sizes();
        std::uint64_t identity = 0;
        if (!read_hello(identity)) return false;
        {
            // From here the connection is matched and registered, or refused, by
            // this thread alone.
            std::lock_guard<std::mutex> g(state_lock);
            // A stop seen here leaves nothing to unregister; past this point end_pending() returns
            // false.
            if (stop_requested) return false;
            phase = p_matching;
        }
        auto found = find_instance(identity);
        if (!found) {
            log(mt_warning, QString::fromUtf8("Модуль обработки пытается соединиться с неизвестным "
                                              "экземпляром process_instance (%1 connection): 0x%2")
                                .arg(QLatin1String(is_writer() ? "write" : "read"))
                                .arg(identity, 16, 16, QLatin1Char('0')));
            return false;
        }
        module_name = found->get_queue_name();
        pid = static_cast<std::uint32_t>(found->pid());
        {
            // Stored before registering, so abort() can find the instance if a stop arrives
            // between register_with() and the registered flag.
            std::lock_guard<std::mutex> g(instance_lock);
            instance = found;
        }
        if (stop_requested || !register_with(*found)) {
            std::lock_guard<std::mutex> g(instance_lock);
            instance.reset();
            return false;
        }
        {
            std::lock_guard<std::mutex> g(state_lock);
            // A stop that came meanwhile leaves the registration to whoever stops
            // (the instance empties its list, the factory unregisters).
            if (stop_requested) return false;
            registered = true;
            phase = p_done;
        }
        return true;
    } catch (...) {
        log_exception("start()");
        return false;
    }
}

// ---- closing ----

void basic_session::close()
{
    try {
        {
            std::lock_guard<std::mutex> g(state_lock);
            // Once a stop is requested, close() does nothing and unregistering is left to the
            // stopping side.
            if (!registered || stop_requested) return;
        }
        close_by_module();
        unregister();
        // Only now, because unregister() returns early when it is false.
        registered = false;
        finished = true;
    } catch (...) {
        log_exception("close()");
    }
}

// Only sets the flag: it neither wakes a pause nor touches the socket. The first caller gets true,
// later ones false.
bool basic_session::request_stop()
{
    std::lock_guard<std::mutex> g(state_lock);
    if (stop_requested) return false;
    stop_requested = true;
    return true;
}

void basic_session::unregister()
{
    try {
        if (!registered) return;
        std::shared_ptr<pq::process_instance> target;
        {
            std::lock_guard<std::mutex> g(instance_lock);
            // Taking the pointer and clearing it in one locked step gives the unregistering to one
            // caller; unregister_from() then runs without the lock.
            target = instance.lock();
            instance.reset();
        }
        if (target) unregister_from(*target);
    } catch (...) {
        log_exception("unregister()");
    }
}

void basic_session::abort()
{
    // Must precede the stop flag, which would turn close() into a no-op.
    if (registered) close();
    {
        std::lock_guard<std::mutex> g(state_lock);
        stop_requested = true;
    }
    wake();
    shutdown_socket();
    // On the run or closer thread itself the matching wait returns at once, and release_threads()
    // detaches that thread instead of joining it.
    wait_run_end();
    wait_closer_end();
    release_threads();
    // A start that registered while being stopped leaves its entry to us.
    std::shared_ptr<pq::process_instance> target;
    {
        std::lock_guard<std::mutex> g(instance_lock);
        target = instance.lock();
        instance.reset();
    }
    // A successful close() sets finished and clears the instance, so a closed session is not
    // unregistered twice.
    if (target && !finished) unregister_from(*target);
    registered = false;
    finished = true;
    close_socket();
}

}  // namespace tcp_connection_factory_
