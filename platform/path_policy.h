#pragma once
#include <QChar>
#include <QString>

// How configured paths are read on Linux: backslashes are separators, a path is
// absolute when it starts with '/', and a Windows drive path ("X:...") names a
// drive this system does not have.
namespace platform {

// Every backslash becomes '/'.
QString to_forward_slashes(const QString& path);

// True when the path starts with '/'.
bool is_absolute_path(const QString& path);

// True for "X:..." with X an ASCII letter.
bool is_drive_path(const QString& path);

// The upper-cased drive letter of a drive path, a null QChar otherwise.
QChar drive_letter(const QString& path);

// An absolute path as it is; a relative one below base, one '/' between them
// (an empty base gives a path from the root).
QString join_path(const QString& base, const QString& path);

// True when the configured text starts with a backslash: a path from the root of the
// current drive there, which is never the file-system root here.
bool starts_with_backslash(const QString& configured);

// A configured path where relative paths are taken below base: backslashes become '/',
// a path starting with '/' stays as it is, and one starting with a backslash or with
// neither is joined to base.
QString join_configured(const QString& base, const QString& configured);

}  // namespace platform
