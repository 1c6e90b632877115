// A regular stop keeps the sessions still waiting in Archiv.xml; the next start resumes
// each in its queue with its route, and every one reaches its output exactly once.
#include "support/conservation.h"
#include "support/e2e_harness.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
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

const std::string fixtures = std::string(TEST_FIXTURES_DIR) + "/archiv_xml";

// reverse: "first" holds that many sessions, then answers them all at once.
std::string write_config(const temp_root& root, int run, int second_amount, int reverse)
{
    return root.write_fixture("archiv_xml/manager_cfg.xml", "cfg/manager_cfg.xml",
                              {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"},
                               {"@RUN@", std::to_string(run)},
                               {"@SECOND_AMOUNT@", std::to_string(second_amount)},
                               {"@REVERSE@", std::to_string(reverse)}});
}

}  // namespace

TEST(restart, waiting_sessions_survive_a_regular_stop_and_reach_their_output)
{
    temp_root root(fixtures + "/rules");
    const std::string r = root.path();
    const std::string in = r + "/in";
    fs::create_directories(in);
    conservation::places where = {{"out/done", r + "/out/done"},
                                  {conservation::archive_place, r + "/data"}};
    conservation::add_error_places(where, r + "/errors", {"first", "second"});

    // First run: "second" has no handler, so what "first" sorts waits there; the handler
    // of "first" answers all sessions at once and "first" sorts three a round, so at the
    // stop many are still in its processed list.
    constexpr int total = 60;
    std::set<std::string> put_in;
    {
        manager_process m(root, {"-c", write_config(root, 1, 0, total)});
        ASSERT_TRUE(m.wait_armed()) << m.output();
        for (int i = 0; i < total; ++i) {
            const std::string name = "s" + std::to_string(i);
            drop_session(in, name);
            put_in.insert(name);
        }
        ASSERT_TRUE(wait_for([&] {
            return count_of(read_text(r + "/first1.journal"), "file handle=") == total;
        })) << read_text(r + "/log/manager.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        m.stop_regularly();
    }
    EXPECT_TRUE(fs::is_empty(in));
    EXPECT_EQ(count_of(read_text(r + "/second1.journal"), "file handle="), 0);

    // Archiv.xml holds every session, by route: those sorted wait for "second", any not
    // yet sorted still have "first" at the front of their route.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((r + "/data/Archiv.xml").c_str())) << read_text(r + "/log/manager.log");
    int for_first = 0;
    int for_second = 0;
    for (const pugi::xpath_node& n : doc.select_nodes("/Archiv/SubArchiv/FSIObject")) {
        const std::string front = n.node().child("next_queue").attribute("name").value();
        for_first += front == "first" ? 1 : 0;
        for_second += front == "second" ? 1 : 0;
    }
    EXPECT_EQ(for_first + for_second, total);
    // Sessions the sorting meets while "first" closes stay in its processed list with
    // "second" in front; whether any are still unsorted depends on the close's timing.
    EXPECT_GT(for_second, 0);
    EXPECT_EQ(conservation::archiv_xml_sessions(r + "/data"), put_in);
    auto faults = conservation::check(conservation::take_census(where), put_in, {}, {}, r + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    const std::string log1 = read_text(r + "/log/manager.log");
    EXPECT_NE(log1.find("В архиве осталось " + std::to_string(total) + " сеанс(ов)(а) для обработки"),
              std::string::npos)
        << log1;

    // Second run with a handler for "second": everything resumes and is done.
    {
        manager_process m(root, {"-c", write_config(root, 2, 1, 0)});
        ASSERT_TRUE(m.wait_armed()) << m.output();
        ASSERT_TRUE(wait_for([&] {
            const conservation::census found = conservation::take_census(where);
            for (const std::string& s : put_in)
                if (conservation::place_of(found, s) != "out/done")
                    return false;
            return true;
        })) << read_text(r + "/log/manager.log");
        m.stop_regularly();
    }
    EXPECT_FALSE(fs::exists(r + "/data/Archiv.xml"));
    faults = conservation::check(conservation::take_census(where), put_in, {}, {}, r + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    // The sessions waiting for "second" are not worked again by "first".
    EXPECT_EQ(count_of(read_text(r + "/first2.journal"), "file handle="), for_first);
    EXPECT_EQ(count_of(read_text(r + "/second2.journal"), "file handle="), total);
    const std::string log = read_text(r + "/log/manager.log");
    EXPECT_NE(log.find("В архиве осталось сеансов от предыдущей сессии: " + std::to_string(total)),
              std::string::npos);
    EXPECT_NE(log.find("В архив загружено сеансов от предыдущей сессии: " + std::to_string(total)),
              std::string::npos);
}
