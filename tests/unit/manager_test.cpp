// How the log writer turns one record into one library line.
#include "app/console_log.h"
#include "app/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct line {
    int level;
    std::string text;
};
// The callback gets no context argument, so it leaves its results here for the test to read.
std::vector<line> captured;

void capture(int level, const char* text)
{
    captured.push_back({level, text});
}

}  // namespace

TEST(manager, records_become_prefixed_lines_at_their_type_level)
{
    vortena_set_klog_std_event_utf8(capture);
    struct row {
        std::int32_t source;
        std::int32_t type;
        QStringList lines;
        int level;
        std::string text;
    };
    // Each line is followed by one space, so {"a", "b"} from source 5 gives "[5] a b ", and no
    // lines leave just the prefix with its space. The manager's own source is printed as a name,
    // others as numbers. An unsupported type drops the record's lines and reports the type at
    // level 2, printed as unsigned: -1 becomes 4294967295.
    const std::vector<row> rows = {
        {manager_source, mt_detail, {"x"}, 8, "[manager] x "},
        {5, mt_information, {"a", "b"}, 0, "[5] a b "},
        {manager_source, mt_warning, {QString::fromUtf8("ошибка")}, 2, "[manager] ошибка "},
        {87, mt_error, {"e"}, 1, "[87] e "},
        {manager_source, mt_information, {}, 0, "[manager] "},
        {manager_source, 7, {"lost"}, 2, "[manager] Получено сообщение с неподдерживаемым типом: 7"},
        {3, -1, {"lost"}, 2, "[manager] Получено сообщение с неподдерживаемым типом: 4294967295"},
        {manager_source, 4, {"lost"}, 2, "[manager] Получено сообщение с неподдерживаемым типом: 4"},
    };
    for (const row& r : rows) {
        captured.clear();
        manager::write_record(r.source, r.type, r.lines);
        // Exactly one library line per record, however many text lines it holds; index 0 below
        // relies on this.
        ASSERT_EQ(captured.size(), 1u) << r.text;
        EXPECT_EQ(captured[0].level, r.level) << r.text;
        EXPECT_EQ(captured[0].text, r.text);
    }
    // A text of line ends only gives a record without lines: the bare prefix.
    captured.clear();
    log_message empty(mt_information, QStringLiteral("\n\n"));
    manager::write_record(empty.source, empty.type, empty.lines);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].text, "[manager] ");

    captured.clear();
    // This path logs at level 0 and, unlike write_record, adds no space after the text.
    manager::out_log_line(QStringLiteral("<-- Статистика"));
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].level, 0);
    EXPECT_EQ(captured[0].text, "[manager] <-- Статистика");
    // Unhooks the callback so that later tests in the same process do not write into captured.
    vortena_set_klog_std_event_utf8(nullptr);
}
