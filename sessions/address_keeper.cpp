/*
 * Queues addresses per process id until a consumer takes them in batches. The map hands out one
 * shared keeper per pid, and pushes and pops then work under that keeper's own lock, so traffic
 * for one process does not hold up another while addresses are copied. When a process ends, drop()
 * takes its keeper out of the map and closes it, and whoever still holds a pointer finds it
 * refusing addresses. Zero addresses and null destinations abort the program, as do zero pids in
 * the static calls.
 */
#include "sessions/address_keeper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void assert_failed(const char* text, int line) {
    std::fprintf(stderr, "ASSERT: \"%s\" in file %s, line %d\n", text, "address_keeper.cpp", line);
    std::fflush(stderr);
    std::abort();
}

#define AK_ASSERT(cond, text) \
    do { if (!(cond)) assert_failed(text, __LINE__); } while (0)

constexpr std::size_t reserved_addresses = 500;

}  // namespace

address_keeper::address_keeper(std::uint32_t pid) : pid_(pid) {
    addresses_.reserve(reserved_addresses);
}

bool address_keeper::push(std::uint64_t address) {
    AK_ASSERT(address != 0, "the_a");
    std::lock_guard<std::mutex> guard(lock_);
    // Tested under the lock that close() also takes, so no address can slip in after the list was
    // emptied.
    if (closed()) return false;
    addresses_.push_back(address);
    return true;
}

std::size_t address_keeper::pop(std::uint64_t* dst) {
    AK_ASSERT(dst != nullptr, "dst_ptr");
    std::lock_guard<std::mutex> guard(lock_);
    const std::size_t n = std::min(addresses_.size(), take_max);
    std::copy_n(addresses_.begin(), n, dst);
    // With 600 addresses waiting, the first call moves 512 and leaves 88 for the next.
    addresses_.erase(addresses_.begin(), addresses_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

std::size_t address_keeper::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return addresses_.size();
}

void address_keeper::close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_.store(true, std::memory_order_release);
    // The swap frees the storage as well; clear() would keep the capacity.
    std::vector<std::uint64_t>().swap(addresses_);
}

void address_keeper::add(address_map& map, std::uint32_t pid, std::uint64_t address) {
    AK_ASSERT(pid != 0, "pid");
    AK_ASSERT(address != 0, "the_a");
    map.find_or_create(pid)->push(address);
}

bool address_keeper::add(const std::weak_ptr<address_keeper>& keeper, std::uint64_t address) {
    AK_ASSERT(address != 0, "the_a");
    const auto k = keeper.lock();
    // The shared pointer k keeps the keeper alive through the push, even if drop() runs meanwhile.
    return k && k->push(address);
}

std::size_t address_keeper::count(const address_map& map, std::uint32_t pid) {
    AK_ASSERT(pid != 0, "pid");
    const auto k = map.find(pid);
    return k ? k->size() : 0;
}

std::size_t address_keeper::take(address_map& map, std::uint32_t pid, std::uint64_t* dst) {
    AK_ASSERT(pid != 0, "pid");
    AK_ASSERT(dst != nullptr, "dst_ptr");
    const auto k = map.find(pid);
    return k ? k->pop(dst) : 0;
}

std::shared_ptr<address_keeper> address_keeper::keeper_for(address_map& map, std::uint32_t pid) {
    AK_ASSERT(pid != 0, "pid");
    return map.find_or_create(pid);
}

std::size_t address_keeper::drop(address_map& map, std::uint32_t pid) {
    AK_ASSERT(pid != 0, "pid");
    const auto k = map.remove(pid);
    if (!k) return 0;
    // Counted before close(), which empties the list.
    const std::size_t discarded = k->size();
    k->close();
    return discarded;
}

std::shared_ptr<address_keeper> address_map::find(std::uint32_t pid) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = keepers_.find(pid);
    return it == keepers_.end() ? nullptr : it->second;
}

std::shared_ptr<address_keeper> address_map::find_or_create(std::uint32_t pid) {
    std::lock_guard<std::mutex> guard(lock_);
    // A new pid gets a null slot here, filled under the same lock, so two callers cannot create
    // rival keepers.
    auto& slot = keepers_[pid];
    if (!slot) slot = std::make_shared<address_keeper>(pid);
    return slot;
}

std::shared_ptr<address_keeper> address_map::remove(std::uint32_t pid) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = keepers_.find(pid);
    if (it == keepers_.end()) return nullptr;
    auto k = std::move(it->second);
    keepers_.erase(it);
    return k;
}

std::size_t address_map::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return keepers_.size();
}
