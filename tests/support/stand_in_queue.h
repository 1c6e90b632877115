#pragma once
// A first queue for the parts that hand sessions on (the archive, the inputs, the
// exchange): it keeps every session that enters it and gives nothing out.
#include "core/process_as_queue_basic.h"
#include "sessions/seans_keeper.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class stand_in_queue : public process_as_queue_::process_as_queue_basic {
public:
    // amount: the handler modules the queue tells the exchange it runs.
    explicit stand_in_queue(QString name, std::uint16_t amount = 0);

    const QString& name() const override { return name_; }
    void in_first(const seans_::seans_ptr& s) override;
    void before(const seans_::seans_ptr&, bool) override {}
    void before_ext(const seans_::seans_ptr&) override {}
    void after(const seans_::seans_ptr&) override {}
    seans_::seans_ptr get_unprocessed_by_name(bool, const QString&) override { return nullptr; }
    seans_::seans_ptr get_unprocessed() override { return nullptr; }
    seans_::seans_ptr get_unprocessed_ext() override { return nullptr; }
    seans_::seans_ptr get_multipart(const QString&) override { return nullptr; }
    std::uint16_t get_amount() const override { return amount_; }

    // The sessions kept so far, in the order they entered.
    std::vector<seans_::seans_ptr> taken() const;
    std::size_t count() const;
    void clear();
    // The queue as the archive's directory of queues lists it.
    seans_keeper_::queue_entry entry() { return {this, name_, &input_size}; }

    // Runs first when a session enters; false: the session is not kept.
    std::function<bool(const seans_::seans_ptr&)> before_enter;
    // Runs after a session was kept.
    std::function<void()> on_enter;
    std::atomic<std::int32_t> input_size{0};

private:
    QString name_;
    std::uint16_t amount_;
    mutable std::mutex lock;
    std::vector<seans_::seans_ptr> received;
};
