#pragma once
#include <QString>

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace frame_listing_ {

// Sizes in a session stream frame (the FSI length and each document's) stay below this:
// the largest buffer the pool gives out.
constexpr std::uint64_t frame_size_limit = 0x40000000u;

// A document that a frame carries after its FSI.
struct listed_document {
    QString id;                // text of the selected id attribute
    std::uint64_t size = 0;    // body size as a whole number; 2^64 - 1 when it overflows
    std::size_t entry = 0;     // doc_id - 1, when the listing's ids are valid
};

// What follows the FSI in a frame: the listed documents in document order.
struct frame_listing {
    bool dialect = false;           // VORSTIN
    std::vector<listed_document> documents;
    std::size_t document_elements = 0;  // document elements of the FSI, listed or not
    bool size_missing = false;      // a listed document has no size node
    // The listed ids are distinct whole numbers from 1 to document_elements.
    bool ids_valid = false;
    // Entries of the session: the largest listed id when the ids are valid (gaps stay
    // empty), else one per listed document in listed order.
    std::size_t entry_count = 0;
    std::uint64_t document_bytes = 0;  // sum of the sizes, saturating

    // The first listed document whose size reaches frame_size_limit; documents.size() if none.
    std::size_t oversized() const;
};

// Parses FSI bytes up to their first NUL as UTF-8 with the library's default options.
pugi::xml_parse_result parse_fsi_text(pugi::xml_document& doc, const void* data,
                                      std::size_t size);
// Lists the documents of a parsed FSI.
frame_listing list_frame(const pugi::xml_document& doc);

}  // namespace frame_listing_
