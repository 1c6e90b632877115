#pragma once
// The session stream: per session a 4-byte little-endian FSI length, the FSI,
// then the bytes of every listed document (external, nonzero size) in FSI order.
#include <cstdint>
#include <string>
#include <vector>

namespace pugi {
class xml_document;
}

namespace stream_frame {

// The pool's largest buffer; N and every document size must stay below it.
constexpr std::uint64_t size_limit = 1u << 30;

struct listed_doc {
    std::string id;        // doc_id / id text
    std::string filename;  // body/@filename or body/@fn, empty when missing
    std::string size_text; // body/@size or body/@s, as written
    bool has_size = false;
};

bool is_vorstin(const pugi::xml_document& fsi);

// The documents the frame carries, in document order.
std::vector<listed_doc> list_documents(const pugi::xml_document& fsi);

// The session's uie, empty when missing.
std::string uie(const pugi::xml_document& fsi);

// A size text read strictly as decimal digits; false when it is not one or
// reaches the limit.
bool read_size(const std::string& text, std::uint64_t& size);

// Parses FSI bytes up to their first zero byte; false with the reason.
bool parse_fsi(const std::string& bytes, pugi::xml_document& fsi, std::string& error);

// The 4-byte length field.
std::string length_field(std::uint32_t n);
std::uint32_t read_length_field(const char* p);

// One frame from an FSI file and the documents beside it, named as the FSI
// lists them; false with the reason.
bool build_from_file(const std::string& fsi_path, std::string& frame, std::string& error);

// A name from the FSI that may be joined to a directory: relative, no empty,
// "." or ".." component, no NUL.
bool safe_relative(const std::string& name);

}  // namespace stream_frame
