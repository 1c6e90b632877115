// The process shell against the real binary: command line, stop by a control event,
// the second event during a stop, and the single running instance.
#include "support/e2e_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;

namespace {

const std::string help_start = "\nДанное приложение предназначено для управления системой конвейерной обработки информации\n";
const std::string missing_argument = "Параметру [-c|--config] требуется аргумент <имя_файла>.xml";
const std::string final_line = "Завершение работы программы";

// Writes a configuration under the root; returns its path.
std::string write_config(const temp_root& root, const std::string& relative,
                         const std::string& logdir, bool close_another = false)
{
    return root.write_fixture("shell/manager_cfg.xml", relative,
                              {{"@LOGDIR@", logdir}, {"@CLOSE_ANOTHER@", close_another ? "1" : "0"}});
}

std::string log_of(const temp_root& root, const std::string& logdir)
{
    return root.path() + "/" + logdir + "/manager.log";
}

// Stops a running manager by a control signal and checks the regular end.
void stop_and_check(manager_process& m, const std::string& log_path, int signal_number = SIGINT)
{
    ASSERT_TRUE(m.wait_armed());
    m.send_signal(signal_number);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    EXPECT_EQ(m.term_signal(), 0);
    EXPECT_EQ(m.exit_code(), 1) << m.output();
    const std::string log = read_text(log_path);
    EXPECT_NE(e2e::last_line(log).find(final_line), std::string::npos) << log;
}

}  // namespace

TEST(shell, command_line_options_that_end_at_once)
{
    temp_root root;
    struct row { std::vector<std::string> args; std::string fragment; std::string absent; };
    const std::vector<row> rows = {
        {{"-h"}, help_start, missing_argument},
        {{"--help"}, help_start, missing_argument},
        {{"-c"}, missing_argument, help_start},
        {{"--config"}, missing_argument, help_start},
        {{"-c", "nowhere.xml", "-h"}, help_start, missing_argument},
        {{"-h", "-c"}, help_start, missing_argument},
        {{"-g", "-x", "--help"}, help_start, missing_argument},
    };
    for (const row& r : rows) {
        std::string name;
        for (const auto& a : r.args)
            name += a + " ";
        const e2e::run_result result = e2e::run_manager(root, r.args);
        EXPECT_EQ(result.code, 0) << name << result.output;
        EXPECT_NE(result.output.find(r.fragment), std::string::npos) << name << result.output;
        EXPECT_EQ(result.output.find(r.absent), std::string::npos) << name << result.output;
    }
    // The usage line names the program as it was started.
    const e2e::run_result help = e2e::run_manager(root, {"-h"});
    EXPECT_NE(help.output.find("\n\t" + root.manager_path()
                               + " [-h|--help|-c <имя_файла>.xml|--config <имя_файла>.xml|-g|--use-gnome-terminal]\n"),
              std::string::npos)
        << help.output;
    EXPECT_NE(help.output.find("\tПравила создания подкаталогов в выходных каталогах должны быть в файле ./manager_rules_subdir.xml\n"),
              std::string::npos);
}

TEST(shell, default_configuration_beside_the_program_and_stop_by_sigint)
{
    temp_root root;
    write_config(root, "bin/manager_cfg.xml", "log");
    manager_process m(root);
    stop_and_check(m, log_of(root, "log"));
    const std::string log = read_text(log_of(root, "log"));
    EXPECT_NE(log.find("[manager] Файл настроек: " + root.manager_path().substr(0, root.manager_path().rfind('/'))
                       + "/manager_cfg.xml"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[manager] brovatek версия 1.4.0.2018-12-05 "), std::string::npos);
    EXPECT_NE(log.find("[manager] PID: " + std::to_string(m.pid()) + " "), std::string::npos);
}

TEST(shell, every_control_signal_runs_the_regular_stop)
{
    for (int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        temp_root root;
        write_config(root, "cfg/manager_cfg.xml", "log");
        manager_process m(root, {"-c", "cfg/manager_cfg.xml"});
        stop_and_check(m, log_of(root, "log"), signal_number);
    }
}

TEST(shell, second_config_option_wins_and_unknown_options_are_ignored)
{
    temp_root root;
    const std::string cfg = write_config(root, "cfg/second.xml", "log2");
    manager_process m(root, {"-g", "-c", "nowhere.xml", "--use-gnome-terminal", "-c", "cfg/second.xml"});
    stop_and_check(m, log_of(root, "log2"));
    EXPECT_NE(read_text(log_of(root, "log2")).find("Файл настроек: cfg/second.xml"), std::string::npos);
    (void)cfg;
}

TEST(shell, failed_configuration_prints_its_text_and_keeps_the_lines_logged_so_far)
{
    temp_root root;
    const e2e::run_result result = e2e::run_manager(root, {"-c", "nowhere.xml"});
    EXPECT_EQ(result.code, 1) << result.output;
    EXPECT_NE(e2e::last_line(result.output).find("nowhere.xml"), std::string::npos) << result.output;
    // Without a configuration the log goes beside the program.
    const std::string log = read_text(root.bin_dir() + "/manager.log");
    EXPECT_NE(log.find("[manager] Файл настроек: nowhere.xml"), std::string::npos) << log;
}

TEST(shell, second_event_during_a_slow_stop_ends_the_process_by_the_signal)
{
    temp_root root;
    write_config(root, "cfg/manager_cfg.xml", "log");
    // A log file that stops taking lines: the stop waits for the log writer.
    const std::string fifo = log_of(root, "log");
    ASSERT_EQ(mkdir((root.path() + "/log").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int log_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(log_fd, 0);

    manager_process m(root, {"-c", "cfg/manager_cfg.xml"});
    ASSERT_TRUE(m.wait_armed()) << m.output();
    // Fill the pipe so the next log line blocks.
    char junk[4096] = {};
    while (::write(log_fd, junk, sizeof junk) > 0) {
    }
    m.send_signal(SIGINT);
    EXPECT_FALSE(m.wait_exit(1500)) << "the stop should be held up by the log";
    m.send_signal(SIGINT);
    ASSERT_TRUE(m.wait_exit());
    EXPECT_EQ(m.term_signal(), SIGINT) << m.exit_code();
    ::close(log_fd);
}

TEST(shell, second_manager_is_refused_while_the_first_runs)
{
    temp_root root;
    write_config(root, "cfg/first.xml", "log1");
    write_config(root, "cfg/second.xml", "log2", false);
    manager_process first(root, {"-c", "cfg/first.xml"});
    ASSERT_TRUE(first.wait_armed()) << first.output();

    const e2e::run_result second = e2e::run_manager(root, {"-c", "cfg/second.xml"});
    EXPECT_EQ(second.code, 1) << second.output;
    EXPECT_NE(e2e::last_line(second.output).find("Запуск программы прерван пользователем"), std::string::npos)
        << second.output;
    const std::string log2 = read_text(log_of(root, "log2"));
    EXPECT_NE(log2.find("Менеджер данных уже запущен, одновременный запуск нескольких экземпляров программы "
                        "не поддерживается (см. опцию 'close_another_manager_on_start')"),
              std::string::npos)
        << log2;

    EXPECT_FALSE(first.exited());
    stop_and_check(first, log_of(root, "log1"));
}

TEST(shell, second_manager_ends_the_first_when_configured_to)
{
    temp_root root;
    write_config(root, "cfg/first.xml", "log1");
    write_config(root, "cfg/second.xml", "log2", true);
    manager_process first(root, {"-c", "cfg/first.xml"});
    ASSERT_TRUE(first.wait_armed()) << first.output();

    manager_process second(root, {"-c", "cfg/second.xml"});
    // Asked to stop regularly, the first ends as after a control event.
    ASSERT_TRUE(first.wait_exit()) << second.output();
    EXPECT_EQ(first.term_signal(), 0);
    EXPECT_EQ(first.exit_code(), 1);
    EXPECT_NE(read_text(log_of(root, "log1")).find("Завершение работы программы"), std::string::npos);
    const std::string pid = std::to_string(first.pid());
    ASSERT_TRUE(e2e::wait_file_contains(log_of(root, "log2"),
                                        "Менеджер завершил работу, PID: " + pid))
        << read_text(log_of(root, "log2"));
    const std::string log2 = read_text(log_of(root, "log2"));
    EXPECT_LT(log2.find("Запрошено завершение работы менеджера, PID: " + pid),
              log2.find("Менеджер завершил работу, PID: " + pid));
    EXPECT_EQ(log2.find("Закрыт менеджер"), std::string::npos);
    stop_and_check(second, log_of(root, "log2"));
}
