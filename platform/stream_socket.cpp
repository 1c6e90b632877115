/*
 * Works on raw TCP descriptors: connect_all opens a batch of IPv4 connections in parallel under
 * one deadline, write_gathered sends scattered pieces, and the rest query, set or end a single
 * socket. Sockets are non-blocking while connect_all waits and leave it blocking. write_gathered
 * counts on that, since it returns EAGAIN like any other error.
 */
#include "platform/stream_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace platform {

namespace {

std::int64_t now_ms()
{
    // The steady clock keeps deadlines unaffected by changes to the system time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int set_blocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return errno;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return ::fcntl(fd, F_SETFL, wanted) == 0 ? 0 : errno;
}

}  // namespace

// The size of fds sets the number of connections; its contents are overwritten, so it must not
// hold open descriptors. Address and port are in host byte order. On return, an entry of fds is
// open exactly when its result is 0.
void connect_all(std::uint32_t address, std::uint16_t port, int timeout_ms,
                 std::vector<int>& fds, std::vector<int>& results)
{
    results.assign(fds.size(), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    std::vector<pollfd> waiting;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fds[i] < 0) {
            results[i] = errno;
            continue;
        }
        if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            continue;
        // An interrupted connect goes on in the background like one in progress, so both are
        // waited for. index leads back to fds: if socket 1 of 0 to 2 connects at once, waiting[1]
        // belongs to fds[2].
        if (errno == EINPROGRESS || errno == EINTR) {
            waiting.push_back({fds[i], POLLOUT, 0});
            index.push_back(i);
            continue;
        }
        results[i] = errno;
    }
    const std::int64_t end = now_ms() + timeout_ms;
    std::size_t open = waiting.size();
    while (open > 0) {
        // The time left is worked out anew each round, so timeout_ms covers the whole batch and
        // not each wait.
        const std::int64_t left = end - now_ms();
        if (left <= 0)
            break;
        const int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
        if (n < 0 && errno != EINTR)
            break;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].fd < 0 || waiting[k].revents == 0)
                continue;
            // A finished attempt wakes poll whether it succeeded or not; SO_ERROR tells which,
            // with 0 for connected.
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                error = errno;
            results[index[k]] = error;
            // poll ignores entries with a negative descriptor, so a finished one drops out without
            // shifting the indexes.
            waiting[k].fd = -1;
            --open;
        }
    }
    for (std::size_t k = 0; k < waiting.size(); ++k)
        if (waiting[k].fd >= 0)
            results[index[k]] = ETIMEDOUT;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0)
            continue;
        if (results[i] == 0)
            results[i] = set_blocking(fds[i], true);
        if (results[i] != 0) {
            ::close(fds[i]);
            fds[i] = -1;
        }
    }
}

int set_send_buffer(int fd, int bytes)
{
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ? 0 : errno;
}

int send_buffer(int fd, int& bytes)
{
    socklen_t len = sizeof bytes;
    return ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &len) == 0 ? 0 : errno;
}

int unacknowledged(int fd, std::size_t& bytes)
{
    int n = 0;
    if (::ioctl(fd, SIOCOUTQ, &n) != 0)
        return errno;
    bytes = n < 0 ? 0 : static_cast<std::size_t>(n);
    return 0;
}

int write_gathered(int fd, const std::vector<out_piece>& pieces)
{
    std::vector<iovec> all;
    all.reserve(pieces.size());
    for (const out_piece& p : pieces)
        if (p.size > 0)
            all.push_back({const_cast<void*>(p.data), p.size});
    std::size_t first = 0;
    while (first < all.size()) {
        msghdr m{};
        m.msg_iov = &all[first];
        // The kernel rejects more than IOV_MAX pieces in one call; longer lists take several
        // rounds.
        m.msg_iovlen = std::min<std::size_t>(all.size() - first, IOV_MAX);
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE.
        const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // With pieces of 10 and 20 bytes and 15 sent, the first is passed over, 5 remain, and the
        // second now starts 5 bytes in with 15 to go.
        auto left = static_cast<std::size_t>(n);
        while (first < all.size() && left >= all[first].iov_len) {
            left -= all[first].iov_len;
            ++first;
        }
        if (left > 0) {
            all[first].iov_base = static_cast<char*>(all[first].iov_base) + left;
            all[first].iov_len -= left;
        }
    }
    return 0;
}

int connection_state(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0)
        return errno == EINTR ? 0 : errno;
    if (n == 0)
        return 0;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0)
        return error;
    if (p.revents & (POLLERR | POLLHUP))
        return ECONNRESET;
    // Reading is what reveals an orderly close, which shows as 0 bytes. Data that did arrive is
    // taken off the socket and dropped, so this suits connections whose input is not needed.
    char scratch[512];
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0)
        return ECONNRESET;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return errno;
    return 0;
}

bool readable_within(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR)
            continue;
        return n != 0;
    }
}

// Reading SO_ERROR also clears it, so the same error is reported once.
int pending_error(int fd)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return errno;
    return error;
}

// The descriptor stays open, so its number cannot be reused until close_socket.
void shutdown_socket(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void close_socket(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

void abort_socket(int fd)
{
    if (fd < 0)
        return;
    // Linger on with zero seconds makes close discard unsent data and reset the connection.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

}  // namespace platform
