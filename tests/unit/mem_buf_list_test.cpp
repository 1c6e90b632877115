/*
 * Exercises a pool that hands out reference-counted buffers from seven size classes. A request
 * picks a class by size, takes a free buffer found from that class's cursor or adds a new one, and
 * the buffer becomes free again when its last pointer goes. The tests read the pool's counters to
 * pin down when it searches, grows and trims. A last group runs it from several threads and checks
 * its fatal preconditions.
 */
#include "sessions/mem_buf_list.h"

#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

using namespace mem_buf_list_;

namespace {

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. Different seeds give
// different data at every position, which makes a foreign write visible.
std::vector<std::uint8_t> pattern(std::uint32_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// Four buffers in each of classes 0 to 5 and one in class 6, few enough for a test to use up a
// class quickly.
const mem_buf_list::counts small_counts{{4, 4, 4, 4, 4, 4, 1}};

}  // namespace

TEST(MemBufList, ZeroBytesGiveTheSharedEmptyBufferUnmarked) {
    mem_buf_list pool(small_counts);
    // A null source is accepted here because the size is zero; with a nonzero size it ends the
    // process.
    const auto a = pool.get(nullptr, 0);
    const auto b = pool.get_for_receive(0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->state(), MB_FREE);
    EXPECT_EQ(a->capacity(), 0u);
    EXPECT_EQ(a->size(), 0u);
}

TEST(MemBufList, ClassChoiceTable) {
    struct row { std::uint32_t n; int k; std::uint32_t min_capacity; };
    // The rows sit on the class edges. Below class 6 a size must be strictly less than the
    // capacity: 1023 fits class 0, but 1024 moves to class 1. Class 6 takes everything from 32768
    // up, and there 65536 fills its buffer exactly while 70000 needs a larger one.
    const row rows[] = {
        {1, 0, 1024},         {1023, 0, 1024},      {1024, 1, 2048},
        {2047, 1, 2048},      {4095, 2, 4096},      {16384, 5, 32768},
        {32767, 5, 32768},    {32768, 6, 65536},    {65536, 6, 65536},
        {70000, 6, 70000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.n);
        EXPECT_EQ(mem_buf_list::class_for(r.n), r.k);
        // A fresh pool for each row, so one request lowers the free count by exactly one.
        mem_buf_list pool(small_counts);
        const auto data = pattern(r.n, 3);
        const auto before = pool.free_count(r.k);
        const auto buf = pool.get(data.data(), r.n);
        EXPECT_EQ(buf->state(), MB_USED);
        EXPECT_EQ(buf->size(), r.n);
        EXPECT_GE(buf->capacity(), r.min_capacity);
        EXPECT_EQ(std::memcmp(buf->data(), data.data(), r.n), 0);
        EXPECT_EQ(pool.free_count(r.k), before - 1);
    }
}

TEST(MemBufList, ReceiveBufferHasRoomAndNoSize) {
    mem_buf_list pool(small_counts);
    const auto buf = pool.get_for_receive(70000);
    EXPECT_EQ(buf->state(), MB_USED);
    EXPECT_EQ(buf->size(), 0u);
    EXPECT_GE(buf->capacity(), 70000u);
    // The receiver states how many bytes arrived; until then the size stays 0 although the
    // capacity is there.
    buf->set_size(70000);
    EXPECT_EQ(buf->size(), 70000u);
}

TEST(MemBufList, DroppingTheLastCopyFreesTheBufferOnce) {
    mem_buf_list pool(small_counts);
    const char text[] = "abc";
    auto a = pool.get(text, 3);
    // The raw pointer stays usable after both owners are gone because the pool keeps the buffer
    // and only marks it free.
    mem_buf* raw = a.get();
    auto copy = a;
    a.reset();
    EXPECT_EQ(raw->state(), MB_USED);  // still held by the copy
    copy.reset();
    EXPECT_EQ(raw->state(), MB_FREE);
    EXPECT_EQ(pool.buffer_count(0), 4u);
}

TEST(MemBufList, FreeClassSixBufferGrowsToTheRequest) {
    mem_buf_list pool(small_counts);
    const auto data = pattern(70000, 1);
    const auto buf = pool.get(data.data(), 70000);
    EXPECT_EQ(pool.buffer_count(6), 1u);  // the initial buffer, grown
    EXPECT_EQ(buf->capacity(), 70000u);
    EXPECT_EQ(std::memcmp(buf->data(), data.data(), 70000), 0);
}

TEST(MemBufList, ExhaustedClassSkipsSearchingThenFindsFreedBuffers) {
    mem_buf_list pool;  // 1000 buffers in class 0
    ASSERT_EQ(pool.buffer_count(0), 1000u);
    std::vector<mem_buf_ptr> held;
    for (int i = 0; i < 1000; ++i) held.push_back(pool.get_for_receive(100));
    EXPECT_EQ(pool.buffer_count(0), 1000u);
    EXPECT_EQ(pool.skip_count(0), 0);

    // The miss adds one buffer, sets the cursor back to 0 and starts a countdown of requests that
    // add a buffer without searching.
    held.push_back(pool.get_for_receive(100));  // nothing free: buffer 1001
    EXPECT_EQ(pool.buffer_count(0), 1001u);
    EXPECT_EQ(pool.skip_count(0), 62);
    EXPECT_EQ(pool.cursor_position(0), 0u);

    mem_buf* freed = held[10].get();
    held[10].reset();  // free, but the next 62 requests do not look
    // Each of these 62 requests adds a buffer and lowers the countdown by one: 1001 + 62 = 1063,
    // with the freed buffer still unused.
    for (int i = 0; i < 62; ++i) held.push_back(pool.get_for_receive(100));
    EXPECT_EQ(pool.buffer_count(0), 1063u);
    EXPECT_EQ(pool.skip_count(0), 0);
    EXPECT_EQ(freed->state(), MB_FREE);

    const auto found = pool.get_for_receive(100);  // searches again
    EXPECT_EQ(found.get(), freed);
    EXPECT_EQ(pool.buffer_count(0), 1063u);
    // The search started at 0, passed ten used buffers and left the cursor on the one it found.
    EXPECT_EQ(pool.cursor_position(0), 10u);
}

TEST(MemBufList, SmallClassSkipsTwentyAfterAMiss) {
    mem_buf_list pool(small_counts);
    std::vector<mem_buf_ptr> held;
    // 2000 bytes belong to class 1, whose four buffers serve the first four requests; the fifth
    // misses.
    for (int i = 0; i < 5; ++i) held.push_back(pool.get_for_receive(2000));
    EXPECT_EQ(pool.buffer_count(1), 5u);
    EXPECT_EQ(pool.skip_count(1), 20);
    held.push_back(pool.get_for_receive(2000));
    EXPECT_EQ(pool.skip_count(1), 19);
}

TEST(MemBufList, TrimKeepsInitialCountAndCursor) {
    mem_buf_list pool;  // class 6 starts with one buffer
    {
        std::vector<mem_buf_ptr> held;
        for (int i = 0; i < 5; ++i) held.push_back(pool.get_for_receive(40000));
        ASSERT_EQ(pool.buffer_count(6), 5u);
        // The buffers must be released before trimming, since a used one can stop the removal.
        held.clear();
        EXPECT_EQ(pool.cursor_position(6), 0u);
        pool.trim();
        EXPECT_EQ(pool.buffer_count(6), 1u);
        EXPECT_EQ(pool.cursor_position(6), 0u);
    }
    pool.trim();
    EXPECT_EQ(pool.buffer_count(6), 1u);
}

TEST(MemBufList, TrimRemovesAtMostHundredPerClassAndStopsAtAUsedBuffer) {
    mem_buf_list pool(small_counts);
    std::vector<mem_buf_ptr> held;
    for (int i = 0; i < 300; ++i) held.push_back(pool.get_for_receive(10));
    ASSERT_EQ(pool.buffer_count(0), 300u);
    held.clear();
    pool.trim();
    EXPECT_EQ(pool.buffer_count(0), 200u);
    pool.trim();
    EXPECT_EQ(pool.buffer_count(0), 100u);
    pool.trim();
    // Only 96 go this time, because trimming never goes below the initial count of 4.
    EXPECT_EQ(pool.buffer_count(0), 4u);

}

TEST(MemBufList, TrimStopsAtAUsedBuffer) {
    mem_buf_list pool(small_counts);
    std::vector<mem_buf_ptr> held;
    for (int i = 0; i < 10; ++i) held.push_back(pool.get_for_receive(10));
    ASSERT_EQ(pool.buffer_count(0), 10u);
    // Only the first buffer handed out stays in use, and that alone keeps trim from removing any
    // of the nine free ones.
    held.erase(held.begin() + 1, held.end());
    pool.trim();
    EXPECT_EQ(pool.buffer_count(0), 10u);
    EXPECT_EQ(held.front()->state(), MB_USED);
}

TEST(MemBufList, NoBufferEverHasTwoOwners) {
    mem_buf_list pool(mem_buf_list::counts{{2, 2, 2, 2, 2, 2, 1}});
    std::mutex owners_lock;
    std::unordered_set<const mem_buf*> owners;
    std::atomic<int> faults{0};
    std::atomic<bool> stop{false};

    // Trims throughout the run, so buffers are removed while the workers request and release them.
    std::thread trimmer([&] {
        while (!stop.load()) {
            pool.trim();
            std::this_thread::yield();
        }
    });

    auto worker = [&](int id) {
        std::mt19937 rng(static_cast<unsigned>(id));
        const std::uint32_t sizes[] = {1, 1023, 1024, 3000, 8000, 20000, 32767, 40000, 70000};
        std::vector<std::pair<mem_buf_ptr, std::vector<std::uint8_t>>> mine;
        for (int round = 0; round < 3000; ++round) {
            const std::uint32_t n = sizes[rng() % std::size(sizes)];
            auto data = pattern(n, static_cast<std::uint8_t>(id * 31 + round));
            auto buf = pool.get(data.data(), n);
            {
                std::lock_guard<std::mutex> g(owners_lock);
                // A failed insert means that another worker still has this buffer registered as
                // its own.
                if (!owners.insert(buf.get()).second) ++faults;
            }
            mine.emplace_back(std::move(buf), std::move(data));
            // At most six buffers stay held between rounds, so contents are often checked some
            // rounds after they were written.
            if (mine.size() > 6 || rng() % 2) {
                const auto pick = rng() % mine.size();
                auto& [b, d] = mine[pick];
                if (b->size() != d.size() || std::memcmp(b->data(), d.data(), d.size()) != 0)
                    ++faults;
                {
                    std::lock_guard<std::mutex> g(owners_lock);
                    // Unregister before the erase below releases the buffer. In the other order
                    // another worker could receive it and register it first, which would count as
                    // a false fault.
                    owners.erase(b.get());
                }
                mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
            }
        }
        for (auto& [b, d] : mine)
            if (std::memcmp(b->data(), d.data(), d.size()) != 0) ++faults;
        // The guard is declared after mine, so the entries are erased and the lock released before
        // the buffers themselves are freed.
        std::lock_guard<std::mutex> g(owners_lock);
        for (auto& e : mine) owners.erase(e.first.get());
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(worker, i);
    for (auto& t : threads) t.join();
    // Stopped only after the workers have finished, so the counts below are read with no other
    // thread running.
    stop = true;
    trimmer.join();

    EXPECT_EQ(faults.load(), 0);
    for (int k = 0; k < mem_buf_class_count; ++k)
        EXPECT_EQ(pool.free_count(k), pool.buffer_count(k)) << "class " << k;
}

TEST(MemBufListDeath, RequirementsEndTheProcess) {
    mem_buf_list pool(small_counts);
    // The death checks run in a child process, so the pool here survives both. A size of exactly
    // one_GB is already too large.
    EXPECT_DEATH(pool.get(nullptr, 5), "ASSERT: \"src_buf_\" in file mem_buf_list.cpp");
    EXPECT_DEATH(pool.get_for_receive(one_GB), "size__ < one_GB");
}
