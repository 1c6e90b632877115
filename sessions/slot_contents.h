#pragma once
#include <QString>

#include <cstddef>
#include <vector>

namespace slot_contents_ {

// An FSI that parses, with the documents it lists (paths relative to the slot).
struct slot_session {
    QString fsi_name;
    std::vector<QString> documents;
};

// An FSI that does not parse, with the files of its name beside it.
struct unreadable_fsi {
    QString fsi_name;
    QString reason;
    std::vector<QString> files;  // names in the slot folder
};

// What one archive slot folder holds, told apart by the FSIs in it. An FSI is a file
// of the folder itself whose name ends in ".xml" and that no other FSI lists as a
// document; the files of an unreadable FSI's name are those with the same part before
// the first "." that no FSI lists.
class slot_contents {
public:
    // Reads folder (with or without a trailing "/"); a folder that cannot be read is empty.
    static slot_contents read(const QString& folder);

    std::size_t fsi_count() const { return sessions.size() + unreadable.size(); }

    std::vector<slot_session> sessions;  // by name
    std::vector<unreadable_fsi> unreadable;  // by name
    // Files (below the folder too) that are no FSI, no listed document and not of an
    // unreadable FSI's name.
    std::size_t loose = 0;
    // The regular ones among them (no links), relative to the folder, by name.
    std::vector<QString> loose_files;
};

}  // namespace slot_contents_
