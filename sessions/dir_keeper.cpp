/*
 * Spreads sessions over numbered slot directories by filling one current slot and moving on, in a
 * ring, when it is full or its time is up. A caller reserves a slot, places its session under the
 * returned path and later releases the index. In archive mode rotation and release also drive a
 * collector that deletes slots without sessions; it has no timer, so nothing is collected while
 * nobody calls. One mutex guards the records, the current index and the collector's time, and the
 * private helpers that rotate or collect expect it held. A flat keeper has no slots and bypasses
 * all this.
 */
#include "sessions/dir_keeper.h"

#include "platform/clock.h"
#include "sessions/slot_contents.h"

#include <QCoreApplication>
#include <QFile>

#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>

namespace dir_keeper_ {

namespace fs = std::filesystem;

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("dir_keeper", text);
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since)
{
    // A reading behind since gives 0 instead of wrapping to a huge unsigned age, which would
    // expire slots at once.
    return now > since ? now - since : 0;
}

fs::path to_fs(const QString& path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

QString absolute_of(const QString& path)
{
    return QDir(path).absolutePath();
}

bool make_path(const QString& path)
{
    return QDir().mkpath(path);
}

// Entries of a real directory, the directory itself not followed when it is a link.
std::vector<fs::directory_entry> list_entries(const fs::path& dir)
{
    // The list is complete before the caller deletes anything, so removal cannot disturb a running
    // iteration. An error ends the loop and keeps the entries read so far.
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(*it);
    return entries;
}

// Deletes what lies below dir: real subdirectories recursively, everything else
// (files, links to anything) unlinked. Failures leave the entry.
void clear_tree(const fs::path& dir)
{
    for (const auto& entry : list_entries(dir)) {
        std::error_code ec;
        // symlink_status reports a link as a link; status would report its target, and a linked
        // directory would then be emptied by the recursion.
        const fs::file_status st = entry.symlink_status(ec);
        if (ec)
            continue;
        if (fs::is_directory(st)) {
            clear_tree(entry.path());
            // This removes only an empty directory, so one that still holds an undeletable entry
            // stays.
            fs::remove(entry.path(), ec);
        } else {
            fs::remove(entry.path(), ec);
        }
    }
}

}  // namespace

dir_keeper::dir_keeper(message_keeper_::message_keeper_ptr messages_, dir_keeper_options o)
    : messages(std::move(messages_)),
      archive_mode(o.archive_mode),
      subdir_count(o.subdir_count),
      path(std::move(o.path)),
      seans_per_subdir(o.seans_per_subdir),
      clock(o.clock ? std::move(o.clock) : clock_fn(&platform::tick_ms))
{
    // The size test keeps a path of "/" from becoming empty.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    root.setPath(path);

    if (archive_mode && o.clear_at_start) {
        messages->add(mt_information, tr("Очистка архива: %1").arg(root.path()));
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(to_fs(path), ec)))
            clear_dir(path);  // a linked archive keeps its link and is emptied
        else
            remove_dir(path);
    }
    // Has to follow the cleanup, which may have removed the directory itself, and precede the
    // first add_record, which copies path: create_root may still change it.
    create_root(o.replace_symbols);

    // For example 70000 becomes 65536, 3 becomes 10, and 0 selects the flat layout, whose count is
    // then replaced by flat_subdir_count.
    if (subdir_count > max_subdir_count)
        subdir_count = max_subdir_count;
    else if (subdir_count == 0)
        flat = true;
    else if (subdir_count < 10)
        subdir_count = 10;
    if (flat)
        subdir_count = flat_subdir_count;
    if (seans_per_subdir < 10)
        seans_per_subdir = 10;
    else if (seans_per_subdir > 9999)
        seans_per_subdir = 9999;

    if (!flat) {
        // rotate_locked holds a reference to the current record while add_record appends. Room for
        // every slot is reserved here and no index reaches subdir_count, so the vector never
        // reallocates under that reference.
        records.reserve(subdir_count);
        // Slot 0 is current from the start, so the code that indexes records by current always
        // finds an entry; later slots get their records on demand.
        add_record(0);
        records[0].tick = clock();
        make_path(records[0].path);
    }
}

dir_keeper::~dir_keeper() = default;

// Tries the name as given, then with forbidden characters replaced, then with the result escaped
// as well. Each repair updates path and root together, so both name the directory that was finally
// made.
void dir_keeper::create_root(bool replace_symbols)
{
    if (make_path(path))
        return;
    if (!replace_symbols) {
        throw tr("Ошибка при создании хранителя каталога. Путь: %1. Причина: имя каталога содержит один "
                 "или несколько запрещенных символов (:*?\"<>|)")
            .arg(absolute_of(path));
    }
    // The leading "/" is the file system's root and stays as it is.
    const int keep = path.startsWith(QLatin1Char('/')) ? 1 : 0;
    // For example "/data/a:b" becomes "/data/a[col]b"; separators inside the path are not touched.
    path = path.left(keep) + replace_forbidden(path.mid(keep));
    root.setPath(path);
    if (make_path(path))
        return;
    path = path.left(keep) + escape_name(path.mid(keep));
    root.setPath(path);
    if (make_path(path))
        return;
    throw tr("Ошибка при создании хранителя каталога. Путь: %1").arg(absolute_of(path));
}

// The new record lands at the end, so index must equal records.size(). Its tick stays 0 until the
// slot becomes current.
void dir_keeper::add_record(std::int32_t index)
{
    subdir_record r;
    r.capacity = seans_per_subdir;
    r.path = path + QLatin1Char('/') + slot_name(index) + QLatin1Char('/');
    r.dir.setPath(r.path);
    records.push_back(std::move(r));
}

QString dir_keeper::slot_name(std::int32_t index)
{
    // Slot 42 is named "00042".
    return QStringLiteral("%1").arg(index, 5, 10, QLatin1Char('0'));
}

QString dir_keeper::replace_forbidden(const QString& text)
{
    QString s = text;
    // No bracketed name contains a character that a later call replaces, so the order of the calls
    // does not matter.
    s.replace(QLatin1Char(':'), QLatin1String("[col]"));
    s.replace(QLatin1Char('*'), QLatin1String("[ast]"));
    s.replace(QLatin1Char('?'), QLatin1String("[que]"));
    s.replace(QLatin1Char('"'), QLatin1String("[dqu]"));
    s.replace(QLatin1Char('>'), QLatin1String("[gre]"));
    s.replace(QLatin1Char('<'), QLatin1String("[les]"));
    s.replace(QLatin1Char('|'), QLatin1String("[vrt]"));
    return s;
}

QString dir_keeper::escape_name(const QString& text)
{
    QString s;
    s.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 32 || u > 122)
            s += QStringLiteral("%%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            s += c;
    }
    return s;
}

QString dir_keeper::absolute_root() const
{
    return root.absolutePath();
}

std::int32_t dir_keeper::get_current() const
{
    std::lock_guard<std::mutex> guard(lock);
    return current;
}

std::vector<subdir_record> dir_keeper::get_records() const
{
    std::lock_guard<std::mutex> guard(lock);
    return records;
}

std::int32_t dir_keeper::reserve(QString& slot_path)
{
    // flat and path do not change after construction, so this branch needs no lock.
    if (flat) {
        slot_path = path + QLatin1Char('/');
        return flat_slot;
    }
    try {
        // The guard lives inside the try block, so unwinding has released the lock before a
        // handler logs.
        std::lock_guard<std::mutex> guard(lock);
        const std::int32_t index = reserve_locked(clock());
        slot_path = records[static_cast<std::size_t>(index)].path;
        return index;
    } catch (const std::exception& e) {
        messages->add(mt_warning, tr("Исключение при добавлении (резервировании) сеанса. Каталог: %1. "
                                     "Подкаталог: %2. Описание: %3")
                                      .arg(absolute_root(), slot_path, QString::fromUtf8(e.what())));
    } catch (...) {
        messages->add(mt_warning, tr("Неизвестное исключение при добавлении (резервировании) сеанса. "
                                     "Каталог: %1. Подкаталог: %2")
                                      .arg(absolute_root(), slot_path));
    }
    return reserve_failed;
}

std::int32_t dir_keeper::reserve_after(std::int32_t index, QString& slot_path)
{
    if (flat)
        return reserve_failed;
    try {
        std::lock_guard<std::mutex> guard(lock);
        const std::uint64_t now = clock();
        // When index is the current slot the keeper rotates even if that slot has room. There are
        // at least 10 slots, so the next one is always a different one.
        const std::int32_t next = index == current ? rotate_locked(now) : reserve_locked(now);
        slot_path = records[static_cast<std::size_t>(next)].path;
        return next;
    } catch (const std::exception& e) {
        messages->add(mt_warning, tr("Исключение при добавлении (резервировании) сеанса. Каталог: %1. "
                                     "Подкаталог: %2. Описание: %3")
                                      .arg(absolute_root(), slot_path, QString::fromUtf8(e.what())));
    } catch (...) {
        messages->add(mt_warning, tr("Неизвестное исключение при добавлении (резервировании) сеанса. "
                                     "Каталог: %1. Подкаталог: %2")
                                      .arg(absolute_root(), slot_path));
    }
    return reserve_failed;
}

std::int32_t dir_keeper::reserve_locked(std::uint64_t now)
{
    subdir_record& c = records[static_cast<std::size_t>(current)];
    // With a capacity of 10 and no releases, the eleventh session rotates; so does any request
    // later than 60000 ms after the slot became current. A release during that time makes room
    // again.
    if (c.used < c.capacity && elapsed(now, c.tick) <= slot_period_ms) {
        ++c.used;
        return current;
    }
    return rotate_locked(now);
}

std::int32_t dir_keeper::rotate_locked(std::uint64_t now)
{
    subdir_record& c = records[static_cast<std::size_t>(current)];
    // The ring wraps: with 10 slots, 9 is followed by 0.
    const auto next = static_cast<std::int32_t>((static_cast<std::uint32_t>(current) + 1) % subdir_count);
    if (static_cast<std::size_t>(next) >= records.size())
        add_record(next);  // slots are created in order, so next is the first missing one
    subdir_record& n = records[static_cast<std::size_t>(next)];
    // In archive mode used counts sessions that are still there, so a full next slot means the
    // ring has caught up with itself. The session is accepted anyway and the capacity doubled, for
    // example from 10 to 20; the test against half the maximum prevents overflow.
    if (archive_mode && n.used >= n.capacity) {
        if (n.capacity <= std::numeric_limits<std::int32_t>::max() / 2)
            n.capacity *= 2;
        messages->add(mt_error, tr("Переполнение архива: все подкаталоги заполнены"));
    }
    n.tick = now;
    ++n.used;
    // New files are about to arrive, so the collector has to list this slot again once it is idle.
    n.known_empty = false;
    if (!archive_mode)
        c.used = 0;  // an output slot counts only while it is current
    current = next;
    if (!n.dir.exists())
        make_path(n.path);  // a failure shows in the caller's file operation
    // Runs after the new slot was counted and made current, so the collector cannot delete the
    // directory about to be handed out.
    if (archive_mode)
        gc_if_due(now);
    return current;
}

void dir_keeper::release(std::int32_t index)
{
    if (index < 0 || flat)
        return;
    try {
        std::lock_guard<std::mutex> guard(lock);
        if (static_cast<std::size_t>(index) >= records.size())
            return;
        subdir_record& r = records[static_cast<std::size_t>(index)];
        // In output mode rotation zeroes the slot left behind, so its sessions may be released
        // after the count is already 0; the test keeps it from going negative.
        if (r.used > 0)
            --r.used;
        if (archive_mode)
            gc_if_due(clock());
    } catch (const std::exception& e) {
        messages->add(mt_warning, tr("Исключение при освобождении сеанса. Каталог: %1. Подкаталог: %2. "
                                     "Описание: %3")
                                      .arg(absolute_root(), QString::number(index), QString::fromUtf8(e.what())));
    } catch (...) {
        messages->add(mt_warning,
                      tr("Неизвестное исключение при освобождении сеанса. Каталог: %1. Подкаталог: %2")
                          .arg(absolute_root(), QString::number(index)));
    }
}

bool dir_keeper::keep(std::int32_t index)
{
    if (flat || index < 0 || static_cast<std::uint32_t>(index) >= subdir_count)
        return false;
    std::lock_guard<std::mutex> guard(lock);
    // Fills the gap so that a record's position stays its slot number: keep(7) with only slot 0
    // recorded adds 1 to 7. In archive mode the added slots have tick 0 and no sessions, so a
    // collection can delete their contents; call keep for each slot worth preserving before
    // reserve or release can start one.
    while (records.size() <= static_cast<std::size_t>(index))
        add_record(static_cast<std::int32_t>(records.size()));
    // Capacity is not checked here, so used may exceed it; the comparisons elsewhere allow for
    // that.
    ++records[static_cast<std::size_t>(index)].used;
    return true;
}

void dir_keeper::gc_if_due(std::uint64_t now)
{
    // Release may be called often, so passes start more than 10 seconds apart. last_gc_tick begins
    // at 0, which makes the first pass due as soon as the clock exceeds gc_period_ms.
    if (elapsed(now, last_gc_tick) > gc_period_ms)
        collect_garbage(now);
}

// Runs under the lock. A slot found empty is not listed again until it is current once more.
void dir_keeper::collect_garbage(std::uint64_t now)
{
    messages->add(mt_detail, tr("Сборщик мусора в архиве: начало работы"));
    for (std::size_t i = 0; i < records.size(); ++i) {
        subdir_record& r = records[i];
        const auto index = static_cast<std::int32_t>(i);
        // Age counts from when the slot became current, not from its last release: with a tick of
        // 100000 and no sessions left, it can go from 165001 on.
        if (elapsed(now, r.tick) <= gc_idle_ms || r.used != 0) {
            messages->add(mt_detail, tr("Сборщик мусора в архиве: подкаталог %1 содержит %2 сеансов")
                                         .arg(slot_name(index))
                                         .arg(r.used));
        } else if (index == current) {
            messages->add(mt_detail,
                          tr("Сборщик мусора в архиве: подкаталог %1 является текущим и содержит %2 сеансов")
                              .arg(slot_name(index))
                              .arg(r.used));
        } else if (!r.known_empty) {
            const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
            const int entries = r.dir.exists() ? static_cast<int>(r.dir.entryList(all).size()) : 0;
            if (entries > 0) {
                // Read before the removal, since afterwards there would be nothing left to count
                // for the message.
                const slot_contents_::slot_contents found = slot_contents_::slot_contents::read(r.path);
                messages->add(mt_information, tr("Сборщик мусора в архиве: удален подкаталог %1. Подкаталог не "
                                                 "содержал сеансов в обработке, но содержал ФСИ: %2, файлов вне "
                                                 "сеансов: %3")
                                                  .arg(slot_name(index))
                                                  .arg(found.fsi_count())
                                                  .arg(found.loose));
                // The slot's directory goes too; rotate_locked makes it again when the ring
                // returns to it.
                remove_dir(r.path);
            }
            // Checked anew because remove_dir leaves what it cannot delete; such a slot stays
            // unmarked and is tried again in the next pass.
            r.known_empty = !r.dir.exists() || r.dir.entryList(all).isEmpty();
        }
    }
    last_gc_tick = now;
    messages->add(mt_detail, tr("Сборщик мусора в архиве: окончание работы"));
}

void dir_keeper::remove_dir(const QString& dir_path)
{
    try {
        const fs::path p = to_fs(dir_path);
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        // A directory that is already missing counts as done.
        if (ec || !fs::exists(st))
            return;
        if (fs::is_symlink(st)) {
            fs::remove(p, ec);  // the link only
            return;
        }
        if (!fs::is_directory(st))
            return;
        clear_tree(p);
        // Deletion errors arrive in ec and are ignored; the handlers below are for exceptions,
        // such as a failed allocation.
        fs::remove(p, ec);
    } catch (const std::exception& e) {
        messages->add(mt_warning, tr("Исключение при удалении каталога %1. Описание: %2")
                                      .arg(absolute_of(dir_path), QString::fromUtf8(e.what())));
    } catch (...) {
        messages->add(mt_warning, tr("Неизвестное исключение при удалении каталога %1").arg(absolute_of(dir_path)));
    }
}

void dir_keeper::clear_dir(const QString& dir_path)
{
    try {
        // There is no link test here, unlike in remove_dir: the constructor passes an archive path
        // that is itself a link.
        clear_tree(to_fs(dir_path));
    } catch (const std::exception& e) {
        messages->add(mt_warning, tr("Исключение при очистке каталога %1. Описание: %2")
                                      .arg(absolute_of(dir_path), QString::fromUtf8(e.what())));
    } catch (...) {
        messages->add(mt_warning, tr("Неизвестное исключение при очистке каталога %1").arg(absolute_of(dir_path)));
    }
}

}  // namespace dir_keeper_
