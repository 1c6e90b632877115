#pragma once
// Manager configurations written by tests.
#include <map>
#include <string>

namespace config_fixture {

// The text of a manager configuration: INI with the given attributes; its COMMON, WORK,
// MESSAGES and EXCHANGE sections as tests run them (no shaping, no exchange, nothing
// closed at start), with the COMMON attributes named in common set to the values given;
// then body (INPUTS, PROCESSES). An unknown COMMON name throws std::invalid_argument.
std::string manager_config(const std::string& ini_attributes, const std::string& body,
                           const std::map<std::string, std::string>& common = {});

}  // namespace config_fixture
