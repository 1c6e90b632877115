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
        return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
}

int wait_writable(int fd, int timeout_ms)
{
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    if (::poll(&p, 1, timeout_ms) < 0 && errno != EINTR)
        return errno;
    return 0;
}

int set_stream_liveness(int fd, int idle_s, int interval_s, int count, unsigned user_timeout_ms)
{
    const int on = 1;
    struct option {
        int level;
        int name;
        const void* value;
        socklen_t size;
    };
    const option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on},
        {IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s},
        {IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s},
        {IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms},
    };
    for (const option& o : options)
        if (::setsockopt(fd, o.level, o.name, o.value, o.size) != 0)
            return errno;
    return 0;
}

}  // namespace platform
