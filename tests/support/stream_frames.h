#pragma once
// Session stream frames built in tests: the 4-byte length, the FSI, the listed documents.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace stream_frames {

// One document element of an FSI.
struct doc {
    doc(const char* id_, QByteArray content_, bool external_ = true, const char* size_ = "",
        const char* file_name_ = "")
        : id(QString::fromUtf8(id_)),
          content(std::move(content_)),
          external(external_),
          size(QString::fromUtf8(size_)),
          file_name(QString::fromUtf8(file_name_))
    {
    }

    QString id;
    QByteArray content;
    bool external = true;
    QString size;       // the size text; empty: the content's length
    QString file_name;  // empty: "d<id>.bin"
};

// An FSI in the IE dialect (or VORSTIN) with the given uie and documents.
QByteArray fsi(const QString& uie, const std::vector<doc>& docs, bool vorstin = false);
// A frame: N, the FSI, then the content of every document that the FSI lists (external,
// size not "0"), in order.
QByteArray frame(const QByteArray& fsi_text, const std::vector<doc>& docs);
// Both in one: frame(fsi(uie, docs, vorstin), docs).
QByteArray session(const QString& uie, const std::vector<doc>& docs, bool vorstin = false);
QByteArray le32(std::uint32_t value);

}  // namespace stream_frames
