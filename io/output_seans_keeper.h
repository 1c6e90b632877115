#pragma once
#include "core/message_keeper.h"
#include "core/error_output_basic.h"
#include "core/output_seans_keeper_basic.h"
#include "sessions/seans.h"

#include <QCoreApplication>
#include <QByteArray>
#include <QHash>
#include <QString>

#include <pugixml.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace dir_keeper_ {
class dir_keeper;
}
namespace seans_as_memory_ {
class seans_as_memory;
}

namespace output_seans_keeper_ {

class output_seans_keeper;
using output_seans_keeper_ptr = std::shared_ptr<output_seans_keeper>;

// What an output_seans_keeper is made with.
struct output_seans_keeper_options {
    QString path;      // the directory
    QString name;      // names the keeper in messages
    QString dir_text;  // the directory as configured
    std::int32_t subdir_count = 0;  // numbered slots; 0 = flat
    std::int32_t seans_per_subdir = 0;
    bool type = false;
    bool subdirectory = false;
    bool subpriority = false;
    bool fsionly = false;
    std::int32_t watchtime = 0;  // minutes; 0 = not watched
    bool replaceinsubdirsymbol = false;
};

// Writes sessions into one directory (an output or error directory, or a
// subdirectory of an output directory), spread over numbered slots.
class output_seans_keeper : public process_as_queue_::output_seans_keeper_basic,
                            public process_as_queue_::error_output_basic {
    Q_DECLARE_TR_FUNCTIONS(output_seans_keeper)

public:
    // Throws the directory keeper's text when the directory cannot be made.
    output_seans_keeper(message_keeper_::message_keeper_ptr messages,
                        output_seans_keeper_options o);
    ~output_seans_keeper() override;

    output_seans_keeper(const output_seans_keeper&) = delete;
    output_seans_keeper& operator=(const output_seans_keeper&) = delete;

    // Moves everything the session has into the current slot.
    process_as_queue_::output_status push_seans(const seans_::seans_ptr& the_s) override;
    // Moves a file session given by its FSI path.
    process_as_queue_::output_status push_seans(const QString& fsi_path) override;
    // Moves an unreadable FSI and the given files into the current slot.
    process_as_queue_::output_status push_unreadable(const QString& fsi_path,
                                                     const std::vector<QString>& files) override;
    // Moves files of no session into the current slot, all of them or none.
    process_as_queue_::output_status push_files(const QString& folder,
                                                const std::vector<QString>& names) override;

    // Copies what the rule selected (documents and FSI) into the current slot,
    // or into a child keeper's slot. On failure error_flags of the session say why.
    process_as_queue_::output_status put(const seans_::seans_ptr& s_,
                                         const process_as_queue_::queue_rule& rule,
                                         pugi::xpath_node_set& nodes) override;

    // Copies old_file_ over new_file_; an existing target is replaced only by a whole copy.
    bool copy_file(const QString& old_file_, const QString& new_file_);
    // True when names taken from an FSI reach through no link: doc_name beneath source_folder
    // (skipped when empty) is a regular file or missing, and the folders of written are
    // made beneath folder_dest; false when logged.
    bool stays_beneath(const QString& source_folder, const QString& doc_name,
                       const QString& folder_dest, const QString& written);
    // Writes buf_len bytes (1 to one_GB - 1) to file_name; fail_if_exists creates it
    // exclusively.
    bool save_buffer(const QString& file_name, const void* buf, std::uint64_t buf_len,
                     bool fail_if_exists);
    // Up to three attempts, 500 ms apart, to create dir with its parents.
    void make_output_dir(const QString& dir);

    const QString& get_path() const { return path; }
    const QString& get_name() const { return name; }
    const QString& get_dir_text() const { return dir_text; }
    QString get_last_error() const;
    // The child keeper for a relative subdirectory, if it exists (tests, statistics).
    output_seans_keeper_ptr child(const QString& relative) const;

    const std::int32_t watch_time;                // ms; 0 = not watched
    std::atomic<std::uint64_t> last_put_tick{0};  // tick of the last successful put
    QString path_key;                             // lower-case path, one keeper per directory
    std::atomic<std::int32_t> seans_count{0};     // sessions written

private:
    struct put_names;
    struct put_pass;
    enum class step_result { ok, write_failed, bad_name };

    std::int32_t put_file_session(const QString& fsi_path, const QString& folder_dest,
                                  std::int32_t& counter);
    std::int32_t put_memory_session(const seans_::seans_ptr& the_s_, const QString& folder_dest,
                                    std::int32_t& counter);
    std::int32_t put_by_rule(const seans_::seans_ptr& s_, const QString& folder_dest,
                             std::int32_t& counter, const process_as_queue_::queue_rule& rule,
                             pugi::xpath_node_set& nodes);

    // Pieces of put_file_session / put_memory_session.
    // What a diversion moved or wrote so far, so that a failure takes all of it back.
    enum class moved_by { rename, copy, write };
    struct moved {
        QByteArray from;
        QByteArray to;
        moved_by how;
    };
    void move_file(const QString& from, const QString& to, std::int32_t& counter,
                   bool is_fsi);
    void note_written(const QString& file);
    void undo_diversion();
    bool commit_diversion();
    std::int32_t finish_diversion(std::int32_t result, const QString& object,
                                  const QString& folder_dest, std::int32_t& counter);
    void move_fsi_only(const QString& fsi_path, const QString& folder_dest,
                       std::int32_t& counter);
    void push_memory_document(seans_as_memory_::seans_as_memory& m, std::size_t index,
                              const seans_::seans_document& d, const QString& base,
                              const QString& folder_dest, std::int32_t& counter);
    void push_memory_fsi(seans_as_memory_::seans_as_memory& m, const QString& base,
                         const QString& folder_dest, std::int32_t& counter);

    // Pieces of put_by_rule.
    bool session_names(const seans_::seans_ptr& s_, const QString& folder_dest, put_names& n);
    QString relative_subdir(const seans_::seans& s, const process_as_queue_::queue_rule& rule);
    std::int32_t put_to_child(const seans_::seans_ptr& s_, const QString& relative,
                              const process_as_queue_::queue_rule& rule,
                              pugi::xpath_node_set& nodes);
    bool put_fsi_only(const seans_::seans& s, const put_names& n, const QString& folder_dest,
                      std::int32_t& counter);
    bool put_fsi(const seans_::seans& s, const put_names& n, const put_pass& pass,
                 const QString& folder_dest, std::int32_t& counter);
    step_result document_step(const seans_::seans& s, const put_names& n, put_pass& pass,
                              const pugi::xpath_node& node, const QString& folder_dest,
                              std::int32_t& counter);
    bool write_document(const seans_::seans& s, const put_names& n, const QString& name,
                        const QString& written, const QString& id, bool fail_if_exists,
                        const QString& folder_dest, std::int32_t& counter);
    const pugi::xpath_query& compiled(const QString& text);

    // False (logged) when the directory keeper gives no folder.
    bool reserve_slot(std::int32_t& slot, QString& folder);
    using slot_put = std::function<std::int32_t(const QString& folder, std::int32_t& counter)>;
    process_as_queue_::output_status push_into_slot(const QString& fault_path,
                                                    bool count_without_files,
                                                    const slot_put& put_into);
    void log(const QString& text);
    void fail(const QString& text);  // last_error and the log

    message_keeper_::message_keeper_ptr messages;
    QString path;
    QString name;
    QString dir_text;
    std::int32_t subdir_count;
    std::int32_t seans_per_subdir;
    bool type;
    bool subdirectory;
    bool subpriority;
    bool fsionly;
    bool replaceinsubdirsymbol;
    std::shared_ptr<dir_keeper_::dir_keeper> dirs;
    QString last_error;
    mutable std::mutex lock;
    QHash<QString, output_seans_keeper_ptr> children;
    std::vector<moved> journal;  // the diversion under way, under lock
    std::vector<QByteArray> written_now;  // files the put under way wrote, under lock
    bool journal_failed = false;
    std::unordered_map<std::string, std::unique_ptr<pugi::xpath_query>> queries;
};

}  // namespace output_seans_keeper_
