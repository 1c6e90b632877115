/*
 * Collects figures from the pipeline, decides on input shaping and shows the result on the
 * alternate console and, periodically, in the log. The statistics thread repeats a cycle of pause,
 * connection figures, shaping, queue figures, key and drawing, while a second thread sends
 * keep-alives. Both end on statistics_stop_, and the pipeline must outlive them. The tables live
 * in screens_, where the cycle fills them before it draws.
 */
#include "app/manager.h"

#include "app/console_log.h"
#include "app/console_screens.h"
#include "app/shaping_decision.h"
#include "app/system_monitor.h"
#include "pipeline/conveer.h"
#include "platform/clock.h"

#include <QCoreApplication>

#include <ctime>
#include <exception>

namespace {

constexpr int statistics_pause_ms = 500;
// Four pauses of 500 ms put about 2 seconds between cycles.
constexpr int statistics_pauses = 4;
constexpr int keepalive_poll_ms = 500;
// Tested once a cycle, so with cycles of about 2 seconds the collection runs at roughly every
// third one.
constexpr std::uint64_t connection_collect_period_ms = 5000;

QString tr_manager(const char* text)
{
    return QCoreApplication::translate("manager", text);
}

std::int64_t local_seconds()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<std::int64_t>(now) + local.tm_gmtoff;
}

}  // namespace

// The monitor and the tables, sized to the pipeline's lists.
void manager::create_statistics()
{
    screens_ = std::make_unique<console_screens>(connection_status_names);
    monitor_ = std::make_shared<system_monitor>(messages_, settings_->rootdir);
    decision_ = std::make_unique<shaping_decision>(shaping_thresholds::from_array(shaping_thresholds_));
    queue_tables& t = screens_->queues();
    t.archive = conveer_::conveer::make_archive_row();
    t.deletion = pipeline_->delete_row;
    imageindex_name_list names;
    // Gives a table one row for each name and empties the list for the next call, so names of one
    // kind are not counted in the table of another.
    auto sized = [&names](std::vector<queue_stat_row>& rows) {
        rows.resize(names.size());
        names.clear();
    };
    pipeline_->list_inputs(names);
    sized(t.inputs);
    pipeline_->list_net_inputs(names);
    sized(t.net_inputs);
    pipeline_->list_queues(names);
    sized(t.queues);
    pipeline_->list_outputs(names);
    sized(t.outputs);
    pipeline_->list_net_outputs(names);
    sized(t.net_outputs);
    pipeline_->list_error_outputs(names);
    sized(t.errors);
}

void manager::statistics_thread()
{
    con_set_active_alt_std();
    // Matches the alternate console chosen above, the same pair that key '2' sets.
    console_screen_ = 2;
    // Keep-alive on its own thread: a module check may hold the statistics thread in
    // the connection statistics for longer than the keep-alive interval.
    std::thread keepalive([this] { keepalive_thread(); });
    while (!statistics_stop_) {
        try {
            // Exceptions are caught for each cycle, so a failed one costs only its own update. The
            // pause at the start of the next cycle keeps repeated failures from spinning.
            statistics_cycle();
        } catch (const std::exception& e) {
            messages_->add(mt_error, tr_manager("Исключение в потоке обновления статистики "
                                                "соединений. Описание: %1")
                                         .arg(QString::fromLocal8Bit(e.what())));
        } catch (...) {
            messages_->add(mt_error, tr_manager("Неизвестное исключение в потоке обновления "
                                                "статистики соединений"));
        }
    }
    // The keep-alive thread ends on the same flag as the loop above. It must be joined before the
    // function returns, because destroying a joinable std::thread terminates the process.
    keepalive.join();
    con_set_active_std();
}

// False when the stop was requested.
bool manager::statistics_pause(int ms)
{
    std::unique_lock<std::mutex> guard(wake_lock_);
    // wait_for returns the value of the condition, so the negation is true after a full pause.
    // With the flag already set it returns false without sleeping.
    return !wake_.wait_for(guard, std::chrono::milliseconds(ms),
                           [this] { return statistics_stop_.load(); });
}

// Tests the stop flag between the steps because stop() joins this thread and would otherwise wait
// for the rest of the cycle.
void manager::statistics_cycle()
{
    for (int i = 0; i < statistics_pauses; ++i)
        if (statistics_stop_ || !statistics_pause(statistics_pause_ms))
            break;

    const std::uint64_t now = platform::tick_ms();
    if (now - connection_collect_time_ > connection_collect_period_ms) {
        connection_collect_time_ = now;
        pipeline_->connections_collect_once();
    }
    if (statistics_stop_)
        return;
    {
        std::lock_guard<std::mutex> guard(connection_table_lock_);
        pipeline_->get_conn_stat(screens_->connections());
        screens_->set_connections_ready();
    }
    if (statistics_stop_)
        return;
    check_shaping();
    if (statistics_stop_)
        return;
    collect_queue_statistics();
    if (statistics_stop_)
        return;
    // The exchange takes a key once; 0 means none and falls to the default branch. Acting before
    // the drawing lets a new screen appear in the same cycle.
    act_on_key(pending_key_.exchange(0));
    if (statistics_stop_)
        return;
    draw_statistics(true);
    if (platform::tick_ms() - last_dump_time_ > dump_period_ms_) {
        if (statistics_stop_)
            return;
        draw_statistics(false);
        // Read again after the dump, so the period counts from its end. The start value of 0 lets
        // the first dump come as soon as the tick count itself exceeds the period.
        last_dump_time_ = platform::tick_ms();
    }
}

// Looks every 500 ms whether the interval has passed, so a keep-alive can be late by about one
// poll. With an interval of 30720 ms it goes out at the first poll after that.
void manager::keepalive_thread()
{
    while (statistics_pause(keepalive_poll_ms)) {
        const std::uint64_t now = platform::tick_ms();
        if (now - keepalive_time_ <= keepalive_interval_ms_)
            continue;
        // Set before the send, so a send that throws is tried again after a full interval and not
        // at the next poll.
        keepalive_time_ = now;
        try {
            pipeline_->send_keepalive();
        } catch (const std::exception& e) {
            messages_->add(mt_error, tr_manager("Исключение в потоке обновления статистики "
                                                "соединений. Описание: %1")
                                         .arg(QString::fromLocal8Bit(e.what())));
        } catch (...) {
            messages_->add(mt_error, tr_manager("Неизвестное исключение в потоке обновления "
                                                "статистики соединений"));
        }
    }
}

void manager::act_on_key(std::int32_t key)
{
    switch (key) {
    case '1':
        con_set_active_std();
        console_screen_ = 1;
        break;
    case '2':
    case '3':
    case '4':
        con_set_active_alt_std();
        // The digit's character code less that of '0' gives the screen number: '3' becomes 3.
        console_screen_ = key - '0';
        break;
    case '5':
    case '6':
        for (const auto& queue : pipeline_->queues)
            queue->set_amount(key == '5' ? 0 : 1);
        break;
    default:
        break;
    }
}

void manager::collect_queue_statistics()
{
    if (!pipeline_ || statistics_stop_)
        return;
    std::lock_guard<std::mutex> guard(queue_statistics_lock_);
    queue_tables& t = screens_->queues();
    t.archive = pipeline_->get_archive_stat(t.shaping_on, t.dropped);
    // A reference to the pipeline's own row: the counters are stored there and then copied to the
    // table. Without an archive the row keeps its earlier values.
    queue_stat_row& deletion = pipeline_->delete_row;
    if (const auto archive = pipeline_->get_archive()) {
        deletion.counter(7) = static_cast<std::int32_t>(archive->stat_to_delete.load());
        deletion.counter(8) = static_cast<std::int32_t>(archive->stat_in_delete.load());
        deletion.counter(10) = static_cast<std::int32_t>(archive->avg_delete_time());
        deletion.counter(11) =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(archive->stat_delete_max_ms.load()));
    }
    t.deletion = deletion;
    pipeline_->get_input_queue_stat(t.inputs);
    pipeline_->get_input_net_queue_stat(t.net_inputs);
    pipeline_->get_queue_stat(t.queues);
    pipeline_->get_output_queue_stat(t.outputs);
    pipeline_->get_net_queue_stat(t.net_outputs);
    pipeline_->get_error_queue_stat(t.errors);
    screens_->set_queues_ready();
}

// One measurement and one shaping decision. A measurement that failed in part leaves
// the state as it is for this cycle.
void manager::check_shaping()
{
    if (!pipeline_ || statistics_stop_)
        return;
    std::lock_guard<std::mutex> guard(resources_lock_);
    // Also a reference, so the new figures reach the screen even when there is no archive and the
    // shaping decision is skipped.
    resource_figures& figures = screens_->resources();
    figures = monitor_->measure();
    screens_->set_resources_ready();
    const auto archive = pipeline_->get_archive();
    if (!archive)
        return;
    const shaping_step step = decision_->check(figures, pipeline_->shaping != 0, messages_.get());
    shaping_decision::apply(step, pipeline_->shaping, archive->shaping, archive->stat_shaping_on);
}

// Draws one frame on the console or writes one dump to the log. Exceptions end here, so a failed
// drawing does not disturb the rest of the cycle.
void manager::draw_statistics(bool interactive)
{
    // Screen 1 is the ordinary console and has no frame; the log dump still runs with it.
    if (interactive && console_screen_ == 1)
        return;
    try {
        if (interactive) {
            con_alt_start();
            screens_->frame(console_screen_, con_width(), uptime_text(0), &manager::out_alt_line);
            con_alt_stop();
        } else {
            screens_->dump(console_screen_, uptime_text(0), &manager::out_log_line);
        }
    } catch (const std::exception& e) {
        const char* what = e.what();
        const QString description =
            what && *what ? QString::fromLocal8Bit(what) : QStringLiteral("<empty>");
        klog_utf8(tr_manager("[manager] Ошибка вывода информации: \"%1\".")
                      .arg(description)
                      .toUtf8()
                      .constData(),
                  klog_error);
        // The exception skipped the closing call in the try block, so the frame is closed here.
        if (interactive)
            con_alt_stop();
    } catch (...) {
        klog_utf8(tr_manager("[manager] Ошибка вывода информации: <unknown>.").toUtf8().constData(),
                  klog_error);
        if (interactive)
            con_alt_stop();
    }
}

// Running time of the manager for 0, else of the given number of seconds.
QString manager::uptime_text(std::uint64_t seconds) const
{
    if (seconds == 0) {
        // Both values carry the local offset. A clock set back before the start time would make
        // the difference negative, which is shown as 0.
        const std::int64_t running = local_seconds() - start_time_;
        seconds = running > 0 ? static_cast<std::uint64_t>(running) : 0;
    }
    return console_screens::duration_text(seconds);
}
