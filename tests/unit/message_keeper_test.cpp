/*
 * Covers the log message, which splits its text into lines, and the keeper, which stores messages
 * from several threads until take hands them out one by one. take returns false once nothing is
 * left, and that ends the draining loop.
 */
#include "core/message_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using message_keeper_::message_keeper;

TEST(log_message, splits_text_into_lines_dropping_empty_parts)
{
    struct row { const char* text; QStringList lines; };
    const row rows[] = {
        {"", {}},
        {"\n\n", {}},
        {"a\n\nb\n", {"a", "b"}},
        {"x", {"x"}},
    };
    for (const row& r : rows) {
        log_message m(mt_detail, QString::fromUtf8(r.text));
        EXPECT_EQ(m.lines, r.lines) << r.text;
        EXPECT_EQ(m.source, manager_source);
    }
}

TEST(message_keeper, take_from_empty_store_clears_outputs)
{
    message_keeper keeper;
    // Nonzero values and a leftover line show that take really clears its outputs when it returns
    // false.
    std::int32_t source = 7, type = 7;
    QStringList lines{"left"};
    EXPECT_FALSE(keeper.take(source, type, lines));
    EXPECT_EQ(source, 0);
    EXPECT_EQ(type, 0);
    EXPECT_TRUE(lines.isEmpty());
}

// Atomic because the hook may run on any of the adding threads.
static std::atomic<int> hook_calls{0};
static void count_hook(std::uintptr_t arg) { hook_calls += static_cast<int>(arg); }

TEST(message_keeper, concurrent_adds_arrive_once_each_in_per_thread_order)
{
    hook_calls = 0;
    // The second argument is passed to the hook, so a value of 1 makes the total equal the number
    // of calls.
    message_keeper keeper(count_hook, 1);
    constexpr int threads = 8, per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&keeper, t] {
            for (int i = 0; i < per_thread; ++i)
                keeper.add(log_message(t, mt_information, QString::number(i)));
        });
    for (auto& w : workers)
        w.join();

    // The source field carries the thread index and the text its counter, so next[source] is the
    // number expected from that thread. Threads may interleave, but a lost, repeated or reordered
    // message breaks its own sequence.
    std::vector<int> next(threads, 0);
    std::int32_t source, type;
    QStringList lines;
    int total = 0;
    while (keeper.take(source, type, lines)) {
        ASSERT_GE(source, 0);
        ASSERT_LT(source, threads);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].toInt(), next[source]++);
        ++total;
    }
    EXPECT_EQ(total, threads * per_thread);
    // One hook call per add: 8 * 2000 = 16000.
    EXPECT_EQ(hook_calls, threads * per_thread);
}
