#include "sessions/address_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(AddressKeeper, TakeReturnsBatchesOf512InRecordedOrder) {
    address_map map;
    for (std::uint64_t a = 1; a <= 1300; ++a) address_keeper::add(map, 42, a * 16);
    EXPECT_EQ(address_keeper::count(map, 42), 1300u);

    std::vector<std::uint64_t> dst(address_keeper::take_max);
    std::vector<std::uint64_t> all;
    for (std::size_t expected : {512u, 512u, 276u, 0u}) {
        const std::size_t n = address_keeper::take(map, 42, dst.data());
        EXPECT_EQ(n, expected);
        all.insert(all.end(), dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(n));
    }
    ASSERT_EQ(all.size(), 1300u);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], (i + 1) * 16);
    EXPECT_EQ(address_keeper::count(map, 42), 0u);
}

TEST(AddressKeeper, UnknownPidHasNothingAndCreatesNoKeeper) {
    address_map map;
    std::uint64_t dst[address_keeper::take_max];
    EXPECT_EQ(address_keeper::count(map, 7), 0u);
    EXPECT_EQ(address_keeper::take(map, 7, dst), 0u);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(address_keeper::drop(map, 7), 0u);
}

TEST(AddressKeeper, KeepersArePerPid) {
    address_map map;
    address_keeper::add(map, 1, 0x10);
    address_keeper::add(map, 2, 0x20);
    address_keeper::add(map, 2, 0x28);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(address_keeper::count(map, 1), 1u);
    EXPECT_EQ(address_keeper::count(map, 2), 2u);
    std::uint64_t dst[address_keeper::take_max];
    ASSERT_EQ(address_keeper::take(map, 1, dst), 1u);
    EXPECT_EQ(dst[0], 0x10u);
}

// A process that later gets the ended module's pid must never be sent its
// addresses, not even those recorded by sessions that outlive the module.
TEST(AddressKeeper, DroppedKeeperNeverReachesARecycledPid) {
    address_map map;
    const std::weak_ptr<address_keeper> old_session_ref = address_keeper::keeper_for(map, 99);
    address_keeper::add(map, 99, 0x1000);
    EXPECT_TRUE(address_keeper::add(old_session_ref, 0x2000));

    EXPECT_EQ(address_keeper::drop(map, 99), 2u);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(address_keeper::count(map, 99), 0u);

    // A new module with pid 99; a late hand-back of the old session is refused.
    const std::weak_ptr<address_keeper> new_session_ref = address_keeper::keeper_for(map, 99);
    EXPECT_FALSE(address_keeper::add(old_session_ref, 0x3000));
    EXPECT_TRUE(address_keeper::add(new_session_ref, 0x4000));
    std::uint64_t dst[address_keeper::take_max];
    ASSERT_EQ(address_keeper::take(map, 99, dst), 1u);
    EXPECT_EQ(dst[0], 0x4000u);
}

TEST(AddressKeeper, ConcurrentAddAndTakeLoseNothing) {
    address_map map;
    constexpr int writers = 4, per_writer = 5000;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 1; i <= per_writer; ++i)
                address_keeper::add(map, 5, static_cast<std::uint64_t>(w) << 32 | i);
            ++done;
        });
    std::vector<std::uint64_t> got;
    std::uint64_t dst[address_keeper::take_max];
    while (done.load() < writers || address_keeper::count(map, 5) > 0) {
        const std::size_t n = address_keeper::take(map, 5, dst);
        got.insert(got.end(), dst, dst + n);
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(writers * per_writer));
    // Each writer's addresses arrive in its own order.
    std::vector<std::uint64_t> last(writers, 0);
    for (const auto a : got) {
        const auto w = a >> 32;
        ASSERT_GT(a & 0xffffffffu, last[w]);
        last[w] = a & 0xffffffffu;
    }
}

TEST(AddressKeeperDeath, ZeroPidOrAddressEndsTheProcess) {
    address_map map;
    EXPECT_DEATH(address_keeper::add(map, 0, 1), "ASSERT: \"pid\" in file address_keeper.cpp");
    EXPECT_DEATH(address_keeper::add(map, 1, 0), "\"the_a\"");
}
