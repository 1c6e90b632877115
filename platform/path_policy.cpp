/*
 * Turns paths that may use backslashes into forward-slash paths and joins them to a base. In
 * join_configured the first character decides: a leading backslash means beneath base, while a
 * leading forward slash stays absolute, because join_path returns such a path unchanged.
 */
#include "platform/path_policy.h"

namespace platform {

QString to_forward_slashes(const QString& path)
{
    QString result = path;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return result;
}

bool is_absolute_path(const QString& path)
{
    return path.startsWith(QLatin1Char('/'));
}

bool is_drive_path(const QString& path)
{
    if (path.size() < 2 || path.at(1) != QLatin1Char(':'))
        return false;
    const ushort c = path.at(0).unicode();
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

QChar drive_letter(const QString& path)
{
    return is_drive_path(path) ? path.at(0).toUpper() : QChar();
}

QString join_path(const QString& base, const QString& path)
{
    if (is_absolute_path(path))
        return path;
    if (base.endsWith(QLatin1Char('/')))
        return base + path;
    return base + QLatin1Char('/') + path;
}

bool starts_with_backslash(const QString& configured)
{
    return configured.startsWith(QLatin1Char('\\'));
}

QString join_configured(const QString& base, const QString& configured)
{
    if (!starts_with_backslash(configured))
        return join_path(base, to_forward_slashes(configured));
    // Leading slashes must go, or join_path would take rest as absolute and drop base: /srv with
    // \data\a gives /srv/data/a.
    QString rest = to_forward_slashes(configured);
    while (rest.startsWith(QLatin1Char('/')))
        rest.remove(0, 1);
    return join_path(base, rest);
}

}  // namespace platform
