/*
 * Builds a throwaway directory tree with its own copies of the binaries, writes an XML
 * configuration into it, runs the manager from there and reads its load from /proc. Control goes
 * from make_root to write_config, then to start, the two waits and stop, with remove_root at the
 * end. The configuration has to be on disk before start, which passes its path on the command
 * line. The process state lives in pid_, done_ and code_: start sets them, and reap records the
 * end. The private executable path of each root is also what lets kill_handlers pick out its own
 * leftover modules.
 */
#include "bench/bench_manager.h"

#include "bench/bench_clock.h"
#include "bench/bench_namespace.h"
#include "bench/bench_session.h"
#include "bench/bench_veth.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace bench {

namespace {

// The length test comes first, so that name + n - s cannot point before the string. For "a.bin"
// and ".bin", n is 5 and s is 4, and the comparison starts at offset 1.
bool ends_with(const char* name, const char* suffix)
{
    const std::size_t n = std::strlen(name), s = std::strlen(suffix);
    return n >= s && std::strcmp(name + n - s, suffix) == 0;
}

// Adds to the caller's count while it descends. A directory that cannot be opened adds nothing, so
// a missing tree counts as zero files. Symbolic links to directories are not followed, which keeps
// the walk free of cycles.
void count_into(const std::string& dir, tree_count& count)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        // Passing over "." and ".." is what lets the recursion end; hidden files and directories
        // are left out too.
        if (e->d_name[0] == '.')
            continue;
        unsigned char type = e->d_type;
        // Some filesystems do not report an entry's type. If lstat fails as well, say because the
        // file has just been moved away, the entry is still judged by its name below.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR)
            count_into(dir + "/" + e->d_name, count);
        else if (ends_with(e->d_name, ".fsi.xml"))
            ++count.fsi;
        else if (ends_with(e->d_name, ".bin"))
            ++count.docs;
    }
    closedir(d);
}

// Takes the whole list before returning, so callers can rename files without disturbing an open
// directory scan. A missing directory and an empty one both give an empty list.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// Reads the number after key, which must include the colon. From "VmRSS:    5120 kB" strtol skips
// the blanks, stops before the unit and gives 5120; "Threads:" has no unit and gives a plain
// count. The result is -1 without a process, a readable file or the key.
long status_kb(pid_t pid, const char* key)
{
    std::string text;
    if (pid <= 0 || !read_file("/proc/" + std::to_string(pid) + "/status", text))
        return -1;
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        return -1;
    return std::strtol(text.c_str() + at + std::strlen(key), nullptr, 10);
}

// The name "documents" also stands in the XPATH elements that both write_config overloads put
// under PROCESS, so keep the three places in step.
const char* const rules_text =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<INI>\n"
    "  <RULES>\n"
    "    <XPATH name=\"documents\">/IE/content_IE/document/@doc_id</XPATH>\n"
    "  </RULES>\n"
    "  <RULES_VORSTIN>\n"
    "    <XPATH name=\"documents\">/ie/cont/doc/@id</XPATH>\n"
    "  </RULES_VORSTIN>\n"
    "</INI>\n";

const char* const subdir_rules_text =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<INI>\n"
    "  <RULES>\n"
    "    <XPATH name=\"by_priority\">/IE/@prty</XPATH>\n"
    "  </RULES>\n"
    "  <RULES_VORSTIN>\n"
    "    <XPATH name=\"by_priority\">/ie/@prty</XPATH>\n"
    "  </RULES_VORSTIN>\n"
    "</INI>\n";

}  // namespace

// Throws when a directory cannot be made or a binary is missing from build_dir. Pass an absolute
// parent: start changes the working directory before it executes the manager by this path, and
// kill_handlers compares against absolute paths.
bench_root make_root(const std::string& parent, const std::string& build_dir)
{
    fs::create_directories(parent);
    std::string pattern = parent + "/bench-root-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
    // afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed under " + parent);
    bench_root r;
    r.root = pattern;
    r.bin = r.root + "/bin";
    r.data = r.root + "/data";
    r.err = r.root + "/err";
    r.log = r.root + "/log";
    r.in = r.root + "/in";
    r.stage = r.root + "/stage";
    r.out = r.root + "/out";
    r.home = r.root + "/home";
    r.run = r.root + "/run";
    for (const std::string& dir : {r.bin, r.data, r.err, r.log, r.in, r.stage, r.out, r.home + "/.config", r.run})
        fs::create_directories(dir);
    // A runtime directory is expected to be accessible to its owner alone, whatever the umask
    // left.
    fs::permissions(r.run, fs::perms::owner_all, fs::perm_options::replace);
    // Real copies are needed, not symbolic links: /proc/PID/exe shows the resolved path, and
    // kill_handlers must find one inside this root. copy_file carries the execute permission over.
    fs::copy_file(build_dir + "/manager", r.bin + "/manager");
    fs::copy_file(build_dir + "/test_handler", r.bin + "/test_handler");
    return r;
}

// Errors are dropped, so cleanup can run on any path without throwing. Stop the manager first, as
// it works inside this tree.
void remove_root(const bench_root& root)
{
    std::error_code ignored;
    fs::remove_all(root.root, ignored);
}

// Without an exchange role both autostart flags are 0 and shape.maxresiveseans is not used. A
// sender sets only autostartsend and a receiver only autostartget; both write the domain "bench",
// so that they share one.
std::string exchange_node(const pipeline_shape& shape)
{
    const bool sender = shape.exchange == exchange_role::sender;
    const bool receiver = shape.exchange == exchange_role::receiver;
    if (!sender && !receiver)
        return "  <EXCHANGE countconnections=\"2\" autostartget=\"0\" autostartsend=\"0\" periodsend=\"10\"\n"
               "            maxresiveseans=\"300\" exchange_domain=\"0\"/>\n";
    return std::string("  <EXCHANGE countconnections=\"2\" autostartget=\"") + (receiver ? "1" : "0") +
           "\" autostartsend=\"" + (sender ? "1" : "0") + "\" periodsend=\"1\"\n" +
           "            maxresiveseans=\"" + std::to_string(shape.maxresiveseans) +
           "\" exchange_domain=\"bench\"/>\n";
}

// Leaves the INI element open, and the caller has to close it after its own sections. Paths are
// inserted as they are, so they must not contain characters special to XML.
std::string config_head(const bench_root& r, const pipeline_shape& shape)
{
    std::ostringstream cfg;
    cfg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<INI rootdir=\"" << r.data << "\" errordir=\"" << r.err << "\" logdir=\"" << r.log
        << "\" outputdir=\"" << r.out << "\" programsdir=\"" << r.bin << "\" tempprogramsdir=\"\">\n"
        << "  <COMMON integrity=\"1\" hasoutputsubdir=\"1\" replaceinsubdirsymbol=\"1\" countseansoutputsubdir=\"1000\"\n"
        << "          archive_count=\"0\" countseansarchivsubdir=\"300\" dont_save_on_exit=\"0\"\n"
        << "          repaintconnect=\"2\" repaintstatistic=\"2\" repaintmonitoring=\"2\"\n"
        << "          phisical_mem_shaping_on=\"0\" phisical_mem_shaping_off=\"0\"\n"
        << "          virtual_mem_shaping_on=\"0\" virtual_mem_shaping_off=\"0\"\n"
        << "          archive_shaping_on=\"0\" archive_shaping_off=\"0\"\n"
        << "          close_processes_on_start=\"0\" close_another_manager_on_start=\"0\" logstatperiod=\""
        << shape.logstatperiod << "\"/>\n"
        << "  <WORK countconnections=\"1\" buffersizedefault=\"100\" keepalivedefault=\"60\" max_return_count=\"5\"\n"
        << "        keepaliveport=\"0\"/>\n"
        << "  <MESSAGES countlines=\"250\" logfilemanager=\"1\" status0=\"1\" status3=\"1\" logfileprocesses=\"1\"/>\n"
        << exchange_node(shape);
    return cfg.str();
}

// input_dir counts only for a single queue. With three queues, k from 0 to 2 gives q0, q1 and q2
// under r.in, and input_dir is ignored.
std::string queue_input(const bench_root& r, const pipeline_shape& shape, int k)
{
    if (shape.queues <= 1)
        return shape.input_dir.empty() ? r.in : shape.input_dir;
    return r.in + "/q" + std::to_string(k);
}

// Ties each input to its queue by name: queuename in INPUT equals name in PROCESS. Image indexes
// run on from 2, so two queues take 2 and 3, and a second stage takes 4.
void write_config(const bench_root& r, int amount, const pipeline_shape& shape)
{
    const std::string rule = "      <XPATH name=\"documents\" continue=\"0\" output_type=\"directory\" directory=\"" +
                             r.out + "\" subdirectory=\"0\" type=\"0\" subpriority=\"0\" fsionly=\"0\"/>\n";
    std::ostringstream inputs, processes;
    for (int k = 0; k < shape.queues; ++k) {
        const std::string name = "work" + std::to_string(k);
        const std::string dir = queue_input(r, shape, k);
        // make_root creates only r.in itself, so the q folders and an input directory elsewhere
        // are made here. An existing directory is no error.
        std::filesystem::create_directories(dir);
        inputs << "    <INPUT name=\"bench_in" << k << "\" queuename=\"" << name << "\" imageindex=\"1\" directory=\""
               << dir << "\" extention=\"*.fsi.xml\" start=\"1\"/>\n";
        // A sender's queue gets no executable, no modules and no output rule, hence the jump past
        // the local PROCESS element.
        if (shape.exchange == exchange_role::sender) {
            processes << "    <PROCESS name=\"" << name << "\" imageindex=\"" << 2 + k
                      << "\" amount=\"0\" is_remote=\"1\" exefile=\"\" parameters=\"\"/>\n";
            continue;
        }
        processes << "    <PROCESS name=\"" << name << "\" imageindex=\"" << 2 + k << "\" amount=\"" << amount
                  << "\" keepalive=\"60\" buffersize=\"100\" exefile=\"test_handler\" parameters=\"--rc=0\">\n"
                  << (shape.through_second ? std::string("      <XPATH name=\"documents\" continue=\"0\" "
                                                         "output_type=\"process\" process=\"second\"/>\n")
                                           : rule)
                  << "    </PROCESS>\n";
    }
    // This queue has no INPUT of its own and is fed by the process rules above. It carries the
    // directory rule in their place, so results reach r.out only after both stages. All
    // first-stage queues share this one.
    if (shape.through_second)
        processes << "    <PROCESS name=\"second\" imageindex=\"" << 2 + shape.queues << "\" amount=\"" << amount
                  << "\" keepalive=\"60\" buffersize=\"100\" exefile=\"test_handler\" parameters=\"--rc=0\">\n"
                  << rule << "    </PROCESS>\n";
    const std::string text = config_head(r, shape) + "  <INPUTS>\n" + inputs.str() + "  </INPUTS>\n  <PROCESSES>\n" +
                             processes.str() + "  </PROCESSES>\n</INI>\n";
    write_file(r.bin + "/manager_cfg.xml", text);
    write_file(r.bin + "/manager_rules.xml", rules_text);
    write_file(r.bin + "/manager_rules_subdir.xml", subdir_rules_text);
}

// A call without a third argument lands here. The queue is named "work", not "work0" as in the
// shape overload, and the head comes from a default shape, so there is no exchange. Port 0 leaves
// the network input out entirely.
void write_config(const bench_root& r, int amount, int net_port)
{
    const std::string net_input =
        net_port == 0 ? std::string()
                      : "    <INPUT name=\"bench_net\" queuename=\"work\" imageindex=\"3\" "
                        "address=\"127.0.0.1\" port=\"" + std::to_string(net_port) + "\"/>\n";
    std::ostringstream cfg;
    cfg << config_head(r, pipeline_shape{})
        << "  <INPUTS>\n"
        << "    <INPUT name=\"bench_in\" queuename=\"work\" imageindex=\"1\" directory=\"" << r.in
        << "\" extention=\"*.fsi.xml\" start=\"1\"/>\n"
        << net_input
        << "  </INPUTS>\n"
        << "  <PROCESSES>\n"
        << "    <PROCESS name=\"work\" imageindex=\"2\" amount=\"" << amount
        << "\" keepalive=\"60\" buffersize=\"100\" exefile=\"test_handler\" parameters=\"--rc=0\">\n"
        << "      <XPATH name=\"documents\" continue=\"0\" output_type=\"directory\" directory=\"" << r.out
        << "\" subdirectory=\"0\" type=\"0\" subpriority=\"0\" fsionly=\"0\"/>\n"
        << "    </PROCESS>\n"
        << "  </PROCESSES>\n"
        << "</INI>\n";
    write_file(r.bin + "/manager_cfg.xml", cfg.str());
    write_file(r.bin + "/manager_rules.xml", rules_text);
    write_file(r.bin + "/manager_rules_subdir.xml", subdir_rules_text);
}

// The inputs look for *.fsi.xml, so an FSI must not appear before the documents it belongs with.
// Both directories have to be on one filesystem, because rename does not cross them. A failure
// throws and leaves the files moved so far in the new place.
void move_sessions(const std::string& from, const std::string& to)
{
    std::vector<std::string> fsis;
    for (const std::string& name : names_in(from)) {
        if (ends_with(name.c_str(), ".fsi.xml"))
            fsis.push_back(name);
        else if (std::rename((from + "/" + name).c_str(), (to + "/" + name).c_str()) != 0)
            throw std::runtime_error("cannot move " + name + ": " + std::strerror(errno));
    }
    for (const std::string& name : fsis)
        if (std::rename((from + "/" + name).c_str(), (to + "/" + name).c_str()) != 0)
            throw std::runtime_error("cannot move " + name + ": " + std::strerror(errno));
}

tree_count count_tree(const std::string& dir)
{
    tree_count count;
    count_into(dir, count);
    return count;
}

manager_run::manager_run(const bench_root& root, pid_t net_holder) : root_(root), net_holder_(net_holder) {}

// The last call also covers a manager that ended by itself, where stop is skipped but modules may
// remain.
manager_run::~manager_run()
{
    if (pid_ > 0 && !done_)
        stop(5000);
    kill_handlers();
}

// True means only that the fork worked. Later failures in the child show up as exit codes: 120 for
// the network, 121 for the files, 122 for the directory and 127 for the exec.
bool manager_run::start(std::string& why)
{
    const std::string manager = root_.bin + "/manager";
    const std::string config = root_.bin + "/manager_cfg.xml";
    const std::string console = root_.log + "/console.txt";
    const pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // In a process group of its own, the manager does not receive a Ctrl-C typed at the
        // bench's terminal.
        setpgid(0, 0);
        // Creating a namespace needs root or an earlier enter_user_namespace in the bench. Going
        // on without one would put the fixed ports into the shared network, so the child gives up.
        // Its message still goes to the bench's stderr, since redirection comes later.
        if (net_holder_ > 0 ? !bench_veth::enter(net_holder_) : !bench::private_network()) {
            dprintf(2, "bench: no network namespace: %s\n", std::strerror(errno));
            _exit(120);
        }
        const int null_in = open("/dev/null", O_RDONLY);
        // Appending keeps the output of earlier starts in the same root for console_tail.
        const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null_in < 0 || out < 0)
            _exit(121);
        dup2(null_in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (chdir(root_.root.c_str()) != 0)
            _exit(122);
        // These keep settings, caches and the instance lock inside the root, apart from the user's
        // own.
        setenv("HOME", root_.home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", root_.run.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_.home + "/.config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_.home + "/.local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_.home + "/.cache").c_str(), 1);
        execl(manager.c_str(), manager.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
        // Reached only if the exec failed. _exit skips the exit handlers and stdio buffers
        // inherited from the bench.
        _exit(127);
    }
    pid_ = pid;
    done_ = false;
    code_ = -1;
    return true;
}

// A normal exit keeps its code, and death by a signal is stored negated: exit 3 gives 3, SIGKILL
// gives -9.
void manager_run::reap(int status)
{
    done_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Polling also collects the exit status, so the wait loops notice an early death. Once done_ is
// set the pid is not waited for again, as the system may have reused it.
bool manager_run::running()
{
    if (pid_ <= 0 || done_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
        reap(status);
    return !done_;
}

// Looks for a thread that has named itself "control-armed"; the kernel ends the name with a
// newline. Only the sleeps count towards the time-out, so 1000 ms means at most 20 looks.
bool manager_run::wait_armed(int timeout_ms)
{
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (!running())
            return false;
        for (const std::string& task : names_in(tasks)) {
            std::string comm;
            if (read_file(tasks + "/" + task + "/comm", comm) && comm == "control-armed\n")
                return true;
        }
        sleep_ms(50);
    }
    return false;
}

// The table covers the whole network namespace, so both ends of a local connection are listed.
// Testing only the local port counts each connection once, on the manager's side.
int manager_run::handler_connections() const
{
    std::string table;
    if (pid_ <= 0 || !read_file("/proc/" + std::to_string(pid_) + "/net/tcp", table))
        return 0;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // heading
    int count = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        // Addresses and ports are hexadecimal: "0100007F:35C6" gives 13766. State 01 is an
        // established connection.
        const long port = std::strtol(local.c_str() + colon + 1, nullptr, 16);
        if ((port == 13766 || port == 13767) && state == "01")
            ++count;
    }
    return count;
}

// Expects connections, not modules: for four modules pass 8.
bool manager_run::wait_connections(int count, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        if (!running())
            return false;
        if (handler_connections() >= count)
            return true;
        sleep_ms(100);
    }
    return false;
}

long manager_run::threads() const { return status_kb(pid_, "Threads:"); }

long manager_run::open_files() const
{
    if (pid_ <= 0)
        return -1;
    return static_cast<long>(names_in("/proc/" + std::to_string(pid_) + "/fd").size());
}

long manager_run::rss_kb() const { return status_kb(pid_, "VmRSS:"); }
long manager_run::peak_rss_kb() const { return status_kb(pid_, "VmHWM:"); }

double manager_run::cpu_seconds() const
{
    std::string text;
    if (pid_ <= 0 || !read_file("/proc/" + std::to_string(pid_) + "/stat", text))
        return -1;
    // Fields after the command (which may hold spaces): state is the 3rd, utime the 14th.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skipping the bracket and the blank makes state the first field read. The loop consumes
    // fields 3 to 13, leaving utime and stime next. With 100 ticks a second, 250 and 50 give 3.0.
    // Child processes have separate fields, so handler modules are not included.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    long utime = -1, stime = -1;
    if (!(fields >> utime >> stime))
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// For a manager already finished this returns true, and for one never started false. After the
// time-out it returns false although the process is gone by then.
bool manager_run::stop(int timeout_ms)
{
    if (!running())
        return done_;
    kill(pid_, SIGINT);
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (!running()) {
            kill_handlers();
            return true;
        }
        sleep_ms(50);
    }
    kill(pid_, SIGKILL);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_)
        reap(status);
    kill_handlers();
    return false;
}

// Handler modules of this root that outlived their manager (they run in sessions of
// their own); found by their executable, which lives only in this root.
void manager_run::kill_handlers() const
{
    const std::string handler = root_.bin + "/test_handler";
    for (const std::string& entry : names_in("/proc")) {
        char* end = nullptr;
        const long pid = std::strtol(entry.c_str(), &end, 10);
        // Keeps only all-digit names: "self" stops strtol at its first letter.
        if (pid <= 1 || *end)
            continue;
        char target[4096];
        // readlink adds no terminator, so one byte is kept for it. It fails for kernel threads and
        // for processes we may not inspect, which are passed over.
        const ssize_t n = readlink(("/proc/" + entry + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        std::string exe = target;
        // The kernel adds this suffix once the executable is unlinked, so modules are still
        // recognised after the root has been removed.
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (exe == handler)
            kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

std::string manager_run::console_tail(std::size_t bytes) const
{
    std::string text;
    read_file(root_.log + "/console.txt", text);
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace bench
