/*
 * Wraps setsockopt and getsockopt for keep-alive and the receive buffer, turning the -1 and errno
 * convention into a returned error number with 0 for success.
 */
#include "platform/socket_options.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform {

namespace {

int set_int(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

}  // namespace

// Stops at the first option that fails and returns its error; the options set before it stay in
// force.
int set_keepalive(int fd, int idle_s, int interval_s, int count)
{
    if (int e = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1))
        return e;
    if (int e = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle_s))
        return e;
    if (int e = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval_s))
        return e;
    return set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, count);
}

int receive_buffer(int fd, int& bytes)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0)
        return errno;
    // The caller's variable is written on success only.
    bytes = value;
    return 0;
}

int set_receive_buffer(int fd, int bytes)
{
    return set_int(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

}  // namespace platform
