#pragma once
// The soak's conservation check: where every session put in lies at the end, found by
// its FSI and its document in every directory of the root (the stage, the input, the
// archive slots, the output and each error directory) and in Archiv.xml.
#include "bench/bench_manager.h"

#include <map>
#include <string>
#include <vector>

namespace bench {

struct soak_census {
    int sessions = 0;          // put in (or staged to be)
    int delivered = 0;         // once, in the output, FSI and document byte-identical
    int damaged = 0;           // once, in the output, a file differing
    int in_errors = 0;         // once, in an error directory, with its document
    std::map<std::string, int> by_error_dir;
    int waiting_listed = 0;    // once, in an archive slot, listed in Archiv.xml
    int waiting_unlisted = 0;  // once, in an archive slot, not listed
    int not_taken = 0;         // still in the stage or the input directory
    int incomplete = 0;        // once, but its document missing beside the FSI
    int lost = 0;              // FSI found nowhere
    int duplicated = 0;        // FSI found in two places (an unlisted archive copy aside)
    int left_in_archive = 0;   // out of the pipeline once, an unlisted copy left in the archive
    int stray_documents = 0;   // documents lying where their session's FSI is not
    int other_files = 0;       // files of neither kind (Archiv.xml aside)
    std::vector<std::string> faults;  // one line per session in fault (the first ones)
};

// Takes the census of sessions prefix000000 .. prefix<count-1> under the root.
soak_census take_soak_census(const bench_root& root, const std::string& prefix, int count);

}  // namespace bench
