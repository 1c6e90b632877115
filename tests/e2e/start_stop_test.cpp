// Stops that come while a manager starts: a control event during the pipeline's
// construction, and a second manager that closes the first. Either way the waiting
// sessions are kept in Archiv.xml and reach their output after the next start.
#include "support/config_fixture.h"
#include "support/conservation.h"
#include "support/e2e_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

using e2e::drop_session;
using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;
using e2e::wait_for;
namespace fs = std::filesystem;

namespace {

const std::string rules = std::string(TEST_FIXTURES_DIR) + "/archiv_xml/rules";

// "first" writes what its handler returns into out/done; without a handler (amount 0)
// the sessions wait in it. Each extra queue starts one handler, with a pause of 1 s.
std::string write_config(const temp_root& root, const std::string& name, int amount, int extras,
                         bool close_another)
{
    const std::string handler = std::string(TEST_BUILD_DIR) + "/test_handler";
    const auto queue = [&](const std::string& queue_name, int index, int queue_amount,
                           const std::string& directory) {
        return "    <PROCESS name=\"" + queue_name + "\" imageindex=\"" + std::to_string(index) +
               "\" amount=\"" + std::to_string(queue_amount) + "\" exefile=\"" + handler +
               "\" parameters=\"\">\n      <XPATH name=\"all\" continue=\"0\" "
               "output_type=\"directory\" directory=\"" +
               directory +
               "\" subdirectory=\"0\" type=\"0\" subpriority=\"0\" fsionly=\"0\"/>\n    "
               "</PROCESS>\n";
    };
    std::string processes = queue("first", 1, amount, "done");
    for (int i = 0; i < extras; ++i)
        processes += queue("extra" + std::to_string(i), 2 + i, 1, "extra");
    const std::string text = config_fixture::manager_config(
        "rootdir=\"@ROOT@/data\" errordir=\"@ROOT@/errors\" outputdir=\"@ROOT@/out\" "
        "logdir=\"@ROOT@/log-" + name + "\" tempprogramsdir=\"\"",
        "  <INPUTS>\n    <INPUT name=\"in\" queuename=\"first\" imageindex=\"1\" "
        "directory=\"@ROOT@/in\" extention=\".xml\" start=\"1\"/>\n  </INPUTS>\n  <PROCESSES>\n" +
            processes + "  </PROCESSES>\n",
        {{"hasoutputsubdir", "0"},
         {"countseansarchivsubdir", "20"},
         {"close_another_manager_on_start", close_another ? "1" : "0"}});
    return root.write_file("cfg/" + name + ".xml", text);
}

std::string log_of(const temp_root& root, const std::string& name)
{
    return root.path() + "/log-" + name + "/manager.log";
}

class start_stop : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string r = root.path();
        where = {{"out/done", r + "/out/done"}, {conservation::archive_place, r + "/data"}};
        conservation::add_error_places(where, r + "/errors", {"first"});
    }

    // Sessions dropped into the input, each waiting in the archive for "first".
    void put_in_waiting(int count)
    {
        for (int i = 0; i < count; ++i) {
            const std::string name = "s" + std::to_string(i);
            drop_session(root.path() + "/in", name);
            put_in.insert(name);
        }
        ASSERT_TRUE(all_in(conservation::archive_place)) << read_text(log_of(root, "a"));
    }

    bool all_in(const std::string& place, int timeout_ms = 60000)
    {
        return wait_for(
            [&] {
                const conservation::census found = conservation::take_census(where);
                for (const std::string& s : put_in)
                    if (conservation::place_of(found, s) != place)
                        return false;
                return true;
            },
            timeout_ms);
    }

    void expect_conserved()
    {
        const auto faults = conservation::check(conservation::take_census(where), put_in, {}, {},
                                                root.path() + "/data");
        EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    }

    // A start that takes every waiting session to out/done, then a regular stop.
    void deliver_all(manager_process& m, const std::string& name)
    {
        ASSERT_TRUE(m.wait_armed()) << m.output();
        EXPECT_TRUE(all_in("out/done")) << read_text(log_of(root, name));
        m.send_signal(SIGINT);
        ASSERT_TRUE(m.wait_exit()) << m.output();
        EXPECT_EQ(m.term_signal(), 0);
        EXPECT_FALSE(fs::exists(root.path() + "/data/Archiv.xml"));
        expect_conserved();
    }

    temp_root root{rules};
    conservation::places where;
    std::set<std::string> put_in;
};

}  // namespace

TEST_F(start_stop, control_event_while_the_pipeline_is_built_keeps_the_resumed_sessions)
{
    {
        manager_process m(root, {"-c", write_config(root, "a", 0, 0, false)});
        ASSERT_TRUE(m.wait_armed()) << m.output();
        put_in_waiting(5);
        m.send_signal(SIGINT);
        ASSERT_TRUE(m.wait_exit()) << m.output();
    }
    ASSERT_EQ(conservation::archiv_xml_sessions(root.path() + "/data"), put_in);

    // The second start resumes the five, then starts four queues with a handler each,
    // a second apart: Ctrl-C comes in the middle of that.
    {
        manager_process m(root, {"-c", write_config(root, "b", 0, 4, false)});
        ASSERT_TRUE(e2e::wait_file_contains(log_of(root, "b"),
                                            "В архив загружено сеансов от предыдущей сессии: 5"))
            << read_text(log_of(root, "b"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ASSERT_FALSE(m.wait_armed(0)) << "the start ended before the event";
        m.send_signal(SIGINT);
        ASSERT_TRUE(m.wait_exit()) << m.output();
        EXPECT_EQ(m.term_signal(), 0);
        EXPECT_EQ(m.exit_code(), 1);
        ASSERT_TRUE(m.wait_output_closed());
        EXPECT_EQ(e2e::last_line(m.output()), "Запуск программы прерван пользователем") << m.output();
    }
    EXPECT_EQ(conservation::archiv_xml_sessions(root.path() + "/data"), put_in)
        << read_text(log_of(root, "b"));
    expect_conserved();

    manager_process m(root, {"-c", write_config(root, "c", 1, 0, false)});
    deliver_all(m, "c");
}

TEST_F(start_stop, second_manager_asks_the_first_to_stop_and_takes_over_its_sessions)
{
    manager_process first(root, {"-c", write_config(root, "a", 0, 0, false)});
    ASSERT_TRUE(first.wait_armed()) << first.output();
    put_in_waiting(3);

    // Same program, same rootdir, same network namespace: the handler ports are free
    // only once the first has gone.
    manager_process second(root, {"-c", write_config(root, "b", 1, 0, true)}, {}, first.pid());
    ASSERT_TRUE(first.wait_exit()) << second.output();
    EXPECT_EQ(first.term_signal(), 0);
    EXPECT_EQ(first.exit_code(), 1);
    const std::string pid = std::to_string(first.pid());
    deliver_all(second, "b");
    const std::string log = read_text(log_of(root, "b"));
    const std::size_t asked = log.find("Запрошено завершение работы менеджера, PID: " + pid);
    const std::size_t ended = log.find("Менеджер завершил работу, PID: " + pid);
    EXPECT_NE(asked, std::string::npos) << log;
    EXPECT_NE(ended, std::string::npos) << log;
    EXPECT_LT(asked, ended);
    EXPECT_LT(ended, log.find("В архив загружено сеансов от предыдущей сессии: 3")) << log;
}
