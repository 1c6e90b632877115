#pragma once
#include <QString>

#include <cstdint>
#include <vector>

// An input, queue or output named for the console, with the index of its picture.
struct imageindex_name {
    std::int32_t imageindex = 0;
    QString name;
};

using imageindex_name_list = std::vector<imageindex_name>;
