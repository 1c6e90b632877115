#pragma once
// Files of sessions in tests: whole files in and out, and what a directory holds.
#include <QByteArray>
#include <QString>

#include <map>
#include <set>

namespace session_files {

// The bytes of a file; "<missing>" when it cannot be read.
QByteArray read_all(const QString& path);

// Writes the bytes over the file, its directories made first (a failed open fails the test).
void write_file(const QString& path, const QByteArray& bytes);

// Every file under dir (hidden ones too), by path relative to dir.
std::map<QString, QByteArray> files_under(const QString& dir);

// The names of those files, relative to dir.
std::set<QString> file_names_under(const QString& dir);

}  // namespace session_files
