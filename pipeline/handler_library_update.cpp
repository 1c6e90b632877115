/*
 * Replaces a module's data library when its bytes differ from the manager's copy. run() picks the
 * source by the bitness of the executable, compares the two files, moves the present library aside
 * under a numbered name, copies the source into place and deletes the higher numbers. Moves and
 * copies go through files_ and report errno values, which decide whether the next number is tried,
 * the loop ends or a warning is logged.
 */
#include "pipeline/handler_library_update.h"

#include "platform/clock.h"
#include "platform/elf_image.h"
#include "platform/error_text.h"
#include "platform/file_ops.h"

#include <QByteArray>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace process_as_queue_ {

namespace {

QByteArray local8(const QString& s) { return s.toUtf8(); }

QString directory_of(const QString& path) {
    // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result always names a
    // directory that can be opened for syncing.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QStringLiteral(".");
    if (slash == 0) return QStringLiteral("/");
    return path.left(slash);
}

bool read_full(int fd, char* data, std::size_t size) {
    // read() may return fewer bytes than asked for, so the loop goes on until the block is full.
    // End of file before that counts as failure, which makes a file that shrinks during the
    // comparison count as different.
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Where a failed move of the library aside leads.
enum class move_failure { no_library, name_busy, other };

// Decides how the loop in run() goes on: name_busy tries the next number, no_library means there
// is nothing to move aside, and other is logged. Permission errors count as name_busy, so they can
// use up all the numbers or the time limit.
move_failure classify(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return move_failure::no_library;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
        return move_failure::name_busy;
    default:
        return move_failure::other;
    }
}

// The placeholders are filled by one arg() call with four strings, so a "%1" inside a path is not
// substituted again.
const char* const not_updated_text =
    "Библиотека QRTData не обновлена. Библиотека модуля: %1. Библиотека для обновления: "
    "%2. Код ошибки: %3, описание ошибки: %4";

}  // namespace

int handler_library_update::file_operations::move_replacing(const QString& from,
                                                            const QString& to) {
    if (const int err = platform::rename_replacing(local8(from).constData(), local8(to).constData()))
        return err;
    // Asks for the new directory entry to reach the disk; the result is not checked, and the move
    // counts as done either way.
    platform::sync_directory(local8(directory_of(to)).constData());
    return 0;
}

int handler_library_update::file_operations::copy_replacing(const QString& source,
                                                            const QString& target) {
    platform::copy_options options;
    options.sync = true;
    options.source_mode = true;
    return platform::copy_replacing(local8(source).constData(), local8(target).constData(),
                                    options);
}

handler_library_update::handler_library_update(message_keeper_::message_keeper_ptr messages,
                                               std::shared_ptr<file_operations> files,
                                               std::uint64_t time_limit_ms)
    : messages_(std::move(messages)),
      files_(files ? std::move(files) : std::make_shared<file_operations>()),
      time_limit_ms_(time_limit_ms) {}

void handler_library_update::warn(const QString& text) const {
    if (messages_) messages_->add(mt_warning, text);
}

QString handler_library_update::old_name(const QString& pattern, int n) {
    // Replaces by position because arg() would also fill a "%1" in a directory name. For n = 7,
    // "lib_%1.old" gives "lib_007.old", and "lib.old" without a marker gives "lib.old007".
    const int at = pattern.lastIndexOf(QStringLiteral("%1"));
    const QString number = QStringLiteral("%1").arg(n, 3, 10, QLatin1Char('0'));
    if (at < 0) return pattern + number;
    QString name = pattern;
    name.replace(at, 2, number);
    return name;
}

QString handler_library_update::source_path(const QString& manager_directory, bool x64) {
    return manager_directory + QStringLiteral("/conveer_updates/QRTData_v5/") +
           (x64 ? QStringLiteral("x64") : QStringLiteral("x32")) +
           QStringLiteral("/QRTData_1.dll");
}

bool handler_library_update::same_dll_version(const QString& a, const QString& b) {
    int fa = -1;
    // A file that cannot be opened counts as different, so a missing module library leads run() on
    // to the copy.
    if (platform::open_read(local8(a).constData(), fa) != 0) return false;
    int fb = -1;
    if (platform::open_read(local8(b).constData(), fb) != 0) {
        ::close(fa);
        return false;
    }
    bool same = false;
    struct stat sa, sb;
    if (::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) &&
        S_ISREG(sb.st_mode) && sa.st_size == sb.st_size) {
        // Two empty files are equal, since the loop below has nothing to read.
        same = true;
        std::vector<char> ba(1 << 16), bb(1 << 16);
        off_t left = sa.st_size;
        while (same && left > 0) {
            // The last block is shorter: 150000 bytes are compared as 65536, 65536 and 18928.
            const std::size_t n =
                static_cast<std::size_t>(left < static_cast<off_t>(ba.size()) ? left : ba.size());
            same = read_full(fa, ba.data(), n) && read_full(fb, bb.data(), n) &&
                   std::memcmp(ba.data(), bb.data(), n) == 0;
            left -= static_cast<off_t>(n);
        }
    }
    ::close(fa);
    ::close(fb);
    return same;
}

handler_library_update::outcome handler_library_update::run(
    const QString& executable, const QString& manager_directory, const QString& library_path,
    const QString& old_library_pattern) const {
    outcome out;
    // a. Bitness of the module's executable.
    const platform::elf_image image(local8(executable).toStdString());
    if (!image.loaded())
        warn(QString::fromUtf8("Не удалось определить разрядность обработчика. "
                               "По-умолчанию разрядность 32 бита. Обработчик: %1")
                 .arg(executable));
    out.source = source_path(manager_directory, image.is_64bit());

    // b.
    int n = 0;
    // c.
    if (same_dll_version(out.source, library_path)) {
        // n stays 0 on this path, so the cleanup at the end still deletes numbers 001 to 099 and
        // leaves 000.
        out.up_to_date = true;
    } else {
        // d.
        const std::uint64_t t0 = platform::tick_ms();
        int probe = -1;
        // The source is opened before anything is moved; otherwise a missing source would leave
        // the module without its library.
        if (platform::open_read(local8(out.source).constData(), probe) != 0) {
            warn(QString::fromUtf8("Библиотека QRTData не обновлена. Причина: библиотека для "
                                   "обновления %1 не существует")
                     .arg(out.source));
        } else {
            ::close(probe);
            // e. Move the library aside under the first name that takes it.
            int last_error = 0;
            bool ended = false;
            // Only a busy name leads to another round, and the time is checked before each try.
            // After a success n is the number used, after a timeout the next one not yet tried,
            // and 100 when every name was refused.
            while (!ended && n < old_names && platform::tick_ms() - t0 <= time_limit_ms_) {
                last_error = files_->move_replacing(library_path, old_name(old_library_pattern, n));
                if (last_error == 0) break;
                switch (classify(last_error)) {
                case move_failure::no_library:
                    ended = true;
                    break;
                case move_failure::name_busy:
                    ++n;
                    break;
                case move_failure::other:
                    warn(QString::fromUtf8(not_updated_text)
                             .arg(library_path, out.source, QString::number(last_error),
                                  platform::error_text(last_error)));
                    ended = true;
                    break;
                }
            }
            // f. The copy is tried whatever way the loop ended.
            const int copy_error = files_->copy_replacing(out.source, library_path);
            if (copy_error == 0) {
                out.copied = true;
            } else {
                warn(QString::fromUtf8(not_updated_text)
                         .arg(library_path, out.source, QString::number(copy_error),
                              platform::error_text(copy_error)));
            }
            // g.
            if (n == old_names)
                warn(QString::fromUtf8("Библиотека QRTData не обновлена. Библиотека: %1. Код "
                                       "ошибки: %2, описание ошибки: %3")
                         .arg(library_path, QString::number(last_error),
                              platform::error_text(last_error)));
        }
    }
    // h. Stale numbered copies above the one reached.
    for (int k = n + 1; k < old_names; ++k)
        platform::remove_file(local8(old_name(old_library_pattern, k)).constData());
    // With n = 2 the cleanup has covered 003 to 099 and kept 000 to 002; with n at 99 or 100 it
    // had nothing to delete.
    out.last_number = n;
    return out;
}

}  // namespace process_as_queue_
