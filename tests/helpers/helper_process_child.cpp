// Child program for the process layer tests. Driven by the environment:
//   PROCESS_CHILD_REPORT  file to write: arguments, cwd, stdin, open descriptors,
//                         blocked and ignored signals, session; written whole, then renamed
//   PROCESS_CHILD_EXIT    exit code (default 0)
//   PROCESS_CHILD_MODE    "sleep": wait forever; "fork": a child that waits forever, its
//                         pid reported; "orphan": a grandchild whose parent exits at once
#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string status_line(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) {
            std::size_t i = key.size();
            while (i < line.size() && (line[i] == ':' || line[i] == '\t' || line[i] == ' ')) ++i;
            return line.substr(i);
        }
    return "";
}

std::string open_fds() {
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return "?";
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == own) continue;
        if (!out.empty()) out += ",";
        out += e->d_name;
    }
    closedir(d);
    return out;
}

void write_report(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream f(temp, std::ios::trunc);
        f << text;
    }
    std::rename(temp.c_str(), path.c_str());
}

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string report = env("PROCESS_CHILD_REPORT");
    const std::string mode = env("PROCESS_CHILD_MODE");
    std::ostringstream r;
    for (int i = 0; i < argc; ++i) r << "arg=" << argv[i] << "\n";
    char cwd[4096] = {0};
    if (getcwd(cwd, sizeof cwd)) r << "cwd=" << cwd << "\n";
    char in[4096] = {0};
    const ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
    r << "stdin=" << (n > 0 ? std::string(in, static_cast<std::size_t>(n)) : "") << "\n";
    r << "fds=" << open_fds() << "\n";
    r << "sigblk=" << status_line("SigBlk") << "\n";
    r << "sigign=" << status_line("SigIgn") << "\n";
    r << "session_leader=" << (getsid(0) == getpid() ? 1 : 0) << "\n";
    std::fputs("out-line\n", stdout);
    std::fflush(stdout);
    std::fputs("err-line\n", stderr);

    if (mode == "fork" || mode == "orphan") {
        int link[2];
        if (pipe(link) != 0) return 90;
        const pid_t child = fork();
        if (child == 0) {
            close(link[0]);
            pid_t waiting = getpid();
            if (mode == "orphan") {
                waiting = fork();
                if (waiting == 0) wait_forever();
            }
            if (write(link[1], &waiting, sizeof waiting) != sizeof waiting) _exit(91);
            if (mode == "orphan") _exit(0);
            wait_forever();
        }
        close(link[1]);
        pid_t descendant = 0;
        if (read(link[0], &descendant, sizeof descendant) != sizeof descendant) return 92;
        close(link[0]);
        if (mode == "orphan") waitpid(child, nullptr, 0);
        r << "descendant=" << descendant << "\n";
        if (!report.empty()) write_report(report, r.str());
        wait_forever();
    }
    if (!report.empty()) write_report(report, r.str());
    if (mode == "sleep") wait_forever();
    return std::atoi(env("PROCESS_CHILD_EXIT").c_str());
}
