#pragma once
// Plain blocking TCP over IPv4 for the stream tool.
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace socket_io {

// Dotted-quad address and decimal port (at most 65535); false with the reason.
bool parse_endpoint(const std::string& host, const std::string& port, sockaddr_in& endpoint,
                    std::string& error);

std::string endpoint_text(const sockaddr_in& endpoint);

// A connected socket (5 s connect time-out), or -1 with the reason.
int connect_to(const sockaddr_in& endpoint, std::string& error);

// A listening socket, or -1 with the reason; port 0 takes a free one.
int listen_on(const sockaddr_in& endpoint, std::string& error);
std::uint16_t local_port(int fd);

// Writes everything, repeating short writes; false with the reason.
bool write_all(int fd, const char* data, std::size_t size, std::string& error);

enum class peer_state { eof, reset, open };

// Reads and discards until the peer closes, resets, or ms have passed.
peer_state wait_peer_close(int fd, int ms);

const char* state_text(peer_state state);

std::int64_t now_ms();

}  // namespace socket_io
