#pragma once
#include "core/message_keeper.h"
#include "core/process_as_queue_basic.h"

#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace seans_keeper_ {
class seans_keeper;
}
class name_mask;

// What a file_detector watches.
struct file_detector_options {
    QString input_name;
    QString queue_name;
    QString mask;
    QString directory;
};

// Watches an input directory and offers every FSI file matching the mask to the archive,
// on its own detection thread: a full scan at start, then at most one scan a second after
// a change that can bring a file to offer (an FSI moved in, a file closed after writing or
// removed while being written, any change while the last scan left a file behind); the
// scan follows the change at once when the last one is a second old. An FSI that is
// still being written, or whose listed documents are, waits until they are closed or
// have been left untouched for 10 s.
class file_detector : public QObject {
    Q_OBJECT

public:
    struct dir_descriptor {
        QString path;
        QDir dir;
    };

    static constexpr std::uint64_t scan_period_ms = 1000;

    // Throws the text of a directory that cannot be made.
    file_detector(message_keeper_::message_keeper_ptr messages,
                  std::shared_ptr<seans_keeper_::seans_keeper> archive,
                  process_as_queue_::process_as_queue_basic* first_queue,
                  file_detector_options o);
    ~file_detector() override;
    file_detector(const file_detector&) = delete;
    file_detector& operator=(const file_detector&) = delete;

    void start();
    // Joins the detection thread; safe to call more than once.
    void stop();

    bool is_stopped() const { return stopped.load(); }
    const QString& get_mask() const { return mask; }
    const QString& get_input_name() const { return input_name; }

    // The file-name pattern used for an extention as configured.
    static QString mask_for(const QString& extention);

    std::atomic<std::int32_t> changed{0};
    std::atomic<bool> stopped{true};
    std::atomic<std::int32_t> seans_count{0};

Q_SIGNALS:
    void files_ready(QStringList fname);

public Q_SLOTS:
    void fs_changed(QString path);

private:
    class watch;

    void add_dir(const QString& path);
    void run();
    void cycle(watch& w);
    void wait_period(watch& w);
    void wait_change(watch& w);
    void settle(watch& w, std::uint64_t since);
    void scan(const watch* w);
    void scan_dir(const QString& path, const watch* w);
    bool documents_being_written(const QString& fsi, const QString& dir, const watch& w) const;
    void push_found();
    void log(std::int32_t type, const QString& text) const;

    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    QString input_name;
    QString queue_name;
    process_as_queue_::process_as_queue_basic* first_queue;
    QString mask;
    std::unique_ptr<name_mask> pattern;
    std::vector<std::shared_ptr<dir_descriptor>> directories;
    std::thread detection;
    std::mutex detector_lock;
    bool files_found = false;
    std::uint64_t last_scan_tick = 0;  // detection thread only
    // The last scan skipped a file being written or the archive refused one.
    bool left_behind = false;
    std::vector<QString> found_files;
};
