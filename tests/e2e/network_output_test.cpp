// A real manager A streams what its network rule selects over a veth link to a receiver
// in another namespace: the stream tool's sink. File and memory sessions arrive byte for
// byte; a receiver that is away leaves A's sessions in E_Copy; a receiver that stops
// reading does not hold up A's stop.
#include "support/conservation.h"
#include "support/e2e_harness.h"
#include "support/veth_pair.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
using veth_pair_::veth_pair;

namespace {

const std::string fixtures = std::string(TEST_FIXTURES_DIR) + "/network_output";
const std::string stream_client = std::string(TEST_BUILD_DIR) + "/stream_client";
const char* const error_dirs[] = {"E_Integrity", "E_Copy",      "E_MaxPut", "E_ForceDir",
                                  "E_XML",       "E_Separator", "E_FirstQueue", "work"};

bool wait_for(const std::function<bool()>& done, int seconds = 60)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

int count_of(const std::string& text, const std::string& fragment)
{
    int n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

struct session {
    std::string name;
    std::string fsi;
    std::map<std::string, std::string> documents;  // file name -> bytes
};

// Session i: two documents of varied sizes (a block and one byte more among them),
// every second one in the VORSTIN dialect, padded past 300 bytes.
session make_session(int i, const std::string& prefix = "s")
{
    session s;
    s.name = prefix + std::to_string(i);
    const std::size_t sizes[] = {static_cast<std::size_t>(i % 7 == 0 ? 10240 : 1 + (i * 37) % 5000),
                                 static_cast<std::size_t>(i % 7 == 0 ? 10241 : 1 + (i * 91) % 3000)};
    std::ostringstream f;
    const bool vorstin = i % 2 == 1;
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    if (vorstin)
        f << "<ie uie=\"" << s.name << "\" note=\"" << std::string(200, 'v')
          << "\"><pasp><svc name=\"приём\"/></pasp><cont>\n";
    else
        f << "<IE uie=\"" << s.name << "\" note=\"" << std::string(200, 'i') << "\"><content_IE>\n";
    for (int d = 0; d < 2; ++d) {
        const std::string file = s.name + "_" + std::to_string(d + 1) + ".bin";
        std::string bytes(sizes[d], '\0');
        for (std::size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 13 + static_cast<std::size_t>(i) + d) & 0xff);
        s.documents[file] = bytes;
        if (vorstin)
            f << "  <doc id=\"" << d + 1 << "\"><body s=\"" << sizes[d] << "\" ext=\"1\" fn=\"" << file
              << "\"/></doc>\n";
        else
            f << "  <document doc_id=\"" << d + 1 << "\"><body size=\"" << sizes[d]
              << "\" external=\"1\" filename=\"" << file << "\"/></document>\n";
    }
    f << (vorstin ? "</cont></ie>\n" : "</content_IE></IE>\n");
    s.fsi = f.str();
    return s;
}

// What the sink wrote: session K as K.xml and K/<file name>, keyed here by the uie.
std::map<std::string, session> received(const std::string& dir)
{
    std::map<std::string, session> out;
    if (!fs::exists(dir))
        return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".xml")
            continue;
        session s;
        s.fsi = read_text(e.path().string());
        const std::size_t at = s.fsi.find("uie=\"");
        if (at == std::string::npos)
            continue;
        s.name = s.fsi.substr(at + 5, s.fsi.find('"', at + 5) - at - 5);
        const fs::path docs = e.path().parent_path() / e.path().stem();
        if (fs::exists(docs))
            for (const auto& d : fs::directory_iterator(docs))
                s.documents[d.path().filename().string()] = read_text(d.path().string());
        out[s.name] = s;
    }
    return out;
}

class network_output : public ::testing::Test {
protected:
    void SetUp() override
    {
        try {
            net = std::make_unique<veth_pair>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        r = root.path();
        fs::create_directories(r + "/in");
        fs::create_directories(r + "/src");
    }

    void TearDown() override
    {
        if (sink > 0)
            veth_pair::stop(sink, SIGKILL);
        a.reset();
        b.reset();
        net.reset();
    }

    // Starts B: its network input feeds a queue whose directory rule writes out/received.
    void start_b()
    {
        const std::string cfg = root_b.write_fixture(
            "network_output/receiver_cfg.xml", "cfg/manager_cfg.xml",
            {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"},
             {"@ADDRESS@", veth_pair::address_b},
             {"@PORT@", port}});
        b = std::make_unique<manager_process>(root_b, std::vector<std::string>{"-c", cfg},
                                              std::string(), net->holder_b());
        ASSERT_TRUE(b->wait_armed()) << b->output();
    }

    void stop_b()
    {
        b->send_signal(SIGINT);
        ASSERT_TRUE(b->wait_exit()) << b->output();
        EXPECT_EQ(b->exit_code(), 1) << b->output();
    }

    conservation::places b_places() const
    {
        const std::string rb = root_b.path();
        conservation::places where{{conservation::archive_place, rb + "/data"},
                                   {"out", rb + "/out/received"}};
        for (const char* e : error_dirs)
            where.push_back({e, rb + "/errors/" + e});
        return where;
    }

    // The sessions B has written out, by uie: the FSI and the files beside it that it lists.
    std::map<std::string, session> at_b() const
    {
        std::map<std::string, session> out;
        const std::string dir = root_b.path() + "/out/received";
        if (!fs::exists(dir))
            return out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() != ".xml")
                continue;
            session s;
            s.fsi = read_text(e.path().string());
            s.name = e.path().stem().string();
            for (int d = 1; d <= 2; ++d) {
                const std::string file = s.name + "_" + std::to_string(d) + ".bin";
                if (fs::exists(fs::path(dir) / file))
                    s.documents[file] = read_text((fs::path(dir) / file).string());
            }
            out[s.name] = s;
        }
        return out;
    }

    // Starts A with the handler's extra parameters.
    void start_a(const std::string& parameters = "")
    {
        const std::string cfg = root.write_fixture(
            "network_output/manager_cfg.xml", "cfg/manager_cfg.xml",
            {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"},
             {"@PARAMETERS@", parameters},
             {"@ADDRESS@", veth_pair::address_b},
             {"@PORT@", port}});
        a = std::make_unique<manager_process>(root, std::vector<std::string>{"-c", cfg},
                                              std::string(), net->holder_a());
        ASSERT_TRUE(a->wait_armed()) << a->output();
    }

    // The stream tool's sink in B's namespace; until its first line says it listens.
    void start_sink(const std::string& mode)
    {
        sink_out = r + "/sink" + std::to_string(++sinks) + ".out";
        sink = net->spawn_in_b({stream_client, "sink", port, mode, "--bind", veth_pair::address_b,
                                "--out", r + "/received"},
                               sink_out);
        ASSERT_TRUE(e2e::wait_file_contains(sink_out, "listening ")) << read_text(sink_out);
    }

    void stop_sink()
    {
        veth_pair::stop(sink, SIGTERM);
        sink = -1;
    }

    // Documents first, then the FSI under a name the input does not take, renamed at the end.
    void put(const session& s)
    {
        for (const auto& d : s.documents)
            write_bytes(r + "/in/" + d.first, d.second);
        write_bytes(r + "/src/" + s.name + ".tmp", s.fsi);
        fs::rename(r + "/src/" + s.name + ".tmp", r + "/in/" + s.name + ".xml");
    }

    std::string log() const { return read_text(r + "/log/manager.log"); }

    conservation::places a_places() const
    {
        conservation::places where{{conservation::archive_place, r + "/data"}, {"in", r + "/in"}};
        for (const char* e : error_dirs)
            where.push_back({e, r + "/errors/" + e});
        return where;
    }

    void stop_a()
    {
        a->send_signal(SIGINT);
        ASSERT_TRUE(a->wait_exit()) << a->output();
        EXPECT_EQ(a->exit_code(), 1) << a->output();  // a stop by a control event
    }

    temp_root root{fixtures + "/rules"};
    temp_root root_b{fixtures + "/rules"};
    std::string r;
    std::string port = "5000";
    std::unique_ptr<veth_pair> net;
    std::unique_ptr<manager_process> a;
    std::unique_ptr<manager_process> b;
    pid_t sink = -1;
    std::string sink_out;
    int sinks = 0;
};

}  // namespace

TEST_F(network_output, file_and_memory_sessions_arrive_byte_for_byte)
{
    start_sink("parse");
    // one memory session that the module hands over itself
    session memory = make_session(0, "mem");
    write_bytes(r + "/mem/mem0.fsi", memory.fsi);
    std::string maker = "--new-memory=" + r + "/mem/mem0.fsi";
    for (const auto& d : memory.documents) {
        write_bytes(r + "/mem/" + d.first, d.second);
        maker += "," + r + "/mem/" + d.first;
    }
    start_a(maker);
    std::map<std::string, session> sent{{memory.name, memory}};
    for (int i = 0; i < 200; ++i) {
        const session s = make_session(i);
        put(s);
        sent[s.name] = s;
    }
    ASSERT_TRUE(wait_for([&] { return count_of(read_text(sink_out), "session ") >= 201; }))
        << read_text(sink_out) << a->output();
    const auto got = received(r + "/received");
    ASSERT_EQ(got.size(), sent.size()) << read_text(sink_out);
    for (const auto& [name, s] : sent) {
        SCOPED_TRACE(name);
        ASSERT_EQ(got.count(name), 1u);
        EXPECT_TRUE(got.at(name).fsi == s.fsi);
        EXPECT_TRUE(got.at(name).documents == s.documents);
    }
    // every session was sent and then deleted: nothing of them is left in A
    std::set<std::string> put_in;
    for (const auto& [name, s] : sent)
        put_in.insert(name);
    ASSERT_TRUE(wait_for([&] { return conservation::take_census(a_places()).empty(); }))
        << conservation::describe(conservation::check(conservation::take_census(a_places()),
                                                      put_in, put_in, {}, r + "/data"));
    stop_a();
    EXPECT_TRUE(conservation::archiv_xml_sessions(r + "/data").empty());
    EXPECT_EQ(count_of(read_text(sink_out), "bad "), 0);
    EXPECT_EQ(count_of(log(), "Разорвано соединение для передачи сеансов"), 0) << log();
}

TEST_F(network_output, sessions_put_into_a_arrive_at_b_byte_for_byte)
{
    start_b();
    session memory = make_session(0, "mem");
    write_bytes(r + "/mem/mem0.fsi", memory.fsi);
    std::string maker = "--new-memory=" + r + "/mem/mem0.fsi";
    for (const auto& d : memory.documents) {
        write_bytes(r + "/mem/" + d.first, d.second);
        maker += "," + r + "/mem/" + d.first;
    }
    start_a(maker);
    std::map<std::string, session> sent{{memory.name, memory}};
    for (int i = 0; i < 200; ++i) {
        const session s = make_session(i);
        put(s);
        sent[s.name] = s;
    }
    std::set<std::string> put_in;
    for (const auto& [name, s] : sent)
        put_in.insert(name);
    const auto b_faults = [&] {
        return conservation::check(conservation::take_census(b_places()), put_in, {}, {},
                                   root_b.path() + "/data");
    };
    ASSERT_TRUE(wait_for([&] { return b_faults().empty(); }))
        << conservation::describe(b_faults()) << read_text(root_b.path() + "/log/manager.log");
    const auto got = at_b();
    ASSERT_EQ(got.size(), sent.size());
    for (const auto& [name, s] : sent) {
        SCOPED_TRACE(name);
        ASSERT_EQ(got.count(name), 1u);
        EXPECT_TRUE(got.at(name).fsi == s.fsi);
        EXPECT_TRUE(got.at(name).documents == s.documents);
    }
    ASSERT_TRUE(wait_for([&] { return conservation::take_census(a_places()).empty(); }));
    stop_a();
    stop_b();
    EXPECT_TRUE(conservation::archiv_xml_sessions(r + "/data").empty());
    EXPECT_TRUE(conservation::archiv_xml_sessions(root_b.path() + "/data").empty());
    EXPECT_TRUE(b_faults().empty()) << conservation::describe(b_faults());
}

// The receiver is the stream tool's sink or a real manager B.
class absent_receiver : public network_output, public ::testing::WithParamInterface<bool> {
protected:
    bool real_b() const { return GetParam(); }
    void start_receiver()
    {
        if (real_b())
            start_b();
        else
            start_sink("parse");
    }
    void stop_receiver()
    {
        if (real_b())
            stop_b();
        else
            stop_sink();
    }
    std::map<std::string, session> arrived() const
    {
        return real_b() ? at_b() : received(r + "/received");
    }
};

TEST_P(absent_receiver, sessions_for_an_absent_receiver_wait_in_e_copy_and_the_rest_arrive)
{
    start_receiver();
    start_a();
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "Установлено соединение для передачи сеансов") == 1; }));
    stop_receiver();
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "Разорвано соединение для передачи сеансов") == 1; }));
    std::set<std::string> first, second;
    for (int i = 0; i < 50; ++i) {
        const session s = make_session(i, "early");
        put(s);
        first.insert(s.name);
    }
    const auto in_e_copy = [&] {
        std::set<std::string> names;
        for (const auto& [name, places] : conservation::take_census({{"E_Copy", r + "/errors/E_Copy"}}))
            names.insert(name);
        return names;
    };
    ASSERT_TRUE(wait_for([&] { return in_e_copy().size() == 50; })) << log();
    start_receiver();
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "Установлено соединение для передачи сеансов") == 2; }));
    std::map<std::string, session> sent;
    for (int i = 0; i < 50; ++i) {
        const session s = make_session(i, "late");
        put(s);
        second.insert(s.name);
        sent[s.name] = s;
    }
    ASSERT_TRUE(wait_for([&] { return arrived().size() >= 50; })) << log();
    EXPECT_EQ(in_e_copy(), first);
    const auto got = arrived();
    ASSERT_EQ(got.size(), 50u);
    for (const auto& [name, s] : sent) {
        SCOPED_TRACE(name);
        ASSERT_EQ(got.count(name), 1u);
        EXPECT_TRUE(got.at(name).fsi == s.fsi);
        EXPECT_TRUE(got.at(name).documents == s.documents);
    }
    // the sessions in E_Copy are whole
    for (const std::string& name : first) {
        const session s = make_session(std::stoi(name.substr(5)), "early");
        int found = 0;
        for (const auto& e : fs::recursive_directory_iterator(r + "/errors/E_Copy")) {
            const std::string file = e.path().filename().string();
            if (file == name + ".xml" && read_text(e.path().string()) == s.fsi)
                ++found;
            if (s.documents.count(file) && read_text(e.path().string()) == s.documents.at(file))
                ++found;
        }
        EXPECT_EQ(found, 3) << name;
    }
    std::set<std::string> all = first;
    all.insert(second.begin(), second.end());
    const auto faults = [&] {
        return conservation::check(conservation::take_census(a_places()), all, second, {}, r + "/data");
    };
    ASSERT_TRUE(wait_for([&] { return faults().empty(); })) << conservation::describe(faults());
    // one warning for the sessions that found no connection, with their count
    EXPECT_GE(count_of(log(), "Нет соединения для передачи сеансов на 10.201.0.2:5000"), 1);
    stop_a();
}

INSTANTIATE_TEST_SUITE_P(receivers, absent_receiver, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "manager" : "sink";
                         });

TEST_F(network_output, a_receiver_that_stops_reading_does_not_hold_up_the_stop)
{
    start_sink("stop-reading");
    start_a();
    ASSERT_TRUE(wait_for([&] { return count_of(log(), "Установлено соединение для передачи сеансов") == 1; }));
    session big = make_session(1, "big");
    big.documents.begin()->second = std::string(40 << 20, 'b');
    const std::string size = std::to_string(40 << 20);
    const std::size_t at = big.fsi.find("s=\"");
    big.fsi.replace(at + 3, big.fsi.find('"', at + 3) - at - 3, size);
    put(big);
    // the send has begun and stalls: the input has taken the session, nothing arrives
    ASSERT_TRUE(wait_for([&] { return !fs::exists(r + "/in/big1.xml"); }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto before = std::chrono::steady_clock::now();
    a->send_signal(SIGINT);
    ASSERT_TRUE(a->wait_exit(30000)) << a->output();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(5)) << log();
    EXPECT_EQ(a->exit_code(), 1);
    EXPECT_EQ(conservation::place_of(conservation::take_census(a_places()), "big1"), "E_Copy")
        << log();
    EXPECT_EQ(count_of(log(), "Ошибка передачи данных по сети: 110"), 1) << log();
}
