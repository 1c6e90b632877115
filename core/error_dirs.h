#pragma once
#include <cstddef>

namespace process_as_queue_ {

// Places of the error directories in special_outputs: the fixed ones in this
// order, then one per queue (E_OwnQueue + queue index).
enum error_dir : std::size_t {
    E_Integrity = 0,  // a file of the session is missing
    E_Copy = 1,       // a copy or a removal failed
    E_MaxPut = 2,     // returned by modules too often
    E_ForceDir = 3,   // a rule's subdirectory could not be made
    E_XML = 4,        // the FSI is faulty
    E_Separator = 5,  // no usable route or return code
    E_FirstQueue = 6, // an Archiv.xml entry without a queue
    E_OwnQueue = 7,
};

constexpr std::size_t fixed_error_dir_count = E_OwnQueue;

// Directory names of the fixed error directories, by place.
constexpr const char* fixed_error_dir_names[fixed_error_dir_count] = {
    "E_Integrity", "E_Copy", "E_MaxPut", "E_ForceDir", "E_XML", "E_Separator", "E_FirstQueue"};

constexpr std::size_t own_error_dir(std::size_t queue_index) { return E_OwnQueue + queue_index; }

}  // namespace process_as_queue_
