// The exchange between managers on a bridge of network namespaces: a fake peer sends
// sessions to a real manager, and a real manager offers its waiting sessions to a fake
// peer that confirms them.
#include "support/conservation.h"
#include "support/e2e_harness.h"
#include "support/netbed.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;

namespace {

const std::string fixtures = std::string(TEST_FIXTURES_DIR);
const std::string peer_tool = std::string(TEST_BUILD_DIR) + "/exchange_peer";

// Goes on searching behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty, since an empty one is found at
// every position.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A session of two documents in dir; returns the FSI's path.
std::string write_session(const std::string& dir, const std::string& name,
                          const std::string& dialect_template, std::map<std::string, std::string>& docs)
{
    // Each call adds three entries to docs, keyed by file name: two documents and the FSI. One map
    // can therefore collect many sessions and later serve as the list of files to expect and the
    // bytes to compare them with.
    fs::create_directories(dir);
    for (const char* n : {"_1.bin", "_2.bin"}) {
        // The first two bytes of a name are one Cyrillic letter in UTF-8. For "сеанс_ie" the cut
        // to 5 bytes leaves "с_1." and "с_2.", so the two documents of a session differ and
        // swapped ones would show.
        const std::string content = name.substr(0, 2) + n;  // 5 bytes, as the FSI says
        docs[name + n] = content.substr(0, 5);
        // The stream is a temporary that is closed at the end of the statement, so the file is
        // complete on disk before the next step. The same holds for the FSI below.
        std::ofstream(dir + "/" + name + n) << docs[name + n];
    }
    std::string fsi = read_text(fixtures + "/main_road/" + dialect_template);
    fsi = replaced(replaced(fsi, "@NAME@", name), "@ATTRS@", "");
    const std::string path = dir + "/" + name + ".xml";
    std::ofstream(path) << fsi;
    docs[name + ".xml"] = fsi;
    return path;
}

// The condition is tested before the clock, so it is asked at least once, then about every 100 ms.
// The limit is checked only between calls: a slow condition can overrun it, and one that becomes
// true late still counts as a success.
bool wait_for(const std::function<bool()>& done, int seconds = 60)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A directory that is missing or can't be read gives false, not true, and the error codes keep
// these calls from throwing. Waiting on this therefore also demands that the directory exists.
bool dir_empty(const std::string& dir)
{
    std::error_code ec;
    return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
}

// Counts occurrences that don't overlap, since the search resumes after the whole fragment. The
// fragment must not be empty, or the search would never move on.
std::size_t count_of(const std::string& text, const std::string& fragment)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + fragment.size()))
        ++n;
    return n;
}

// Puts sessions into an input directory: their documents first, then their FSI.
void feed(const std::string& stage, const std::string& in, const std::map<std::string, std::string>& files)
{
    // Two passes are needed because the map's order is the wrong way round: '.' sorts before '_',
    // so "сеанс_0.xml" comes ahead of "сеанс_0_1.bin". A file already in the input directory makes
    // copy_file throw.
    fs::create_directories(in);
    for (const auto& f : files)
        if (f.first.size() > 4 && f.first.substr(f.first.size() - 4) == ".bin")
            fs::copy_file(stage + "/" + f.first, in + "/" + f.first);
    for (const auto& f : files)
        if (f.first.size() > 4 && f.first.substr(f.first.size() - 4) == ".xml")
            fs::copy_file(stage + "/" + f.first, in + "/" + f.first);
}

}  // namespace

// Only the receiving side is a real manager here. The test tool plays the sender, so what goes
// over the wire is set by its arguments, and the test judges the output directory, the staging
// directory and the log.
TEST(exchange, a_peer_s_sessions_reach_the_output_byte_for_byte)
{
    // The bed is declared before the root and the manager, so it is destroyed after them: the
    // process is gone before its directory and its network host are taken down. The other tests
    // keep the same order.
    netbed::bed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const netbed::host b = bed.add_host();
    const netbed::host peer = bed.add_host();
    ASSERT_TRUE(b.holder > 0 && peer.holder > 0) << bed.error();

    temp_root root(fixtures + "/main_road/rules");
    const std::string r = root.path();
    const std::string cfg = root.write_fixture(
        "exchange/receiver_cfg.xml", "cfg/manager_cfg.xml",
        {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"}});
    std::map<std::string, std::string> sent;
    const std::string ie = write_session(r + "/peer", "сеанс_ie", "ie_session.xml", sent);
    const std::string vo = write_session(r + "/peer", "сеанс_vo", "vorstin_session.xml", sent);

    manager_process m(root, {"-c", cfg}, {}, b.holder);
    // Being armed and having an acceptor are waited for separately. The peer connects once and at
    // once, so the listening socket must be there before the tool is run.
    ASSERT_TRUE(m.wait_armed()) << m.output();
    const std::string log_file = r + "/log/manager.log";
    ASSERT_TRUE(e2e::wait_file_contains(log_file, "Создан acceptor")) << m.output();

    std::string out;
    // The arguments after the options are the steps of the conversation: ask to send 2 sessions to
    // the queue "приём", connect, send both, close. The call returns when the tool has ended, so
    // its exit code covers the whole exchange.
    const int rc = netbed::bed::run_in(
        peer, {peer_tool, "--local", peer.address, "--manager", b.address, "--domain", "обмен",
               "request", "приём=2", "connect", "session", ie, "session", vo, "close"},
        &out);
    ASSERT_EQ(rc, 0) << out << m.output();
    EXPECT_NE(out.find("confirmed приём "), std::string::npos) << out;

    const std::string received = r + "/out/received";
    // The tool's success tells only that the sending is over. The manager still has to bring the
    // sessions to its output, so their six files are polled for before their bytes are compared.
    ASSERT_TRUE(wait_for([&] {
        for (const auto& f : sent)
            if (!fs::exists(received + "/" + f.first))
                return false;
        return true;
    })) << m.output();
    for (const auto& f : sent)
        EXPECT_EQ(read_text(received + "/" + f.first), f.second) << f.first;
    EXPECT_TRUE(wait_for([&] { return dir_empty(r + "/data/Temp/ExchangeDir"); }));
    // The queue's statistics count both as received from another manager ("Обмен ПРМ").
    EXPECT_TRUE(e2e::wait_file_contains(
        log_file, "приём           : [       1] [       1] {       0/   0} [           2] [           2]"))
        << read_text(log_file);

    // The statistics are waited for while the manager still runs. The log is read again after the
    // exit, when nothing more is written to it.
    m.send_signal(SIGINT);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    const std::string log = read_text(log_file);
    EXPECT_NE(log.find("От удаленного менеджера принят и добавлен в архив сеанс: сеанс_ie.xml"),
              std::string::npos);
    // The number confirmed matches the "приём=2" that the peer asked for.
    EXPECT_NE(log.find("Подтверждение запроса на передачу сеансов (exchanger_id = обмен): приём: 2 "
                       "сеансов"),
              std::string::npos)
        << log;
}

// A peer that confirms but takes no connection, and one whose address A's neighbour table
// maps to a host that is not there, so that A's connect goes unanswered: A stops in time.
TEST(exchange, a_remote_queue_is_offered_confirmed_and_the_sender_stops_in_time)
{
    for (const bool black_hole : {false, true}) {
        SCOPED_TRACE(black_hole ? "a peer that never answers a connect" : "a peer that refuses");
        netbed::bed bed;
        ASSERT_TRUE(bed.ok()) << bed.error();
        const netbed::host a = bed.add_host();
        const netbed::host peer = bed.add_host();
        ASSERT_TRUE(a.holder > 0 && peer.holder > 0) << bed.error();
        // Only unicast frames use this entry, so the offer, which goes out as a broadcast, still
        // reaches the peer and its confirmation comes back. What fails is A's connect to the
        // peer's address, whose packets go to a hardware address nobody has.
        if (black_hole) {
            std::string out;
            ASSERT_EQ(netbed::bed::run_in(a, {"ip", "neigh", "replace", peer.address, "lladdr",
                                              "02:00:00:00:00:99", "dev", a.link, "nud", "permanent"},
                                          &out),
                      0)
                << out;
        }

        temp_root root(fixtures + "/main_road/rules");
        const std::string r = root.path();
        const std::string cfg = root.write_fixture("exchange/sender_cfg.xml", "cfg/manager_cfg.xml");
        fs::create_directories(r + "/in");

        std::string answers;
        // The tool has to be listening while the manager runs, hence the thread. It writes into
        // answers, so that string may be read only after the join. No ASSERT may stand between
        // here and the join: its early return would destroy a joinable thread, which ends the
        // whole test program.
        std::thread answering([&] {
            netbed::bed::run_in(peer, {peer_tool, "--domain", "обмен", "--answers", "1", "answer", "60",
                                       "удалённая=4242:2"},
                                &answers);
        });
        manager_process m(root, {"-c", cfg}, {}, a.holder);
        std::map<std::string, std::string> docs;
        write_session(r + "/stage", "ждёт", "ie_session.xml", docs);
        // This manager is already running, so the order matters: the documents must lie in the
        // input before the FSI that names them appears.
        for (const auto& d : docs)
            if (d.first.size() > 4 && d.first.substr(d.first.size() - 4) == ".bin")
                fs::copy_file(r + "/stage/" + d.first, r + "/in/" + d.first);
        fs::copy_file(r + "/stage/ждёт.xml", r + "/in/ждёт.xml");

        const std::string log_file = r + "/log/manager.log";
        // The result is kept and asserted only after the join, so that a timeout here still lets
        // the manager stop and the thread finish.
        const bool confirmed = e2e::wait_file_contains(
            log_file, "Начало обработки запроса на передачу сеансов. Очередь: удалённая, число сеансов: 1",
            60000);
        // Into the connect that the confirmation starts.
        m.send_signal(SIGINT);
        // With no answer at all, Linux by default repeats a connect for about two minutes. An exit
        // within 10 s therefore shows that the manager doesn't sit the connect out.
        const bool ended = m.wait_exit(10000);
        // A manager that missed the limit gets the usual waiting time on top, so that the log and
        // the exit code below are read from an ended process where possible. The test still fails
        // through ended.
        if (!ended)
            m.wait_exit();
        answering.join();
        const std::string log = read_text(log_file);
        ASSERT_TRUE(confirmed) << log << answers;
        EXPECT_TRUE(ended) << "SIGINT did not end the manager within 10 s\n" << log;
        EXPECT_EQ(m.exit_code(), 1) << m.output();
        EXPECT_NE(log.find("Передан запрос на передачу сеансов (exchanger_id = обмен): удалённая: 1 "
                           "сеансов. Адреса рассылки: 10.231.0.255"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Принято подтверждение запроса на передачу сеансов. Адрес удаленного "
                           "менеджера: " + peer.address),
                  std::string::npos);
        // The codes are Linux errno values. 111 is ECONNREFUSED, from a peer host that is there
        // but has no listener on the port; 110 is ETIMEDOUT, for the address where nobody answers.
        EXPECT_NE(log.find("Ошибка установления соединения для передачи сеансов. Адрес удаленного "
                           "менеджера: " + peer.address + ". Код ошибки: " +
                           (black_hole ? "110" : "111")),
                  std::string::npos)
            << log;
        // Its own broadcast came back to its listening socket and was passed over.
        EXPECT_EQ(log.find("Получен запрос на передачу сеансов"), std::string::npos) << log;
        // The same offer seen from the other side: the peer's output must name A's address, the
        // domain and one waiting session in the queue.
        EXPECT_NE(answers.find("request " + a.address + " обмен удалённая=1"), std::string::npos)
            << answers;
        // The session waits for the next start.
        EXPECT_EQ(conservation::archiv_xml_sessions(r + "/data"), std::set<std::string>{"ждёт"});
    }
}

// Both ends are real managers here. All sessions lie in A's input before either starts, B listens
// before A runs, and the final count is taken only after both have exited, so no file is on the
// move while it is made.
TEST(exchange, two_managers_move_every_session_of_a_remote_queue_byte_for_byte)
{
    netbed::bed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const netbed::host a = bed.add_host();
    const netbed::host b = bed.add_host();
    ASSERT_TRUE(a.holder > 0 && b.holder > 0) << bed.error();

    temp_root root_b(fixtures + "/main_road/rules");
    const std::string rb = root_b.path();
    const std::string cfg_b = root_b.write_fixture(
        "exchange/pair_receiver_cfg.xml", "cfg/manager_cfg.xml",
        {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"}});
    temp_root root_a(fixtures + "/main_road/rules");
    const std::string ra = root_a.path();
    const std::string cfg_a = root_a.write_fixture("exchange/pair_sender_cfg.xml", "cfg/manager_cfg.xml");

    constexpr int total = 50;
    std::map<std::string, std::string> files;
    std::set<std::string> put_in;
    for (int i = 0; i < total; ++i) {
        const std::string name = "сеанс_" + std::to_string(i);
        // The index alternates the two FSI templates, so the 50 sessions are 25 of each kind.
        write_session(ra + "/stage", name, i % 2 ? "vorstin_session.xml" : "ie_session.xml", files);
        put_in.insert(name);
    }
    feed(ra + "/stage", ra + "/in", files);

    manager_process mb(root_b, {"-c", cfg_b}, {}, b.holder);
    ASSERT_TRUE(mb.wait_armed()) << mb.output();
    const std::string log_b = rb + "/log/manager.log";
    ASSERT_TRUE(e2e::wait_file_contains(log_b, "Создан acceptor")) << mb.output();
    manager_process ma(root_a, {"-c", cfg_a}, {}, a.holder);
    ASSERT_TRUE(ma.wait_armed()) << ma.output();
    const std::string log_a = ra + "/log/manager.log";

    const std::string received = rb + "/out/received";
    // The three waits keep their results instead of asserting at once. Both managers are then
    // stopped in the regular way first, and a failure can print logs that are complete.
    const bool all_arrived = wait_for([&] {
        for (const auto& f : files)
            if (!fs::exists(received + "/" + f.first))
                return false;
        return true;
    }, 120);
    // A's record of a sent session and the file in B's output are written by different processes,
    // so having one doesn't prove the other. Stopping A on arrival alone could cut off its last
    // records.
    const bool all_sent = wait_for([&] {
        return count_of(read_text(log_a), "Сеанс передан удаленному менеджеру: ") >= total;
    });
    const bool staging_empty = wait_for([&] { return dir_empty(rb + "/data/Temp/ExchangeDir"); });
    ma.send_signal(SIGINT);
    mb.send_signal(SIGINT);
    ASSERT_TRUE(ma.wait_exit()) << ma.output();
    ASSERT_TRUE(mb.wait_exit()) << mb.output();
    ASSERT_TRUE(all_arrived) << read_text(log_a) << read_text(log_b);
    EXPECT_TRUE(all_sent) << read_text(log_a);
    EXPECT_TRUE(staging_empty);
    for (const auto& f : files)
        EXPECT_EQ(read_text(received + "/" + f.first), f.second) << f.first;

    const std::string text_a = read_text(log_a);
    const std::string text_b = read_text(log_b);
    // The wait above accepted 50 or more; this demands exactly 50. A session sent twice would make
    // it 51 here, even if its files in B's output looked right.
    EXPECT_EQ(count_of(text_a, "Сеанс передан удаленному менеджеру: "), std::size_t(total)) << text_a;
    EXPECT_EQ(count_of(text_b, "От удаленного менеджера принят и добавлен в архив сеанс: "),
              std::size_t(total))
        << text_b;
    // Each session lies in B's output once; nothing stayed in A's archive or either's errors.
    const conservation::places where{{"B out", rb + "/out"},
                                     {"B errors", rb + "/errors"},
                                     {"B data", rb + "/data"},
                                     {"A errors", ra + "/errors"},
                                     {"A data", ra + "/data"},
                                     {"A in", ra + "/in"}};
    const auto found = conservation::take_census(where);
    const auto faults = conservation::check(found, put_in, {}, {}, ra + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    // place_of gives an empty label for a session that lies nowhere or in more than one place, so
    // equality with "B out" also rules out a second copy elsewhere.
    for (const auto& name : put_in)
        EXPECT_EQ(conservation::place_of(found, name), "B out") << name;
    EXPECT_TRUE(conservation::archiv_xml_sessions(ra + "/data").empty());
}

// A is stopped once at least 10 of 300 sessions are sent and started again on the same root. What
// the first run left must come from A's own directories, since nothing is fed in a second time.
TEST(exchange, a_sender_stopped_under_load_sends_the_rest_after_its_restart)
{
    netbed::bed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const netbed::host a = bed.add_host();
    const netbed::host b = bed.add_host();
    ASSERT_TRUE(a.holder > 0 && b.holder > 0) << bed.error();

    temp_root root_b(fixtures + "/main_road/rules");
    const std::string rb = root_b.path();
    // The second pair replaces literal text of the fixture, not a placeholder, so it must match
    // the attribute exactly as the fixture spells it. The low limit slows the transfer, so that
    // the stop falls well before the last session.
    const std::string cfg_b = root_b.write_fixture(
        "exchange/pair_receiver_cfg.xml", "cfg/manager_cfg.xml",
        {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"},
         {"maxresiveseans=\"300\"", "maxresiveseans=\"10\""}});  // a few each cycle
    temp_root root_a(fixtures + "/main_road/rules");
    const std::string ra = root_a.path();
    const std::string cfg_a = root_a.write_fixture("exchange/pair_sender_cfg.xml", "cfg/manager_cfg.xml");

    constexpr int total = 300;
    std::map<std::string, std::string> files;
    std::set<std::string> put_in;
    for (int i = 0; i < total; ++i) {
        const std::string name = "груз_" + std::to_string(i);
        write_session(ra + "/stage", name, i % 2 ? "vorstin_session.xml" : "ie_session.xml", files);
        put_in.insert(name);
    }
    feed(ra + "/stage", ra + "/in", files);

    manager_process mb(root_b, {"-c", cfg_b}, {}, b.holder);
    ASSERT_TRUE(mb.wait_armed()) << mb.output();
    const std::string log_b = rb + "/log/manager.log";
    ASSERT_TRUE(e2e::wait_file_contains(log_b, "Создан acceptor")) << mb.output();
    const std::string log_a = ra + "/log/manager.log";
    {
        // The inner block ends the life of the first process object before a second one is made on
        // the same root. Two managers must not work on one root at a time.
        manager_process ma(root_a, {"-c", cfg_a}, {}, a.holder);
        ASSERT_TRUE(ma.wait_armed()) << ma.output();
        ASSERT_TRUE(wait_for([&] {
            return count_of(read_text(log_a), "Сеанс передан удаленному менеджеру: ") >= 10;
        })) << read_text(log_a);
        ma.send_signal(SIGINT);
        ASSERT_TRUE(ma.wait_exit()) << ma.output();
    }
    // Taken between the two runs, when no process writes to A's log, so the number is final for
    // the first run.
    const std::size_t before_restart = count_of(read_text(log_a), "Сеанс передан удаленному менеджеру: ");
    manager_process ma(root_a, {"-c", cfg_a}, {}, a.holder);
    ASSERT_TRUE(ma.wait_armed()) << ma.output();
    const std::string received = rb + "/out/received";
    const bool all_arrived = wait_for([&] {
        for (const auto& f : files)
            if (!fs::exists(received + "/" + f.first))
                return false;
        return true;
    }, 180);
    // The result is dropped on purpose: this only gives B time to settle before the stop. Anything
    // left in staging lies under B's data directory, which the count below covers.
    wait_for([&] { return dir_empty(rb + "/data/Temp/ExchangeDir"); });
    ma.send_signal(SIGINT);
    ASSERT_TRUE(ma.wait_exit()) << ma.output();
    mb.send_signal(SIGINT);
    ASSERT_TRUE(mb.wait_exit()) << mb.output();
    ASSERT_TRUE(all_arrived) << read_text(log_a);
    // Shows that the stop fell inside the transfer. Had all 300 been sent before it, the restart
    // would have had nothing left to prove.
    EXPECT_LT(before_restart, std::size_t(total));
    for (const auto& f : files)
        EXPECT_EQ(read_text(received + "/" + f.first), f.second) << f.first;
    // The log goes on across the restart, so this is the sum of both runs: if the first sent 40,
    // the second must send exactly 260. A session sent again after the restart would push the sum
    // over 300.
    EXPECT_EQ(count_of(read_text(log_a), "Сеанс передан удаленному менеджеру: "), std::size_t(total));
    const conservation::places where{{"B out", rb + "/out"},
                                     {"B errors", rb + "/errors"},
                                     {"B data", rb + "/data"},
                                     {"A errors", ra + "/errors"},
                                     {"A data", ra + "/data"},
                                     {"A in", ra + "/in"}};
    const auto found = conservation::take_census(where);
    const auto faults = conservation::check(found, put_in, {}, {}, ra + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
}

// Three receivers hear the same sender. The sessions must split between the two that share its
// domain, each going to just one of them, while the third must stay empty although it is reachable
// on the same bridge.
TEST(exchange, two_receivers_share_the_sessions_and_another_domain_gets_none)
{
    netbed::bed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const netbed::host a = bed.add_host();
    std::vector<netbed::host> hosts;
    for (int i = 0; i < 3; ++i)
        hosts.push_back(bed.add_host());
    for (const auto& h : hosts)
        ASSERT_GT(h.holder, 0) << bed.error();
    ASSERT_GT(a.holder, 0) << bed.error();

    // B and C take a few sessions a cycle each; D is of another domain.
    std::vector<std::unique_ptr<temp_root>> roots;
    // The objects are held by pointer, so they stay where they are when the vectors grow, and each
    // process can rely on its root. Declared after the roots, the processes are destroyed before
    // them.
    std::vector<std::unique_ptr<manager_process>> receivers;
    const char* const names[] = {"B", "C", "D"};
    for (int i = 0; i < 3; ++i) {
        roots.push_back(std::make_unique<temp_root>(fixtures + "/main_road/rules"));
        std::map<std::string, std::string> vars{
            {"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"},
            {"maxresiveseans=\"300\"", "maxresiveseans=\"10\""}};
        // D differs from B and C in this attribute alone, so if it receives nothing, the domain is
        // the reason.
        if (i == 2)
            vars["exchange_domain=\"обмен\""] = "exchange_domain=\"другой\"";
        const std::string cfg =
            roots.back()->write_fixture("exchange/pair_receiver_cfg.xml", "cfg/manager_cfg.xml", vars);
        receivers.push_back(std::make_unique<manager_process>(
            *roots.back(), std::vector<std::string>{"-c", cfg}, std::string(),
            hosts[std::size_t(i)].holder));
        ASSERT_TRUE(receivers.back()->wait_armed()) << names[i] << receivers.back()->output();
        ASSERT_TRUE(e2e::wait_file_contains(roots.back()->path() + "/log/manager.log", "Создан acceptor"))
            << names[i];
    }

    temp_root root_a(fixtures + "/main_road/rules");
    const std::string ra = root_a.path();
    const std::string cfg_a = root_a.write_fixture("exchange/pair_sender_cfg.xml", "cfg/manager_cfg.xml");
    // With at most 10 sessions a cycle, one receiver would need six cycles for all 60, which
    // leaves the other room to take its share.
    constexpr int total = 60;
    std::map<std::string, std::string> files;
    std::set<std::string> put_in;
    for (int i = 0; i < total; ++i) {
        const std::string name = "доля_" + std::to_string(i);
        write_session(ra + "/stage", name, i % 2 ? "vorstin_session.xml" : "ie_session.xml", files);
        put_in.insert(name);
    }
    feed(ra + "/stage", ra + "/in", files);
    manager_process ma(root_a, {"-c", cfg_a}, {}, a.holder);
    ASSERT_TRUE(ma.wait_armed()) << ma.output();

    // A file may be at either receiver, and D is left out on purpose: a session that went there
    // would never count as arrived and the wait would run out.
    const auto arrived = [&](const std::string& f) {
        return fs::exists(roots[0]->path() + "/out/received/" + f) ||
               fs::exists(roots[1]->path() + "/out/received/" + f);
    };
    const bool all_arrived = wait_for([&] {
        for (const auto& f : files)
            if (!arrived(f.first))
                return false;
        return true;
    }, 120);
    for (int i = 0; i < 2; ++i)
        wait_for([&] { return dir_empty(roots[std::size_t(i)]->path() + "/data/Temp/ExchangeDir"); });
    ma.send_signal(SIGINT);
    ASSERT_TRUE(ma.wait_exit()) << ma.output();
    for (auto& m : receivers) {
        m->send_signal(SIGINT);
        ASSERT_TRUE(m->wait_exit()) << m->output();
    }
    ASSERT_TRUE(all_arrived) << read_text(ra + "/log/manager.log");

    conservation::places where{{"A errors", ra + "/errors"}, {"A data", ra + "/data"}, {"A in", ra + "/in"}};
    // D's directories are counted too. A copy there would make a session lie in two places, or in
    // the wrong one, instead of going unseen.
    for (int i = 0; i < 3; ++i) {
        const std::string& r = roots[std::size_t(i)]->path();
        where.push_back({std::string(names[i]) + " out", r + "/out"});
        where.push_back({std::string(names[i]) + " errors", r + "/errors"});
        where.push_back({std::string(names[i]) + " data", r + "/data"});
    }
    const auto found = conservation::take_census(where);
    const auto faults = conservation::check(found, put_in, {}, {}, ra + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    std::map<std::string, int> per_place;
    for (const auto& name : put_in)
        ++per_place[conservation::place_of(found, name)];
    // Which receiver gets how many is a matter of timing, so only a share above zero is asked of
    // each. The sum of 60 then excludes lost and doubled sessions, as those are counted under the
    // empty label.
    EXPECT_GT(per_place["B out"], 0);
    EXPECT_GT(per_place["C out"], 0);
    EXPECT_EQ(per_place["B out"] + per_place["C out"], total);
    // Indexing the map creates missing entries, so D is looked up with count: the entry exists
    // only if a session was really counted there.
    EXPECT_EQ(per_place.count("D out"), 0u);
    EXPECT_EQ(count_of(read_text(roots[2]->path() + "/log/manager.log"),
                       "От удаленного менеджера принят и добавлен в архив сеанс"),
              0u);
}

// Here no file is put into A's input. A handler of A is told through its parameters to create the
// sessions in memory, and they must reach B with the same bytes as the files they were made from.
TEST(exchange, memory_sessions_of_a_handler_reach_the_other_manager_byte_for_byte)
{
    netbed::bed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const netbed::host a = bed.add_host();
    const netbed::host b = bed.add_host();
    ASSERT_TRUE(a.holder > 0 && b.holder > 0) << bed.error();

    temp_root root_b(fixtures + "/main_road/rules");
    const std::string rb = root_b.path();
    const std::string cfg_b = root_b.write_fixture(
        "exchange/pair_receiver_cfg.xml", "cfg/manager_cfg.xml",
        {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"}});
    temp_root root_a(fixtures + "/main_road/rules");
    const std::string ra = root_a.path();
    std::map<std::string, std::string> files;
    std::string maker;
    for (int i = 0; i < 3; ++i) {
        // A map for this session alone, so the loop below lists just its own two documents. They
        // are merged into the common map afterwards for the comparison.
        std::map<std::string, std::string> one;
        const std::string name = "память_" + std::to_string(i);
        // The VORSTIN fixture is shorter than a memory FSI may be.
        const std::string fsi = write_session(ra + "/mem", name, "ie_session.xml", one);
        // Builds one parameter for each session, separated by spaces, of the form
        // --new-memory=FSI,document 1,document 2. The map's order puts _1.bin ahead of _2.bin.
        maker += (maker.empty() ? "" : " ") + std::string("--new-memory=") + fsi;
        for (const auto& f : one)
            if (f.first.size() > 4 && f.first.substr(f.first.size() - 4) == ".bin")
                maker += "," + ra + "/mem/" + f.first;
        files.insert(one.begin(), one.end());
    }
    const std::string cfg_a = root_a.write_fixture(
        "exchange/pair_memory_sender_cfg.xml", "cfg/manager_cfg.xml",
        {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"}, {"@PARAMETERS@", maker}});
    // The directory is created but stays empty, so the sessions that arrive at B can only be the
    // handler's.
    fs::create_directories(ra + "/in");

    manager_process mb(root_b, {"-c", cfg_b}, {}, b.holder);
    ASSERT_TRUE(mb.wait_armed()) << mb.output();
    ASSERT_TRUE(e2e::wait_file_contains(rb + "/log/manager.log", "Создан acceptor")) << mb.output();
    manager_process ma(root_a, {"-c", cfg_a}, {}, a.holder);
    ASSERT_TRUE(ma.wait_armed()) << ma.output();

    const std::string received = rb + "/out/received";
    const bool all_arrived = wait_for([&] {
        for (const auto& f : files)
            if (!fs::exists(received + "/" + f.first))
                return false;
        return true;
    }, 90);
    ma.send_signal(SIGINT);
    mb.send_signal(SIGINT);
    ASSERT_TRUE(ma.wait_exit()) << ma.output();
    ASSERT_TRUE(mb.wait_exit()) << mb.output();
    const std::string log_a = read_text(ra + "/log/manager.log");
    ASSERT_TRUE(all_arrived) << log_a;
    for (const auto& f : files)
        EXPECT_EQ(read_text(received + "/" + f.first), f.second) << f.first;
    // One such entry for each of the three sessions shows that they really went the memory way in
    // A and not through ordinary files.
    EXPECT_EQ(count_of(log_a, ".xml.IN_MEMORY"), 3u) << log_a;
}

namespace {

// Bytes of a large document, made again from its name for the comparison.
std::string pattern(const std::string& file_name, std::size_t size)
{
    std::uint32_t x = 2166136261u;
    // The cast to an unsigned byte matters for Cyrillic names: a plain char may be negative, and
    // its sign would spread into the upper bits of the hash.
    for (const char c : file_name)
        x = (x ^ std::uint8_t(c)) * 16777619u;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

// A on one host sends the sessions of its remote queue to B on another; either can be
// stopped and started again on the same root.
class exchange_pair : public ::testing::Test {
protected:
    // If an ASSERT fails here, googletest skips the test body, so the tests can rely on two hosts
    // and both configurations. The managers are not started yet, because each test first fills A's
    // input and may limit the link.
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        a = bed.add_host();
        b = bed.add_host();
        ASSERT_TRUE(a.holder > 0 && b.holder > 0) << bed.error();
        ra = root_a.path();
        rb = root_b.path();
        cfg_a = root_a.write_fixture("exchange/pair_sender_cfg.xml", "cfg/manager_cfg.xml");
        cfg_b = root_b.write_fixture("exchange/pair_receiver_cfg.xml", "cfg/manager_cfg.xml",
                                     {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"}});
    }

    // Sessions of two documents of half the size each, straight into A's input.
    void put_sessions(const std::string& prefix, int count, std::size_t size)
    {
        // Several calls in one test need different prefixes, or they would write over each other's
        // files, and the same size, because only one document size is remembered for the
        // comparison.
        const std::string in = ra + "/in";
        fs::create_directories(in);
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            const bool vorstin = i % 2 != 0;
            for (const char* n : {"_1.bin", "_2.bin"})
                std::ofstream(in + "/" + name + n, std::ios::binary) << pattern(name + n, size / 2);
            std::string fsi = read_text(fixtures + "/main_road/" +
                                        (vorstin ? "vorstin_session.xml" : "ie_session.xml"));
            fsi = replaced(replaced(fsi, "@NAME@", name), "@ATTRS@", "");
            // The templates state 5 bytes, so the size must be rewritten along with the larger
            // documents. For 1 MiB sessions each half is 524288 bytes: s="5" becomes s="524288" in
            // one template, size="5" becomes size="524288" in the other.
            const std::string half = "\"" + std::to_string(size / 2) + "\"";
            fsi = replaced(fsi, vorstin ? "s=\"5\"" : "size=\"5\"", (vorstin ? "s=" : "size=") + half);
            std::ofstream(in + "/" + name + ".xml") << fsi;
            put_in.insert(name);
        }
        doc_size = size / 2;
    }

    void start_a()
    {
        // The pointer must be empty at this point. The assignment builds the new process before it
        // destroys an old one, so without a stop first, two would run on the same root.
        ma = std::make_unique<manager_process>(root_a, std::vector<std::string>{"-c", cfg_a},
                                               std::string(), a.holder);
        ASSERT_TRUE(ma->wait_armed()) << ma->output();
    }
    void start_b()
    {
        // After a restart the log still holds the acceptor line of the earlier run, and a plain
        // search would succeed at once. Counting first and waiting for more, say 2 after 1, ties
        // the wait to this start.
        const std::size_t acceptors = count_of(read_text(log_b()), "Создан acceptor");
        mb = std::make_unique<manager_process>(root_b, std::vector<std::string>{"-c", cfg_b},
                                               std::string(), b.holder);
        ASSERT_TRUE(mb->wait_armed()) << mb->output();
        ASSERT_TRUE(wait_for([&] { return count_of(read_text(log_b()), "Создан acceptor") > acceptors; }))
            << mb->output();
    }
    // A regular stop: SIGINT and the exit.
    static void stop(std::unique_ptr<manager_process>& m)
    {
        m->send_signal(SIGINT);
        wait_stopped(m);
    }
    // Separate from stop so that a test can signal both managers first and only then wait for
    // either.
    static void wait_stopped(std::unique_ptr<manager_process>& m)
    {
        ASSERT_TRUE(m->wait_exit()) << m->output();
        EXPECT_EQ(m->exit_code(), 1) << m->output();  // a stop by a control event
        // Clearing the pointer makes the manager ready to be started again on the same root.
        m.reset();
    }

    std::string log_a() const { return ra + "/log/manager.log"; }
    std::string log_b() const { return rb + "/log/manager.log"; }
    std::size_t received_by_b() const
    {
        // Counts over the whole log, so the number spans restarts and includes sessions received
        // more than once. The tests derive the repeats from that.
        return count_of(read_text(log_b()), "От удаленного менеджера принят и добавлен в архив сеанс: ");
    }
    std::size_t sent_by_a() const
    {
        return count_of(read_text(log_a()), "Сеанс передан удаленному менеджеру: ");
    }
    // Every session's FSI lies in B's output.
    bool all_in_b_out() const
    {
        // Looks at the FSI alone, which keeps the polling cheap. The documents are compared after
        // the stop.
        for (const auto& name : put_in)
            if (!fs::exists(rb + "/out/received/" + name + ".xml"))
                return false;
        return true;
    }
    // How many sessions lie in each place, for a failure's message.
    std::string places_of(const conservation::census& found) const
    {
        // place_of returns an empty label both for a session found nowhere and for one found in
        // several places, hence the joint wording in the message.
        std::map<std::string, int> per_place;
        for (const auto& name : put_in)
            ++per_place[conservation::place_of(found, name)];
        std::string text;
        for (const auto& p : per_place)
            text += (p.first.empty() ? std::string("nowhere or twice") : p.first) + ": " +
                    std::to_string(p.second) + "\n";
        return text;
    }
    // The log lines of both managers that name the sessions of the faults.
    std::string trail_of(const std::vector<std::string>& faults) const
    {
        std::string text;
        for (const std::string& fault : faults) {
            // A fault's text begins with the session's name, up to the first colon.
            const std::string name = fault.substr(0, fault.find(':'));
            for (const auto& log : {std::make_pair("A", log_a()), std::make_pair("B", log_b())}) {
                std::istringstream lines(read_text(log.second));
                // The name is searched with ".xml" or "_" behind it, so that lines about "груз_10"
                // are not taken for "груз_1".
                for (std::string line; std::getline(lines, line);)
                    if (line.find(name + ".xml") != std::string::npos ||
                        line.find(name + "_") != std::string::npos)
                        text += std::string(log.first) + ": " + line + "\n";
            }
        }
        return text;
    }
    // Where each session lies. A stop leaves what waits for deletion undeleted: the files
    // of a session A sent, listed in no Archiv.xml, are no second place.
    conservation::census census() const
    {
        auto found = conservation::take_census({{"B out", rb + "/out"},
                                                {"B errors", rb + "/errors"},
                                                {"B data", rb + "/data"},
                                                {"A errors", ra + "/errors"},
                                                {"A data", ra + "/data"},
                                                {"A in", ra + "/in"}});
        const auto listed = conservation::archiv_xml_sessions(ra + "/data");
        // Read once before the loop, because it is searched for each session. Both managers should
        // have ended by now, or files and records could change between the readings.
        const std::string sent = read_text(log_a());
        for (auto& f : found) {
            // The exception needs both conditions: A no longer lists the session and A's log says
            // it was sent. A session still listed, or never recorded as sent, keeps its place in
            // A, so a real double or a leftover is still found.
            if (listed.count(f.first) != 0 ||
                sent.find("Сеанс передан удаленному менеджеру: " + f.first + ".xml") == std::string::npos)
                continue;
            // For example, a sent and unlisted session found in "B out" and "A data" is left with
            // "B out" alone and counts as lying once.
            auto& where = f.second;
            where.erase(std::remove(where.begin(), where.end(), std::string("A data")), where.end());
        }
        return found;
    }
    // The documents in B's output hold the bytes they were made with.
    void expect_documents_intact() const
    {
        for (const auto& name : put_in)
            for (const char* n : {"_1.bin", "_2.bin"}) {
                const std::string file = name + n;
                const std::string text = read_text(rb + "/out/received/" + file);
                // A plain comparison with the size as message, since EXPECT_EQ would print both
                // texts, up to half a megabyte each, on a mismatch.
                EXPECT_TRUE(text == pattern(file, doc_size)) << file << ": " << text.size() << " bytes";
            }
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // managers go before their roots and the bed goes last.
    netbed::bed bed;
    netbed::host a;
    netbed::host b;
    temp_root root_a{fixtures + "/main_road/rules"};
    temp_root root_b{fixtures + "/main_road/rules"};
    std::string ra;
    std::string rb;
    std::string cfg_a;
    std::string cfg_b;
    std::set<std::string> put_in;
    std::size_t doc_size = 0;
    std::unique_ptr<manager_process> ma;
    std::unique_ptr<manager_process> mb;
};

}  // namespace

TEST_F(exchange_pair, a_link_cut_mid_transfer_loses_nothing_and_repeats_at_most_what_was_in_flight)
{
    constexpr int total = 200;
    // 200 sessions of 1 MiB are about 1678 Mbit, a little over 4 s at the limit set below. The cut
    // comes once 20 are in, so about nine tenths are still to go.
    put_sessions("разрыв_", total, 1 << 20);
    // A link of 400 Mbit/s: the transfer takes a few seconds, so the cut falls within it.
    ASSERT_TRUE(bed.limit_port(b, 400)) << bed.error();
    start_b();
    start_a();
    ASSERT_TRUE(wait_for([&] { return received_by_b() >= 20; })) << read_text(log_a());
    // Only the port goes down; both managers keep running and have to recover by themselves,
    // without a restart.
    ASSERT_TRUE(bed.set_port(b, false)) << bed.error();
    const std::size_t at_cut = received_by_b();
    std::this_thread::sleep_for(std::chrono::seconds(40));
    ASSERT_TRUE(bed.limit_port(b, 0)) << bed.error();  // the rest goes at full speed
    ASSERT_TRUE(bed.set_port(b, true)) << bed.error();
    // Waits for both ends: B has every FSI in its output, and A has recorded every session as
    // sent. Either can be behind the other after the cut.
    const bool all_arrived = wait_for([&] { return all_in_b_out() && sent_by_a() >= put_in.size(); }, 60);
    stop(ma);
    stop(mb);
    ASSERT_TRUE(all_arrived) << read_text(log_a());
    EXPECT_LT(at_cut, std::size_t(total));

    // A session whose last acknowledgement the cut took arrives twice; nothing is lost.
    const auto found = census();
    // The milder check is used only in this test, because a lost acknowledgement leaves A unable
    // to know that B has the session. The tests with regular stops demand that each lies exactly
    // once.
    const auto faults = conservation::check_none_lost(found, put_in, {}, {}, ra + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    std::size_t twice = 0;
    // Counts the extra places only: a session found in two places adds 1, one found once adds 0.
    for (const auto& f : found)
        twice += f.second.size() > 1 ? f.second.size() - 1 : 0;
    // Everything has arrived by now, so B has accepted at least 200 and the difference counts the
    // repeats: 202 receipts give 2. This is the number that is limited; the places found twice are
    // only printed.
    const std::size_t repeated = received_by_b() - std::size_t(total);
    std::cout << "sessions received twice: " << repeated << ", found twice: " << twice << std::endl;
    EXPECT_LE(repeated, 3u);
    // A records a session as sent once, even if it had to transmit it again, so this stays at 200
    // while B's count may be higher.
    EXPECT_EQ(sent_by_a(), std::size_t(total));
    expect_documents_intact();
}

TEST_F(exchange_pair, a_receiver_restarted_mid_run_gets_the_rest_and_every_session_lies_once)
{
    constexpr int total = 200;
    // 200 sessions of 256 KiB are about 419 Mbit, again a little over 4 s at 100 Mbit/s, so the
    // stop after 40 falls early in the transfer.
    put_sessions("перезапуск_", total, 256 << 10);
    ASSERT_TRUE(bed.limit_port(b, 100)) << bed.error();
    start_b();
    start_a();
    ASSERT_TRUE(wait_for([&] { return received_by_b() >= 40; })) << read_text(log_a());
    // A keeps running and meets a receiver that goes away and comes back on the same root. What B
    // had taken in but not yet put out must survive in its own directories.
    stop(mb);
    const std::size_t before_restart = received_by_b();
    start_b();
    const bool all_arrived = wait_for([&] { return all_in_b_out() && sent_by_a() >= put_in.size(); }, 60);
    stop(ma);
    stop(mb);
    // Expectations instead of assertions from here on, so that a run that failed to finish still
    // reports where each session lies and what the logs say of it.
    EXPECT_LT(before_restart, std::size_t(total));
    const auto found = census();
    const auto faults = conservation::check(found, put_in, {}, {}, ra + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults) << trail_of(faults);
    EXPECT_TRUE(all_arrived) << places_of(found);
    EXPECT_EQ(sent_by_a(), std::size_t(total));
    // Compared only when everything has arrived. Otherwise each missing document would add a
    // failure of its own to the list of places already given.
    if (all_arrived)
        expect_documents_intact();
}

TEST_F(exchange_pair, both_stopped_under_load_and_started_again_keep_every_session_once)
{
    constexpr int total = 200;
    put_sessions("останов_", total, 256 << 10);
    ASSERT_TRUE(bed.limit_port(b, 100)) << bed.error();
    start_b();
    start_a();
    ASSERT_TRUE(wait_for([&] { return received_by_b() >= 40; })) << read_text(log_a());
    // Both signals are sent before either exit is awaited, so both sides stop in the middle of a
    // transfer. Stopping one after the other would let the second finish its work with no partner.
    ma->send_signal(SIGINT);
    mb->send_signal(SIGINT);
    wait_stopped(ma);
    wait_stopped(mb);
    const std::size_t before_restart = received_by_b();
    // B is started first again, so that its acceptor is there when A begins to offer the rest.
    start_b();
    start_a();
    const bool all_arrived = wait_for([&] { return all_in_b_out() && sent_by_a() >= put_in.size(); }, 60);
    stop(ma);
    stop(mb);
    EXPECT_LT(before_restart, std::size_t(total));
    // Both stops were regular ones, so in contrast to the cut link no session may end up in two
    // places, although both ends broke off at nearly the same moment.
    const auto found = census();
    const auto faults = conservation::check(found, put_in, {}, {}, ra + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults) << trail_of(faults);
    EXPECT_TRUE(all_arrived) << places_of(found);
    EXPECT_EQ(sent_by_a(), std::size_t(total));
    if (all_arrived)
        expect_documents_intact();
}
