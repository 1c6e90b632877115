// The floor for the network bench: takes one connection on 127.0.0.1:IN and copies its
// bytes to 127.0.0.1:OUT until the sender closes.   bench_relay IN OUT
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    auto address = [](const char* port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    };
    sockaddr_in in = address(argv[1]), out = address(argv[2]);
    const int listener = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(listener, 1) != 0)
        return 1;
    const int from = accept(listener, nullptr, nullptr), to = socket(AF_INET, SOCK_STREAM, 0);
    if (from < 0 || connect(to, reinterpret_cast<sockaddr*>(&out), sizeof out) != 0)
        return 1;
    static char buffer[1 << 16];
    for (ssize_t n; (n = read(from, buffer, sizeof buffer)) > 0;)
        for (ssize_t done = 0, w; done < n; done += w)
            if ((w = write(to, buffer + done, static_cast<size_t>(n - done))) <= 0)
                return 1;
    return 0;
}
