// The exchange between managers on a bridge of network namespaces: a fake peer sends
// sessions to a real manager, and a real manager offers its waiting sessions to a fake
// peer that confirms them.
#include "support/conservation.h"
#include "support/e2e_harness.h"
#include "support/netbed.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;

namespace {

const std::string fixtures = std::string(TEST_FIXTURES_DIR);
const std::string peer_tool = std::string(TEST_BUILD_DIR) + "/exchange_peer";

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
    fs::create_directories(dir);
    for (const char* n : {"_1.bin", "_2.bin"}) {
        const std::string content = name.substr(0, 2) + n;  // 5 bytes, as the FSI says
        docs[name + n] = content.substr(0, 5);
        std::ofstream(dir + "/" + name + n) << docs[name + n];
    }
    std::string fsi = read_text(fixtures + "/main_road/" + dialect_template);
    fsi = replaced(replaced(fsi, "@NAME@", name), "@ATTRS@", "");
    const std::string path = dir + "/" + name + ".xml";
    std::ofstream(path) << fsi;
    docs[name + ".xml"] = fsi;
    return path;
}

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

bool dir_empty(const std::string& dir)
{
    std::error_code ec;
    return fs::is_directory(dir, ec) && fs::is_empty(dir, ec);
}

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
    fs::create_directories(in);
    for (const auto& f : files)
        if (f.first.size() > 4 && f.first.substr(f.first.size() - 4) == ".bin")
            fs::copy_file(stage + "/" + f.first, in + "/" + f.first);
    for (const auto& f : files)
        if (f.first.size() > 4 && f.first.substr(f.first.size() - 4) == ".xml")
            fs::copy_file(stage + "/" + f.first, in + "/" + f.first);
}

}  // namespace

TEST(exchange, a_peer_s_sessions_reach_the_output_byte_for_byte)
{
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
    ASSERT_TRUE(m.wait_armed()) << m.output();
    const std::string log_file = r + "/log/manager.log";
    ASSERT_TRUE(e2e::wait_file_contains(log_file, "Создан acceptor")) << m.output();

    std::string out;
    const int rc = netbed::bed::run_in(
        peer, {peer_tool, "--local", peer.address, "--manager", b.address, "--domain", "обмен",
               "request", "приём=2", "connect", "session", ie, "session", vo, "close"},
        &out);
    ASSERT_EQ(rc, 0) << out << m.output();
    EXPECT_NE(out.find("confirmed приём "), std::string::npos) << out;

    const std::string received = r + "/out/received";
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

    m.send_signal(SIGINT);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    const std::string log = read_text(log_file);
    EXPECT_NE(log.find("От удаленного менеджера принят и добавлен в архив сеанс: сеанс_ie.xml"),
              std::string::npos);
    EXPECT_NE(log.find("Подтверждение запроса на передачу сеансов (exchanger_id = обмен): приём: 2 "
                       "сеансов"),
              std::string::npos)
        << log;
}

TEST(exchange, a_remote_queue_is_offered_and_a_confirmation_reaches_the_sender)
{
    netbed::bed bed;
    ASSERT_TRUE(bed.ok()) << bed.error();
    const netbed::host a = bed.add_host();
    const netbed::host peer = bed.add_host();
    ASSERT_TRUE(a.holder > 0 && peer.holder > 0) << bed.error();

    temp_root root(fixtures + "/main_road/rules");
    const std::string r = root.path();
    const std::string cfg = root.write_fixture("exchange/sender_cfg.xml", "cfg/manager_cfg.xml");
    fs::create_directories(r + "/in");

    std::string answers;
    std::thread answering([&] {
        netbed::bed::run_in(peer, {peer_tool, "--domain", "обмен", "--answers", "1", "answer", "60",
                                   "удалённая=4242:2"},
                            &answers);
    });
    manager_process m(root, {"-c", cfg}, {}, a.holder);
    std::map<std::string, std::string> docs;
    write_session(r + "/stage", "ждёт", "ie_session.xml", docs);
    for (const auto& d : docs)
        if (d.first.size() > 4 && d.first.substr(d.first.size() - 4) == ".bin")
            fs::copy_file(r + "/stage/" + d.first, r + "/in/" + d.first);
    fs::copy_file(r + "/stage/ждёт.xml", r + "/in/ждёт.xml");

    const std::string log_file = r + "/log/manager.log";
    const bool confirmed = e2e::wait_file_contains(
        log_file, "Начало обработки запроса на передачу сеансов. Очередь: удалённая, число сеансов: 1",
        60000);
    m.send_signal(SIGINT);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    answering.join();
    const std::string log = read_text(log_file);
    ASSERT_TRUE(confirmed) << log << answers;
    EXPECT_NE(log.find("Передан запрос на передачу сеансов (exchanger_id = обмен): удалённая: 1 "
                       "сеансов. Адреса рассылки: 10.231.0.255"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Принято подтверждение запроса на передачу сеансов. Адрес удаленного "
                       "менеджера: " + peer.address),
              std::string::npos);
    // Its own broadcast came back to its listening socket and was passed over.
    EXPECT_EQ(log.find("Получен запрос на передачу сеансов"), std::string::npos) << log;
    EXPECT_NE(answers.find("request " + a.address + " обмен удалённая=1"), std::string::npos)
        << answers;
}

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
    const bool all_arrived = wait_for([&] {
        for (const auto& f : files)
            if (!fs::exists(received + "/" + f.first))
                return false;
        return true;
    }, 120);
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
    for (const auto& name : put_in)
        EXPECT_EQ(conservation::place_of(found, name), "B out") << name;
    EXPECT_TRUE(conservation::archiv_xml_sessions(ra + "/data").empty());
}

TEST(exchange, a_sender_stopped_under_load_sends_the_rest_after_its_restart)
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
        manager_process ma(root_a, {"-c", cfg_a}, {}, a.holder);
        ASSERT_TRUE(ma.wait_armed()) << ma.output();
        ASSERT_TRUE(wait_for([&] {
            return count_of(read_text(log_a), "Сеанс передан удаленному менеджеру: ") >= 10;
        })) << read_text(log_a);
        ma.send_signal(SIGINT);
        ASSERT_TRUE(ma.wait_exit()) << ma.output();
    }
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
    wait_for([&] { return dir_empty(rb + "/data/Temp/ExchangeDir"); });
    ma.send_signal(SIGINT);
    ASSERT_TRUE(ma.wait_exit()) << ma.output();
    mb.send_signal(SIGINT);
    ASSERT_TRUE(mb.wait_exit()) << mb.output();
    ASSERT_TRUE(all_arrived) << read_text(log_a);
    EXPECT_LT(before_restart, std::size_t(total));
    for (const auto& f : files)
        EXPECT_EQ(read_text(received + "/" + f.first), f.second) << f.first;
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
    std::vector<std::unique_ptr<manager_process>> receivers;
    const char* const names[] = {"B", "C", "D"};
    for (int i = 0; i < 3; ++i) {
        roots.push_back(std::make_unique<temp_root>(fixtures + "/main_road/rules"));
        std::map<std::string, std::string> vars{
            {"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"},
            {"maxresiveseans=\"300\"", "maxresiveseans=\"10\""}};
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
    EXPECT_GT(per_place["B out"], 0);
    EXPECT_GT(per_place["C out"], 0);
    EXPECT_EQ(per_place["B out"] + per_place["C out"], total);
    EXPECT_EQ(per_place.count("D out"), 0u);
    EXPECT_EQ(count_of(read_text(roots[2]->path() + "/log/manager.log"),
                       "От удаленного менеджера принят и добавлен в архив сеанс"),
              0u);
}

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
        std::map<std::string, std::string> one;
        const std::string name = "память_" + std::to_string(i);
        // The VORSTIN fixture is shorter than a memory FSI may be.
        const std::string fsi = write_session(ra + "/mem", name, "ie_session.xml", one);
        maker += (maker.empty() ? "" : " ") + std::string("--new-memory=") + fsi;
        for (const auto& f : one)
            if (f.first.size() > 4 && f.first.substr(f.first.size() - 4) == ".bin")
                maker += "," + ra + "/mem/" + f.first;
        files.insert(one.begin(), one.end());
    }
    const std::string cfg_a = root_a.write_fixture(
        "exchange/pair_memory_sender_cfg.xml", "cfg/manager_cfg.xml",
        {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"}, {"@PARAMETERS@", maker}});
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
    EXPECT_EQ(count_of(log_a, ".xml.IN_MEMORY"), 3u) << log_a;
}
