#pragma once
#include "app/console_screens.h"
#include "core/message_keeper.h"
#include "app/shaping_decision.h"
#include "app/settings_keeper.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

class ConsoleReader;

namespace conveer_ {
class conveer;
}
namespace platform {
class control_signals;
class instance_lock;
}

// The application object: builds the log, the configuration and the pipeline in a fixed
// order, starts the queues and stops everything on a console control event.
class manager : public QObject {
    Q_OBJECT
public:
    // Thrown by the constructor after a failed construction: its text has been printed,
    // the log written out and every thread it started joined. The process exits with 1.
    struct construction_failed {};

    // With control, a control event while the pipeline is built sets `stopping`: the
    // construction ends and its close keeps the sessions in Archiv.xml.
    explicit manager(const QString& config_path, platform::control_signals* control = nullptr);
    ~manager() override;

    // Lets the queues hand out sessions; false ends the process with 101.
    bool start();

    // Keeps a manager text in the log (type 0) while there is no pipeline, while stopping
    // or when `logfilemanager` is set.
    void log(const QString& text);

    // One line on the alternate console / one line straight into the log.
    static void out_alt_line(const QString& text);
    static void out_log_line(const QString& text);

    // Writes one record as one log line at its type's library level.
    static void write_record(std::int32_t source, std::int32_t type, const QStringList& lines);

    const std::atomic<bool>& stopping() const { return stopping_; }

public Q_SLOTS:
    void stop();
    void OnConsoleKeyPressed(char k);
    void managerStart();
    void e_get_Change();
    void e_send_Change();

private:
    static void on_message_added(std::uintptr_t argument);
    void init_registry();
    void create_settings();
    void init_logging();
    void log_thread();
    void create_conveer();
    void statistics_thread();
    // ---- statistics, screens and input shaping (manager_statistics.cpp) ----
    void create_statistics();
    void statistics_cycle();
    void keepalive_thread();
    bool statistics_pause(int ms);
    void act_on_key(std::int32_t key);
    void collect_queue_statistics();
    void check_shaping();
    void draw_statistics(bool interactive);
    QString uptime_text(std::uint64_t seconds) const;
    // ---- end of statistics ----
    void start_console_reader();
    [[noreturn]] void fail_construction(const QString& text);
    void write_out_log();
    void stop_log_thread();
    void stop_statistics_thread();
    void stop_console_reader();

    std::atomic<bool> statistics_stop_{false};
    std::atomic<bool> log_stop_{false};
    QString config_path_;
    std::shared_ptr<conveer_::conveer> pipeline_;
    std::atomic<bool> has_pipeline_{false};
    settings_keeper_ptr settings_;
    message_keeper_::message_keeper_ptr messages_;
    std::array<std::uint32_t, 6> shaping_thresholds_{};
    QStringList connection_status_names;
    std::thread log_writer_;
    std::mutex start_lock_;
    std::atomic<std::int32_t> pending_key_{0};
    std::uint64_t dump_period_ms_ = 0;
    std::uint64_t last_dump_time_ = 0;
    std::thread statistics_;
    std::mutex wake_lock_;
    std::condition_variable wake_;
    std::unique_ptr<platform::instance_lock> single_instance_mutex_;
    bool another_manager_running = false;
    std::atomic<bool> stopping_{false};
    platform::control_signals* control_ = nullptr;
    std::int64_t start_time_ = 0;
    std::uint64_t connection_collect_time_ = 0;
    std::uint64_t keepalive_time_ = 0;
    std::uint64_t keepalive_interval_ms_ = 0;
    std::atomic<bool> message_added_{false};
    std::unique_ptr<ConsoleReader> console_reader_;
    std::mutex stop_lock_;
    bool logging_started_ = false;

    // Statistics thread state.
    std::mutex connection_table_lock_;
    std::mutex queue_statistics_lock_;
    std::mutex resources_lock_;
    std::unique_ptr<console_screens> screens_;
    std::shared_ptr<system_monitor> monitor_;
    std::unique_ptr<shaping_decision> decision_;
    std::int32_t console_screen_ = 1;
};

// The one manager of the process; set by main after construction.
extern std::shared_ptr<manager> manager_instance;

// Makes a failed allocation throw std::bad_alloc ("bad allocation") through the
// allocation-failure handler; restores the previous handler at exit.
class new_handler_switch {
public:
    new_handler_switch();
    ~new_handler_switch();

private:
    std::new_handler previous_;
};
