#include "sessions/name_validator.h"

#include <QStringList>

namespace name_validator_ {

bool is_safe_relative_path(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0)))
        return false;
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

}  // namespace name_validator_
