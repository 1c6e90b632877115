#pragma once
// The exchange between two managers, each in a network namespace of its own, joined by a
// veth pair: A's input feeds a remote queue (no modules) whose sessions A offers; B takes
// them into its queue of the same name, the throughput phase's pipeline. Beside it the
// copy floor: the same files copied by plain TCP into files over a veth pair like it.
#include <cstddef>
#include <string>

namespace bench {

struct exchange_options {
    std::string build;
    std::string tmp;
    int amount = 4;    // B's handler modules
    int stall_s = 60;  // give up when nothing moved for this long
    int cap_s = 900;   // and in any case after this long
    int start_s = 60;  // manager start and handler connections
    bool keep = false;
};

// The clock starts when the files are put into A's input; an offering cycle with nothing
// to offer waits periodsend (5 s at least), so the first session comes late and the rates
// count from the first file at B.
struct exchange_run {
    bool done = false;
    double first = 0;      // the first file at B (its exchange directory, archive or output)
    double seconds = 0;    // the last session in B's output and none left in B's archive
    double emptied = 0;    // A's archive empty too (its deletions follow the acknowledgements)
    double rate = 0;       // sessions/s from first to seconds
    double steady = 0;     // sessions/s between 10 % and 90 % arrived in B's output
    double mib_per_s = 0;  // the sessions' bytes (FSIs and documents) at rate
    double peak_a_mb = 0;  // VmHWM of each manager at the end
    double peak_b_mb = 0;
    std::string note;
};

// count sessions of one document of size bytes from A to B; B answers offers with at
// most maxresiveseans sessions.
exchange_run run_exchange(const exchange_options& o, int count, std::size_t size, int maxresiveseans);

struct copy_run {
    bool done = false;
    double seconds = 0;    // from the connection until the receiver closed its last file
    double mib_per_s = 0;
    std::string note;
};

// The same files as run_exchange's copied from namespace a into files in namespace b.
copy_run run_copy_floor(const exchange_options& o, int count, std::size_t size);

}  // namespace bench
