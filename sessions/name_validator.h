#pragma once
#include <QString>

namespace name_validator_ {

// Not empty, not starting with '/', no NUL, and every '/'-separated
// component is non-empty and neither "." nor "..".
bool is_safe_relative_path(const QString& name);
// A safe relative path of exactly one component (no '/').
bool is_plain_name(const QString& name);

}  // namespace name_validator_
