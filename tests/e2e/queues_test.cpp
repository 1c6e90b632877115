// Queues keep moving with the real manager and the test handler: a module that never
// answers one session holds up none of the others, and the held one comes back when that
// module ends; a session the module deferred reaches a module again after a stop and a
// start. Every session ends in exactly one place.
#include "support/conservation.h"
#include "support/e2e_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using e2e::count_of;
using e2e::drop_session;
using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;
using e2e::wait_for;
namespace fs = std::filesystem;

namespace {

// The pid of the journal's first "start" line; 0 without one.
pid_t first_pid(const std::string& journal)
{
    std::istringstream in(journal);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("start pid=", 0) == 0)
            return static_cast<pid_t>(std::stol(line.substr(10)));
    return 0;
}

class queues : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(r + "/in");
        where = {{"out/done", r + "/out/done"}, {conservation::archive_place, r + "/data"}};
        conservation::add_error_places(where, r + "/errors", {"first", "second"});
    }

    std::string config(const std::string& first_parameters) const
    {
        return root.write_fixture("queues/manager_cfg.xml", "cfg/manager_cfg.xml",
                                  {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"},
                                   {"@FIRST@", first_parameters}});
    }

    void put_in(int count)
    {
        for (int i = 0; i < count; ++i) {
            const std::string name = "s" + std::to_string(i);
            drop_session(r + "/in", name);
            sessions.insert(name);
        }
    }

    int done_count() const
    {
        const conservation::census found = conservation::take_census(where);
        int n = 0;
        for (const std::string& s : sessions)
            n += conservation::place_of(found, s) == "out/done" ? 1 : 0;
        return n;
    }

    void expect_conserved() const
    {
        const auto faults =
            conservation::check(conservation::take_census(where), sessions, {}, {}, r + "/data");
        EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    }

    std::string log() const { return read_text(r + "/log/manager.log"); }

    temp_root root{std::string(TEST_FIXTURES_DIR) + "/archiv_xml/rules"};
    const std::string r = root.path();
    conservation::places where;
    std::set<std::string> sessions;
};

}  // namespace

TEST_F(queues, a_session_the_module_never_answers_holds_up_none_of_the_others)
{
    const std::string journal = r + "/first.journal";
    manager_process m(root, {"-c", config("--hold=1 --hold-marker=" + r + "/held --journal=" + journal)});
    ASSERT_TRUE(m.wait_armed()) << m.output();
    constexpr int total = 8;
    put_in(total);

    // The module holds the first session it gets and answers the rest: they are sorted
    // on to "second" and reach the output while the held one stays with the module.
    ASSERT_TRUE(wait_for([&] { return done_count() == total - 1; })) << log();
    const std::string held_journal = read_text(journal);
    EXPECT_EQ(count_of(held_journal, "hold handle="), 1) << held_journal;
    EXPECT_EQ(count_of(held_journal, "answer handle="), total - 1) << held_journal;

    // The module ends without a word: the watchdog sees it, a new module starts and gets
    // the held session back, and answers it.
    const pid_t holder = first_pid(held_journal);
    ASSERT_GT(holder, 1);
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return done_count() == total; })) << log();
    EXPECT_EQ(count_of(read_text(journal), "start pid="), 2);
    EXPECT_NE(log().find("обнаружил некорректное завершение модуля"), std::string::npos) << log();

    m.stop_regularly();
    EXPECT_FALSE(fs::exists(r + "/data/Archiv.xml"));
    expect_conserved();
}

TEST_F(queues, a_deferred_session_reaches_a_module_again_after_a_stop_and_a_start)
{
    // First run: the module defers every session.
    constexpr int total = 3;
    {
        manager_process m(root, {"-c", config("--rc=2 --journal=" + r + "/first1.journal")});
        ASSERT_TRUE(m.wait_armed()) << m.output();
        put_in(total);
        ASSERT_TRUE(wait_for([&] {
            return count_of(read_text(r + "/first1.journal"), "answer handle=") == total;
        })) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        m.stop_regularly();
    }
    EXPECT_EQ(done_count(), 0);
    EXPECT_EQ(conservation::archiv_xml_sessions(r + "/data"), sessions);
    expect_conserved();

    // Second run: a module sees each of them again and they go their way.
    {
        manager_process m(root, {"-c", config("--journal=" + r + "/first2.journal")});
        ASSERT_TRUE(m.wait_armed()) << m.output();
        ASSERT_TRUE(wait_for([&] { return done_count() == total; })) << log();
        m.stop_regularly();
    }
    EXPECT_EQ(count_of(read_text(r + "/first2.journal"), "file handle="), total);
    EXPECT_FALSE(fs::exists(r + "/data/Archiv.xml"));
    expect_conserved();
}
