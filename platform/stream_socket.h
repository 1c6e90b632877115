#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// One piece of a gathered write.
struct out_piece {
    const void* data = nullptr;
    std::size_t size = 0;
};

// Connects one IPv4 TCP socket to address:port (host byte order) for each entry of fds at
// once, all within timeout_ms. fds[i] gets a connected blocking socket or -1, results[i]
// 0 or the errno value (ETIMEDOUT when the deadline passed).
void connect_all(std::uint32_t address, std::uint16_t port, int timeout_ms,
                 std::vector<int>& fds, std::vector<int>& results);

// SO_SNDBUF: requests bytes; send_buffer reads what the system granted. 0 or errno.
int set_send_buffer(int fd, int bytes);
int send_buffer(int fd, int& bytes);

// Bytes written to the socket that the peer has not acknowledged yet (SIOCOUTQ).
int unacknowledged(int fd, std::size_t& bytes);

// Writes every piece in order on a blocking stream socket, without SIGPIPE. 0 or errno.
int write_gathered(int fd, const std::vector<out_piece>& pieces);

// Waits up to timeout_ms for news of a connection that is never read from: 0 while it
// stands, otherwise the pending socket error, or ECONNRESET when the peer closed it.
int connection_state(int fd, int timeout_ms);

// Waits up to timeout_ms for something to read on the socket (data, its end or an
// error); false when nothing came.
bool readable_within(int fd, int timeout_ms);

// The socket's pending error (SO_ERROR, which it clears), or 0.
int pending_error(int fd);

// Ends blocked calls on the socket; the descriptor stays open.
void shutdown_socket(int fd);
void close_socket(int fd);
// Closes with a reset: what is still queued for sending is dropped, not sent.
void abort_socket(int fd);

}  // namespace platform
