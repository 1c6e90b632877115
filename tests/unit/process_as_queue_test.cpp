/*
 * Drives process_as_queue through its public calls and checks where each session ends up. Sessions
 * enter by in_first or in_first2, wait in the input, processed or multipart list, are taken out by
 * the get calls and come back by before, after, before_ext or put_multipart. Fakes for the archive
 * and the outputs record what leaves the queue, and the tests compare that with the queue's lists
 * and counters. Sessions are given out only once enabled is set; setting closing turns new
 * arrivals away to the archive, and close then hands over what the lists still hold.
 */
#include "pipeline/process_as_queue.h"

#include "io/output_seans_keeper.h"
#include "sessions/seans_keeper.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

using process_as_queue_::process_as_queue;
using seans_::seans_ptr;

namespace {

// A session with no file behind it: load does nothing, and the path serves as a label that name
// searches and messages can use.
class test_seans : public seans_::seans {
public:
    explicit test_seans(const QString& path) { fsi_path = path; }
    void load() override {}
    void set_fsi_path(const QString& path) override { fsi_path = path; }
};

seans_ptr make_seans(const QString& path) { return std::make_shared<test_seans>(path); }

// Keeps what a closing queue hands back, in order.
class fake_archive : public seans_keeper_::seans_keeper {
public:
    void put_unprocessed(const seans_ptr& s) override {
        // Runs before the lock is taken and before the session is recorded, so the callback sees
        // the state at the moment of the handover and may use the archive without a deadlock.
        if (on_put) on_put();
        std::lock_guard<std::mutex> g(lock);
        kept.push_back(s);
    }
    void release_subdir(const seans_ptr& s) override {
        std::lock_guard<std::mutex> g(lock);
        released.push_back(s);
    }
    // Copies under the lock, so the result can be read while other threads still hand sessions in.
    std::vector<seans_ptr> kept_copy() {
        std::lock_guard<std::mutex> g(lock);
        return kept;
    }

    std::mutex lock;
    std::vector<seans_ptr> kept;
    std::vector<seans_ptr> released;
    std::function<void()> on_put;
};

class fake_output : public output_seans_keeper_::output_seans_keeper {
public:
    fake_output(const QString& dir, const QString& name_)
        : output_seans_keeper(nullptr, options(dir, name_)) {}
    // Static because it is called in the base class initialiser, before the object itself exists.
    static output_seans_keeper_::output_seans_keeper_options options(const QString& dir,
                                                                     const QString& name_) {
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = dir;
        o.name = name_;
        o.dir_text = dir;
        o.subdir_count = 4;
        o.seans_per_subdir = 100;
        return o;
    }
    using output_seans_keeper::push_seans;
    // Overriding one push_seans hides its inherited overloads, which is why the using declaration
    // stands above. The session is recorded here instead of being passed to the base class.
    process_as_queue_::output_status push_seans(const seans_ptr& s) override {
        std::lock_guard<std::mutex> g(lock);
        pushed.push_back(s);
        return 0;
    }
    std::mutex lock;
    std::vector<seans_ptr> pushed;
};

// Empties the keeper and returns one string per message, with the lines of a message joined. Tests
// also call it just to discard earlier messages, so that a later count starts from zero.
std::vector<QString> drain_messages(message_keeper_::message_keeper& m) {
    std::vector<QString> out;
    std::int32_t source = 0, type = 0;
    QStringList lines;
    while (m.take(source, type, lines)) out.push_back(lines.join(QLatin1Char('\n')));
    return out;
}

class queue_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        // The order matters: tests reach E_MaxPut as outputs[2].
        const char* names[] = {"E_Integrity", "E_Copy", "E_MaxPut", "E_ForceDir",
                               "E_XML",       "E_Separator", "E_FirstQueue"};
        for (const char* n : names)
            outputs.push_back(std::make_shared<fake_output>(tmp.path() + "/" + n, n));
    }

    // Builds a queue that is neither enabled nor started. An empty exefile makes it remote. The
    // queues of one test share the message keeper, the archive and the outputs, so records left by
    // one queue are still there for the next.
    std::shared_ptr<process_as_queue> make_queue(const QString& exefile = "/opt/h/Handler",
                                                 std::uint16_t max_returns = 3) {
        process_as_queue_::process_as_queue_options o;
        o.name = QStringLiteral("Q1");
        o.imageindex = 5;
        o.amount = 1;
        o.buffersize = 4;
        o.countconnections = 1;
        o.exefile = exefile;
        o.max_return_count = max_returns;
        o.config_path = QStringLiteral("cfg.xml");
        auto q = std::make_shared<process_as_queue>(messages, std::move(o));
        q->set_archive(archive);
        q->set_special_outputs({outputs.begin(), outputs.end()});
        q->set_own_error_index(7);
        return q;
    }

    QTemporaryDir tmp;
    std::shared_ptr<message_keeper_::message_keeper> messages =
        std::make_shared<message_keeper_::message_keeper>();
    std::shared_ptr<fake_archive> archive = std::make_shared<fake_archive>();
    std::vector<std::shared_ptr<fake_output>> outputs;
};

}  // namespace

TEST_F(queue_test, in_first_paths) {
    struct row {
        const char* what;
        bool processed;
        const char* prev_queue;
        bool external;
        bool to_processed;
    };
    // Either the processed flag or a prev_queue equal to this queue's own name sends a session to
    // the processed list; otherwise it waits for a module. The external flag has no part in that
    // choice and only raises exchange_in_count.
    const row cases[] = {
        {"processed flag", true, "", false, true},
        {"came back from this queue", false, "Q1", false, true},
        {"processed and from elsewhere", true, "Q0", true, true},
        {"new from another queue", false, "Q0", false, false},
        {"new from another manager", false, "", true, false},
    };
    for (const auto& c : cases) {
        auto q = make_queue();
        auto s = make_seans("/a/s.xml");
        s->processed = c.processed;
        s->prev_queue = QString::fromUtf8(c.prev_queue);
        s->external = c.external;
        s->return_count = 2;
        // An old stamp, so the later check can tell that entering set a new one.
        s->tick = 1;
        q->in_first(s);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(q->processed_length(), c.to_processed ? 1u : 0u);
        EXPECT_EQ(q->input_length(), c.to_processed ? 0u : 1u);
        EXPECT_EQ(s->state.load(), c.to_processed ? seans_::SS_PROCESSED : seans_::SS_WAITING);
        EXPECT_FALSE(s->processed);
        EXPECT_EQ(s->return_count.load(), 0);
        EXPECT_GT(s->tick.load(), 1u);
        EXPECT_EQ(q->timed_count.load(), c.to_processed ? 1u : 0u);
        EXPECT_EQ(q->exchange_in_count.load(), c.external ? 1u : 0u);
        EXPECT_EQ(q->entered_count.load(), 1u);
        // The same for both destinations, so input_size covers the processed list as well as the
        // input list.
        EXPECT_EQ(q->input_size.load(), 1);
    }
}

TEST_F(queue_test, in_first2_always_waits_for_a_module) {
    auto q = make_queue();
    auto s = make_seans("/a/s.xml");
    // These values would send the session to the processed list and count it as external if it
    // came through in_first.
    s->processed = true;
    s->prev_queue = QStringLiteral("Q1");
    s->external = true;
    s->return_count = 3;
    q->in_first2(s);
    EXPECT_EQ(q->input_length(), 1u);
    EXPECT_EQ(q->processed_length(), 0u);
    EXPECT_EQ(s->return_count.load(), 0);
    EXPECT_EQ(q->exchange_in_count.load(), 0u);
    EXPECT_EQ(q->entered_count.load(), 1u);
}

TEST_F(queue_test, counted_returns_beyond_the_limit_go_to_max_put) {
    auto q = make_queue(QStringLiteral("/opt/h/Handler"), 3);
    auto s = make_seans("/a/s.xml");
    q->in_first(s);
    q->enabled = true;
    // Each round takes the session out and gives it back, raising its count to 1, 2 and then 3.
    // The limit is 3 and only a count above it diverts the session, so it is back in the input
    // list after each round.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(q->get_unprocessed(), s);
        q->before(s, true);
        ASSERT_EQ(q->input_length(), 1u) << i;
    }
    // Uncounted returns never reach the limit.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(q->get_unprocessed(), s);
        q->before(s, false);
    }
    EXPECT_EQ(s->return_count.load(), 3);
    // Discards earlier messages, so that the single line expected below belongs to the return that
    // exceeds the limit.
    drain_messages(*messages);

    ASSERT_EQ(q->get_unprocessed(), s);
    // The fourth counted return passes the limit. The session then leaves the queue altogether:
    // input_size and given_out_count drop to zero, E_MaxPut receives it and the archive is told to
    // release its subdirectory.
    q->before(s, true);
    EXPECT_EQ(q->input_length(), 0u);
    EXPECT_EQ(q->input_size.load(), 0);
    EXPECT_EQ(q->given_out_count.load(), 0);
    ASSERT_EQ(outputs[2]->pushed.size(), 1u);
    EXPECT_EQ(outputs[2]->pushed[0], s);
    ASSERT_EQ(archive->released.size(), 1u);
    const auto lines = drain_messages(*messages);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], QString::fromUtf8("Сеанс превысил максимальное число возвратов в очередь "
                                          "и будет удален. Объект: /a/s.xml. Очередь: Q1. "
                                          "Максимальное число возвратов: 3"));

    // Entering again resets the count.
    auto t = make_seans("/a/t.xml");
    q->in_first(t);
    ASSERT_EQ(q->get_unprocessed(), t);
    q->before(t, true);
    q->before(t, true);
    q->before(t, true);
    t->return_count = 3;
    q->in_first2(t);
    EXPECT_EQ(t->return_count.load(), 0);
}

TEST_F(queue_test, given_out_count_falls_once_per_session) {
    auto q = make_queue();
    q->enabled = true;
    std::vector<seans_ptr> s;
    for (int i = 0; i < 4; ++i) {
        s.push_back(make_seans(QString("/a/%1.xml").arg(i)));
        q->in_first(s.back());
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(q->get_unprocessed());
    // Seven returning calls follow for these four sessions. One decrement per call would end at
    // -3, so the queue has to know for each session whether its return was already counted.
    EXPECT_EQ(q->given_out_count.load(), 4);
    // Returned processed, then sorted as "return" or "deferred": one decrement each.
    q->after(s[0]);
    q->before(s[0], true);
    q->after(s[1]);
    q->put_multipart(s[1]);
    // Given back by a destroyed instance, never returned.
    q->before(s[2], true);
    // Put back into the processed list by the sorting thread while closing.
    q->after(s[3]);
    q->after(s[3]);
    EXPECT_EQ(q->given_out_count.load(), 0);
    // The exchange and no_stat take sessions without counting them.
    auto e = q->get_unprocessed_ext();
    ASSERT_TRUE(e);
    q->before_ext(e);
    auto n = q->get_unprocessed_by_name(true, QString());
    ASSERT_TRUE(n);
    // In by_name_rotation a take with the same first argument raises the count, so zero is checked
    // only after the session has been given back.
    q->before(n, false);
    EXPECT_EQ(q->given_out_count.load(), 0);
}

// An idle instance's input wait and the sorting thread's pause end when a session
// arrives for them; their time-outs are an hour, so only the wake can end them.
TEST_F(queue_test, the_session_put_in_ends_the_wait_for_it) {
    constexpr std::uint64_t hour_ms = 3600 * 1000;
    struct row {
        const char* what;
        bool sorting;  // the sorting thread's pause, else an input thread's wait
        std::function<void(process_as_queue&, const seans_ptr&)> put;
    };
    const row cases[] = {
        {"in_first", false, [](process_as_queue& q, const seans_ptr& s) { q.in_first(s); }},
        {"in_first2", false, [](process_as_queue& q, const seans_ptr& s) { q.in_first2(s); }},
        {"before", false, [](process_as_queue& q, const seans_ptr& s) { q.before(s, true); }},
        {"before_ext", false,
         [](process_as_queue& q, const seans_ptr& s) { q.before_ext(s); }},
        {"after", true, [](process_as_queue& q, const seans_ptr& s) { q.after(s); }},
        {"in_first of a processed session", true,
         [](process_as_queue& q, const seans_ptr& s) {
             // The flag routes in_first to the processed list, so the sorting thread's wait is the
             // one that must end.
             s->processed = true;
             q.in_first(s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto q = make_queue();
        q->enabled = true;
        std::atomic<bool> stop{false};
        std::promise<void> waiting;
        // The wait returns true when it is woken for a session or a stop and false when its time
        // runs out, so the result tells the two apart.
        auto woken = std::async(std::launch::async, [&] {
            waiting.set_value();
            return c.sorting ? q->wait_for_processed(hour_ms) : q->wait_for_input(hour_ms, stop);
        });
        waiting.get_future().wait();
        // The promise shows only that the thread has started, not that it is already waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block
        c.put(*q, make_seans("/a/s.xml"));
        const bool ended = woken.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(ended);
        // Without this a missed wake would keep get blocked for up to the full hour.
        if (!ended) q->close();
        EXPECT_TRUE(woken.get());
    }
    // Nothing for them: each pause still ends at its time-out.
    auto q = make_queue();
    q->enabled = true;
    std::atomic<bool> stop{false};
    EXPECT_FALSE(q->wait_for_input(10, stop));
    EXPECT_FALSE(q->wait_for_processed(10));
    // Nor does a closing queue with nothing left to give out: its idle input threads keep
    // their pause until each one's stop.
    auto closing = make_queue();
    closing->enabled = true;
    closing->closing = true;
    EXPECT_FALSE(closing->wait_for_input(10, stop));
    // A queue not yet enabled gives nothing out, so its sessions wake no input thread.
    auto idle = make_queue();
    idle->in_first(make_seans("/a/s.xml"));
    EXPECT_FALSE(idle->wait_for_input(10, stop));
    // A stop ends the wait of the instance that stops.
    std::promise<void> waiting;
    auto stopped = std::async(std::launch::async, [&] {
        waiting.set_value();
        return q->wait_for_input(hour_ms, stop);
    });
    waiting.get_future().wait();
    // The flag is set before the wake so that the woken thread finds it; setting it does not by
    // itself notify a waiter.
    stop = true;
    q->wake_input_waiters();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
}

TEST_F(queue_test, nothing_is_given_out_before_enabled) {
    auto q = make_queue();
    auto a = make_seans("/a/A.xml");
    auto b = make_seans("/a/B.xml");
    q->in_first(a);
    q->in_first(b);
    // One session goes to the multipart list, so that the refusal is checked there as well as for
    // the input list.
    q->put_multipart(make_seans("/a/M.xml"));
    EXPECT_FALSE(q->get_unprocessed());
    EXPECT_FALSE(q->get_unprocessed_ext());
    EXPECT_FALSE(q->get_unprocessed_by_name(false, QString()));
    EXPECT_FALSE(q->get_unprocessed_by_name(false, QStringLiteral("A")));
    EXPECT_FALSE(q->get_multipart(QStringLiteral("M")));
    // Refused takes leave the list as it was.
    EXPECT_EQ(q->input_length(), 2u);
    q->enabled = true;
    EXPECT_EQ(q->get_unprocessed(), a);
    EXPECT_EQ(q->get_unprocessed_ext(), b);
    EXPECT_TRUE(q->get_multipart(QStringLiteral("M")));
    EXPECT_EQ(q->input_size.load(), 0);
    // Three sessions have left, yet this counter and the next stand at two, so one kind of take
    // leaves them alone.
    EXPECT_EQ(q->given_out_count.load(), 2);
    EXPECT_EQ(q->timed_count.load(), 2u);
}

TEST_F(queue_test, by_name_rotation) {
    auto q = make_queue();
    q->enabled = true;
    // The searched name is the last part of the path up to its first dot, so "/dir.x/C.fsi.xml" is
    // found as "C". The dot in the directory name catches a cut made at the wrong place.
    std::map<QString, seans_ptr> by;
    for (const char* n : {"A", "B", "C", "D"}) {
        by[n] = make_seans(QString("/dir.x/%1.fsi.xml").arg(n));
        q->in_first(by[n]);
    }
    auto names = [&] {
        QStringList out;
        for (const auto& s : q->input_snapshot())
            out << s->get_fsi_path().section('/', -1).section('.', 0, 0);
        return out.join(',');
    };
    EXPECT_FALSE(q->get_unprocessed_by_name(false, QStringLiteral("X")));
    // Names are compared with regard to case. A search that finds nothing goes full circle, which
    // is why the order below is unchanged.
    EXPECT_FALSE(q->get_unprocessed_by_name(false, QStringLiteral("c")));
    EXPECT_EQ(names(), "A,B,C,D");
    // Sessions passed over during the search move to the back: with A,B,C,D, the search for C
    // moves A and B behind D and takes C, leaving D,A,B.
    EXPECT_EQ(q->get_unprocessed_by_name(true, QStringLiteral("C")), by["C"]);
    EXPECT_EQ(names(), "D,A,B");
    EXPECT_EQ(q->input_size.load(), 3);
    EXPECT_EQ(q->given_out_count.load(), 1);  // counted whatever no_stat says

    // The multipart list rotates the same way.
    for (const auto& s : q->input_snapshot()) q->put_multipart(s);
    EXPECT_EQ(q->get_multipart(QStringLiteral("A")), by["A"]);
    // C was taken out before the list was copied, so it never reached the multipart list; the
    // failed search must not lose D or B.
    EXPECT_FALSE(q->get_multipart(QStringLiteral("C")));
    EXPECT_EQ(q->multipart_length(), 2u);
}

TEST_F(queue_test, closing_queue_hands_new_sessions_to_the_archive) {
    auto q = make_queue();
    q->closing = true;
    auto a = make_seans("/a/A.xml");
    auto b = make_seans("/a/B.xml");
    q->in_first(a);
    q->in_first2(b);
    // With closing set, new sessions go straight to the archive in order of arrival and touch
    // neither input_size nor entered_count, even though close has not been called.
    EXPECT_EQ(archive->kept, (std::vector<seans_ptr>{a, b}));
    EXPECT_EQ(q->input_size.load(), 0);
    EXPECT_EQ(q->entered_count.load(), 0u);
    // Returns still append while the queue has not closed its lists.
    q->after(make_seans("/a/C.xml"));
    EXPECT_EQ(q->processed_length(), 1u);
}

TEST_F(queue_test, close_hands_every_list_over_and_later_arrivals_too) {
    auto q = make_queue();
    q->enabled = true;
    auto waiting = make_seans("/a/W.xml");
    auto deferred = make_seans("/a/D.xml");
    auto done = make_seans("/a/P.xml");
    auto out = make_seans("/a/O.xml");
    // Entered and taken before the others, so that it is the one a module still holds when the
    // queue closes.
    q->in_first(out);
    ASSERT_EQ(q->get_unprocessed(), out);
    q->in_first(waiting);
    q->put_multipart(deferred);
    // Puts this session in the processed list, so that each of the three lists holds one at the
    // close.
    done->processed = true;
    q->in_first(done);

    q->closing = true;
    q->close();
    // The handover order is fixed: input list, multipart list, processed list.
    EXPECT_EQ(archive->kept, (std::vector<seans_ptr>{waiting, deferred, done}));
    EXPECT_TRUE(q->get_rules().empty());

    // A module gives back what it still held after the close: nothing is lost.
    q->before(out, true);
    auto late = make_seans("/a/L.xml");
    q->after(late);
    q->before_ext(make_seans("/a/X.xml"));
    q->put_multipart(make_seans("/a/Y.xml"));
    // Three sessions came from the lists and four were given back after the close. Each return
    // path has to notice that the lists are closed, or its session would stay in a list that
    // nobody empties again.
    EXPECT_EQ(archive->kept.size(), 7u);
    EXPECT_EQ(archive->kept[3], out);
    EXPECT_EQ(archive->kept[4], late);
    EXPECT_EQ(q->input_length() + q->processed_length() + q->multipart_length(), 0u);
    EXPECT_EQ(q->input_size.load(), 0);
    // The return of the held session is still counted after the close.
    EXPECT_EQ(q->given_out_count.load(), 0);
}

TEST_F(queue_test, set_amount) {
    auto q = make_queue();
    EXPECT_TRUE(q->set_amount(1));
    // Setting the amount it already has succeeds without asking for a check; the real change to 0
    // asks for one.
    EXPECT_EQ(q->check_requested.load(), 0);
    EXPECT_TRUE(q->set_amount(0));
    EXPECT_EQ(q->get_amount(), 0);
    EXPECT_EQ(q->check_requested.load(), 1);
    drain_messages(*messages);
    // A refused amount returns false, logs one message and leaves the old value in place.
    EXPECT_FALSE(q->set_amount(20));
    EXPECT_EQ(q->get_amount(), 0);
    EXPECT_EQ(drain_messages(*messages).size(), 1u);

    auto remote = make_queue(QString());
    ASSERT_TRUE(remote->is_remote());
    // A remote queue accepts the call but ignores it: the amount stays 1 and no check is
    // requested.
    EXPECT_TRUE(remote->set_amount(0));
    EXPECT_EQ(remote->get_amount(), 1);
    EXPECT_EQ(remote->check_requested.load(), 0);
}

TEST_F(queue_test, instance_exit_reasons) {
    struct row {
        std::int32_t reason;
        bool closing;
        std::int32_t running_before;
        std::int32_t failures, restarts, running_after;
    };
    // Reason 0 counts a restart, reason 1 a failure and a restart, and 2 and 7 count neither. The
    // running count falls only while the queue is closing, from 2 to 1, and stays at 0 when it is
    // already there.
    const row cases[] = {
        {0, false, 2, 0, 1, 2}, {1, false, 2, 1, 1, 2}, {2, false, 2, 0, 0, 2},
        {7, false, 2, 0, 0, 2}, {0, true, 2, 0, 1, 1},  {2, true, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto q = make_queue();
        q->closing = c.closing;
        q->running_count = c.running_before;
        q->instance_exit(0, q.get(), c.reason);
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(q->failure_count.load(), c.failures);
        EXPECT_EQ(q->restart_count.load(), c.restarts);
        EXPECT_EQ(q->running_count.load(), c.running_after);
        // A check is requested whatever the reason, closing or not.
        EXPECT_EQ(q->check_requested.load(), 1);
    }
}

TEST_F(queue_test, construction) {
    auto q = make_queue(QStringLiteral("C:\\Handlers\\Sub\\QRT_Handler.EXE"));
    EXPECT_EQ(q->get_exefile(), QStringLiteral("C:/Handlers/Sub/QRT_Handler.EXE"));
    EXPECT_FALSE(q->is_remote());
    // With nothing timed yet the average is zero, not a division by zero.
    EXPECT_EQ(q->average_processing_time(), 0u);
    q->timed_count = 4;
    // The total does not fit in 32 bits, and the average, 10000000000 / 4 = 2500000000, is above
    // the signed 32-bit maximum of 2147483647.
    q->total_wait_ms = 10000000000ull;  // totals are 64-bit
    EXPECT_EQ(q->average_processing_time(), 2500000000u);
}

TEST_F(queue_test, sorting_thread_checks_modules_and_ends_at_close) {
    auto q = make_queue(tmp.path() + "/missing_handler");
    // A check runs without any session being put in; the loop below gives it up to ten seconds to
    // log something.
    ASSERT_TRUE(q->start_sorting_threads());
    // The first check tries to start the missing handler and fails.
    for (int i = 0; i < 200 && messages->empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q->closing = true;
    q->close();
    // Other messages may stand beside the refusal, so all drained lines are searched.
    bool refused = false;
    for (const auto& line : drain_messages(*messages))
        refused = refused || line.contains(QString::fromUtf8("исполняемый файл не существует"));
    EXPECT_TRUE(refused);
    // A failed start must not leave an entry behind in the list of modules.
    EXPECT_EQ(q->modules_count(), 0u);
}

// The module's stdout and stderr are appended to <logdir>/handlers/<queue name>.log.
TEST_F(queue_test, module_output_goes_to_the_queue_log) {
    // The test handler refuses an unknown option on stderr and exits.
    process_as_queue_::process_as_queue_options o;
    o.name = QStringLiteral("Q1");
    o.imageindex = 5;
    o.amount = 1;
    o.buffersize = 4;
    o.countconnections = 1;
    o.exefile = QStringLiteral(TEST_BUILD_DIR "/test_handler");
    // The reason for building this queue by hand: make_queue has no argument for the handler's
    // parameters.
    o.parameters = QStringLiteral("--no-such-option");
    o.max_return_count = 3;
    o.config_path = QStringLiteral("cfg.xml");
    auto q = std::make_shared<process_as_queue>(messages, std::move(o));
    q->set_archive(archive);
    q->set_special_outputs({outputs.begin(), outputs.end()});
    q->set_own_error_index(7);
    const QString log_path = tmp.path() + "/log/handlers/Q1.log";
    {
        // The inner block closes this file before any module is started. Its text must still be at
        // the start of the log afterwards.
        QFile earlier(log_path);
        ASSERT_TRUE(QDir().mkpath(tmp.path() + "/log/handlers"));
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier\n");
    }
    // Set before the threads start, since they launch the module whose output goes there.
    q->set_logdir(tmp.path() + "/log");
    ASSERT_TRUE(q->start_sorting_threads());
    QByteArray text;
    // The module writes in its own time, so the whole log is read again every 50 ms, for up to
    // about twenty seconds.
    for (int i = 0; i < 400 && !text.contains("test_handler: "); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        QFile log(log_path);
        if (log.open(QIODevice::ReadOnly)) text = log.readAll();
    }
    q->closing = true;
    q->close();
    EXPECT_TRUE(text.startsWith("earlier\n")) << text.toStdString();  // appended
    EXPECT_TRUE(text.contains("test_handler: ")) << text.toStdString();
}

namespace {

struct close_run {
    std::vector<QString> lines;                          // informational lines, in order
    // The number of messages logged before each put. A rise between two neighbouring puts shows
    // where a progress line was written.
    std::vector<std::pair<std::uint64_t, std::size_t>> puts;  // (clock, lines logged before)
};

}  // namespace

TEST_F(queue_test, close_progress_messages) {
    // The sizes cover an empty queue with no lines at all, one just below 1000 with only the final
    // line, and one large enough for progress lines.
    for (std::size_t n : {0u, 999u, 2500u}) {
        SCOPED_TRACE(n);
        auto q = make_queue();
        for (std::size_t i = 0; i < n; ++i) q->in_first(make_seans(QString("/a/%1.xml").arg(i)));
        auto fake_now = std::make_shared<std::uint64_t>(1000);
        // Each reading moves the clock 30 ms on, so the pace of the progress lines depends on the
        // queue's work and not on the speed of the machine. The shared pointer keeps the value
        // alive for as long as the queue holds the callback.
        q->set_clock([fake_now] { return *fake_now += 30; });
        close_run run;
        // The archive is shared by the three rounds and would still hold the sessions of the
        // previous one.
        archive->kept.clear();
        archive->on_put = [&] { run.puts.emplace_back(*fake_now, messages->size()); };
        // Emptied before the close, so that the sizes recorded at each put count only the messages
        // of this round.
        drain_messages(*messages);

        q->closing = true;
        q->close();
        // The callback refers to run and fake_now, which end with this round, so it is removed
        // before they do.
        archive->on_put = nullptr;
        const auto lines = drain_messages(*messages);
        ASSERT_EQ(archive->kept.size(), n);

        const QString progress = QString::fromUtf8("Загрузка необработанных сеансов из очереди Q1 в архив: ");
        std::vector<QString> progress_lines;
        std::vector<QString> final_lines;
        for (const auto& l : lines) {
            if (l.startsWith(progress)) progress_lines.push_back(l);
            else if (l.startsWith(QString::fromUtf8("В архив загружено"))) final_lines.push_back(l);
        }
        if (n == 0) {
            EXPECT_TRUE(progress_lines.empty());
            EXPECT_TRUE(final_lines.empty());
            continue;
        }
        ASSERT_EQ(final_lines.size(), 1u);
        EXPECT_EQ(final_lines[0],
                  QString::fromUtf8("В архив загружено %1 необработанных сеансов из очереди Q1").arg(n));
        if (n < 1000) {
            EXPECT_TRUE(progress_lines.empty());
            continue;
        }
        // Two lines are the fewest that leave a gap to measure.
        ASSERT_GE(progress_lines.size(), 2u);
        // Each progress line is logged just before a put; find when, on the fake clock.
        std::vector<std::uint64_t> at;
        std::vector<std::size_t> handed;
        for (std::size_t i = 1; i < run.puts.size(); ++i) {
            if (run.puts[i].second != run.puts[i - 1].second) {
                at.push_back(run.puts[i].first);
                // A line found before put number i, counted from zero, was written when i sessions
                // had been handed over.
                handed.push_back(i);
            }
        }
        // Fails when a progress line came before the first put or after the last, or when two
        // share one gap.
        ASSERT_EQ(at.size(), progress_lines.size());
        for (std::size_t k = 0; k < at.size(); ++k) {
            // Both divisions drop the remainder. For 2500 sessions one percent is 25, so a line
            // written after 510 sessions reads 510 / 25 = 20%.
            const QString expected = progress + QString::number(handed[k] / (n / 100)) + "%";
            EXPECT_EQ(progress_lines[k], expected);
            if (k > 0) {
                // The clock moves in steps of 30, so the smallest gap that passes is 2010 ms, or
                // 67 readings.
                EXPECT_GT(at[k] - at[k - 1], 2000u);
            }
        }
    }
}

TEST_F(queue_test, stress_every_session_ends_exactly_once) {
    auto q = make_queue();
    q->enabled = true;
    // Makes 4500 sessions in all, the number that must be found again at the end.
    constexpr int producers = 3, per_producer = 1500, consumers = 4;
    std::atomic<bool> stop_consumers{false};
    std::atomic<int> produced{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                auto s = make_seans(QString("/a/%1_%2.xml").arg(p).arg(i));
                // Every fifth session is flagged as processed. Odd ones enter by in_first, which
                // obeys the flag, and even ones by in_first2, which ignores it.
                s->processed = (i % 5 == 0);
                if (i % 2) {
                    q->in_first(s);
                } else {
                    q->in_first2(s);
                }
                ++produced;
            }
        });
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            std::mt19937 rng(c);
            // The condition is tested only between sessions, so a consumer gives back the one it
            // holds before it ends, even after the queue has closed.
            while (!stop_consumers && !q->closing) {
                const int pick = rng() % 5;
                // Pick 4 uses the exchange pair, get_unprocessed_ext with before_ext. Mixing the
                // pairs would upset given_out_count, which has to end at zero.
                seans_ptr s = pick == 4 ? q->get_unprocessed_ext() : q->get_unprocessed();
                // An empty result is normal here, as the other consumers may have emptied the
                // list.
                if (!s) {
                    std::this_thread::yield();
                    continue;
                }
                switch (pick) {
                case 0: q->after(s); break;
                case 1: q->before(s, false); break;
                case 2: q->put_multipart(s); break;
                case 3: q->before(s, true); break;  // may reach E_MaxPut
                default: q->before_ext(s); break;
                }
            }
        });

    while (produced < producers * per_producer / 3) std::this_thread::yield();
    // A third of the sessions is in by now, so the close can run while producers still add
    // sessions and consumers still return them.
    q->closing = true;
    q->close();
    // The producers are joined first, so every session has been entered before the consumers are
    // told to stop.
    for (int p = 0; p < producers; ++p) threads[p].join();
    stop_consumers = true;
    for (std::size_t t = producers; t < threads.size(); ++t) threads[t].join();

    // Every session ends in the archive or, past its returns, in E_MaxPut.
    auto kept = archive->kept_copy();
    // With all threads joined, the output's list can be read without its lock.
    kept.insert(kept.end(), outputs[2]->pushed.begin(), outputs[2]->pushed.end());
    std::set<const seans_::seans*> distinct;
    for (const auto& s : kept) distinct.insert(s.get());
    // The total shows that no session was lost, and the count of distinct pointers below shows
    // that none was handed over twice.
    EXPECT_EQ(kept.size(), std::size_t(producers * per_producer));
    EXPECT_EQ(distinct.size(), kept.size());
    // Each session sent to E_MaxPut must also have had its subdirectory released.
    EXPECT_EQ(archive->released.size(), outputs[2]->pushed.size());
    EXPECT_EQ(q->given_out_count.load(), 0);
    EXPECT_EQ(q->input_length() + q->processed_length() + q->multipart_length(), 0u);
    EXPECT_EQ(q->input_size.load(), 0);
}
