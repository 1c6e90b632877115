/*
 * Renders gathered statistics as lines of text and passes them one by one to a caller's sink. Both
 * frame() and dump() build on the same three section methods, which print a heading, then rows of
 * fixed-width cells once their data is marked ready. Each section compares the current figures
 * with a copy from its last output to place the change marks, then replaces that copy. Screen and
 * log dump share these copies, so a dump also resets what the next frame counts as changed. Data
 * must be filled in before its ready flag is set.
 */
#include "app/console_screens.h"

#include "app/shaping_decision.h"

#include <algorithm>
#include <utility>

namespace {

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

// Counters are shown unsigned: one that has passed the signed maximum goes on growing on screen
// instead of turning negative, and -1 would show as 4294967295.
std::uint32_t u32(std::int32_t value)
{
    return static_cast<std::uint32_t>(value);
}

// Pads on the left. A value wider than the field is not cut and pushes the rest of its line to the
// right.
QString right(std::uint64_t value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QLatin1Char(' '));
}

// The same row of the previous table, matched by position and kind.
const queue_stat_row* previous_row(const std::vector<queue_stat_row>& previous, std::size_t i)
{
    // Null for a row beyond the end of the earlier table, as when rows were added since.
    return i < previous.size() ? &previous[i] : nullptr;
}

// A row without a predecessor compares with 0, so its nonzero counters appear as changed.
std::uint32_t previous_counter(const queue_stat_row* row, int n)
{
    return row ? u32(row->counter(n)) : 0;
}

// Ascending order keeps rows in a stable place from one frame to the next, whatever order the map
// iterates in.
template <class Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map)
{
    std::vector<typename Map::key_type> keys(map.keyBegin(), map.keyEnd());
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::uint32_t disk_percent(const disk_usage& disk)
{
    // A disk without a known size shows 0 instead of dividing by zero.
    if (disk.total_mb == 0)
        return 0;
    const float value = static_cast<float>(disk.used_mb) / static_cast<float>(disk.total_mb) * 100.0f;
    // The fraction is cut: 1 of 3 MB gives 33.
    return value > 0.0f ? static_cast<std::uint32_t>(value) : 0;
}

}  // namespace

console_screens::console_screens(QStringList status_names) : status_names_(std::move(status_names))
{
}

// ---- cells ----

time_in_unit console_screens::select_time_unit(std::uint32_t ms)
{
    if (ms >= 300001)
        return {ms / 60000, u(" мин")};
    if (ms <= 5000)
        return {ms, u(" мс")};
    return {ms / 1000, u(" с")};
}

QString console_screens::duration_text(std::uint64_t seconds)
{
    // Counts elapsed time, not a calendar date, so days and months start at 00. For 2700000 s,
    // hours is 750: day is 31 - 30 = 1, month is 1, year is 0 and 6 hours remain, giving
    // "01.01.0000 06:00:00".
    const std::uint64_t hours = seconds / 3600;
    // 720 hours make a month of 30 days and 8640 a year of 12 such months; each part subtracts
    // what the next larger one already holds.
    const std::uint64_t day = hours / 24 - (hours / 720) * 30;
    const std::uint64_t month = hours / 720 - (hours / 8640) * 12;
    const std::uint64_t year = hours / 8640;
    const QChar zero(QLatin1Char('0'));
    return QStringLiteral("%1.%2.%3 %4:%5:%6")
        .arg(day, 2, 10, zero)
        .arg(month, 2, 10, zero)
        .arg(year, 4, 10, zero)
        .arg(hours % 24, 2, 10, zero)
        .arg(seconds / 60 % 60, 2, 10, zero)
        .arg(seconds % 60, 2, 10, zero);
}

QString console_screens::mark(std::uint32_t value, std::uint32_t previous)
{
    // One character in either case, so a change does not shift the columns.
    return value == previous ? QStringLiteral(" ") : QStringLiteral("*");
}

// Value 5 after 4 at width 8 gives "*[       5]". The width leaves out the mark and the brackets.
QString console_screens::number_cell(std::uint32_t value, std::uint32_t previous, int width)
{
    return mark(value, previous) + QLatin1Char('[') + right(value, width) + QLatin1Char(']');
}

QString console_screens::brace_cell(std::uint32_t value, std::uint32_t previous, int width)
{
    return mark(value, previous) + QLatin1Char('{') + right(value, width) + QLatin1Char('}');
}

QString console_screens::pair_cell(std::uint32_t first, std::uint32_t previous_first,
                                   int first_width, std::uint32_t second, int second_width)
{
    // The mark follows the first number alone; a change in the second is shown but not marked.
    return mark(first, previous_first) + QLatin1Char('{') + right(first, first_width) +
           QLatin1Char('/') + right(second, second_width) + QLatin1Char('}');
}

QString console_screens::time_cell(std::uint32_t ms, std::uint32_t previous_ms)
{
    const time_in_unit t = select_time_unit(ms);
    // The unit takes its share of the 12 characters: " мс" leaves 9 for digits, " мин" leaves 8.
    // The mark compares raw milliseconds, so 6000 followed by 6500 is marked although both read 6
    // s.
    return mark(ms, previous_ms) + QLatin1Char('[') + right(t.value, 12 - t.unit.size()) + t.unit +
           QLatin1Char(']');
}

QString console_screens::name_cell(const QString& name)
{
    // Pads to 16 characters but does not cut, so a longer name shifts its row.
    return name.leftJustified(16, QLatin1Char(' '));
}

// ---- screens ----

void console_screens::frame(int screen, int width, const QString& uptime, const line_sink& out)
{
    // One short of the console width, which keeps the rule out of the last column; the lower bound
    // covers a width of 0. The result is stored because dump() and separator() reuse it.
    separator_ = QString(std::max(width - 1, 0), QLatin1Char('-'));
    out(u("Консоль: [%1/%2]. Время работы: [%3]").arg(screen).arg(4).arg(uptime));
    out(separator_);
    // A screen number without a section, such as 1, gets just the header, the rules and the key
    // menu.
    if (screen == 2)
        queues_section(out);
    else if (screen == 3)
        connections_section(out);
    else if (screen == 4)
        resources_section(out);
    out(separator_);
    out(u("| 1 - сообщения | 2 - очереди | 3 - соединения | 4 - ресурсы | Ctrl-C - выход |"));
}

// The number in the header is the screen passed in; the three sections follow whatever it is.
void console_screens::dump(int screen, const QString& uptime, const line_sink& out)
{
    out(u("Консоль: [%1/%2]. Время работы: [%3]").arg(screen).arg(4).arg(uptime));
    out(separator_);
    out(u("<-- Статистика"));
    out(QString());
    queues_section(out);
    connections_section(out);
    resources_section(out);
    out(QString());
    out(u("<-- Статистика"));
}

void console_screens::queues_section(const line_sink& out)
{
    out(u("Очереди"));
    if (queues_ready_) {
        // The first output compares the tables with themselves and so carries no marks; against
        // the empty initial copy, each nonzero counter would be marked.
        if (queues_first_) {
            previous_queues_ = queues_;
            queues_first_ = false;
        }
        queue_lines(out);
    }
    // Must follow queue_lines(), which still needs the old figures.
    previous_queues_ = queues_;
}

// Cells follow the column order and widths of the headings, so a changed width has to be changed
// in both. Being const, it leaves updating the earlier copy to queues_section().
void console_screens::queue_lines(const line_sink& out) const
{
    const queue_tables& now = queues_;
    const queue_tables& was = previous_queues_;
    auto c = [](const queue_stat_row& row, int n) { return u32(row.counter(n)); };

    out(QString());
    out(u("Базовые очереди     : [Задано  ] [Работает] [Вход        ] {Отброшено       } "
          "[Очередь     ] [Ср. время   ] [Макс. время ]"));
    const queue_stat_row& a = now.archive;
    const queue_stat_row& pa = was.archive;
    // The dropped/shaping pair fills its 16-character column as 11 + 1 + 4; a newly switched-on
    // shaping alone sets no mark.
    out(u("    Архив           :") + number_cell(c(a, 1), c(pa, 1), 8) +
        number_cell(c(a, 2), c(pa, 2), 8) + number_cell(c(a, 7), c(pa, 7), 12) +
        pair_cell(now.dropped, was.dropped, 11, now.shaping_on, 4) +
        number_cell(c(a, 8), c(pa, 8), 12) + time_cell(c(a, 10), c(pa, 10)) +
        time_cell(c(a, 11), c(pa, 11)));
    const queue_stat_row& d = now.deletion;
    const queue_stat_row& pd = was.deletion;
    // The first two columns and the dropped count are fixed text for this queue, spaced to match
    // the archive row above.
    out(u("    Удаление        : [       1] [       1]") + number_cell(c(d, 7), c(pd, 7), 12) +
        u(" {               0}") + number_cell(c(d, 8), c(pd, 8), 12) +
        time_cell(c(d, 10), c(pd, 10)) + time_cell(c(d, 11), c(pd, 11)));

    out(QString());
    out(u("Входные каталоги    : [Задано  ] [Вход        ]"));
    for (std::size_t i = 0; i < now.inputs.size(); ++i) {
        const queue_stat_row& r = now.inputs[i];
        // Rows are matched by index, so the marks rely on the table keeping its order between
        // gatherings.
        const queue_stat_row* p = previous_row(was.inputs, i);
        out(QStringLiteral("    ") + name_cell(r.name) + QLatin1Char(':') +
            number_cell(c(r, 1), previous_counter(p, 1), 8) +
            number_cell(c(r, 7), previous_counter(p, 7), 12));
    }

    out(QString());
    out(u("Сетевые входы       : [Соедин. ] [Вход        ]"));
    for (std::size_t i = 0; i < now.net_inputs.size(); ++i) {
        const queue_stat_row& r = now.net_inputs[i];
        const queue_stat_row* p = previous_row(was.net_inputs, i);
        out(QStringLiteral(" ") + name_cell(r.name) + QLatin1Char(':') +
            number_cell(c(r, 1), previous_counter(p, 1), 8) +
            number_cell(c(r, 7), previous_counter(p, 7), 12));
    }

    out(QString());
    out(u("Очереди обработки   : [Задано  ] [Работает] {Перезапуск   } [Вход        ] "
          "[Обмен ПРМ   ] [Обмен ПРД   ] [Очередь     ] [Ср. время   ] [Макс. время ]"));
    for (std::size_t i = 0; i < now.queues.size(); ++i) {
        const queue_stat_row& r = now.queues[i];
        const queue_stat_row* p = previous_row(was.queues, i);
        // Accepts a missing earlier row, for which previous_counter() gives 0.
        auto pc = [p](int n) { return previous_counter(p, n); };
        out(QStringLiteral("    ") + name_cell(r.name) + QLatin1Char(':') +
            number_cell(c(r, 1), pc(1), 8) + number_cell(c(r, 2), pc(2), 8) +
            pair_cell(c(r, 4), pc(4), 8, c(r, 3), 4) + number_cell(c(r, 7), pc(7), 12) +
            number_cell(c(r, 12), pc(12), 12) + number_cell(c(r, 13), pc(13), 12) +
            number_cell(c(r, 8), pc(8), 12) + time_cell(c(r, 10), pc(10)) +
            time_cell(c(r, 11), pc(11)));
    }

    out(QString());
    out(u("Выходные каталоги   : [Сохранено     ]"));
    for (std::size_t i = 0; i < now.outputs.size(); ++i) {
        const queue_stat_row& r = now.outputs[i];
        // Rows with nothing saved are left out, but i still counts them, so the match with the
        // earlier table holds.
        if (r.counter(7) == 0)
            continue;
        out(QStringLiteral("    ") + name_cell(r.second) + QLatin1Char(':') +
            number_cell(c(r, 7), previous_counter(previous_row(was.outputs, i), 7), 14));
    }

    out(QString());
    out(u("Сетевые выходы      : [Передано      ]"));
    for (std::size_t i = 0; i < now.net_outputs.size(); ++i) {
        const queue_stat_row& r = now.net_outputs[i];
        const std::uint32_t p = previous_counter(previous_row(was.net_outputs, i), 7);
        // Counter 2 picks the brackets: square when it is nonzero, braces when it is zero.
        out(QStringLiteral(" ") + name_cell(r.second) + QLatin1Char(':') +
            (r.counter(2) != 0 ? number_cell(c(r, 7), p, 14) : brace_cell(c(r, 7), p, 14)));
    }

    out(QString());
    out(u("Брак                : {Сохранено     }"));
    for (std::size_t i = 0; i < now.errors.size(); ++i) {
        const queue_stat_row& r = now.errors[i];
        // Skips empty rows as for the output directories, again without disturbing the index.
        if (r.counter(7) == 0)
            continue;
        out(QStringLiteral("    ") + name_cell(r.second) + QLatin1Char(':') +
            brace_cell(c(r, 7), previous_counter(previous_row(was.errors, i), 7), 14));
    }
}

void console_screens::connections_section(const line_sink& out)
{
    out(u("Соединения"));
    // Until the first data arrives the section is its heading alone, and the earlier copy stays
    // untouched.
    if (!connections_ready_)
        return;
    if (connections_first_) {
        previous_connections_ = connections_;
        connections_first_ = false;
    }
    out(QString());
    out(u("Процесс             : [PID      ] [Время работы       ] [Потоки     ] "
          "[Статус              ] [Отправлено  ] [Получено    ] {Очередь     } [Возраст KA]"));
    // Rows are grouped by queue number and ordered by process id within each group.
    for (std::int32_t queue : sorted_keys(connections_)) {
        const conn_stat_by_pid& rows = connections_[queue];
        // Empty for a queue that was not there last time; the lookups by process id below then
        // find nothing.
        const conn_stat_by_pid previous = previous_connections_.value(queue);
        for (std::int32_t pid : sorted_keys(rows)) {
            const conn_stat_ptr& row = rows[pid];
            // The table may hold null entries; they produce no line.
            if (!row)
                continue;
            const conn_stat_ptr was = previous.value(pid);
            const conn_stat empty;
            // A process seen for the first time is compared with a default-constructed row.
            const conn_stat& p = was ? *was : empty;
            // A state outside the list of names, or a list that was left empty, gives a blank
            // status instead of an invalid index.
            const QString status =
                row->module_state >= 0 && row->module_state < status_names_.size()
                    ? status_names_[row->module_state]
                    : QString();
            // -1 means there is no age to show; the dash fills the same 10 characters as a number.
            const QString keepalive =
                row->seconds_since_keepalive == -1
                    ? QStringLiteral(" [         -]")
                    : QStringLiteral(" [%1]").arg(u32(row->seconds_since_keepalive), 10);
            // A negative running time is raised to 0 before the cast, which would otherwise turn
            // it into a huge unsigned duration. The field width -3 aligns the connection counts to
            // the left.
            out(QStringLiteral("    ") + name_cell(row->queue_name) + QLatin1Char(':') +
                QStringLiteral(" [%1]").arg(u32(row->pid), 9) +
                QStringLiteral(" [%1]").arg(
                    duration_text(static_cast<std::uint64_t>(std::max(row->seconds_since_start, 0))),
                    16) +
                QStringLiteral(" [W:%1 R:%2]")
                    .arg(QString::number(row->write_connections), -3)
                    .arg(QString::number(row->read_connections), -3) +
                QStringLiteral(" [%1]").arg(status, 20) +
                number_cell(u32(row->sent), u32(p.sent), 12) +
                number_cell(u32(row->returned), u32(p.returned), 12) +
                brace_cell(u32(row->in_work), u32(p.in_work), 12) + keepalive);
        }
    }
    previous_connections_ = connections_;
}

void console_screens::resources_section(const line_sink& out)
{
    out(u("Ресурсы"));
    if (!resources_ready_)
        return;
    // As in the other sections, the first output has itself as its baseline and shows no marks.
    if (resources_first_) {
        previous_resources_ = resources_;
        resources_first_ = false;
    }
    const resource_figures& now = resources_;
    const resource_figures& was = previous_resources_;
    // Compares the percentages, not the underlying megabytes, so a change that leaves the
    // percentage the same is not marked.
    auto percent_line = [&](const char* title, std::uint32_t value, std::uint32_t previous) {
        out(u(title) + mark(value, previous) + QStringLiteral("[    %1%]").arg(value, 5));
    };
    out(QString());
    percent_line("Загрузка процессора         :", now.cpu_load, was.cpu_load);
    percent_line("Загрузка физической памяти  :",
                 shaping_decision::percent(now.physical_used_mb, now.physical_total_mb),
                 shaping_decision::percent(was.physical_used_mb, was.physical_total_mb));
    percent_line("Загрузка виртуальной памяти :",
                 shaping_decision::percent(now.virtual_used_mb, now.virtual_total_mb),
                 shaping_decision::percent(was.virtual_used_mb, was.virtual_total_mb));
    out(u("Диски                       : [ Объем, МБ] [Занято, МБ] [ Занято, %]"));
    // Disk rows carry no change marks. All four texts go into one arg() call, so a "%1" inside a
    // disk name is not taken for a placeholder.
    for (const disk_usage& disk : now.disks)
        out(QStringLiteral("    %1: [%2] [%3] [%4%]")
                .arg(disk.name.leftJustified(24, QLatin1Char(' ')), right(disk.total_mb, 10),
                     right(disk.used_mb, 10), right(disk_percent(disk), 9)));
    previous_resources_ = resources_;
}
