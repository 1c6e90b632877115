#include "support/conservation.h"

#include "core/error_dirs.h"

#include <pugixml.hpp>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace conservation {

const char* const archive_place = "archive";

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every attribute value and text of the document that names an FSI file.
void collect_names(const pugi::xml_node& node, std::set<std::string>& out) {
    for (const pugi::xml_attribute& a : node.attributes()) {
        const std::string name = session_name(file_name_of(a.value()));
        if (!name.empty()) out.insert(name);
    }
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            const std::string name = session_name(file_name_of(child.value()));
            if (!name.empty()) out.insert(name);
        } else {
            collect_names(child, out);
        }
    }
}

}  // namespace

void add_error_places(places& where, const std::string& errordir,
                      const std::vector<std::string>& queue_names) {
    for (const char* e : process_as_queue_::fixed_error_dir_names) where.push_back({e, errordir + "/" + e});
    for (const std::string& q : queue_names) where.push_back({q, errordir + "/" + q});
}

std::string session_name(const std::string& file_name) {
    if (file_name == "Archiv.xml") return {};
    if (ends_with(file_name, ".fsi.xml")) return file_name.substr(0, file_name.size() - 8);
    if (ends_with(file_name, ".xml")) return file_name.substr(0, file_name.size() - 4);
    return {};
}

census take_census(const places& where) {
    census found;
    for (const auto& place : where) {
        std::error_code ec;
        if (!fs::is_directory(place.second, ec)) continue;
        for (fs::recursive_directory_iterator it(place.second, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            const std::string name = session_name(it->path().filename().string());
            if (!name.empty()) found[name].push_back(place.first);
        }
    }
    return found;
}

std::set<std::string> archiv_xml_sessions(const std::string& rootdir) {
    std::set<std::string> out;
    pugi::xml_document doc;
    if (doc.load_file((rootdir + "/Archiv.xml").c_str())) collect_names(doc, out);
    return out;
}

namespace {

std::vector<std::string> faults_of(const census& found, const std::set<std::string>& put_in,
                                   const std::set<std::string>& deleted,
                                   const std::set<std::string>& released,
                                   const std::string& rootdir, bool exactly_once) {
    std::vector<std::string> faults;
    const std::set<std::string> listed = archiv_xml_sessions(rootdir);
    for (const std::string& name : put_in) {
        const auto it = found.find(name);
        const std::size_t count = it == found.end() ? 0 : it->second.size();
        if (deleted.count(name) != 0) {
            if (exactly_once && count != 0)
                faults.push_back(name + ": deleted, yet found in " + it->second[0]);
            continue;
        }
        if (count == 0) {
            faults.push_back(name + ": lost");
            continue;
        }
        if (exactly_once && count > 1) {
            std::string all;
            for (const auto& p : it->second) all += " " + p;
            faults.push_back(name + ": found " + std::to_string(count) + " times:" + all);
            continue;
        }
        for (const std::string& place : it->second)
            if (place == archive_place && released.count(name) == 0 && listed.count(name) == 0) {
                faults.push_back(name + ": in the archive, not listed in Archiv.xml");
                break;
            }
    }
    for (const auto& entry : found)
        if (put_in.count(entry.first) == 0)
            faults.push_back(entry.first + ": found in " + entry.second[0] + ", never put in");
    return faults;
}

}  // namespace

std::vector<std::string> check(const census& found, const std::set<std::string>& put_in,
                               const std::set<std::string>& deleted,
                               const std::set<std::string>& released,
                               const std::string& rootdir) {
    return faults_of(found, put_in, deleted, released, rootdir, true);
}

std::vector<std::string> check_none_lost(const census& found, const std::set<std::string>& put_in,
                                         const std::set<std::string>& deleted,
                                         const std::set<std::string>& released,
                                         const std::string& rootdir) {
    return faults_of(found, put_in, deleted, released, rootdir, false);
}

std::string describe(const std::vector<std::string>& faults) {
    std::string out;
    for (const auto& f : faults) out += f + "\n";
    return out;
}

std::string place_of(const census& found, const std::string& session) {
    const auto it = found.find(session);
    if (it == found.end() || it->second.size() != 1) return {};
    return it->second[0];
}

}  // namespace conservation
