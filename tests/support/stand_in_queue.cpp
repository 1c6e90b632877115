#include "support/stand_in_queue.h"

#include <utility>

stand_in_queue::stand_in_queue(QString name, std::uint16_t amount)
    : inert_queue(std::move(name)), amount_(amount)
{
}

void stand_in_queue::in_first(const seans_::seans_ptr& s)
{
    if (before_enter && !before_enter(s))
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        received.push_back(s);
    }
    if (on_enter)
        on_enter();
}

std::vector<seans_::seans_ptr> stand_in_queue::taken() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

std::size_t stand_in_queue::count() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received.size();
}

void stand_in_queue::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    received.clear();
}
