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
// The FSI text (fsi_size bytes) and the document bytes (doc_size bytes) of a session.
std::string fsi_text(const std::string& name);
std::string doc_bytes(const std::string& name);

// Writes sessions first .. first+count-1 into dir (made when missing).
void write_sessions(const std::string& dir, const std::string& prefix, int first, int count);

// Whole text of a file; false when it cannot be read.
bool read_file(const std::string& path, std::string& text);
void write_file(const std::string& path, const std::string& text);
// The last non-empty line of a text.
std::string last_line(const std::string& text);

}  // namespace bench
