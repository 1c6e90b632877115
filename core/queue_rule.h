#pragma once
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace process_as_queue_ {

class process_as_queue;
class output_seans_keeper_basic;
class net_seans_sender_basic;

enum rule_output_type : std::int32_t {
    output_process = 0,    // append a queue to the route
    output_directory = 1,  // output directory
    output_network = 2,    // network output
};

// One subdirectory naming rule of an output directory.
struct subdir_rule {
    QString xpath;
    QString default_value;
};
using subdir_rules = std::vector<subdir_rule>;

// What a queue_rule is made from, as configured.
struct queue_rule_options {
    QString name;
    QString xpath;           // IE dialect
    QString xpath_vorstin;   // VORSTIN dialect; empty when none
    bool continue_ = false;  // go on with the next rule after a match
    std::int32_t output_type = output_process;
    bool fsionly = false;
    bool subdirectory = false;
    bool type = false;
    bool subpriority = false;
    QString process;      // target queue name
    QString addrulename;  // additional rule
    QString addxpath;     // additional rule's expression, both dialects
    QString directory;    // as configured
    QString address;
    QString port;
    std::int32_t sock_buf_size_mb = 0;
    subdir_rules subdir_ie;
    subdir_rules subdir_vorstin;
    std::int32_t watchtime = 0;  // minutes
};

// A sorting rule of a queue: what to test on a returned session and where a
// match goes.
class queue_rule {
public:
    queue_rule();
    explicit queue_rule(queue_rule_options o);

    std::shared_ptr<output_seans_keeper_basic> get_keeper() const { return keeper; }
    std::shared_ptr<process_as_queue> get_queue() const { return target_queue; }
    std::shared_ptr<net_seans_sender_basic> get_sender() const { return sender; }

    QString name;
    QString xpath;           // IE dialect
    QString xpath_vorstin;   // VORSTIN dialect; empty when none
    bool continue_ = false;  // go on with the next rule after a match
    std::int32_t output_type = output_process;
    bool fsionly = false;
    bool subdirectory = false;
    bool type = false;
    bool subpriority = false;
    QString process;      // target queue name
    QString addrulename;  // additional rule
    QString addxpath;     // additional rule's expression, both dialects
    QString directory;    // as configured
    QString address;
    QString port;
    std::int32_t sock_buf_size_mb = 0;
    subdir_rules subdir_ie;
    subdir_rules subdir_vorstin;
    std::int32_t watchtime = 0;  // minutes
    QString target_text;         // names the target in the statistics
    // The expressions as the XPath engine takes them (UTF-8).
    std::string xpath_8;
    std::string addxpath_8;
    std::string xpath_vorstin_8;
    // Targets, set when the pipeline is built.
    std::shared_ptr<output_seans_keeper_basic> keeper;
    std::shared_ptr<process_as_queue> target_queue;
    std::shared_ptr<net_seans_sender_basic> sender;

private:
    void derive();
};

// Per-rule statistics of a queue.
struct rule_stat_row {
    std::int32_t output_type = 0;
    std::int32_t name_width = 0;
    QString name;
    std::int32_t target_width = 0;
    QString target_text;
    std::int32_t count = 0;  // sessions the rule was applied to
};

// Text naming a rule's target: the queue, the directory, or address:port.
QString rule_target_text(std::int32_t output_type, const QString& process,
                         const QString& directory, const QString& address,
                         const QString& port);

}  // namespace process_as_queue_
