/*
 * Moves sessions between the queue and one running module. The input thread takes sessions from
 * the queue, records each command it builds under a fresh handle and puts it in the outgoing list,
 * which the write connections drain. Messages from read connections enter through on_command; an
 * answer is matched to its entry by handle and the session goes back to the queue. Answered
 * entries stay listed until the collector retires them. Outgoing commands, entries in work and the
 * two connection lists have separate locks, while the stop flags and counters are atomics.
 */
#include "pipeline/process_instance.h"

#include "pipeline/process_as_queue.h"
#include "pipeline/r_session.h"
#include "pipeline/w_session.h"
#include "platform/clock.h"
#include "sessions/address_keeper.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"
#include "sessions/seans_keeper.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace process_as_queue_ {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Gives bare digits, so 255 becomes "ff"; the message texts supply the 0x prefix themselves.
QString hex(std::uint64_t v) { return QString::number(static_cast<qulonglong>(v), 16); }

// The result is an address in the manager's own address space, widened to 64 bits whatever the
// pointer size. It means something only while the buffer behind it exists.
std::uint64_t address_of(const void* p) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Used both through log_exception and directly by on_command, so the placeholders must keep this
// order: queue, PID, description.
const char* const incoming_with =
    "Исключение при обработке входящей команды. Очередь: %1. PID: %2. Описание: %3";
const char* const incoming_without =
    "Неизвестное исключение при обработке входящей команды. Очередь: %1. PID: %2";

}  // namespace

// ---- input thread --------------------------------------------------------------------

void process_instance::input_thread_body(std::weak_ptr<process_instance> weak) {
    // Starts as true so that the first idle pass records the moment the module became idle, even
    // if no session was ever sent.
    bool sent_since_idle = true;
    for (;;) {
        // The strong pointer lives for one pass only. Between passes the thread does not keep the
        // instance alive, and once the other owners are gone the next lock fails and the thread
        // ends.
        std::shared_ptr<process_instance> self = weak.lock();
        if (!self || self->input_stop) return;
        // A failing pass is logged and the loop goes on, so one bad session does not end the
        // feeding of the module.
        try {
            self->input_pass(sent_since_idle);
        } catch (...) {
            self->log_exception(
                "Исключение во входном потоке модуля обработки. Очередь: %1. PID: %2. "
                "Описание: %3",
                "Неизвестное исключение во входном потоке модуля обработки. Очередь: %1. PID: "
                "%2");
        }
    }
}

// One pass of the input thread. sent_since_idle: a session went out since the
// module was last seen idle (the state tick then keeps the moment it went idle).
void process_instance::input_pass(bool& sent_since_idle) {
    // The buffer size caps the sessions sent but not yet answered. With buffersize 2 and two
    // unanswered sessions, 2 >= 2 holds and nothing is taken from the queue; with buffersize 0
    // that is the case on every pass.
    const auto limit = static_cast<std::int32_t>(buffersize);
    if (in_work.load() >= limit) {
        {
            std::unique_lock<std::mutex> g(work_lock);
            // An answer or a stop ends this wait early; otherwise it lasts 500 ms. The predicate
            // is evaluated under work_lock, which is why in_work is lowered under that lock and
            // wake_input passes through it.
            work_returned.wait_for(g, std::chrono::milliseconds(idle_pause_ms), [&] {
                return input_stop.load() || in_work.load() < limit;
            });
        }
        // A module that holds all it may is still collected from and watched.
        if (!input_stop && platform::tick_ms() - collector_tick.load() > collector_period_ms)
            queue_collector();
        if (!input_stop && platform::tick_ms() - watchdog_tick.load() > watchdog_period_ms)
            wait_check();
        // Returns even when room has just appeared; the next pass checks the limit again and then
        // takes a session.
        return;
    }
    // The queue is held weakly and may already be gone. A null queue is treated like an empty one,
    // except that the pause is then a plain sleep.
    auto q = lock_queue();
    seans_::seans_ptr s = q ? q->get_unprocessed() : nullptr;
    if (s) {
        send_session(s);
        sent_since_idle = true;
    } else {
        const module_state now = get_module_state();
        // Two states survive an idle pass: connecting, until both kinds of connection are
        // registered, and waiting_seans_part, which a status message has set and whose text should
        // stay in view.
        if (now != module_state::waiting_seans_part && now != module_state::connecting) {
            state_ = static_cast<std::int32_t>(module_state::waiting_seans);
            // Only the first idle pass after a send moves the tick. If the module goes idle at
            // tick 10000, passes at 10500 and 11000 leave 10000 in place, so the idle time can be
            // measured from it.
            if (sent_since_idle) {
                state_tick = platform::tick_ms();
                sent_since_idle = false;
            }
        }
        if (q)
            q->wait_for_input(idle_pause_ms, input_stop);
        else
            platform::sleep_ms(idle_pause_ms);
    }
    // A stop may have come during the pause; the collector and the watchdog are then left alone.
    if (input_stop) return;
    // The comparison is strict: after a run at tick 5000, a pass at 6000 skips the collector
    // because 1000 is not above 1000, and a pass at 6001 runs it.
    if (platform::tick_ms() - collector_tick.load() > collector_period_ms) queue_collector();
    if (platform::tick_ms() - watchdog_tick.load() > watchdog_period_ms) wait_check();
}

// Turns a session into the command that offers it to the module. A memory session is described by
// the addresses and lengths of its buffers, any other session by its path. As addresses are passed
// instead of contents, the session must outlive the module's use of it, which its entry in
// work_list ensures.
md_qrt_command_ptr process_instance::build_command(const seans_::seans_ptr& s,
                                                   std::uint64_t handle) {
    // Both the kind and the real type must agree. If the kind says memory but the cast fails, the
    // session is sent as a file command.
    auto* m = s->kind == seans_::SK_MEMORY
                  ? dynamic_cast<seans_as_memory_::seans_as_memory*>(s.get())
                  : nullptr;
    if (!m) {
        file_command c;
        c.handle = handle;
        const QByteArray path = s->get_fsi_path().toUtf8();
        c.fsi_path.assign(path.constData(), static_cast<std::size_t>(path.size()));
        return make_file_command(c);
    }
    m->check_fsi_struct_soft();
    memory_command c;
    c.handle = handle;
    c.fsi_flags = m->fsi_flags;
    c.fsi_id_len = m->fsi_id_len;
    // An absent or empty buffer is sent as address 0, because data() of an empty buffer need not
    // point at anything readable.
    c.fsi_address = m->fsi_buf && m->fsi_buf->size() != 0 ? address_of(m->fsi_buf->data()) : 0;
    // The smaller of the stated count and the stored records wins: a count of 5 with 3 records
    // gives 3, so the loop never reads past docs.
    const std::size_t d = std::min<std::size_t>(m->doc_array_size, m->docs.size());
    // A length_error thrown here ends up in send_session, which finishes the session instead of
    // trying it again.
    if (d > max_command_documents) throw std::length_error("too many documents");
    c.docs.resize(d);
    for (std::size_t i = 0; i < d; ++i) {
        c.docs[i].doc_flags = m->docs[i].doc_flags;
        c.docs[i].doc_id_len = m->docs[i].doc_id_len;
        // doc_bufs may be shorter than docs, so the index is checked before the buffer. A document
        // with no buffer, or with a zero length, gets address 0.
        const bool has = i < m->doc_bufs.size() && m->doc_bufs[i] && m->doc_bufs[i]->size() != 0;
        c.docs[i].address =
            m->docs[i].doc_id_len != 0 && has ? address_of(m->doc_bufs[i]->data()) : 0;
    }
    // A negative length becomes 0; converted directly, -1 would turn into 4294967295.
    c.ie_dir_len = static_cast<std::uint32_t>(std::max(m->ie_dir_len, 0));
    c.ie_dir_address = address_of(m->ie_dir().constData());
    return make_memory_command(c);
}

// Sends one session, or finishes it on the spot when its command cannot be built for its size. The
// entry must be recorded before the command is queued, since a write connection may send it at
// once and the answer can arrive on another thread.
void process_instance::send_session(const seans_::seans_ptr& s) {
    // Handles start at 1 and grow by one. Zero is never given out, because in a module's message
    // it marks a new session rather than an answer.
    const std::uint64_t handle = ++next_handle;
    md_qrt_command_ptr c;
    try {
        c = build_command(s, handle);
    } catch (const std::length_error& e) {
        // Too large for the command area: the module can never take it.
        log(mt_warning, text("Сеанс не может быть передан модулю обработки: описание сеанса "
                             "превышает %1 байт. Объект: %2. Очередь: %3")
                            .arg(command_area_size)
                            .arg(s->get_fsi_path(), queue_name));
        // The refused session takes the same way back as an answered one, through after(). No
        // entry was made and in_work was not raised, so there is nothing to undo.
        s->return_code = 3;
        s->state = seans_::SS_PROCESSED;
        if (auto q = lock_queue()) q->after(s);
        return;
    }
    {
        std::lock_guard<std::mutex> g(text_lock);
        // The status text belonged to earlier work and must not appear beside the session now
        // being sent.
        status_text.clear();
    }
    auto e = std::make_shared<work_entry>();
    e->session = s;
    e->handle = handle;
    // Taken from the command actually built, not from the session's kind. It is true only when the
    // cast in build_command succeeded, and on_memory_message relies on that for its static_cast.
    e->memory = c->code() == cmd_seans_as_memory;
    {
        // The counter, the list, the handle index and the session's mark change under one lock, so
        // an answer sees all of them or none.
        std::lock_guard<std::mutex> g(work_lock);
        ++in_work;
        work_list.push_back(e);
        work_by_handle[handle] = e;
        s->in_module = true;
    }
    push_command(c);
    set_state(module_state::sending_seans);
    ++sent;
}

// ---- collector -------------------------------------------------------------------------

// Every returned entry leaves the list, wherever it stands: a session the module
// still holds keeps none of those behind it.
void process_instance::retire_returned() {
    bool released = false;
    {
        // The list and the index are cleared of an entry together; a handle left in the index
        // would still be found by take_answer.
        std::lock_guard<std::mutex> g(work_lock);
        for (auto it = work_list.begin(); it != work_list.end();) {
            if ((*it)->returned) {
                (*it)->session->in_module = false;
                work_by_handle.erase((*it)->handle);
                it = work_list.erase(it);
                released = true;
            } else {
                ++it;
            }
        }
    }
    // The queue is told after work_lock is released, once per round however many entries left, and
    // not at all when none did.
    if (!released) return;
    if (auto q = lock_queue()) q->module_released();
}

// Sends the module the addresses collected for its process id, so that it can free those buffers.
// The map belongs to the queue, and the process id selects this module's share of it.
void process_instance::queue_free_buffers() {
    const std::int32_t id = process_id.load();
    if (id <= 0) return;
    auto q = lock_queue();
    if (!q) return;
    ::address_map& map = q->get_address_map();
    const auto pid = static_cast<std::uint32_t>(id);
    // This check spares allocating the full-size vector on rounds with nothing to free. The result
    // of take is still what counts, hence the second test for zero.
    if (address_keeper::count(map, pid) == 0) return;
    std::vector<std::uint64_t> addresses(max_free_addresses);
    const std::size_t m = address_keeper::take(map, pid, addresses.data());
    if (m == 0) return;
    // The vector was sized for the largest round; with 3 addresses taken it is cut to 3 so that no
    // unused slots are sent.
    addresses.resize(m);
    push_command(make_free_buffers_command(addresses));
}

void process_instance::queue_collector() {
    // Set before the work, so a round that throws is also followed by a full period of waiting.
    collector_tick = platform::tick_ms();
    try {
        retire_returned();
        bool front_waiting;
        {
            std::lock_guard<std::mutex> g(work_lock);
            // True when anything is left in the list after the retirement, not only at its front.
            // The pause that follows is taken without holding work_lock, so answers can still be
            // accepted.
            front_waiting = !work_list.empty();
        }
        if (front_waiting) platform::sleep_ms(collector_pause_ms);
        queue_free_buffers();
    } catch (...) {
        log_exception("Исключение в функции queue_collector. Очередь: %1. PID: %2. Описание: %3",
                      "Неизвестное исключение в функции queue_collector. Очередь: %1. PID: %2");
    }
}

// ---- outgoing commands -----------------------------------------------------------------

void process_instance::push_command(const md_qrt_command_ptr& c) {
    {
        std::lock_guard<std::mutex> g(outgoing_lock);
        outgoing.push_back(c);
    }
    // The writers are woken after the command is in the list and outgoing_lock is free, so a woken
    // writer can take it at once and the two locks are never nested here.
    wake_writers();
}

// The caller changes input_stop or in_work first. Passing through work_lock means the input thread
// either has not yet tested its predicate and will see the change, or is already waiting and gets
// the notification; without it the wake-up could fall in between and be lost.
void process_instance::wake_input() {
    { std::lock_guard<std::mutex> g(work_lock); }
    work_returned.notify_all();
}

void process_instance::wake_writers() {
    std::lock_guard<std::mutex> g(writers_lock);
    for (const auto& w : writers)
        if (w) w->notify_command();
}

// An empty result covers three cases: the instance has finished, nothing is queued, or an
// exception was logged. The command leaves the list here, so a connection that fails to write it
// has to call put_back_command.
md_qrt_command_ptr process_instance::take_outgoing_command() {
    try {
        if (finished) return {};
        std::lock_guard<std::mutex> g(outgoing_lock);
        if (outgoing.empty()) return {};
        md_qrt_command_ptr c = std::move(outgoing.front());
        outgoing.pop_front();
        return c;
    } catch (...) {
        log_exception("Исключение при попытке получить исходящую команду. Очередь: %1. PID: %2. "
                      "Описание: %3",
                      "Неизвестное исключение при попытке получить исходящую команду. Очередь: "
                      "%1. PID: %2");
        return {};
    }
}

void process_instance::put_back_command(const md_qrt_command_ptr& c) {
    // After the instance has finished the command is dropped, as take_outgoing_command would no
    // longer give it out.
    if (!c || finished) return;
    {
        std::lock_guard<std::mutex> g(outgoing_lock);
        // With A and B queued, a failed write of A restores A, B; adding it at the back would send
        // B first.
        outgoing.push_front(c);
    }
    wake_writers();
}

std::size_t process_instance::outgoing_count() const {
    std::lock_guard<std::mutex> g(outgoing_lock);
    return outgoing.size();
}

std::size_t process_instance::in_work_list_size() const {
    std::lock_guard<std::mutex> g(work_lock);
    return work_list.size();
}

// ---- incoming messages -----------------------------------------------------------------

void process_instance::on_command(const std::uint8_t* message, std::uint32_t payload_length) {
    if (!message) {
        log(mt_warning, text(incoming_with).arg(queue_name, pid_text(), "command_data"));
        return;
    }
    try {
        // The length is checked before the payload is parsed. The exceptions of the handlers below
        // end in this function's catch, so a malformed message is logged and does not throw into
        // the connection.
        if (payload_length > max_payload_size)
            throw std::length_error("payload length " + std::to_string(payload_length) +
                                    " above " + std::to_string(max_payload_size));
        const command_header h = command_header::read(message);
        const std::uint8_t* p = message + command_header_size;
        switch (h.code) {
        case msg_seans_as_file: on_file_message(p, payload_length); break;
        case msg_keepalive: keepalive_tick = platform::tick_ms(); break;
        case msg_closing: on_closing(false); break;
        case msg_seans_as_memory: on_memory_message(p, payload_length); break;
        case msg_status: on_status_message(p, payload_length); break;
        case msg_log: on_log_message(p, payload_length); break;
        case msg_closed: on_closing(true); break;
        // Codes not listed here are ignored without a log entry.
        default: break;
        }
    } catch (...) {
        log_exception(incoming_with, incoming_without);
    }
}

// Accepts an answer exactly once per handle. The kind is checked in one direction: a memory answer
// needs an entry sent as memory, because its handler casts the session, while a file answer is
// accepted for either kind.
process_instance::work_entry_ptr process_instance::take_answer(std::uint64_t handle,
                                                               bool memory) {
    const char* fault = nullptr;
    std::unique_lock<std::mutex> g(work_lock);
    const auto it = work_by_handle.find(handle);
    if (it == work_by_handle.end())
        fault = "Модуль обработки вернул сеанс с неизвестным дескриптором 0x%1. Очередь: %2. "
                "PID: %3";
    else if (it->second->returned)
        fault = "Модуль обработки повторно вернул сеанс с дескриптором 0x%1. Очередь: %2. "
                "PID: %3";
    else if (memory && !it->second->memory)
        fault = "Модуль обработки вернул файловый сеанс как сеанс в памяти, дескриптор 0x%1. "
                "Очередь: %2. PID: %3";
    if (fault) {
        // The warning is written after the lock is released, so logging does not hold up other
        // answers or the input thread.
        g.unlock();
        log(mt_warning, text(fault).arg(hex(handle), queue_name, pid_text()));
        return {};
    }
    work_entry_ptr e = it->second;
    e->returned = true;
    // Room is freed at the answer, not at the retirement. With buffersize 2, one answer lowers
    // in_work from 2 to 1 and another session may go out, though the answered entry is still
    // listed; work_list can therefore be longer than buffersize.
    --in_work;
    work_returned.notify_all();
    e->session->state = seans_::SS_PROCESSED;
    return e;
}

void process_instance::hand_back(const work_entry_ptr& e, std::int32_t return_code) {
    bool known = true;
    const module_state st = module_state_for_return_code(return_code, &known);
    // The number is filled in first and both strings in one arg call, so a "%3" inside a path is
    // not mistaken for a placeholder.
    if (!known)
        log(mt_warning, text("Неизвестный код возврата QRT: %1. Объект: %2. Очередь: %3")
                            .arg(return_code)
                            .arg(e->session->get_fsi_path(), queue_name));
    set_state(st);
    if (auto q = lock_queue()) q->after(e->session);
    // Without the input thread no collector runs: the entry leaves at once.
    if (input_stop) retire_returned();
}

// Handle 0 announces a session the module itself produced; another value answers a session sent to
// it. Both count as returned, but an answer refused by take_answer does not.
void process_instance::on_file_message(const std::uint8_t* payload, std::size_t size) {
    file_message m;
    std::string error;
    if (!parse_file_message(payload, size, m, error)) throw std::runtime_error(error);
    if (m.handle == 0) {
        new_file_session(m.fsi_path, m.return_code);
        ++returned;
        return;
    }
    work_entry_ptr e = take_answer(m.handle, false);
    if (!e) return;
    // Must be set before hand_back, which passes the session on to the queue.
    e->session->return_code = m.return_code;
    ++returned;
    hand_back(e, m.return_code);
}

void process_instance::new_file_session(const std::string& path, std::int32_t return_code) {
    // A std::string can carry a zero byte, at which C file functions would end the path and so
    // name a different file.
    if (path.empty() || path.find('\0') != std::string::npos)
        throw std::runtime_error("bad FSI path of a new session");
    // The instance's record serves as a template; only the path and the return code differ from
    // one new session to the next.
    seans_::seans_file_info info = file_record;
    info.fsi_path = path;
    info.return_code = return_code;
    auto s = std::make_shared<seans_as_file_::seans_as_file>(info);
    if (archive) archive->add_seans(s);
    set_state(module_state::receiving_seans);
}

void process_instance::new_memory_session(const std::uint8_t* record, std::size_t available) {
    auto q = lock_queue();
    // The session is built with the queue's pointer and address map, so without a queue it cannot
    // be created and the message fails.
    if (!q) throw std::runtime_error("queue released");
    auto s = std::make_shared<seans_as_memory_::seans_as_memory>(
        record, available, process_id.load(), q.get(), &q->get_address_map());
    if (archive) archive->add_seans(s);
    set_state(module_state::receiving_seans);
}

void process_instance::on_memory_message(const std::uint8_t* payload, std::size_t size) {
    std::vector<memory_message_entry> entries;
    std::string error;
    // A partly malformed message is not thrown away: the entries that were parsed are handled
    // first, and the error is raised only after the loop.
    const bool whole = parse_memory_message(payload, size, entries, error);
    for (const memory_message_entry& entry : entries) {
        const std::uint8_t* record = payload + entry.record_offset;
        // This is the space up to the end of the payload, not the record's own length: for size
        // 500 and offset 120 it is 380, which can include later records.
        const std::size_t available = size - entry.record_offset;
        if (entry.handle == 0) {
            new_memory_session(record, available);
            ++returned;
            continue;
        }
        work_entry_ptr e = take_answer(entry.handle, true);
        // take_answer has already logged the reason; the other entries of the message are still
        // handled.
        if (!e) continue;
        // Valid without a check because take_answer, called with memory set, returns only entries
        // whose session passed the dynamic_cast in build_command.
        auto* m = static_cast<seans_as_memory_::seans_as_memory*>(e->session.get());
        const std::int32_t rc = entry.record.return_code();
        m->return_code = rc;
        ++returned;
        auto q = lock_queue();
        try {
            m->set_handles(process_id.load(), q ? &q->get_address_map() : nullptr);
            m->check_fsi_struct(record, available);
        } catch (...) {
            // A refused answer leaves the session with its queue, counted as a return.
            if (q) q->before(e->session, true);
            if (input_stop) retire_returned();
            throw;
        }
        hand_back(e, rc);
    }
    if (!whole) throw std::runtime_error(error);
}

void process_instance::on_status_message(const std::uint8_t* payload, std::size_t size) {
    std::string t;
    std::string error;
    if (!parse_status_message(payload, size, t, error)) throw std::runtime_error(error);
    {
        std::lock_guard<std::mutex> g(text_lock);
        status_text = QString::fromUtf8(t.data(), static_cast<int>(t.size()));
    }
    // input_pass leaves this state alone, so the status stays visible while the queue has nothing
    // to send.
    set_state(module_state::waiting_seans_part);
}

void process_instance::on_log_message(const std::uint8_t* payload, std::size_t size) {
    log_message_body body;
    std::string error;
    if (!parse_log_message(payload, size, body, error)) throw std::runtime_error(error);
    // An ignored level also leaves the module's state unchanged.
    if (body.level == log_level_ignored) return;
    for (const std::string& line : body.lines)
        if (messages)
            messages->add(log_message(imageindex, static_cast<std::int32_t>(body.level),
                                      QString::fromUtf8(line.data(), static_cast<int>(line.size()))));
    set_state(module_state::message_received);
}

void process_instance::on_closing(bool confirmed) {
    log(mt_detail, text(confirmed ? "Модуль обработки %1 (PID: %2) уведомил о закрытии по "
                                    "команде менеджера данных"
                                  : "Модуль обработки %1 (PID: %2) уведомил о закрытии")
                       .arg(queue_name, pid_text()));
    // The first notice of either kind decides. A later one is logged above and has no further
    // effect, so one closing does not ask for two restarts.
    if (closing_notified || closed_confirmed) return;
    if (confirmed)
        closed_confirmed = true;
    else
        closing_notified = true;
    // During a stop the notice only sets its flag. Otherwise the stop gets its own thread, as this
    // code runs inside a read connection's call.
    if (!stopping) restart_async(ier_restart);
}

// ---- connections -----------------------------------------------------------------------

void process_instance::update_registered() {
    // The counts are atomics because the two lists have different locks and neither is held here.
    // The second kind of connection to arrive completes the registration, in whichever order they
    // come.
    if (writer_count.load() > 0 && reader_count.load() > 0) {
        registered = true;
        set_state(module_state::waiting_seans);
    }
}

bool process_instance::add_writer(const std::shared_ptr<tcp_connection_factory_::w_session>& c) {
    try {
        if (!c) throw std::invalid_argument("w_");
        {
            std::lock_guard<std::mutex> g(writers_lock);
            // Tested under the lock that remove_all_writers takes. Once stopping is set before
            // that call, a connection is either in the list it empties or refused here.
            if (stopping) return false;
            writers.push_back(c);
            writer_count = static_cast<std::int32_t>(writers.size());
        }
        update_registered();
        return true;
    } catch (...) {
        log_exception("Исключение при регистрации потока записи в сокет. Очередь: %1. PID: %2. "
                      "Описание: %3",
                      "Неизвестное исключение при регистрации потока записи в сокет. Очередь: "
                      "%1. PID: %2");
        return false;
    }
}

bool process_instance::add_reader(const std::shared_ptr<tcp_connection_factory_::r_session>& c) {
    try {
        if (!c) throw std::invalid_argument("r_");
        {
            std::lock_guard<std::mutex> g(readers_lock);
            if (stopping) return false;
            readers.push_back(c);
            reader_count = static_cast<std::int32_t>(readers.size());
        }
        update_registered();
        return true;
    } catch (...) {
        log_exception("Исключение при регистрации потока чтения из сокета. Очередь: %1. PID: "
                      "%2. Описание: %3",
                      "Неизвестное исключение при регистрации потока чтения из сокета. Очередь: "
                      "%1. PID: %2");
        return false;
    }
}


// The pointer serves only for comparison. A connection already taken out by remove_all_writers is
// not found, which is no error, and the watchdog still runs.
void process_instance::remove_writer(const tcp_connection_factory_::w_session* c) {
    try {
        if (!c) throw std::invalid_argument("w_");
        std::shared_ptr<tcp_connection_factory_::w_session> keep;  // released outside the lock
        {
            std::lock_guard<std::mutex> g(writers_lock);
            auto it = std::find_if(writers.begin(), writers.end(),
                                   [c](const auto& e) { return e.get() == c; });
            if (it != writers.end()) {
                keep = std::move(*it);
                writers.erase(it);
            }
            // Recomputed from the list instead of decremented, so removing an unknown connection
            // cannot make the count wrong.
            writer_count = static_cast<std::int32_t>(writers.size());
        }
        keep.reset();
        // Called with writers_lock released, so the watchdog's work does not run under the list's
        // lock.
        wait_check();
    } catch (...) {
        log_exception("Исключение при попытке исключить из списка поток записи в сокет. "
                      "Очередь: %1. PID: %2. Описание: %3",
                      "Неизвестное исключение при попытке исключить из списка поток записи в "
                      "сокет. Очередь: %1. PID: %2");
    }
}

void process_instance::remove_reader(const tcp_connection_factory_::r_session* c) {
    try {
        if (!c) throw std::invalid_argument("r_");
        std::shared_ptr<tcp_connection_factory_::r_session> keep;
        {
            std::lock_guard<std::mutex> g(readers_lock);
            // The reader side mirrors remove_writer, with its own lock and count.
            auto it = std::find_if(readers.begin(), readers.end(),
                                   [c](const auto& e) { return e.get() == c; });
            if (it != readers.end()) {
                keep = std::move(*it);
                readers.erase(it);
            }
            reader_count = static_cast<std::int32_t>(readers.size());
        }
        keep.reset();
        wait_check();
    } catch (...) {
        log_exception("Исключение при попытке исключить из списка поток чтения из сокета. "
                      "Очередь: %1. PID: %2. Описание: %3",
                      "Неизвестное исключение при попытке исключить из списка поток чтения из "
                      "сокета. Очередь: %1. PID: %2");
    }
}

// The list is taken out under its lock and closed outside it, so a connection
// closing on its own at the same time never waits for us while we wait for it.
void process_instance::remove_all_writers() {
    try {
        std::vector<std::shared_ptr<tcp_connection_factory_::w_session>> taken;
        {
            std::lock_guard<std::mutex> g(writers_lock);
            taken.swap(writers);
            writer_count = 0;
        }
        for (const auto& c : taken) {
            // The local vector shares ownership, so a connection stays alive through its close
            // even if its other owners release it meanwhile.
            if (!c) continue;
            c->close_by_module();
            c->finished = true;
        }
    } catch (...) {
        log_exception("Исключение при попытке удалить все потоки записи в сокет. Очередь: %1. "
                      "PID: %2. Описание: %3",
                      "Неизвестное исключение при попытке удалить все потоки записи в сокет. "
                      "Очередь: %1. PID: %2");
    }
}

void process_instance::remove_all_readers() {
    try {
        std::vector<std::shared_ptr<tcp_connection_factory_::r_session>> taken;
        {
            std::lock_guard<std::mutex> g(readers_lock);
            // After the swap the member list is empty, so a second call finds nothing to close,
            // and a reader that now calls remove_reader no longer finds itself.
            taken.swap(readers);
            reader_count = 0;
        }
        for (const auto& c : taken) {
            if (!c) continue;
            c->close_by_module();
            c->finished = true;
        }
    } catch (...) {
        log_exception("Исключение при попытке удалить все потоки чтения из сокета. Очередь: %1. "
                      "PID: %2. Описание: %3",
                      "Неизвестное исключение при попытке удалить все потоки чтения из сокета. "
                      "Очередь: %1. PID: %2");
    }
}

}  // namespace process_as_queue_
