#pragma once
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

// Type of a log record.
enum message_type : std::int32_t {
    mt_information = 0,
    mt_warning = 1,
    mt_error = 2,
    mt_detail = 3,
};

// Source of every record the program writes itself; handler logs carry their queue's imageindex.
constexpr std::int32_t manager_source = 0xffff;

struct log_message {
    log_message(std::int32_t type, const QString& text);
    log_message(std::int32_t source, std::int32_t type, const QString& text);

    std::int32_t source = manager_source;
    std::int32_t type = mt_information;
    QStringList lines;
};

namespace message_keeper_ {

class message_keeper {
public:
    using notify_hook = void (*)(std::uintptr_t);

    message_keeper() = default;
    message_keeper(notify_hook hook, std::uintptr_t hook_argument);

    // Never throws; any thread.
    void add(const log_message& record) noexcept;
    // Convenience for the common case: a manager-sourced record.
    void add(std::int32_t type, const QString& text) noexcept;

    bool take(std::int32_t& source, std::int32_t& type, QStringList& lines) noexcept;
    bool empty() const;
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::deque<log_message> records_;
    notify_hook hook_ = nullptr;
    std::uintptr_t hook_argument_ = 0;
};

using message_keeper_ptr = std::shared_ptr<message_keeper>;

}  // namespace message_keeper_
