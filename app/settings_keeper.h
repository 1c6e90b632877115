#pragma once
#include "core/message_keeper.h"
#include "core/settings_values.h"

#include <QCoreApplication>
#include <QString>

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace settings_keeper_ {

// A named XPath expression of a rules file, kept as text in file order.
struct rule_text {
    QString name;
    QString expression;
};
using rule_list = std::vector<rule_text>;

// The manager's configuration and rules files, read once at start-up.
// Any problem that makes a start impossible leaves the constructor as a thrown
// QString carrying the finished message; defaults applied are reported as
// information messages through the message keeper.
class settings_keeper : public settings_values {
    Q_DECLARE_TR_FUNCTIONS(settings_keeper)

public:
    // Rules files are taken from the executable's directory.
    settings_keeper(message_keeper_::message_keeper_ptr messages, const QString& config_path);
    // Rules files are taken from rules_dir (tests).
    settings_keeper(message_keeper_::message_keeper_ptr messages, const QString& config_path,
                    const QString& rules_dir);
    ~settings_keeper() = default;

    settings_keeper(const settings_keeper&) = delete;
    settings_keeper& operator=(const settings_keeper&) = delete;

    // Appends the input directories, network inputs and queues (with their rules) of
    // the configuration to the lists; returns 0. A fatal problem is thrown as its text.
    std::int32_t load_inputs_and_queues(input_list& inputs, net_input_list& net_inputs,
                                        queue_list& queues) override;

    // The parsed configuration, kept for the inputs and queues.
    std::shared_ptr<pugi::xml_document> config_document;
    pugi::xml_node ini_element;

    QString config_path;         // configuration file in use
    QString rules_path;          // manager_rules.xml
    QString subdir_rules_path;   // manager_rules_subdir.xml
    QString given_config_path;   // the constructor's argument as received

    std::uint32_t max_imageindex = 87;

    // Rules files.
    rule_list rules;
    rule_list subdir_rules;
    rule_list rules_vorstin;
    rule_list subdir_rules_vorstin;

    // Output type of the rule being read while queues are built (0 process, 1 directory, 2 network).
    std::int32_t rule_output_type = 0;

    // First character of rootdir, upper-cased ('/' for the Linux tree).
    char archive_drive = 0;

private:
    void start(const QString& rules_dir);
    void load_rules();
    void load_subdir_rules();
    void load_config();

    void load_rules_body();
    void load_subdir_rules_body();
    void load_config_body();

    void read_directories();
    void read_common(pugi::xml_node section);
    void read_work(pugi::xml_node section);
    void read_messages(pugi::xml_node section);
    void read_exchange(pugi::xml_node section);
    void correct_shaping(std::uint16_t& on, std::uint16_t& off, const char* off_name,
                         const char* on_name);
    QString check_directory(const QString& value, const char* name, bool need_absolute);

    struct rules_texts;
    void load_rules_file(const QString& path, const rules_texts& texts, rule_list& ie_list,
                         rule_list& vorstin_list);
    void read_rule_texts(pugi::xml_node list_node, const rules_texts& texts, rule_list& list);

    bool read_bool(pugi::xml_node section, const char* key, bool& value, const char* shown);
    bool read_u16(pugi::xml_node section, const char* key, std::uint16_t& value, const char* shown);
    void info(const QString& text);
    void warning(const QString& text);

    message_keeper_::message_keeper_ptr messages_;
};

using settings_keeper_ptr = std::shared_ptr<settings_keeper>;

}  // namespace settings_keeper_

using settings_keeper_::settings_keeper;
using settings_keeper_::settings_keeper_ptr;
