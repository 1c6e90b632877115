#pragma once
// A first queue for the parts that hand sessions on (the archive, the inputs, the
// exchange): it keeps every session that enters it and gives nothing out.
#include "sessions/seans_keeper.h"
#include "support/inert_queue.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class stand_in_queue : public inert_queue {
public:
    // amount: the handler modules the queue tells the exchange it runs.
    explicit stand_in_queue(QString name, std::uint16_t amount = 0);

    void in_first(const seans_::seans_ptr& s) override;
    std::uint16_t get_amount() const override { return amount_; }

    // The sessions kept so far, in the order they entered.
    std::vector<seans_::seans_ptr> taken() const;
    std::size_t count() const;
    void clear();
    // The queue as the archive's directory of queues lists it.
    seans_keeper_::queue_entry entry() { return {this, name(), &input_size}; }

    // Runs first when a session enters; false: the session is not kept.
    std::function<bool(const seans_::seans_ptr&)> before_enter;
    // Runs after a session was kept.
    std::function<void()> on_enter;

private:
    std::uint16_t amount_;
    mutable std::mutex lock;
    std::vector<seans_::seans_ptr> received;
};
