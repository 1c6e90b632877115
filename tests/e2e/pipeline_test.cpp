// The pipeline built from the configuration against the real binary: input directories
// feeding the archive, configurations that name unknown queues, leftover handler
// processes and another manager; the keep-alive datagram in process.
#include "app/settings_keeper.h"
#include "pipeline/conveer.h"
#include "support/e2e_harness.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;
namespace fs = std::filesystem;

namespace {

const std::string remote_queue = R"(<PROCESS name="remote" imageindex="1" is_remote="1" parameters=""/>)";
const std::string handler_queue =
    R"(<PROCESS name="q" imageindex="2" exefile="handler" parameters="" amount="0">@RULES@</PROCESS>)";

std::string write_config(const temp_root& root, const std::string& inputs,
                         const std::string& processes, bool close_processes = false,
                         bool close_another = false)
{
    return root.write_fixture("pipeline/manager_cfg.xml", "cfg/manager_cfg.xml",
                              {{"@INPUTS@", inputs},
                               {"@PROCESSES@", processes},
                               {"@CLOSE_PROCESSES@", close_processes ? "1" : "0"},
                               {"@CLOSE_ANOTHER@", close_another ? "1" : "0"}});
}

std::string log_of(const temp_root& root) { return root.path() + "/log/manager.log"; }

// An executable copy of a system program under root/programs.
void install_program(const temp_root& root, const std::string& from, const std::string& name)
{
    fs::create_directories(root.path() + "/programs");
    fs::copy_file(from, root.path() + "/programs/" + name, fs::copy_options::overwrite_existing);
}

void drop_session(const std::string& dir, const std::string& name)
{
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name + ".bin") << "12345";
    std::ofstream(dir + "/" + name + ".fsi.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><IE uie=\"" << name
        << "\"><content_IE><document doc_id=\"1\"><body size=\"5\" external=\"1\" filename=\""
        << name << ".bin\"/></document></content_IE></IE>";
}

// Paths below dir whose file name is name.
int count_named(const std::string& dir, const std::string& name)
{
    int n = 0;
    if (!fs::exists(dir))
        return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() == name)
            ++n;
    return n;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms = 30000)
{
    for (int spent = 0; spent < timeout_ms; spent += 50) {
        if (done())
            return true;
        ::usleep(50 * 1000);
    }
    return done();
}

void stop_regularly(manager_process& m)
{
    ASSERT_TRUE(m.wait_armed()) << m.output();
    m.send_signal(SIGINT);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    EXPECT_EQ(m.term_signal(), 0);
}

std::size_t find_after(const std::string& text, const std::string& fragment, std::size_t from)
{
    const std::size_t at = text.find(fragment, from);
    EXPECT_NE(at, std::string::npos) << "missing after " << from << ": " << fragment;
    return at == std::string::npos ? from : at;
}

}  // namespace

TEST(pipeline, input_directory_sessions_reach_the_archive_and_close_runs_in_order)
{
    temp_root root;
    const std::string in = root.path() + "/data/in";
    drop_session(in, "early");
    write_config(root,
                 R"(<INPUT name="in1" queuename="remote" imageindex="1" directory="in" extention="*.fsi.xml" start="1"/>)",
                 remote_queue);
    manager_process m(root, {"-c", "cfg/manager_cfg.xml"});
    ASSERT_TRUE(m.wait_armed()) << m.output();
    drop_session(in, "late");

    ASSERT_TRUE(wait_for([&] {
        return count_named(root.path() + "/data/Archiv", "early.fsi.xml") == 1 &&
               count_named(root.path() + "/data/Archiv", "late.fsi.xml") == 1;
    })) << read_text(log_of(root));
    EXPECT_TRUE(fs::is_empty(in));
    for (const char* dir : {"E_Integrity", "E_Copy", "E_MaxPut", "E_ForceDir", "E_XML",
                            "E_Separator", "E_FirstQueue", "remote"})
        EXPECT_TRUE(fs::is_directory(root.path() + "/data/" + dir)) << dir;

    stop_regularly(m);
    // Each session is in exactly one place.
    for (const char* name : {"early.fsi.xml", "late.fsi.xml", "early.bin", "late.bin"})
        EXPECT_EQ(count_named(root.path(), name), 1) << name;

    const std::string log = read_text(log_of(root));
    EXPECT_NE(log.find("Запуск потока обнаружения файлов '*.fsi.xml' во входном каталоге " + in),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Сигнал активности передаваться не будет. Порт не указан либо равен 0 "
                       "(параметр WORK/keepaliveport)"),
              std::string::npos);
    std::size_t at = find_after(log, "Остановка очереди обработки remote начата", 0);
    at = find_after(log, "Остановка очереди обработки remote окончена", at);
    at = find_after(log, "Остановка входных каталогов начата", at);
    at = find_after(log, "Остановка потока обнаружения файлов в папке " + in + ". Объект: in1", at);
    at = find_after(log, "Остановка входных каталогов окончена", at);
    at = find_after(log, "Остановка архива сеансов начата", at);
    at = find_after(log, "Остановка архива сеансов окончена", at);
    at = find_after(log, "Остановка фабрики сетевых соединений начата", at);
    find_after(log, "Остановка фабрики сетевых соединений окончена", at);
    EXPECT_EQ(log.find("Остановка cетевых входов"), std::string::npos);
}

TEST(pipeline, configurations_naming_what_does_not_exist_fail_the_start)
{
    struct row {
        std::string inputs;
        std::string rules;
        std::string text;
    };
    const row rows[] = {
        {"", R"(<XPATH name="all" continue="0" output_type="process" process="nowhere"/>)",
         "Некорректный файл конфигурации. Не найдена очередь обработки 'nowhere' в правиле 'all' "
         "очереди 'q'"},
        {R"(<INPUT name="in1" queuename="nowhere" imageindex="1" directory="in" extention="*.fsi.xml" start="1"/>)",
         "",
         "Некорректный файл конфигурации. Не найдена очередь обработки 'nowhere' для входного "
         "каталога 'in1'"},
        {R"(<INPUT name="net1" queuename="nowhere" imageindex="1" address="127.0.0.1" port="7030"/>)",
         "",
         "Некорректный файл конфигурации. Не найдена очередь обработки 'nowhere' для сетевого "
         "входа 'net1'"},
        {R"(<INPUT name="net1" queuename="q" imageindex="1" address="localhost" port="7030"/>)", "",
         "Некорректный формат IP-адреса сетевого входа: localhost"},
        {R"(<INPUT name="net1" queuename="q" imageindex="1" address="127.0.0.1" port="70000"/>)", "",
         "Некорректный формат порта сетевого входа: 70000"},
        {"",
         R"(<XPATH name="all" continue="0" output_type="directory" directory="x:\out" subdirectory="0" type="0" subpriority="0" fsionly="0"/>)",
         "Некорректный файл конфигурации. Правило 'all' очереди 'q' содержит путь с неизвестным "
         "локальным диском: X"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        temp_root root;
        install_program(root, "/bin/true", "handler");
        // A previous run's archive list survives the failed start.
        fs::create_directories(root.path() + "/data/Archiv");
        std::ofstream(root.path() + "/data/Archiv/Archiv.xml") << "<ARCHIV/>";
        std::string processes = handler_queue;
        processes.replace(processes.find("@RULES@"), 7, r.rules);
        write_config(root, r.inputs, processes);
        const e2e::run_result result = e2e::run_manager(root, {"-c", "cfg/manager_cfg.xml"});
        EXPECT_EQ(result.code, 1) << result.output;
        EXPECT_NE(e2e::last_line(result.output).find(r.text), std::string::npos) << result.output;
        EXPECT_TRUE(fs::exists(root.path() + "/data/Archiv/Archiv.xml"));
    }
}

TEST(pipeline, leftover_handler_processes_are_ended_at_start)
{
    temp_root root;
    install_program(root, "/bin/sleep", "handler");
    const std::string exe = root.path() + "/programs/handler";
    const pid_t leftover = ::fork();
    ASSERT_GE(leftover, 0);
    if (leftover == 0) {
        ::execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(wait_for([&] {
        return fs::exists("/proc/" + std::to_string(leftover) + "/exe") &&
               fs::read_symlink("/proc/" + std::to_string(leftover) + "/exe") == exe;
    }));
    std::string processes = handler_queue;
    processes.replace(processes.find("@RULES@"), 7, "");
    write_config(root, "", processes, true);
    manager_process m(root, {"-c", "cfg/manager_cfg.xml"});
    ASSERT_TRUE(m.wait_armed()) << m.output();
    int status = 0;
    ASSERT_EQ(::waitpid(leftover, &status, 0), leftover);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(e2e::wait_file_contains(log_of(root),
                                        "Закрыт обработчик q, PID: " + std::to_string(leftover)))
        << read_text(log_of(root));
    stop_regularly(m);
}

TEST(pipeline, manager_from_a_copied_executable_is_not_ended)
{
    temp_root first_root;
    temp_root second_root;
    write_config(first_root, "", remote_queue);
    write_config(second_root, "", remote_queue, false, true);
    manager_process first(first_root, {"-c", "cfg/manager_cfg.xml"});
    ASSERT_TRUE(first.wait_armed()) << first.output();
    // The second sees the first through the shared lock but runs another executable file.
    manager_process second(second_root, {"-c", "cfg/manager_cfg.xml"}, first_root.runtime_dir());
    ASSERT_TRUE(second.wait_armed()) << second.output();
    EXPECT_FALSE(first.exited());
    EXPECT_EQ(read_text(log_of(second_root)).find("Закрыт менеджер"), std::string::npos);
    stop_regularly(second);
    stop_regularly(first);
}

// In process: the pipeline listens on the handler ports, so it runs in a network
// namespace of the test's own.
TEST(pipeline_keepalive, datagram_reaches_the_local_port)
{
    std::string reason;
    ASSERT_TRUE(netns::enter_private_network(&reason)) << reason;
    for (const int port : {0, 5999}) {
        SCOPED_TRACE(port);
        temp_root root;
        std::string cfg = read_text(std::string(TEST_FIXTURES_DIR) + "/pipeline/manager_cfg.xml");
        auto replace = [&](const std::string& from, const std::string& to) {
            for (std::size_t at; (at = cfg.find(from)) != std::string::npos;)
                cfg.replace(at, from.size(), to);
        };
        replace("@ROOT@", root.path());
        replace("@INPUTS@", "");
        replace("@PROCESSES@", remote_queue);
        replace("@CLOSE_PROCESSES@", "0");
        replace("@CLOSE_ANOTHER@", "0");
        const std::string port_attr = "keepaliveport=\"0\"";
        cfg.replace(cfg.find(port_attr), port_attr.size(),
                    "keepaliveport=\"" + std::to_string(port) + "\"");
        const std::string path = root.write_file("cfg/manager_cfg.xml", cfg);

        auto messages = std::make_shared<message_keeper_::message_keeper>();
        auto settings = std::make_shared<settings_keeper>(messages, QString::fromStdString(path),
                                                          QString::fromStdString(root.bin_dir()));
        std::atomic<bool> stopping{false};

        boost::asio::io_context io;
        boost::asio::ip::udp::socket receiver(io);
        if (port != 0) {
            receiver.open(boost::asio::ip::udp::v4());
            receiver.bind({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
        }
        {
            conveer_::conveer pipeline(messages, settings, &stopping, false, QString::fromStdString(path));
            pipeline.send_keepalive();
            if (port == 0) {
                EXPECT_EQ(pipeline.get_bytes_sent(), 0u);
            } else {
                EXPECT_EQ(pipeline.get_bytes_sent(), 20u);
                // A bounded wait: a datagram that never comes fails the test, never hangs it.
                std::array<char, 64> buffer{};
                boost::asio::ip::udp::endpoint from;
                boost::system::error_code received = boost::asio::error::timed_out;
                std::size_t n = 0;
                receiver.async_receive_from(boost::asio::buffer(buffer), from,
                                            [&](const boost::system::error_code& e, std::size_t got) {
                                                received = e;
                                                n = got;
                                            });
                io.run_for(std::chrono::seconds(10));
                receiver.close();
                ASSERT_FALSE(received) << received.message();
                ASSERT_EQ(n, 20u);
                EXPECT_EQ(std::string(buffer.data(), 17), "BROVATEK_IS_ALIVE");
                EXPECT_EQ(std::string(buffer.data() + 17, 3), std::string(3, '\0'));
            }
            pipeline.close();
        }
        std::string all;
        std::int32_t source = 0, type = 0;
        QStringList lines;
        while (messages->take(source, type, lines))
            all += lines.join(' ').toStdString() + "\n";
        const std::string expected =
            port == 0 ? "Сигнал активности передаваться не будет. Порт не указан либо равен 0 "
                        "(параметр WORK/keepaliveport)"
                      : "Сигнал активности будет передаваться на локальный порт 5999 с периодом "
                        "не более 60 с";
        EXPECT_NE(all.find(expected), std::string::npos) << all;
        EXPECT_EQ(all.find("Ошибка при передаче сигнала активности"), std::string::npos) << all;
    }
}
