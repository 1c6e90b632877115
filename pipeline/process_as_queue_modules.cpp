/*
 * Keeps the number of handler processes of a queue at the configured amount and runs the thread
 * that sorts the sessions they return. The sorting thread brings the modules up, then alternates
 * between sorting, passing sessions on and checking modules until the queue closes or is remote. A
 * check prunes the module list, starts missing modules one at a time and stops surplus ones from
 * the end. The listing and statistics calls share that list under modules_lock, which a check
 * holds throughout, pauses included, so they can wait for seconds.
 */
#include "pipeline/process_as_queue.h"

#include "platform/clock.h"
#include "platform/path_policy.h"

#include <QDir>

#include <chrono>
#include <exception>

namespace process_as_queue_ {

namespace {
QString text(const char* utf8) { return QString::fromUtf8(utf8); }
}  // namespace

// Waits on a condition variable instead of sleeping, so a close can cut the pause short. If
// closing is already set, the predicate holds at once and there is no wait.
void process_as_queue::pause_ms(std::uint64_t ms) {
    std::unique_lock<std::mutex> g(pause_lock);
    pause_wake.wait_for(g, std::chrono::milliseconds(ms), [this] { return closing.load(); });
}

bool process_as_queue::start_sorting_threads() {
    try {
        // The joinable() test makes a repeated call harmless: assigning to a std::thread that is
        // still joinable would end the program through std::terminate.
        if (!sorter.joinable()) sorter = std::thread([this] { sorting_thread(); });
        return true;
    } catch (...) {
        log_exception("Исключение в потоке сортировки очереди %1. Описание: %2",
                      "Неизвестное исключение в потоке сортировки очереди %1");
        return false;
    }
}

void process_as_queue::sorting_thread() {
    check_modules();
    while (!closing && !remote) {
        // An exception costs only the current round. Without the catch it would leave the thread
        // function and end the whole program.
        try {
            sort_processed();
            hand_over_released();
        } catch (...) {
            log_exception("Исключение в потоке сортировки очереди %1. Описание: %2",
                          "Неизвестное исключение в потоке сортировки очереди %1");
        }
        check_modules_when_due();
        wait_for_processed(sort_pause_ms);
    }
}

// ---- module check --------------------------------------------------------

// Called with the modules lock held. Removes empty and finished entries.
std::int32_t process_as_queue::count_modules(bool count_announced) {
    // An entry that is neither live nor finished counts only if count_announced is set and it was
    // told to close or its input has stopped. With an amount of 3, two live modules and one such
    // entry give 3, so no replacement is started yet. A close breaks off the loop, and the result
    // may then be too low.
    std::int32_t count = 0;
    for (auto it = modules.begin(); it != modules.end() && !closing;) {
        const process_instance_ptr& p = *it;
        if (!p) {
            it = modules.erase(it);
        } else if (p->is_live()) {
            ++count;
            ++it;
        } else if (p->is_finished()) {
            it = modules.erase(it);
        } else {
            if (count_announced && (p->close_sent || p->input_stop)) ++count;
            ++it;
        }
    }
    return count;
}

// Called with the modules lock held, after a surplus stop.
std::int32_t process_as_queue::recount_after_stop() {
    // Unlike count_modules(), this counts an unfinished entry whether it is live or not, and a
    // close does not break it off.
    std::int32_t count = 0;
    for (auto it = modules.begin(); it != modules.end();) {
        if (!*it || (*it)->is_finished()) {
            it = modules.erase(it);
            continue;
        }
        ++count;
        ++it;
    }
    return count;
}

bool process_as_queue::check_modules() {
    try {
        // Stamped before the work, so the period until the next check runs from here even when
        // this one fails or returns early.
        last_check_tick = platform::tick_ms();
        if (closing || remote) return true;
        std::lock_guard<std::mutex> g(modules_lock);
        std::int32_t count = count_modules(true);
        running_count = count;

        // Only the first module started in a check asks for the library update.
        bool first = true;
        while (count < amount.load() && !closing) {
            // A failed start ends the check instead of being repeated in this loop;
            // check_modules_when_due() leads to another attempt later.
            if (!start_module(first)) return false;
            first = false;
            pause_ms(500);
            count = count_modules(false);
            running_count = count;
        }

        if (count > amount.load() && !closing) {
            // With 5 modules counted and an amount of 3, first_step() goes to the last two entries
            // before stop() is called on either of them.
            std::int32_t announce = count - amount.load();
            for (auto it = modules.rbegin(); it != modules.rend() && announce > 0 && !closing;
                 ++it, --announce)
                if (*it) (*it)->first_step();
        }

        while (count > amount.load() && !closing && !modules.empty()) {
            // The local pointer keeps the instance alive through stop() and its removal from the
            // list. If it is the last reference, the reset runs the destructor here, under the
            // modules lock.
            process_instance_ptr last = modules.back();
            if (last) last->stop(ier_stopped);
            modules.pop_back();
            last.reset();
            count = recount_after_stop();
        }
        return true;
    } catch (...) {
        log_exception(
            "Исключение при проверке числа запущенных модулей обработки. Очередь: %1. "
            "Описание: %2",
            "Неизвестное исключение при проверке числа запущенных модулей обработки. Очередь: "
            "%1");
        return false;
    }
}

// Called by the module check with the modules lock held.
bool process_as_queue::start_module(bool update_library) {
    if (remote) {
        log(mt_warning, text("Модуль обработки не может быть запущен. Очередь %1 настроена как "
                             "удаленная (параметр is_remote)")
                            .arg(name_));
        return false;
    }
    if (closing) {
        log(mt_information,
            text("Модуль обработки не может быть запущен. Очередь %1 завершает работу")
                .arg(name_));
        return false;
    }
    try {
        pause_ms(500);
        // Held over the second pause, so starts that compete for this lock are about a second
        // apart unless the queue is closing. The close may come during either pause, hence the new
        // test after them.
        std::lock_guard<std::mutex> g(start_lock);
        pause_ms(1000);
        if (closing) return false;
        process_instance_options o;
        o.queue_name = name_;
        o.imageindex = imageindex;
        o.keepalive = keepalive;
        o.buffersize = buffersize;
        o.countconnections = countconnections;
        o.exefile = exefile;
        o.parameters = parameters;
        o.tempprogramsdir = tempprogramsdir;
        // The size is taken before the new entry goes in: with two entries in the list the new
        // module gets number 2.
        o.instance_number = static_cast<std::uint32_t>(modules.size());
        auto instance = std::make_shared<process_instance>(messages, weak_from_this(), archive,
                                                           std::move(o));
        // Has to precede start(), which hands the log path to the new process.
        instance->set_output_log(module_output_log());
        modules.push_back(instance);
        if (instance->start(update_library)) return true;
        log(mt_warning, instance->error_text());
        modules.remove(instance);
        return false;
    } catch (...) {
        log_exception("Исключение при запуске модуля обработки. Очередь: %1. Описание: %2",
                      "Неизвестное исключение при запуске модуля обработки. Очередь: %1");
        return false;
    }
}

// The modules of one queue share one path, since only the queue name goes into it. An empty logdir
// gives an empty path.
QString process_as_queue::module_output_log() const {
    if (logdir.isEmpty()) return QString();
    const QString dir = platform::join_path(logdir, QStringLiteral("handlers"));
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name_ + QStringLiteral(".log");
}

// If the queue is closing or remote on entry, out keeps what the caller passed in, because it is
// cleared only under the lock.
void process_as_queue::list_running_instances(std::vector<process_instance_ptr>& out) {
    if (closing || remote) return;
    try {
        std::lock_guard<std::mutex> g(modules_lock);
        out.clear();
        for (const auto& p : modules) {
            if (closing) break;
            if (p && p->is_live()) out.push_back(p);
        }
    } catch (...) {
        log_exception(
            "Исключение при получении адресов запущенных модулей обработки. Очередь: %1. "
            "Описание: %2",
            "Неизвестное исключение при получении адресов запущенных модулей обработки. "
            "Очередь: %1");
    }
}

void process_as_queue::connection_statistics(conn_stat_by_pid& table) {
    if (remote) return;
    try {
        std::lock_guard<std::mutex> g(modules_lock);
        connected_count = 0;
        for (const auto& p : modules) {
            if (closing) break;
            if (!p || !p->is_live()) continue;
            auto row = std::make_shared<conn_stat>();
            row->queue_name = name_;
            row->queue_imageindex = imageindex;
            // Filled before a possible stop(), because pid() gives 0 once the module is not
            // running and the row is keyed by its pid.
            p->fill_conn_stat(row);
            if (!p->connections_registered()) {
                // Timed from the start, so a module busy before it connected is caught too.
                if (p->ms_since_start() > connect_timeout_ms) {
                    log(mt_warning,
                        text("Превышен таймаут установления соединения с модулем обработки, "
                             "модуль будет перезапущен. Модуль: %1, PID: %2")
                            .arg(name_, QString::number(p->pid())));
                    // The stopped module stays in the list; count_modules() drops it once it is
                    // finished, and the check can then start another.
                    p->stop(ier_restart);
                    ++connection_timeout_count;
                }
            } else {
                // One connected module is enough to clear the count, so it grows only while
                // timeouts occur with no connected module seen in between.
                connection_timeout_count = 0;
                ++connected_count;
            }
            table.insert(row->pid, row);
        }
    } catch (...) {
        log_exception("Исключение при получении статистики соединений в очереди %1. Описание: %2",
                      "Неизвестное исключение при получении статистики соединений в очереди %1");
    }
}

}  // namespace process_as_queue_
