// The exchange between managers on a bridge of network namespaces: a fake peer sends
// sessions to a real manager, and a real manager offers its waiting sessions to a fake
// peer that confirms them.
#include "support/e2e_harness.h"
#include "support/netbed.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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
