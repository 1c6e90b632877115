// Sessions sent over TCP to the real manager's network input pass a queue running the test
// handler and are sorted into an output directory, byte for byte as they were sent.
#include "support/conservation.h"
#include "support/e2e_harness.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;

namespace {

const std::string fixtures = std::string(TEST_FIXTURES_DIR) + "/main_road";

const char config_text[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<INI rootdir="@ROOT@/data" errordir="@ROOT@/errors" outputdir="@ROOT@/out" logdir="@ROOT@/log"
     tempprogramsdir="">
  <COMMON integrity="1" hasoutputsubdir="0" replaceinsubdirsymbol="1" countseansoutputsubdir="1000"
          archive_count="0" countseansarchivsubdir="300" dont_save_on_exit="0"
          repaintconnect="2" repaintstatistic="2" repaintmonitoring="2"
          phisical_mem_shaping_on="0" phisical_mem_shaping_off="0"
          virtual_mem_shaping_on="0" virtual_mem_shaping_off="0"
          archive_shaping_on="0" archive_shaping_off="0"
          close_processes_on_start="0" close_another_manager_on_start="0"
          logstatperiod="180"/>
  <WORK countconnections="1" buffersizedefault="10" keepalivedefault="60" max_return_count="3"
        keepaliveport="0"/>
  <MESSAGES countlines="250" logfilemanager="1" status0="1" status3="1" logfileprocesses="1"/>
  <EXCHANGE countconnections="2" autostartget="0" autostartsend="0" periodsend="10"
            maxresiveseans="300" exchange_domain="0"/>
  <INPUTS>
    <INPUT name="net" queuename="first" imageindex="1" address="127.0.0.1" port="7020" sock_buf_size_mb="1"/>
  </INPUTS>
  <PROCESSES>
    <PROCESS name="first" imageindex="1" amount="@AMOUNT@" exefile="@HANDLER@" parameters="">
      <XPATH name="documents" continue="0" output_type="directory" directory="main" subdirectory="0" type="0" subpriority="0" fsionly="0"/>
    </PROCESS>
  </PROCESSES>
</INI>
)";

struct sent {
    std::string name;
    bool vorstin;
    std::vector<std::string> docs;  // contents; file names <name>_<i>.bin
};

std::string content(int seed, std::size_t size)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((seed * 31 + i * 7) & 0xff);
    return out;
}

std::string fsi_of(const sent& s)
{
    // Handler modules take FSI texts of 300 bytes and more.
    const std::string note = " note=\"" + std::string(300, 'n') + "\"";
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += s.vorstin ? "<ie uie=\"" + s.name + "\"" + note + "><pasp><svc/></pasp><cont>"
                      : "<IE uie=\"" + s.name + "\"" + note + "><content_IE>";
    for (std::size_t i = 0; i < s.docs.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        const std::string size = std::to_string(s.docs[i].size());
        const std::string file = s.name + "_" + id + ".bin";
        text += s.vorstin ? "<doc id=\"" + id + "\"><body s=\"" + size + "\" ext=\"1\" fn=\"" +
                                file + "\"/></doc>"
                          : "<document doc_id=\"" + id + "\"><body size=\"" + size +
                                "\" external=\"1\" filename=\"" + file + "\"/></document>";
    }
    text += s.vorstin ? "</cont></ie>\n" : "</content_IE></IE>\n";
    return text;
}

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct tool_result {
    int code = -1;
    std::string out;
};

// stream_client in the manager's network namespace.
tool_result stream_client(pid_t manager, const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("nsenter"),
            QStringList{QStringLiteral("--net=/proc/%1/ns/net").arg(manager),
                        QStringLiteral(TEST_BUILD_DIR "/stream_client")} +
                args);
    tool_result r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = (p.readAllStandardOutput() + p.readAllStandardError()).toStdString();
    return r;
}

int send_sessions(pid_t manager, const QStringList& options, const QStringList& fsi_files)
{
    const tool_result r = stream_client(
        manager, QStringList{"send", "127.0.0.1", "7020"} + options + fsi_files);
    if (r.code != 0)
        ADD_FAILURE() << r.out;
    return r.code;
}

std::string find_file(const std::string& dir, const std::string& name)
{
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == name)
            return it->path().string();
    return std::string();
}

}  // namespace

TEST(network_input, sent_sessions_arrive_byte_identical_in_their_output_directory)
{
    temp_root root(fixtures + "/rules");
    const std::string r = root.path();
    const std::string cfg = root.write_file(
        "cfg/manager_cfg.xml", config_text,
        {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"}, {"@AMOUNT@", "2"}});

    // Two connections: every frame in one write, and frames in writes of 7 bytes.
    std::vector<sent> first, second;
    for (int i = 0; i < 12; ++i)
        first.push_back({"one" + std::to_string(i), i % 3 == 2,
                         {content(i, 1 + i * 997), content(i + 100, 10241)}});
    for (int i = 0; i < 4; ++i)
        second.push_back({"two" + std::to_string(i), i % 2 == 1, {content(i + 200, 300 + i)}});
    fs::create_directories(r + "/src");
    std::set<std::string> put_in;
    const auto prepare = [&](const std::vector<sent>& list) {
        QStringList files;
        for (const sent& s : list) {
            write_bytes(r + "/src/" + s.name + ".xml", fsi_of(s));
            for (std::size_t i = 0; i < s.docs.size(); ++i)
                write_bytes(r + "/src/" + s.name + "_" + std::to_string(i + 1) + ".bin", s.docs[i]);
            files << QString::fromStdString(r + "/src/" + s.name + ".xml");
            put_in.insert(s.name);
        }
        return files;
    };
    const QStringList first_files = prepare(first);
    const QStringList second_files = prepare(second);

    manager_process m(root, {"-c", cfg});
    ASSERT_TRUE(m.wait_armed()) << m.output();
    ASSERT_EQ(send_sessions(m.pid(), {}, first_files), 0);
    ASSERT_EQ(send_sessions(m.pid(), {"--chunk", "7"}, second_files), 0);

    conservation::places where = {{"out/main", r + "/out/main"},
                                  {conservation::archive_place, r + "/data"}};
    conservation::add_error_places(where, r + "/errors", {"first"});
    const auto arrived = [&] {
        const conservation::census found = conservation::take_census(where);
        for (const std::string& name : put_in)
            if (conservation::place_of(found, name) != "out/main")
                return false;
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!arrived() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    m.send_signal(SIGINT);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    EXPECT_EQ(m.exit_code(), 1) << m.output();

    const conservation::census found = conservation::take_census(where);
    const auto faults = conservation::check(found, put_in, {}, {}, r + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    std::vector<sent> all = first;
    all.insert(all.end(), second.begin(), second.end());
    for (const sent& s : all) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(conservation::place_of(found, s.name), "out/main");
        const std::string fsi = find_file(r + "/out/main", s.name + ".xml");
        ASSERT_FALSE(fsi.empty());
        EXPECT_EQ(read_text(fsi), fsi_of(s));
        for (std::size_t i = 0; i < s.docs.size(); ++i) {
            const std::string doc =
                find_file(r + "/out/main", s.name + "_" + std::to_string(i + 1) + ".bin");
            ASSERT_FALSE(doc.empty()) << i;
            EXPECT_TRUE(read_text(doc) == s.docs[i]) << i;
        }
    }
    const std::string log = read_text(r + "/log/manager.log");
    EXPECT_NE(log.find("Запущен сетевой вход 127.0.0.1:7020"), std::string::npos) << log;
    // The close stops the input between the input directories and the archive.
    std::size_t at = log.find("Остановка cетевых входов начата");
    for (const char* next : {"Начало остановки сетевого входа 127.0.0.1:7020",
                             "Сетевой вход 127.0.0.1:7020 остановлен",
                             "Остановка cетевых входов окончена", "Остановка архива сеансов начата"}) {
        ASSERT_NE(at, std::string::npos) << next << "\n" << log;
        at = log.find(next, at);
    }
    EXPECT_NE(at, std::string::npos) << log;
}

TEST(network_input, hostile_streams_end_their_own_connection_and_the_manager_goes_on)
{
    temp_root root(fixtures + "/rules");
    const std::string r = root.path();
    // No handler: what is delivered waits in the queue.
    const std::string cfg = root.write_file(
        "cfg/manager_cfg.xml", config_text,
        {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"}, {"@AMOUNT@", "0"}});
    manager_process m(root, {"-c", cfg});
    ASSERT_TRUE(m.wait_armed()) << m.output();

    struct hostile_case {
        const char* name;
        const char* outcome;  // what the tool reports, up to " after"
    };
    const hostile_case cases[] = {
        {"n-zero", "closed"},         {"n-2p30", "closed"},   {"n-max", "closed"},
        {"size-2p30", "closed"},      {"size-overflow", "closed"},
        {"close-in-doc", "closed"},   {"bad-xml", "closed"},
        // Faulty ids: the session goes to E_XML, the connection reads on.
        {"dup-id", "open"},           {"id-out-of-range", "open"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        const tool_result t = stream_client(m.pid(), {"hostile", "127.0.0.1", "7020", "--wait", "1000", c.name});
        EXPECT_EQ(t.out.rfind(c.outcome, 0), 0u) << t.out;
        EXPECT_FALSE(m.exited());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto in_e_xml = [&] {
        return !find_file(r + "/errors/E_XML", "hostile-dup-id.xml").empty() &&
               !find_file(r + "/errors/E_XML", "hostile-id-out-of-range.xml").empty();
    };
    while (!in_e_xml() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(in_e_xml());
    EXPECT_EQ(read_text(find_file(r + "/errors/E_XML", "d1.bin")) +
                  read_text(find_file(r + "/errors/E_XML", "d2.bin")),
              "AAAABBBB");

    m.send_signal(SIGINT);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    EXPECT_EQ(m.exit_code(), 1) << m.output();
}
