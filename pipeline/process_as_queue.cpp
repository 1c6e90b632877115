/*
 * Moves sessions from arrival through the handler modules to sorting, and hands what is left to
 * the archive when the queue closes. Sessions wait in an input, a multipart or a processed list,
 * each behind its own mutex; getters take them out and usually record them in given, and before,
 * after and put_multipart bring them back. input_size is raised before a session is added and
 * lowered when one is taken out or diverted. Errors in the calls that move sessions are logged
 * instead of reaching the caller. Call close before destruction if the remaining sessions are to
 * be archived, since the destructor only stops the sorter thread.
 */
#include "pipeline/process_as_queue.h"

#include "io/output_seans_keeper.h"
#include "platform/clock.h"
#include "sessions/seans_keeper.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <exception>
#include <utility>

namespace process_as_queue_ {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// File name of the FSI up to its first '.'.
QString base_name_of(const seans_::seans& s) {
    const QString file = QFileInfo(s.get_fsi_path()).fileName();
    // "a.b.fsi" gives "a". Without a dot indexOf returns -1, and left(-1) keeps the whole name.
    return file.left(file.indexOf(QLatin1Char('.')));
}

// Events are processed only on the application object's own thread; on another thread, or with no
// application, this does nothing. hand_to_archive calls it so that a long close does not freeze
// that thread.
void process_pending_events() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) QCoreApplication::processEvents();
}

QString normalized_exefile(QString path) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// name_width has to be declared before name_, which moves o.name away, and exefile before remote,
// which tests it: an empty program path makes the queue remote.
process_as_queue::process_as_queue(message_keeper_::message_keeper_ptr messages_,
                                   process_as_queue_options o)
    : last_check_tick(platform::tick_ms()),
      name_width(o.name.size()),
      messages(std::move(messages_)),
      config_path(std::move(o.config_path)),
      name_(std::move(o.name)),
      imageindex(o.imageindex),
      amount(o.amount),
      keepalive(o.keepalive),
      buffersize(o.buffersize),
      countconnections(o.countconnections),
      exefile(normalized_exefile(std::move(o.exefile))),
      parameters(std::move(o.parameters)),
      tempprogramsdir(std::move(o.tempprogramsdir)),
      max_return_count(o.max_return_count),
      remote(exefile.isEmpty()),
      addresses(std::make_shared<::address_map>()),
      clock(&platform::tick_ms) {}

process_as_queue::~process_as_queue() {
    closing = true;
    wake_all_waiters();
    if (sorter.joinable()) {
        // A thread cannot join itself, and destroying a thread object that is still joinable ends
        // the program. So when the last reference is dropped on the sorter thread, it is detached
        // instead.
        if (sorter.get_id() == std::this_thread::get_id())
            sorter.detach();
        else
            sorter.join();
    }
}

// ---- logging -------------------------------------------------------------

void process_as_queue::log(std::int32_t type, const QString& line) const {
    if (messages) messages->add(type, line);
}

// Rethrows the exception being handled to find its type, so it may be called only from inside a
// catch block; elsewhere the bare throw ends the program. The QString branch receives what require
// and to_archive throw.
void process_as_queue::log_exception(const char* with_description,
                                     const char* without_description) const {
    try {
        throw;
    } catch (const QString& t) {
        // Both values go into one arg call, so a "%2" inside the queue name is not taken for the
        // next placeholder.
        log(mt_warning, text(with_description).arg(name_, t));
    } catch (const char* t) {
        log(mt_warning, text(with_description).arg(name_, QString::fromUtf8(t)));
    } catch (const std::exception& e) {
        log(mt_warning, text(with_description).arg(name_, QString::fromLocal8Bit(e.what())));
    } catch (...) {
        log(mt_warning, text(without_description).arg(name_));
    }
}

void process_as_queue::require(const seans_ptr& s) {
    if (!s) throw QStringLiteral("r_");
}

// ---- lists ---------------------------------------------------------------

void process_as_queue::to_archive(const seans_ptr& s) {
    if (!archive) throw text("архив не задан");
    archive->put_unprocessed(s);
}

// The caller has already raised input_size. drained is read under the same lock under which close
// empties the list and sets it, so a session either gets in before the list is emptied or goes to
// the archive from here; none is left behind in a list that nobody reads. drained must therefore
// be passed by reference.
void process_as_queue::append(std::mutex& lock, seans_list& list, const bool& drained,
                              const seans_ptr& s) {
    bool added = false;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!drained) {
            list.push_back(s);
            added = true;
        }
    }
    if (added) {
        if (&list == &input_list) input_wake.notify_one();
        if (&list == &processed_list) processed_wake.notify_one();
        return;
    }
    // The queue has closed: the archive keeps the session for the next start.
    --input_size;
    to_archive(s);
}

process_as_queue::seans_ptr process_as_queue::take_front(std::mutex& lock, seans_list& list) {
    std::lock_guard<std::mutex> g(lock);
    if (list.empty()) return {};
    seans_ptr s = std::move(list.front());
    list.pop_front();
    return s;
}

// Turns the list round once: an entry that does not match moves to the back, so a search without a
// hit restores the order. After a hit the skipped entries are at the back: looking for c in a, b,
// c, d leaves d, a, b.
process_as_queue::seans_ptr process_as_queue::take_by_name(std::mutex& lock, seans_list& list,
                                                           const QString& base_name) {
    std::lock_guard<std::mutex> g(lock);
    for (std::size_t n = list.size(); n > 0; --n) {
        seans_ptr s = std::move(list.front());
        list.pop_front();
        if (s && base_name_of(*s) == base_name) return s;
        list.push_back(std::move(s));
    }
    return {};
}

// Raises timed_count as well, the divisor of average_processing_time, so a session handed out
// twice counts twice there.
void process_as_queue::hand_out(const seans_ptr& s) {
    ++given_out_count;
    ++timed_count;
    std::lock_guard<std::mutex> g(given_lock);
    given[s.get()] = s;
}

// The raw address is only the key; owner_before in both directions tests that the pointers also
// share ownership. The entry is erased either way, and the result tells the caller whether to
// lower given_out_count.
bool process_as_queue::take_back(const seans_ptr& s) {
    std::lock_guard<std::mutex> g(given_lock);
    auto it = given.find(s.get());
    if (it == given.end()) return false;
    const bool same = !it->second.owner_before(s) && !s.owner_before(it->second);
    given.erase(it);
    return same;
}

// ---- waits ---------------------------------------------------------------

void process_as_queue::wake_all_waiters() {
    { std::lock_guard<std::mutex> g(pause_lock); }
    // Taking and releasing the mutex first closes a gap: a waiter that has just found its
    // condition false is asleep before this notification, not about to sleep after it. The same
    // holds for the other empty lock blocks.
    pause_wake.notify_all();
    wake_input_waiters();
    { std::lock_guard<std::mutex> g(processed_lock); }
    processed_wake.notify_all();
}

// A closing queue ends no pause by itself: its instances are stopped one by one, and
// until then an idle input thread would come straight back.
bool process_as_queue::wait_for_input(std::uint64_t ms, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> g(input_lock);
    // False means the time ran out. True may mean stop as well as input, and it reserves nothing:
    // another thread can take the session first, so the getter may still return empty.
    return input_wake.wait_for(g, std::chrono::milliseconds(ms), [&] {
        return stop.load() || (enabled.load() && !input_list.empty());
    });
}

void process_as_queue::wake_input_waiters() {
    { std::lock_guard<std::mutex> g(input_lock); }
    input_wake.notify_all();
}

bool process_as_queue::wait_for_processed(std::uint64_t ms) {
    std::unique_lock<std::mutex> g(processed_lock);
    return processed_wake.wait_for(g, std::chrono::milliseconds(ms), [this] {
        return closing.load() || !processed_list.empty() || handover_due.load();
    });
}

void process_as_queue::module_released() {
    // Without a pending handover there is nobody to tell. The flag is set before the lock is
    // passed, so a waiter in wait_for_processed sees it in its next check.
    if (!handover_waiting.load()) return;
    handover_due = true;
    { std::lock_guard<std::mutex> g(processed_lock); }
    processed_wake.notify_one();
}

// ---- the queue interface ------------------------------------------------

void process_as_queue::in_first(const seans_ptr& s) {
    try {
        require(s);
        // This early exit skips the counters. If closing is set just after the test, the session
        // goes on normally, and append still sends it to the archive once the list is drained.
        if (closing) {
            to_archive(s);
            return;
        }
        s->tick = platform::tick_ms();
        s->return_count = 0;
        ++entered_count;
        ++input_size;
        if (s->external) ++exchange_in_count;
        // A session already processed, or coming from this same queue, skips the modules and goes
        // straight to the processed list. As hand_out will not run for it, timed_count is raised
        // here.
        if (s->processed || s->prev_queue == name_) {
            s->processed = false;
            s->state = seans_::SS_PROCESSED;
            ++timed_count;
            append(processed_lock, processed_list, processed_drained, s);
        } else {
            s->state = seans_::SS_WAITING;
            append(input_lock, input_list, input_drained, s);
        }
    } catch (...) {
        log_exception(
            "Исключение при попытке добавить новый сеанс в очередь %1 (контекст in_first). "
            "Описание: %2",
            "Неизвестное исключение при попытке добавить новый сеанс в очередь %1 (контекст "
            "in_first)");
    }
}

// Unlike in_first, it ignores the processed flag and the previous queue, so the session goes
// through the input list in any case.
void process_as_queue::in_first2(const seans_ptr& s) {
    try {
        require(s);
        if (closing) {
            to_archive(s);
            return;
        }
        s->tick = platform::tick_ms();
        s->return_count = 0;
        ++entered_count;
        ++input_size;
        s->state = seans_::SS_WAITING;
        append(input_lock, input_list, input_drained, s);
    } catch (...) {
        log_exception(
            "Исключение при попытке добавить новый сеанс в очередь %1 (контекст in_first2). "
            "Описание: %2",
            "Неизвестное исключение при попытке добавить новый сеанс в очередь %1 (контекст "
            "in_first2)");
    }
}

// Puts a session back for another try. tick is left alone, so its time in the queue still runs
// from the first entry, and return_count grows only when counted is set.
void process_as_queue::before(const seans_ptr& s, bool counted) {
    try {
        require(s);
        ++input_size;
        if (take_back(s)) --given_out_count;
        if (counted) {
            const std::int32_t returns = ++s->return_count;
            // With a maximum of 3, the third return still goes back to the input list and the
            // fourth is diverted to the special output. The session then leaves the queue, so the
            // raised input_size is taken back.
            if (returns > max_return_count) {
                log(mt_warning,
                    text("Сеанс превысил максимальное число возвратов в очередь и будет "
                         "удален. Объект: %1. Очередь: %2. Максимальное число возвратов: %3")
                        .arg(s->get_fsi_path(), name_, QString::number(max_return_count)));
                --input_size;
                if (archive)
                    archive->divert_or_keep(special_outputs.at(max_put_index), s,
                                            seans_keeper_::after_divert::release);
                else
                    special_outputs.at(max_put_index)->push_seans(s);
                return;
            }
        }
        s->state = seans_::SS_WAITING;
        append(input_lock, input_list, input_drained, s);
    } catch (...) {
        log_exception(
            "Исключение при попытке добавить сеанс в очередь %1 (контекст before). Описание: %2",
            "Неизвестное исключение при попытке добавить сеанс в очередь %1 (контекст before)");
    }
}

// The counterpart of get_unprocessed_ext: neither touches given or given_out_count, so the two
// belong together. Returns are not counted here either.
void process_as_queue::before_ext(const seans_ptr& s) {
    try {
        require(s);
        ++input_size;
        s->state = seans_::SS_WAITING;
        append(input_lock, input_list, input_drained, s);
    } catch (...) {
        log_exception(
            "Исключение при попытке добавить сеанс в очередь %1 (контекст before_ext). "
            "Описание: %2",
            "Неизвестное исключение при попытке добавить сеанс в очередь %1 (контекст "
            "before_ext)");
    }
}

// Does the work of append by hand because fsi_current must be cleared under processed_lock, before
// a reader of the list can take the session.
void process_as_queue::after(const seans_ptr& s) {
    try {
        require(s);
        ++input_size;
        if (take_back(s)) --given_out_count;
        bool added = false;
        {
            std::lock_guard<std::mutex> g(processed_lock);
            s->fsi_current = false;
            if (!processed_drained) {
                processed_list.push_back(s);
                added = true;
            }
        }
        if (added) {
            processed_wake.notify_one();
            return;
        }
        --input_size;
        to_archive(s);
    } catch (...) {
        log_exception(
            "Исключение при попытке добавить сеанс в очередь %1 (контекст after). Описание: %2",
            "Неизвестное исключение при попытке добавить сеанс в очередь %1 (контекст after)");
    }
}

// Sessions parked here are fetched by base name through get_multipart. append wakes no thread for
// this list.
void process_as_queue::put_multipart(const seans_ptr& s) {
    try {
        require(s);
        ++input_size;
        if (take_back(s)) --given_out_count;
        s->state = seans_::SS_WAITING;
        append(multipart_lock, multipart_list, multipart_drained, s);
    } catch (...) {
        log_exception(
            "Исключение при попытке добавить сеанс в очередь %1 (контекст multipart). "
            "Описание: %2",
            "Неизвестное исключение при попытке добавить сеанс в очередь %1 (контекст "
            "multipart)");
    }
}

static const char* const unprocessed_with =
    "Исключение при запросе необработанного сеанса в очереди %1. Описание: %2";
static const char* const unprocessed_without =
    "Неизвестное исключение при запросе необработанного сеанса в очереди %1";
static const char* const multipart_with =
    "Исключение при запросе необработанного сеанса в очереди %1 (контекст multipart). "
    "Описание: %2";
static const char* const multipart_without =
    "Неизвестное исключение при запросе необработанного сеанса в очереди %1 (контекст "
    "multipart)";

// An empty name takes the oldest session, and there no_stat can suppress the hand-out record. A
// search by name records it whatever no_stat says. Empty is returned when the queue is disabled,
// nothing fits or an exception was logged.
process_as_queue::seans_ptr process_as_queue::get_unprocessed_by_name(bool no_stat,
                                                                      const QString& base_name) {
    if (base_name.isEmpty()) {
        try {
            if (!enabled) return {};
            seans_ptr s = take_front(input_lock, input_list);
            if (!s) return {};
            --input_size;
            if (!no_stat) hand_out(s);
            return s;
        } catch (...) {
            log_exception(unprocessed_with, unprocessed_without);
            return {};
        }
    }
    try {
        if (!enabled) return {};
        seans_ptr s = take_by_name(input_lock, input_list, base_name);
        if (!s) return {};
        --input_size;
        hand_out(s);
        return s;
    } catch (...) {
        log_exception(multipart_with, multipart_without);
        return {};
    }
}

process_as_queue::seans_ptr process_as_queue::get_unprocessed() {
    try {
        if (!enabled) return {};
        seans_ptr s = take_front(input_lock, input_list);
        if (!s) return {};
        --input_size;
        hand_out(s);
        return s;
    } catch (...) {
        log_exception(unprocessed_with, unprocessed_without);
        return {};
    }
}

process_as_queue::seans_ptr process_as_queue::get_unprocessed_ext() {
    try {
        if (!enabled) return {};
        seans_ptr s = take_front(input_lock, input_list);
        if (s) --input_size;
        return s;
    } catch (...) {
        log_exception(unprocessed_with, unprocessed_without);
        return {};
    }
}

process_as_queue::seans_ptr process_as_queue::get_multipart(const QString& base_name) {
    try {
        if (!enabled) return {};
        seans_ptr s = take_by_name(multipart_lock, multipart_list, base_name);
        if (!s) return {};
        --input_size;
        hand_out(s);
        return s;
    } catch (...) {
        log_exception(multipart_with, multipart_without);
        return {};
    }
}

// ---- rules and statistics -----------------------------------------------

void process_as_queue::add_rule(const queue_rule& rule) {
    rules.push_back(rule);
    rule_stat_row row;
    row.output_type = rule.output_type;
    row.name_width = rule.name.size();
    row.name = rule.name;
    row.target_width = rule.target_text.size();
    row.target_text = rule.target_text;
    rule_stats.push_back(row);
}

std::uint32_t process_as_queue::average_processing_time() const {
    const std::uint64_t n = timed_count.load();
    return n == 0 ? 0 : static_cast<std::uint32_t>(total_wait_ms.load() / n);
}

void process_as_queue::count_time(const seans_::seans& s) {
    const std::uint64_t now = platform::tick_ms();
    const std::uint64_t entered = s.tick.load();
    const std::uint64_t d = now > entered ? now - entered : 0;
    std::uint64_t max = max_wait_ms.load();
    // A failed exchange reloads max, so the loop retries only while d is still larger. With d =
    // 500 and max = 300 it stores 500, unless another thread has put in 700 meanwhile.
    while (d > max && !max_wait_ms.compare_exchange_weak(max, d)) {
    }
    total_wait_ms += d;
}

// A count at or above the limit is thrown so that the common handler logs it and false is
// returned. A remote queue reports success without changing amount. The lock makes comparing and
// storing one step, and a check is requested only for a real change.
bool process_as_queue::set_amount(std::uint16_t count) {
    try {
        if (count >= amount_limit) throw QStringLiteral("v_ < 20");
        if (remote) return true;
        std::lock_guard<std::mutex> g(amount_lock);
        if (amount.load() == count) return true;
        amount = count;
        check_requested = 1;
        return true;
    } catch (...) {
        log_exception(
            "Исключение при попытке установить число запущенных модулей обработки. Очередь: "
            "%1. Описание: %2",
            "Неизвестное исключение при попытке установить число запущенных модулей "
            "обработки. Очередь: %1");
        return false;
    }
}

void process_as_queue::instance_exit(std::int32_t instance_number, process_as_queue* /*queue*/,
                                     std::int32_t reason) {
    try {
        if (reason == ier_restart) {
            ++restart_count;
        } else if (reason == ier_failure) {
            ++failure_count;
            ++restart_count;
        }
        if (closing) {
            // Lowers the count by one but not below zero; a plain decrement could pass zero when
            // exits arrive together. While the queue is not closing, the count is left alone and a
            // check is requested.
            std::int32_t n = running_count.load();
            while (n != 0 && !running_count.compare_exchange_weak(n, n - 1)) {
            }
        }
        check_requested = 1;
    } catch (...) {
        log(mt_warning, text("Неизвестное исключение в функции process_as_queue::instance_exit. "
                             "Очередь: %1, номер обработчика: %2, код завершения: %3")
                            .arg(name_, QString::number(instance_number),
                                 QString::number(reason)));
    }
}

// ---- snapshots -----------------------------------------------------------

std::size_t process_as_queue::input_length() const {
    std::lock_guard<std::mutex> g(input_lock);
    return input_list.size();
}

std::size_t process_as_queue::multipart_length() const {
    std::lock_guard<std::mutex> g(multipart_lock);
    return multipart_list.size();
}

std::size_t process_as_queue::processed_length() const {
    std::lock_guard<std::mutex> g(processed_lock);
    return processed_list.size();
}

process_as_queue::seans_list process_as_queue::input_snapshot() const {
    std::lock_guard<std::mutex> g(input_lock);
    return input_list;
}

std::size_t process_as_queue::modules_count() const {
    std::lock_guard<std::mutex> g(modules_lock);
    return modules.size();
}

// ---- close ---------------------------------------------------------------

void process_as_queue::hand_to_archive(seans_list& list, const char* progress_text,
                                       const char* done_text) {
    const std::size_t n = list.size();
    // One percent of the list, so handed / step is the percentage: with 2500 sessions step is 25,
    // and 500 handed over show as 20. Zero turns progress messages off.
    const std::size_t step = n >= progress_threshold ? n / 100 : 0;
    std::uint64_t last = clock();
    std::size_t handed = 0;
    while (!list.empty()) {
        if (step != 0) {
            const std::uint64_t now = clock();
            if (now - last > progress_period_ms) {
                log(mt_information,
                    text(progress_text).arg(name_, QString::number(handed / step)));
                last = now;
                process_pending_events();
            }
        }
        // Taken off the list before archiving, so a session that fails is logged and not tried
        // again, and the rest still get their turn.
        seans_ptr s = std::move(list.front());
        list.pop_front();
        --input_size;
        ++handed;
        try {
            to_archive(s);
        } catch (...) {
            log_exception("Исключение при закрытии очереди %1. Описание: %2",
                          "Неизвестное исключение при закрытии очереди %1");
        }
    }
    if (n != 0) log(mt_information, text(done_text).arg(QString::number(n), name_));
    process_pending_events();
}

void process_as_queue::close() {
    closing = true;
    wake_all_waiters();
    // After the join nothing else should be working on handover_list, which is emptied below
    // without a lock. When close runs on the sorter thread itself, the join is skipped because it
    // would wait for itself.
    if (sorter.joinable() && sorter.get_id() != std::this_thread::get_id()) sorter.join();
    // Sorted onward but not yet handed over: saved with the shortened route.
    while (!handover_list.empty()) {
        // These sessions are still counted in input_size and after raises it again, so it is
        // lowered first. after can still use processed_list, which is drained only further down.
        --input_size;
        after(handover_list.front());
        handover_list.pop_front();
    }

    std::list<process_instance_ptr> instances;
    {
        std::lock_guard<std::mutex> g(modules_lock);
        // The instances are moved out under the lock and stopped without it, so other calls that
        // need modules_lock are not held up by a slow stop.
        instances.swap(modules);
    }
    for (const auto& p : instances)
        if (p) p->first_step();
    // Stopped here, not left to the destructor: an instance's input thread may
    // hold the last reference, and its module would then outlive the close.
    for (const auto& p : instances)
        if (p) p->stop(ier_stopped);
    // Each instance's destruction gives back what it held.
    instances.clear();

    seans_list waiting;
    {
        std::lock_guard<std::mutex> g(input_lock);
        // Done after the instances are gone, so the sessions they gave back are included. Emptying
        // the list and setting the flag under one lock makes later arrivals go to the archive
        // through append.
        waiting.swap(input_list);
        input_drained = true;
    }
    {
        std::lock_guard<std::mutex> g(multipart_lock);
        waiting.splice(waiting.end(), multipart_list);
        multipart_drained = true;
    }
    hand_to_archive(waiting, "Загрузка необработанных сеансов из очереди %1 в архив: %2%",
                    "В архив загружено %1 необработанных сеансов из очереди %2");

    seans_list done;
    {
        std::lock_guard<std::mutex> g(processed_lock);
        // Drained last, so sessions that after adds while the waiting ones are being archived are
        // still collected here.
        done.swap(processed_list);
        processed_drained = true;
    }
    hand_to_archive(done, "Загрузка обработанных сеансов из очереди %1 в архив: %2%",
                    "В архив загружено %1 обработанных сеансов из очереди %2");

    rules.clear();
    log(mt_detail, QStringLiteral("Возврат из process_as_queue::close()"));
}

}  // namespace process_as_queue_
