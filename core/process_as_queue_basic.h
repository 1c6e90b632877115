#pragma once
#include "core/seans_fwd.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace process_as_queue_ {

// What the exchange noted at its last look at a queue; written by the exchange without a
// lock, never read by the queue.
struct exchange_snapshot_record {
    std::atomic<std::uint64_t> tick{0};  // 0 before the first look
    std::atomic<std::uint32_t> input_length{0};
    std::atomic<std::int32_t> given_out{0};
};

// What every other component sees of a processing queue. Owners hold the
// concrete queue through shared pointers, so the destructor is not virtual.
class process_as_queue_basic {
public:
    virtual const QString& name() const = 0;
    // A session enters its first queue.
    virtual void in_first(const seans_::seans_ptr& s) = 0;
    // A module gives a session back unprocessed; counted returns are limited.
    virtual void before(const seans_::seans_ptr& s, bool counted) = 0;
    // The exchange gives back a session it could not send.
    virtual void before_ext(const seans_::seans_ptr& s) = 0;
    // A module returned a processed session.
    virtual void after(const seans_::seans_ptr& s) = 0;
    virtual seans_::seans_ptr get_unprocessed_by_name(bool no_stat, const QString& base_name) = 0;
    virtual seans_::seans_ptr get_unprocessed() = 0;
    // For the exchange: no module counters change.
    virtual seans_::seans_ptr get_unprocessed_ext() = 0;
    virtual seans_::seans_ptr get_multipart(const QString& base_name) = 0;

    // What the exchange looks at; a queue that tells nothing is empty and runs no module.
    virtual std::size_t input_length() const { return 0; }
    virtual std::uint16_t get_amount() const { return 0; }
    virtual std::int32_t given_out() const { return 0; }
    virtual exchange_snapshot_record& exchange_look() { return look; }
    // A session of this queue was delivered to another manager.
    virtual void count_exchange_sent() {}

protected:
    process_as_queue_basic() = default;
    // A copy starts without the exchange's notes.
    process_as_queue_basic(const process_as_queue_basic&) {}
    process_as_queue_basic& operator=(const process_as_queue_basic&) { return *this; }
    ~process_as_queue_basic() = default;

private:
    exchange_snapshot_record look;
};

}  // namespace process_as_queue_
