#include "platform/registry.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

using platform::ensure_registry_value;

TEST(registry, manager_host_is_kept_unless_missing_or_too_long)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    const QString name = QStringLiteral("ManagerHost");
    const QString fallback = QStringLiteral("127.0.0.1");

    struct row { const char* what; bool present; QString stored; QString expected; };
    const row rows[] = {
        {"missing", false, {}, fallback},
        {"any text", true, QStringLiteral("10.1.2.3"), QStringLiteral("10.1.2.3")},
        {"empty", true, QString(), QString()},
        {"255 bytes fit with the zero", true, QString(255, 'a'), QString(255, 'a')},
        {"256 bytes do not", true, QString(256, 'a'), fallback},
        {"far too long", true, QString(300, 'b'), fallback},
        // Two bytes a character in UTF-8: 130 characters are 260 bytes.
        {"counted in bytes", true, QString(130, QChar(0x0436)), fallback},
    };
    for (const row& r : rows) {
        {
            QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kestrova"));
            s.clear();
            if (r.present)
                s.setValue(name, r.stored);
        }
        EXPECT_EQ(ensure_registry_value(name, fallback), r.expected) << r.what;
        QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kestrova"));
        EXPECT_EQ(s.value(name).toString(), r.expected) << r.what;
        EXPECT_TRUE(s.fileName().startsWith(dir.path())) << s.fileName().toStdString();
    }
}
