#pragma once
#include <QString>

namespace platform {

// The user's registry: values of organisation "Kestrova" in user scope (a file under
// ~/.config). Reads the value `name`; when it is missing, not text, or longer than
// max_bytes with its terminating zero, writes `fallback` in its place. Returns the
// value now stored. Failures are silent.
QString ensure_registry_value(const QString& name, const QString& fallback, int max_bytes = 256);

}  // namespace platform
