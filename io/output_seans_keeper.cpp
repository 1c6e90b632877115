/*
 * Places sessions in folders under one output directory, taking them either from an FSI file with
 * documents beside it or from buffers in memory. The public calls take the lock, reserve a
 * numbered slot with its folder, run a routine that counts the files it places, and then keep or
 * release the slot. The push calls divert a session: files are moved and noted in a journal, which
 * is finally either synced and committed or undone in reverse. The put call leaves the work to a
 * rule and passes on the list of files written. The journal, its failure flag, that list and the
 * last error are shared state without locks of their own, so the private methods rely on the
 * caller holding the lock.
 */
#include "io/output_seans_keeper.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_ops.h"
#include "sessions/dir_keeper.h"
#include "sessions/mem_buf_list.h"
#include "sessions/name_validator.h"
#include "sessions/seans_as_memory.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace output_seans_keeper_ {

using process_as_queue_::output_status;
using seans_as_memory_::seans_as_memory;

namespace {

constexpr output_status done = 0;
// Returned when there is no session, no slot could be reserved, or an exception ended the attempt.
constexpr output_status not_done = 4;

QString std_text(const std::exception& e)
{
    return QString::fromLocal8Bit(e.what());
}

// The bytes belong to the returned array, so a constData() pointer taken from a temporary lasts
// just until the end of that full expression.
QByteArray fs(const QString& p)
{
    return p.toUtf8();
}

bool exists_here(const QByteArray& p)
{
    // lstat does not follow links, so a dangling link still counts as a name that is taken. Any
    // error, not just a missing name, reads as absent.
    struct stat st;
    return ::lstat(p.constData(), &st) == 0;
}

QString dir_of(const QString& file)
{
    return seans_::folder_of(file);
}

// The text of the exception being handled; false for one that carries none.
bool fault_text(QString& text)
{
    // Must run inside a catch handler: a bare throw with no exception in flight ends the program.
    // The texts thrown with tr() in the put routines are QString objects, which is why that type
    // has its own branch.
    try {
        throw;
    } catch (const QString& t) {
        text = t;
    } catch (const std::exception& e) {
        text = std_text(e);
    } catch (...) {
        return false;
    }
    return true;
}

// The message for the exception being handled while a session goes to the directory.
QString put_fault(const QString& object, const QString& directory)
{
    QString text;
    if (fault_text(text))
        return output_seans_keeper::tr("Исключение при попытке поместить сеанс в выходной "
                                       "каталог. Объект: %1. Каталог: %2. Описание: %3")
            .arg(object, directory, text);
    return output_seans_keeper::tr("Неизвестное исключение при попытке поместить сеанс в выходной "
                                   "каталог. Объект: %1. Каталог: %2")
        .arg(object, directory);
}

}  // namespace

// The strings are moved out of the options here, so the body has to read the members and not o.
output_seans_keeper::output_seans_keeper(message_keeper_::message_keeper_ptr messages_,
                                         output_seans_keeper_options o)
    : watch_time(o.watchtime * 60000),
      messages(std::move(messages_)),
      path(std::move(o.path)),
      name(std::move(o.name)),
      dir_text(std::move(o.dir_text)),
      subdir_count(o.subdir_count),
      seans_per_subdir(o.seans_per_subdir),
      type(o.type),
      subdirectory(o.subdirectory),
      subpriority(o.subpriority),
      fsionly(o.fsionly),
      replaceinsubdirsymbol(o.replaceinsubdirsymbol)
{
    // Starting from the present tick makes the time since the last put count from construction
    // until a first put succeeds.
    last_put_tick = platform::tick_ms();
    // File and folder names are later appended directly, so the path has to end in a separator.
    // For example "out\a" first becomes "out\a/" and then "out/a/".
    if (!path.endsWith(QLatin1Char('\\')) && !path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    dir_keeper_::dir_keeper_options d;
    d.path = path;
    d.subdir_count = static_cast<std::uint32_t>(subdir_count);
    d.seans_per_subdir = seans_per_subdir;
    d.replace_symbols = replaceinsubdirsymbol;
    dirs = std::make_shared<dir_keeper_::dir_keeper>(messages, std::move(d));
    path_key = path.toLower();
}

output_seans_keeper::~output_seans_keeper() = default;

QString output_seans_keeper::get_last_error() const
{
    // fail() writes last_error while a push or put holds this lock, so the copy returned here
    // cannot be half changed. For the same reason this must not be called from inside a put
    // routine: the mutex is not recursive.
    std::lock_guard<std::mutex> guard(lock);
    return last_error;
}

output_seans_keeper_ptr output_seans_keeper::child(const QString& relative) const
{
    std::lock_guard<std::mutex> guard(lock);
    // A key that is not present gives a default-constructed pointer and leaves the container
    // unchanged.
    return children.value(relative);
}

void output_seans_keeper::log(const QString& text)
{
    // Without a message keeper the text is dropped, and the operation itself goes on as usual.
    if (messages)
        messages->add(mt_warning, text);
}

void output_seans_keeper::fail(const QString& text)
{
    // Written without locking because the public call that led here already holds the lock.
    last_error = text;
    log(text);
}

bool output_seans_keeper::reserve_slot(std::int32_t& slot, QString& folder)
{
    // An empty folder is the sign of a failed reservation, so an old value must not be left in it.
    // On failure the slot is set to -1 and the reason is stored as the last error.
    folder.clear();
    slot = dirs->reserve(folder);
    if (!folder.isEmpty())
        return true;
    slot = -1;
    fail(tr("Ошибка при резервировании подкаталога выходного каталога. Каталог: %1").arg(name));
    return false;
}

// ---- push_seans ----

output_status output_seans_keeper::push_seans(const seans_::seans_ptr& the_s)
{
    if (!the_s)
        return not_done;
    std::lock_guard<std::mutex> guard(lock);
    // The kind picks the put routine, and it also decides whether a session that placed no file is
    // still counted.
    const bool memory = the_s->kind == seans_::SK_MEMORY;
    // A memory session counts even when it wrote no file.
    return push_into_slot(the_s->get_fsi_path(), memory,
                          [&](const QString& folder, std::int32_t& counter) {
                              return memory ? put_memory_session(the_s, folder, counter)
                                            : put_file_session(the_s->get_fsi_path(), folder,
                                                               counter);
                          });
}

output_status output_seans_keeper::push_seans(const QString& fsi_path)
{
    std::lock_guard<std::mutex> guard(lock);
    if (messages)
        messages->add(mt_detail, QStringLiteral("output_seans_keeper::push_seans"));
    // The false means that a session which placed no file gives its slot back and is not counted.
    return push_into_slot(fsi_path, false, [&](const QString& folder, std::int32_t& counter) {
        return put_file_session(fsi_path, folder, counter);
    });
}

// Reserves a slot, puts into it, and keeps the slot only when files were written.
output_status output_seans_keeper::push_into_slot(const QString& fault_path,
                                                  bool count_without_files,
                                                  const slot_put& put_into)
{
    std::int32_t slot = -1;
    // True while the slot would have to be released if an exception came. It is cleared before
    // each release, so a release that throws is not repeated after the catch.
    bool held = false;
    try {
        QString folder;
        if (!reserve_slot(slot, folder))
            return not_done;
        held = true;
        std::int32_t counter = 0;
        const std::int32_t result = put_into(folder, counter);
        // The counter decides, not the result. When an FSI cannot be parsed but is moved by
        // itself, the result is 4 with a counter of 1: the slot is kept and the session counted,
        // although the caller is told 4.
        if (counter > 0) {
            ++seans_count;
        } else {
            held = false;
            dirs->release(slot);
            if (count_without_files)
                ++seans_count;
        }
        return result;
    } catch (...) {
        log(put_fault(fault_path, name));
    }
    if (held)
        dirs->release(slot);
    return not_done;
}

// ---- put ----

output_status output_seans_keeper::put(const seans_::seans_ptr& s_,
                                       const process_as_queue_::queue_rule& rule,
                                       pugi::xpath_node_set& nodes)
{
    if (!s_)
        return not_done;
    std::lock_guard<std::mutex> guard(lock);
    std::int32_t slot = -1;
    bool held = false;
    try {
        QString folder;
        if (!reserve_slot(slot, folder)) {
            // A failed reservation and an exception both mark the session with EF_COPY here. A
            // nonzero result from the rule is returned without the flag being set at this level.
            s_->set_error_flag(seans_::EF_COPY);
            return not_done;
        }
        held = true;
        std::int32_t counter = 0;
        // Diversions add to this list as well, through copy_file and save_buffer, and do not clear
        // it. Without this reset their files would be handed to the session below as its own
        // copies.
        written_now.clear();
        const std::int32_t result = put_by_rule(s_, folder, counter, rule, nodes);
        // Stricter than for a push: the slot is kept when the result is 0 and at least one file
        // was counted. A result of 0 with no files releases the slot, yet the session still counts
        // and refreshes last_put_tick below.
        if (result != 0 || counter == 0) {
            held = false;
            dirs->release(slot);
        }
        // The archive syncs the copies before it removes its own.
        if (result == 0)
            s_->copy_files.insert(s_->copy_files.end(), written_now.begin(), written_now.end());
        if (result == 0) {
            ++seans_count;
            last_put_tick = platform::tick_ms();
        }
        return result;
    } catch (...) {
        log(put_fault(s_->get_fsi_path(), name));
    }
    if (held)
        dirs->release(slot);
    s_->set_error_flag(seans_::EF_COPY);
    return not_done;
}

// ---- file sessions ----

// Moves one file of a diversion: a rename where both lie on one filesystem (no space
// needed), else a copy whose source is removed only when the whole session is on disk.
// A source that is missing is logged and passed over; false for a move that failed.
void output_seans_keeper::move_file(const QString& from, const QString& to,
                                    std::int32_t& counter, bool)
{
    const QByteArray source = fs(from);
    const QByteArray target = fs(to);
    int err = platform::rename_noreplace(source.constData(), target.constData());
    // ENOENT may mean a missing source or a missing target folder. Checking both tells them apart,
    // and just the second case is worth making the folder and renaming again.
    if (err == ENOENT && exists_here(source) && !QFileInfo(dir_of(to)).isDir()) {
        make_output_dir(dir_of(to));
        err = platform::rename_noreplace(source.constData(), target.constData());
    }
    if (err == 0) {
        // Both paths are kept so that undo_diversion can rename the file back.
        journal.push_back({source, target, moved_by::rename});
        ++counter;
        return;
    }
    // A missing source neither raises the counter nor sets journal_failed, so the other files of
    // the session still go. copy_file opens the source before touching the target, so the call
    // does no more than log.
    if (err == ENOENT && !exists_here(source)) {
        copy_file(from, to);  // logs the missing source
        return;
    }
    // Two errors fall through to a copy: EXDEV, where the paths lie on different filesystems, and
    // EEXIST, where the target name is taken and rename_noreplace would not replace it. Any other
    // error fails the whole diversion.
    if (err != EXDEV && err != EEXIST) {
        log(tr("Ошибка при копировании файла. Объект: %1. Каталог назначения: %2. Код ошибки: "
               "%3, описание ошибки: %4")
                .arg(from, dir_of(to))
                .arg(err)
                .arg(platform::error_text(err)));
        journal_failed = true;
        return;
    }
    if (!copy_file(from, to)) {
        journal_failed = true;
        return;
    }
    // The source still exists at this point. Marking the entry as a copy makes the commit sync the
    // target and then delete the source, while an undo deletes the target.
    journal.push_back({source, target, moved_by::copy});
    ++counter;
}

void output_seans_keeper::note_written(const QString& file)
{
    // The source is left empty because the bytes came from memory. Commit and undo both use just
    // the target path of an entry marked as a write.
    journal.push_back({QByteArray(), fs(file), moved_by::write});
}

// Puts back what a failed diversion moved and removes what it wrote: nothing of it counts.
void output_seans_keeper::undo_diversion()
{
    // Newest first, so the steps are taken back in the opposite order to the one in which they
    // were made.
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        // Copies and writes can simply be deleted: a copied source is removed by the commit after
        // all syncing has succeeded, and a written file came from a buffer.
        if (it->how != moved_by::rename) {
            platform::remove_file(it->to.constData());
            continue;
        }
        // The rename does not replace, so a file that has since appeared at the old place is kept.
        // The failure is logged and the remaining entries are still undone.
        if (const int err = platform::rename_noreplace(it->to.constData(), it->from.constData()))
            log(tr("Ошибка при возврате файла на прежнее место. Объект: %1. Код ошибки: %2, "
                   "описание ошибки: %3")
                    .arg(QString::fromUtf8(it->to))
                    .arg(err)
                    .arg(platform::error_text(err)));
    }
    journal.clear();
}

// Syncs what the diversion wrote and the folders it changed, then removes the copied
// sources; false (logged) when something could not be synced.
bool output_seans_keeper::commit_diversion()
{
    // A set, so a folder that received twenty files is synced once.
    std::set<std::string> folders;
    int err = 0;
    QString object;
    for (const moved& m : journal) {
        folders.insert(dir_of(QString::fromUtf8(m.to)).toStdString());
        // A rename writes no file data but changes two folders, the one that lost the name and the
        // one that gained it. Both are synced, while the file itself is not.
        if (m.how == moved_by::rename)
            folders.insert(dir_of(QString::fromUtf8(m.from)).toStdString());
        else if (err == 0 && (err = platform::sync_path(m.to.constData())) != 0)
            object = QString::fromUtf8(m.to);
    }
    // Folders are synced after the files in them. The first error stops further syncing, and err
    // and object keep describing that first failure.
    for (const std::string& folder : folders) {
        if (err == 0 && (err = platform::sync_directory(folder.c_str())) != 0)
            object = QString::fromStdString(folder);
    }
    if (err != 0) {
        log(tr("Ошибка при сохранении файла на диск. Объект: %1. Код ошибки: %2, описание "
               "ошибки: %3")
                .arg(object)
                .arg(err)
                .arg(platform::error_text(err)));
        // The journal is left filled, since the caller needs it to undo the diversion.
        return false;
    }
    for (const moved& m : journal) {
        if (m.how != moved_by::copy)
            continue;
        // By now the copies are on disk, so a source that cannot be removed is logged and the
        // diversion still succeeds.
        if (const int e = platform::remove_file(m.from.constData()))
            log(tr("Ошибка при удалении файла. Объект: %1. Код ошибки: %2, описание ошибки: %3")
                    .arg(QString::fromUtf8(m.from))
                    .arg(e)
                    .arg(platform::error_text(e)));
    }
    journal.clear();
    return true;
}

// The end of a diversion: all of it on disk and its sources gone, or none of it in the
// folder (result 4, the counter 0).
std::int32_t output_seans_keeper::finish_diversion(std::int32_t result, const QString& object,
                                                   const QString& folder_dest,
                                                   std::int32_t& counter)
{
    // If a move has already failed, nothing is synced and no source is removed. The same undo
    // serves both that case and a failed sync.
    if (!journal_failed && commit_diversion())
        return result;
    undo_diversion();
    counter = 0;
    fail(tr("Сеанс не помещен в каталог: не все его файлы удалось записать. Объект: %1. "
            "Каталог: %2")
             .arg(object, folder_dest));
    return process_as_queue_::output_kept;
}

void output_seans_keeper::move_fsi_only(const QString& fsi_path, const QString& folder_dest,
                                        std::int32_t& counter)
{
    // Just the file name is used, so the FSI lands directly in folder_dest, which must already end
    // in a separator.
    move_file(fsi_path, folder_dest + QFileInfo(fsi_path).fileName(), counter, true);
}

std::int32_t output_seans_keeper::put_file_session(const QString& fsi_path,
                                                   const QString& folder_dest,
                                                   std::int32_t& counter)
{
    // Tells an FSI that is not there from one that is there but unusable. In the second case the
    // file can still be moved by itself at the end.
    bool missing = false;
    // The journal and its failure flag describe one diversion, so anything left from an earlier
    // one must not be committed or undone with this one.
    journal.clear();
    journal_failed = false;
    try {
        pugi::xml_document doc;
        const pugi::xml_parse_result loaded = doc.load_file(fs(fsi_path).constData());
        if (!loaded) {
            missing = loaded.status == pugi::status_file_not_found;
            throw tr("Ошибка при загрузке ФСИ. Объект: %1. Действие: копирование в каталог %2. "
                     "Описание: %3 ")
                .arg(fsi_path, name, QString::fromUtf8(loaded.description()));
        }
        const bool vorstin = seans_::is_vorstin(doc);
        // Document names in the FSI are taken relative to the folder that holds the FSI.
        const QString source = QFileInfo(fsi_path).absolutePath() + QLatin1Char('/');
        const pugi::xpath_node_set ids = doc.select_nodes(seans_::xpath(seans_::XP_DOC_LIST, vorstin));
        for (const pugi::xpath_node& id : ids) {
            const pugi::xpath_node file_name =
                id.parent().select_node(seans_::xpath(seans_::XP_BODY_FILENAME, vorstin));
            // An entry without a file name node has no file to move and is passed over silently.
            if (!file_name)
                continue;
            // The name is read when the XPath matched an attribute. A match on an element leaves
            // doc_name empty, and that empty name goes on to the check below.
            const QString doc_name = file_name.attribute()
                                         ? QString::fromUtf8(file_name.attribute().value())
                                         : QString();
            // The name comes from the FSI and is joined to both the source and the target folder.
            // One that is rejected is logged and skipped, without failing the rest of the session.
            if (!name_validator_::is_safe_relative_path(doc_name)) {
                log(tr("Некорректная структура ФСИ: недопустимое имя документа \"%1\". Объект: "
                       "%2. Каталог: %3")
                        .arg(doc_name, fsi_path, folder_dest));
                continue;
            }
            // Besides checking the source, this call creates the subfolders that doc_name needs
            // under folder_dest, so it has to come before the move.
            if (stays_beneath(source, doc_name, folder_dest, doc_name))
                move_file(source + doc_name, folder_dest + doc_name, counter, false);
        }
        // The FSI goes only with all its documents.
        if (!journal_failed)
            move_fsi_only(fsi_path, folder_dest, counter);
        return finish_diversion(0, fsi_path, folder_dest, counter);
    } catch (...) {
        // The undo comes first because the fallback below starts a second diversion in the same
        // journal. Without resetting the flag and the counter, that one would be refused or
        // counted wrongly.
        undo_diversion();
        journal_failed = false;
        counter = 0;
        QString text;
        if (fault_text(text))
            fail(tr("Исключение при попытке поместить сеанс в каталог. Объект: %1. Каталог: %2. "
                    "Описание: %3")
                     .arg(fsi_path, folder_dest, text));
        else
            fail(tr("Неизвестное исключение при попытке поместить сеанс в каталог. Объект: %1. "
                    "Каталог: %2")
                     .arg(fsi_path, folder_dest));
    }
    // After a failure the FSI is moved without its documents, so it does not stay at the source.
    // The result is 4 even when this works, and then the counter is 1. An FSI that was not found
    // leaves nothing to move.
    if (!missing) {
        move_fsi_only(fsi_path, folder_dest, counter);
        return finish_diversion(4, fsi_path, folder_dest, counter);
    }
    return 4;
}

// ---- in-memory sessions ----

void output_seans_keeper::push_memory_document(seans_as_memory& m, std::size_t index,
                                               const seans_::seans_document& d,
                                               const QString& base, const QString& folder_dest,
                                               std::int32_t& counter)
{
    const seans_as_memory_::DOC& entry = m.docs[index];
    // A length of zero marks an empty entry, which is passed over without a message.
    if (entry.doc_id_len == 0)
        return;
    // doc_bufs may be shorter than docs. An index past its end is treated like a null buffer:
    // logged and skipped, with the session going on.
    const mem_buf_list_::mem_buf_ptr buf =
        index < m.doc_bufs.size() ? m.doc_bufs[index] : mem_buf_list_::mem_buf_ptr();
    if (!buf) {
        log(tr("Некорректная структура описания сеанса: нет буфера документа с doc_id=%1. "
               "Объект: %2. Каталог: %3")
                .arg(d.id, base, folder_dest));
        return;
    }
    // The flag decides what the buffer holds. With it the buffer is the document itself and
    // doc_id_len its size in bytes; without it the buffer is a path to a file and doc_id_len the
    // length of that path.
    if (entry.doc_flags & seans_as_memory_::DF_CONTENT) {
        if (!d.has_file_name) {
            log(tr("Некорректная структура ФСИ: отсутствует имя документа. Объект: %1. Каталог: "
                   "%2")
                    .arg(base, folder_dest));
            return;
        }
        if (!name_validator_::is_safe_relative_path(d.file_name)) {
            log(tr("Некорректная структура ФСИ: недопустимое имя документа \"%1\". Объект: %2. "
                   "Каталог: %3")
                    .arg(d.file_name, base, folder_dest));
            return;
        }
        // save_buffer reads doc_id_len bytes and does not know the buffer's size. An entry of 4096
        // over a buffer of 4000 would read 96 bytes too far.
        if (buf->size() < entry.doc_id_len) {
            log(tr("Некорректная структура описания сеанса: буфер документа с doc_id=%1 короче "
                   "его длины. Объект: %2. Каталог: %3")
                    .arg(d.id, base, folder_dest));
            return;
        }
        // The empty source folder skips the source check, as the data is in memory. What remains
        // is creating the target's subfolders.
        if (!stays_beneath(QString(), d.file_name, folder_dest, d.file_name))
            return;
        // save_buffer removes a file it could not finish, so a file found under this name after a
        // false result was there before.
        if (!save_buffer(folder_dest + d.file_name, buf->data(), entry.doc_id_len, true)) {
            // A name the folder already holds is logged and passed over, as before; a
            // write that failed fails the diversion.
            journal_failed = journal_failed || !exists_here(fs(folder_dest + d.file_name));
            return;
        }
        // Noted just after a successful save, so an undo does not delete a file that already held
        // the name.
        note_written(folder_dest + d.file_name);
        ++counter;
        QString size;
        // From here on the size is merely compared. The document is already written and counted,
        // and a missing or different size is logged without undoing it.
        if (!m.doc_value(d.element, seans_::XP_BODY_SIZE, size)) {
            log(tr("Некорректная структура ФСИ: отсутствует размер документа. Объект: %1. "
                   "Каталог: %2")
                    .arg(d.file_name, folder_dest));
            return;
        }
        bool ok = false;
        // Surrounding spaces are allowed, so " 2048 " matches an entry of 2048. Text that is not a
        // number clears ok and is reported as 0.
        const qulonglong listed = size.trimmed().toULongLong(&ok);
        if (!ok || listed == 0 || listed != entry.doc_id_len)
            log(tr("Некорректный ИЭ: несоответствие размера документа в ФСИ и в структуре "
                   "описания сеанса. Объект: %1. Каталог: %2. Размер в ФСИ: %3. Размер в "
                   "структуре описания: %4")
                    .arg(d.file_name, folder_dest)
                    .arg(ok ? listed : 0)
                    .arg(entry.doc_id_len));
        return;
    }
    if (entry.doc_flags & seans_as_memory_::DF_IN_HANDLER)
        return;
    if (buf->state() == mem_buf_list_::MB_FREE) {
        log(tr("Ошибка при удалении файла. Буфер с путем к файлу пуст"));
        return;
    }
    // The path need not end in a NUL, so its length is passed in, capped by the buffer's size.
    const QString source = QString::fromUtf8(reinterpret_cast<const char*>(buf->data()),
                                             static_cast<int>(std::min(entry.doc_id_len, buf->size())));
    // The last component becomes the target name: "/a/b/doc.bin" is placed as "doc.bin". A path
    // ending in a slash gives an empty name, which goes to the check below.
    const QString file_name = QFileInfo(source).fileName();
    if (!name_validator_::is_plain_name(file_name)) {
        log(tr("Некорректная структура описания сеанса: недопустимый путь документа \"%1\". "
               "Объект: %2. Каталог: %3")
                .arg(source, base, folder_dest));
        return;
    }
    // No stays_beneath call is made here: the plain name adds no subfolder, and move_file makes
    // folder_dest itself if it is missing.
    move_file(source, folder_dest + file_name, counter, false);
}

void output_seans_keeper::push_memory_fsi(seans_as_memory& m, const QString& base,
                                          const QString& folder_dest, std::int32_t& counter)
{
    if (!m.fsi_buf)
        return;
    const char* data = reinterpret_cast<const char*>(m.fsi_buf->data());
    const std::uint32_t len = std::min(m.fsi_id_len, m.fsi_buf->size());
    if (m.fsi_flags & seans_as_memory_::FF_TEXT) {
        // The text ends at its first NUL, as the parser reads it.
        const void* zero = std::memchr(data, 0, len);
        // For the six bytes "<a/>" and two NULs this gives 4, so the padding does not reach the
        // file. With no NUL the whole length is written.
        const std::uint32_t text_len =
            zero ? static_cast<std::uint32_t>(static_cast<const char*>(zero) - data) : len;
        if (!save_buffer(folder_dest + base + QStringLiteral(".xml"), data, text_len, true)) {
            journal_failed = journal_failed || !exists_here(fs(folder_dest + base + ".xml"));
            return;
        }
        note_written(folder_dest + base + QStringLiteral(".xml"));
        ++counter;
        return;
    }
    if ((m.fsi_flags & seans_as_memory_::FF_IN_HANDLER) ||
        m.fsi_buf->state() == mem_buf_list_::MB_FREE) {
        log(tr("Ошибка при удалении ФСИ. Буфер с путем к ФСИ пуст"));
        return;
    }
    const QString source = QString::fromUtf8(data, static_cast<int>(len));
    const QString file_name = QFileInfo(source).fileName();
    if (!name_validator_::is_plain_name(file_name)) {
        log(tr("Некорректная структура описания сеанса: недопустимый путь ФСИ \"%1\". Объект: "
               "%2. Каталог: %3")
                .arg(source, base, folder_dest));
        return;
    }
    // Without the text flag the buffer holds a path, and the FSI keeps its own file name instead
    // of one built from base.
    move_file(source, folder_dest + file_name, counter, false);
}

std::int32_t output_seans_keeper::put_memory_session(const seans_::seans_ptr& the_s_,
                                                     const QString& folder_dest,
                                                     std::int32_t& counter)
{
    counter = 0;
    journal.clear();
    journal_failed = false;
    try {
        // A cast to a reference throws std::bad_cast when the object is of another type, and the
        // handler below turns that into result 4.
        seans_as_memory& m = dynamic_cast<seans_as_memory&>(*the_s_);
        m.load();
        QString uie;
        if (!m.value(seans_::XP_UIE, uie))
            throw tr("Некорректная структура ФСИ: не найден атрибут IE/@uie. Объект: %1. "
                     "Действие: копирование в каталог %2")
                .arg(m.get_fsi_path(), name);
        // The last path component up to its first dot: "a/b/123.45.xml" gives "123", so a text FSI
        // is saved as "123.xml".
        const QString base = QFileInfo(uie).fileName().section(QLatin1Char('.'), 0, 0);
        const std::vector<seans_::seans_document> listed = m.documents();
        // The declared count and the real array may differ, and the smaller one bounds the loop.
        // It also keeps empty from exceeding total, so total - empty cannot wrap.
        const std::size_t entries = std::min<std::size_t>(m.doc_array_size, m.docs.size());
        std::size_t empty = 0;
        for (std::size_t i = 0; i < entries; ++i)
            empty += m.docs[i].doc_id_len == 0 ? 1 : 0;
        const std::size_t n = listed.size();
        const std::size_t total = m.doc_array_size;
        // The FSI may list either every entry or just the nonempty ones. With 5 entries of which 2
        // are empty, 5 or 3 listed documents are accepted, while 4 or 6 are an error.
        if (n != total && (n > total || n != total - empty))
            throw tr("Несоответствие количества документов в ФСИ. Объект: %1. Действие: "
                     "копирование в каталог %2. Количество документов в ФСИ: %3. Количество "
                     "документов в структуре описания сеанса: %4")
                .arg(base, name)
                .arg(n)
                .arg(total);
        // Each listed document is found by its doc_id, whatever entries lie between; a
        // session received with faulty ids keeps its entries in listed order.
        for (std::size_t position = 0; position < n; ++position) {
            const seans_::seans_document& d = listed[position];
            std::size_t index = position;
            // With listed_order the position itself is the index and the ids are not consulted.
            // Otherwise an id without an entry is logged and that document is left out.
            if (!m.listed_order && !m.entry_index(d.id, index)) {
                log(tr("Некорректная структура ФСИ: документ с doc_id=%1 отсутствует в "
                       "структуре описания сеанса. Объект: %2. Каталог: %3")
                        .arg(d.id, base, folder_dest));
                continue;
            }
            push_memory_document(m, index, d, base, folder_dest, counter);
        }
        // The FSI goes last and just when no move or write has failed, so it does not arrive ahead
        // of a session that is about to be undone.
        if (!journal_failed)
            push_memory_fsi(m, base, folder_dest, counter);
        return finish_diversion(0, base, folder_dest, counter);
    } catch (...) {
        // Unlike a file session, there is no second attempt with the FSI alone. The counter
        // returns to 0, so push_into_slot releases the slot, but it still counts the session
        // because its kind is memory.
        undo_diversion();
        counter = 0;
        QString text;
        if (fault_text(text))
            fail(tr("Исключение при попытке поместить сеанс из памяти в выходной каталог. "
                    "Каталог: %1. Описание: %2")
                     .arg(folder_dest, text));
        else
            fail(tr("Неизвестное исключение при попытке поместить сеанс из памяти в выходной "
                    "каталог. Каталог: %1")
                     .arg(folder_dest));
    }
    return 4;
}

// ---- files ----

bool output_seans_keeper::copy_file(const QString& old_file_, const QString& new_file_)
{
    const QByteArray from = fs(old_file_);
    const QByteArray to = fs(new_file_);
    // The source is opened first: one that is missing or unreadable leaves the target alone.
    int in = -1;
    int err = platform::open_read(from.constData(), in);
    if (err == 0) {
        // Written back and synced by whoever removes the source: the archive for a put,
        // the diversion's commit for a move.
        const platform::copy_options plain;
        err = platform::copy_open_new(in, from.constData(), to.constData(), plain);
        // The source is already open, so a missing target folder is a likely cause of ENOENT. The
        // folder is made and the copy tried once more from the same descriptor.
        if (err == ENOENT && !QFileInfo(dir_of(new_file_)).isDir()) {
            make_output_dir(dir_of(new_file_));
            err = platform::copy_open_new(in, from.constData(), to.constData(), plain);
        }
        // An existing target is replaced by a rename: a failed copy leaves it as it was.
        if (err == EEXIST)
            err = platform::copy_open_replacing(in, from.constData(), to.constData(), plain);
        ::close(in);
    }
    if (err == 0) {
        // put() hands this list to the session as its copied files. For a move, the journal entry
        // made by the caller is what counts.
        written_now.push_back(to);
        return true;
    }
    log(tr("Ошибка при копировании файла. Объект: %1. Каталог назначения: %2. Код ошибки: "
           "%3, описание ошибки: %4")
            .arg(old_file_, dir_of(new_file_))
            .arg(err)
            .arg(platform::error_text(err)));
    return false;
}

// Checks that the source resolves beneath its folder to a regular file, then creates the target's
// folders beneath folder_dest. On false the callers skip that one document and do not fail the
// diversion.
bool output_seans_keeper::stays_beneath(const QString& source_folder, const QString& doc_name,
                                        const QString& folder_dest, const QString& written)
{
    int err = 0;
    if (!source_folder.isEmpty()) {
        platform::file_kind kind = platform::file_kind::none;
        err = platform::resolve_beneath(fs(source_folder).constData(), fs(doc_name).constData(), kind);
        if (err == ENOENT)
            return true;  // the copy reports a missing source, and no folder is made for it
        // A directory, or something else that is not a regular file, such as a pipe, resolves
        // without an error. An error code is set here so that it is reported and not moved.
        if (err == 0 && kind == platform::file_kind::directory)
            err = EISDIR;
        else if (err == 0 && kind != platform::file_kind::regular)
            err = EINVAL;
    }
    if (err == 0) {
        err = platform::make_folders_beneath(fs(folder_dest).constData(), fs(written).constData());
        // ENOENT may mean that folder_dest itself does not exist yet. It is created and the
        // subfolders are tried once more.
        if (err == ENOENT && QDir().mkpath(folder_dest))
            err = platform::make_folders_beneath(fs(folder_dest).constData(), fs(written).constData());
    }
    if (err == 0)
        return true;
    log(tr("Ошибка при копировании файла. Объект: %1. Каталог назначения: %2. Код ошибки: "
           "%3, описание ошибки: %4")
            .arg(source_folder + doc_name, dir_of(folder_dest + written))
            .arg(err)
            .arg(platform::error_text(err)));
    return false;
}

bool output_seans_keeper::save_buffer(const QString& file_name, const void* buf,
                                      std::uint64_t buf_len, bool fail_if_exists)
{
    const QByteArray target = fs(file_name);
    // Shared by two places: the check before any work, and the creation below, which can still
    // find that the name was taken in between.
    const auto already = [&] {
        log(tr("Ошибка сохранения файла. Файл: %1. Описание ошибки: файл уже существует")
                .arg(file_name));
        return false;
    };
    if (fail_if_exists && exists_here(target))
        return already();
    const QString dir = dir_of(file_name);
    if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir)) {
        log(tr("Ошибка создания каталога при сохранении сеанса из памяти. Каталог: %1").arg(dir));
        return false;
    }
    // A null pointer, a length of zero or a length of one_GB and more is refused as EINVAL. An
    // empty buffer therefore does not leave an empty file behind.
    const bool usable = buf && buf_len > 0 && buf_len < mem_buf_list_::one_GB;
    const auto write_failed = [&](int err) {
        log(tr("Ошибка записи в файл. Файл: %1. Код ошибки: %2, описание ошибки: %3. Длина "
               "буфера: %4")
                .arg(file_name)
                .arg(err)
                .arg(platform::error_text(err))
                .arg(buf_len));
        return false;
    };
    // A file replaced stays whole until the new one is: written beside it, renamed over it
    // (a link planted at the name is replaced, never followed).
    if (!fail_if_exists && exists_here(target)) {
        // Replacing has its own path because create_exclusive further down would refuse a name
        // that exists.
        const int err = usable ? platform::write_over(target.constData(), buf,
                                                      static_cast<std::size_t>(buf_len), 0666)
                               : EINVAL;
        if (err == 0)
            written_now.push_back(target);
        return err == 0 || write_failed(err);
    }
    int fd = -1;
    if (const int err = platform::create_exclusive(target.constData(), 0666, fd)) {
        // The earlier check and this creation are separate steps, so another process may take the
        // name between them. Exclusive creation catches that, and it is reported as an existing
        // file.
        if (err == EEXIST && fail_if_exists)
            return already();
        log(tr("Ошибка создания файла. Файл: %1. Код ошибки: %2, описание ошибки: %3")
                .arg(file_name)
                .arg(err)
                .arg(platform::error_text(err)));
        return false;
    }
    // The descriptor is closed whatever this returns. An error from close counts too, since a
    // failed write may first show up there, but it does not hide an earlier one.
    int err = usable ? platform::write_all(fd, buf, static_cast<std::size_t>(buf_len),
                                           target.constData())
                     : EINVAL;
    // Written back and synced with the other copies before the archive removes its own.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0) {
        written_now.push_back(target);
        return true;
    }
    // The file was created by this call, so removing the incomplete result cannot delete someone
    // else's data.
    platform::remove_file(target.constData());
    return write_failed(err);
}

void output_seans_keeper::make_output_dir(const QString& dir)
{
    // Three tries with a pause of 500 ms after each failure, so a folder that cannot be made costs
    // about 1.5 seconds, during which the caller keeps holding the lock.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (QDir().mkpath(dir))
            return;
        platform::sleep_ms(500);
    }
    // The failure is just logged. The caller learns of it when its repeated rename or copy fails
    // again.
    log(tr("Ошибка при создании выходного каталога: %1").arg(QDir(dir).absolutePath()));
}

}  // namespace output_seans_keeper_
