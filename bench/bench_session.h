#pragma once
// Sessions for the benchmarks: an FSI of about 1 KB (IE dialect) listing one
// external 4 KB document, both named after the session and both reproducible
// from the name alone, so that a run can check what arrived without copies.
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

constexpr std::size_t fsi_size = 1024;
constexpr std::size_t doc_size = 4096;

// "<prefix><index, six digits>", e.g. "b000042".
std::string session_name(const std::string& prefix, int index);
std::string fsi_file(const std::string& name);  // name + ".fsi.xml"
std::string doc_file(const std::string& name);  // name + ".bin"
// The FSI text (about fsi_size bytes) and the document bytes of a session whose document
// has size bytes.
std::string fsi_text(const std::string& name, std::size_t size = doc_size);
std::string doc_bytes(const std::string& name, std::size_t size = doc_size);

// Writes sessions first .. first+count-1 into dir (made when missing).
void write_sessions(const std::string& dir, const std::string& prefix, int first, int count,
                    std::size_t size = doc_size);

// Sessions prefix 0 .. count-1 found under a directory (recursively): each FSI and document
// once and byte-identical.
struct verify_result {
    int ok = 0, missing = 0, duplicated = 0, differ = 0;
    std::string text(int count) const;
};
verify_result verify_sessions(const std::string& dir, const std::string& prefix, int count,
                              std::size_t size = doc_size);

// Whole text of a file; false when it cannot be read.
bool read_file(const std::string& path, std::string& text);
void write_file(const std::string& path, const std::string& text);
// The last non-empty line of a text.
std::string last_line(const std::string& text);

}  // namespace bench
