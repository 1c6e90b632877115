// The floor: the file work the pipeline does for every session, done here on one
// thread with nothing around it. For each FSI of the input folder: parse it and
// move its files into an archive folder; parse again and copy them into an output
// folder; parse again and delete the archive copies.
//
//   bench_floor --sessions N --dir DIR     prints "sessions=N seconds=S rate=R"
#include "bench/bench_session.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

std::string numbered(const std::string& base, int index, int per_folder)
{
    char folder[16];
    std::snprintf(folder, sizeof folder, "%05d", index / per_folder);
    const std::string path = base + "/" + folder;
    if (index % per_folder == 0)
        fs::create_directories(path);
    return path;
}

// One session through the three steps; false on a failure.
bool one_session(const floor_paths& at, const std::string& fsi_name, int index,
                 const pugi::xpath_query& docs, const pugi::xpath_query& file_name)
{
    std::vector<std::string> names;
    if (!listed_files(at.in + "/" + fsi_name, docs, file_name, names))
        return false;
    const std::string slot = numbered(at.archive, index, archive_per_folder);
    for (const std::string& name : names)
        fs::rename(at.in + "/" + name, slot + "/" + name);
    fs::rename(at.in + "/" + fsi_name, slot + "/" + fsi_name);

    if (!listed_files(slot + "/" + fsi_name, docs, file_name, names))
        return false;
    const std::string target = numbered(at.out, index, output_per_folder);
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

}  // namespace

int main(int argc, char** argv)
{
    int sessions = 20000;
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--sessions"))
            sessions = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
    }
    if (dir.empty() || sessions < 1) {
        std::fprintf(stderr, "usage: bench_floor --sessions N --dir DIR\n");
        return 1;
    }
    const floor_paths at{dir + "/in", dir + "/archive", dir + "/out"};
    fs::remove_all(dir);
    bench::write_sessions(at.in, "f", 0, sessions);
    fs::create_directories(at.archive);
    fs::create_directories(at.out);

    std::vector<std::string> fsis;
    for (const auto& entry : fs::directory_iterator(at.in)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".fsi.xml") == 0)
            fsis.push_back(name);
    }
    const pugi::xpath_query docs(doc_list);
    const pugi::xpath_query file_name("body/@filename");

    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < fsis.size(); ++i) {
        try {
            if (!one_session(at, fsis[i], static_cast<int>(i), docs, file_name))
                ++failed;
        } catch (const fs::filesystem_error& e) {
            std::fprintf(stderr, "bench_floor: %s\n", e.what());
            ++failed;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("sessions=%zu failed=%d seconds=%.6f rate=%.3f\n", fsis.size(), failed, seconds,
                seconds > 0 ? static_cast<double>(fsis.size() - failed) / seconds : 0.0);
    fs::remove_all(dir);
    return failed ? 2 : 0;
}
