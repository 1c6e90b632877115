#include "bench/soak_census.h"

#include "bench/bench_session.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace bench {

namespace {

const std::size_t faults_kept = 40;

struct found_file {
    std::string place;
    std::string path;
};

struct session_files {
    std::vector<found_file> fsis;
    std::vector<found_file> docs;
};

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The session index of a file name "<prefix>NNNNNN.fsi.xml" or "<prefix>NNNNNN.bin";
// -1 for any other name. is_fsi tells which of the two.
int session_of(const std::string& file, const std::string& prefix, bool& is_fsi)
{
    std::string stem;
    if (ends_with(file, ".fsi.xml"))
        stem = file.substr(0, file.size() - 8);
    else if (ends_with(file, ".bin"))
        stem = file.substr(0, file.size() - 4);
    else
        return -1;
    is_fsi = ends_with(file, ".xml");
    if (stem.size() != prefix.size() + 6 || stem.compare(0, prefix.size(), prefix) != 0)
        return -1;
    int index = 0;
    for (std::size_t i = prefix.size(); i < stem.size(); ++i) {
        if (stem[i] < '0' || stem[i] > '9')
            return -1;
        index = index * 10 + (stem[i] - '0');
    }
    return index;
}

// The place of a file below an error directory root: its first folder's name.
std::string error_place(const fs::path& err_root, const fs::path& file)
{
    const fs::path relative = file.lexically_relative(err_root);
    return relative.begin() == relative.end() ? std::string("errordir") : relative.begin()->string();
}

void walk(const std::string& place, const std::string& dir, bool errors, const std::string& prefix, int count,
          std::vector<session_files>& sessions, soak_census& c)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec))
            continue;
        const std::string file = it->path().filename().string();
        if (file == "Archiv.xml")
            continue;
        bool is_fsi = false;
        const int index = session_of(file, prefix, is_fsi);
        if (index < 0 || index >= count) {
            ++c.other_files;
            if (c.faults.size() < faults_kept)
                c.faults.push_back("other file: " + it->path().string());
            continue;
        }
        found_file f{errors ? error_place(dir, it->path()) : place, it->path().string()};
        (is_fsi ? sessions[index].fsis : sessions[index].docs).push_back(f);
    }
}

// (slot folder name, FSI file name) of every session Archiv.xml lists.
std::set<std::string> listed_sessions(const std::string& rootdir)
{
    std::set<std::string> listed;
    pugi::xml_document doc;
    if (!doc.load_file((rootdir + "/Archiv.xml").c_str()))
        return listed;
    for (pugi::xml_node slot : doc.child("Archiv").children("SubArchiv"))
        for (pugi::xml_node entry : slot.children("FSIObject"))
            listed.insert(rootdir + "/Archiv/" + slot.attribute("NickName").value() + "/" +
                          entry.attribute("fsiname").value());
    return listed;
}

std::string places_of(const std::vector<found_file>& files)
{
    std::string text;
    for (const found_file& f : files)
        text += " " + f.place;
    return text;
}

void note(soak_census& c, const std::string& name, const std::string& what)
{
    if (c.faults.size() < faults_kept)
        c.faults.push_back(name + ": " + what);
}

bool same_bytes(const std::string& path, const std::string& expected)
{
    std::string text;
    return read_file(path, text) && text == expected;
}

bool beside(const found_file& doc, const found_file& fsi)
{
    return fs::path(doc.path).parent_path() == fs::path(fsi.path).parent_path();
}

// Where the session's one place is: its FSI outside the archive, or its one archive copy.
void classify_place(const std::string& name, const found_file& fsi, const session_files& s,
                    const std::set<std::string>& listed, soak_census& c)
{
    std::string doc_path;
    for (const found_file& d : s.docs)
        if (beside(d, fsi))
            doc_path = d.path;
    if (doc_path.empty()) {
        ++c.incomplete;
        note(c, name, "FSI in " + fsi.place + " without its document");
        return;
    }
    if (fsi.place == "output") {
        if (same_bytes(fsi.path, fsi_text(name)) && same_bytes(doc_path, doc_bytes(name))) {
            ++c.delivered;
        } else {
            ++c.damaged;
            note(c, name, "in the output, its files differ");
        }
    } else if (fsi.place == "archive") {
        if (listed.count(fsi.path)) {
            ++c.waiting_listed;
        } else {
            ++c.waiting_unlisted;
            note(c, name, "in the archive, not listed in Archiv.xml");
        }
    } else if (fsi.place == "stage" || fsi.place == "input") {
        ++c.not_taken;
    } else {
        ++c.in_errors;
        ++c.by_error_dir[fsi.place];
    }
}

void classify(const std::string& name, const session_files& s, const std::set<std::string>& listed,
              soak_census& c)
{
    if (s.fsis.empty()) {
        ++c.lost;
        note(c, name, s.docs.empty() ? "lost" : "lost, its document left in" + places_of(s.docs));
        return;
    }
    for (const found_file& d : s.docs)
        if (std::none_of(s.fsis.begin(), s.fsis.end(), [&](const found_file& f) { return beside(d, f); })) {
            ++c.stray_documents;
            note(c, name, "a document in " + d.place + " apart from its FSI");
        }
    std::vector<found_file> placed, archived;
    for (const found_file& f : s.fsis)
        (f.place == "archive" ? archived : placed).push_back(f);
    const bool listed_copy = std::any_of(archived.begin(), archived.end(),
                                         [&](const found_file& f) { return listed.count(f.path) != 0; });
    if (placed.size() + archived.size() > 1 && (placed.size() != 1 || listed_copy)) {
        ++c.duplicated;
        note(c, name, "FSI found " + std::to_string(s.fsis.size()) + " times:" + places_of(s.fsis));
        return;
    }
    if (!archived.empty() && !placed.empty()) {
        // Out of the pipeline, but its archive copy was never removed: garbage, not a second session.
        ++c.left_in_archive;
        note(c, name, "in " + placed.front().place + ", its archive copy left unlisted");
    }
    classify_place(name, placed.empty() ? archived.front() : placed.front(), s, listed, c);
}

}  // namespace

soak_census take_soak_census(const bench_root& root, const std::string& prefix, int count)
{
    soak_census c;
    c.sessions = count;
    std::vector<session_files> sessions(static_cast<std::size_t>(count));
    walk("stage", root.stage, false, prefix, count, sessions, c);
    walk("input", root.in, false, prefix, count, sessions, c);
    walk("archive", root.data, false, prefix, count, sessions, c);
    walk("output", root.out, false, prefix, count, sessions, c);
    walk("errors", root.err, true, prefix, count, sessions, c);
    const std::set<std::string> listed = listed_sessions(root.data);
    for (int i = 0; i < count; ++i)
        classify(session_name(prefix, i), sessions[static_cast<std::size_t>(i)], listed, c);
    return c;
}

}  // namespace bench
