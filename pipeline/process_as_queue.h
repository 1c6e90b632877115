#pragma once
#include "core/error_dirs.h"
#include "core/message_keeper.h"
#include "pipeline/conn_stat.h"
#include "core/process_as_queue_basic.h"
#include "pipeline/process_instance.h"
#include "core/queue_rule.h"
#include "sessions/address_keeper.h"
#include "sessions/seans.h"

#include <QString>

#include <pugixml.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace seans_keeper_ {
class seans_keeper;
}
namespace output_seans_keeper_ {
class output_seans_keeper;
}
namespace seans_as_memory_ {
class seans_as_memory;
}

namespace process_as_queue_ {

// What a process_as_queue is made with, as configured.
struct process_as_queue_options {
    QString name;
    std::uint16_t imageindex = 0;
    std::uint16_t amount = 0;     // module instances
    std::uint16_t keepalive = 0;  // seconds
    std::uint16_t buffersize = 0;
    std::uint16_t countconnections = 0;
    QString exefile;  // the handler module; empty for a remote queue
    QString parameters;
    QString tempprogramsdir;
    std::uint16_t max_return_count = 0;
    QString config_path;
};

// A processing queue: sessions waiting for one kind of handler module, the
// instances of that module, and the sessions they returned until sorted.
class process_as_queue : public process_as_queue_basic,
                         public std::enable_shared_from_this<process_as_queue> {
public:
    using seans_ptr = seans_::seans_ptr;
    using seans_list = std::list<seans_ptr>;
    using output_ptr = std::shared_ptr<output_seans_keeper_::output_seans_keeper>;
    using clock_fn = std::function<std::uint64_t()>;

    static constexpr std::size_t max_put_index = E_MaxPut;
    static constexpr std::uint64_t check_period_ms = 2000;
    static constexpr std::uint64_t connect_timeout_ms = 60000;
    static constexpr std::uint64_t progress_period_ms = 2000;
    static constexpr std::size_t progress_threshold = 1000;
    static constexpr std::uint16_t amount_limit = 20;
    static constexpr std::size_t sort_batch_size = 3;
    static constexpr std::uint64_t sort_pause_ms = 200;

    process_as_queue(message_keeper_::message_keeper_ptr messages, process_as_queue_options o);
    ~process_as_queue();
    process_as_queue(const process_as_queue&) = delete;
    process_as_queue& operator=(const process_as_queue&) = delete;

    // The queue interface.
    const QString& name() const override { return name_; }
    void in_first(const seans_ptr& s) override;
    void before(const seans_ptr& s, bool counted) override;
    void before_ext(const seans_ptr& s) override;
    void after(const seans_ptr& s) override;
    seans_ptr get_unprocessed_by_name(bool no_stat, const QString& base_name) override;
    seans_ptr get_unprocessed() override;
    seans_ptr get_unprocessed_ext() override;
    seans_ptr get_multipart(const QString& base_name) override;

    // Waits up to ms until a session waits in the input list of an enabled queue or
    // stop is set; each session put in wakes one waiter.
    bool wait_for_input(std::uint64_t ms, const std::atomic<bool>& stop);
    // Ends every wait_for_input (an instance stops).
    void wake_input_waiters();
    // Waits up to ms until the processed list holds a session, a parked session may
    // move on, or the queue closes: the sorting thread's pause.
    bool wait_for_processed(std::uint64_t ms);
    // A module let go of sessions: the hand-over list may move on.
    void module_released();

    void add_rule(const queue_rule& rule);
    void set_archive(std::shared_ptr<seans_keeper_::seans_keeper> archive_) {
        archive = std::move(archive_);
    }
    void set_special_outputs(std::vector<output_ptr> outputs) {
        special_outputs = std::move(outputs);
    }
    void set_own_error_index(std::int32_t index) { own_error_index = index; }
    // The log directory; the modules' output goes to <logdir>/handlers/<queue name>.log
    // (nowhere when empty). Set before the sorting threads start.
    void set_logdir(QString dir) { logdir = std::move(dir); }
    // Clock of the close progress messages (tests).
    void set_clock(clock_fn fn) { clock = std::move(fn); }

    bool start_sorting_threads();
    // Route hand-over from the sorting thread of the previous queue.
    void in_first2(const seans_ptr& s);
    // A session the module deferred.
    void put_multipart(const seans_ptr& s);
    bool check_modules();
    bool start_module(bool update_library);
    // The modules' output file, its folder made; empty without a log directory.
    QString module_output_log() const;
    void instance_exit(std::int32_t instance_number, process_as_queue* queue,
                       std::int32_t reason);
    void list_running_instances(std::vector<process_instance_ptr>& out);
    void connection_statistics(conn_stat_by_pid& table);
    bool set_amount(std::uint16_t count);
    std::uint32_t average_processing_time() const;
    // Selects the rule's nodes on the session's FSI into nodes: 0 matched, 3 no match,
    // 4 the check failed (EF_XML set). Marks the selected documents of a memory session.
    std::int32_t check_rule(const seans_ptr& s, const queue_rule& rule,
                            pugi::xpath_node_set& nodes);
    // Time since the session entered the queue, into max_wait_ms and total_wait_ms.
    void count_time(const seans_::seans& s);
    void close();

    bool is_remote() const { return remote; }
    std::uint16_t get_imageindex() const { return imageindex; }
    std::uint16_t get_amount() const override { return amount.load(); }
    std::int32_t given_out() const override { return given_out_count.load(); }
    exchange_snapshot_record& exchange_look() override { return exchange_snapshot; }
    std::uint16_t get_keepalive() const { return keepalive; }
    std::uint16_t get_buffersize() const { return buffersize; }
    std::uint16_t get_max_return_count() const { return max_return_count; }
    const QString& get_exefile() const { return exefile; }
    const QString& get_parameters() const { return parameters; }
    std::vector<queue_rule>& get_rules() { return rules; }
    std::vector<rule_stat_row>& get_rule_stats() { return rule_stats; }
    std::int32_t get_own_error_index() const { return own_error_index; }
    const std::vector<output_ptr>& get_special_outputs() const { return special_outputs; }
    std::shared_ptr<seans_keeper_::seans_keeper> get_archive() const { return archive; }
    ::address_map& get_address_map() { return *addresses; }
    // Snapshots for statistics and tests.
    std::size_t input_length() const override;
    void count_exchange_sent() override { ++exchange_sent_count; }
    std::size_t multipart_length() const;
    std::size_t processed_length() const;
    seans_list input_snapshot() const;
    std::size_t modules_count() const;

    std::atomic<std::int32_t> input_size{0};
    std::atomic<bool> closing{false};
    std::atomic<std::int32_t> check_requested{0};
    std::atomic<bool> enabled{false};
    std::atomic<std::int32_t> running_count{0};
    std::atomic<std::int32_t> failure_count{0};
    std::atomic<std::int32_t> restart_count{0};
    std::atomic<std::int32_t> connected_count{0};
    std::atomic<std::int32_t> connection_timeout_count{0};
    std::atomic<std::uint64_t> last_check_tick{0};
    std::atomic<std::uint32_t> entered_count{0};
    std::atomic<std::uint32_t> exchange_in_count{0};
    std::atomic<std::uint32_t> exchange_sent_count{0};
    std::atomic<std::int32_t> given_out_count{0};
    std::atomic<std::uint32_t> timed_count{0};
    std::atomic<std::uint64_t> max_wait_ms{0};
    std::atomic<std::uint64_t> total_wait_ms{0};

    // Written by the exchange at each look at this queue.
    exchange_snapshot_record exchange_snapshot;

    std::int32_t name_width = 0;  // rule statistics block

private:
    // Sorting thread: module checks on schedule; sort_processed works the processed list.
    void sorting_thread();
    void sort_processed();
    // The module check when requested or when its period has passed.
    void check_modules_when_due();
    // Sessions sorted onward whose module's collector still has them wait in the
    // hand-over list; those it has let go of go on to their next queue.
    void park_for_handover(const seans_ptr& s);
    void hand_over_released();
    void hand_over(const seans_ptr& s);
    void pause_ms(std::uint64_t ms);
    // Pieces of sort_processed; handed is set once the session has been given away.
    std::size_t take_batch(std::vector<seans_ptr>& batch);
    void sort_guarded(const seans_ptr& s, pugi::xpath_node_set& nodes);
    void sort_one(const seans_ptr& s, pugi::xpath_node_set& nodes, bool& handed);
    bool reload(const seans_ptr& s, bool& handed);
    // What the rules did besides the route.
    struct rules_outcome {
        bool delivered = false;       // a directory or network output took the session
        bool network_failed = false;  // a matching network rule could not send it
    };
    bool apply_rules(const seans_ptr& s, bool apply, pugi::xpath_node_set& nodes,
                     rules_outcome& outcome);
    void follow_route(const seans_ptr& s, bool& handed);
    void divert_by_flags(const seans_ptr& s, bool& handed);
    // The error directory at index; throws when there is none.
    const output_ptr& special_output(std::size_t index) const;
    void mark_documents(seans_as_memory_::seans_as_memory& m, const pugi::xpath_node_set& nodes,
                        const char* missing_text, const char* context_text);
    const pugi::xpath_query& rule_query(const std::string& expression);

    // Lists. Each append goes to the archive once close has drained that list.
    void append(std::mutex& lock, seans_list& list, const bool& drained, const seans_ptr& s);
    void wake_all_waiters();
    seans_ptr take_front(std::mutex& lock, seans_list& list);
    seans_ptr take_by_name(std::mutex& lock, seans_list& list, const QString& base_name);
    void hand_out(const seans_ptr& s);
    bool take_back(const seans_ptr& s);
    void to_archive(const seans_ptr& s);

    // Module check.
    std::int32_t count_modules(bool count_announced);
    std::int32_t recount_after_stop();

    // Close.
    void hand_to_archive(seans_list& list, const char* progress_text, const char* done_text);

    void log(std::int32_t type, const QString& text) const;
    void log_exception(const char* with_description, const char* without_description) const;
    static void require(const seans_ptr& s);

    message_keeper_::message_keeper_ptr messages;
    QString config_path;
    QString name_;
    std::uint16_t imageindex;
    std::atomic<std::uint16_t> amount;
    std::uint16_t keepalive;
    std::uint16_t buffersize;
    std::uint16_t countconnections;
    QString exefile;
    QString parameters;
    QString tempprogramsdir;
    QString logdir;
    std::uint16_t max_return_count;
    std::vector<queue_rule> rules;
    std::vector<rule_stat_row> rule_stats;
    bool remote;

    mutable std::mutex input_lock;
    mutable std::mutex multipart_lock;
    mutable std::mutex processed_lock;
    std::mutex start_lock;
    seans_list input_list;
    seans_list multipart_list;
    seans_list processed_list;
    // Sorted, waiting for in_module to clear; the sorting thread's own (close reads it
    // once that thread has ended). Counted in input_size.
    seans_list handover_list;
    bool input_drained = false;      // under input_lock
    bool multipart_drained = false;  // under multipart_lock
    bool processed_drained = false;  // under processed_lock

    // Sessions given to modules and not yet given back; each is counted back once.
    std::mutex given_lock;
    std::unordered_map<const seans_::seans*, std::weak_ptr<seans_::seans>> given;

    mutable std::mutex modules_lock;
    std::list<process_instance_ptr> modules;
    std::mutex amount_lock;

    std::thread sorter;
    // Compiled rule expressions, used by the sorting thread only.
    std::unordered_map<std::string, std::unique_ptr<pugi::xpath_query>> rule_queries;
    std::mutex pause_lock;
    std::condition_variable pause_wake;
    std::condition_variable input_wake;      // with input_lock
    std::condition_variable processed_wake;  // with processed_lock
    std::atomic<bool> handover_waiting{false};
    std::atomic<bool> handover_due{false};

    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    std::int32_t own_error_index = -1;
    std::vector<output_ptr> special_outputs;
    std::shared_ptr<::address_map> addresses;
    clock_fn clock;
};

using process_as_queue_ptr = std::shared_ptr<process_as_queue>;

}  // namespace process_as_queue_
