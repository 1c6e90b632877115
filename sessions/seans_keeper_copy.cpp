// Moving a session's files into an archive slot and checking a session in place.
#include "sessions/seans_keeper.h"

#include "platform/error_text.h"
#include "platform/file_ops.h"
#include "sessions/seans_as_memory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace seans_keeper_ {

using seans_as_memory_::seans_as_memory;

namespace {

// Gives the bytes that system calls take as a path. The callers pass constData() within the same
// expression or keep the array in a variable, because the pointer dies with the temporary.
QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Follows links: st describes the file a link points to, and a dangling link gives false.
bool stat_of(const QString& path, struct stat& st)
{
    return ::stat(native(path).constData(), &st) == 0;
}

// Does not follow links, so a dangling link still counts as an existing name. False covers every
// lstat error, not just a missing name; move reads errno afterwards to tell them apart.
bool exists(const QString& path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0;
}

// Compares device and inode, so two hard links, or a link and its target, are the same file. False
// when either path cannot be examined.
bool same_file(const QString& a, const QString& b)
{
    struct stat sa;
    struct stat sb;
    return stat_of(a, sa) && stat_of(b, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The result has no trailing slash, so callers that append a file name add one. A relative path is
// resolved against the current directory.
QString folder_of(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

// Also true when the folder already exists; missing parents are created too.
bool make_folder_of(const QString& path)
{
    return QDir().mkpath(folder_of(path));
}

// Copies from into a new file to (never over an existing one); 0 or the errno. Synced, or
// with its writeback started only, for a sync of many copies together.
int copy_bytes(const QString& from, const QString& to, bool sync = true)
{
    platform::copy_options options;
    options.sync = sync;
    options.source_mode = true;
    return platform::copy_new(native(from).constData(), native(to).constData(), options);
}

// Renames without replacing an existing target; 0 or the errno (EXDEV: copy instead).
int rename_noreplace(const QString& from, const QString& to)
{
    return platform::rename_noreplace(native(from).constData(), native(to).constData());
}

int remove_file(const QString& path)
{
    return platform::remove_file(native(path).constData());
}

}  // namespace

// Moves files one by one and can put every one of them back.
class seans_keeper::move_plan {
public:
    // The kind picks the log text, whether a copy may stay unsynced, and what happens when the
    // source of a copy cannot be removed: memory sessions go on with the copy, file sessions drop
    // it. A plan has no destructor that undoes its moves, so every failing path has to call undo
    // itself.
    enum file_kind { document, fsi, memory_document, memory_fsi };

    // With keep set, a copy across filesystems keeps its source (pending) for the caller
    // to remove once the copy is synced.
    move_plan(const seans_keeper& keeper, bool* name_taken, bool keep_sources = false)
        : keeper_(keeper), name_taken_(name_taken), keep_sources_(keep_sources)
    {
    }
    // A plan of files already moved, for putting them back.
    move_plan(const seans_keeper& keeper, std::vector<moved_file> done)
        : keeper_(keeper), name_taken_(nullptr), done_(std::move(done))
    {
    }

    // 0, 1 (source missing) or 2 (copy, removal or an existing destination).
    std::int32_t move(const QString& from, const QString& to, file_kind kind)
    {
        // The rename refuses a missing source and an existing target by itself; they
        // are looked at only when it fails.
        int e = rename_noreplace(from, to);
        if (e != 0) {
            // With the source missing, errno is the one left by the lstat in exists. It must be
            // read before another call overwrites it.
            if (!exists(from)) {
                const int missing = errno;
                copy_failed(from, to, missing);
                return missing == ENOENT ? CR_MISSING : CR_COPY;
            }
            if (exists(to)) {
                // Source and target are already one file, so there is nothing to move. It is not
                // recorded in done_, and undo therefore leaves it where it is.
                if (same_file(from, to))
                    return CR_DONE;
                return target_exists(from, to);
            }
            // The source was just seen, so ENOENT here points to a missing target folder. Creating
            // it only after a failed rename spares the usual case the extra calls.
            if (e == ENOENT && make_folder_of(to))
                e = rename_noreplace(from, to);
        }
        if (e == 0) {
            // After a rename the source name is gone: source_kept and pending are both false, and
            // putting the file back means moving it.
            done_.push_back({from, to, false, false, kind == fsi});
            return CR_DONE;
        }
        if (e == EXDEV)
            return copy_across(from, to, kind);
        // Reached when the target was not there at the check above but appeared before the second
        // rename.
        if (e == EEXIST)
            return target_exists(from, to);
        copy_failed(from, to, e);
        // The source is looked at again because it may have vanished since the first check. ENOENT
        // with the source still present is a copy error, not a missing file.
        return e == ENOENT && !exists(from) ? CR_MISSING : CR_COPY;
    }

    // Puts every moved file back, newest first.
    void undo()
    {
        // An entry that cannot be put back is logged by put_back and the loop goes on, so one
        // failure does not strand the rest.
        for (auto it = done_.rbegin(); it != done_.rend(); ++it)
            put_back(*it);
        done_.clear();
    }

    // What was moved, in order; the plan holds nothing more.
    std::vector<moved_file> take() { return std::move(done_); }

    // Logs that the source of a copy could not be removed.
    static void removal_failed(const seans_keeper& keeper, const QString& from, file_kind kind, int e)
    {
        // Static, so that remove_intake_sources can report a failed removal without building a
        // plan.
        const QString reason = platform::error_text(e);
        if (kind == fsi)
            keeper.log(mt_warning, tr("Ошибка при удалении ФСИ. Объект: %1. Описание ошибки: %2")
                                       .arg(from, reason));
        else if (kind == document)
            keeper.log(mt_warning, tr("Ошибка при удалении файла. Объект: %1. Код ошибки: %2")
                                       .arg(from, reason));
        else
            keeper.log(mt_warning, tr("Ошибка при удалении файла. Объект: %1. Описание ошибки: %2")
                                       .arg(from, reason));
    }

    void copy_failed(const QString& from, const QString& to, int e) const
    {
        keeper_.log(mt_warning, tr("Ошибка при копировании файла. Объект: %1. Каталог "
                                   "назначения: %2. Код ошибки: %3, описание ошибки: %4")
                                    .arg(from, folder_of(to))
                                    .arg(e)
                                    .arg(platform::error_text(e)));
    }

private:
    // With name_taken set, the caller is told about the collision through the flag and nothing is
    // logged. Without it the collision is logged. The result is CR_COPY both ways, so only the
    // flag sets a taken name apart from other copy errors.
    std::int32_t target_exists(const QString& from, const QString& to) const
    {
        if (name_taken_)
            *name_taken_ = true;
        else
            keeper_.log(mt_warning, tr("Ошибка при копировании файла. Файл назначения уже "
                                       "существует. Объект: %1. Файл назначения: %2")
                                        .arg(from, to));
        return CR_COPY;
    }

    // Stands in for a rename when the target is on another filesystem: copy, then remove the
    // source. What is recorded in done_ must match which of the two files exist afterwards, since
    // put_back relies on it.
    std::int32_t copy_across(const QString& from, const QString& to, file_kind kind)
    {
        // Only documents and FSIs of file sessions may skip the sync, and only when the caller
        // keeps the sources. Memory session files are always synced, because their source is
        // removed right below.
        const bool sync = !(keep_sources_ && (kind == document || kind == fsi));
        int e = copy_bytes(from, to, sync);
        // As with the rename, ENOENT while the source exists means that the target folder is
        // missing; it is made and the copy tried once more.
        if (e == ENOENT && exists(from) && make_folder_of(to))
            e = copy_bytes(from, to, sync);
        if (e != 0) {
            copy_failed(from, to, e);
            return e == ENOENT && !exists(from) ? CR_MISSING : CR_COPY;
        }
        // The copy may not be on disk yet, so the source has to stay. The entry is marked pending,
        // and sync_intake removes the source after the sync.
        if (!sync) {
            done_.push_back({from, to, true, true, kind == fsi});
            return CR_DONE;
        }
        e = remove_file(from);
        if (e == 0) {
            done_.push_back({from, to, false, false, kind == fsi});
            return CR_DONE;
        }
        removal_failed(keeper_, from, kind, e);
        if (kind == memory_document || kind == memory_fsi) {
            // The copy is the session's file from now on; the source stays behind.
            done_.push_back({from, to, true, false, kind == memory_fsi});
            return CR_DONE;
        }
        // The source could not be removed, so the copy goes instead and the session stays whole in
        // its old place. Nothing was recorded for this file, and the caller's undo handles only
        // the earlier ones.
        remove_file(to);
        return CR_COPY;
    }

    // A failure is only logged, since there is no further place to fall back to.
    void put_back(const moved_file& f) const
    {
        int e = 0;
        // The source never left, so removing the copy is enough. This covers pending copies as
        // well as memory session files whose source could not be removed.
        if (f.source_kept) {
            e = remove_file(f.to);
        } else {
            // Never replaces a file that has meanwhile taken the old name; that case ends in the
            // error log and the file stays at f.to.
            e = rename_noreplace(f.to, f.from);
            if (e == EXDEV) {
                // Copied with sync on, so the only other copy is removed after its data has been
                // written out.
                e = copy_bytes(f.to, f.from);
                if (e == 0)
                    e = remove_file(f.to);
            }
        }
        if (e != 0)
            keeper_.log(mt_error, tr("Не удалось вернуть файл сеанса на прежнее место. Файл: %1. "
                                     "Прежнее место: %2. Код ошибки: %3, описание ошибки: %4")
                                      .arg(f.to, f.from)
                                      .arg(e)
                                      .arg(platform::error_text(e)));
    }

    const seans_keeper& keeper_;
    // May be null; target_exists then logs the collision.
    bool* name_taken_;
    bool keep_sources_ = false;
    // In the order of the moves. undo walks it backwards, and take hands it over for an undo that
    // may come later.
    std::vector<moved_file> done_;
};

// Why the file name beneath folder is no plain document (a link in its path, a directory,
// a special file); empty for a regular file and for a missing one (the move reports that).
static QString not_a_plain_document(const QString& folder, const QString& name)
{
    platform::file_kind kind = platform::file_kind::none;
    // The name is resolved below folder rather than as one joined path, so links inside the name
    // are noticed too.
    const int e = platform::resolve_beneath(native(folder).constData(), native(name).constData(), kind);
    if (e == ENOENT || (e == 0 && kind == platform::file_kind::regular))
        return QString();
    if (e != 0)
        return platform::error_text(e);
    return seans_keeper::tr("не является обычным файлом");
}

// Only logs; the callers choose the result code and undo their moves.
void seans_keeper::integrity_fault(const QString& fsi_path, const QString& path,
                                   const QString& why) const
{
    log(mt_warning, tr("Нарушение целостности сеанса. Объект: %1, файл: %2, причина: %3")
                        .arg(fsi_path, path, why));
}

QString seans_keeper::error_text(int code)
{
    return platform::error_text(code);
}

std::int32_t seans_keeper::copy_seans(const seans_::seans_ptr& the_s, const QString& folder_dest)
{
    return move_seans(the_s, folder_dest, nullptr);
}

// folder_dest is joined directly with file names, so it must end with a slash. A null session or
// an empty folder throws to the caller; exceptions from the copying itself are logged and become
// CR_XML. keep is filled for file sessions only.
std::int32_t seans_keeper::move_seans(const seans_::seans_ptr& the_s, const QString& folder_dest,
                                      bool* name_taken, std::vector<moved_file>* keep)
{
    if (!the_s)
        throw std::invalid_argument("the_s");
    if (folder_dest.isEmpty())
        throw std::invalid_argument("folder_dest.size()");
    QString description;
    try {
        if (the_s->kind == seans_::SK_MEMORY)
            return copy_memory_session(the_s, folder_dest, name_taken);
        return copy_file_session(the_s, folder_dest, name_taken, keep);
    } catch (const QString& text) {
        // The session code here throws translated messages as plain QString, which the
        // std::exception handler would not catch.
        description = text;
    } catch (const std::exception& e) {
        description = QString::fromLocal8Bit(e.what());
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при попытке скопировать сеанс. Объект: %1. "
                           "Папка назначения: %2")
                            .arg(the_s->get_fsi_path(), folder_dest));
        return CR_XML;
    }
    log(mt_warning, tr("Исключение при попытке скопировать сеанс. Объект: %1. Папка назначения: "
                       "%2. Описание: %3")
                        .arg(the_s->get_fsi_path(), folder_dest, description));
    return CR_XML;
}

// Documents go first and the FSI last, so an FSI found in the destination has its documents beside
// it. Any failure puts back what was moved before returning.
std::int32_t seans_keeper::copy_file_session(const seans_::seans_ptr& s, const QString& folder_dest,
                                             bool* name_taken, std::vector<moved_file>* keep)
{
    std::vector<seans_::seans_document> docs;
    QString error;
    if (!s->checked_documents(docs, error)) {
        log(mt_warning, error);
        return CR_XML;
    }
    const QString fsi_path = s->get_fsi_path();
    const QString source = folder_of(fsi_path) + QLatin1Char('/');
    move_plan plan(*this, name_taken, keep != nullptr);
    try {
        for (const seans_::seans_document& d : docs) {
            // Checked before the move, because a rename would carry a link or a directory along
            // without complaint. A missing file passes here and gets CR_MISSING from move.
            const QString why = not_a_plain_document(source, d.file_name);
            if (!why.isEmpty()) {
                integrity_fault(fsi_path, source + d.file_name, why);
                plan.undo();
                return CR_MISSING;
            }
            const std::int32_t r =
                plan.move(source + d.file_name, folder_dest + d.file_name, move_plan::document);
            if (r != CR_DONE) {
                plan.undo();
                return r;
            }
        }
        std::int32_t r = plan.move(fsi_path, folder_dest + QFileInfo(fsi_path).fileName(),
                                   move_plan::fsi);
        // Any failure of the FSI counts as CR_COPY, even where move answered CR_MISSING.
        if (r != CR_DONE) {
            plan.undo();
            return CR_COPY;
        }
        // The caller now owns the record of the moves and with it the duty to remove the pending
        // sources or undo. Without keep the moves are final here.
        if (keep)
            *keep = plan.take();
        return CR_DONE;
    } catch (...) {
        plan.undo();
        throw;
    }
}

// ---- an intake's copies synced together ----

bool seans_keeper::intake_entry::waits() const
{
    // One pending file is enough; a session moved purely by renames never waits.
    for (const moved_file& f : moved)
        if (f.pending)
            return true;
    return false;
}

// Puts the session's files back into the input directory and sends it to E_Copy from
// there; its slot is freed.
void seans_keeper::undo_intake(intake_entry& entry)
{
    // The files must leave the slot before it is released below, or the next session could meet
    // them there. Pending files lose their copy, the others are moved back.
    move_plan(*this, std::move(entry.moved)).undo();
    entry.moved.clear();
    divert_path(entry.path, CR_COPY);
    release_slot(entry.slot);
    entry.slot = -1;
}

// Removes the sources of the session's synced copies in the order they were copied, the
// FSI last; one that cannot be removed puts the session back (undo_intake).
bool seans_keeper::remove_intake_sources(intake_entry& entry)
{
    for (moved_file& f : entry.moved) {
        if (!f.pending)
            continue;
        const int e = remove_file(f.from);
        if (e != 0) {
            move_plan::removal_failed(*this, f.from, f.fsi ? move_plan::fsi : move_plan::document, e);
            undo_intake(entry);
            return false;
        }
        // From here the copy is the only file, so a later undo must move it back instead of
        // deleting it. Example: of three pending files the second cannot be removed; the first is
        // moved back, while the second and third only lose their copies.
        f.pending = false;
        f.source_kept = false;
    }
    return true;
}

// The copies of the waiting sessions on stable storage together, then their sources
// removed and the sessions handed over in their order. A session whose copy cannot be
// synced is put back and sent to E_Copy; the others are synced again without it.
void seans_keeper::sync_intake(std::vector<intake_entry>& waiting, std::vector<std::size_t>& indexes,
                               const intake_done& done, int since_fd)
{
    // Sessions are marked rather than erased, so that waiting and indexes keep matching positions
    // until the end. Both must have the same length on entry.
    std::vector<bool> failed(waiting.size(), false);
    // Each round that fails marks at least one more session: those that hold the named path, or
    // all that still wait. The list of files therefore shrinks until a sync succeeds or nothing is
    // left.
    for (;;) {
        std::vector<std::string> files;
        std::set<std::string> folders;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (failed[i])
                continue;
            for (const moved_file& f : waiting[i].moved) {
                if (!f.pending)
                    continue;
                files.push_back(native(f.to).toStdString());
                // A new file's name lasts only once its folder is synced too. The set keeps a
                // folder shared by many files from being listed repeatedly.
                folders.insert(native(folder_of(f.to)).toStdString());
            }
        }
        if (files.empty())
            break;
        std::string which;
        const int e = platform::sync_by_filesystem(files, {folders.begin(), folders.end()}, which,
                                                     since_fd);
        if (e == 0)
            break;
        // The session that holds the file or folder named; all of them where none does.
        bool named = false;
        // The search does not stop at the first hit: a folder may be shared by several sessions,
        // and then all of them fail. The inner break only limits the log to one line per session.
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (failed[i])
                continue;
            for (const moved_file& f : waiting[i].moved) {
                if (!f.pending || (native(f.to).toStdString() != which &&
                                   native(folder_of(f.to)).toStdString() != which))
                    continue;
                move_plan(*this, nullptr).copy_failed(f.from, f.to, e);
                failed[i] = named = true;
                break;
            }
        }
        // Runs only when no session matched the reported path, and skips sessions that have no
        // unsynced copy and so cannot be the cause.
        for (std::size_t i = 0; !named && i < waiting.size(); ++i) {
            if (failed[i] || !waiting[i].waits())
                continue;
            for (const moved_file& f : waiting[i].moved)
                if (f.pending) {
                    move_plan(*this, nullptr).copy_failed(f.from, f.to, e);
                    break;
                }
            failed[i] = true;
        }
    }
    // Sources are removed only here, after the last sync, so a power cut before this point still
    // finds them in the input directory. Sessions without pending files pass through as well and
    // keep their place in the order.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        bool accepted = false;
        if (failed[i])
            undo_intake(waiting[i]);
        else
            accepted = remove_intake_sources(waiting[i]) && finish_intake(waiting[i]);
        // Called for refused sessions too, with accepted false, so the caller gets an answer for
        // every index.
        if (done)
            done(indexes[i], accepted);
    }
    waiting.clear();
    indexes.clear();
}

// baseName cuts at the first dot: "a.b.xml" gives "a". The QString thrown without the attribute is
// caught in move_seans.
QString seans_keeper::memory_object_name(const seans_::seans& s) const
{
    QString uie;
    if (!s.value(seans_::XP_UIE, uie))
        throw tr("Некорректная структура ФСИ: не найден атрибут IE/@uie. Объект: %1. Действие: "
                 "копирование в каталог %2")
            .arg(s.get_fsi_path(), rootdir);
    return QFileInfo(uie).baseName();
}

// The session's buffers hold paths to its files. Each file is moved and its entry pointed at a new
// buffer with the new path, so files and entries must change, and roll back, together.
std::int32_t seans_keeper::copy_memory_session(const seans_::seans_ptr& s,
                                               const QString& folder_dest, bool* name_taken)
{
    auto* m = dynamic_cast<seans_as_memory*>(s.get());
    if (!m)
        throw std::invalid_argument("seans_as_memory");
    // Received with faulty document ids (already reported): kept whole in E_XML.
    if (m->listed_order)
        return CR_XML;
    const QString object = memory_object_name(*s);
    const std::vector<seans_::seans_document> docs = s->documents();
    const std::size_t n = docs.size();
    // The announced count may exceed the entries really present; the smaller number bounds every
    // access to docs below.
    const std::size_t entries = std::min<std::size_t>(m->doc_array_size, m->docs.size());
    std::size_t empty = 0;
    for (std::size_t i = 0; i < entries; ++i)
        empty += m->docs[i].doc_id_len == 0 ? 1 : 0;
    // The FSI must list either all entries or all but the empty ones. With 5 entries of which 2
    // have no id, 5 and 3 documents are accepted, while 4 or 6 throw. The subtraction cannot wrap,
    // as empty is at most doc_array_size.
    if (n != m->doc_array_size && (m->doc_array_size < n || n != m->doc_array_size - empty))
        throw tr("Несоответствие количества документов в ФСИ. Объект: %1. Действие: копирование "
                 "в каталог %2. Количество документов в ФСИ: %3. Количество документов в "
                 "структуре описания сеанса: %4")
            .arg(object, rootdir)
            .arg(n)
            .arg(m->doc_array_size);

    // Buffer and entry are saved as a pair, because doc_id in the entry is an address that belongs
    // to its buffer.
    struct old_entry {
        std::size_t index;
        mem_buf_list_::mem_buf_ptr buf;
        seans_as_memory_::DOC doc;
    };
    std::vector<old_entry> replaced;
    move_plan plan(*this, name_taken);
    auto roll_back = [&] {
        plan.undo();
        // Newest first, so if two documents led to the same entry, the original state is the one
        // written last.
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
            m->doc_bufs[it->index] = it->buf;
            m->docs[it->index] = it->doc;
        }
    };
    try {
        for (const seans_::seans_document& d : docs) {
            std::size_t i = 0;
            if (!m->entry_index(d.id, i) || i >= entries)
                throw tr("Некорректный ФСИ. Объект: %1. Причина: документ с doc_id=%2 не найден "
                         "в структуре описания сеанса")
                    .arg(object, d.id);
            seans_as_memory_::DOC& e = m->docs[i];
            // Entries without an id, or flagged as content or as held by the handler, have no file
            // moved for them.
            if (e.doc_id_len == 0 ||
                (e.doc_flags & (seans_as_memory_::DF_CONTENT | seans_as_memory_::DF_IN_HANDLER)))
                continue;
            const mem_buf_list_::mem_buf_ptr buf = m->doc_bufs[i];
            if (!buf || buf->state() == mem_buf_list_::MB_FREE)
                throw tr("Ошибка при копировании файла. Объект: %1. Действие: копирование в "
                         "каталог %2. Причина: буфер с путем к файлу пуст")
                    .arg(object, rootdir);
            // The length is limited by both the entry and the buffer: a doc_id_len of 40 with a
            // buffer of 32 reads 32 bytes.
            const QString path = QString::fromUtf8(reinterpret_cast<const char*>(buf->data()),
                                                   static_cast<int>(std::min(e.doc_id_len, buf->size())));
            const QString dest = folder_dest + QFileInfo(path).fileName();
            struct stat st;
            // lstat sees a link itself, so a link is refused even when it points to a regular
            // file. A missing path falls through to move, which reports it.
            if (::lstat(native(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
                integrity_fault(s->get_fsi_path(), path, tr("не является обычным файлом"));
                roll_back();
                return CR_MISSING;
            }
            const std::int32_t r = plan.move(path, dest, move_plan::memory_document);
            if (r != CR_DONE) {
                roll_back();
                return r;
            }
            if (!seans_as_memory_::shared_buf_list)
                throw std::runtime_error("buffer pool is not set");
            const QByteArray bytes = QFile::encodeName(dest);
            mem_buf_list_::mem_buf_ptr fresh = seans_as_memory_::shared_buf_list->get(
                bytes.constData(), static_cast<std::uint32_t>(bytes.size()));
            // Saved before the entry is touched, so an exception after this line can still be
            // rolled back.
            replaced.push_back({i, buf, e});
            m->doc_bufs[i] = fresh;
            e.doc_id_len = static_cast<std::uint32_t>(bytes.size());
            // The address points into fresh, which stays with the session through doc_bufs[i];
            // replacing one without the other would leave doc_id pointing at the wrong buffer.
            e.doc_id = reinterpret_cast<std::uintptr_t>(fresh->data());
        }
        // With either flag set there is no FSI file to move, and the session keeps its FSI path.
        if (!(m->fsi_flags & (seans_as_memory_::FF_TEXT | seans_as_memory_::FF_IN_HANDLER))) {
            if (!m->fsi_buf || m->fsi_buf->state() == mem_buf_list_::MB_FREE)
                throw tr("Ошибка при копировании ФСИ. Объект: %1. Действие: копирование в каталог "
                         "%2. Причина: буфер с путем к ФСИ пуст")
                    .arg(object, rootdir);
            const QString path = QString::fromUtf8(
                reinterpret_cast<const char*>(m->fsi_buf->data()),
                static_cast<int>(std::min(m->fsi_id_len, m->fsi_buf->size())));
            const QString dest = folder_dest + QFileInfo(path).fileName();
            if (plan.move(path, dest, move_plan::memory_fsi) != CR_DONE) {
                roll_back();
                return CR_COPY;
            }
            // Done last, because roll_back restores the files and entries but not this path.
            s->set_fsi_path(dest);
        }
        return CR_DONE;
    } catch (...) {
        roll_back();
        throw;
    }
}

// Nothing is moved or changed, and the first bad document ends the check. A null session throws;
// exceptions during the check are logged and give CR_XML.
std::int32_t seans_keeper::check_integrity(const seans_::seans_ptr& the_s)
{
    if (!the_s)
        throw std::invalid_argument("the_s");
    try {
        std::vector<seans_::seans_document> docs;
        QString error;
        if (!the_s->checked_documents(docs, error)) {
            log(mt_warning, error);
            return CR_XML;
        }
        const QString folder = folder_of(the_s->get_fsi_path()) + QLatin1Char('/');
        for (const seans_::seans_document& d : docs) {
            const QString path = folder + d.file_name;
            const QString why = not_a_plain_document(folder, d.file_name);
            if (!why.isEmpty()) {
                integrity_fault(the_s->get_fsi_path(), path, why);
                return CR_MISSING;
            }
            int fd = -1;
            // Opening shows that the document exists and can be read; its content is not looked
            // at. A missing file, which not_a_plain_document lets through, is reported here.
            if (const int e = platform::open_read(native(path).constData(), fd)) {
                integrity_fault(the_s->get_fsi_path(), path, platform::error_text(e));
                return CR_MISSING;
            }
            ::close(fd);
        }
        return CR_DONE;
    } catch (const QString& text) {
        log(mt_warning, tr("Исключение при проверке целостности сеанса. Объект: %1. Описание: %2")
                            .arg(the_s->get_fsi_path(), text));
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при проверке целостности сеанса. Объект: %1. Описание: %2")
                            .arg(the_s->get_fsi_path(), QString::fromLocal8Bit(e.what())));
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при проверке целостности сеанса. Объект: %1")
                            .arg(the_s->get_fsi_path()));
    }
    return CR_XML;
}

// Unlike the moves above, this keeps the source and may replace an existing target. Empty paths
// throw, other failures are logged and give false.
bool seans_keeper::copy_file(const QString& old_file_, const QString& new_file_)
{
    if (old_file_.isEmpty())
        throw std::invalid_argument("old_file_.size()");
    if (new_file_.isEmpty())
        throw std::invalid_argument("new_file_.size()");
    // Copying a file onto itself counts as done; this includes links that lead to the same file.
    if (same_file(old_file_, new_file_))
        return true;
    // The source is opened first, and an existing target replaced by a rename: a copy
    // that fails leaves the target as it was.
    const QByteArray from = native(old_file_);
    const QByteArray to = native(new_file_);
    platform::copy_options options;
    options.sync = true;
    options.source_mode = true;
    int in = -1;
    int e = platform::open_read(from.constData(), in);
    if (e == 0) {
        e = platform::copy_open_new(in, from.constData(), to.constData(), options);
        // ENOENT is retried only if the target folder is really absent and could be created. The
        // source is already open and is not opened again.
        if (e == ENOENT && !QFileInfo::exists(folder_of(new_file_)) && make_folder_of(new_file_))
            e = platform::copy_open_new(in, from.constData(), to.constData(), options);
        // Tested after the retry, so an existing target found by either attempt is replaced.
        if (e == EEXIST)
            e = platform::copy_open_replacing(in, from.constData(), to.constData(), options);
        ::close(in);
    }
    if (e == 0)
        return true;
    log(mt_warning, tr("Ошибка при копировании файла. Объект: %1. Каталог назначения: %2. Код "
                       "ошибки: %3, описание ошибки: %4")
                        .arg(old_file_, folder_of(new_file_))
                        .arg(e)
                        .arg(platform::error_text(e)));
    return false;
}

}  // namespace seans_keeper_
