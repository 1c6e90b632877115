/*
 * Reads a text setting through QSettings and stores a fallback when the value cannot be used.
 */
#include "platform/registry.h"

#include <QSettings>
#include <QVariant>

namespace platform {

QString ensure_registry_value(const QString& name, const QString& fallback, int max_bytes)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kestrova"));
    const QVariant value = settings.value(name);
    // An INI value with unquoted commas is read as a list, which canConvert may accept, so lists
    // are excluded by type.
    bool readable = value.isValid() && value.canConvert<QString>() && value.type() != QVariant::StringList;
    if (readable) {
        const QString text = value.toString();
        if (text.toUtf8().size() + 1 <= max_bytes)
            return text;
    }
    settings.setValue(name, fallback);
    settings.sync();
    return fallback;
}

}  // namespace platform
