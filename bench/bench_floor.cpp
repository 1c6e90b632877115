// The floor: the file work the pipeline does for every session, done here on one
// thread with nothing around it. For each FSI of the input folder: parse it and
// move its files into an archive folder; parse again and copy them into an output
// folder; parse again and delete the archive copies. The clock starts when the first
// prepared file is moved into the input folder, as the pipeline's does.
//
//   bench_floor --sessions N --dir DIR [--threads T] [--synced 1]
//       prints "sessions=N failed=F seconds=S rate=R cpu_us=C" (C: CPU per session); --synced writes the prepared
//       sessions to disk before the clock starts (else they are fresh in the page cache)
#include "bench/bench_session.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const doc_list = "/IE/content_IE/document/@doc_id[ (../body/@size!='0') and (../body/@external='1')]";
constexpr int archive_per_folder = 300;
constexpr int output_per_folder = 1000;

struct floor_paths {
    std::string in, archive, out;
};

// Document file names the FSI lists; false when it cannot be parsed.
bool listed_files(const std::string& fsi, const pugi::xpath_query& docs,
                  const pugi::xpath_query& file_name, std::vector<std::string>& names)
{
    pugi::xml_document doc;
    if (!doc.load_file(fsi.c_str()))
        return false;
    names.clear();
    for (const pugi::xpath_node& id : docs.evaluate_node_set(doc)) {
        const pugi::xpath_node_set found = file_name.evaluate_node_set(id.parent());
        if (!found.empty())
            names.emplace_back(found.first().attribute().value());
    }
    return true;
}

// The numbered folder of index; made at the first index of a folder or of a thread's share.
std::string numbered(const std::string& base, int index, int per_folder, bool first)
{
    char folder[16];
    std::snprintf(folder, sizeof folder, "%05d", index / per_folder);
    const std::string path = base + "/" + folder;
    if (first || index % per_folder == 0)
        fs::create_directories(path);
    return path;
}

// One session through the three steps; false on a failure.
bool one_session(const floor_paths& at, const std::string& fsi_name, int index, bool first,
                 const pugi::xpath_query& docs, const pugi::xpath_query& file_name)
{
    std::vector<std::string> names;
    if (!listed_files(at.in + "/" + fsi_name, docs, file_name, names))
        return false;
    const std::string slot = numbered(at.archive, index, archive_per_folder, first);
    for (const std::string& name : names)
        fs::rename(at.in + "/" + name, slot + "/" + name);
    fs::rename(at.in + "/" + fsi_name, slot + "/" + fsi_name);

    if (!listed_files(slot + "/" + fsi_name, docs, file_name, names))
        return false;
    const std::string target = numbered(at.out, index, output_per_folder, first);
    for (const std::string& name : names)
        fs::copy_file(slot + "/" + name, target + "/" + name, fs::copy_options::overwrite_existing);
    fs::copy_file(slot + "/" + fsi_name, target + "/" + fsi_name, fs::copy_options::overwrite_existing);

    if (!listed_files(slot + "/" + fsi_name, docs, file_name, names))
        return false;
    for (const std::string& name : names)
        fs::remove(slot + "/" + name);
    fs::remove(slot + "/" + fsi_name);
    return true;
}

// Sessions [begin, end) of the listing on one thread; returns the failures.
int run_share(const floor_paths& at, const std::vector<std::string>& fsis, std::size_t begin, std::size_t end)
{
    const pugi::xpath_query docs(doc_list);
    const pugi::xpath_query file_name("body/@filename");
    int failed = 0;
    for (std::size_t i = begin; i < end; ++i) {
        try {
            if (!one_session(at, fsis[i], static_cast<int>(i), i == begin, docs, file_name))
                ++failed;
        } catch (const fs::filesystem_error& e) {
            std::fprintf(stderr, "bench_floor: %s\n", e.what());
            ++failed;
        }
    }
    return failed;
}

double cpu_seconds()
{
    rusage use {};
    getrusage(RUSAGE_SELF, &use);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(use.ru_utime) + secs(use.ru_stime);
}

}  // namespace

int main(int argc, char** argv)
{
    int sessions = 20000;
    int threads = 1;
    bool synced = false;
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--sessions"))
            sessions = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--threads"))
            threads = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--synced"))
            synced = std::atoi(argv[i + 1]) != 0;
        else if (!std::strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
    }
    if (dir.empty() || sessions < 1 || threads < 1) {
        std::fprintf(stderr, "usage: bench_floor --sessions N --dir DIR [--threads T] [--synced 1]\n");
        return 1;
    }
    const floor_paths at{dir + "/in", dir + "/archive", dir + "/out"};
    const std::string stage = dir + "/stage";
    fs::remove_all(dir);
    bench::write_sessions(stage, "f", 0, sessions);
    fs::create_directories(at.in);
    fs::create_directories(at.archive);
    fs::create_directories(at.out);
    if (synced)
        ::sync();

    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    std::vector<std::string> staged;
    for (const auto& entry : fs::directory_iterator(stage))
        staged.push_back(entry.path().filename().string());
    // Documents first, then the FSIs, as a producer puts them in.
    for (int pass = 0; pass < 2; ++pass)
        for (const std::string& name : staged) {
            const bool fsi = name.size() > 8 && name.compare(name.size() - 8, 8, ".fsi.xml") == 0;
            if (fsi == (pass == 1))
                fs::rename(stage + "/" + name, at.in + "/" + name);
        }
    std::vector<std::string> fsis;
    for (const auto& entry : fs::directory_iterator(at.in)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".fsi.xml") == 0)
            fsis.push_back(name);
    }
    int failed = 0;
    if (threads == 1) {
        failed = run_share(at, fsis, 0, fsis.size());
    } else {
        std::vector<std::thread> pool;
        std::vector<int> fails(static_cast<std::size_t>(threads), 0);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const std::size_t n = fsis.size(), k = static_cast<std::size_t>(t);
                fails[k] = run_share(at, fsis, n * k / threads, n * (k + 1) / threads);
            });
        for (std::thread& t : pool)
            t.join();
        for (int f : fails)
            failed += f;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;

    std::printf("sessions=%zu failed=%d seconds=%.6f rate=%.3f cpu_us=%.1f\n", fsis.size(), failed, seconds,
                seconds > 0 ? static_cast<double>(fsis.size() - failed) / seconds : 0.0,
                fsis.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(fsis.size()));
    fs::remove_all(dir);
    return failed ? 2 : 0;
}
