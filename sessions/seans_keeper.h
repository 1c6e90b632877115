#pragma once
#include "core/message_keeper.h"
#include "core/conveer_stop_except.h"
#include "core/error_dirs.h"
#include "core/error_output_basic.h"
#include "sessions/mem_buf_list.h"
#include "sessions/seans.h"

#include <QCoreApplication>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace dir_keeper_ {
class dir_keeper;
}
namespace seans_as_memory_ {
class seans_as_memory;
}

namespace seans_keeper_ {

// Result codes of moving or checking a session.
enum copy_result : std::int32_t {
    CR_DONE = 0,
    CR_MISSING = 1,   // a source file does not exist (E_Integrity)
    CR_COPY = 2,      // a copy or the removal of a copied source failed (E_Copy)
    CR_XML = 16,      // the FSI lacks what the move needs, or an exception (E_XML)
};

// One processing queue as the archive sees it.
struct queue_entry {
    process_as_queue_::process_as_queue_basic* queue = nullptr;
    QString name;
    const std::atomic<std::int32_t>* input_size = nullptr;  // sessions waiting in the queue
};
using queue_directory = std::vector<queue_entry>;

using output_ptr = process_as_queue_::error_output_ptr;
using output_list = process_as_queue_::error_output_list;

// What follows a diversion into an error directory once it is done.
enum class after_divert {
    release,  // the session's slot is freed
    remove,   // the session goes to deletion (what its FSI path still names is removed)
    none,     // nothing: the session held no slot
};

// What a seans_keeper is made with.
struct seans_keeper_options {
    queue_directory queues;
    QString rootdir;  // the archive is <rootdir>/Archiv
    std::uint32_t countseansarchivsubdir = 0;  // sessions per archive slot
    output_list special_outputs;  // the error directories
    const std::atomic<bool>* stopping = nullptr;
    bool dont_save_on_exit = false;
    // Buffers the pool of in-memory sessions starts with; tools and tests take fewer.
    mem_buf_list_::mem_buf_list::counts pool_counts = mem_buf_list_::mem_buf_list::default_counts;
};

// The archive: every session enters the pipeline through it and leaves through it.
class seans_keeper {
    Q_DECLARE_TR_FUNCTIONS(seans_keeper)

public:
    static constexpr std::uint32_t archive_subdir_count = 65536;
    static constexpr std::size_t batch_size = 3;
    static constexpr std::uint64_t idle_ms = 500;
    static constexpr std::uint64_t trim_period_ms = 1000;
    static constexpr std::int64_t trim_floor = 100;
    static constexpr std::size_t progress_threshold = 1000;
    static constexpr std::uint64_t progress_period_ms = 2000;
    // In rootdir while the archive runs; removed by a regular stop. Hidden, so that no
    // input directory lists it, and no slot name.
    static constexpr char running_mark_name[] = ".Archiv.running";
    // Sessions the delete thread takes at once to sync their copies together.
    static constexpr std::size_t sync_round = 4096;
    // Sessions of an intake whose copies are synced together, and the longest their
    // first waits for the sync.
    static constexpr std::size_t intake_round = 256;
    static constexpr std::uint64_t intake_round_ms = 500;
    static constexpr std::uint64_t retry_period_ms = 1000;

    // Throws the archive directory's text. A stop requested (*stopping) during the load of
    // Archiv.xml ends the load: the entries not yet resumed are kept for the next save.
    seans_keeper(message_keeper_::message_keeper_ptr messages, seans_keeper_options o);
    virtual ~seans_keeper();

    seans_keeper(const seans_keeper&) = delete;
    seans_keeper& operator=(const seans_keeper&) = delete;

    // Queues a session for the input thread.
    void add_seans(const seans_::seans_ptr& the_s);
    // Moves a file session into the archive on the caller's thread and hands it to
    // next_queue_; true when handed over or dropped by input shaping.
    bool add_seans_sync(const QString& path_to_fsi, const QString& prev_queue,
                        seans_::queue_ptr next_queue_);
    // What add_seans_batch tells of each path once its session is handed over (true) or not.
    using intake_done = std::function<void(std::size_t index, bool accepted)>;
    // add_seans_sync for each of paths in their order, until *stop is set (may be null):
    // copies made across filesystems, up to intake_round of them, are put on stable
    // storage together before their sources are removed and their sessions handed over.
    // Returns how many paths were taken.
    std::size_t add_seans_batch(const std::vector<QString>& paths, const QString& prev_queue,
                                seans_::queue_ptr next_queue_, const std::atomic<bool>* stop,
                                const intake_done& done);
    // Queues a finished session: the delete thread removes its files and frees its slot.
    void put_to_delete(const seans_::seans_ptr& the_seans);
    // Frees the session's slot alone.
    virtual void release_subdir(const seans_::seans_ptr& the_seans);
    // Keeps a session given back by a closing queue for Archiv.xml.
    virtual void put_unprocessed(const seans_::seans_ptr& r_);
    // Pushes s into the error directory out, then does what then says. A push that fails
    // keeps the session whole where it is (its slot too): it is pushed again every
    // retry_period_ms while the archive runs, and kept for Archiv.xml at the stop.
    // True when the push was done now.
    bool divert_or_keep(const output_ptr& out, const seans_::seans_ptr& s, after_divert then);
    std::size_t held_diversions() const;
    // Drains the input queue, writes Archiv.xml, ends both threads. Runs once.
    void stop();

    std::uint32_t avg_delete_time() const;
    std::uint32_t avg_add_time() const { return 0; }
    int input_thread_count() const { return 1; }

    // Moves the session's files into folder_dest (ending in "/"): all or nothing.
    std::int32_t copy_seans(const seans_::seans_ptr& the_s, const QString& folder_dest);
    // Checks that every document of a session lying in its folder opens.
    std::int32_t check_integrity(const seans_::seans_ptr& the_s);
    // Copies one file over new_file_ (an existing other file is removed first).
    bool copy_file(const QString& old_file_, const QString& new_file_);
    static QString error_text(int code);

    // Writes a memory session as files into the slot folder folder_dest (ending in "/");
    // fsi_name gets its FSI's file name there. 0 done, 4 failed (logged).
    std::int32_t move_to_archive_dir(const seans_::seans_ptr& the_s_, const QString& folder_dest,
                                     QString& fsi_name);
    // Writes buf_len bytes into a new file (never over an existing one); false when logged.
    bool save_buffer(const QString& file_name, const void* buf, std::size_t buf_len);
    // Resumes a session recorded in Archiv.xml: into a slot and to the first queue of
    // route; true when handed to a queue. left is set when a failed diversion could
    // neither move nor hold the session: it stays where it is and its entry stays listed.
    bool add_previous_seans(const QString& fsi_path, const QString& prev_queue,
                            const std::list<seans_::queue_ptr>& route,
                            std::int32_t return_code = 0, bool* left = nullptr);
    // The pool is trimmed when the waiting total fell below 7/8 of the reference or below 100.
    static bool should_trim(std::int64_t total, std::int64_t reference);

    static void publish_buf_list(std::shared_ptr<mem_buf_list_::mem_buf_list> list);
    static void publish_messages(message_keeper_::message_keeper_ptr messages);

    // Snapshots for statistics and tests.
    std::list<seans_::seans_ptr> unprocessed() const;
    std::size_t input_queue_size() const;
    std::size_t deletion_queue_size() const;
    std::shared_ptr<dir_keeper_::dir_keeper> archive_dir() const { return archive; }
    bool is_stopped() const { return stopped.load(); }

    std::atomic<std::uint32_t> stat_added{0};
    std::atomic<std::uint32_t> stat_in_input{0};
    std::atomic<std::uint32_t> stat_to_delete{0};
    std::atomic<std::uint32_t> stat_in_delete{0};
    std::atomic<std::uint32_t> stat_deleted{0};
    std::atomic<std::uint64_t> stat_delete_max_ms{0};
    std::atomic<std::uint64_t> stat_delete_total_ms{0};
    std::atomic<std::uint32_t> stat_shaping_on{0};
    std::atomic<std::uint32_t> stat_shaping_dropped{0};
    std::atomic<std::int32_t> shaping{0};

protected:
    // An inert keeper without directory or threads, for stand-ins in tests.
    explicit seans_keeper(message_keeper_::message_keeper_ptr messages_ = nullptr);
    // Writes unprocessed_list into Archiv.xml; called by stop() under the save/load lock.
    // True when every entry was written or there was nothing to write.
    virtual bool save_archive();

private:
    class move_plan;
    struct recovery_counts;

    // One file moved by a session's move, for putting it back.
    struct moved_file {
        QString from;
        QString to;
        bool source_kept = false;  // copied, the source still there
        bool pending = false;      // the source goes once the copy is synced
        bool fsi = false;
    };
    // A session of an intake moved into its slot.
    struct intake_entry {
        QString path;  // its FSI in the input directory
        seans_::seans_ptr s;
        std::int32_t slot = -1;
        QString folder;
        std::vector<moved_file> moved;  // in the order they were moved
        bool waits() const;             // for the sync of its copies
    };

    // Intake.
    // True when the session lies in its slot, to be finished; else settled, accepted set.
    bool add_one(const QString& path_to_fsi, const QString& prev_queue,
                 seans_::queue_ptr next_queue_, intake_entry& entry, bool& accepted);
    bool add_sync_work(const QString& path_to_fsi, const QString& prev_queue,
                       seans_::queue_ptr next_queue_, intake_entry& entry, bool& accepted);
    bool finish_intake(intake_entry& entry);
    // since_fd: the archive opened before the copies were made (or -1).
    void sync_intake(std::vector<intake_entry>& waiting, std::vector<std::size_t>& indexes,
                     const intake_done& done, int since_fd);
    bool remove_intake_sources(intake_entry& entry);
    void undo_intake(intake_entry& entry);
    bool hand_over(const seans_::seans_ptr& s);
    void divert_unrouted(const seans_::seans_ptr& s);
    bool divert_path(const QString& fsi_path, std::int32_t result);
    bool push_to(std::size_t index, const QString& fsi_path);
    static std::size_t output_for(std::int32_t result);
    std::int32_t reserve_slot(QString& folder);
    void release_slot(std::int32_t slot);
    std::int32_t move_into_slot(const seans_::seans_ptr& s, std::int32_t& slot, QString& folder,
                                std::vector<moved_file>* keep = nullptr);

    // Input thread.
    void input_thread(int index);
    void trim_check(std::uint64_t& last_check, std::int64_t& reference);
    std::int64_t queued_total() const;
    std::vector<seans_::seans_ptr> take_batch();
    bool work_one(const seans_::seans_ptr& s, QString& object);
    void fail_one(const seans_::seans_ptr& s, const QString& object, const QString* description);
    void note_ended_handler(const seans_::seans_ptr& s);
    bool of_ended_handler(const seans_::seans_ptr& s) const;
    void drain_input();
    void drain_one(const seans_::seans_ptr& s, std::size_t& lost_in_handler);
    bool divert_by_status(const seans_::seans_ptr& s);
    bool divert_at_stop(const seans_::seans_ptr& s, std::size_t index);
    output_ptr output_at(std::size_t index) const;
    bool keep_at_stop(const seans_::seans_ptr& s, QString& object);
    static bool content_in_handler(const seans_::seans& s);

    // Diversions that failed, retried by the delete thread.
    struct held_diversion {
        output_ptr out;
        seans_::seans_ptr s;
        after_divert then;
    };
    void after_diversion(const seans_::seans_ptr& s, after_divert then);
    void hold(const output_ptr& out, const seans_::seans_ptr& s, after_divert then);
    // A session of the last run lying in an archive slot whose push into index failed:
    // held in that slot, which stays reserved. False when it lies in no slot.
    bool keep_found(std::size_t index, const seans_::seans_ptr& s);
    // The archive slot whose folder holds path; -1 for none.
    std::int32_t slot_holding(const QString& path) const;
    // What became of a session of the last run pushed into an error directory.
    enum class found_outcome {
        pushed,  // done
        failed,  // failed for good (the output logged why)
        held,    // the push moved nothing: held in its slot
        left,    // the push moved nothing and the session could not be held: still there
    };
    // Pushes a session of the last run into index, or keeps it as keep_found does. s, when
    // given, is the session with the route Archiv.xml is to list for it; otherwise one is
    // made whose entry makes the next load divert it into index again.
    found_outcome divert_found(std::size_t index, const QString& fsi_path,
                               seans_::seans_ptr s = nullptr);
    void retry_held();
    void keep_held_at_stop();
    void keep_for_archive_xml(const seans_::seans_ptr& s, after_divert then);

    // Delete thread.
    void delete_thread();
    void take_round(std::list<seans_::seans_ptr>& round);
    void sync_copies(std::list<seans_::seans_ptr>& round);
    void delete_batch(const std::vector<seans_::seans_ptr>& batch, QString& last);
    void delete_one(const seans_::seans_ptr& s);
    void delete_memory(seans_as_memory_::seans_as_memory& m);
    void delete_file_session(const seans_::seans_ptr& s);
    bool wait_for_deletions();

    // Moving files.
    // copy_seans; with name_taken set, a name that folder_dest already holds is reported
    // there instead of logged.
    // With keep set, a file session's copies made across filesystems keep their sources
    // until finish_intake, and keep gets what was moved.
    std::int32_t move_seans(const seans_::seans_ptr& the_s, const QString& folder_dest,
                            bool* name_taken, std::vector<moved_file>* keep = nullptr);
    std::int32_t copy_file_session(const seans_::seans_ptr& s, const QString& folder_dest,
                                   bool* name_taken, std::vector<moved_file>* keep);
    std::int32_t copy_memory_session(const seans_::seans_ptr& s, const QString& folder_dest,
                                     bool* name_taken);
    QString memory_object_name(const seans_::seans& s) const;
    void integrity_fault(const QString& fsi_path, const QString& path, const QString& why) const;

    // Reads Archiv.xml and resumes its sessions; on the constructing thread.
    void load_archive();
    void load_archive_file(const QString& path);
    void keep_unvisited(pugi::xml_document& doc, const std::vector<pugi::xml_node>& visited);
    void remove_archive_file();
    QString archive_file_path() const { return rootdir + QStringLiteral("/Archiv.xml"); }
    std::size_t take_leftover(pugi::xml_document& doc,
                              std::map<std::int32_t, pugi::xml_node>& slots);
    void put_aside(const QString& path, const QString& reason);
    bool save_entry(pugi::xml_node archiv, std::map<std::int32_t, pugi::xml_node>& slots,
                    const seans_::seans_ptr& s);
    bool write_archive_file(const pugi::xml_document& doc, std::size_t count);
    void sync_archive_files();
    bool move_into(const QString& path, const QString& folder);
    seans_::queue_ptr queue_named(const QString& name) const;

    // After a run that did not stop regularly: the sessions it left in the slots that
    // Archiv.xml does not list go to the error directories.
    QString running_mark_path() const;
    bool running_mark_found() const;
    void write_running_mark();
    void remove_running_mark();
    void recover_unclean_end();
    void recover_slot(const QString& nick, const std::set<QString>& listed, recovery_counts& slot);
    std::set<QString> archiv_xml_entries() const;
    bool push_unreadable_to(std::size_t index, const QString& fsi_path,
                            const std::vector<QString>& files);
    bool stop_requested() const { return stopping && stopping->load(); }

    void log(std::int32_t type, const QString& text) const;
    void stop_threads();

    message_keeper_::message_keeper_ptr messages;
    queue_directory queues;
    QString rootdir;
    std::uint32_t subdir_count = archive_subdir_count;
    std::uint32_t seans_per_subdir = 0;
    std::shared_ptr<dir_keeper_::dir_keeper> archive;
    output_list special_outputs;
    mutable std::mutex outputs_lock;
    bool dont_save_on_exit = false;

    mutable std::mutex unprocessed_lock;
    mutable std::mutex input_lock;
    mutable std::mutex deletion_lock;
    std::mutex save_load_lock;
    std::mutex stop_lock;
    std::condition_variable deletion_wake;
    std::condition_variable input_wake;

    std::list<seans_::seans_ptr> archive_input_queue;
    std::list<seans_::seans_ptr> unprocessed_list;
    std::list<seans_::seans_ptr> deletion_queue;
    mutable std::mutex held_lock;  // held for a whole retry, so a stop waits for it
    std::list<held_diversion> held;

    std::thread input;
    std::atomic<std::int32_t> input_stop{0};
    std::thread deleter;
    std::atomic<bool> stopped{false};
    bool stop_done = false;
    const std::atomic<bool>* stopping = nullptr;

    std::int32_t ended_pid = 0;  // input thread only
    // The recovery after an unclean end was cut short: the mark stays for the next start.
    bool recovery_incomplete = false;
    // Archiv.xml entries a stopped load did not resume; the save writes them again.
    std::unique_ptr<pugi::xml_document> leftover;
    std::shared_ptr<mem_buf_list_::mem_buf_list> buf_list;
};

using seans_keeper_ptr = std::shared_ptr<seans_keeper>;

}  // namespace seans_keeper_
