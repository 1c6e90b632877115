#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// Outcome of reading another process's memory.
enum class memory_read_status {
    ok,             // every byte read
    partial,        // fewer bytes than asked (retryable)
    bad_address,    // nothing readable at the address, EFAULT (retryable)
    access_denied,  // EPERM: not allowed to read that process
    no_process,     // ESRCH: the process has ended
    other           // any other error (EINVAL, ENOMEM, ...)
};

struct memory_read_result {
    memory_read_status status = memory_read_status::other;
    std::size_t copied = 0;  // bytes read
    int error_code = 0;      // errno value; EFAULT for a partial read, 0 on success

    bool ok() const { return status == memory_read_status::ok; }
    // A partial read and an invalid access are worth another attempt.
    bool retryable() const {
        return status == memory_read_status::partial ||
               status == memory_read_status::bad_address;
    }
};

// Reads size bytes at address in process pid into dst. Page protection is
// left as it is (it cannot be changed from outside on Linux).
memory_read_result read_process_memory(int pid, std::uint64_t address, void* dst,
                                       std::size_t size);

// Lets any process of ours read our memory (handler modules read the
// manager's buffers). Returns false when the system refused.
bool allow_memory_readers();

}  // namespace platform
