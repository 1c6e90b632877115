#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace bench {

// Options of the bench programs: flags, whole numbers of at least a minimum, and texts.
struct arg_table {
    std::map<std::string, bool*> flags;
    std::map<std::string, int*> numbers;
    std::map<std::string, std::string*> texts;
};

// False for help, an unknown option, a missing value or a number below minimum.
inline bool parse_args(int argc, char** argv, const arg_table& table, int minimum)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (const auto flag = table.flags.find(arg); flag != table.flags.end()) {
            *flag->second = true;
            continue;
        }
        if (arg == "-h" || arg == "--help" || i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (const auto number = table.numbers.find(arg); number != table.numbers.end()) {
            *number->second = std::atoi(value.c_str());
            if (*number->second < minimum)
                return false;
        } else if (const auto text = table.texts.find(arg); text != table.texts.end()) {
            *text->second = value;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace bench
