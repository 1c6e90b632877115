#include "stream_frames.h"

namespace stream_frames {

namespace {

QString size_of(const doc& d)
{
    return d.size.isEmpty() ? QString::number(d.content.size()) : d.size;
}

QString name_of(const doc& d)
{
    return d.file_name.isEmpty() ? QStringLiteral("d%1.bin").arg(d.id) : d.file_name;
}

bool listed(const doc& d)
{
    return d.external && size_of(d) != QLatin1String("0");
}

}  // namespace

QByteArray le32(std::uint32_t value)
{
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

QByteArray fsi(const QString& uie, const std::vector<doc>& docs, bool vorstin)
{
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    if (vorstin) {
        text += QStringLiteral("<ie uie=\"%1\"><pasp><svc/></pasp><cont>").arg(uie);
        for (const doc& d : docs)
            text += QStringLiteral("<doc id=\"%1\"><body s=\"%2\" ext=\"%3\" fn=\"%4\"/></doc>")
                        .arg(d.id, size_of(d), d.external ? "1" : "0", name_of(d));
        text += QStringLiteral("</cont></ie>");
    } else {
        text += QStringLiteral("<IE uie=\"%1\"><content_IE>").arg(uie);
        for (const doc& d : docs)
            text += QStringLiteral("<document doc_id=\"%1\"><body size=\"%2\" external=\"%3\" "
                                   "filename=\"%4\"/></document>")
                        .arg(d.id, size_of(d), d.external ? "1" : "0", name_of(d));
        text += QStringLiteral("</content_IE></IE>");
    }
    return text.toUtf8();
}

QByteArray frame(const QByteArray& fsi_text, const std::vector<doc>& docs)
{
    QByteArray out = le32(static_cast<std::uint32_t>(fsi_text.size())) + fsi_text;
    for (const doc& d : docs) {
        if (listed(d))
            out += d.content;
    }
    return out;
}

QByteArray session(const QString& uie, const std::vector<doc>& docs, bool vorstin)
{
    return frame(fsi(uie, docs, vorstin), docs);
}

}  // namespace stream_frames
