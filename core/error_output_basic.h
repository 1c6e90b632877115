#pragma once
#include "core/net_seans_sender_basic.h"
#include "core/seans_fwd.h"

#include <QString>

#include <memory>
#include <vector>

namespace process_as_queue_ {

// An error directory as the archive and the queues see it: takes whole sessions.
class error_output_basic {
public:
    virtual ~error_output_basic() = default;
    // Moves everything the session has into the directory.
    virtual output_status push_seans(const seans_::seans_ptr& s) = 0;
    // Moves a file session given by its FSI path.
    virtual output_status push_seans(const QString& fsi_path) = 0;
    // Moves an FSI that cannot be read together with the given files of its session
    // (paths) into one place of the directory; done when every one of them was moved.
    virtual output_status push_unreadable(const QString& fsi_path,
                                          const std::vector<QString>& files) = 0;
    // Moves files that belong to no session (names relative to folder, kept as they are)
    // into one place of the directory; done when every one of them was moved.
    virtual output_status push_files(const QString& folder, const std::vector<QString>& names) = 0;
};

using error_output_ptr = std::shared_ptr<error_output_basic>;
// Indexed by error_dir.
using error_output_list = std::vector<error_output_ptr>;

}  // namespace process_as_queue_
