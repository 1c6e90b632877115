/*
 * Takes sessions into an archive of numbered slots on disk, passes them to their first processing
 * queue and sees them out again, to deletion or to an error directory. Synchronous intake reserves
 * a slot, moves the files in, names the slot on the session and hands it over; entries that must
 * wait for a disk sync are handed over in rounds, in their order. Asynchronous intake only queues
 * sessions for the input thread. A session that its error directory does not take is held,
 * retried, and at the stop kept for Archiv.xml. The stop sets stopped first, and later steps rely
 * on that.
 */
#include "sessions/seans_keeper.h"

#include "core/process_as_queue_basic.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "sessions/dir_keeper.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"

#include <QFile>
#include <QFileInfo>

#include <exception>
#include <stdexcept>

namespace seans_keeper_ {

namespace {

// Reads what() as text in the system's local 8-bit encoding; bytes in another encoding would be
// garbled in the log.
QString what_text(const std::exception& e)
{
    return QString::fromLocal8Bit(e.what());
}

// A descriptor of a folder for the time of one intake; -1 when it does not open.
struct archive_descriptor {
    // fd is already -1 when the body runs, through its member initializer. Zero from open_read
    // means success; after any other result fd is set to -1 again, whatever the call left in it.
    explicit archive_descriptor(const QString& folder)
    {
        if (platform::open_read(QFile::encodeName(folder).constData(), fd) != 0)
            fd = -1;
    }
    ~archive_descriptor() { platform::close_file(fd); }
    // The destructor closes fd, so a copy would close the same descriptor twice.
    archive_descriptor(const archive_descriptor&) = delete;
    archive_descriptor& operator=(const archive_descriptor&) = delete;
    int fd = -1;
};

}  // namespace

// Prepares the archive before any thread starts, so neither thread sees it half loaded. The
// members take their values from o by move; what is still read from o afterwards must be a field
// that was not moved.
seans_keeper::seans_keeper(message_keeper_::message_keeper_ptr messages_, seans_keeper_options o)
    : messages(std::move(messages_)),
      queues(std::move(o.queues)),
      rootdir(std::move(o.rootdir)),
      seans_per_subdir(o.countseansarchivsubdir),
      special_outputs(std::move(o.special_outputs)),
      dont_save_on_exit(o.dont_save_on_exit),
      stopping(o.stopping)
{
    dir_keeper_::dir_keeper_options d;
    d.path = rootdir + QStringLiteral("/Archiv");
    d.archive_mode = true;
    d.subdir_count = subdir_count;
    d.seans_per_subdir = static_cast<std::int32_t>(seans_per_subdir);
    // The setting that skips saving at the stop also empties the archive at the start, so the two
    // runs agree that nothing is carried over.
    d.clear_at_start = dont_save_on_exit;
    // A cleared archive holds nothing of the last run to recover.
    const bool unclean = running_mark_found() && !dont_save_on_exit;
    archive = std::make_shared<dir_keeper_::dir_keeper>(messages, std::move(d));
    {
        // The order matters: recovery comes before the load, and the mark is written only after
        // the old one was looked for above. Written earlier, it would make every start look like
        // one after an unclean end.
        std::lock_guard<std::mutex> guard(save_load_lock);
        if (unclean)
            recover_unclean_end();
        write_running_mark();
        load_archive();
    }
    // When a constructor throws, the destructor does not run, and destroying a std::thread that is
    // still joinable ends the process. So a failure after the first thread has started must join
    // it before the exception goes on.
    try {
        deleter = std::thread(&seans_keeper::delete_thread, this);
        buf_list = std::make_shared<mem_buf_list_::mem_buf_list>(o.pool_counts);
        // The process-wide pool and log store are set before the input thread starts, so that
        // thread cannot find them unset.
        publish_buf_list(buf_list);
        publish_messages(messages);
        input = std::thread(&seans_keeper::input_thread, this, 0);
    } catch (...) {
        stop_threads();
        throw;
    }
    // A stop requested meanwhile is left to the owner: sessions resumed from Archiv.xml
    // wait in their queues, which give them back to this keeper when they close.
}

// Builds a keeper without an archive or threads. With stopped set, add_seans queues nothing; with
// stop_done set, stop() returns at once.
seans_keeper::seans_keeper(message_keeper_::message_keeper_ptr messages_)
    : messages(std::move(messages_)), stopped(true), stop_done(true)
{
}

// An exception leaving a destructor would end the process. If stop() fails halfway, stop_threads()
// still joins the threads that remain.
seans_keeper::~seans_keeper()
{
    try {
        stop();
    } catch (...) {
        stop_threads();
    }
}

// Replaces the pointer for the whole process, so the last keeper to publish wins. The assignment
// takes no lock: call it before other threads read the pointer.
void seans_keeper::publish_buf_list(std::shared_ptr<mem_buf_list_::mem_buf_list> list)
{
    seans_as_memory_::shared_buf_list = std::move(list);
}

void seans_keeper::publish_messages(message_keeper_::message_keeper_ptr messages_)
{
    seans_as_memory_::shared_messages = std::move(messages_);
}

// Without a message store the text is dropped, so callers need not check for one.
void seans_keeper::log(std::int32_t type, const QString& text) const
{
    if (messages)
        messages->add(type, text);
}

// ---- intake ----

void seans_keeper::add_seans(const seans_::seans_ptr& the_s)
{
    if (!the_s)
        throw std::invalid_argument("the_s");
    try {
        if (stopped.load())
            return;
        // While shaping is on, the session goes straight to the deletion queue and takes no slot.
        if (shaping.load()) {
            put_to_delete(the_s);
            ++stat_shaping_dropped;
            return;
        }
        {
            std::lock_guard<std::mutex> guard(input_lock);
            // Checked under the lock: the stop's drain sees every session queued before it.
            if (stopped.load())
                return;
            ++stat_added;
            ++stat_in_input;
            archive_input_queue.push_back(the_s);
        }
        // Sent after the lock is released, so the woken thread does not at once block on
        // input_lock.
        input_wake.notify_one();
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при попытке добавить сеанс в архив. Объект: %1. Описание: "
                           "%2. Контекст: 3")
                            .arg(the_s->get_fsi_path(), what_text(e)));
    } catch (...) {
        log(mt_warning,
            tr("Неизвестное исключение при попытке добавить сеанс в архив. Объект: %1. Контекст: 3")
                .arg(the_s->get_fsi_path()));
    }
}

// A batch of one path without a stop flag. The callback writes to a local variable, so it must not
// be called after the batch has returned.
bool seans_keeper::add_seans_sync(const QString& path_to_fsi, const QString& prev_queue,
                                  seans_::queue_ptr next_queue_)
{
    bool accepted = false;
    add_seans_batch({path_to_fsi}, prev_queue, next_queue_, nullptr,
                    [&accepted](std::size_t, bool a) { accepted = a; });
    return accepted;
}

// Returns how many paths were taken up; this is less than paths.size() only when the stop flag was
// raised, and the remaining paths are then untouched. An empty path or a null queue throws before
// anything is moved.
std::size_t seans_keeper::add_seans_batch(const std::vector<QString>& paths, const QString& prev_queue,
                                          seans_::queue_ptr next_queue_, const std::atomic<bool>* stop,
                                          const intake_done& done)
{
    for (const QString& path : paths)
        if (path.isEmpty())
            throw std::invalid_argument("path_to_fsi.size()");
    if (!next_queue_)
        throw std::invalid_argument("next_queue_");
    // Opened before any copy: the sync reports every writeback error of the copies.
    const archive_descriptor since(rootdir);
    std::vector<intake_entry> waiting;
    std::vector<std::size_t> indexes;
    std::uint64_t first_waits = 0;
    std::size_t taken = 0;
    // The flag is read between paths only, so a path once begun is carried through or put into the
    // waiting round.
    for (; taken < paths.size() && !(stop && stop->load()); ++taken) {
        intake_entry entry;
        bool accepted = false;
        // False means the path is already settled, and done is called for it at once. Results can
        // therefore come out of order: if path 0 waits and path 1 is diverted, done(1, false) can
        // come before the result for path 0.
        if (add_one(paths[taken], prev_queue, next_queue_, entry, accepted)) {
            // Handed over in their order: behind a waiting session, this one waits too.
            if (waiting.empty() && !entry.waits()) {
                accepted = finish_intake(entry);
            } else {
                // The round's clock starts with its first waiting entry. The age is tested only
                // when another entry joins; a round that gets no more entries is flushed after the
                // loop.
                if (waiting.empty())
                    first_waits = platform::tick_ms();
                waiting.push_back(std::move(entry));
                indexes.push_back(taken);
                if (waiting.size() >= intake_round ||
                    platform::tick_ms() - first_waits >= intake_round_ms)
                    sync_intake(waiting, indexes, done, since.fd);
                continue;
            }
        }
        if (done)
            done(taken, accepted);
    }
    // Without this last flush, a round below both limits would leave its sessions in their slots,
    // never handed over.
    if (!waiting.empty())
        sync_intake(waiting, indexes, done, since.fd);
    return taken;
}

// Turns every exception of the intake into a log line and a refusal, so one bad path does not end
// the batch. True means the session lies in the slot named by entry and still has to be handed
// over; on false, accepted holds the result.
bool seans_keeper::add_one(const QString& path_to_fsi, const QString& prev_queue,
                           seans_::queue_ptr next_queue_, intake_entry& entry, bool& accepted)
{
    accepted = false;
    if (stopped.load())
        return false;
    ++stat_added;
    try {
        return add_sync_work(path_to_fsi, prev_queue, next_queue_, entry, accepted);
    } catch (const QString& text) {
        log(mt_information, text);
    } catch (const std::exception& e) {
        log(mt_information, tr("Исключение при попытке добавить в архив сеанс. Объект: %1. "
                               "Описание: %2. Контекст: синхронное добавление")
                                .arg(QString(), what_text(e)));
    } catch (...) {
        log(mt_information, tr("Неизвестное исключение при попытке добавить в архив сеанс. "
                               "Объект: %1. Контекст: синхронное добавление")
                                .arg(QString()));
    }
    // The exception may have come before or after a slot was reserved; release_slot ignores a
    // negative number, so both cases end here.
    release_slot(entry.slot);
    entry.slot = -1;
    return false;
}

// True when the session was moved into a slot (entry says where); else it is settled.
bool seans_keeper::add_sync_work(const QString& path_to_fsi, const QString& prev_queue,
                                 seans_::queue_ptr next_queue_, intake_entry& entry, bool& accepted)
{
    auto s = std::make_shared<seans_as_file_::seans_as_file>(path_to_fsi, -1, prev_queue,
                                                             next_queue_);
    // Shaped sessions count as accepted although they are only deleted: the producer's input has
    // been dealt with. False tells the caller that there is nothing to hand over.
    if (shaping.load()) {
        put_to_delete(s);
        ++stat_shaping_dropped;
        accepted = true;
        return false;
    }
    // With no free slot, the session is sent to the copy error directory by its input path, as
    // nothing has been moved yet.
    entry.slot = reserve_slot(entry.folder);
    if (entry.slot < 0) {
        divert_path(path_to_fsi, CR_COPY);
        return false;
    }
    // entry.slot and entry.folder are passed by reference and may name another slot afterwards.
    // The release below must use the updated number, not the one first reserved.
    const std::int32_t result = move_into_slot(s, entry.slot, entry.folder, &entry.moved);
    if (result != CR_DONE) {
        // The move put back what it had moved: the session is whole in the input directory.
        divert_path(path_to_fsi, result);
        release_slot(entry.slot);
        entry.slot = -1;
        return false;
    }
    entry.path = path_to_fsi;
    entry.s = s;
    return true;
}

// The session names its slot and goes to its first queue.
bool seans_keeper::finish_intake(intake_entry& entry)
{
    // Joined without a separator, so folder must end with one.
    const QString object = entry.folder + QFileInfo(entry.path).fileName();
    try {
        entry.s->set_fsi_path(object);
        entry.s->set_dir(entry.folder);
        entry.s->subdir = entry.slot;
        // Cleared before hand_over, so that an exception from there does not release a slot the
        // session still occupies. An exception from the lines above still finds the number in
        // entry.slot and frees it.
        entry.slot = -1;  // the session owns the slot now
        return hand_over(entry.s);
    } catch (const QString& text) {
        log(mt_information, text);
    } catch (const std::exception& e) {
        log(mt_information, tr("Исключение при попытке добавить в архив сеанс. Объект: %1. "
                               "Описание: %2. Контекст: синхронное добавление")
                                .arg(object, what_text(e)));
    } catch (...) {
        log(mt_information, tr("Неизвестное исключение при попытке добавить в архив сеанс. "
                               "Объект: %1. Контекст: синхронное добавление")
                                .arg(object));
    }
    release_slot(entry.slot);
    entry.slot = -1;
    return false;
}

// Puts the session into the first of its queues. False means it had no usable queue and was
// diverted or held; the caller must not release its slot, because divert_unrouted settles that.
bool seans_keeper::hand_over(const seans_::seans_ptr& s)
{
    const QString path = s->get_fsi_path();
    if (s->next_queues.empty()) {
        log(mt_warning, tr("Список очередей обработки сеанса пуст. Объект: %1").arg(path));
        divert_unrouted(s);
        return false;
    }
    if (!s->next_queues.front()) {
        log(mt_warning, tr("Сеанс имеет очередь с нулевым адресом. Объект: %1").arg(path));
        divert_unrouted(s);
        return false;
    }
    s->next_queues.front()->in_first(s);
    return true;
}

// A session in its slot that no queue takes goes into E_Separator; until that is done it
// keeps its slot. Kept at the stop, it is written with a queue without a name, so that the
// next load diverts it again.
void seans_keeper::divert_unrouted(const seans_::seans_ptr& s)
{
    if (s->next_queues.empty())
        s->next_queues.push_back(nullptr);
    divert_or_keep(output_at(process_as_queue_::E_Separator), s, after_divert::release);
}

// ---- error directories ----

std::size_t seans_keeper::output_for(std::int32_t result)
{
    switch (result) {
    case CR_MISSING:
        return process_as_queue_::E_Integrity;
    case CR_COPY:
        return process_as_queue_::E_Copy;
    default:
        return process_as_queue_::E_XML;
    }
}

// Copies the entry out, so pushes run without outputs_lock. An index past the end gives a null
// output, as does any index once the stop has cleared the list.
output_ptr seans_keeper::output_at(std::size_t index) const
{
    std::lock_guard<std::mutex> guard(outputs_lock);
    return index < special_outputs.size() ? special_outputs[index] : output_ptr();
}

bool seans_keeper::push_to(std::size_t index, const QString& fsi_path)
{
    const output_ptr out = output_at(index);
    if (!out) {
        log(mt_error, tr("Каталог ошибок не задан: сеанс не перемещен. Объект: %1").arg(fsi_path));
        return false;
    }
    // Only a complete push counts here, while divert_or_keep takes every result except output_kept
    // as final.
    return out->push_seans(fsi_path) == process_as_queue_::output_done;
}

bool seans_keeper::divert_path(const QString& fsi_path, std::int32_t result)
{
    return push_to(output_for(result), fsi_path);
}

// At the stop. Status 0: parsed, the failure came later (E_Copy); 1: no FSI file, nothing
// to divert; anything else, the unloaded 4 included: E_XML.
bool seans_keeper::divert_by_status(const seans_::seans_ptr& s)
{
    switch (s->parse_result.status) {
    case pugi::status_ok:
        return divert_at_stop(s, process_as_queue_::E_Copy);
    case pugi::status_file_not_found:
        return true;
    default:
        return divert_at_stop(s, process_as_queue_::E_XML);
    }
}

// ---- diversions that must not lose the session ----

void seans_keeper::after_diversion(const seans_::seans_ptr& s, after_divert then)
{
    if (then == after_divert::release)
        release_subdir(s);
    else if (then == after_divert::remove)
        put_to_delete(s);
}

// True when the session is settled, false when it is held for another try. A missing output is
// treated like a push that moved nothing, so the session is held rather than lost.
bool seans_keeper::divert_or_keep(const output_ptr& out, const seans_::seans_ptr& s,
                                  after_divert then)
{
    if (!s)
        throw std::invalid_argument("the_s");
    // Only a push that moved nothing keeps the session; any other result is final.
    if (out && out->push_seans(s) != process_as_queue_::output_kept) {
        after_diversion(s, then);
        return true;
    }
    hold(out, s, then);
    return false;
}

void seans_keeper::hold(const output_ptr& out, const seans_::seans_ptr& s, after_divert then)
{
    {
        std::lock_guard<std::mutex> guard(held_lock);
        // Checked under held_lock. stop() sets stopped before it empties the list under this lock,
        // so a session is either added in time to be collected there or goes to the unprocessed
        // list directly.
        if (!stopped.load()) {
            log(mt_warning, tr("Сеанс не помещен в каталог ошибок и оставлен в архиве до "
                               "следующей попытки. Объект: %1")
                                .arg(s->get_fsi_path()));
            held.push_back({out, s, then});
            return;
        }
    }
    keep_for_archive_xml(s, then);
}

// At the stop: a session with a slot is kept for Archiv.xml; one without is moved into one
// first, or, when that fails too, left where it is (keep_at_stop says so).
void seans_keeper::keep_for_archive_xml(const seans_::seans_ptr& s, after_divert then)
{
    // Any follow-up other than none implies a slot, even if subdir is negative. Only a session
    // with subdir -1 and none, still in its input directory, has to be moved first.
    if (s->subdir >= 0 || then != after_divert::none) {
        put_unprocessed(s);
        return;
    }
    QString object;
    try {
        keep_at_stop(s, object);
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при попытке добавить в архив сеанс. "
                           "Объект: %1")
                            .arg(object.isEmpty() ? s->get_fsi_path() : object));
    }
}

std::size_t seans_keeper::held_diversions() const
{
    std::lock_guard<std::mutex> guard(held_lock);
    return held.size();
}

// On the delete thread: every held session is pushed once more.
void seans_keeper::retry_held()
{
    // Held during all the pushes, and the mutex is not recursive: nothing called from this loop
    // may reach hold() or held_diversions(), or the thread would block on itself.
    std::lock_guard<std::mutex> guard(held_lock);
    // Stops early once the stop begins; sessions not yet tried stay in the list for
    // keep_held_at_stop.
    for (auto it = held.begin(); it != held.end() && !stopped.load();) {
        if (!it->out || it->out->push_seans(it->s) == process_as_queue_::output_kept) {
            ++it;
            continue;
        }
        after_diversion(it->s, it->then);
        it = held.erase(it);
    }
}

// At the stop: the held sessions are kept for Archiv.xml; one without a slot is moved
// into one first.
void seans_keeper::keep_held_at_stop()
{
    // Swapped out so that the moves below run without held_lock.
    std::list<held_diversion> kept;
    {
        std::lock_guard<std::mutex> guard(held_lock);
        kept.swap(held);
    }
    for (const held_diversion& h : kept)
        keep_for_archive_xml(h.s, h.then);
}

// ---- slots ----

std::int32_t seans_keeper::reserve_slot(QString& folder)
{
    // The local pointer keeps the archive alive for this call even if stop() drops it meanwhile.
    // After that, -1 is returned, the same answer as for no free slot.
    const auto dirs = std::atomic_load(&archive);
    if (!dirs)
        return -1;
    return dirs->reserve(folder);
}

// Moves s into the reserved slot, or, while the slot already holds a file of one of its
// names (a producer that reuses names), into the next one reserved. slot and folder name
// the slot tried last, still reserved; a slot that takes no session is released here.
std::int32_t seans_keeper::move_into_slot(const seans_::seans_ptr& s, std::int32_t& slot,
                                          QString& folder, std::vector<moved_file>* keep)
{
    const std::int32_t first = slot;
    // Only a name clash leads to another slot; any other result, good or bad, returns at once.
    // Example: slot 4 clashes, 5 is reserved and 4 released; 5 clashes and the next one is 4
    // again, equal to first. The search has come round, so 4 is released, slot stays 5 for the
    // caller to release, and the result is CR_COPY.
    for (;;) {
        bool taken = false;
        const std::int32_t result = move_seans(s, folder, &taken, keep);
        if (!taken)
            return result;
        const auto dirs = std::atomic_load(&archive);
        QString next_folder;
        const std::int32_t next = dirs ? dirs->reserve_after(slot, next_folder) : -1;
        if (next < 0 || next == first) {
            if (next >= 0)
                release_slot(next);
            log(mt_warning, tr("Ошибка при копировании файла. Файл назначения уже существует. "
                               "Объект: %1. Файл назначения: %2")
                                .arg(s->get_fsi_path(), folder));
            return CR_COPY;
        }
        // The new slot is reserved before the old one is released, so slot always names a reserved
        // one.
        release_slot(slot);
        slot = next;
        folder = next_folder;
    }
}

void seans_keeper::release_slot(std::int32_t slot)
{
    if (slot < 0)
        return;
    if (const auto dirs = std::atomic_load(&archive))
        dirs->release(slot);
}

// ---- leaving the pipeline ----

void seans_keeper::put_to_delete(const seans_::seans_ptr& the_seans)
{
    if (!the_seans)
        throw std::invalid_argument("the_seans");
    try {
        the_seans->tick = platform::tick_ms();
        the_seans->return_count = 0;
        ++stat_to_delete;
        ++stat_in_delete;
        {
            std::lock_guard<std::mutex> guard(deletion_lock);
            deletion_queue.push_back(the_seans);
        }
        deletion_wake.notify_one();
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при попытке поместить сеанс в очередь на удаление. "
                           "Описание: %1. Объект: %2")
                            .arg(what_text(e), the_seans->get_fsi_path()));
    } catch (...) {
        log(mt_warning, tr("Неизвестное исключение при попытке поместить сеанс в очередь на "
                           "удаление. Объект: %1")
                            .arg(the_seans->get_fsi_path()));
    }
}

// subdir is not cleared here, so call this once per session: a second call could free a slot
// already given to another. After the stop begins it does nothing, and the slot stays reserved.
void seans_keeper::release_subdir(const seans_::seans_ptr& the_seans)
{
    if (!the_seans)
        throw std::invalid_argument("the_seans");
    if (stopped.load())
        return;
    release_slot(the_seans->subdir);
}

// Adds a session to the list kept for Archiv.xml. At the stop this must happen before save_archive
// runs, as the list is cleared afterwards.
void seans_keeper::put_unprocessed(const seans_::seans_ptr& r_)
{
    if (!r_)
        throw std::invalid_argument("r_");
    try {
        std::lock_guard<std::mutex> guard(unprocessed_lock);
        unprocessed_list.push_back(r_);
    } catch (const std::exception& e) {
        log(mt_warning, tr("Исключение при попытке добавить сеанс в архив. Объект: %1. Описание: "
                           "%2. Контекст: 1")
                            .arg(r_->get_fsi_path(), what_text(e)));
    } catch (...) {
        log(mt_warning,
            tr("Неизвестное исключение при попытке добавить сеанс в архив. Объект: %1. Контекст: 1")
                .arg(r_->get_fsi_path()));
    }
}

// ---- stop ----

void seans_keeper::stop_threads()
{
    {
        std::lock_guard<std::mutex> guard(input_lock);
        stopped = true;
    }
    input_stop = 1;
    input_wake.notify_all();
    deletion_wake.notify_all();
    if (input.joinable())
        input.join();
    if (deleter.joinable())
        deleter.join();
}

void seans_keeper::stop()
{
    {
        std::lock_guard<std::mutex> guard(stop_lock);
        // Only the first call does the work. A second one returns at once, perhaps before the
        // first has finished.
        if (stop_done)
            return;
        stop_done = true;
    }
    {
        std::lock_guard<std::mutex> guard(input_lock);
        stopped = true;
    }
    input_stop = 1;
    input_wake.notify_all();
    deletion_wake.notify_all();
    // Joined before the queue is cleared, so the input thread is no longer working on it.
    if (input.joinable())
        input.join();
    {
        std::lock_guard<std::mutex> guard(input_lock);
        archive_input_queue.clear();
    }
    keep_held_at_stop();
    std::lock_guard<std::mutex> save_guard(save_load_lock);
    // With saving switched off, save_archive is not called and the stop counts as saved. After a
    // failed save or an incomplete recovery the mark stays, and the next start, if it saves, runs
    // the recovery again.
    const bool saved = dont_save_on_exit || save_archive();
    if (saved && !recovery_incomplete)
        remove_running_mark();
    {
        // Cleared only after the held sessions and the save are done; from here on output_at
        // returns null.
        std::lock_guard<std::mutex> guard(outputs_lock);
        special_outputs.clear();
    }
    if (deleter.joinable())
        deleter.join();
    {
        std::lock_guard<std::mutex> guard(unprocessed_lock);
        unprocessed_list.clear();
    }
    {
        std::lock_guard<std::mutex> guard(deletion_lock);
        deletion_queue.clear();
    }
    // Stored atomically because other threads load the pointer without a lock. One that already
    // has its own copy finishes its call on it; later calls find no archive.
    std::atomic_store(&archive, std::shared_ptr<dir_keeper_::dir_keeper>());
}

// ---- statistics ----

std::uint32_t seans_keeper::avg_delete_time() const
{
    const std::uint32_t deleted = stat_deleted.load();
    if (deleted == 0)
        return 0;
    return static_cast<std::uint32_t>(stat_delete_total_ms.load() / deleted);
}

// True when total is more than an eighth below reference, or under trim_floor whatever the
// reference. For reference 800 the limit is 700: 699 qualifies, 700 only if it is below the floor.
// The division drops the remainder, so for a reference under 8 the limit is the reference itself.
bool seans_keeper::should_trim(std::int64_t total, std::int64_t reference)
{
    return total < reference - reference / 8 || total < trim_floor;
}

// Returns a copy of the list, but the sessions in it are shared with the keeper.
std::list<seans_::seans_ptr> seans_keeper::unprocessed() const
{
    std::lock_guard<std::mutex> guard(unprocessed_lock);
    return unprocessed_list;
}

// A snapshot: the size may have changed by the time the caller uses it.
std::size_t seans_keeper::input_queue_size() const
{
    std::lock_guard<std::mutex> guard(input_lock);
    return archive_input_queue.size();
}

std::size_t seans_keeper::deletion_queue_size() const
{
    std::lock_guard<std::mutex> guard(deletion_lock);
    return deletion_queue.size();
}

}  // namespace seans_keeper_
