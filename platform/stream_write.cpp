/*
 * Sends without blocking: send_some hands over what fits now, and after EAGAIN a caller can sleep
 * in wait_writable before sending the rest.
 */
#include "platform/stream_write.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

int send_some(int fd, const void* data, std::size_t size, bool more, std::size_t& sent)
{
    sent = 0;
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    for (;;) {
        const ssize_t n = ::send(fd, data, size, flags);
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno == EINTR)
            continue;
        // Both names for a full buffer come back as EAGAIN, so callers test one value.
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

int wait_writable(int fd, int timeout_ms)
{
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    // An interrupted wait returns 0 early, so the next send may still give EAGAIN.
    if (::poll(&p, 1, timeout_ms) < 0 && errno != EINTR)
        return errno;
    return 0;
}

int set_user_timeout(int fd, unsigned timeout_ms)
{
    return ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof timeout_ms) == 0 ? 0
                                                                                              : errno;
}

}  // namespace platform
