// The archive's input thread and delete thread.
#include "sessions/seans_keeper.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_ops.h"
#include "sessions/name_validator.h"
#include "sessions/seans_as_memory.h"

#include <QFile>
#include <QFileInfo>

#include <exception>
#include <iterator>
#include <set>
#include <string>


namespace seans_keeper_ {

using seans_as_memory_::seans_as_memory;

namespace {

QString what_text(const std::exception& e)
{
    return QString::fromLocal8Bit(e.what());
}

// The copy stops at the smaller of len and the buffer's own size, so a recorded length that is too
// long does not read past the block. The length is passed on, so the bytes need no closing zero.
// buf must not be null.
QString buffer_text(const mem_buf_list_::mem_buf_ptr& buf, std::uint32_t len)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(buf->data()),
                             static_cast<int>(std::min(len, buf->size())));
}

bool is_free(const mem_buf_list_::mem_buf_ptr& buf)
{
    return !buf || buf->state() == mem_buf_list_::MB_FREE;
}

void remove_file(const QString& path)
{
    platform::remove_file(QFile::encodeName(path).constData());
}

// A process that has ended but is not yet reaped still has its /proc entry, in state Z.
bool process_has_ended(std::int32_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;  // cannot be opened: nothing known
    const QByteArray text = stat.readAll();
    // The line has the form pid (name) state, and the name may itself hold spaces and brackets, so
    // the last ')' is the one that ends it. In "812 (a) b) Z 1" that is index 9, and the state
    // letter stands two further on, at 11.
    const int close = text.lastIndexOf(')');
    if (close < 0 || close + 2 >= text.size())
        return false;
    const char state = text.at(close + 2);
    return state == 'Z' || state == 'X';
}

// Pid 0 stands for no handler: while ended_pid is 0, no session matches and none is skipped on its
// account.
bool is_memory_of(const seans_::seans_ptr& s, std::int32_t pid)
{
    return pid != 0 && s->kind == seans_::SK_MEMORY && s->get_handler_pid() == pid;
}

}  // namespace

// ---- input thread ----

std::int64_t seans_keeper::queued_total() const
{
    std::int64_t total = 0;
    for (const queue_entry& q : queues) {
        if (q.input_size)
            total += q.input_size->load();
    }
    return total;
}

// last_check and reference belong to input_thread and carry over from call to call. The time is
// renewed at each check that gets past the period, the reference only when should_trim says yes,
// so a total is compared with the one at the last trim (at first, at thread start) and not at the
// last look.
void seans_keeper::trim_check(std::uint64_t& last_check, std::int64_t& reference)
{
    const std::uint64_t now = platform::tick_ms();
    if (now - last_check <= trim_period_ms)
        return;
    const std::int64_t total = queued_total();
    if (should_trim(total, reference)) {
        if (buf_list)
            buf_list->trim();
        reference = total;
    }
    last_check = now;
}

std::vector<seans_::seans_ptr> seans_keeper::take_batch()
{
    std::vector<seans_::seans_ptr> batch;
    std::lock_guard<std::mutex> guard(input_lock);
    while (!archive_input_queue.empty() && is_memory_of(archive_input_queue.front(), ended_pid)) {
        archive_input_queue.pop_front();
        // Sessions dropped here never join a batch, so they are counted out one by one; those in a
        // batch stay in stat_in_input until input_thread has worked through them and subtracts the
        // batch size.
        --stat_in_input;
    }
    while (!archive_input_queue.empty() && batch.size() < batch_size) {
        batch.push_back(archive_input_queue.front());
        archive_input_queue.pop_front();
    }
    return batch;
}

// Returns true when the session lies in its slot and has yet to be handed over; false means it has
// already gone to divert_or_keep and the caller has nothing more to do with it. object is filled
// before the move, so that a throw there leaves fail_one a name to log.
bool seans_keeper::work_one(const seans_::seans_ptr& s, QString& object)
{
    s->load();
    // Reached only when load() did not throw, so the mark left by note_ended_handler lasts at most
    // until the next session that loads. Up to then, memory sessions of that pid are skipped
    // without a load.
    ended_pid = 0;
    QString folder;
    std::int32_t slot = reserve_slot(folder);
    if (slot < 0) {
        divert_or_keep(output_at(output_for(CR_COPY)), s, after_divert::none);
        return false;
    }
    try {
        object = folder + QFileInfo(s->get_fsi_path()).fileName();
        const std::int32_t result = move_into_slot(s, slot, folder);
        object = folder + QFileInfo(s->get_fsi_path()).fileName();
        if (result != CR_DONE) {
            // The move took back what it had moved: nothing of the session is in the slot.
            release_slot(slot);
            // With -1 here, a throw from the diversion makes the catch below pass -1 and not the
            // number of a slot already given back, which another session could have reserved by
            // then.
            slot = -1;
            divert_or_keep(output_at(output_for(result)), s, after_divert::none);
            return false;
        }
        s->set_fsi_path(folder + QFileInfo(s->get_fsi_path()).fileName());
        s->set_dir(folder);
        s->subdir = slot;
        return true;
    } catch (...) {
        release_slot(slot);
        throw;
    }
}

// Takes a session that work_one gave up by throwing. An empty object means the failure came before
// a target path was formed, in load() or reserve_slot(), so the session's own path is logged
// instead; a null description picks the message for an unknown exception.
void seans_keeper::fail_one(const seans_::seans_ptr& s, const QString& object,
                            const QString* description)
{
    const QString name = object.isEmpty() ? s->get_fsi_path() : object;
    if (description)
        log(mt_warning, tr("Исключение при попытке добавить в архив сеанс. Объект: %1. Описание: %2")
                            .arg(name, *description));
    else
        log(mt_warning, tr("Неизвестное исключение при попытке добавить в архив сеанс. Объект: %1")
                            .arg(name));
    // Deleted only once its diversion is done: a failed one keeps the session.
    if (s->parse_result.status == pugi::status_file_not_found)
        put_to_delete(s);
    else
        divert_or_keep(output_at(s->parse_result.status == pugi::status_ok
                                     ? process_as_queue_::E_Copy
                                     : process_as_queue_::E_XML),
                       s, after_divert::remove);
    // The failure may mean that the handler is gone. Finding that out here lets the rest of its
    // sessions be skipped instead of failing one by one.
    if (s->kind == seans_::SK_MEMORY && !s->external)
        note_ended_handler(s);
}

// Pids up to 1 are passed over: 0 is the mark for no handler and 1 is the init process. A handler
// whose /proc entry cannot be opened is not noted either, as process_has_ended then answers false.
void seans_keeper::note_ended_handler(const seans_::seans_ptr& s)
{
    const std::int32_t pid = s->get_handler_pid();
    if (pid > 1 && process_has_ended(pid))
        ended_pid = pid;
}

// Each pass trims if that is due, takes batches until the queue is empty, then sleeps. The stop
// flag is looked at between batches, so a batch once taken is normally worked through to its end.
// Exceptions are caught around one session's work, around one hand-over and around the whole pass,
// so that one bad session does not cost the others their turn.
void seans_keeper::input_thread(int)
{
    std::uint64_t last_check = platform::tick_ms();
    std::int64_t reference = queued_total();
    QString object;
    while (!input_stop.load()) {
        try {
            trim_check(last_check, reference);
            while (!input_stop.load()) {
                const std::vector<seans_::seans_ptr> batch = take_batch();
                if (batch.empty())
                    break;
                std::vector<seans_::seans_ptr> kept;
                for (const seans_::seans_ptr& s : batch) {
                    // Asked again because an earlier session of this same batch may have set
                    // ended_pid after take_batch chose the sessions. With five from one handler,
                    // if the first fails and the handler is found ended, the other four go
                    // straight to put_to_delete.
                    if (is_memory_of(s, ended_pid)) {
                        put_to_delete(s);
                        continue;
                    }
                    object.clear();
                    try {
                        if (work_one(s, object))
                            kept.push_back(s);
                    } catch (const QString& text) {
                        fail_one(s, object, &text);
                    } catch (const std::exception& e) {
                        const QString text = what_text(e);
                        fail_one(s, object, &text);
                    } catch (...) {
                        fail_one(s, object, nullptr);
                    }
                }
                stat_in_input -= static_cast<std::uint32_t>(batch.size());
                for (const seans_::seans_ptr& s : kept) {
                    object = s->get_fsi_path();
                    try {
                        hand_over(s);
                    } catch (const std::exception& e) {
                        log(mt_warning, tr("Исключение во входном потоке архива. Объект: %1. "
                                           "Описание: %2")
                                            .arg(object, what_text(e)));
                    } catch (...) {
                        log(mt_warning, tr("Неизвестное исключение во входном потоке архива. "
                                           "Объект: %1")
                                            .arg(object));
                    }
                }
            }
        } catch (const std::exception& e) {
            log(mt_warning, tr("Исключение во входном потоке архива. Объект: %1. Описание: %2")
                                .arg(object, what_text(e)));
        } catch (...) {
            log(mt_warning,
                tr("Неизвестное исключение во входном потоке архива. Объект: %1").arg(object));
        }
        std::unique_lock<std::mutex> guard(input_lock);
        // The condition is tested before sleeping, so a session queued just before the lock was
        // taken is not missed. The time limit also brings an idle thread back to trim_check.
        input_wake.wait_for(guard, std::chrono::milliseconds(idle_ms), [this] {
            return input_stop.load() != 0 || !archive_input_queue.empty();
        });
    }
    drain_input();
}

// ---- input thread at stop ----

bool seans_keeper::content_in_handler(const seans_::seans& s)
{
    const auto* m = dynamic_cast<const seans_as_memory*>(&s);
    if (!m)
        return false;
    if (m->fsi_flags & seans_as_memory_::FF_IN_HANDLER)
        return true;
    // The stated count is cut to the size of docs, so a count that is too large does not run past
    // the end. An entry with id length 0 is ignored whatever its flags say; one other entry still
    // in the handler is enough for drain_one to give up the whole session.
    const std::size_t n = std::min<std::size_t>(m->doc_array_size, m->docs.size());
    for (std::size_t i = 0; i < n; ++i) {
        const seans_as_memory_::DOC& d = m->docs[i];
        if (d.doc_id_len != 0 && (d.doc_flags & seans_as_memory_::DF_IN_HANDLER))
            return true;
    }
    return false;
}

// At the stop nothing is tried again: a session whose diversion moved nothing stays whole
// where it came from (a memory session's content ends with the process); logged.
bool seans_keeper::divert_at_stop(const seans_::seans_ptr& s, std::size_t index)
{
    const bool memory = s->kind == seans_::SK_MEMORY;
    const output_ptr out = output_at(index);
    if (out) {
        const process_as_queue_::output_status r =
            memory ? out->push_seans(s) : out->push_seans(s->get_fsi_path());
        // Every answer but output_kept ends here, and one that is neither kept nor done gives
        // false without the messages below. No output at all, or output_kept, falls through to the
        // log.
        if (r != process_as_queue_::output_kept)
            return r == process_as_queue_::output_done;
    }
    if (memory)
        log(mt_error, tr("Сеанс из памяти не помещен в каталог ошибок при остановке и не "
                         "сохранен. Объект: %1")
                          .arg(s->get_fsi_path()));
    else
        log(mt_error, tr("Сеанс не помещен в каталог ошибок при остановке и оставлен на прежнем "
                         "месте. Объект: %1")
                          .arg(s->get_fsi_path()));
    return false;
}

// The stop-time counterpart of work_one: it calls copy_seans where that one calls move_into_slot,
// and puts the session on unprocessed_list instead of leaving it to hand_over. Path, folder and
// slot number are set once the copy has succeeded.
bool seans_keeper::keep_at_stop(const seans_::seans_ptr& s, QString& object)
{
    s->load();
    QString folder;
    const std::int32_t slot = reserve_slot(folder);
    if (slot < 0) {
        divert_at_stop(s, output_for(CR_COPY));
        return false;
    }
    try {
        object = folder + QFileInfo(s->get_fsi_path()).fileName();
        const std::int32_t result = copy_seans(s, folder);
        if (result != CR_DONE) {
            release_slot(slot);
            divert_at_stop(s, output_for(result));
            return false;
        }
        s->set_fsi_path(folder + QFileInfo(s->get_fsi_path()).fileName());
        s->set_dir(folder);
        s->subdir = slot;
    } catch (...) {
        release_slot(slot);
        throw;
    }
    std::lock_guard<std::mutex> guard(unprocessed_lock);
    unprocessed_list.push_back(s);
    return true;
}

void seans_keeper::drain_one(const seans_::seans_ptr& s, std::size_t& lost_in_handler)
{
    if (content_in_handler(*s)) {
        // The handlers have closed: what still lies in their memory cannot be read.
        ++lost_in_handler;
        return;
    }
    QString object;
    QString description;
    try {
        keep_at_stop(s, object);
        return;
    } catch (const QString& text) {
        description = text;
    } catch (const std::exception& e) {
        description = what_text(e);
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при попытке добавить в архив сеанс. Объект: %1")
                            .arg(object.isEmpty() ? s->get_fsi_path() : object));
        if (divert_by_status(s))
            put_to_delete(s);
        return;
    }
    log(mt_warning, tr("Исключение при попытке добавить в архив сеанс. Объект: %1. Описание: %2")
                        .arg(object.isEmpty() ? s->get_fsi_path() : object, description));
    // Deletion depends on the answer of divert_by_status: on false the session is not queued for
    // it.
    if (divert_by_status(s))
        put_to_delete(s);
}

void seans_keeper::drain_input()
{
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> guard(input_lock);
        // The count serves the percentage alone: with 500 of 2000 taken the log shows 25. The loop
        // below ends on an empty queue and not at n, so a session queued during the drain is taken
        // too.
        n = archive_input_queue.size();
    }
    std::size_t taken = 0;
    std::size_t lost_in_handler = 0;
    std::uint64_t last_progress = platform::tick_ms();
    QString object;
    for (;;) {
        try {
            if (n >= progress_threshold && platform::tick_ms() - last_progress > progress_period_ms) {
                log(mt_information, tr("Загрузка сеансов из входной очереди в архив: %1%")
                                        .arg(taken * 100 / n));
                last_progress = platform::tick_ms();
            }
            seans_::seans_ptr s;
            {
                // The lock covers the removal alone; held through drain_one, it would keep other
                // threads off the queue while a session is loaded and copied.
                std::lock_guard<std::mutex> guard(input_lock);
                if (archive_input_queue.empty())
                    break;
                s = archive_input_queue.front();
                archive_input_queue.pop_front();
                --stat_in_input;
            }
            ++taken;
            object = s->get_fsi_path();
            drain_one(s, lost_in_handler);
        } catch (const std::exception& e) {
            log(mt_warning, tr("Исключение во входном потоке архива. Объект: %1. Описание: %2")
                                .arg(object, what_text(e)));
        } catch (...) {
            log(mt_warning, tr("Неизвестное исключение во входном потоке архива при обработке "
                               "сеанса %1")
                                .arg(object));
        }
    }
    if (lost_in_handler != 0)
        log(mt_warning, tr("При остановке не сохранены сеансы входной очереди архива, содержимое "
                           "которых осталось в памяти обработчиков: %1")
                            .arg(lost_in_handler));
}

// ---- delete thread ----

bool seans_keeper::wait_for_deletions()
{
    // False means stop, true means look again: either something is queued or two waits of idle_ms
    // have passed. Coming back with nothing lets delete_thread check whether retry_held is due.
    std::unique_lock<std::mutex> guard(deletion_lock);
    for (int i = 0; i < 2; ++i) {
        if (stopped.load())
            return false;
        if (deletion_wake.wait_for(guard, std::chrono::milliseconds(idle_ms), [this] {
                return stopped.load() || !deletion_queue.empty();
            }))
            return !stopped.load();
    }
    return !stopped.load();
}

void seans_keeper::delete_memory(seans_as_memory& m)
{
    const std::size_t n = std::min<std::size_t>(m.doc_array_size, m.docs.size());
    // Three limits apply: with a stated count of 5, 4 docs and 3 buffers, entries 0 to 2 are
    // handled.
    for (std::size_t i = 0; i < n && i < m.doc_bufs.size(); ++i) {
        const seans_as_memory_::DOC& d = m.docs[i];
        // Without these flags the buffer holds the path of a file. With one of them it does not,
        // and taking its bytes for a path could name a wrong file to remove.
        if (d.doc_flags & (seans_as_memory_::DF_CONTENT | seans_as_memory_::DF_IN_HANDLER))
            continue;
        if (d.doc_id_len == 0)
            continue;
        if (is_free(m.doc_bufs[i])) {
            log(mt_warning, tr("Ошибка при удалении файла. Буфер с путем к файлу пуст"));
            continue;
        }
        remove_file(buffer_text(m.doc_bufs[i], d.doc_id_len));
    }
    if (m.fsi_flags & (seans_as_memory_::FF_TEXT | seans_as_memory_::FF_IN_HANDLER))
        return;
    if (is_free(m.fsi_buf)) {
        log(mt_warning, tr("Ошибка при удалении ФСИ. Буфер с путем к ФСИ пуст"));
        return;
    }
    remove_file(buffer_text(m.fsi_buf, m.fsi_id_len));
}

void seans_keeper::delete_file_session(const seans_::seans_ptr& s)
{
    const QString fsi_path = s->get_fsi_path();
    // Its destructor removes the FSI when the method ends: after the documents on the usual way
    // out, and also when load() throws. An FSI that cannot be loaded thus goes too, while its
    // documents, whose names are then unknown, stay.
    struct fsi_remover {
        QString path;
        ~fsi_remover() { remove_file(path); }
    } remover{fsi_path};
    s->load();
    const QByteArray folder = QFile::encodeName(seans_::folder_of(fsi_path) + QLatin1Char('/'));
    for (const QString& name : s->document_file_names()) {
        // A name that leaves the session's folder, or reaches through a link, is never removed.
        if (name_validator_::is_safe_relative_path(name))
            platform::remove_beneath(folder.constData(), QFile::encodeName(name).constData());
    }
}

void seans_keeper::delete_one(const seans_::seans_ptr& s)
{
    try {
        if (auto* m = dynamic_cast<seans_as_memory*>(s.get()))
            delete_memory(*m);
        else
            delete_file_session(s);
    } catch (const QString& text) {
        log(mt_information, tr("Исключение при попытке удалить сеанс. Описание: %1. Объект: %2")
                                .arg(text, s->get_fsi_path()));
    } catch (const std::exception& e) {
        log(mt_information, tr("Исключение при попытке удалить сеанс. Описание: %1. Объект: %2")
                                .arg(what_text(e), s->get_fsi_path()));
    } catch (...) {
        log(mt_information,
            tr("Неизвестное исключение при попытке удалить сеанс. Объект: %1").arg(s->get_fsi_path()));
    }
    // Reached after a logged failure as well, so a failed deletion does not hold the slot. It
    // comes last so that the slot cannot go to a new session while the old files are still being
    // removed.
    release_slot(s->subdir);
}

// Moves list nodes instead of copying them and keeps the queue's order. What exceeds sync_round
// waits for a later round: were the limit 100, a queue of 250 would go as 100, 100 and 50.
void seans_keeper::take_round(std::list<seans_::seans_ptr>& round)
{
    std::lock_guard<std::mutex> guard(deletion_lock);
    if (deletion_queue.size() <= sync_round) {
        round.splice(round.end(), deletion_queue);
        return;
    }
    auto end = deletion_queue.begin();
    std::advance(end, sync_round);
    round.splice(round.end(), deletion_queue, deletion_queue.begin(), end);
}

// The output copies of the round's sessions are put on disk together: one syncfs of each
// filesystem costs one device flush where a sync of each file costs one apiece. When that
// fails the sessions with copies keep their archive files and their slots.
void seans_keeper::sync_copies(std::list<seans_::seans_ptr>& round)
{
    std::vector<std::string> files;
    std::set<std::string> folders;
    for (const seans_::seans_ptr& s : round) {
        for (const QByteArray& file : s->copy_files) {
            files.emplace_back(file.constData(), static_cast<std::size_t>(file.size()));
            // The folder, and its parent where the folder may be new (a numbered slot).
            const int slash = file.lastIndexOf('/');
            // For "/out/3/a.xml" slash is 6 and up is 4, which gives "/out/3" and "/out". For
            // "/out/a.xml" up is 0, so the root is left out. The set keeps a folder shared by many
            // files once.
            if (slash > 0)
                folders.emplace(file.constData(), static_cast<std::size_t>(slash));
            const int up = slash > 0 ? file.lastIndexOf('/', slash - 1) : -1;
            if (up > 0)
                folders.emplace(file.constData(), static_cast<std::size_t>(up));
        }
    }
    if (files.empty())
        return;
    std::string failed;
    const int e = platform::sync_by_filesystem(files, {folders.begin(), folders.end()}, failed);
    if (e == 0)
        return;
    log(mt_error, tr("Ошибка при сохранении на диск копий сеансов. Объект: %1. Код ошибки: %2, "
                     "описание ошибки: %3. Сеансы оставлены в архиве")
                      .arg(QFile::decodeName(failed.c_str()))
                      .arg(e)
                      .arg(platform::error_text(e)));
    for (auto it = round.begin(); it != round.end();) {
        // A session without copies does not depend on the sync, so it stays in the round and is
        // deleted even after a failure.
        if ((*it)->copy_files.empty()) {
            ++it;
            continue;
        }
        --stat_in_delete;
        ++stat_deleted;
        it = round.erase(it);
    }
}

// batch must not be empty, as its front is read at once. The front session's wait, measured before
// deletion begins, is charged to the whole batch: with a tick of 1000, a time of 1500 and three
// sessions, the total grows by 1500 and the maximum is at least 500.
void seans_keeper::delete_batch(const std::vector<seans_::seans_ptr>& batch, QString& last)
{
    const std::uint64_t now = platform::tick_ms();
    const std::uint64_t first = batch.front()->tick.load();
    // A tick later than now gives 0; the unsigned subtraction would otherwise wrap to a huge wait.
    const std::uint64_t wait = now > first ? now - first : 0;
    for (const seans_::seans_ptr& s : batch) {
        last = s->get_fsi_path();
        delete_one(s);
    }
    const auto k = static_cast<std::uint32_t>(batch.size());
    stat_in_delete -= k;
    stat_deleted += k;
    if (wait > stat_delete_max_ms.load())
        stat_delete_max_ms = wait;
    stat_delete_total_ms += wait * k;
}

// Takes what waits for deletion, syncs the filesystems its copies lie on, then deletes it
// in batches; a stop leaves the rest undeleted.
void seans_keeper::delete_thread()
{
    QString last;
    // Outlives one pass of the loop: a pass deletes at most one batch from it, so the stop flag
    // and the retry time are looked at between batches, and a new round is taken when this one is
    // used up.
    std::list<seans_::seans_ptr> round;
    std::uint64_t last_retry = platform::tick_ms();
    while (!stopped.load()) {
        try {
            if (platform::tick_ms() - last_retry >= retry_period_ms) {
                retry_held();
                last_retry = platform::tick_ms();
            }
            if (round.empty()) {
                take_round(round);
                if (round.empty()) {
                    if (!wait_for_deletions())
                        break;
                    continue;
                }
                // Placed before the first batch: deletion takes away the archive's own files,
                // after which a power cut could lose a copy not yet on disk.
                sync_copies(round);
            }
            std::vector<seans_::seans_ptr> batch;
            while (!round.empty() && batch.size() < batch_size) {
                batch.push_back(round.front());
                round.pop_front();
            }
            if (!batch.empty())
                delete_batch(batch, last);
        } catch (const std::exception& e) {
            log(mt_warning, tr("Исключение в потоке удаления сеансов из архива. Объект: %1. "
                               "Описание: %2")
                                .arg(last, what_text(e)));
        } catch (...) {
            log(mt_warning,
                tr("Неизвестное исключение в потоке удаления сеансов из архива. Объект: %1")
                    .arg(last));
        }
    }
}

}  // namespace seans_keeper_
