/*
 * Holds log records in memory between the threads that add them and a reader that takes them out,
 * oldest first. A record's text is split into lines when it is built; add appends the record under
 * the lock and then calls the optional hook, and take removes one record per call. Nothing here
 * limits how many records may wait.
 */
#include "core/message_keeper.h"

namespace {

// Blank lines are dropped: a text of "a", an empty line and "b" gives two lines, and empty text
// gives none.
QStringList split_lines(const QString& text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

log_message::log_message(std::int32_t type_, const QString& text)
    : source(manager_source), type(type_), lines(split_lines(text))
{
}

log_message::log_message(std::int32_t source_, std::int32_t type_, const QString& text)
    : source(source_), type(type_), lines(split_lines(text))
{
}

namespace message_keeper_ {

message_keeper::message_keeper(notify_hook hook, std::uintptr_t hook_argument)
    : hook_(hook), hook_argument_(hook_argument)
{
}

void message_keeper::add(const log_message& record) noexcept
{
    try {
        {
            std::lock_guard<std::mutex> guard(lock_);
            records_.push_back(record);
        }
        // Called on the adding thread after the lock is released, so the hook may itself call take
        // or size without deadlock.
        if (hook_)
            hook_(hook_argument_);
    } catch (...) {
        // A record that cannot be stored is lost; logging never fails the caller.
    }
}

void message_keeper::add(std::int32_t type, const QString& text) noexcept
{
    // Building the record can throw before the other add is entered, hence a try here too.
    try {
        add(log_message(type, text));
    } catch (...) {
    }
}

bool message_keeper::take(std::int32_t& source, std::int32_t& type, QStringList& lines) noexcept
{
    try {
        std::lock_guard<std::mutex> guard(lock_);
        if (records_.empty()) {
            source = 0;
            type = 0;
            lines.clear();
            return false;
        }
        log_message& front = records_.front();
        source = front.source;
        type = front.type;
        // Swapping avoids a copy; the caller's previous lines go away with the popped record.
        lines.swap(front.lines);
        records_.pop_front();
        return true;
    } catch (...) {
        source = 0;
        type = 0;
        lines.clear();
        return false;
    }
}

bool message_keeper::empty() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return records_.empty();
}

std::size_t message_keeper::size() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return records_.size();
}

}  // namespace message_keeper_
