// An FSI that cannot be read, moved with the files of its session.
#include "io/output_seans_keeper.h"

#include <QFileInfo>

namespace output_seans_keeper_ {

using process_as_queue_::output_status;

// Files go first and the FSI last. Both kinds of move share one counter, and the push is done only
// when that counter covers every item.
output_status output_seans_keeper::push_unreadable(const QString& fsi_path,
                                                   const std::vector<QString>& files)
{
    std::lock_guard<std::mutex> guard(lock);
    return push_into_slot(fsi_path, false, [&](const QString& folder, std::int32_t& counter) {
        for (const QString& file : files)
            move_file(file, folder + QFileInfo(file).fileName(), counter, false);
        move_fsi_only(fsi_path, folder, counter);
        // The extra one is the FSI: three files give 4, so a counter left at 3 yields
        // output_not_done.
        const auto all = static_cast<std::int32_t>(files.size()) + 1;
        return counter == all ? process_as_queue_::output_done
                              : process_as_queue_::output_not_done;
    });
}

output_status output_seans_keeper::push_files(const QString& folder,
                                              const std::vector<QString>& names)
{
    std::lock_guard<std::mutex> guard(lock);
    const QString source = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return push_into_slot(source, false, [&](const QString& dest, std::int32_t& counter) {
        // Both members outlive a call; without this reset a failure from an earlier push would
        // still be set.
        journal.clear();
        journal_failed = false;
        for (const QString& file : names) {
            // A name that fails the check is not moved and marks the push, while the loop goes on
            // with the rest.
            if (stays_beneath(source, file, dest, file))
                move_file(source + file, dest + file, counter, false);
            else
                journal_failed = true;
        }
        return finish_diversion(process_as_queue_::output_done, source, dest, counter);
    });
}

}  // namespace output_seans_keeper_
