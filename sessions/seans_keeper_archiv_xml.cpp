// Archiv.xml: sessions waiting at a regular stop, resumed at the next start.
#include "sessions/seans_keeper.h"

#include "core/process_as_queue_basic.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_ops.h"
#include "sessions/dir_keeper.h"
#include "sessions/name_validator.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace seans_keeper_ {

using seans_as_memory_::seans_as_memory;

namespace {

// Parsed into an empty document when no load was stopped; its root is the Archiv node that
// save_archive then looks up and fills.
const char archive_template[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Archiv/>";

// Return code of a session its module deferred. It waited in its queue's multipart
// list, which nothing gives out; it resumes as not yet worked, so a module sees it again.
constexpr std::int32_t deferred_return_code = 2;

// Converts to the byte encoding that the file calls expect. The result is often a temporary, so a
// constData() pointer taken from it lives until the end of that full expression; callers that need
// the bytes longer keep the QByteArray in a variable.
QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A failure of
// lstat for another reason, such as a folder that may not be searched, also reads as "does not
// exist".
bool exists(const QString& path)
{
    struct stat st;
    return ::lstat(native(path).constData(), &st) == 0;
}

QString what_text(const std::exception& e)
{
    return QString::fromLocal8Bit(e.what());
}

QString utf8(const char* text)
{
    return QString::fromUtf8(text);
}

// Reads a path out of a buffer that need not end in a zero byte. The length is clamped to the
// buffer, so a len of 300 with a 256-byte buffer yields 256 bytes. The caller must have checked
// that buf is not null.
QString buffer_path(const mem_buf_list_::mem_buf_ptr& buf, std::uint32_t len)
{
    return QFile::decodeName(QByteArray(reinterpret_cast<const char*>(buf->data()),
                                        static_cast<int>(std::min(len, buf->size()))));
}

// Compares as text after removing doubled slashes, "." and ".." parts and a trailing slash, so
// "/a/Archiv/" equals "/a//Archiv". It neither follows links nor makes relative paths absolute.
bool same_path(const QString& a, const QString& b)
{
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

// Lets the application react during a long load. Handlers run inside this call, so they can see
// the load half done.
void process_events()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

// The node queries are relative and depend on the node they are run from. The count query starts
// with "//" and so covers the whole document, whichever of its nodes it is given.
struct archive_queries {
    pugi::xpath_query archiv{"./Archiv"};
    pugi::xpath_query sub_archiv{"./SubArchiv"};
    pugi::xpath_query fsi_object{"./FSIObject"};
    pugi::xpath_query next_queue{"./next_queue"};
    pugi::xpath_query count{"count(//Archiv/SubArchiv/FSIObject)"};
};

// The queries are compiled on the first call and reused afterwards; initialisation of a
// function-local static is thread-safe in C++11 and later.
const archive_queries& queries()
{
    static const archive_queries q;
    return q;
}

const QString save_action = QStringLiteral(
    "Действие: сохранение информации о необработанных сеансах из архива");

}  // namespace

// ---- save ----

// Moves the entries a stopped load kept into doc; their slots go into slots. Returns
// how many entries they are.
std::size_t seans_keeper::take_leftover(pugi::xml_document& doc,
                                        std::map<std::int32_t, pugi::xml_node>& slots)
{
    // Requires leftover to be set, because it is dereferenced below. The move leaves the member
    // null, so these entries go to a single save. reset copies the tree into doc, which is why
    // kept may be freed on return.
    const std::unique_ptr<pugi::xml_document> kept = std::move(leftover);
    doc.reset(*kept);
    const pugi::xml_node archiv = doc.select_node(queries().archiv).node();
    if (!archiv)
        return 0;
    for (pugi::xml_node sub : archiv.children("SubArchiv")) {
        const QString nick = utf8(sub.attribute("NickName").value());
        bool number = false;
        const int n = nick.toInt(&number);
        // A SubArchiv is reused for new entries only if its name is a number written exactly as
        // slot_name writes it. Another spelling of the same number stays in doc but gets no place
        // in slots. Of two with the same name, the first one is used.
        if (number && n >= 0 && dir_keeper_::dir_keeper::slot_name(n) == nick && !slots.count(n))
            slots[n] = sub;
    }
    // Counts the kept entries of the whole document, including those under a SubArchiv that was
    // not entered in slots.
    return static_cast<std::size_t>(queries().count.evaluate_number(doc));
}

// Builds one document from what a stopped load kept plus the sessions still in unprocessed_list,
// and load_archive_file reads it back at the next start. Returns true when the file was written or
// there was nothing to list, and false when building or writing it failed. Exceptions are logged
// here and do not reach the caller.
bool seans_keeper::save_archive()
{
    try {
        pugi::xml_document doc;
        std::map<std::int32_t, pugi::xml_node> slots;
        // After a stopped load Archiv.xml still lists what it held: it is always rewritten.
        const bool rewrite = leftover != nullptr;
        // take_leftover sets leftover to null, so rewrite has to be read before this call.
        const std::size_t kept = rewrite ? take_leftover(doc, slots) : 0;
        if (!rewrite && !doc.load_string(archive_template))
            return false;
        pugi::xml_node archiv = doc.child("Archiv");
        if (!archiv)
            return false;
        // Counts kept and new entries together: 3 kept and 2 saved below make 5, the number used
        // in the log messages.
        std::size_t written = kept;
        bool buffers = false;  // memory sessions were written out as files
        {
            // The lock is held for the whole loop, including the file moves and writes in
            // save_entry, so the list cannot be changed by another holder of this lock between
            // front and pop_front.
            std::lock_guard<std::mutex> guard(unprocessed_lock);
            while (!unprocessed_list.empty()) {
                // A copy of the shared pointer, not a reference into the list, so the session does
                // not depend on its list node.
                const seans_::seans_ptr s = unprocessed_list.front();
                if (s && save_entry(archiv, slots, s)) {
                    ++written;
                    buffers = buffers || s->kind == seans_::SK_MEMORY;
                }
                // Runs whether or not the entry was saved, so a session that save_entry refuses
                // leaves the list as well. If save_entry throws, this line is skipped and the
                // session stays at the front.
                unprocessed_list.pop_front();
            }
        }
        if (written == 0) {
            // With no entries to list, an Archiv.xml left by a stopped load is out of date and
            // would bring its sessions back at the next start, so it is removed.
            if (rewrite)
                remove_archive_file();
            return true;
        }
        // The files Archiv.xml lists are on disk before it is.
        if (buffers)
            sync_archive_files();
        if (!write_archive_file(doc, written))
            return false;
        log(mt_information,
            tr("В архиве осталось %1 сеанс(ов)(а) для обработки. Их обработка будет "
               "продолжена при следующем запуске приложения")
                .arg(written));
        return true;
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при сохранении информации о необработанных сеансах из "
                           "архива. Описание: %1")
                            .arg(what_text(e)));
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при сохранении информации о необработанных "
                           "сеансах из архива"));
    }
    return false;
}

// Adds one FSIObject for the session and returns true, or returns false and adds none. A memory
// session is first turned into files in its slot folder; for other kinds only the name and route
// are recorded.
bool seans_keeper::save_entry(pugi::xml_node archiv, std::map<std::int32_t, pugi::xml_node>& slots,
                              const seans_::seans_ptr& s)
{
    // With no next queue there is nothing to resume. kept_without_queue is the exception: its
    // entry is written without a next_queue element, and the load diverts such an entry through
    // E_FirstQueue.
    if (s->next_queues.empty() && !s->kept_without_queue)
        return false;
    // The slot number names the folder from which the next load builds the path, so a session
    // without one cannot be listed.
    if (s->subdir < 0) {
        log(mt_error, tr("Сеанс не занимает подкаталог архива и не сохранен для продолжения "
                         "обработки. Объект: %1")
                          .arg(s->get_fsi_path()));
        return false;
    }
    const QString slot = dir_keeper_::dir_keeper::slot_name(s->subdir);
    // A reference into the map: operator[] adds an empty node for a slot not seen yet, and the
    // assignment below stores the new element there. Later sessions of the same slot then share
    // one SubArchiv.
    pugi::xml_node& sub = slots[s->subdir];
    if (!sub) {
        sub = archiv.append_child("SubArchiv");
        sub.append_attribute("NickName").set_value(slot.toUtf8().constData());
    }
    QString fsi_name;
    if (s->kind == seans_::SK_MEMORY) {
        // Must end in "/", because file names are appended to it directly.
        const QString folder = rootdir + QStringLiteral("/Archiv/") + slot + QLatin1Char('/');
        // Runs before the FSIObject is appended, so a failed move leaves no entry pointing at
        // files that are not in the folder.
        if (move_to_archive_dir(s, folder, fsi_name) != 0)
            return false;
        // A session that waits for sorting resumes in its queue's processed list.
        const bool returned = s->processed || s->state.load() == seans_::SS_PROCESSED;
        // A prev_queue that is already set is kept; the name of the front queue is used only when
        // it is empty.
        if (s->prev_queue.isEmpty() && returned && s->next_queues.front())
            s->prev_queue = s->next_queues.front()->name();
    } else {
        // The bare file name is enough, since the load rebuilds the path from rootdir, NickName
        // and fsiname.
        fsi_name = QFileInfo(s->get_fsi_path()).fileName();
    }
    pugi::xml_node entry = sub.append_child("FSIObject");
    entry.append_attribute("fsiname").set_value(fsi_name.toUtf8().constData());
    entry.append_attribute("prty").set_value(s->prty);
    entry.append_attribute("prev_queue").set_value(s->prev_queue.toUtf8().constData());
    // Zero is left out because the load takes a missing return_code as 0.
    if (s->return_code != 0)
        entry.append_attribute("return_code").set_value(s->return_code);
    // The elements are written in route order, and the load appends queues in document order, so
    // the route comes back in the same sequence.
    for (const seans_::queue_ptr q : s->next_queues) {
        pugi::xml_node next = entry.append_child("next_queue");
        // A null queue is written without a name: the load diverts it as unknown.
        if (q)
            next.append_attribute("name").set_value(q->name().toUtf8().constData());
    }
    return true;
}

// Flushes the files written from memory sessions. A failure is logged but not returned, so
// save_archive still goes on to write Archiv.xml.
void seans_keeper::sync_archive_files()
{
    const QString folder = rootdir + QStringLiteral("/Archiv");
    if (const int e = platform::sync_filesystem(native(folder).constData()))
        log(mt_error, tr("Ошибка при сохранении на диск сеансов из памяти. Каталог: %1. Код "
                         "ошибки: %2, описание ошибки: %3")
                          .arg(folder)
                          .arg(e)
                          .arg(platform::error_text(e)));
}

// Writes a temporary file beside Archiv.xml, syncs it and renames it over the old one.
bool seans_keeper::write_archive_file(const pugi::xml_document& doc, std::size_t count)
{
    const QString path = archive_file_path();
    const QString temp = path + QStringLiteral(".tmp");
    // The document is serialised in memory first, so an exception while doing so comes before any
    // file is touched.
    std::ostringstream out;
    doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    const std::string text = out.str();

    const int error = platform::write_replacing(native(path).constData(), native(temp).constData(),
                                                text.data(), text.size(), 0644);
    if (error == 0)
        return true;
    log(mt_error, tr("Ошибка записи файла информации о необработанных сеансах. Файл: %1. Код "
                     "ошибки: %2, описание ошибки: %3. Не сохранено сеансов: %4")
                      .arg(path)
                      .arg(error)
                      .arg(platform::error_text(error))
                      .arg(count));
    return false;
}

// ---- memory session into files ----

std::int32_t seans_keeper::move_to_archive_dir(const seans_::seans_ptr& the_s_,
                                               const QString& folder_dest, QString& fsi_name)
{
    // These two checks stand outside the try block, so a bad argument throws to the caller.
    // Failures inside the block are logged and become 4, while 0 means success. fsi_name is set
    // just before the successful return.
    if (!the_s_)
        throw std::invalid_argument("the_s_");
    if (folder_dest.isEmpty())
        throw std::invalid_argument("folder_dest.size()");
    QString description;
    try {
        // A session of another type makes the cast null; the exception is caught below and ends in
        // the result 4.
        auto* m = dynamic_cast<seans_as_memory*>(the_s_.get());
        if (!m)
            throw std::invalid_argument("seans_as_memory");
        the_s_->load();

        QString uie;
        // baseName cuts at the first dot, so "dir/AB.1.xml" gives "AB". The name may later become
        // a file name in the slot folder, which is why it must pass is_plain_name.
        const QString object = the_s_->value(seans_::XP_UIE, uie) ? QFileInfo(uie).baseName()
                                                                  : QString();
        if (!name_validator_::is_plain_name(object)) {
            log(mt_warning, tr("Некорректная структура ФСИ: не найден атрибут IE/@uie. Объект: "
                               "%1. %2")
                                .arg(the_s_->get_fsi_path(), save_action));
            return 4;
        }

        const std::vector<seans_::seans_document> docs = the_s_->documents();
        const std::size_t n = docs.size();
        // The declared count may differ from the real length of docs; the smaller of the two
        // bounds the indexes used below.
        const std::size_t entries = std::min<std::size_t>(m->doc_array_size, m->docs.size());
        std::size_t empty = 0;
        for (std::size_t i = 0; i < entries; ++i)
            empty += m->docs[i].doc_id_len == 0 ? 1 : 0;
        // The FSI may list either all entries or just the non-empty ones. With 5 entries of which
        // 2 are empty, 5 or 3 documents pass, while 4 and 6 are refused. With no empty entries the
        // counts must be equal.
        if (n != m->doc_array_size && (m->doc_array_size < n || n != m->doc_array_size - empty)) {
            log(mt_warning, tr("Несоответствие количества документов в ФСИ. Объект: %1. %2. "
                               "Количество документов в ФСИ: %3. Количество документов в "
                               "структуре описания сеанса: %4")
                                .arg(object, save_action)
                                .arg(n)
                                .arg(m->doc_array_size));
            return 4;
        }

        for (const seans_::seans_document& d : docs) {
            // Documents are matched by id, not by position. The index must lie within both docs
            // and doc_bufs before either is read. The thrown QString is caught below and logged
            // with the folder.
            std::size_t i = 0;
            if (!m->entry_index(d.id, i) || i >= entries || i >= m->doc_bufs.size())
                throw tr("Некорректный ФСИ. Объект: %1. Причина: документ с doc_id=%2 не найден "
                         "в структуре описания сеанса")
                    .arg(object, d.id);
            const seans_as_memory_::DOC& e = m->docs[i];
            // An entry of zero length has nothing to store. It is skipped before the buffer check,
            // so it may have a null buffer.
            if (e.doc_id_len == 0)
                continue;
            const mem_buf_list_::mem_buf_ptr& buf = m->doc_bufs[i];
            if (!buf)
                throw tr("Ошибка при перемещении файла. Объект: %1. %2. Причина: у документа "
                         "с doc_id=%3 нет буфера")
                    .arg(object, save_action, d.id);
            // The flags decide what the buffer means. With DF_CONTENT it holds the document body,
            // which is written to a file. With DF_IN_HANDLER it holds an address of another
            // process and is refused. Otherwise it holds the path of a file to move.
            if (e.doc_flags & seans_as_memory_::DF_CONTENT) {
                if (!d.has_file_name) {
                    log(mt_warning, tr("Некорректная структура ФСИ: отсутствует имя документа. "
                                       "Объект: %1")
                                        .arg(object));
                    return 4;
                }
                // The name comes from the session's own data and is appended to folder_dest. It
                // may contain subfolders, which save_buffer creates, but it must not lead out of
                // the slot folder.
                if (!name_validator_::is_safe_relative_path(d.file_name)) {
                    log(mt_warning, tr("Некорректная структура ФСИ: недопустимое имя документа. "
                                       "Объект: %1. Имя документа: \"%2\"")
                                        .arg(object, d.file_name));
                    return 4;
                }
                // In this branch doc_id_len is the length of the body, so it must not exceed the
                // buffer that is about to be read.
                if (e.doc_id_len > buf->size())
                    throw tr("Ошибка при перемещении файла. Объект: %1. %2. Причина: длина "
                             "документа больше его буфера")
                        .arg(object, save_action);
                if (!save_buffer(folder_dest + d.file_name, buf->data(), e.doc_id_len))
                    return 4;
                QString size_text;
                if (!the_s_->doc_value(d.element, seans_::XP_BODY_SIZE, size_text)) {
                    log(mt_warning, tr("Некорректная структура ФСИ: отсутствует размер "
                                       "документа. Объект: %1")
                                        .arg(object));
                    return 4;
                }
                // toULongLong returns 0 for text that is not a number, so the test for 0 rejects
                // "12a" as well as "0". For a body of 120 bytes, " 120 " passes because it is
                // trimmed first.
                const qulonglong size = size_text.trimmed().toULongLong();
                if (size == 0 || size != e.doc_id_len) {
                    log(mt_warning, tr("Некорректный ИЭ: несоответствие размера документа в ФСИ "
                                       "и в структуре описания сеанса. Объект: %1. Размер в "
                                       "ФСИ: %2. Размер в структуре описания: %3")
                                        .arg(d.file_name)
                                        .arg(size)
                                        .arg(e.doc_id_len));
                    return 4;
                }
            } else if (e.doc_flags & seans_as_memory_::DF_IN_HANDLER) {
                throw tr("Ошибка при перемещении файла. Объект: %1. %2. Причина: буфер с путем к "
                         "файлу содержит адрес не данного процесса")
                    .arg(object, save_action);
            } else {
                if (buf->state() == mem_buf_list_::MB_FREE)
                    throw tr("Ошибка при перемещении файла. Объект: %1. %2. Причина: буфер с "
                             "путем к файлу пуст")
                        .arg(object, save_action);
                if (!move_into(buffer_path(buf, e.doc_id_len), folder_dest))
                    return 4;
            }
        }

        // The session's FSI is stored last, after its documents. With FF_TEXT the buffer holds the
        // text itself, saved under the object name, so "AB" becomes "AB.xml". Otherwise it holds
        // the path of an existing file, which keeps its own name.
        if (m->fsi_flags & seans_as_memory_::FF_TEXT) {
            if (!m->fsi_buf || m->fsi_id_len == 0 || m->fsi_id_len > m->fsi_buf->size())
                throw tr("Ошибка при сохранении ФСИ. Объект: %1. %2. Причина: буфер ФСИ пуст")
                    .arg(object, save_action);
            const QString name = object + QStringLiteral(".xml");
            if (!save_buffer(folder_dest + name, m->fsi_buf->data(), m->fsi_id_len))
                return 4;
            fsi_name = name;
        } else {
            if (!m->fsi_buf || m->fsi_buf->state() == mem_buf_list_::MB_FREE)
                throw tr("Ошибка при перемещении файла. Объект: %1. %2. Причина: буфер с путем к "
                         "ФСИ пуст")
                    .arg(object, save_action);
            const QString path = buffer_path(m->fsi_buf, m->fsi_id_len);
            if (!move_into(path, folder_dest))
                return 4;
            fsi_name = QFileInfo(path).fileName();
        }
        return 0;
    } catch (const QString& text) {
        description = text;
    } catch (const std::exception& e) {
        description = what_text(e);
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при сохранении информации о необработанных "
                           "сеансах из архива. Каталог: %1")
                            .arg(folder_dest));
        return 4;
    }
    // Shared end for the two handlers that have a description; the handler for unknown exceptions
    // has already returned.
    log(mt_warning, tr("Исключение при сохранении информации о необработанных сеансах из архива. "
                       "Каталог: %1. Описание: %2")
                        .arg(folder_dest, description));
    return 4;
}

// Moves a file into folder (ending in "/") under its own name, unless it lies there already.
bool seans_keeper::move_into(const QString& path, const QString& folder)
{
    const QString dest = folder + QFileInfo(path).fileName();
    // The comparison is textual, so a slash too many in either path does not lead to an attempt to
    // move the file onto itself.
    if (same_path(path, dest))
        return true;
    const int e = platform::move_noreplace(native(path).constData(), native(dest).constData());
    if (e == 0)
        return true;
    log(mt_warning, tr("Ошибка при перемещении файла. %1. Объект: %2. Код ошибки: %3, описание "
                       "ошибки: %4")
                        .arg(save_action, path)
                        .arg(e)
                        .arg(platform::error_text(e)));
    return false;
}

// Bad arguments throw, and move_to_archive_dir turns that into its result 4; file errors are
// logged and return false. The length must be from 1 to one_GB - 1.
bool seans_keeper::save_buffer(const QString& file_name, const void* buf, std::size_t buf_len)
{
    if (file_name.isEmpty())
        throw std::invalid_argument("file_name.size()");
    if (!buf)
        throw std::invalid_argument("buf");
    if (buf_len == 0)
        throw std::invalid_argument("buf_len");
    if (buf_len >= mem_buf_list_::one_GB)
        throw std::invalid_argument("buf_len < one_GB");
    if (exists(file_name)) {
        log(mt_warning, tr("Ошибка сохранения файла. Файл: %1. Описание ошибки: файл уже "
                           "существует")
                            .arg(file_name));
        return false;
    }
    // The folder is taken from the full name, because a document name such as "a/b.txt" needs the
    // subfolder "a". mkpath creates every missing level.
    const QString folder = QFileInfo(file_name).absolutePath();
    if (!QFileInfo::exists(folder) && !QDir().mkpath(folder)) {
        log(mt_warning, tr("Ошибка создания каталога при сохранении сеанса из памяти. Каталог: %1")
                            .arg(folder));
        return false;
    }
    const QByteArray target = native(file_name);
    int fd = -1;
    if (const int e = platform::create_exclusive(target.constData(), 0644, fd)) {
        log(mt_warning, tr("Ошибка создания файла. Файл: %1. Код ошибки: %2, описание ошибки: %3")
                            .arg(file_name)
                            .arg(e)
                            .arg(platform::error_text(e)));
        return false;
    }
    // The file is closed even after a failed write. An error from close is taken only if the write
    // succeeded, so the first error is the one reported.
    int e = platform::write_all(fd, buf, buf_len, target.constData());
    if (::close(fd) != 0 && !e)
        e = errno;
    if (e == 0)
        return true;
    // The file was created by this call and may be incomplete. If it stayed, the exists check
    // above would refuse the same name on another attempt.
    platform::remove_file(target.constData());
    log(mt_warning, tr("Ошибка записи в файл. Файл: %1. Код ошибки: %2, описание ошибки: %3. "
                       "Длина буфера: %4")
                        .arg(file_name)
                        .arg(e)
                        .arg(platform::error_text(e))
                        .arg(buf_len));
    return false;
}

// ---- load ----

void seans_keeper::load_archive()
{
    // Starts the load and logs whatever it throws, so a damaged archive does not stop the caller.
    // QString needs its own handler because it does not derive from std::exception.
    const QString path = archive_file_path();
    try {
        load_archive_file(path);
    } catch (const QString& text) {
        log(mt_warning, tr("Исключение при попытке загрузить информацию о необработанных сеансах "
                           "в архив. Описание: %1")
                            .arg(text));
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при попытке загрузить информацию о необработанных сеансах "
                           "в архив. Описание: %1")
                            .arg(what_text(e)));
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при попытке загрузить информацию о "
                           "необработанных сеансах в архив"));
    }
}

void seans_keeper::load_archive_file(const QString& path)
{
    const QByteArray file = native(path);
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(file.constData());
    // A missing file is the normal case when the last run left nothing, so it is not logged. Other
    // read or parse failures send the file to put_aside.
    if (parsed.status == pugi::status_file_not_found)
        return;
    if (!parsed) {
        put_aside(path, tr("%1, позиция %2").arg(utf8(parsed.description())).arg(parsed.offset));
        return;
    }
    const archive_queries& q = queries();
    const pugi::xml_node archiv = doc.select_node(q.archiv).node();
    if (!archiv)
        return;
    const pugi::xpath_node_set subs = archiv.select_nodes(q.sub_archiv);
    if (subs.empty())
        return;

    // XPath numbers are doubles, so the value is tested before the cast to an unsigned type.
    const double total_number = q.count.evaluate_number(doc);
    const std::size_t total = total_number > 0 ? static_cast<std::size_t>(total_number) : 0;
    log(mt_information, tr("В архиве осталось сеансов от предыдущей сессии: %1").arg(total));
    std::size_t visited = 0;
    std::size_t loaded = 0;
    std::size_t left = 0;
    std::uint64_t last_progress = platform::tick_ms();
    // Entries and slots done with; a stopped load keeps the others for the next save.
    std::vector<pugi::xml_node> done;

    // Nodes that are finished with are collected in done and not removed here, because subs and
    // the inner node sets still refer to them. keep_unvisited removes them afterwards.
    for (const pugi::xpath_node& sub_node : subs) {
        if (stop_requested())
            break;
        process_events();
        const pugi::xml_node sub = sub_node.node();
        const pugi::xml_attribute nick = sub.attribute("NickName");
        // Without a name no path can be built, so the whole SubArchiv counts as done, together
        // with its entries.
        if (!nick) {
            done.push_back(sub);
            continue;
        }
        const QString nick_name = utf8(nick.value());
        // The name becomes a folder in the path built below, so it has to be a single plain
        // component.
        if (!name_validator_::is_plain_name(nick_name)) {
            log(mt_warning, tr("Некорректное имя подкаталога архива в файле %1: \"%2\"")
                                .arg(path, nick_name));
            done.push_back(sub);
            continue;
        }
        for (const pugi::xpath_node& entry_node : sub.select_nodes(q.fsi_object)) {
            // Leaves the inner loop only; the same test at the top of the outer loop then ends the
            // load. Entries not reached are absent from done and are therefore kept.
            if (stop_requested())
                break;
            ++visited;
            // Progress is logged only for large archives, and at most once per progress_period_ms.
            // The share is a whole number: 250 visited of 1000 gives 25.
            if (total >= progress_threshold &&
                platform::tick_ms() - last_progress >= progress_period_ms) {
                log(mt_information,
                    tr("Загрузка необработанных сеансов в архив: %1%").arg(visited * 100 / total));
                last_progress = platform::tick_ms();
                process_events();
            }
            const pugi::xml_node entry = entry_node.node();
            const pugi::xml_attribute name_attr = entry.attribute("fsiname");
            if (!name_attr) {
                done.push_back(entry);
                continue;
            }
            const QString fsi_name = utf8(name_attr.value());
            if (!name_validator_::is_plain_name(fsi_name)) {
                done.push_back(entry);
                log(mt_warning, tr("Некорректное имя ФСИ в файле %1: \"%2\"").arg(path, fsi_name));
                continue;
            }
            QString prev_queue = utf8(entry.attribute("prev_queue").value());
            std::int32_t return_code = entry.attribute("return_code").as_int(0);
            // The previous queue is cleared along with the code, so the session looks as if no
            // module had handled it. Other codes pass through with prev_queue unchanged.
            if (return_code == deferred_return_code) {
                prev_queue.clear();
                return_code = 0;
            }
            const QString fsi_path =
                rootdir + QStringLiteral("/Archiv/") + nick_name + QLatin1Char('/') + fsi_name;

            // Queue names are resolved in order, and the first one that is not found ends the
            // search. For a known queue followed by an unknown one, route holds the first, but the
            // entry is diverted and the partial route is not used.
            std::list<seans_::queue_ptr> route;
            bool any = false;
            bool unknown = false;
            for (const pugi::xpath_node& next : entry.select_nodes(q.next_queue)) {
                if (stop_requested())
                    break;
                any = true;
                const pugi::xml_attribute queue_name = next.node().attribute("name");
                // A missing name attribute gives a null queue, which matches how save_entry writes
                // a null queue.
                const seans_::queue_ptr queue =
                    queue_name ? queue_named(utf8(queue_name.value())) : nullptr;
                if (!queue) {
                    unknown = true;
                    break;
                }
                route.push_back(queue);
            }
            // If an unknown queue was already found, the entry will be diverted whatever the rest
            // of its route says, so that case goes on despite the stop.
            if (stop_requested() && !unknown)
                break;  // the route may be incomplete: the entry stays whole
            // The two cases go to different outputs: E_Separator for an unknown queue,
            // E_FirstQueue for an entry with no queues.
            if (unknown || !any) {
                // An entry whose session could be neither moved nor held stays listed.
                if (divert_found(unknown ? process_as_queue_::E_Separator
                                         : process_as_queue_::E_FirstQueue,
                                 fsi_path) == found_outcome::left)
                    ++left;
                else
                    done.push_back(entry);
                continue;
            }
            // Set when the session could be neither resumed nor diverted. The entry then remains
            // listed instead of going to done.
            bool stays = false;
            if (add_previous_seans(fsi_path, prev_queue, route, return_code, &stays))
                ++loaded;
            if (stays)
                ++left;
            else
                done.push_back(entry);
        }
    }
    // Tested before left, because after a stop the unvisited entries must be kept even if none of
    // the visited ones was left behind. The leftover set here makes save_archive rewrite the file.
    if (stop_requested()) {
        // The file stays as it is until the stop's save writes it again.
        keep_unvisited(doc, done);
        return;
    }
    // If entries were left, the file stays on disk and they are also kept in leftover for the next
    // save. Otherwise the file is removed, since a second load would resume the same sessions
    // again.
    if (left > 0)
        keep_unvisited(doc, done);
    else
        remove_archive_file();
    if (visited > 0)
        log(mt_information, tr("В архив загружено сеансов от предыдущей сессии: %1").arg(loaded));
}

void seans_keeper::remove_archive_file()
{
    const QString path = archive_file_path();
    const int e = platform::remove_file(native(path).constData());
    // ENOENT means the file is already gone, which is the wanted result.
    if (e != 0 && e != ENOENT) {
        log(mt_error, tr("Ошибка удаления файла информации о необработанных сеансах. Файл: %1. "
                         "Код ошибки: %2, описание ошибки: %3")
                          .arg(path)
                          .arg(e)
                          .arg(platform::error_text(e)));
    }
}

// Drops what the load has done with and keeps the rest for the save.
void seans_keeper::keep_unvisited(pugi::xml_document& doc, const std::vector<pugi::xml_node>& visited)
{
    // The list may hold both SubArchiv and FSIObject nodes. The load skips the entries of a
    // SubArchiv it adds, so no node here lies inside another one that was removed before it.
    for (const pugi::xml_node& n : visited)
        n.parent().remove_child(n);
    pugi::xml_node archiv = doc.select_node(queries().archiv).node();
    // Drops slots left without entries. The next sibling is read first because remove_child
    // destroys the node.
    for (pugi::xml_node sub = archiv.child("SubArchiv"); sub;) {
        const pugi::xml_node next = sub.next_sibling("SubArchiv");
        if (!sub.child("FSIObject"))
            archiv.remove_child(sub);
        sub = next;
    }
    // Makes a full copy, since doc belongs to the load and ends with it. leftover is replaced as
    // the last step, so an exception before that leaves it as it was.
    auto kept = std::make_unique<pugi::xml_document>();
    kept->reset(doc);
    leftover = std::move(kept);
}

// An Archiv.xml that cannot be read is kept under a new name for inspection.
void seans_keeper::put_aside(const QString& path, const QString& reason)
{
    QString aside = path + QStringLiteral(".bad");
    // Starting with EEXIST lets the loop begin; any other result ends it. The names tried are
    // ".bad", then ".bad.1", ".bad.2" and so on, up to ".bad.999" on the thousandth attempt, so
    // files set aside earlier are kept.
    int e = EEXIST;
    for (int i = 1; i <= 1000 && e == EEXIST; ++i) {
        e = platform::move_noreplace(native(path).constData(), native(aside).constData());
        if (e == EEXIST)
            aside = path + QStringLiteral(".bad.%1").arg(i);
    }
    if (e == 0) {
        log(mt_error, tr("Файл информации о необработанных сеансах не может быть загружен: %1. "
                         "Файл: %2. Файл сохранен под именем %3")
                          .arg(reason, path, aside));
        return;
    }
    log(mt_error, tr("Файл информации о необработанных сеансах не может быть загружен: %1. "
                     "Файл: %2. Переименовать файл не удалось. Код ошибки: %3, описание ошибки: "
                     "%4")
                      .arg(reason, path)
                      .arg(e)
                      .arg(platform::error_text(e)));
}

// Exact, case-sensitive search that returns the first match and passes over entries without a
// queue. The load treats nullptr as an unknown queue.
seans_::queue_ptr seans_keeper::queue_named(const QString& name) const
{
    for (const queue_entry& q : queues) {
        if (q.queue && q.name == name)
            return q.queue;
    }
    return nullptr;
}

// ---- sessions of the last run whose diversion failed ----

seans_keeper::found_outcome seans_keeper::divert_found(std::size_t index, const QString& fsi_path,
                                                       seans_::seans_ptr s)
{
    // Tries the output first: output_done gives pushed, and a status other than output_kept gives
    // failed. With output_kept, or without an output, the session is to be held in its slot; if
    // that does not work either, it is left where it is.
    const output_ptr out = output_at(index);
    if (out) {
        const process_as_queue_::output_status r = out->push_seans(fsi_path);
        if (r == process_as_queue_::output_done)
            return found_outcome::pushed;
        if (r != process_as_queue_::output_kept)
            return found_outcome::failed;
    }
    QString description;
    try {
        // The load passes no session when the route is unusable, so a file session without a slot
        // is made here. Its shape records the reason: an empty route with kept_without_queue is
        // saved without next_queue and returns to E_FirstQueue, while a null queue is saved
        // without a name and returns to E_Separator.
        if (!s) {
            s = std::make_shared<seans_as_file_::seans_as_file>(fsi_path, -1, QString(), nullptr);
            // Listed so that the next load diverts it the same way.
            s->next_queues.clear();
            if (index == process_as_queue_::E_FirstQueue)
                s->kept_without_queue = true;
            else
                s->next_queues.push_back(nullptr);
        }
        if (keep_found(index, s))
            return found_outcome::held;
    } catch (const QString& text) {
        description = text;
    } catch (const std::exception& e) {
        description = what_text(e);
    } catch (...) {
        description = tr("неизвестное исключение");
    }
    // The description stays empty when keep_found simply returned false; it is filled only from an
    // exception.
    log(mt_error, tr("Сеанс не помещен в каталог ошибок и оставлен на прежнем месте. "
                     "Объект: %1%2")
                      .arg(fsi_path,
                           description.isEmpty() ? QString() : tr(". Описание: %1").arg(description)));
    return found_outcome::left;
}

// Derives the slot number from the folder that holds the file, or returns -1. The folder name must
// be a number from 0 to subdir_count - 1, spelled as slot_name spells it, and the folder must lie
// directly in rootdir/Archiv. A folder of the same name elsewhere gives -1.
std::int32_t seans_keeper::slot_holding(const QString& path) const
{
    const QFileInfo folder(QFileInfo(path).absolutePath());
    bool number = false;
    const int n = folder.fileName().toInt(&number);
    if (!number || n < 0 || n >= static_cast<int>(subdir_count) ||
        dir_keeper_::dir_keeper::slot_name(n) != folder.fileName())
        return -1;
    const QString expected = rootdir + QStringLiteral("/Archiv/") + folder.fileName();
    return same_path(folder.absoluteFilePath(), QFileInfo(expected).absoluteFilePath()) ? n : -1;
}

bool seans_keeper::keep_found(std::size_t index, const seans_::seans_ptr& s)
{
    const std::int32_t slot = slot_holding(s->get_fsi_path());
    // The atomic load gives this function its own reference, so the object stays alive here even
    // if archive is replaced meanwhile.
    const auto dirs = std::atomic_load(&archive);
    // The order matters: keep is called only with a valid slot and an existing object, and its
    // refusal means the session cannot be held.
    if (slot < 0 || !dirs || !dirs->keep(slot))
        return false;
    // The slot is recorded before hold is called, because save_entry refuses sessions whose subdir
    // is negative.
    s->subdir = slot;
    hold(output_at(index), s, after_divert::release);
    return true;
}

// ---- resuming one session ----

bool seans_keeper::add_previous_seans(const QString& fsi_path, const QString& prev_queue,
                                      const std::list<seans_::queue_ptr>& route,
                                      std::int32_t return_code, bool* left)
{
    // Tracks a slot this function has to give back; -1 means none. The handlers below pass it to
    // release_slot as it stands, so that method must accept -1.
    std::int32_t slot = -1;
    QString description;
    try {
        // The constructor receives the first queue of the route, which is why only the remaining
        // ones are appended below.
        auto s = std::make_shared<seans_as_file_::seans_as_file>(
            fsi_path, -1, prev_queue, route.empty() ? nullptr : route.front());
        s->return_code = return_code;
        QString folder;
        // Held after a failed diversion, it is listed with its whole route again.
        if (!route.empty())
            s->next_queues.insert(s->next_queues.end(), std::next(route.begin()), route.end());
        slot = reserve_slot(folder);
        // Without a free slot the session is not resumed but diverted through the output for
        // CR_COPY, with its file still at the old path.
        if (slot < 0) {
            if (divert_found(output_for(CR_COPY), fsi_path, s) == found_outcome::left && left)
                *left = true;
            return false;
        }
        const QString fsi_folder = QFileInfo(fsi_path).absolutePath() + QLatin1Char('/');
        // The reserved slot may be the very folder the file already lies in. Then there is nothing
        // to move and the session is only checked.
        const std::int32_t result =
            same_path(fsi_folder, folder) ? check_integrity(s) : move_into_slot(s, slot, folder);
        // The slot is given back before the diversion, and slot is reset so that an exception from
        // divert_found does not release it a second time.
        if (result != CR_DONE) {
            release_slot(slot);
            slot = -1;
            if (divert_found(output_for(result), fsi_path, s) == found_outcome::left && left)
                *left = true;
            return false;
        }
        // folder is joined directly with the file name, so reserve_slot must return it with a
        // trailing slash.
        s->set_fsi_path(folder + QFileInfo(fsi_path).fileName());
        s->subdir = slot;
        // From here on an exception, for instance from hand_over, must not release the slot under
        // a session that already uses it.
        slot = -1;  // the session owns the slot now
        // Counted once the session has its slot, so the count rises even when hand_over returns
        // false.
        ++stat_added;
        return hand_over(s);
    } catch (const QString& text) {
        description = text;
    } catch (const std::exception& e) {
        description = what_text(e);
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при попытке добавить сеанс в архив. Объект: %1. "
                           "Контекст: 4")
                            .arg(fsi_path));
        release_slot(slot);
        return false;
    }
    log(mt_warning, tr("Исключение при попытке добавить сеанс в архив. Объект: %1. Описание: %2. "
                       "Контекст: 4")
                        .arg(fsi_path, description));
    release_slot(slot);
    return false;
}

}  // namespace seans_keeper_
