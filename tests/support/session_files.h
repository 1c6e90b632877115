#pragma once
// Files of sessions in tests: whole files in and out, and what a directory holds.
#include <QByteArray>
#include <QString>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace session_files {

// The bytes of a file; "<missing>" when it cannot be read.
QByteArray read_all(const QString& path);

// Writes the bytes over the file, its directories made first (a failed open fails the test).
void write_file(const QString& path, const QByteArray& bytes);

// An FSI in the IE dialect listing external documents by file name and size, doc_id 1 first.
QByteArray ie_fsi(const std::vector<std::pair<QString, qint64>>& documents,
                  const QString& uie = QStringLiteral("u"));

// Every file under dir (hidden ones too), by path relative to dir.
std::map<QString, QByteArray> files_under(const QString& dir);

// The names of those files, relative to dir.
std::set<QString> file_names_under(const QString& dir);

}  // namespace session_files
