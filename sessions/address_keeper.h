#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class address_map;

// Addresses of buffer state words in one handler module's process that the
// manager no longer needs; the module's input thread sends them back in
// batches of up to take_max.
class address_keeper {
public:
    static constexpr std::size_t take_max = 512;

    explicit address_keeper(std::uint32_t pid);
    address_keeper(const address_keeper&) = delete;
    address_keeper& operator=(const address_keeper&) = delete;

    // Appends a non-zero address; false (and nothing kept) once closed.
    bool push(std::uint64_t address);
    // Moves up to take_max addresses, oldest first, into dst (room for take_max).
    std::size_t pop(std::uint64_t* dst);
    std::size_t size() const;
    std::uint32_t pid() const { return pid_; }
    // After close() the keeper takes nothing more and holds nothing.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Records an address for the module pid (pid, address != 0); creates its
    // keeper on first use.
    static void add(address_map& map, std::uint32_t pid, std::uint64_t address);
    // Records an address into a keeper held by a session; dropped when the
    // keeper is gone or closed (its module ended). Returns whether it was kept.
    static bool add(const std::weak_ptr<address_keeper>& keeper, std::uint64_t address);
    // Number of addresses waiting for pid; 0 without a keeper (none created).
    static std::size_t count(const address_map& map, std::uint32_t pid);
    // Moves up to take_max addresses for pid into dst; 0 without a keeper.
    static std::size_t take(address_map& map, std::uint32_t pid, std::uint64_t* dst);
    // The keeper for pid, created when missing (for sessions to hold weakly).
    static std::shared_ptr<address_keeper> keeper_for(address_map& map, std::uint32_t pid);
    // Called when the module's handler instance ends: removes and closes its
    // keeper, so a later process with the same pid never gets these addresses.
    // Returns how many addresses were discarded.
    static std::size_t drop(address_map& map, std::uint32_t pid);

private:
    mutable std::mutex lock_;
    std::vector<std::uint64_t> addresses_;
    const std::uint32_t pid_;
    std::atomic<bool> closed_{false};
};

// Process identifier -> keeper, one per processing queue. Its lock is held
// only for a lookup, insertion or removal, never together with a keeper's lock.
class address_map {
public:
    address_map() = default;
    address_map(const address_map&) = delete;
    address_map& operator=(const address_map&) = delete;

    std::shared_ptr<address_keeper> find(std::uint32_t pid) const;
    std::shared_ptr<address_keeper> find_or_create(std::uint32_t pid);
    std::shared_ptr<address_keeper> remove(std::uint32_t pid);
    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::uint32_t, std::shared_ptr<address_keeper>> keepers_;
};
