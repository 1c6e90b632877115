#pragma once
#include <cstddef>

namespace platform {

// One non-blocking send on a stream socket, without SIGPIPE; more holds back a
// partial segment for the data that follows. The bytes taken go to sent.
// 0, EAGAIN when the socket's buffer is full, or another errno value.
int send_some(int fd, const void* data, std::size_t size, bool more, std::size_t& sent);

// Waits up to timeout_ms until the socket can take data or has an error.
// 0 (ready or timed out) or the errno value.
int wait_writable(int fd, int timeout_ms);

// How long sent data may stay unacknowledged before the connection breaks, in ms.
// 0 or the errno value.
int set_user_timeout(int fd, unsigned timeout_ms);

}  // namespace platform
