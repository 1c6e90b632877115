#pragma once
#include "core/message_keeper.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace process_as_queue_ {

// Brings a handler module's data library up to date from the manager's
// conveer_updates directory before the module starts: the old copy is moved aside
// under the first free numbered name, the new one is written beside it and renamed
// into place, stale numbered copies are deleted. Failures are logged, never thrown.
class handler_library_update {
public:
    // File operations the update goes through; each returns 0 or an errno value.
    // Tests replace them to make a move or the copy fail.
    class file_operations {
    public:
        virtual ~file_operations() = default;
        // Moves from over to (an existing file of that name is replaced) and syncs the
        // directory.
        virtual int move_replacing(const QString& from, const QString& to);
        // Writes a copy of source to a temporary file in target's directory and renames
        // it over target, so a module that has target mapped keeps its old inode.
        virtual int copy_replacing(const QString& source, const QString& target);
    };

    static constexpr int old_names = 100;
    static constexpr std::uint64_t rename_time_limit_ms = 5000;

    explicit handler_library_update(message_keeper_::message_keeper_ptr messages,
                                    std::shared_ptr<file_operations> files = nullptr,
                                    std::uint64_t time_limit_ms = rename_time_limit_ms);

    // What a run did, for the caller's own use.
    struct outcome {
        QString source;       // the library chosen by the executable's bitness
        int last_number = 0;  // the old-library number the rename loop ended at
        bool up_to_date = false;
        bool copied = false;
    };

    outcome run(const QString& executable, const QString& manager_directory,
                const QString& library_path, const QString& old_library_pattern) const;

    // Both regular files, of equal size and equal bytes.
    static bool same_dll_version(const QString& a, const QString& b);
    // The pattern's last "%1" replaced by n in three digits with leading zeros.
    static QString old_name(const QString& pattern, int n);
    static QString source_path(const QString& manager_directory, bool x64);

private:
    void warn(const QString& text) const;

    message_keeper_::message_keeper_ptr messages_;
    std::shared_ptr<file_operations> files_;
    std::uint64_t time_limit_ms_;
};

}  // namespace process_as_queue_
