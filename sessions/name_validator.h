#pragma once
#include <QString>

namespace name_validator_ {

// Not empty, not starting with '/', no NUL, and every '/'-separated
// component is non-empty and neither "." nor "..".
bool is_safe_relative_path(const QString& name);
// A safe relative path of exactly one component (no '/').
bool is_plain_name(const QString& name);
// The path with '\\' read as '/' and its empty components left out ("/a//b/" is "a/b");
// empty when nothing but separators remains.
QString without_empty_components(const QString& path);

}  // namespace name_validator_
