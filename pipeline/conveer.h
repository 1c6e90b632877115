#pragma once
#include "app/message_keeper.h"
#include "app/settings_keeper.h"

#include <QString>

#include <atomic>
#include <memory>
#include <vector>

namespace conveer_ {

// A processing queue as far as the manager's start needs it.
struct queue_stub {
    std::atomic<bool> enabled{false};
};

// The pipeline: for now only the decision about another running manager.
class conveer {
public:
    // Throws seans_keeper_::conveer_stop_except when another manager runs and may not be
    // closed; otherwise ends every other process of the same executable when told to.
    conveer(message_keeper_::message_keeper_ptr messages, settings_keeper_ptr settings,
            const std::atomic<bool>* stopping, bool another_manager_running,
            const QString& config_path);
    ~conveer();
    conveer(const conveer&) = delete;
    conveer& operator=(const conveer&) = delete;

    void close();

    std::atomic<bool> closing{false};
    std::vector<std::shared_ptr<queue_stub>> queues;

private:
    void close_another_manager();

    message_keeper_::message_keeper_ptr messages_;
    settings_keeper_ptr settings_;
    const std::atomic<bool>* stopping_;
    QString config_path_;
};

}  // namespace conveer_
