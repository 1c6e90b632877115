#include "tools/stream_client/frame.h"

#include <pugixml.hpp>

#include <fstream>
#include <sstream>

namespace stream_frame {

namespace {

const char* const ie_doc_list =
    "/IE/content_IE/document/@doc_id[ (../body/@size!='0') and (../body/@external='1')]";
const char* const vorstin_doc_list = "/ie/cont/doc/@id[ (../body/@s!='0') and (../body/@ext='1')]";

bool read_file(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
    return !in.bad();
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

bool is_vorstin(const pugi::xml_document& fsi) {
    return !fsi.select_nodes("/ie/pasp/svc").empty();
}

std::vector<listed_doc> list_documents(const pugi::xml_document& fsi) {
    const bool vorstin = is_vorstin(fsi);
    const char* size_path = vorstin ? "body/@s" : "body/@size";
    const char* name_path = vorstin ? "body/@fn" : "body/@filename";
    std::vector<listed_doc> docs;
    for (const pugi::xpath_node& node : fsi.select_nodes(vorstin ? vorstin_doc_list : ie_doc_list)) {
        const pugi::xml_node element = node.attribute() ? node.parent() : node.node().parent();
        listed_doc doc;
        doc.id = node.attribute() ? node.attribute().value() : node.node().child_value();
        const pugi::xpath_node size = element.select_node(size_path);
        doc.has_size = static_cast<bool>(size);
        if (size.attribute()) doc.size_text = size.attribute().value();
        const pugi::xpath_node name = element.select_node(name_path);
        if (name.attribute()) doc.filename = name.attribute().value();
        docs.push_back(doc);
    }
    return docs;
}

std::string uie(const pugi::xml_document& fsi) {
    const pugi::xpath_node node = fsi.select_node(is_vorstin(fsi) ? "/ie/@uie" : "/IE/@uie");
    return node.attribute() ? node.attribute().value() : std::string();
}

bool read_size(const std::string& text, std::uint64_t& size) {
    if (text.empty() || text.size() > 10) return false;
    size = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return size < size_limit;
}

bool parse_fsi(const std::string& bytes, pugi::xml_document& fsi, std::string& error) {
    const std::string text = bytes.substr(0, bytes.find('\0'));
    const pugi::xml_parse_result result = fsi.load_buffer(text.data(), text.size(),
                                                          pugi::parse_default, pugi::encoding_utf8);
    if (!result) error = std::string("FSI does not parse: ") + result.description();
    return static_cast<bool>(result);
}

std::string length_field(std::uint32_t n) {
    std::string field(4, '\0');
    for (int i = 0; i < 4; ++i) field[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return field;
}

std::uint32_t read_length_field(const char* p) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(p[i]);
    return n;
}

bool build_from_file(const std::string& fsi_path, std::string& frame, std::string& error) {
    std::string fsi_bytes;
    if (!read_file(fsi_path, fsi_bytes)) {
        error = "cannot read " + fsi_path;
        return false;
    }
    pugi::xml_document fsi;
    if (!parse_fsi(fsi_bytes, fsi, error)) {
        error = fsi_path + ": " + error;
        return false;
    }
    if (fsi_bytes.size() >= size_limit) {
        error = fsi_path + ": FSI too large";
        return false;
    }
    frame = length_field(static_cast<std::uint32_t>(fsi_bytes.size())) + fsi_bytes;
    const std::string dir = directory_of(fsi_path);
    for (const listed_doc& doc : list_documents(fsi)) {
        std::uint64_t size = 0;
        if (!read_size(doc.size_text, size)) {
            error = fsi_path + ": document " + doc.id + " has no usable size";
            return false;
        }
        if (doc.filename.empty()) {
            error = fsi_path + ": document " + doc.id + " has no file name";
            return false;
        }
        std::string content;
        if (!read_file(dir + doc.filename, content)) {
            error = "cannot read " + dir + doc.filename;
            return false;
        }
        if (content.size() != size) {
            error = dir + doc.filename + " has " + std::to_string(content.size()) +
                    " bytes, the FSI says " + doc.size_text;
            return false;
        }
        frame += content;
    }
    return true;
}

bool safe_relative(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos
                                                                                : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

}  // namespace stream_frame
