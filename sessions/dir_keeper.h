#pragma once
#include "core/message_keeper.h"

#include <QDir>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace dir_keeper_ {

// One numbered subdirectory (slot) of a keeper.
struct subdir_record {
    std::int32_t capacity = 0;  // sessions the slot may hold before the keeper rotates
    std::int32_t used = 0;      // sessions placed and not yet released
    std::uint64_t tick = 0;     // when the slot last became current
    QString path;               // slot directory, ending in "/"
    QDir dir;
    bool known_empty = false;   // the collector found it empty; not listed again until it is current
};

// What a dir_keeper is made with.
struct dir_keeper_options {
    using clock_fn = std::function<std::uint64_t()>;

    QString path;
    bool archive_mode = false;       // collects abandoned slots
    std::uint32_t subdir_count = 0;  // 0 = flat, otherwise 10..65536 slots
    std::int32_t seans_per_subdir = 0;  // 10..9999
    bool replace_symbols = false;    // in the directory's name
    bool clear_at_start = false;     // archive mode only: empty the directory first
    clock_fn clock;                  // platform::tick_ms when empty
};

// Keeps one directory whose sessions are spread over numbered subdirectories
// "00000".."65535"; in archive mode also collects abandoned slots.
class dir_keeper {
public:
    using clock_fn = dir_keeper_options::clock_fn;

    // reserve() results that are not a slot index.
    static constexpr std::int32_t flat_slot = -1;       // no slots: the session goes into the directory itself
    static constexpr std::int32_t reserve_failed = -2;  // nothing reserved; slot_path is left as it was

    static constexpr std::uint32_t max_subdir_count = 65536;
    static constexpr std::uint32_t flat_subdir_count = 0xffffffffu;
    static constexpr std::uint64_t slot_period_ms = 60000;
    static constexpr std::uint64_t gc_period_ms = 10000;
    static constexpr std::uint64_t gc_idle_ms = 65000;

    // Throws a QString when the directory cannot be created.
    dir_keeper(message_keeper_::message_keeper_ptr messages, dir_keeper_options o);
    ~dir_keeper();
    dir_keeper(const dir_keeper&) = delete;
    dir_keeper& operator=(const dir_keeper&) = delete;

    // Slot index for one more session, its path (ending in "/") into slot_path;
    // flat_slot with the directory's path + "/" for a flat keeper; reserve_failed
    // after an exception (logged), slot_path unchanged.
    std::int32_t reserve(QString& slot_path);
    // As reserve, but never the slot index: while index is current, the next slot becomes
    // current. reserve_failed for a flat keeper.
    std::int32_t reserve_after(std::int32_t index, QString& slot_path);
    // One session left the slot; any index that names no slot (flat_slot, reserve_failed) does nothing.
    void release(std::int32_t index);
    // Counts one more session in slot index, where a session of an earlier run lies: the
    // slot is not collected until it is released. False for a flat keeper or no such slot.
    bool keep(std::int32_t index);

    // The managed directory, "/" separators, no trailing one (after any repair).
    const QString& get_path() const { return path; }
    bool is_flat() const { return flat; }
    bool is_archive_mode() const { return archive_mode; }
    std::uint32_t get_subdir_count() const { return subdir_count; }
    std::int32_t get_seans_per_subdir() const { return seans_per_subdir; }
    std::int32_t get_current() const;
    // Copies of the slot records (capacity, used, tick, path), index = slot number.
    std::vector<subdir_record> get_records() const;

    // "%1" as five decimal digits with leading zeros.
    static QString slot_name(std::int32_t index);
    // ":*?\"<>|" each replaced by its bracketed name ("[col]", ...).
    static QString replace_forbidden(const QString& text);
    // Every 16-bit unit outside 32..122 becomes "%" and four lower-case hex digits.
    static QString escape_name(const QString& text);

    // Removes a directory tree / only its contents. Symbolic links are unlinked,
    // never followed. Entries that cannot be deleted are left.
    void remove_dir(const QString& dir_path);
    void clear_dir(const QString& dir_path);

private:
    void create_root(bool replace_symbols);
    void add_record(std::int32_t index);
    std::int32_t reserve_locked(std::uint64_t now);
    std::int32_t rotate_locked(std::uint64_t now);
    void gc_if_due(std::uint64_t now);
    void collect_garbage(std::uint64_t now);
    QString absolute_root() const;

    message_keeper_::message_keeper_ptr messages;
    QDir root;
    bool archive_mode = false;
    std::uint32_t subdir_count = 0;
    QString path;
    std::int32_t seans_per_subdir = 0;
    std::int32_t current = 0;
    bool flat = false;
    mutable std::mutex lock;
    std::vector<subdir_record> records;
    std::uint64_t last_gc_tick = 0;
    clock_fn clock;
};

using dir_keeper_ptr = std::shared_ptr<dir_keeper>;

}  // namespace dir_keeper_
