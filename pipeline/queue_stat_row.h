#pragma once
#include <QString>

#include <array>
#include <cstdint>

// Kinds of statistics rows.
enum stat_row_kind : std::int32_t {
    srk_archive = 1,
    srk_delete = 2,
    srk_input = 4,   // input directory or network input
    srk_queue = 5,   // processing queue
    srk_error = 6,   // error directory
    srk_output = 7,  // output directory or network output
};

// One statistics row of an input, a queue or an output; the meaning of the
// counters 1 to 13 depends on the kind.
struct queue_stat_row {
    std::int32_t kind = 0;
    std::int32_t imageindex = 0;
    std::int32_t name_width = 0;
    QString name;
    std::int32_t second_width = 0;
    QString second;
    std::array<std::int32_t, 13> counters{};

    // Counter n, 1 to 13.
    std::int32_t& counter(int n) { return counters[static_cast<std::size_t>(n - 1)]; }
    std::int32_t counter(int n) const { return counters[static_cast<std::size_t>(n - 1)]; }

    void set_name(const QString& text)
    {
        name = text;
        name_width = text.size();
    }
    void set_second(const QString& text)
    {
        second = text;
        second_width = text.size();
    }
};
