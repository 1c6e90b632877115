#include "bench/bench_session.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace bench {

std::string session_name(const std::string& prefix, int index)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", index);
    return prefix + digits;
}

std::string fsi_file(const std::string& name) { return name + ".fsi.xml"; }
std::string doc_file(const std::string& name) { return name + ".bin"; }

std::string fsi_text(const std::string& name, std::size_t size)
{
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<IE uie=\"" + name + "\" prty=\"5\">\n"
        "  <header source=\"bench\" channel=\"file\" created=\"2024-01-01T00:00:00\"/>\n"
        "  <content_IE>\n"
        "    <document doc_id=\"1\">\n"
        "      <char_set>\n"
        "        <char_group name=\"info\">\n"
        "          <char name=\"type\" value=\"bin\"/>\n"
        "        </char_group>\n"
        "      </char_set>\n"
        "      <body size=\"" + std::to_string(size) + "\" external=\"1\" filename=\"" + doc_file(name) + "\"/>\n"
        "    </document>\n"
        "  </content_IE>\n"
        "  <note>";
    const std::string tail = "</note>\n</IE>\n";
    while (text.size() + tail.size() < fsi_size)
        text += static_cast<char>('a' + text.size() % 26);
    return text + tail;
}

std::string doc_bytes(const std::string& name, std::size_t size)
{
    std::uint64_t state = 1469598103934665603ull;  // FNV-1a of the name seeds xorshift
    for (unsigned char c : name)
        state = (state ^ c) * 1099511628211ull;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            bytes[i + k] = static_cast<char>(state >> (8 * k));
    }
    return bytes;
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool read_file(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

std::string last_line(const std::string& text)
{
    const std::size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return {};
    const std::size_t begin = text.rfind('\n', end);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(from, end + 1 - from);
}

void write_sessions(const std::string& dir, const std::string& prefix, int first, int count, std::size_t size)
{
    fs::create_directories(dir);
    for (int i = first; i < first + count; ++i) {
        const std::string name = session_name(prefix, i);
        write_file(dir + "/" + doc_file(name), doc_bytes(name, size));
        write_file(dir + "/" + fsi_file(name), fsi_text(name, size));
    }
}

std::string verify_result::text(int count) const
{
    if (ok == count)
        return "all " + std::to_string(count) + " arrived once, byte-identical";
    return std::to_string(ok) + " of " + std::to_string(count) + " intact (missing " + std::to_string(missing) +
           ", twice " + std::to_string(duplicated) + ", differing " + std::to_string(differ) + ")";
}

namespace {

void collect(const std::string& dir, std::map<std::string, std::vector<std::string>>& files)
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec))
            files[it->path().filename().string()].push_back(it->path().string());
}

}  // namespace

verify_result verify_sessions(const std::string& dir, const std::string& prefix, int count, std::size_t size)
{
    std::map<std::string, std::vector<std::string>> files;
    collect(dir, files);
    verify_result v;
    for (int i = 0; i < count; ++i) {
        const std::string name = session_name(prefix, i);
        const auto fsi = files.find(fsi_file(name));
        const auto doc = files.find(doc_file(name));
        if (fsi == files.end() || doc == files.end()) {
            ++v.missing;
            continue;
        }
        if (fsi->second.size() != 1 || doc->second.size() != 1) {
            ++v.duplicated;
            continue;
        }
        std::string fsi_read, doc_read;
        if (!read_file(fsi->second[0], fsi_read) || !read_file(doc->second[0], doc_read) ||
            fsi_read != fsi_text(name, size) || doc_read != doc_bytes(name, size)) {
            ++v.differ;
            continue;
        }
        ++v.ok;
    }
    return v;
}

}  // namespace bench
