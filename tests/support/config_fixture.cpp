#include "support/config_fixture.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace config_fixture {

std::string manager_config(const std::string& ini_attributes, const std::string& body,
                           const std::map<std::string, std::string>& common)
{
    std::vector<std::pair<std::string, std::string>> attributes = {
        {"integrity", "1"},
        {"hasoutputsubdir", "1"},
        {"replaceinsubdirsymbol", "1"},
        {"countseansoutputsubdir", "1000"},
        {"archive_count", "0"},
        {"countseansarchivsubdir", "300"},
        {"dont_save_on_exit", "0"},
        {"phisical_mem_shaping_on", "0"},
        {"phisical_mem_shaping_off", "0"},
        {"virtual_mem_shaping_on", "0"},
        {"virtual_mem_shaping_off", "0"},
        {"archive_shaping_on", "0"},
        {"archive_shaping_off", "0"},
        {"close_processes_on_start", "0"},
        {"close_another_manager_on_start", "0"},
        {"logstatperiod", "180"},
    };
    for (const auto& change : common) {
        bool found = false;
        for (auto& a : attributes) {
            if (a.first == change.first) {
                a.second = change.second;
                found = true;
            }
        }
        if (!found)
            throw std::invalid_argument("no COMMON attribute " + change.first);
    }

    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<INI " + ini_attributes +
                       ">\n  <COMMON";
    for (const auto& a : attributes)
        text += " " + a.first + "=\"" + a.second + "\"";
    text += R"(/>
  <WORK countconnections="1" buffersizedefault="10" keepalivedefault="60" max_return_count="5"
        keepaliveport="0"/>
  <MESSAGES countlines="250" logfilemanager="1" status0="1" status3="1" logfileprocesses="1"/>
  <EXCHANGE countconnections="2" autostartget="0" autostartsend="0" periodsend="10"
            maxresiveseans="300" exchange_domain="0"/>
)";
    return text + body + "</INI>\n";
}

}  // namespace config_fixture
