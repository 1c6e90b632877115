#include "sessions/name_validator.h"

#include <gtest/gtest.h>

TEST(name_validator, safe_paths_and_plain_names)
{
    struct row {
        QString name;
        bool safe_path;
        bool plain;
    };
    const std::vector<row> rows = {
        {QStringLiteral("a.bin"), true, true},
        {QStringLiteral("документ.dat"), true, true},
        {QStringLiteral("sub/a.bin"), true, false},
        {QStringLiteral("deep/er/a.bin"), true, false},
        {QStringLiteral("..a"), true, true},
        {QStringLiteral("a..b"), true, true},
        {QStringLiteral("a\\..\\b"), true, true},  // a backslash is an ordinary character here
        {QStringLiteral(".hidden"), true, true},
        {QString(), false, false},
        {QStringLiteral("/etc/passwd"), false, false},
        {QStringLiteral("/"), false, false},
        {QStringLiteral("."), false, false},
        {QStringLiteral(".."), false, false},
        {QStringLiteral("../a"), false, false},
        {QStringLiteral("a/../../b"), false, false},
        {QStringLiteral("a/./b"), false, false},
        {QStringLiteral("a//b"), false, false},
        {QStringLiteral("a/"), false, false},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name.toStdString());
        EXPECT_EQ(name_validator_::is_safe_relative_path(r.name), r.safe_path);
        EXPECT_EQ(name_validator_::is_plain_name(r.name), r.plain);
    }
}

TEST(name_validator, empty_components_are_left_out)
{
    struct row {
        QString path;
        QString joined;
    };
    const std::vector<row> rows = {
        {QStringLiteral("a/b/"), QStringLiteral("a/b")},
        {QStringLiteral("/a//b/"), QStringLiteral("a/b")},
        {QStringLiteral("a\\b\\"), QStringLiteral("a/b")},
        {QStringLiteral("/"), QString()},
        {QStringLiteral("//\\"), QString()},
        {QString(), QString()},
        {QStringLiteral("/../a/"), QStringLiteral("../a")},  // still refused by the validator
    };
    for (const row& r : rows)
        EXPECT_EQ(name_validator_::without_empty_components(r.path), r.joined) << r.path.toStdString();
}
