#pragma once
#include "sessions/seans.h"

namespace seans_as_file_ {

// A session whose FSI and documents are files on disk.
class seans_as_file : public seans_::seans {
public:
    // Loads the FSI at once; throws the load's text.
    seans_as_file(const QString& fsi_path, std::int32_t subdir, const QString& prev_queue,
                  seans_::queue_ptr first_queue);
    // Not loaded; never throws a load error.
    explicit seans_as_file(const seans_::seans_file_info& info);

    void load() override;
    void set_fsi_path(const QString& path) override;
};

}  // namespace seans_as_file_
