#pragma once

namespace platform {

// TCP keep-alive of a connected socket: on, first probe after idle_s seconds of silence,
// then every interval_s seconds, count probes. 0 or the errno value.
int set_keepalive(int fd, int idle_s, int interval_s, int count);

}  // namespace platform
