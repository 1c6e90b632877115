/*
 * Decides which names may be used as relative paths or plain file names. The checks build on each
 * other: the received-name test decodes and narrows, then defers to the plain-name test, which
 * adds one condition to the path test.
 */
#include "sessions/name_validator.h"

#include <QStringList>
#include <QTextCodec>

namespace name_validator_ {

bool is_safe_relative_path(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0)))
        return false;
    // split keeps empty parts, so a doubled or trailing slash, as in a//b or a/, shows up as an
    // empty component.
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool is_plain_name(const QString& name)
{
    return !name.contains(QLatin1Char('/')) && is_safe_relative_path(name);
}

QString without_empty_components(const QString& path)
{
    QString forward = path;
    forward.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return forward.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

bool is_received_plain_name(const char* data, std::size_t size, QString& name)
{
    // Cleared first, so a refused name leaves the output empty.
    name.clear();
    QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString decoded = utf8->toUnicode(data, static_cast<int>(size), &state);
    // remainingChars catches a multi-byte sequence cut off at the end.
    if (state.invalidChars != 0 || state.remainingChars != 0)
        return false;
    if (decoded.contains(QLatin1Char('\\')) ||
        (decoded.size() >= 2 && decoded.at(1) == QLatin1Char(':') &&
         decoded.at(0).unicode() < 0x80 && decoded.at(0).isLetter()))
        return false;
    if (!is_plain_name(decoded))
        return false;
    name = decoded;
    return true;
}

}  // namespace name_validator_
