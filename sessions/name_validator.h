#pragma once
#include <QString>

#include <cstddef>

namespace name_validator_ {

// Not empty, not starting with '/', no NUL, and every '/'-separated
// component is non-empty and neither "." nor "..".
bool is_safe_relative_path(const QString& name);
// A safe relative path of exactly one component (no '/').
bool is_plain_name(const QString& name);
// The path with '\\' read as '/' and its empty components left out ("/a//b/" is "a/b");
// empty when nothing but separators remains.
QString without_empty_components(const QString& path);
// A name received from another system as UTF-8 bytes: valid UTF-8, a plain name, and
// nothing another system reads as a separator or a drive ('\\', "X:").
bool is_received_plain_name(const char* data, std::size_t size, QString& name);

}  // namespace name_validator_
