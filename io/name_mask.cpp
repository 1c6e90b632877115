/*
 * Decides whether a file name fits a wildcard pattern, ignoring case. The constructor prepares a
 * regular expression and, for plain ASCII patterns without brackets or slashes, a lower-cased byte
 * copy; each match then takes the byte loop or the expression, depending on the name too.
 */
#include "io/name_mask.h"

#include <QFile>

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool plain_ascii(const char* text, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    return true;
}

}  // namespace

name_mask::name_mask(const QString& mask)
    : expression_(QRegularExpression::wildcardToRegularExpression(mask),
                  QRegularExpression::CaseInsensitiveOption)
{
    const QByteArray bytes = mask.toUtf8();
    // The byte loop knows only * and ?, so sets, backslashes and slashes are left to the
    // expression.
    by_bytes_ = plain_ascii(bytes.constData(), static_cast<std::size_t>(bytes.size())) &&
                !bytes.contains('[') && !bytes.contains(']') && !bytes.contains('\\') &&
                !bytes.contains('/');
    if (by_bytes_)
        for (char c : bytes)
            bytes_ += lower(c);
}

bool name_mask::matches(const char* name, std::size_t size) const
{
    if (by_bytes_ && plain_ascii(name, size))
        return matches_bytes(name, size);
    return expression_.match(QFile::decodeName(QByteArray(name, static_cast<int>(size)))).hasMatch();
}

// `*` any run, `?` any one character; backtracks to the last `*` only.
bool name_mask::matches_bytes(const char* name, std::size_t size) const
{
    const std::string& p = bytes_;
    std::size_t pi = 0;
    std::size_t ni = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    while (ni < size) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = ni;
        } else if (pi < p.size() && (p[pi] == '?' || p[pi] == lower(name[ni]))) {
            ++pi;
            ++ni;
        } else if (star != std::string::npos) {
            // With *.xml and a.b.xml, the dot at 1 fits but b does not fit x, so the star takes
            // one byte more and matching resumes at 2.
            pi = star + 1;
            ni = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}
