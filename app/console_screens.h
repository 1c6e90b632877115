#pragma once
#include "app/system_monitor.h"
#include "pipeline/conn_stat.h"
#include "pipeline/queue_stat_row.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

// The statistics rows of one gathering.
struct queue_tables {
    queue_stat_row archive;
    queue_stat_row deletion;
    std::vector<queue_stat_row> inputs;
    std::vector<queue_stat_row> net_inputs;
    std::vector<queue_stat_row> queues;
    std::vector<queue_stat_row> outputs;
    std::vector<queue_stat_row> net_outputs;
    std::vector<queue_stat_row> errors;
    std::uint32_t dropped = 0;     // sessions dropped by input shaping
    std::uint32_t shaping_on = 0;  // times input shaping was switched on
};

// A time in the unit chosen for it.
struct time_in_unit {
    std::uint32_t value = 0;
    QString unit;
};

// Builds the console's statistics screens and the statistics dump of the log from the
// last gathered rows. Every number that changed since its section was last produced
// carries a "*" mark. Used by the statistics thread only.
class console_screens {
public:
    using line_sink = std::function<void(const QString&)>;

    explicit console_screens(QStringList status_names = {});

    // Gathered data; mark each kind ready once it has been filled.
    queue_tables& queues() { return queues_; }
    conn_stat_table& connections() { return connections_; }
    resource_figures& resources() { return resources_; }
    void set_queues_ready() { queues_ready_ = true; }
    void set_connections_ready() { connections_ready_ = true; }
    void set_resources_ready() { resources_ready_ = true; }

    // One screen (2 queues, 3 connections, 4 resources) framed for the alternate
    // console; width is the console's width.
    void frame(int screen, int width, const QString& uptime, const line_sink& out);
    // All three sections for the log.
    void dump(int screen, const QString& uptime, const line_sink& out);

    void queues_section(const line_sink& out);
    void connections_section(const line_sink& out);
    void resources_section(const line_sink& out);

    const QString& separator() const { return separator_; }

    // Unit of a time shown: minutes from 300001 ms, milliseconds up to 5000 ms,
    // seconds between.
    static time_in_unit select_time_unit(std::uint32_t ms);
    // "dd.mm.yyyy hh:mm:ss" of a duration in months of 30 days and years of 12 months.
    static QString duration_text(std::uint64_t seconds);

    // Cells; the mark is "*" when value differs from previous.
    static QString mark(std::uint32_t value, std::uint32_t previous);
    static QString number_cell(std::uint32_t value, std::uint32_t previous, int width);
    static QString brace_cell(std::uint32_t value, std::uint32_t previous, int width);
    static QString pair_cell(std::uint32_t first, std::uint32_t previous_first, int first_width,
                             std::uint32_t second, int second_width);
    static QString time_cell(std::uint32_t ms, std::uint32_t previous_ms);
    static QString name_cell(const QString& name);

private:
    void queue_lines(const line_sink& out) const;

    QStringList status_names_;
    queue_tables queues_;
    queue_tables previous_queues_;
    conn_stat_table connections_;
    conn_stat_table previous_connections_;
    resource_figures resources_;
    resource_figures previous_resources_;
    bool queues_ready_ = false;
    bool connections_ready_ = false;
    bool resources_ready_ = false;
    bool queues_first_ = true;
    bool connections_first_ = true;
    bool resources_first_ = true;
    QString separator_;
};
