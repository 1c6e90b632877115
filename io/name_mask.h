#pragma once
#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <string>

// The input directory's file-name pattern (wildcards `*`, `?` and `[...]`), matched
// case-insensitively against names as the filesystem gives them (8-bit, UTF-8). Plain
// ASCII names against a pattern of ASCII letters, `*` and `?` are matched on their bytes;
// the rest as QDir matches them.
class name_mask {
public:
    explicit name_mask(const QString& mask);

    bool matches(const char* name, std::size_t size) const;
    bool matches(const std::string& name) const { return matches(name.data(), name.size()); }

private:
    bool matches_bytes(const char* name, std::size_t size) const;

    std::string bytes_;  // the pattern, lower case; empty when only the slow path applies
    bool by_bytes_ = false;
    QRegularExpression expression_;
};
