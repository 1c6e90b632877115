// The input directory's file-name pattern on 8-bit names: the same answers as QDir's.
#include "io/file_detector.h"
#include "io/name_mask.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(name_mask, matches_as_qdir_does)
{
    const std::vector<QString> masks = {
        file_detector::mask_for(QString()), file_detector::mask_for(QStringLiteral(".xml")),
        QStringLiteral("*.XML"), QStringLiteral("a?c.xml"), QStringLiteral("*[0-9].xml"),
        QStringLiteral("*[!0-9].xml"), QStringLiteral("*.фси"), QStringLiteral("s*"),
        QStringLiteral("*a*b*"), QStringLiteral("exact.fsi.xml"), QStringLiteral("*"),
    };
    const std::vector<std::string> names = {
        "s.fsi.xml", "S.FSI.XML", "s.fsi.xml.tmp", "s.fsi.xm", "fsi.xml", ".fsi.xml", "abc.xml",
        "ABC.XML", "ac.xml", "abbc.xml", "x1.xml", "x.xml", "a.xml", "Ф.ФСИ", "ф.фси", "ф.fsi.xml",
        "Эксп.FSI.xml", "ab", "ba", "aXbY", "exact.fsi.xml", "Exact.Fsi.Xml", "", "*",
    };
    int checked = 0;
    for (const QString& mask : masks) {
        const name_mask m(mask);
        for (const std::string& name : names) {
            SCOPED_TRACE(mask.toStdString() + " / " + name);
            const QString decoded = QFile::decodeName(QByteArray::fromStdString(name));
            EXPECT_EQ(m.matches(name), QDir::match(mask, decoded));
            ++checked;
        }
    }
    EXPECT_EQ(checked, int(masks.size() * names.size()));
}

}  // namespace
