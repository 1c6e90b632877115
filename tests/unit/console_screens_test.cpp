// Statistics screens built from stub rows: cells, marks, hidden outputs, frames.
#include "app/console_screens.h"

#include <gtest/gtest.h>

#include <ostream>

// Readable failures.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

// Builds a row from pairs of counter number and value. Counters not listed keep their initial
// value, and the tests use that: an output row without counter 7 counts as empty.
queue_stat_row row(const char* name, const char* second, std::initializer_list<std::pair<int, int>> counters)
{
    queue_stat_row r;
    r.set_name(u(name));
    r.set_second(u(second));
    for (const auto& c : counters)
        r.counter(c.first) = c.second;
    return r;
}

// Collects what a section writes to its sink. The sink holds a reference to the local list, so
// produce must not keep it for use after it returns.
QStringList lines_of(const std::function<void(const console_screens::line_sink&)>& produce)
{
    QStringList lines;
    produce([&lines](const QString& line) { lines.append(line); });
    return lines;
}

// Holds one set of queue figures chosen to hit the display rules: both sides of each time unit
// limit, outputs with nothing saved, and a network output whose counter 2 is zero. Changing a
// figure here changes the full expected listing and the line positions used by the tests below.
class screens_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        queue_tables& t = screens.queues();
        // Counter 7 is shown as the input, 8 as the queue length, 10 and 11 as the mean and
        // maximum time in milliseconds. The times straddle the first limit: 5000 stays in
        // milliseconds, 5001 becomes 5 seconds.
        t.archive = row("АРХИВ", "", {{1, 1}, {2, 1}, {7, 10}, {8, 2}, {10, 5000}, {11, 5001}});
        t.deletion = row("ОЧЕРЕДЬ УДАЛЕНИЯ", "", {{1, 1}, {2, 1}, {7, 3}, {8, 0}, {10, 300000}, {11, 300001}});
        t.inputs = {row("in1", "", {{1, 1}, {2, 1}, {7, 4}})};
        t.net_inputs = {row("net1", "", {{1, 2}, {2, 1}, {7, 5}})};
        // The restart pair is shown in reverse order of the counters: 4 comes first, then 3,
        // giving 3/1.
        t.queues = {row("q1", "", {{1, 2}, {2, 1}, {3, 1}, {4, 3}, {7, 20}, {8, 6}, {10, 12}, {11, 90000}, {12, 7}, {13, 8}})};
        // The second row has no counter 7, so its line is left out until that counter becomes
        // nonzero.
        t.outputs = {row("/out/a", "a", {{1, 1}, {2, 1}, {7, 9}}), row("/out/b", "b", {{1, 1}, {2, 1}})};
        // Both network outputs are listed, but counter 2 is 0 for the second, which puts its cell
        // in braces instead of square brackets.
        t.net_outputs = {row("h:1", "h:1", {{1, 1}, {2, 1}, {7, 11}}), row("h:2", "h:2", {{1, 1}, {2, 0}, {7, 12}})};
        t.errors = {row("/e/E_XML", "E_XML", {{1, 1}, {2, 1}}), row("/e/q1", "q1", {{1, 1}, {2, 1}, {7, 2}})};
        // These two values form the pair 4/1 in the archive line.
        t.dropped = 4;
        t.shaping_on = 1;
        // Needed after filling the tables: until it is called the section gives only its title.
        screens.set_queues_ready();
    }

    // Each call also stores the current values as the ones to compare with next time, so the
    // number and order of calls decide which marks appear.
    QStringList queues_section()
    {
        return lines_of([this](const console_screens::line_sink& out) { screens.queues_section(out); });
    }

    // The list is indexed from zero by module_state, so state 1 shows the second text.
    console_screens screens{QStringList{u("принято сообщение"), u("получение сеанса")}};
};

}  // namespace

TEST(console_cells, time_units_and_durations)
{
    struct unit_case { std::uint32_t ms; std::uint32_t value; const char* unit; };
    // The limits belong to the smaller unit and division drops the remainder: 5001 / 1000 gives 5
    // seconds, 300000 still gives 300 seconds, and 300001 / 60000 gives 5 minutes. The largest
    // 32-bit value gives 71582 minutes without overflowing.
    for (const unit_case& c : std::vector<unit_case>{{0, 0, " мс"}, {5000, 5000, " мс"}, {5001, 5, " с"},
                                                      {300000, 300, " с"}, {300001, 5, " мин"},
                                                      {4294967295u, 71582, " мин"}}) {
        const time_in_unit t = console_screens::select_time_unit(c.ms);
        EXPECT_EQ(t.value, c.value) << c.ms;
        EXPECT_EQ(t.unit, u(c.unit)) << c.ms;
    }
    struct duration_case { std::uint64_t seconds; const char* text; };
    // This is a length of time laid out like a date, so days, months and years start from zero. A
    // month is 30 days (720 hours) and a year is 12 such months (8640 hours). 26 hours, 3 minutes
    // and 4 seconds therefore become one day and 02:03:04.
    for (const duration_case& c : std::vector<duration_case>{
             {0, "00.00.0000 00:00:00"},
             {26 * 3600 + 3 * 60 + 4, "01.00.0000 02:03:04"},
             {720ull * 3600, "00.01.0000 00:00:00"},
             {8640ull * 3600 + 59, "00.00.0001 00:00:59"},
             {(8640ull * 2 + 720 * 11 + 24 * 29 + 23) * 3600 + 59 * 60 + 59, "29.11.0002 23:59:59"}}) {
        EXPECT_EQ(console_screens::duration_text(c.seconds), u(c.text)) << c.seconds;
    }
}

TEST(console_cells, cell_forms_and_marks)
{
    // The arguments are the value, the previous value and the width. The character before the
    // bracket is a star when the two values differ and a space when they do not, so the cell keeps
    // its length either way.
    EXPECT_EQ(console_screens::number_cell(7, 7, 8), u(" [       7]"));
    EXPECT_EQ(console_screens::number_cell(7, 6, 8), u("*[       7]"));
    EXPECT_EQ(console_screens::brace_cell(12, 12, 4), u(" {  12}"));
    // The pair's mark follows its first value only.
    EXPECT_EQ(console_screens::pair_cell(3, 3, 8, 9, 4), u(" {       3/   9}"));
    EXPECT_EQ(console_screens::pair_cell(4, 3, 8, 9, 4), u("*{       4/   9}"));
    // Twelve characters whatever the unit; the mark compares milliseconds.
    EXPECT_EQ(console_screens::time_cell(5000, 5000), u(" [     5000 мс]"));
    // Both 5999 and 5001 would show as 5 seconds, yet the cell is marked.
    EXPECT_EQ(console_screens::time_cell(5999, 5001), u("*[         5 с]"));
    EXPECT_EQ(console_screens::time_cell(300001, 300001), u(" [       5 мин]"));
    // Numbers are unsigned; a number wider than its cell is not cut.
    EXPECT_EQ(console_screens::number_cell(static_cast<std::uint32_t>(-1), 0, 4), u("*[4294967295]"));
    // The 25 characters are kept whole, so the columns after such a name shift to the right.
    EXPECT_EQ(console_screens::name_cell(u("очень-длинное-имя-очереди")), u("очень-длинное-имя-очереди"));
}

TEST_F(screens_test, first_queues_section_has_no_marks_and_hides_empty_outputs)
{
    // With nothing drawn earlier to compare with, even nonzero values carry no star. The next test
    // relies on positions in this list: 3 is the archive, 13 is q1, and 17 is the place right
    // after output a.
    const QStringList expected = {
        u("Очереди"),
        u(""),
        u("Базовые очереди     : [Задано  ] [Работает] [Вход        ] {Отброшено       } [Очередь     ] [Ср. время   ] [Макс. время ]"),
        u("    Архив           : [       1] [       1] [          10] {          4/   1} [           2] [     5000 мс] [         5 с]"),
        u("    Удаление        : [       1] [       1] [           3] {               0} [           0] [       300 с] [       5 мин]"),
        u(""),
        u("Входные каталоги    : [Задано  ] [Вход        ]"),
        u("    in1             : [       1] [           4]"),
        u(""),
        u("Сетевые входы       : [Соедин. ] [Вход        ]"),
        u(" net1            : [       2] [           5]"),
        u(""),
        u("Очереди обработки   : [Задано  ] [Работает] {Перезапуск   } [Вход        ] [Обмен ПРМ   ] [Обмен ПРД   ] [Очередь     ] [Ср. время   ] [Макс. время ]"),
        u("    q1              : [       2] [       1] {       3/   1} [          20] [           7] [           8] [           6] [       12 мс] [        90 с]"),
        u(""),
        u("Выходные каталоги   : [Сохранено     ]"),
        u("    a               : [             9]"),
        u(""),
        u("Сетевые выходы      : [Передано      ]"),
        u(" h:1             : [            11]"),
        u(" h:2             : {            12}"),
        u(""),
        u("Брак                : {Сохранено     }"),
        u("    q1              : {             2}"),
    };
    EXPECT_EQ(queues_section(), expected);
}

TEST_F(screens_test, a_changed_cell_is_marked_once)
{
    // The result is dropped; the call is made only to store the values that the next one compares
    // with.
    queues_section();
    queue_tables& t = screens.queues();
    t.archive.counter(7) = 11;
    t.dropped = 5;
    t.shaping_on = 2;          // second value of the pair: no mark of its own
    t.queues[0].counter(11) = 90500;  // same seconds, other milliseconds
    t.outputs[1].counter(7) = 1;      // shown from now on
    QStringList second = queues_section();
    // The input went from 10 to 11 and the dropped count from 4 to 5, so both are marked. The 2
    // after the slash changed as well but leaves no trace in the marks.
    EXPECT_EQ(second[3], u("    Архив           : [       1] [       1]*[          11]*{          5/   2} [           2] [     5000 мс] [         5 с]"));
    EXPECT_EQ(second[13], u("    q1              : [       2] [       1] {       3/   1} [          20] [           7] [           8] [           6] [       12 мс]*[        90 с]"));
    // The line was hidden in the first drawing, but its earlier value counts as 0, so the 1 is
    // marked as soon as it appears.
    EXPECT_EQ(second[17], u("    b               :*[             1]"));
    // Nothing changed since the second call, so a star left here would mean that call did not
    // store its values.
    const QStringList third = queues_section();
    EXPECT_EQ(third.join(u("\n")).count(QLatin1Char('*')), 0) << third.join(u("\n")).toStdString();
}

TEST_F(screens_test, queues_section_before_any_gathering_is_only_its_title)
{
    // A separate object is used because the fixture has already declared its queues ready.
    console_screens empty;
    EXPECT_EQ(lines_of([&](const console_screens::line_sink& out) { empty.queues_section(out); }),
              QStringList{u("Очереди")});
    EXPECT_EQ(lines_of([&](const console_screens::line_sink& out) { empty.connections_section(out); }),
              QStringList{u("Соединения")});
    EXPECT_EQ(lines_of([&](const console_screens::line_sink& out) { empty.resources_section(out); }),
              QStringList{u("Ресурсы")});
}

TEST_F(screens_test, connections_marks_follow_the_same_module)
{
    // Returns a new object on each call, so changing the figures never alters one that was
    // inserted earlier. Only the pid, the sent count and the keepalive age differ between modules.
    auto module = [](std::int32_t pid, std::int32_t sent, std::int32_t keepalive) {
        auto r = std::make_shared<conn_stat>();
        r->queue_name = u("q1");
        r->queue_imageindex = 3;
        r->write_connections = 1;
        r->read_connections = 12;
        r->pid = pid;
        r->module_state = 1;
        r->sent = sent;
        r->returned = 2;
        r->in_work = 1;
        r->seconds_since_start = 26 * 3600 + 3 * 60 + 4;
        r->seconds_since_keepalive = keepalive;
        return r;
    };
    // The outer key matches queue_imageindex and the inner one the pid. A keepalive age of -1 is
    // shown as a dash, while 0 further down is shown as a number.
    screens.connections()[3].insert(200, module(200, 5, -1));
    screens.set_connections_ready();
    auto section = [this] {
        return lines_of([this](const console_screens::line_sink& out) { screens.connections_section(out); });
    };
    const QStringList first = section();
    ASSERT_EQ(first.size(), 4);
    EXPECT_EQ(first[2], u("Процесс             : [PID      ] [Время работы       ] [Потоки     ] [Статус              ] [Отправлено  ] [Получено    ] {Очередь     } [Возраст KA]"));
    EXPECT_EQ(first[3], u("    q1              : [      200] [01.00.0000 02:03:04] [W:1   R:12 ] [    получение сеанса] [           5] [           2] {           1} [         -]"));

    // The same module changed; a new module compares with zeros.
    conn_stat_table& table = screens.connections();
    // The table is emptied and refilled with new objects, so module 200 can be matched with its
    // earlier figures only by its keys.
    table.clear();
    table[3].insert(200, module(200, 6, 7));
    // Inserted after 200 but expected before it, since the lines follow the order of the pids.
    table[3].insert(100, module(100, 0, 0));
    const QStringList second = section();
    ASSERT_EQ(second.size(), 5);
    // Compared with zeros, the sent count 0 is unchanged and gets no star, while the 2 returned
    // and the 1 in work do.
    EXPECT_EQ(second[3], u("    q1              : [      100] [01.00.0000 02:03:04] [W:1   R:12 ] [    получение сеанса] [           0]*[           2]*{           1} [         0]"));
    // Only the sent count, 5 to 6, is marked; the keepalive age also changed, from none to 7, but
    // its cell has no mark.
    EXPECT_EQ(second[4], u("    q1              : [      200] [01.00.0000 02:03:04] [W:1   R:12 ] [    получение сеанса]*[           6] [           2] {           1} [         7]"));
}

TEST_F(screens_test, resources_lines_and_disk_rows)
{
    resource_figures& f = screens.resources();
    f.cpu_load = 12;
    f.physical_total_mb = 1000;
    // The percentage is cut, not rounded: 999 of 1000 is 99.9 and shows as 99.
    f.physical_used_mb = 999;
    // A total of zero must give 0% instead of a division by zero. The disk without sizes checks
    // the same for the disk lines.
    f.virtual_total_mb = 0;
    disk_usage disk;
    disk.name = u("/srv/archive");
    disk.total_mb = 3;
    disk.used_mb = 2;
    disk_usage empty_disk;
    empty_disk.name = u("/mnt/zero");
    f.disks = {disk, empty_disk};
    screens.set_resources_ready();
    auto section = [this] {
        return lines_of([this](const console_screens::line_sink& out) { screens.resources_section(out); });
    };
    const QStringList expected = {
        u("Ресурсы"),
        u(""),
        u("Загрузка процессора         : [       12%]"),
        u("Загрузка физической памяти  : [       99%]"),
        u("Загрузка виртуальной памяти : [        0%]"),
        u("Диски                       : [ Объем, МБ] [Занято, МБ] [ Занято, %]"),
        u("    /srv/archive            : [         3] [         2] [       66%]"),
        u("    /mnt/zero               : [         0] [         0] [        0%]"),
    };
    EXPECT_EQ(section(), expected);
    f.cpu_load = 13;
    // The list holds copies of the disks, so the change is made in the list and not in the local
    // variable.
    f.disks[0].used_mb = 3;  // disk lines carry no marks
    const QStringList second = section();
    EXPECT_EQ(second[2], u("Загрузка процессора         :*[       13%]"));
    EXPECT_EQ(second[6], u("    /srv/archive            : [         3] [         3] [      100%]"));
}

TEST_F(screens_test, frame_and_dump)
{
    const QStringList frame = lines_of([this](const console_screens::line_sink& out) {
        // The 11 gives a separator of ten dashes. No connections were declared ready, so the
        // section between the separators is just its title.
        screens.frame(3, 11, u("00.00.0000 00:00:05"), out);
    });
    const QStringList expected_frame = {
        u("Консоль: [3/4]. Время работы: [00.00.0000 00:00:05]"),
        u("----------"),
        u("Соединения"),
        u("----------"),
        u("| 1 - сообщения | 2 - очереди | 3 - соединения | 4 - ресурсы | Ctrl-C - выход |"),
    };
    EXPECT_EQ(frame, expected_frame);

    // The dump holds every section whatever the screen, framed by its markers, with
    // the separator as last drawn.
    const QStringList dump = lines_of([this](const console_screens::line_sink& out) {
        // No width is passed here, so the separator expected below comes from the frame drawn
        // above; that call has to stay first.
        screens.dump(1, u("00.00.0000 00:00:06"), out);
    });
    // Stops the test before the fixed positions below could reach past the end of a short list.
    ASSERT_GE(dump.size(), 8);
    EXPECT_EQ(dump[0], u("Консоль: [1/4]. Время работы: [00.00.0000 00:00:06]"));
    EXPECT_EQ(dump[1], u("----------"));
    EXPECT_EQ(dump[2], u("<-- Статистика"));
    EXPECT_EQ(dump[3], u(""));
    EXPECT_EQ(dump[4], u("Очереди"));
    EXPECT_TRUE(dump.contains(u("Соединения")));
    EXPECT_TRUE(dump.contains(u("Ресурсы")));
    EXPECT_EQ(dump[dump.size() - 2], u(""));
    EXPECT_EQ(dump.last(), u("<-- Статистика"));
    // The dump took the previous copies: the next screen shows no marks.
    screens.queues().archive.counter(7) = 10;
    EXPECT_EQ(queues_section().join(QString()).count(QLatin1Char('*')), 0);
}
