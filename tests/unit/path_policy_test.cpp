/*
 * Table-driven checks of the path helpers. Configured text is first turned to forward slashes, and
 * the absolute, drive and drive-letter questions are then asked of the turned text. Joining has
 * two tables, because plain joining takes a leading slash as absolute while configured joining
 * also has to deal with a leading backslash. Rows are independent, and a failure prints the input
 * that caused it.
 */
#include "platform/path_policy.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(path_policy, classifies_configured_paths)
{
    struct row {
        const char* path;
        const char* forward;
        bool absolute;  // after the backslashes are turned
        char drive;     // 0: not a drive path
    };
    // A drive path needs a letter before the colon, so "1:x" and ":x" count as plain relative
    // text. The path keeps its case while the letter is reported in upper case: "c:\work" gives
    // "c:/work" and 'C'.
    const row rows[] = {
        {"/srv/data", "/srv/data", true, 0},
        {"\\srv\\data\\", "/srv/data/", true, 0},
        {"data/in", "data/in", false, 0},
        {"", "", false, 0},
        {"c:\\work", "c:/work", false, 'C'},
        {"D:", "D:", false, 'D'},
        {"z:rel", "z:rel", false, 'Z'},
        {"1:x", "1:x", false, 0},
        {":x", ":x", false, 0},
    };
    for (const row& r : rows) {
        const QString forward = to_forward_slashes(QString::fromUtf8(r.path));
        EXPECT_EQ(forward, QString::fromUtf8(r.forward)) << r.path;
        EXPECT_EQ(is_absolute_path(forward), r.absolute) << r.path;
        EXPECT_EQ(is_drive_path(forward), r.drive != 0) << r.path;
        EXPECT_EQ(drive_letter(forward), r.drive ? QChar(r.drive) : QChar()) << r.path;
    }
}

TEST(path_policy, joins_relative_paths_to_the_base_and_keeps_absolute_ones)
{
    struct row { const char* base; const char* path; const char* joined; };
    // A base that ends in a slash gets no second one, and an empty base yields a path from the
    // root.
    const row rows[] = {
        {"/srv/root", "in", "/srv/root/in"},
        {"/srv/root/", "in/sub", "/srv/root/in/sub"},
        {"/srv/root", "/abs/in", "/abs/in"},
        {"", "bin/handler", "/bin/handler"},
        {"/", "x", "/x"},
    };
    for (const row& r : rows)
        EXPECT_EQ(join_path(QString::fromUtf8(r.base), QString::fromUtf8(r.path)),
                  QString::fromUtf8(r.joined))
            << r.base << " + " << r.path;
}

// Rule, input and handler paths: a leading backslash is taken below the base, never
// from the file-system root.
TEST(path_policy, configured_paths_with_a_leading_backslash_stay_below_the_base)
{
    struct row { const char* base; const char* configured; const char* joined; };
    const row rows[] = {
        {"/srv/out", "\\Reports", "/srv/out/Reports"},
        {"/srv/out", "\\Reports\\daily\\", "/srv/out/Reports/daily/"},
        {"/srv/out", "\\\\server\\share", "/srv/out/server/share"},
        {"/srv/out", "\\", "/srv/out/"},
        {"/srv/out", "Reports\\daily", "/srv/out/Reports/daily"},
        {"/srv/out", "/abs/Reports", "/abs/Reports"},
        {"/srv/out/", "\\in", "/srv/out/in"},
    };
    for (const row& r : rows) {
        // The raw text is asked, since "\Reports" and "/Reports" look the same once turned.
        EXPECT_TRUE(starts_with_backslash(QString::fromUtf8(r.configured)) ==
                    (r.configured[0] == '\\'))
            << r.configured;
        EXPECT_EQ(join_configured(QString::fromUtf8(r.base), QString::fromUtf8(r.configured)),
                  QString::fromUtf8(r.joined))
            << r.base << " + " << r.configured;
    }
}
