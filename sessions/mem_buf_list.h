#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace mem_buf_list_ {

enum mem_buf_state : std::int32_t { MB_FREE = 0, MB_USED = 1 };

constexpr std::uint32_t one_GB = 0x40000000u;
constexpr int mem_buf_class_count = 7;

class mem_buf_list;

// One pooled byte buffer. Its storage grows to the largest request it served
// and never shrinks.
class mem_buf {
public:
    explicit mem_buf(std::uint32_t capacity);
    mem_buf(const mem_buf&) = delete;
    mem_buf& operator=(const mem_buf&) = delete;

    std::int32_t state() const { return state_.load(std::memory_order_acquire); }
    std::uint8_t* data() { return storage_.data(); }
    const std::uint8_t* data() const { return storage_.data(); }
    std::uint32_t capacity() const { return static_cast<std::uint32_t>(storage_.size()); }
    std::uint32_t size() const { return size_; }
    // Valid bytes after filling a buffer taken for receiving; n <= capacity().
    void set_size(std::uint32_t n);

private:
    friend class mem_buf_list;
    void fill(const void* data, std::uint32_t n);
    void reserve(std::uint32_t n);
    void mark_free() { state_.store(MB_FREE, std::memory_order_release); }

    std::atomic<std::int32_t> state_{MB_FREE};
    std::vector<std::uint8_t> storage_;
    std::uint32_t size_ = 0;
};

// A lease on a pool buffer. Copies share the lease; when the last copy is
// dropped the buffer goes back to the pool (MB_FREE). Never free a buffer in
// any other way: reset() the pointer instead.
using mem_buf_ptr = std::shared_ptr<mem_buf>;

// Process-wide pool of byte buffers in seven size classes (1 KiB .. 64 KiB;
// class 6 also holds larger buffers).
class mem_buf_list {
public:
    using counts = std::array<std::int32_t, mem_buf_class_count>;
    static constexpr counts default_counts{{1000, 6000, 8000, 2000, 500, 50, 1}};

    mem_buf_list();                                // default_counts; throws std::bad_alloc
    explicit mem_buf_list(const counts& initial);  // smaller pools for tools and tests
    mem_buf_list(const mem_buf_list&) = delete;
    mem_buf_list& operator=(const mem_buf_list&) = delete;

    // A buffer holding a copy of n bytes, size() == n. n < one_GB; data may be
    // null only when n == 0, which returns the shared empty buffer.
    // Allocation failure is thrown as a QString text.
    mem_buf_ptr get(const void* data, std::uint32_t n);
    // A buffer of capacity >= n with size() == 0, for the caller to fill.
    mem_buf_ptr get_for_receive(std::uint32_t n);
    // Gives surplus free buffers back to the system; never throws.
    void trim() noexcept;

    static int class_for(std::uint32_t n);        // n > 0
    static std::uint32_t class_capacity(int k) { return 1024u << k; }

    // Introspection (statistics, tests).
    std::size_t buffer_count(int k) const;
    std::size_t free_count(int k) const;
    std::int32_t skip_count(int k) const;
    std::size_t cursor_position(int k) const;     // index of the cursor in class k
    std::int32_t initial_count(int k) const { return initial_count_[k]; }

private:
    using buf_list = std::list<std::shared_ptr<mem_buf>>;
    mem_buf_ptr take(std::uint32_t n, const void* data, bool copy);
    std::shared_ptr<mem_buf> take_locked(int k, std::uint32_t n);
    static mem_buf_ptr lease(std::shared_ptr<mem_buf> owner);

    counts initial_count_;
    std::shared_ptr<mem_buf> empty_buf_;
    std::array<buf_list, mem_buf_class_count> lists_;
    std::array<buf_list::iterator, mem_buf_class_count> cursors_;
    mutable std::array<std::mutex, mem_buf_class_count> locks_;
    std::array<std::int32_t, mem_buf_class_count> skip_{};
};

}  // namespace mem_buf_list_
