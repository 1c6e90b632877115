#pragma once

namespace platform {

// TCP keep-alive of a connected socket: on, first probe after idle_s seconds of silence,
// then every interval_s seconds, count probes. 0 or the errno value.
int set_keepalive(int fd, int idle_s, int interval_s, int count);

// SO_RCVBUF as the system reports it (twice what the caller may use). 0 or the errno value.
int receive_buffer(int fd, int& bytes);
// Requests a receive buffer of bytes. 0 or the errno value.
int set_receive_buffer(int fd, int bytes);

}  // namespace platform
