/*
 * Ends one module process in stages and settles what it leaves behind. The close command goes out
 * first, either early through first_step or from stop; stop then waits for a confirmation,
 * requests a quit, polls for the exit and ends the collected process tree if the exit was not
 * seen. wait_check starts the same stop on a detached thread when the module falls silent or is no
 * longer running. instance_lock serialises first_step and stop, while stopping and close_sent keep
 * either from doing its work twice.
 */
#include "pipeline/process_instance.h"

#include "pipeline/process_as_queue.h"
#include "platform/clock.h"
#include "sessions/address_keeper.h"
#include "sessions/seans_keeper.h"

#include <exception>

namespace process_as_queue_ {

namespace {
QString text(const char* utf8) { return QString::fromUtf8(utf8); }
constexpr std::uint64_t reap_wait_ms = 2000;
constexpr std::uint64_t reap_step_ms = 20;
}  // namespace

// Called with the instance lock held.
void process_instance::queue_close_command() {
    // The tree is taken before the command goes out, while the module can still be expected to
    // run: stop may later have to end it from this snapshot. A tree already collected is kept.
    if (process_created && tree.empty()) tree = platform::process_tree::collect(process_id.load());
    push_command(make_close_command());
    set_state(module_state::closing_module);
    close_tick = platform::tick_ms();
}

// Asks the module to close without waiting for it. stop, called later, finds close_sent set and
// goes on from there, and wait_check no longer treats silence or an exit as a failure.
void process_instance::first_step() {
    std::lock_guard<std::mutex> g(instance_lock);
    try {
        if (close_sent || stopping) return;
        close_sent = true;
        queue_close_command();
    } catch (...) {
        log_exception("Исключение при попытке остановить модуль обработки (контекст "
                      "first_step()). Очередь: %1. PID: %2. Описание: %3",
                      "Неизвестное исключение при попытке остановить модуль обработки (контекст "
                      "first_step()). Очередь: %1. PID: %2");
    }
}

// Up to 5 s from the close command, while the module neither confirmed nor ended.
void process_instance::wait_for_confirmation() {
    // The time runs from close_tick, not from this call: if first_step queued the command 3 s ago,
    // 2 s of the 5 are left. An unknown exit status ends the wait just as an exit does.
    const int id = process_id.load();
    while (platform::tick_ms() - close_tick.load() < close_wait_ms && !closing_notified &&
           !closed_confirmed &&
           platform::exit_status(id).state == platform::exit_state::running) {
        log(mt_detail,
            text("Ожидание от обработчика подтверждения закрытия по команде менеджера данных"));
        platform::sleep_ms(close_wait_step_ms);
    }
}

// True when the module ended within the polls after the quit request.
bool process_instance::wait_for_exit() {
    const int id = process_id.load();
    // The sleep comes before the check, so a module gets at least one quit_poll_ms to react. An
    // unknown status gives false, which sends stop down the forced path.
    for (int i = 0; i < quit_polls; ++i) {
        platform::sleep_ms(quit_poll_ms);
        const platform::process_exit e = platform::exit_status(id);
        if (e.state == platform::exit_state::exited) return true;
        if (e.state == platform::exit_state::unknown) return false;
    }
    return false;
}

// Retries every 20 ms until the process is reaped, its id is unknown or more than 2000 ms have
// passed, so about 100 tries at most.
void process_instance::reap() {
    const int id = process_id.load();
    const std::uint64_t begin = platform::tick_ms();
    while (!platform::reap_process(id)) {
        if (platform::exit_status(id).state == platform::exit_state::unknown) return;
        if (platform::tick_ms() - begin > reap_wait_ms) return;
        platform::sleep_ms(reap_step_ms);
    }
}

void process_instance::notify_exit(std::int32_t reason) {
    if (auto q = lock_queue())
        q->instance_exit(static_cast<std::int32_t>(instance_number), q.get(), reason);
}

// Holds instance_lock from start to end, waits included. A second caller therefore blocks until
// the first stop is through and then returns at the stopping test.
void process_instance::stop(std::int32_t reason) {
    std::lock_guard<std::mutex> g(instance_lock);
    try {
        if (stopping) return;
        stopping = true;
        // Set before the wakes: a waiter that woke and still found it false could go back to
        // sleep, and the join below would have to wait for it.
        input_stop = true;
        wake_input();
        if (auto q = lock_queue()) q->wake_input_waiters();
        {
            std::lock_guard<std::mutex> t(threads_lock);
            join_or_detach(input_thread);
        }
        if (!close_sent) queue_close_command();
        set_state(module_state::disconnect_started);

        if (process_created) {
            wait_for_confirmation();
            platform::request_quit(process_id.load());
            // Here forced_close covers both a module that outlived the polls and one whose status
            // could not be told.
            if (!wait_for_exit()) {
                set_state(module_state::forced_close);
                tree.end_all();
            }
        } else {
            // Nothing was started: nothing to wait for and nothing to end.
            set_state(module_state::forced_close);
        }

        // The module's messages arrive over the reading connections, so these are taken away only
        // after the waits above.
        remove_all_writers();
        remove_all_readers();
        // A forced close stays visible as the final state.
        if (get_module_state() != module_state::forced_close)
            set_state(module_state::disconnect_finished);
        // The collector has ended with the input thread: answered sessions leave now.
        retire_returned();

        if (process_created) {
            reap();
            if (auto q = lock_queue())
                address_keeper::drop(q->get_address_map(),
                                     static_cast<std::uint32_t>(process_id.load()));
        }
        tree.clear();
        running = false;
        finished = true;
        // Sent after the flags are set, so the queue hears of an instance that already reads as
        // finished. A confirmed close overrides the reason: a stop begun with ier_failure is
        // reported as ier_stopped if the module still confirmed.
        notify_exit(closed_confirmed ? ier_stopped : reason);
    } catch (...) {
        finished = true;
        running = false;
        log_exception(
            "Исключение при попытке остановить модуль обработки. Очередь: %1. PID: %2. "
            "Описание: %3",
            "Неизвестное исключение при попытке остановить модуль обработки. Очередь: %1. PID: %2");
    }
}

// Only begins the stop; the queue learns of the end through notify_exit. A thread of its own is
// needed because stop blocks through its waits, and the captured self keeps the instance alive
// until it returns.
void process_instance::restart_async(std::int32_t reason) {
    try {
        std::shared_ptr<process_instance> self = shared_from_this();
        std::thread([self, reason] { self->stop(reason); }).detach();
    } catch (const std::bad_weak_ptr&) {
        // Being destroyed: the destructor runs the stop itself.
    } catch (...) {
        log_exception("Исключение в wait-потоке. Очередь: %1. PID: %2. Описание: %3",
                      "Неизвестное исключение в wait-потоке. Очередь: %1. PID: %2");
    }
}

void process_instance::wait_check() {
    try {
        const std::uint64_t t = platform::tick_ms();
        // Recorded before the returns below, so it moves on even while the module is closing.
        watchdog_tick = t;
        if (stopping || close_sent) return;
        const std::uint64_t k = keepalive_ms;
        // A value of 0 turns the check off. The second condition gives a fresh module twice the
        // time: with k = 30000, a module silent for 31 s but started 45 s ago is left alone, and
        // at 61 s it is restarted.
        if (k != 0 && t - keepalive_tick.load() > k && t - input_start_tick.load() > 2 * k) {
            const QString e = text("Модуль обработки '%1' (PID: %2) не прислал сообщение "
                                   "'keepalive' в течении установленного времени. Модуль будет "
                                   "перезапущен")
                                  .arg(queue_name, pid_text());
            {
                std::lock_guard<std::mutex> g(text_lock);
                last_error = e;
            }
            log(mt_warning, e);
            restart_async(ier_failure);
            // Without this return the exit check could start a second stop thread and replace
            // last_error.
            return;
        }
        if (platform::exit_status(process_id.load()).state != platform::exit_state::running) {
            const QString e = text("Поток контроля модуля обработки '%1' (PID: %2) обнаружил "
                                   "некорректное завершение модуля. Модуль будет перезапущен")
                                  .arg(queue_name, pid_text());
            {
                std::lock_guard<std::mutex> g(text_lock);
                last_error = e;
            }
            log(mt_warning, e);
            restart_async(ier_failure);
        }
    } catch (...) {
        log_exception("Исключение в wait-потоке. Очередь: %1. PID: %2. Описание: %3",
                      "Неизвестное исключение в wait-потоке. Очередь: %1. PID: %2");
    }
}

// Sessions the module still held go back to the queue; only the first is counted.
void process_instance::give_back_in_work() {
    std::list<work_entry_ptr> entries;
    {
        std::lock_guard<std::mutex> g(work_lock);
        // Swapped out so that the queue and archive calls below run without work_lock; the handle
        // index is cleared under the same lock to stay in step with the list.
        entries.swap(work_list);
        work_by_handle.clear();
    }
    auto q = lock_queue();
    bool counted = true;
    for (const work_entry_ptr& e : entries) {
        if (!e || !e->session) continue;
        e->session->in_module = false;
        // Already returned entries are skipped before counted changes. With A returned and B and C
        // not, B goes back as counted and C as uncounted.
        if (e->returned) continue;
        try {
            if (q) {
                q->before(e->session, counted);
            } else if (archive) {
                // With the queue gone, the archive takes the session as unprocessed.
                archive->put_unprocessed(e->session);
            }
        } catch (...) {
            log_exception("Исключение при возврате сеанса в очередь %1 (PID: %2). Описание: %3",
                          "Неизвестное исключение при возврате сеанса в очередь %1 (PID: %2)");
        }
        counted = false;
    }
    in_work = 0;
}

}  // namespace process_as_queue_
