#pragma once
#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>

// Statistics of one running handler module.
struct conn_stat {
    QString queue_name;
    std::int32_t queue_imageindex = 0;
    std::int32_t write_connections = 0;
    std::int32_t read_connections = 0;
    std::int32_t pid = 0;            // while the module runs, else 0
    std::int32_t module_state = 0;
    std::uint32_t state_ms = 0;      // time in the current state
    std::int32_t sent = 0;
    std::int32_t returned = 0;
    std::int32_t in_work = 0;
    std::int32_t seconds_since_start = 0;
    std::int32_t seconds_since_keepalive = -1;  // -1 without keep-alive
};

using conn_stat_ptr = std::shared_ptr<conn_stat>;
// Rows of one queue by module PID.
using conn_stat_by_pid = QHash<std::int32_t, conn_stat_ptr>;
// The connection table: queue imageindex -> rows of that queue.
using conn_stat_table = QHash<std::int32_t, conn_stat_by_pid>;
