// A manager that ends without its regular stop leaves the sessions it was working on in
// the archive; the next start moves each of them, with its documents, into E_FirstQueue
// before anything else uses the archive. A regular stop and start moves nothing.
#include "support/conservation.h"
#include "support/e2e_harness.h"
#include "support/session_files.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using e2e::drop_session;
using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;
using e2e::wait_for;
namespace fs = std::filesystem;

namespace {

// The pids of a journal's "start" lines.
std::vector<pid_t> started_pids(const std::string& journal)
{
    std::vector<pid_t> out;
    std::istringstream in(read_text(journal));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("start pid=", 0) == 0)
            out.push_back(static_cast<pid_t>(std::stol(line.substr(10))));
    return out;
}

class unclean_end : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(in);
        where = {{"in", in}, {"out/done", r + "/out/done"}, {conservation::archive_place, data}};
        conservation::add_error_places(where, r + "/errors", {"first", "second"});
    }
    void TearDown() override { end_handlers(); }

    std::string config(const std::string& first_parameters) const
    {
        return root.write_fixture("queues/manager_cfg.xml", "cfg/manager_cfg.xml",
                                  {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"},
                                   {"@FIRST@", first_parameters}});
    }
    std::string journal(int run) const { return r + "/first" + std::to_string(run) + ".journal"; }
    // The first queue's module answers each session after delay_ms.
    std::vector<std::string> args(int run, int delay_ms) const
    {
        std::string p = "--journal=" + journal(run);
        if (delay_ms > 0)
            p += " --delay=" + std::to_string(delay_ms);
        return {"-c", config(p)};
    }

    void put_in(int count, const std::string& prefix = "s")
    {
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            drop_session(in, name);
            sessions.insert(name);
        }
    }

    std::set<std::string> lying_in(const std::string& place) const
    {
        std::set<std::string> out;
        for (const auto& [name, places] : conservation::take_census(where))
            for (const std::string& p : places)
                if (p == place)
                    out.insert(name);
        return out;
    }
    bool all_done() const
    {
        const conservation::census found = conservation::take_census(where);
        for (const std::string& s : sessions)
            if (conservation::place_of(found, s) != "out/done")
                return false;
        return true;
    }
    // Every session either delivered or in E_FirstQueue, nothing in the input or the archive.
    bool all_settled() const
    {
        const conservation::census found = conservation::take_census(where);
        for (const std::string& s : sessions) {
            const auto it = found.find(s);
            if (it == found.end())
                return false;
            for (const std::string& p : it->second)
                // A kill between a session's documents and its FSI leaves the FSI to
                // the integrity check of the next start.
                if (p != "out/done" && p != "E_FirstQueue" && p != "E_Integrity")
                    return false;
        }
        return true;
    }

    // The handler modules run in sessions of their own and outlive a killed manager;
    // a pid is signalled only while it still runs the test handler.
    void end_handlers() const
    {
        const fs::path handler = fs::path(TEST_BUILD_DIR) / "test_handler";
        for (const std::string& j : {journal(1), journal(2), r + "/second.journal"})
            for (const pid_t pid : started_pids(j)) {
                std::error_code ec;
                const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
                if (pid > 1 && !ec && fs::equivalent(exe, handler, ec))
                    ::kill(pid, SIGKILL);
            }
    }

    std::string log() const { return read_text(r + "/log/manager.log"); }
    std::string mark() const { return data + "/.Archiv.running"; }

    temp_root root{std::string(TEST_FIXTURES_DIR) + "/archiv_xml/rules"};
    const std::string r = root.path();
    const std::string in = r + "/in";
    const std::string data = r + "/data";
    conservation::places where;
    std::set<std::string> sessions;
};

}  // namespace

TEST_F(unclean_end, sessions_a_killed_manager_left_in_the_archive_reach_e_firstqueue)
{
    constexpr int total = 200;
    std::set<std::string> unfinished;
    {
        manager_process m(root, args(1, 100));
        ASSERT_TRUE(m.wait_armed()) << m.output();
        EXPECT_TRUE(fs::exists(mark()));
        put_in(total);
        // Some are delivered, most wait in the slow queue.
        ASSERT_TRUE(wait_for([&] {
            return lying_in("out/done").size() >= 5 &&
                   lying_in(conservation::archive_place).size() > 50;
        })) << log();
        m.send_signal(SIGKILL);
        ASSERT_TRUE(m.wait_exit()) << m.output();
        EXPECT_EQ(m.term_signal(), SIGKILL);
        end_handlers();
        unfinished = lying_in(conservation::archive_place);
    }
    EXPECT_TRUE(fs::exists(mark()));
    EXPECT_FALSE(fs::exists(data + "/Archiv.xml"));
    ASSERT_GT(unfinished.size(), 50u);
    auto faults = conservation::check_none_lost(conservation::take_census(where), sessions, {},
                                                unfinished, data);
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);

    {
        manager_process m(root, args(2, 0));
        ASSERT_TRUE(m.wait_armed()) << m.output();
        ASSERT_TRUE(wait_for([&] { return all_settled(); })) << log();
        m.stop_regularly();
    }
    EXPECT_FALSE(fs::exists(mark()));
    EXPECT_FALSE(fs::exists(data + "/Archiv.xml"));

    // Every session the archive held is in E_FirstQueue with its document beside its FSI,
    // and none of them was worked again.
    const std::set<std::string> moved = lying_in("E_FirstQueue");
    EXPECT_EQ(moved, unfinished);
    // A delivered session that the kill caught between the removal of its archive
    // document and of its FSI is found in E_FirstQueue as its FSI alone: a duplicate.
    const std::set<std::string> delivered = lying_in("out/done");
    for (const auto& [path, bytes] :
         session_files::files_under(QString::fromStdString(r + "/errors/E_FirstQueue"))) {
        if (!path.endsWith(QStringLiteral(".xml")))
            continue;
        if (delivered.count(conservation::session_name(QFileInfo(path).fileName().toStdString())))
            continue;
        const QString doc = path.left(path.size() - 4) + QStringLiteral(".bin");
        EXPECT_EQ(session_files::read_all(QString::fromStdString(r + "/errors/E_FirstQueue/") + doc),
                  "12345")
            << doc.toStdString();
    }
    const std::string journal2 = read_text(journal(2));
    for (const std::string& s : unfinished)
        EXPECT_EQ(journal2.find("/" + s + ".xml"), std::string::npos) << s;
    faults = conservation::check_none_lost(conservation::take_census(where), sessions, {}, {}, data);
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);

    const std::string text = log();
    EXPECT_NE(text.find("Предыдущая работа не была завершена штатно"), std::string::npos) << text;
    EXPECT_NE(text.find("в E_FirstQueue сеансов: " + std::to_string(unfinished.size()) + ","),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Подкаталог архива 00000: перемещено в E_FirstQueue сеансов: "),
              std::string::npos);
}

TEST_F(unclean_end, a_regular_stop_and_start_moves_nothing)
{
    constexpr int total = 30;
    {
        manager_process m(root, args(1, 100));
        ASSERT_TRUE(m.wait_armed()) << m.output();
        put_in(total);
        ASSERT_TRUE(wait_for([&] { return lying_in("out/done").size() >= 2; })) << log();
        m.stop_regularly();
    }
    EXPECT_FALSE(fs::exists(mark()));
    ASSERT_FALSE(conservation::archiv_xml_sessions(data).empty());
    auto faults = conservation::check(conservation::take_census(where), sessions, {}, {}, data);
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);

    {
        manager_process m(root, args(2, 0));
        ASSERT_TRUE(m.wait_armed()) << m.output();
        EXPECT_TRUE(fs::exists(mark()));
        ASSERT_TRUE(wait_for([&] { return all_done(); })) << log();
        m.stop_regularly();
    }
    EXPECT_FALSE(fs::exists(mark()));
    EXPECT_TRUE(lying_in("E_FirstQueue").empty());
    faults = conservation::check(conservation::take_census(where), sessions, {}, {}, data);
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    EXPECT_EQ(log().find("не была завершена штатно"), std::string::npos);
}

// The run after a regular stop ended uncleanly before its load of Archiv.xml was done; it
// had taken in one more session, "late", that Archiv.xml does not list.
TEST_F(unclean_end, an_older_archiv_xml_is_resumed_and_the_rest_moved)
{
    constexpr int total = 20;
    {
        manager_process m(root, args(1, 100));
        ASSERT_TRUE(m.wait_armed()) << m.output();
        put_in(total);
        ASSERT_TRUE(wait_for([&] { return lying_in("out/done").size() >= 2; })) << log();
        m.stop_regularly();
    }
    const std::set<std::string> listed = conservation::archiv_xml_sessions(data);
    ASSERT_FALSE(listed.empty());
    drop_session(data + "/Archiv/00000", "late");
    sessions.insert("late");
    std::ofstream(mark()) << "pid=1\n";

    {
        manager_process m(root, args(2, 0));
        ASSERT_TRUE(m.wait_armed()) << m.output();
        ASSERT_TRUE(wait_for([&] { return all_settled(); })) << log();
        m.stop_regularly();
    }
    EXPECT_FALSE(fs::exists(mark()));
    EXPECT_EQ(lying_in("E_FirstQueue"), std::set<std::string>{"late"});
    for (const std::string& s : listed)
        EXPECT_EQ(conservation::place_of(conservation::take_census(where), s), "out/done") << s;
    const auto faults = conservation::check(conservation::take_census(where), sessions, {}, {}, data);
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    const std::string text = log();
    EXPECT_NE(text.find("в E_FirstQueue сеансов: 1,"), std::string::npos) << text;
    EXPECT_NE(text.find("будет продолжена обработка записанных в Archiv.xml: " +
                        std::to_string(listed.size())),
              std::string::npos)
        << text;
}
