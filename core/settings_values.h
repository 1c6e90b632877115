#pragma once
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace manager_input_ {
class manager_input;
}
namespace manager_input_net_ {
class manager_input_net;
}
namespace process_as_queue_ {
class process_as_queue;
}

namespace settings_keeper_ {

// The configuration values as the pipeline takes them; the settings keeper fills
// them from the configuration file and builds the inputs and queues.
class settings_values {
public:
    using input_list = std::vector<std::shared_ptr<manager_input_::manager_input>>;
    using net_input_list = std::vector<std::shared_ptr<manager_input_net_::manager_input_net>>;
    using queue_list = std::vector<std::shared_ptr<process_as_queue_::process_as_queue>>;

    virtual ~settings_values() = default;

    // Appends the input directories, network inputs and queues (with their rules) of
    // the configuration to the lists; returns 0. A fatal problem is thrown as its text.
    virtual std::int32_t load_inputs_and_queues(input_list& inputs, net_input_list& net_inputs,
                                                queue_list& queues) = 0;

    // Directory attributes of INI.
    QString rootdir;
    QString errordir;
    QString logdir;
    QString outputdir;
    QString programsdir;
    QString tempprogramsdir;

    // COMMON
    bool integrity = true;
    bool hasoutputsubdir = true;
    bool replaceinsubdirsymbol = true;
    std::uint16_t countseansoutputsubdir = 1000;
    std::uint16_t archive_count = 0;
    std::uint16_t countseansarchivsubdir = 300;
    std::uint16_t repaintconnect = 2;
    std::uint16_t repaintstatistic = 2;
    std::uint16_t repaintmonitoring = 2;
    std::uint16_t phisical_mem_shaping_on = 85;
    std::uint16_t phisical_mem_shaping_off = 80;
    std::uint16_t virtual_mem_shaping_on = 85;
    std::uint16_t virtual_mem_shaping_off = 80;
    std::uint16_t archive_shaping_on = 85;
    std::uint16_t archive_shaping_off = 80;
    bool dont_save_on_exit = false;
    bool close_processes_on_start = true;
    bool close_another_manager_on_start = true;
    std::uint16_t logstatperiod = 180;  // seconds

    // WORK
    std::uint16_t countconnections = 1;
    std::uint16_t buffersizedefault = 100;
    std::uint16_t keepalivedefault = 60;
    std::uint16_t max_return_count = 5;
    std::uint16_t keepaliveport = 0;

    // MESSAGES
    std::uint16_t countlines = 250;
    bool logfilemanager = true;
    bool status0 = true;
    bool status3 = true;
    bool logfileprocesses = true;

    // EXCHANGE
    bool autostartget = true;
    bool autostartsend = true;
    std::uint16_t periodsend = 10;
    std::uint16_t maxresiveseans = 300;
    std::uint16_t exchange_countconnections = 2;
    QString exchange_domain;

protected:
    settings_values() = default;
    settings_values(const settings_values&) = default;
    settings_values& operator=(const settings_values&) = default;
};

using settings_values_ptr = std::shared_ptr<settings_values>;

}  // namespace settings_keeper_
