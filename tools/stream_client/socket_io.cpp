/*
 * Wraps IPv4 stream sockets for blocking use: parsing and printing endpoints, connecting with a
 * time limit, listening, sending whole buffers and waiting for the peer to close. Failures come
 * back as a return value, with a text built from errno where the caller passes a string for it.
 * Descriptors returned by connect_to and listen_on belong to the caller, and on failure these
 * functions close what they opened.
 */
#include "tools/stream_client/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace socket_io {

namespace {

constexpr int connect_timeout_ms = 5000;

// Changes only O_NONBLOCK and keeps the descriptor's other status flags.
bool set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Reads errno, so call it before close or anything else that may overwrite the value.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool parse_endpoint(const std::string& host, const std::string& port, sockaddr_in& endpoint,
                    std::string& error) {
    endpoint = sockaddr_in{};
    endpoint.sin_family = AF_INET;
    // inet_pton does no name lookup, so a host name such as localhost is refused.
    if (::inet_pton(AF_INET, host.c_str(), &endpoint.sin_addr) != 1) {
        error = "not a dotted IPv4 address: " + host;
        return false;
    }
    unsigned long value = 0;
    // At most five digits keep value at 99999 or less, so the sum cannot overflow and the range
    // test below suffices. Port 0 passes, which listen_on relies on to get a free port.
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value > 65535) {
        error = "not a port: " + port;
        return false;
    }
    endpoint.sin_port = htons(static_cast<std::uint16_t>(value));
    return true;
}

std::string endpoint_text(const sockaddr_in& endpoint) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

// Starts the connect on a non-blocking socket, because a blocking connect could not be limited to
// connect_timeout_ms.
int connect_to(const sockaddr_in& endpoint, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno_text("socket");
        return -1;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, connect_timeout_ms);
        // A poll that times out does not set errno, so it is set here for the shared error path.
        if (rc == 0) {
            errno = ETIMEDOUT;
            rc = -1;
        } else if (rc > 0) {
            // The socket also becomes ready when the connect has failed; only SO_ERROR tells the
            // two apart. Copying it to errno lets the error text name the real cause.
            int so_error = 0;
            socklen_t len = sizeof so_error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
            errno = so_error;
            rc = so_error == 0 ? 0 : -1;
        }
    }
    // The caller gets a blocking socket, as write_all would treat EAGAIN from a non-blocking one
    // as a failure.
    if (rc != 0 || !set_blocking(fd, true)) {
        error = errno_text(("connect to " + endpoint_text(endpoint)).c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

int listen_on(const sockaddr_in& endpoint, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a restarted listener bind while old connections on the port are still in
    // TIME_WAIT.
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
        ::listen(fd, 64) != 0) {
        // The text is built before close, which could change errno.
        error = errno_text(("listen on " + endpoint_text(endpoint)).c_str());
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Meant for a bound socket, where it yields the port the kernel picked if 0 was asked for.
std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Returns true at once for size 0. On failure part of the data may already have been sent, and the
// caller is not told how much.
bool write_all(int fd, const char* data, std::size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = errno_text("write");
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Works towards a fixed deadline, so incoming data does not prolong the wait. An ms of 0 or less
// returns open without looking at the socket, and so does a failing poll.
peer_state wait_peer_close(int fd, int ms) {
    const std::int64_t end = now_ms() + ms;
    char buf[65536];
    while (true) {
        const std::int64_t left = end - now_ms();
        if (left <= 0) return peer_state::open;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return peer_state::open;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return peer_state::eof;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return peer_state::reset;
    }
}

// The return after the switch covers values outside the enumerators.
const char* state_text(peer_state state) {
    switch (state) {
    case peer_state::eof: return "eof";
    case peer_state::reset: return "rst";
    case peer_state::open: return "open";
    }
    return "open";
}

// Uses the monotonic clock, so setting the system time does not disturb deadlines. The result is
// good for differences only, not as a time of day.
std::int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace socket_io
