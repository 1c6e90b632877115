/*
 * Lists the documents that an XML description declares, with their ids, sizes and places in the
 * frame. The raw text is parsed first; list_frame then picks the dialect, collects ids and sizes
 * with that dialect's queries and finally decides whether the ids can serve as positions. Callers
 * should look at size_missing before using the rest, because a missing size ends the listing
 * early.
 */
#include "sessions/frame_listing.h"

#include "sessions/seans.h"

#include <cstring>
#include <limits>
#include <set>

namespace frame_listing_ {

namespace {

const pugi::xpath_query& document_elements(bool dialect)
{
    static const pugi::xpath_query ie("/IE/content_IE/document");
    static const pugi::xpath_query vorstin("/ie/cont/doc");
    return dialect ? vorstin : ie;
}

// The size node is read relative to the element that holds the id attribute.
bool size_of(const pugi::xpath_node& id, bool dialect, std::uint64_t& size)
{
    // An attribute's parent is the element carrying it; an id held in an element needs one step
    // up.
    const pugi::xml_node element = id.attribute() ? id.parent() : id.node().parent();
    const pugi::xpath_node node = element.select_node(seans_::xpath(seans_::XP_BODY_SIZE, dialect));
    if (!node)
        return false;
    size = node.attribute() ? node.attribute().as_ullong() : 0;
    return true;
}

QString text_of(const pugi::xpath_node& node)
{
    if (node.attribute())
        return QString::fromUtf8(node.attribute().value());
    return QString::fromUtf8(node.node().text().get());
}

// Ids are usable only if they are distinct numbers from 1 to document_elements. With three
// elements, ids 3 and 1 give entries 2 and 0 and an entry_count of 3; ids 3 and 3 fall back to
// entries 0 and 1 and a count of 2.
void check_ids(frame_listing& out)
{
    std::set<std::size_t> seen;
    std::size_t largest = 0;
    for (listed_document& d : out.documents) {
        bool ok = false;
        const qulonglong id = d.id.trimmed().toULongLong(&ok);
        if (!ok || id == 0 || id > out.document_elements || !seen.insert(id).second) {
            // Renumbers from the start, since earlier documents already got entries from their
            // ids.
            for (std::size_t i = 0; i < out.documents.size(); ++i)
                out.documents[i].entry = i;
            return;
        }
        d.entry = static_cast<std::size_t>(id - 1);
        largest = std::max<std::size_t>(largest, id);
    }
    out.ids_valid = true;
    out.entry_count = largest;
}

}  // namespace

std::size_t frame_listing::oversized() const
{
    for (std::size_t i = 0; i < documents.size(); ++i) {
        // A size equal to the limit is already too large; a result of documents.size() means none
        // is.
        if (documents[i].size >= frame_size_limit)
            return i;
    }
    return documents.size();
}

pugi::xml_parse_result parse_fsi_text(pugi::xml_document& doc, const void* data,
                                      std::size_t size)
{
    std::size_t len = 0;
    if (data) {
        // Text ends at the first zero byte, so padding after it is not parsed.
        const void* zero = std::memchr(data, 0, size);
        len = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) -
                                              static_cast<const char*>(data))
                   : size;
    }
    return doc.load_buffer(len ? data : "", len, pugi::parse_default, pugi::encoding_utf8);
}

frame_listing list_frame(const pugi::xml_document& doc)
{
    frame_listing out;
    out.dialect = seans_::is_vorstin(doc);
    out.document_elements = doc.select_nodes(document_elements(out.dialect)).size();
    const pugi::xpath_node_set ids = doc.select_nodes(seans_::xpath(seans_::XP_DOC_LIST, out.dialect));
    out.documents.reserve(ids.size());
    for (const pugi::xpath_node& id : ids) {
        listed_document d;
        d.id = text_of(id);
        if (!size_of(id, out.dialect, d.size)) {
            out.size_missing = true;
            return out;
        }
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - out.document_bytes;
        // The sum stops at the largest 64-bit value instead of wrapping to a small one.
        out.document_bytes += std::min(d.size, room);
        out.documents.push_back(std::move(d));
    }
    out.entry_count = out.documents.size();
    check_ids(out);
    return out;
}

}  // namespace frame_listing_
