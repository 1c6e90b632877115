// The console screens in a real terminal: the manager runs on a pseudo-terminal, keys
// 1 to 4 choose the screen, 5 and 6 set every queue's handler count, escape sequences
// of arrows and function keys change nothing, Ctrl-C stops it.
#include "support/config_fixture.h"
#include "support/e2e_harness.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string config_text()
{
    return config_fixture::manager_config(
        R"(rootdir="@ROOT@/data" logdir="@ROOT@/log" programsdir="@ROOT@/programs" tempprogramsdir="")",
        R"(  <PROCESSES>
    <PROCESS name="work" imageindex="1" exefile="handler" parameters="" amount="1" keepalive="0"/>
    <PROCESS name="remote" imageindex="2" is_remote="1" parameters=""/>
  </PROCESSES>
)");
}

// The manager on the slave side of a pseudo-terminal of 160 x 50; everything it writes
// is collected.
class terminal_manager {
public:
    explicit terminal_manager(const e2e::temp_root& root)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        const std::string slave = ptsname(master_);
        winsize size{};
        size.ws_col = 160;
        size.ws_row = 50;
        ioctl(master_, TIOCSWINSZ, &size);

        std::vector<std::string> argv = netns::private_network_command();
        argv.insert(argv.end(), {root.manager_path(), "-c", root.path() + "/cfg/manager_cfg.xml"});
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("XDG_", 0) != 0 && entry.rfind("HOME=", 0) != 0 && entry.rfind("TERM=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("HOME=" + root.home_dir());
        env.push_back("XDG_CONFIG_HOME=" + root.home_dir() + "/.config");
        env.push_back("XDG_RUNTIME_DIR=" + root.runtime_dir());
        env.push_back("TERM=xterm");
        std::vector<char*> c_argv, c_env;
        for (auto& a : argv)
            c_argv.push_back(a.data());
        c_argv.push_back(nullptr);
        for (auto& e : env)
            c_env.push_back(e.data());
        c_env.push_back(nullptr);
        mkdir(root.runtime_dir().c_str(), 0700);
        const std::string cwd = root.path();

        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int fd = ::open(slave.c_str(), O_RDWR);  // the controlling terminal
            if (fd < 0)
                _exit(126);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (chdir(cwd.c_str()) != 0)
                _exit(126);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execvpe(c_argv[0], c_argv.data(), c_env.data());
            _exit(127);
        }
        reader_ = std::thread([this] { read_all(); });
    }

    ~terminal_manager()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        stop_ = true;
        reader_.join();
        ::close(master_);
    }

    void send(const std::string& keys) const
    {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    std::string output() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return output_;
    }

    // Output written from the given offset on.
    std::string output_since(std::size_t offset) const
    {
        const std::string all = output();
        return offset < all.size() ? all.substr(offset) : std::string();
    }

    // Waits until the output from offset on holds text matching the pattern.
    bool wait_for(const std::regex& pattern, std::size_t offset, int timeout_ms = 30000) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (std::regex_search(output_since(offset), pattern))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The exit code, or -1 on time-out or a signal.
    int wait_exit(int timeout_ms = 60000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

    // The signal that ended the process, 0 when none.
    int term_signal() const { return signal_; }
    pid_t pid() const { return pid_; }
    // The terminal's mode as the manager's side of it has it.
    termios mode() const
    {
        termios t{};
        tcgetattr(master_, &t);
        return t;
    }

private:
    void read_all()
    {
        char buf[8192];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            std::lock_guard<std::mutex> guard(lock_);
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    int signal_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::string output_;
    std::thread reader_;
};

// The header of the screen and the handler count of queue "work" in the frame.
std::regex screen_header(int screen)
{
    return std::regex("Консоль: \\[" + std::to_string(screen) + "/4\\]");
}

std::regex work_amount(int amount)
{
    return std::regex("work +:[ *]\\[ +" + std::to_string(amount) + "\\]");
}

// The last frame header in a text, 0 when none.
int last_screen(const std::string& text)
{
    static const std::string head = "Консоль: [";
    const std::size_t at = text.rfind(head);
    return at == std::string::npos ? 0 : text[at + head.size()] - '0';
}

}  // namespace

TEST(console, keys_choose_screens_and_handler_counts_escape_sequences_do_not)
{
    e2e::temp_root root;
    root.write_file("cfg/manager_cfg.xml", config_text());
    const std::string handler = root.write_file("programs/handler", "#!/bin/sh\nexec sleep 300\n");
    chmod(handler.c_str(), 0755);
    terminal_manager m(root);

    // Screen 2 first, with the configured handler count.
    ASSERT_TRUE(m.wait_for(screen_header(2), 0)) << m.output();
    ASSERT_TRUE(m.wait_for(work_amount(1), 0)) << m.output();

    struct step { std::string key; int screen; };
    for (const step& s : std::vector<step>{{"3", 3}, {"4", 4}, {"2", 2}}) {
        const std::size_t from = m.output().size();
        m.send(s.key);
        EXPECT_TRUE(m.wait_for(screen_header(s.screen), from)) << "key " << s.key;
    }
    {
        const std::size_t from = m.output().size();
        m.send("3");
        EXPECT_TRUE(m.wait_for(std::regex("Соединения"), from));
        EXPECT_TRUE(m.wait_for(std::regex("Процесс +: \\[PID"), from));
        m.send("2");
        EXPECT_TRUE(m.wait_for(screen_header(2), from));
    }

    // 5 sets every handler count to 0, 6 to 1.
    for (const auto& [key, amount] : std::vector<std::pair<std::string, int>>{{"5", 0}, {"6", 1}, {"5", 0}}) {
        const std::size_t from = m.output().size();
        m.send(key);
        EXPECT_TRUE(m.wait_for(work_amount(amount), from)) << "key " << key;
    }

    // Arrows, Delete, End and function keys carry digits in their sequences; none of
    // them acts as a key. Two full cycles later screen 2 and count 0 still stand.
    {
        const std::size_t from = m.output().size();
        for (const char* sequence : {"\x1b[A", "\x1b[3~", "\x1b[4~", "\x1b[15~", "\x1b[1;5D",
                                     "\x1bOP", "\x1b[6~"}) {
            m.send(sequence);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(8000));
        const std::string later = m.output_since(from);
        ASSERT_TRUE(std::regex_search(later, screen_header(2))) << later;
        EXPECT_EQ(last_screen(later), 2);
        EXPECT_FALSE(std::regex_search(later, work_amount(1))) << later;
        EXPECT_FALSE(std::regex_search(later, screen_header(3)));
        EXPECT_FALSE(std::regex_search(later, screen_header(4)));
    }

    // Screen 1 is the standard console: no more frames until another screen is chosen.
    {
        m.send("1");
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        const std::size_t from = m.output().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(5000));
        EXPECT_EQ(m.output_since(from).find("Консоль: ["), std::string::npos);
        m.send("4");
        EXPECT_TRUE(m.wait_for(screen_header(4), from));
        EXPECT_TRUE(m.wait_for(std::regex("Загрузка процессора +:[ *]\\[ +[0-9]+%\\]"), from));
    }

    m.send("\x03");
    EXPECT_EQ(m.wait_exit(), 1) << m.output();
    EXPECT_NE(e2e::read_text(root.path() + "/log/manager.log").find("<-- Статистика"), std::string::npos);
}

// A second Ctrl-C during a stop that the log holds up ends the process by the signal;
// the terminal is back on its standard screen and in its own mode first.
TEST(console, forced_end_restores_the_screen_and_the_terminal_mode)
{
    e2e::temp_root root;
    root.write_file("cfg/manager_cfg.xml", config_text());
    // The handlers outlive a manager ended by the signal; they note their ids to be ended here.
    const std::string pids = root.path() + "/handler.pids";
    const std::string handler = root.write_file(
        "programs/handler", "#!/bin/sh\necho $$ >> '" + pids + "'\nexec sleep 300\n");
    chmod(handler.c_str(), 0755);
    // A log file that stops taking lines once its pipe is full.
    ASSERT_EQ(mkdir((root.path() + "/log").c_str(), 0755), 0);
    const std::string fifo = root.path() + "/log/manager.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int log_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(log_fd, 0);

    terminal_manager m(root);
    ASSERT_TRUE(m.wait_for(screen_header(2), 0)) << m.output();
    EXPECT_EQ(m.mode().c_lflag & (ICANON | ECHO), 0u);  // keys are read raw
    char junk[4096] = {};
    while (::write(log_fd, junk, sizeof junk) > 0) {
    }
    kill(m.pid(), SIGINT);
    EXPECT_EQ(m.wait_exit(1500), -1) << "the stop should be held up by the log";
    kill(m.pid(), SIGINT);
    m.wait_exit();
    EXPECT_EQ(m.term_signal(), SIGINT);
    ::close(log_fd);

    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last bytes read
    const std::string all = m.output();
    const std::size_t entered = all.rfind("\x1b[?1049h");
    ASSERT_NE(entered, std::string::npos);
    EXPECT_NE(all.find("\x1b[?1049l", entered), std::string::npos) << "left on the alternate screen";
    EXPECT_EQ(m.mode().c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));

    std::istringstream left(e2e::read_text(pids));
    for (pid_t handler_pid; left >> handler_pid;) kill(handler_pid, SIGKILL);
}
