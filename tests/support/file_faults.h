#pragma once
// Faults of the file layer for one test scope: set on construction, cleared on
// destruction (also when an assertion ends the test early).
#include "platform/file_ops.h"

#include <initializer_list>
#include <vector>

class scoped_file_faults {
public:
    scoped_file_faults() { platform::clear_file_faults(); }
    scoped_file_faults(std::initializer_list<platform::file_fault> faults)
    {
        platform::clear_file_faults();
        for (const platform::file_fault& f : faults)
            platform::add_file_fault(f);
    }
    explicit scoped_file_faults(const std::vector<platform::file_fault>& faults)
    {
        platform::clear_file_faults();
        for (const platform::file_fault& f : faults)
            platform::add_file_fault(f);
    }
    ~scoped_file_faults() { platform::clear_file_faults(); }
    scoped_file_faults(const scoped_file_faults&) = delete;
    scoped_file_faults& operator=(const scoped_file_faults&) = delete;

    int failed() const { return platform::failed_file_calls(); }
};
