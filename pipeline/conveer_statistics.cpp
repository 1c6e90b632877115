/*
 * Turns the live counters of one pipeline into display rows and name lists. The caller keeps a
 * vector of rows between calls, and row i belongs to the i-th object of the matching container, so
 * container order ties the two together. A flag per kind in names_filled makes the first
 * successful call write texts and later calls refresh counters only. Filling runs inside
 * guarded(), which turns an exception into a logged warning. Neither the flags nor the rows are
 * locked here, so calls for one kind must not overlap.
 */
#include "pipeline/conveer.h"

#include "io/file_detector.h"
#include "io/manager_input.h"
#include "io/manager_input_net.h"
#include "io/net_detector.h"
#include "io/net_seans_sender.h"
#include "io/output_seans_keeper.h"
#include "pipeline/process_as_queue.h"
#include "pipeline/tcp_connection_factory.h"
#include "platform/clock.h"

#include <exception>

namespace conveer_ {

namespace {

constexpr std::int32_t archive_imageindex = 12;
constexpr std::int32_t delete_imageindex = 11;
constexpr std::int32_t error_imageindex = 12;
constexpr std::int32_t output_imageindex = 81;
constexpr std::int32_t net_output_imageindex = 82;
// The first seven special outputs belong to no queue; from index 7 on, entry 7 + i goes with
// queues[i].
constexpr std::size_t fixed_error_count = 7;

std::int32_t i32(std::uint64_t value)
{
    // Keeps the low 32 bits, so a large count shows as a negative number instead of stopping at
    // the maximum: 3000000000 becomes -1294967296.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// 1 when the output is watched and nothing was put for longer than its watch time.
std::int32_t watch_alarm(std::int32_t watch_time, std::uint64_t last_tick)
{
    // A watch time of zero switches the alarm off, however long the output has been idle.
    if (watch_time == 0)
        return 0;
    const std::uint64_t now = platform::tick_ms();
    // The subtraction below is unsigned: a last_tick later than now would wrap to a huge idle time
    // and raise a false alarm.
    if (last_tick >= now)
        return 0;
    // The limit itself still passes: with a watch time of 5000 and a last put at 10000, tick 15000
    // gives 0 and 15001 gives 1.
    return now - last_tick > static_cast<std::uint32_t>(watch_time) ? 1 : 0;
}

// Runs one filling step; an exception is logged as a warning and ends the step.
template <class Fill>
bool guarded(const message_keeper_::message_keeper_ptr& messages, const char* with_description,
             const char* without_description, Fill fill)
{
    // The result tells the caller whether fill ran to its end. Rows written before an exception
    // stay as they are, since nothing is rolled back.
    try {
        fill();
        return true;
    } catch (const std::exception& e) {
        if (messages)
            messages->add(mt_warning,
                          QString::fromUtf8(with_description).arg(QString::fromLocal8Bit(e.what())));
    } catch (const QString& text) {
        // The pipeline also throws finished texts as plain QString, which is not derived from
        // std::exception and so needs its own handler.
        if (messages)
            messages->add(mt_warning, QString::fromUtf8(with_description).arg(text));
    } catch (...) {
        if (messages)
            messages->add(mt_warning, QString::fromUtf8(without_description));
    }
    return false;
}

template <class Container>
void grow(std::vector<queue_stat_row>& rows, const Container& objects)
{
    // Rows are added but never removed, so a longer vector keeps its extra rows untouched and the
    // caller must go by the object count. Passing a fresh vector after the first successful call
    // gives rows without texts, because the flag lives in the conveer and not in the vector.
    if (rows.size() < objects.size())
        rows.resize(objects.size());
}

void output_row_texts(queue_stat_row& row, std::int32_t kind, std::int32_t imageindex,
                      const QString& name, const QString& second)
{
    row.kind = kind;
    row.imageindex = imageindex;
    row.set_name(name);
    row.set_second(second);
    // Clears whatever a reused row held; counters that the later refreshes do not write keep the
    // values set here.
    row.counters.fill(0);
    row.counter(1) = 1;
    row.counter(2) = 1;
}

QString net_output_name(const net_seans_sender_::net_seans_sender& sender)
{
    return sender.host() + QLatin1Char(':') + sender.port();
}

void output_row_counters(queue_stat_row& row, const output_seans_keeper_::output_seans_keeper& k)
{
    // Only counters 7 and 11 change for a directory output. The last put tick is loaded before
    // watch_alarm() reads the clock.
    row.counter(7) = k.seans_count.load();
    row.counter(11) = watch_alarm(k.watch_time, k.last_put_tick.load());
}

void queue_row_counters(queue_stat_row& row, const process_as_queue_::process_as_queue& q)
{
    // Each value is read on its own without a common lock, so one row can mix slightly different
    // moments of a working queue.
    row.counter(1) = q.get_amount();
    row.counter(2) = q.running_count.load();
    row.counter(3) = q.failure_count.load();
    row.counter(4) = q.restart_count.load();
    row.counter(5) = q.connected_count.load();
    row.counter(6) = q.connection_timeout_count.load();
    row.counter(7) = i32(q.entered_count.load());
    row.counter(8) = q.input_size.load();
    row.counter(9) = q.given_out_count.load();
    row.counter(10) = i32(q.average_processing_time());
    row.counter(11) = i32(q.max_wait_ms.load());
    row.counter(12) = i32(q.exchange_in_count.load());
    row.counter(13) = i32(q.exchange_sent_count.load());
}

}  // namespace

// ---- listing ----

void conveer::list_inputs(imageindex_name_list& out) const
{
    // Appends without clearing, as the other listing methods do, so a caller can collect several
    // kinds in one list and must empty it before listing again.
    for (const auto& input : inputs)
        out.push_back({input->imageindex, input->name});
}

void conveer::list_net_inputs(imageindex_name_list& out) const
{
    for (const auto& input : net_inputs)
        out.push_back({input->imageindex, input->name});
}

void conveer::list_queues(imageindex_name_list& out) const
{
    for (const auto& q : queues)
        out.push_back({q->get_imageindex(), q->name()});
}

void conveer::list_outputs(imageindex_name_list& out) const
{
    for (const auto& keeper : rule_outputs)
        out.push_back({output_imageindex, keeper->get_path()});
}

void conveer::list_net_outputs(imageindex_name_list& out) const
{
    for (const auto& sender : network_outputs)
        out.push_back({net_output_imageindex, net_output_name(*sender)});
}

void conveer::list_error_outputs(imageindex_name_list& out) const
{
    for (std::size_t i = 0; i < special_outputs.size(); ++i) {
        std::int32_t index = error_imageindex;
        // The second test guards against more special outputs than queues. With three queues,
        // entry 8 takes the imageindex of queues[1], while entry 10 would ask for queues[3] and
        // keeps the default instead.
        if (i >= fixed_error_count && i - fixed_error_count < queues.size())
            index = queues[i - fixed_error_count]->get_imageindex();
        out.push_back({index, special_outputs[i]->get_path()});
    }
}

// ---- rows ----

queue_stat_row conveer::make_archive_row()
{
    queue_stat_row row;
    row.kind = srk_archive;
    row.imageindex = archive_imageindex;
    row.set_name(QString::fromUtf8("АРХИВ"));
    row.counter(1) = 1;
    row.counter(2) = 1;
    return row;
}

queue_stat_row conveer::make_delete_row()
{
    queue_stat_row row;
    row.kind = srk_delete;
    row.imageindex = delete_imageindex;
    row.set_name(QString::fromUtf8("ОЧЕРЕДЬ УДАЛЕНИЯ"));
    row.counter(1) = 1;
    row.counter(2) = 1;
    return row;
}

queue_stat_row conveer::get_archive_stat(std::uint32_t& shaping_on, std::uint32_t& shaping_dropped)
{
    shaping_on = 0;
    shaping_dropped = 0;
    // Without an archive both shaping counters come back as zero and the row keeps the values it
    // already had, at first those of make_archive_row(). The caller gets a copy, so changing it
    // does not affect archive_row.
    if (archive) {
        archive_row.counter(1) = 1;
        archive_row.counter(2) = 1;
        archive_row.counter(7) = i32(archive->stat_added.load());
        archive_row.counter(8) = i32(archive->stat_in_input.load());
        archive_row.counter(9) = 0;
        archive_row.counter(10) = i32(archive->avg_add_time());
        archive_row.counter(11) = 0;
        shaping_on = archive->stat_shaping_on.load();
        shaping_dropped = archive->stat_shaping_dropped.load();
    }
    return archive_row;
}

// The fixed part of an input's row, filled once.
static void name_input_row(queue_stat_row& row, std::uint16_t imageindex, const QString& name)
{
    row.kind = srk_input;
    row.imageindex = imageindex;
    row.set_name(name);
    row.set_second(QString());
    // Counters 1 and 7 need no starting value here, because both input getters write them right
    // after this call and on every later pass.
    row.counters.fill(0);
    row.counter(2) = 1;
}

void conveer::get_input_queue_stat(std::vector<queue_stat_row>& rows)
{
    grow(rows, inputs);
    // Read once before the loop and cleared only after the whole loop succeeded. If the third
    // input throws on the first call, the flag stays set and the next call writes the texts of all
    // inputs again.
    const bool first = names_filled[nf_inputs] != 0;
    const bool done = guarded(
        messages, "Исключение при обновлении статистики входных очередей. Описание: %1",
        "Неизвестное исключение при обновлении статистики входных очередей", [&] {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                const manager_input_::manager_input& input = *inputs[i];
                queue_stat_row& row = rows[i];
                if (first)
                    name_input_row(row, input.imageindex, input.name);
                // The local shared pointer keeps the detector alive while its counters are read,
                // even if the input lets go of it meanwhile. An input without a detector shows
                // zero in both counters.
                const std::shared_ptr<file_detector> detector = input.get_detector();
                row.counter(1) = detector && !detector->is_stopped() ? 1 : 0;
                row.counter(7) = detector ? detector->seans_count.load() : 0;
            }
        });
    if (first && done)
        names_filled[nf_inputs] = 0;
}

void conveer::get_input_net_queue_stat(std::vector<queue_stat_row>& rows)
{
    grow(rows, net_inputs);
    const bool first = names_filled[nf_net_inputs] != 0;
    const bool done = guarded(
        messages, "Исключение при обновлении статистики сетевых входов. Описание: %1",
        "Неизвестное исключение при обновлении статистики сетевых входов", [&] {
            for (std::size_t i = 0; i < net_inputs.size(); ++i) {
                const manager_input_net_::manager_input_net& input = *net_inputs[i];
                queue_stat_row& row = rows[i];
                if (first)
                    name_input_row(row, input.imageindex, input.name);
                const std::shared_ptr<net_detector> detector = input.get_detector();
                // For a network input this is the number of connections, not the 0 or 1 running
                // state that a file input shows in the same place.
                row.counter(1) = detector ? detector->connection_count.load() : 0;
                row.counter(7) = detector ? detector->seans_count.load() : 0;
            }
        });
    if (first && done)
        names_filled[nf_net_inputs] = 0;
}

void conveer::get_queue_stat(std::vector<queue_stat_row>& rows)
{
    grow(rows, queues);
    const bool first = names_filled[nf_queues] != 0;
    const bool done = guarded(
        messages, "Исключение при обновлении статистики очередей обработки. Описание: %1",
        "Неизвестное исключение при обновлении статистики очередей обработки", [&] {
            for (std::size_t i = 0; i < queues.size(); ++i) {
                const process_as_queue_::process_as_queue& q = *queues[i];
                queue_stat_row& row = rows[i];
                if (first) {
                    row.kind = srk_queue;
                    row.imageindex = q.get_imageindex();
                    row.set_name(q.name());
                    row.set_second(QString());
                }
                queue_row_counters(row, q);
                // Runs after the counters are filled and overrides four of them: the first call
                // shows zero failures, restarts, connected modules and connection timeouts
                // whatever the queue holds. The real values appear from the next call after a
                // successful first one.
                if (first)
                    for (int n = 3; n <= 6; ++n)
                        row.counter(n) = 0;
            }
        });
    if (first && done)
        names_filled[nf_queues] = 0;
}

void conveer::get_output_queue_stat(std::vector<queue_stat_row>& rows)
{
    grow(rows, rule_outputs);
    const bool first = names_filled[nf_outputs] != 0;
    const bool done = guarded(
        messages, "Исключение при обновлении статистики выходных очередей. Описание: %1",
        "Неизвестное исключение при обновлении статистики выходных очередей", [&] {
            std::size_t i = 0;
            for (const auto& keeper : rule_outputs) {
                // The outputs sit in a list without indexing, so i advances beside the iterator
                // and must step exactly once per output.
                queue_stat_row& row = rows[i++];
                if (first)
                    output_row_texts(row, srk_output, output_imageindex, keeper->get_path(),
                                     keeper->get_dir_text());
                output_row_counters(row, *keeper);
            }
        });
    if (first && done)
        names_filled[nf_outputs] = 0;
}

void conveer::get_net_queue_stat(std::vector<queue_stat_row>& rows)
{
    grow(rows, network_outputs);
    const bool first = names_filled[nf_net_outputs] != 0;
    const bool done = guarded(
        messages, "Исключение при обновлении статистики сетевых выходов. Описание: %1",
        "Неизвестное исключение при обновлении статистики сетевых выходов", [&] {
            std::size_t i = 0;
            for (const auto& sender : network_outputs) {
                queue_stat_row& row = rows[i++];
                if (first) {
                    const QString name = net_output_name(*sender);
                    output_row_texts(row, srk_output, net_output_imageindex, name, name);
                }
                // Replaces the constant 1 that output_row_texts() put here, so this counter
                // follows the state of the connection.
                row.counter(2) = sender->connected() ? 1 : 0;
                row.counter(7) = sender->seans_count();
                // a network output has no watch time
                row.counter(11) = 0;
            }
        });
    if (first && done)
        names_filled[nf_net_outputs] = 0;
}

void conveer::get_error_queue_stat(std::vector<queue_stat_row>& rows)
{
    grow(rows, special_outputs);
    const bool first = names_filled[nf_errors] != 0;
    const bool done = guarded(
        messages, "Исключение при обновлении статистики очередей брака. Описание: %1",
        "Неизвестное исключение при обновлении статистики очередей брака", [&] {
            for (std::size_t i = 0; i < special_outputs.size(); ++i) {
                const auto& keeper = special_outputs[i];
                queue_stat_row& row = rows[i];
                if (first)
                    output_row_texts(row, srk_error, error_imageindex, keeper->get_path(),
                                     keeper->get_name());
                output_row_counters(row, *keeper);
            }
        });
    if (first && done)
        names_filled[nf_errors] = 0;
}

void conveer::get_conn_stat(conn_stat_table& table)
{
    // Emptied before the guarded part, so connections that have ended do not linger. If one queue
    // throws, the table holds only the queues handled before it until the next call.
    table.clear();
    guarded(messages, "Исключение при обновлении статистики соединений. Описание: %1",
            "Неизвестное исключение при обновлении статистики соединений", [&] {
                for (const auto& q : queues) {
                    // A new container for each queue keeps the modules of one queue out of the
                    // rows inserted for the next.
                    conn_stat_by_pid rows;
                    q->connection_statistics(rows);
                    table.insert(q->get_imageindex(), rows);
                }
            });
}

void conveer::connections_collect_once()
{
    // close() may drop the factory meanwhile; the copy keeps it alive for this call
    if (const auto f = std::atomic_load(&factory))
        f->connections_collect_once();
}

}  // namespace conveer_
