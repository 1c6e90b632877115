#include "io/file_detector.h"

#include "io/name_mask.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_keeper.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

QString what_text(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

constexpr std::uint64_t slice_ms = 100;
// A scan waits for the directory to be still this long, at most settle_max_ms from the
// change that called for it.
constexpr std::uint64_t settle_quiet_ms = 10;
constexpr std::uint64_t settle_max_ms = 250;
// A file written to and then left open this long is taken as it is.
constexpr std::uint64_t writer_timeout_ms = 10000;

}  // namespace

// Change notification for the detector's directories, owned by the detection thread.
// Remembers the files that are being written (created or modified, not yet closed) so
// that a scan leaves them until they are complete.
class file_detector::watch {
public:
    watch(file_detector& owner) : owner_(owner)
    {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        for (const auto& d : owner_.directories) {
            const QByteArray path = QFile::encodeName(d->path);
            const int wd = ::inotify_add_watch(
                fd_, path.constData(),
                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                    IN_DELETE | IN_ONLYDIR);
            if (wd < 0) {
                error_ = errno;
                continue;
            }
            dirs_[wd] = std::string(path.constData(), static_cast<std::size_t>(path.size()));
        }
    }
    ~watch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

    // errno of a failed set-up; 0 when every directory is watched.
    int error() const { return error_; }

    // Waits up to ms for events and takes them; whether any came.
    bool wait(std::uint64_t ms)
    {
        if (fd_ < 0 || error_ != 0) {
            // Without notification every period counts as a change.
            platform::sleep_ms(ms);
            owner_.changed = 1;
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        const bool came = ::poll(&p, 1, static_cast<int>(ms)) > 0;
        if (came)
            read_events();
        expire_writers();
        return came;
    }

    // path: 8-bit, as the directory's path and the name joined by '/'.
    bool being_written(const std::string& path) const { return writers_.count(path) != 0; }
    bool any_being_written() const { return !writers_.empty(); }

private:
    void read_events()
    {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                take(*e);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    void take(const inotify_event& e)
    {
        if (e.mask & IN_Q_OVERFLOW) {
            writers_.clear();
            owner_.fs_changed(QString());
            return;
        }
        if ((e.mask & IN_ISDIR) || e.len == 0)
            return;
        const auto dir = dirs_.find(e.wd);
        if (dir == dirs_.end())
            return;
        const std::size_t length = std::strlen(e.name);
        std::string path = dir->second;
        path += '/';
        path.append(e.name, length);
        if (e.mask & (IN_CREATE | IN_MODIFY)) {
            writers_[path] = platform::tick_ms();
            return;
        }
        // What can bring a file to offer: an FSI arriving, a file written to being
        // closed or removed, or any change while the last scan left files behind.
        // The rest (documents coming and going, our own moves out) needs no scan.
        const bool was_written = writers_.erase(path) != 0;
        const bool arrived = (e.mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0;
        if (was_written || owner_.left_behind || (arrived && owner_.pattern->matches(e.name, length)))
            owner_.fs_changed(QString());
    }

    void expire_writers()
    {
        const std::uint64_t now = platform::tick_ms();
        for (auto it = writers_.begin(); it != writers_.end();) {
            if (now - it->second > writer_timeout_ms) {
                it = writers_.erase(it);
                owner_.fs_changed(QString());
            } else {
                ++it;
            }
        }
    }

    file_detector& owner_;
    int fd_ = -1;
    int error_ = 0;
    std::map<int, std::string> dirs_;
    std::unordered_map<std::string, std::uint64_t> writers_;
};

file_detector::file_detector(message_keeper_::message_keeper_ptr messages_,
                             std::shared_ptr<seans_keeper_::seans_keeper> archive_,
                             process_as_queue_::process_as_queue_basic* first_queue_,
                             file_detector_options o)
    : messages(std::move(messages_)),
      archive(std::move(archive_)),
      input_name(std::move(o.input_name)),
      queue_name(std::move(o.queue_name)),
      first_queue(first_queue_),
      mask(mask_for(o.mask)),
      pattern(std::make_unique<name_mask>(mask))
{
    add_dir(o.directory);
}

file_detector::~file_detector()
{
    try {
        stop();
    } catch (...) {
    }
}

// Empty: "*.fsi.xml". A bare extension such as ".xml" (no wildcard) matches the files
// ending in it.
QString file_detector::mask_for(const QString& extention)
{
    if (extention.isEmpty())
        return QStringLiteral("*.fsi.xml");
    if (extention.startsWith(QLatin1Char('.')) && !extention.contains(QLatin1Char('*')) &&
        !extention.contains(QLatin1Char('?')) && !extention.contains(QLatin1Char('[')))
        return QLatin1Char('*') + extention;
    return extention;
}

void file_detector::log(std::int32_t type, const QString& text) const
{
    if (messages)
        messages->add(type, text);
}

void file_detector::add_dir(const QString& path)
{
    auto d = std::make_shared<dir_descriptor>();
    d->path = path;
    d->dir.setPath(path);
    if (!QFileInfo(path).isDir() && !QDir().mkpath(path))
        throw u("Ошибка создания каталога %1. Объект: %2").arg(path, input_name);
    directories.push_back(std::move(d));
}

void file_detector::fs_changed(QString)
{
    changed.store(1);
}

void file_detector::start()
{
    std::lock_guard<std::mutex> guard(detector_lock);
    if (!stopped.load() || detection.joinable())
        return;
    stopped = false;
    for (const auto& d : directories)
        log(mt_information, u("Запуск потока обнаружения файлов '%2' во входном каталоге %1")
                                .arg(d->path, mask));
    detection = std::thread([this] { run(); });
}

void file_detector::stop()
{
    std::lock_guard<std::mutex> guard(detector_lock);
    if (stopped.load())
        return;
    stopped = true;
    if (detection.joinable())
        detection.join();
    for (const auto& d : directories)
        log(mt_information, u("Остановка потока обнаружения файлов в папке %1. Объект: %2")
                                .arg(d->path, input_name));
}

void file_detector::run()
{
    watch w(*this);
    if (w.error() != 0)
        log(mt_warning, u("Не удалось включить уведомления об изменениях во входном каталоге, "
                          "каталог просматривается раз в секунду. Код: %1, описание: %2. "
                          "Объект: %3")
                            .arg(w.error())
                            .arg(platform::error_text(w.error()), input_name));
    bool first = true;
    while (!stopped.load()) {
        if (!first)
            wait_period(w);  // an exception is not retried at once
        first = false;
        try {
            cycle(w);
        } catch (const QString& text) {
            log(mt_warning, u("Исключение в потоке обнаружения файлов: %1. Объект: %2")
                                .arg(text, input_name));
        } catch (const std::exception& e) {
            log(mt_warning, u("Исключение в потоке обнаружения файлов: %1. Объект: %2")
                                .arg(what_text(e), input_name));
        } catch (...) {
            log(mt_warning,
                u("Неизвестное исключение в потоке обнаружения файлов. Объект: %1").arg(input_name));
        }
    }
}

// A full scan, then a scan as soon as something changed and the last scan is at least a
// period old.
void file_detector::cycle(watch& w)
{
    scan(&w);
    if (files_found)
        push_found();
    while (!stopped.load()) {
        wait_change(w);
        if (stopped.load())
            return;
        if (changed.exchange(0) != 0) {
            scan(&w);
            if (files_found)
                push_found();
        }
    }
}

// Until a change is noticed and a period has passed since the last scan began, or a stop.
void file_detector::wait_change(watch& w)
{
    std::uint64_t first_seen = 0;  // when this wait first saw a change
    for (;;) {
        if (stopped.load())
            return;
        const std::uint64_t now = platform::tick_ms();
        const std::uint64_t spent = now - last_scan_tick;
        if (changed.load() != 0) {
            if (first_seen == 0)
                first_seen = now;
            if (spent >= scan_period_ms) {
                settle(w, first_seen);
                return;
            }
        }
        const std::uint64_t left = spent >= scan_period_ms ? slice_ms : scan_period_ms - spent;
        w.wait(std::min(slice_ms, left));
    }
}

// A burst still being put in is let settle so that one scan takes it: until the directory
// has been still for settle_quiet_ms, at most settle_max_ms from the change that began it.
void file_detector::settle(watch& w, std::uint64_t since)
{
    while (!stopped.load() && platform::tick_ms() - since < settle_max_ms)
        if (!w.wait(settle_quiet_ms))
            return;
}

void file_detector::wait_period(watch& w)
{
    const std::uint64_t begin = platform::tick_ms();
    for (;;) {
        const std::uint64_t spent = platform::tick_ms() - begin;
        if (stopped.load() || spent >= scan_period_ms)
            return;
        w.wait(std::min(slice_ms, scan_period_ms - spent));
    }
}

void file_detector::scan(const watch* w)
{
    last_scan_tick = platform::tick_ms();
    left_behind = false;
    found_files.clear();
    files_found = false;
    for (const auto& d : directories)
        scan_dir(d->path, w);
}

void file_detector::scan_dir(const QString& path, const watch* w)
{
    try {
        const QByteArray folder = QFile::encodeName(path);
        DIR* dir = ::opendir(folder.constData());
        if (!dir)
            return;
        std::string full(folder.constData(), static_cast<std::size_t>(folder.size()));
        full += '/';
        const std::size_t stem = full.size();
        // Regular files (a link counts by what it names), not hidden, in listing order.
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const std::size_t length = std::strlen(e->d_name);
            if (!pattern->matches(e->d_name, length))
                continue;
            if (e->d_type != DT_REG) {
                struct stat st;
                if ((e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) ||
                    ::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                    continue;
            }
            full.resize(stem);
            full.append(e->d_name, length);
            if (w && w->being_written(full)) {
                left_behind = true;
                continue;
            }
            QString found = QFile::decodeName(QByteArray(full.data(), static_cast<int>(full.size())));
            if (w && documents_being_written(found, path, *w)) {
                left_behind = true;
                continue;
            }
            found_files.push_back(std::move(found));
        }
        ::closedir(dir);
        if (!found_files.empty())
            files_found = true;
    } catch (const std::exception& e) {
        log(mt_warning, QStringLiteral("Exception during scanning %1: %2").arg(path, what_text(e)));
    } catch (...) {
        log(mt_warning, QStringLiteral("Unknown exception during scanning %1").arg(path));
    }
}

// Whether a document that the FSI lists is still open for writing in its directory; the
// FSI then waits like one still being written. An FSI that does not load is left to the
// archive's error path.
bool file_detector::documents_being_written(const QString& fsi, const QString& dir,
                                            const watch& w) const
{
    if (!w.any_being_written())
        return false;
    std::unique_ptr<seans_as_file_::seans_as_file> s;
    try {
        s = std::make_unique<seans_as_file_::seans_as_file>(fsi, -1, QString(), nullptr);
    } catch (const QString&) {
        return false;
    }
    for (const seans_::seans_document& d : s->documents()) {
        if (d.has_file_name &&
            w.being_written(QFile::encodeName(dir + QLatin1Char('/') + d.file_name).toStdString()))
            return true;
    }
    return false;
}

// Offers the found files in listing order; a stop leaves the rest where they are.
void file_detector::push_found()
{
    const std::vector<QString>& paths = found_files;
    const std::size_t taken = archive->add_seans_batch(
        paths, QString(), first_queue, &stopped, [this, &paths](std::size_t i, bool accepted) {
            ++seans_count;
            if (accepted)
                return;
            left_behind = true;
            log(mt_warning,
                u("Ошибка добавления сеанса %1 в архив. Объект: %2").arg(paths[i], input_name));
        });
    if (taken < paths.size())
        left_behind = true;
}
