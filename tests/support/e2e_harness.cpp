#include "support/e2e_harness.h"

#include "support/netns.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace e2e {

namespace {

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// pid -> parent pid of every process.
std::map<pid_t, pid_t> process_parents()
{
    std::map<pid_t, pid_t> parents;
    DIR* dir = opendir("/proc");
    if (!dir)
        return parents;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        std::string stat = read_text("/proc/" + std::string(entry->d_name) + "/stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        parents[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    closedir(dir);
    return parents;
}

std::vector<pid_t> descendants(pid_t root)
{
    const auto parents = process_parents();
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == found[i] && pid > 1)
                found.push_back(pid);
    found.erase(found.begin());
    return found;
}

}  // namespace

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_file_contains(const std::string& path, const std::string& fragment, int timeout_ms)
{
    for (int waited = 0;; waited += 50) {
        if (read_text(path).find(fragment) != std::string::npos)
            return true;
        if (waited >= timeout_ms)
            return false;
        sleep_ms(50);
    }
}

std::string last_line(const std::string& text)
{
    std::size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return {};
    std::size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
}

bool wait_for(const std::function<bool()>& done, int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        sleep_ms(50);
    }
    return true;
}

int count_of(const std::string& text, const std::string& fragment)
{
    int n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + 1))
        ++n;
    return n;
}

void drop_session(const std::string& dir, const std::string& name)
{
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name + ".bin") << "12345";
    std::ofstream(dir + "/" + name + ".tmp")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><IE uie=\"" << name
        << "\"><content_IE><document doc_id=\"1\"><body size=\"5\" external=\"1\" filename=\""
        << name << ".bin\"/></document></content_IE></IE>";
    fs::rename(dir + "/" + name + ".tmp", dir + "/" + name + ".xml");
}

temp_root::temp_root(const std::string& rules_dir)
{
    char pattern[] = "/tmp/e2e-manager-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::create_directories(bin_dir());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(home_dir() + "/.config");
    fs::copy_file(std::string(TEST_BUILD_DIR) + "/manager", manager_path());
    if (!rules_dir.empty())
        for (const auto& entry : fs::directory_iterator(rules_dir))
            if (entry.is_regular_file() && entry.path().filename().string().rfind("manager_rules", 0) == 0)
                fs::copy_file(entry.path(), bin_dir() + "/" + entry.path().filename().string());
}

temp_root::~temp_root()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string temp_root::write_file(const std::string& relative, const std::string& text,
                                  const std::map<std::string, std::string>& vars) const
{
    std::string body = replace_all(text, "@ROOT@", path_);
    for (const auto& [key, value] : vars)
        body = replace_all(body, key, value);
    const fs::path target = fs::path(path_) / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << body;
    return target.string();
}

std::string temp_root::write_fixture(const std::string& fixture, const std::string& relative,
                                     const std::map<std::string, std::string>& vars) const
{
    return write_file(relative, read_text(std::string(TEST_FIXTURES_DIR) + "/" + fixture), vars);
}

manager_process::manager_process(const temp_root& root, std::vector<std::string> args,
                                 std::string runtime_dir, pid_t net_holder)
{
    if (runtime_dir.empty())
        runtime_dir = root.runtime_dir();
    std::vector<std::string> argv = netns::private_network_command();
    if (net_holder > 0)
        argv = {"nsenter", "--net=/proc/" + std::to_string(net_holder) + "/ns/net"};
    argv.push_back(root.manager_path());
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<std::string> env;
    const std::map<std::string, std::string> own{
        {"HOME", root.home_dir()},
        {"XDG_CONFIG_HOME", root.home_dir() + "/.config"},
        {"XDG_DATA_HOME", root.home_dir() + "/.local/share"},
        {"XDG_CACHE_HOME", root.home_dir() + "/.cache"},
        {"XDG_STATE_HOME", root.home_dir() + "/.local/state"},
        {"XDG_RUNTIME_DIR", runtime_dir},
    };
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (own.count(key) == 0 && key.rfind("XDG_", 0) != 0)
            env.push_back(entry);
    }
    for (const auto& [key, value] : own)
        env.push_back(key + "=" + value);

    std::vector<char*> c_argv, c_env;
    for (auto& a : argv)
        c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env)
        c_env.push_back(e.data());
    c_env.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string cwd = root.path();
    pid_ = fork();
    if (pid_ == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvpe(c_argv[0], c_argv.data(), c_env.data());
        _exit(127);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
    reader_ = std::thread([this] {
        char buf[4096];
        while (!stop_reading_) {
            pollfd p{out_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) == 0)
                continue;
            ssize_t n = ::read(out_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> guard(lock_);
            output_.append(buf, static_cast<std::size_t>(n));
        }
        output_closed_ = true;
    });
}

manager_process::~manager_process()
{
    if (pid_ > 0 && !done_) {
        for (pid_t child : descendants(pid_))
            kill(child, SIGKILL);
        kill(pid_, SIGKILL);
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_)
            reap(status);
    }
    // A leftover grandchild could hold the pipe open: wait a little, then let go.
    wait_output_closed(2000);
    stop_reading_ = true;
    if (reader_.joinable())
        reader_.join();
    if (out_fd_ >= 0)
        ::close(out_fd_);
}

void manager_process::send_signal(int signal_number) const
{
    if (pid_ > 0 && !done_)
        kill(pid_, signal_number);
}

void manager_process::reap(int status)
{
    done_ = true;
    if (WIFEXITED(status))
        code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        signal_ = WTERMSIG(status);
}

bool manager_process::wait_exit(int timeout_ms)
{
    if (done_)
        return true;
    for (int waited = 0;; waited += 20) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reap(status);
            return true;
        }
        if (waited >= timeout_ms)
            return false;
        sleep_ms(20);
    }
}

bool manager_process::wait_armed(int timeout_ms) const
{
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (int waited = 0;; waited += 20) {
        if (DIR* dir = opendir(tasks.c_str())) {
            bool armed = false;
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.'
                    && read_text(tasks + "/" + entry->d_name + "/comm") == "control-armed\n")
                    armed = true;
            closedir(dir);
            if (armed)
                return true;
        }
        if (waited >= timeout_ms || kill(pid_, 0) != 0)
            return false;
        sleep_ms(20);
    }
}

bool manager_process::wait_output_closed(int timeout_ms) const
{
    for (int waited = 0; !output_closed_; waited += 20) {
        if (waited >= timeout_ms)
            return false;
        sleep_ms(20);
    }
    return true;
}

std::string manager_process::output() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return output_;
}

bool manager_process::wait_output(const std::string& fragment, int timeout_ms) const
{
    for (int waited = 0;; waited += 20) {
        if (output().find(fragment) != std::string::npos)
            return true;
        if (waited >= timeout_ms)
            return false;
        sleep_ms(20);
    }
}

run_result run_manager(const temp_root& root, const std::vector<std::string>& args, int timeout_ms)
{
    manager_process m(root, args);
    run_result result;
    if (!m.wait_exit(timeout_ms))
        return result;
    result.code = m.term_signal() ? -m.term_signal() : m.exit_code();
    m.wait_output_closed(5000);
    result.output = m.output();
    return result;
}

void manager_process::stop_regularly()
{
    send_signal(SIGINT);
    ASSERT_TRUE(wait_exit()) << output();
    EXPECT_EQ(term_signal(), 0);
}

}  // namespace e2e
