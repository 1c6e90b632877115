/*
 * Copies bytes out of another process with process_vm_readv and sorts the outcome into a
 * memory_read_status. The kernel applies its ptrace access check to the reader, and
 * allow_memory_readers relaxes that on the side being read.
 */
#include "platform/process_memory.h"

#include <cerrno>
#include <sys/prctl.h>
#include <sys/uio.h>

namespace platform {

namespace {

memory_read_status status_of(int err) {
    switch (err) {
    case EFAULT: return memory_read_status::bad_address;
    case EPERM: return memory_read_status::access_denied;
    case ESRCH: return memory_read_status::no_process;
    default: return memory_read_status::other;
    }
}

}  // namespace

memory_read_result read_process_memory(int pid, std::uint64_t address, void* dst,
                                       std::size_t size) {
    memory_read_result r;
    // A read of nothing succeeds before pid and dst are looked at.
    if (size == 0) {
        r.status = memory_read_status::ok;
        return r;
    }
    if (pid <= 0 || dst == nullptr) {
        r.status = memory_read_status::other;
        r.error_code = EINVAL;
        return r;
    }
    iovec local{dst, size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    const ssize_t n = process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
    if (n < 0) {
        r.error_code = errno;
        r.status = status_of(r.error_code);
        return r;
    }
    // A short copy is no error to the kernel: 1024 of 4096 bytes gives partial, with EFAULT set by
    // hand and the first 1024 bytes of dst filled.
    r.copied = static_cast<std::size_t>(n);
    if (r.copied == size) {
        r.status = memory_read_status::ok;
    } else {
        r.status = memory_read_status::partial;
        r.error_code = EFAULT;
    }
    return r;
}

bool allow_memory_readers() {
    // This option belongs to the Yama module; a kernel without it also gives false.
    return prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0) == 0;
}

}  // namespace platform
