/*
 * Hands out reusable byte buffers from seven size classes, each with its own list, mutex, cursor
 * and skip counter. A request picks its class, finds or appends a free buffer under that class's
 * lock, and leaves as a lease whose last copy marks the buffer free again without taking the lock.
 * The lists own the buffers, so a returned one stays in place until trim drops it from the front.
 * Broken preconditions abort the process, while a failure to allocate for a request reaches the
 * caller as a QString.
 */
#include "sessions/mem_buf_list.h"

#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>

namespace mem_buf_list_ {

namespace {

[[noreturn]] void assert_failed(const char* text, int line) {
    std::fprintf(stderr, "ASSERT: \"%s\" in file %s, line %d\n", text, "mem_buf_list.cpp", line);
    std::fflush(stderr);
    std::abort();
}

#define MB_ASSERT(cond, text) \
    do { if (!(cond)) assert_failed(text, __LINE__); } while (0)

constexpr std::int32_t skip_after_miss = 20;
constexpr std::size_t small_class_len = 100;
constexpr int trim_max_per_class = 100;

}  // namespace

mem_buf::mem_buf(std::uint32_t capacity) : storage_(capacity) {}

void mem_buf::set_size(std::uint32_t n) {
    MB_ASSERT(n <= capacity(), "size__ <= capacity");
    size_ = n;
}

// Storage grows before the buffer is marked used, so a failed allocation
// leaves it free.
void mem_buf::reserve(std::uint32_t n) {
    MB_ASSERT(n < one_GB, "size__ < one_GB");
    MB_ASSERT(state() == MB_FREE, "state() == MB_FREE");
    if (storage_.size() < n) storage_.resize(n);
    state_.store(MB_USED, std::memory_order_relaxed);
    size_ = 0;
}

void mem_buf::fill(const void* data, std::uint32_t n) {
    reserve(n);
    if (n > 0) std::memcpy(storage_.data(), data, n);
    size_ = n;
}

constexpr mem_buf_list::counts mem_buf_list::default_counts;

mem_buf_list::mem_buf_list() : mem_buf_list(default_counts) {}

mem_buf_list::mem_buf_list(const counts& initial)
    : initial_count_(initial), empty_buf_(std::make_shared<mem_buf>(0)) {
    for (int k = 0; k < mem_buf_class_count; ++k) {
        if (initial_count_[k] < 1) initial_count_[k] = 1;  // a class is never empty
        for (std::int32_t i = 0; i < initial_count_[k]; ++i)
            lists_[k].push_back(std::make_shared<mem_buf>(class_capacity(k)));
        // Set once the list is filled: begin() of an empty list would be end(), which take_locked
        // must not dereference.
        cursors_[k] = lists_[k].begin();
    }
}

// The comparison is strict, so 1023 bytes go to class 0 and 1024 to class 1. From 32768 bytes on
// the last class takes the request.
int mem_buf_list::class_for(std::uint32_t n) {
    for (int k = 0; k < mem_buf_class_count - 1; ++k)
        if (n < class_capacity(k)) return k;
    return mem_buf_class_count - 1;
}

// The returned pointer has its own control block, whose deleter holds the pool's shared_ptr; the
// storage therefore outlives the lease even if the list lets go of it.
mem_buf_ptr mem_buf_list::lease(std::shared_ptr<mem_buf> owner) {
    mem_buf* raw = owner.get();
    // Should the control block fail to allocate, the deleter runs at once and
    // the buffer is free again.
    return mem_buf_ptr(raw, [owner = std::move(owner)](mem_buf* b) { b->mark_free(); });
}

mem_buf_ptr mem_buf_list::get(const void* data, std::uint32_t n) {
    MB_ASSERT(n < one_GB, "src_buf_size_ < one_GB");
    if (n == 0) return empty_buf_;
    MB_ASSERT(data != nullptr, "src_buf_");
    return take(n, data, true);
}

mem_buf_ptr mem_buf_list::get_for_receive(std::uint32_t n) {
    MB_ASSERT(n < one_GB, "size__ < one_GB");
    if (n == 0) return empty_buf_;
    return take(n, nullptr, false);
}

mem_buf_ptr mem_buf_list::take(std::uint32_t n, const void* data, bool copy) {
    const int k = class_for(n);
    try {
        std::shared_ptr<mem_buf> buf;
        {
            std::lock_guard<std::mutex> guard(locks_[k]);
            buf = take_locked(k, n);
            if (copy)
                buf->fill(data, n);
            else
                buf->reserve(n);
        }
        return lease(std::move(buf));
    } catch (const std::exception& e) {
        throw QString::fromUtf8("Исключение при выделении памяти. Описание: %1, размер выделяемого буфера: %2")
            .arg(QString::fromLocal8Bit(e.what()))
            .arg(n);
    } catch (...) {
        throw QString::fromUtf8("Неизвестное исключение при выделении памяти. Размер выделяемого буфера: %1")
            .arg(n);
    }
}

// Caller holds locks_[k].
std::shared_ptr<mem_buf> mem_buf_list::take_locked(int k, std::uint32_t n) {
    buf_list& list = lists_[k];
    if (skip_[k] == 0) {
        // At most one full turn, starting where the last hit was, so the buffers just behind the
        // cursor are looked at last.
        auto it = cursors_[k];
        for (std::size_t i = 0, len = list.size(); i < len; ++i) {
            if ((*it)->state() == MB_FREE) {
                cursors_[k] = it;
                return *it;
            }
            if (++it == list.end()) it = list.begin();
        }
    }
    const std::uint32_t capacity =
        k == mem_buf_class_count - 1 ? std::max(class_capacity(k), n) : class_capacity(k);
    list.push_back(std::make_shared<mem_buf>(capacity));
    // A full turn without a hit makes the next requests append without searching: 20 of them while
    // the list has up to 100 buffers, else a sixteenth of its length, 10 for 160. Each such
    // request counts one down, and at 0 the search resumes from the front.
    if (skip_[k] == 0)
        skip_[k] = list.size() <= small_class_len ? skip_after_miss
                                                  : static_cast<std::int32_t>(list.size() / 16);
    else
        --skip_[k];
    cursors_[k] = list.begin();
    return list.back();
}

void mem_buf_list::trim() noexcept {
    for (int k = 0; k < mem_buf_class_count; ++k) {
        try {
            std::lock_guard<std::mutex> guard(locks_[k]);
            buf_list& list = lists_[k];
            int removed = 0;
            // Only the front is looked at, so the first buffer in use ends the work on this class,
            // as does reaching the initial count or the hundredth removal. A free buffer cannot be
            // leased meanwhile, since that needs the lock held here.
            while (list.size() > static_cast<std::size_t>(initial_count_[k]) &&
                   list.front()->state() == MB_FREE && removed < trim_max_per_class) {
                // The cursor must leave the front node before pop_front invalidates it. The list
                // has at least two buffers here, so the step, for example 10 in a list of 50, ends
                // on a live node.
                if (cursors_[k] == list.begin()) {
                    const std::size_t len = list.size();
                    const std::size_t step = len <= 10 ? 1 : len <= 100 ? 10 : 100;
                    std::advance(cursors_[k], std::min(step, len - 1));
                }
                list.pop_front();
                ++removed;
            }
        } catch (...) {
            return;
        }
    }
}

std::size_t mem_buf_list::buffer_count(int k) const {
    std::lock_guard<std::mutex> guard(locks_[k]);
    return lists_[k].size();
}

std::size_t mem_buf_list::free_count(int k) const {
    std::lock_guard<std::mutex> guard(locks_[k]);
    return static_cast<std::size_t>(std::count_if(
        lists_[k].begin(), lists_[k].end(), [](const auto& b) { return b->state() == MB_FREE; }));
}

std::int32_t mem_buf_list::skip_count(int k) const {
    std::lock_guard<std::mutex> guard(locks_[k]);
    return skip_[k];
}

std::size_t mem_buf_list::cursor_position(int k) const {
    std::lock_guard<std::mutex> guard(locks_[k]);
    return static_cast<std::size_t>(
        std::distance(lists_[k].begin(), buf_list::const_iterator(cursors_[k])));
}

}  // namespace mem_buf_list_
