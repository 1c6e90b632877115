#include "support/session_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>


namespace session_files {

QByteArray read_all(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

QByteArray ie_fsi(const std::vector<std::pair<QString, qint64>>& documents, const QString& uie)
{
    QByteArray t = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><IE uie=\"%1\"><content_IE>")
                       .arg(uie)
                       .toUtf8();
    int id = 1;
    for (const auto& [name, size] : documents)
        t += QStringLiteral("<document doc_id=\"%1\"><body size=\"%2\" external=\"1\" "
                            "filename=\"%3\"/></document>")
                 .arg(id++)
                 .arg(size)
                 .arg(name)
                 .toUtf8();
    return t + "</content_IE></IE>";
}

std::map<QString, QByteArray> files_under(const QString& dir)
{
    std::map<QString, QByteArray> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        out[QDir(dir).relativeFilePath(p)] = read_all(p);
    }
    return out;
}

std::set<QString> file_names_under(const QString& dir)
{
    std::set<QString> out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.insert(QDir(dir).relativeFilePath(it.next()));
    return out;
}


}  // namespace session_files
