// The floor: the file work the pipeline does for every session, done here on one
// thread with nothing around it. For each FSI of the input folder: parse it and
// move its files into an archive folder; parse again and copy them into an output
// folder; parse again and delete the archive copies. The clock starts when the first
// prepared file is moved into the input folder, as the pipeline's does.
//
//   bench_floor --sessions N --dir DIR [--threads T] [--synced 1]
//       prints "sessions=N failed=F seconds=S rate=R cpu_us=C" (C: CPU per session); --synced writes the prepared
//       sessions to disk before the clock starts (else they are fresh in the page cache)
//
// The copy floor of the exchange: the bytes of every file of a folder over C plain TCP
// connections (default 1, one thread each) into files of another folder (each file: u16
// name length, name, u64 size, data), read and written in 1 MiB pieces.
//   bench_floor --copy-receive PORT --dir DIR --files N [--connections C]
//       takes C connections on 0.0.0.0:PORT and writes their files into DIR; prints
//       "files=N bytes=B seconds=S rate=R" (MiB/s, from the first connection to the last file closed)
//   bench_floor --copy-send ADDRESS --port PORT --dir DIR [--connections C]
//       sends the files of DIR, each connection its share: documents first, FSIs last
#include "bench/bench_session.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const doc_list = "/IE/content_IE/document/@doc_id[ (../body/@size!='0') and (../body/@external='1')]";
constexpr int archive_per_folder = 300;
constexpr int output_per_folder = 1000;

struct floor_paths {
    std::string in, archive, out;
};

// Document file names the FSI lists; false when it cannot be parsed.
bool listed_files(const std::string& fsi, const pugi::xpath_query& docs,
                  const pugi::xpath_query& file_name, std::vector<std::string>& names)
{
    pugi::xml_document doc;
    if (!doc.load_file(fsi.c_str()))
        return false;
    names.clear();
    for (const pugi::xpath_node& id : docs.evaluate_node_set(doc)) {
        const pugi::xpath_node_set found = file_name.evaluate_node_set(id.parent());
        if (!found.empty())
            names.emplace_back(found.first().attribute().value());
    }
    return true;
}

// The numbered folder of index; made at the first index of a folder or of a thread's share.
std::string numbered(const std::string& base, int index, int per_folder, bool first)
{
    char folder[16];
    std::snprintf(folder, sizeof folder, "%05d", index / per_folder);
    const std::string path = base + "/" + folder;
    if (first || index % per_folder == 0)
        fs::create_directories(path);
    return path;
}

// One session through the three steps; false on a failure.
bool one_session(const floor_paths& at, const std::string& fsi_name, int index, bool first,
                 const pugi::xpath_query& docs, const pugi::xpath_query& file_name)
{
    std::vector<std::string> names;
    if (!listed_files(at.in + "/" + fsi_name, docs, file_name, names))
        return false;
    const std::string slot = numbered(at.archive, index, archive_per_folder, first);
    for (const std::string& name : names)
        fs::rename(at.in + "/" + name, slot + "/" + name);
    fs::rename(at.in + "/" + fsi_name, slot + "/" + fsi_name);

    if (!listed_files(slot + "/" + fsi_name, docs, file_name, names))
        return false;
    const std::string target = numbered(at.out, index, output_per_folder, first);
    for (const std::string& name : names)
        fs::copy_file(slot + "/" + name, target + "/" + name, fs::copy_options::overwrite_existing);
    fs::copy_file(slot + "/" + fsi_name, target + "/" + fsi_name, fs::copy_options::overwrite_existing);

    if (!listed_files(slot + "/" + fsi_name, docs, file_name, names))
        return false;
    for (const std::string& name : names)
        fs::remove(slot + "/" + name);
    fs::remove(slot + "/" + fsi_name);
    return true;
}

// Sessions [begin, end) of the listing on one thread; returns the failures.
int run_share(const floor_paths& at, const std::vector<std::string>& fsis, std::size_t begin, std::size_t end)
{
    const pugi::xpath_query docs(doc_list);
    const pugi::xpath_query file_name("body/@filename");
    int failed = 0;
    for (std::size_t i = begin; i < end; ++i) {
        try {
            if (!one_session(at, fsis[i], static_cast<int>(i), i == begin, docs, file_name))
                ++failed;
        } catch (const fs::filesystem_error& e) {
            std::fprintf(stderr, "bench_floor: %s\n", e.what());
            ++failed;
        }
    }
    return failed;
}

double cpu_seconds()
{
    rusage use {};
    getrusage(RUSAGE_SELF, &use);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(use.ru_utime) + secs(use.ru_stime);
}

// ---- the copy floor ----

constexpr std::size_t piece_size = 1u << 20;

bool write_all(int fd, const char* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = write(fd, data, n);
        if (k <= 0)
            return false;
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Reads exactly n bytes; false at the end of the stream or on an error.
bool read_all(int fd, char* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = read(fd, data, n);
        if (k <= 0)
            return false;
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool send_file(int sock, const std::string& dir, const std::string& name, std::vector<char>& piece)
{
    const int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::uint64_t size = fs::file_size(dir + "/" + name);
    char head[2 + 255 + 8];
    const std::size_t n = std::min<std::size_t>(name.size(), 255);
    head[0] = static_cast<char>(n & 0xff);
    head[1] = static_cast<char>(n >> 8);
    std::memcpy(head + 2, name.data(), n);
    for (int i = 0; i < 8; ++i)
        head[2 + n + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xff);
    bool ok = write_all(sock, head, 2 + n + 8);
    for (std::uint64_t left = size; ok && left > 0;) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        ok = read_all(fd, piece.data(), k) && write_all(sock, piece.data(), k);
        left -= k;
    }
    close(fd);
    return ok;
}

int connect_to(const sockaddr_in& to)
{
    for (int i = 0; i < 1000; ++i) {  // the receiver may still be starting
        const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            return sock;
        close(sock);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Every connection takes its share of the documents, then its share of the FSIs.
int copy_send(const std::string& address, int port, const std::string& dir, int connections)
{
    std::vector<std::string> docs, fsis;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const bool fsi = name.size() > 8 && name.compare(name.size() - 8, 8, ".fsi.xml") == 0;
        (fsi ? fsis : docs).push_back(name);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return 1;
    std::vector<int> results(static_cast<std::size_t>(connections), 0);
    std::vector<std::thread> senders;
    for (int k = 0; k < connections; ++k)
        senders.emplace_back([&, k] {
            const int sock = connect_to(to);
            if (sock < 0) {
                std::fprintf(stderr, "bench_floor: cannot connect to %s:%d\n", address.c_str(), port);
                results[static_cast<std::size_t>(k)] = 1;
                return;
            }
            std::vector<char> piece(piece_size);
            bool ok = true;
            for (const std::vector<std::string>* list : {&docs, &fsis})
                for (std::size_t i = static_cast<std::size_t>(k); ok && i < list->size();
                     i += static_cast<std::size_t>(connections))
                    ok = send_file(sock, dir, (*list)[i], piece);
            close(sock);
            results[static_cast<std::size_t>(k)] = ok ? 0 : 2;
        });
    int result = 0;
    for (std::size_t k = 0; k < senders.size(); ++k) {
        senders[k].join();
        result = std::max(result, results[k]);
    }
    return result;
}

// Reads one file of the stream into dir; false at the end of the stream.
bool receive_file(int sock, const std::string& dir, std::vector<char>& piece, std::uint64_t& bytes)
{
    unsigned char length[2];
    if (!read_all(sock, reinterpret_cast<char*>(length), 2))
        return false;
    std::string name(static_cast<std::size_t>(length[0] | (length[1] << 8)), '\0');
    unsigned char size_bytes[8];
    if (!read_all(sock, name.data(), name.size()) || !read_all(sock, reinterpret_cast<char*>(size_bytes), 8) ||
        name.find('/') != std::string::npos || name.empty() || name[0] == '.')
        return false;
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i)
        size = (size << 8) | size_bytes[i];
    const int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (std::uint64_t left = size; ok && left > 0;) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        ok = read_all(sock, piece.data(), k) && write_all(fd, piece.data(), k);
        left -= k;
    }
    close(fd);
    bytes += size;
    return ok;
}

int copy_receive(int port, const std::string& dir, int expected, int connections)
{
    fs::create_directories(dir);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, connections) != 0) {
        std::fprintf(stderr, "bench_floor: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::vector<int> socks;
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < connections; ++k) {
        const int sock = accept(listener, nullptr, nullptr);
        if (sock < 0)
            break;
        if (socks.empty())
            start = std::chrono::steady_clock::now();
        socks.push_back(sock);
    }
    close(listener);
    std::vector<std::uint64_t> bytes(socks.size(), 0);
    std::vector<int> files(socks.size(), 0);
    std::vector<std::thread> receivers;
    for (std::size_t k = 0; k < socks.size(); ++k)
        receivers.emplace_back([&, k] {
            std::vector<char> piece(piece_size);
            while (receive_file(socks[k], dir, piece, bytes[k]))
                ++files[k];
            close(socks[k]);
        });
    std::uint64_t all_bytes = 0;
    int all_files = 0;
    for (std::size_t k = 0; k < receivers.size(); ++k) {
        receivers[k].join();
        all_bytes += bytes[k];
        all_files += files[k];
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("files=%d bytes=%llu seconds=%.6f rate=%.3f\n", all_files, static_cast<unsigned long long>(all_bytes),
                seconds, seconds > 0 ? static_cast<double>(all_bytes) / (1u << 20) / seconds : 0.0);
    return all_files == expected ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && (!std::strcmp(argv[1], "--copy-send") || !std::strcmp(argv[1], "--copy-receive"))) {
        std::string dir, address = argv[2];
        const bool send = !std::strcmp(argv[1], "--copy-send");
        int port = send ? 0 : std::atoi(argv[2]), files = 0, connections = 1;
        for (int i = 3; i + 1 < argc; i += 2) {
            if (!std::strcmp(argv[i], "--dir"))
                dir = argv[i + 1];
            else if (!std::strcmp(argv[i], "--connections"))
                connections = std::atoi(argv[i + 1]);
            else if (!std::strcmp(argv[i], "--port"))
                port = std::atoi(argv[i + 1]);
            else if (!std::strcmp(argv[i], "--files"))
                files = std::atoi(argv[i + 1]);
        }
        if (dir.empty() || port <= 0 || connections < 1) {
            std::fprintf(stderr, "usage: bench_floor --copy-send ADDRESS --port PORT --dir DIR [--connections C]\n"
                                 "       bench_floor --copy-receive PORT --dir DIR --files N [--connections C]\n");
            return 1;
        }
        return send ? copy_send(address, port, dir, connections) : copy_receive(port, dir, files, connections);
    }

    int sessions = 20000;
    int threads = 1;
    bool synced = false;
    std::string dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--sessions"))
            sessions = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--threads"))
            threads = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--synced"))
            synced = std::atoi(argv[i + 1]) != 0;
        else if (!std::strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
    }
    if (dir.empty() || sessions < 1 || threads < 1) {
        std::fprintf(stderr, "usage: bench_floor --sessions N --dir DIR [--threads T] [--synced 1]\n");
        return 1;
    }
    const floor_paths at{dir + "/in", dir + "/archive", dir + "/out"};
    const std::string stage = dir + "/stage";
    fs::remove_all(dir);
    bench::write_sessions(stage, "f", 0, sessions);
    fs::create_directories(at.in);
    fs::create_directories(at.archive);
    fs::create_directories(at.out);
    if (synced)
        ::sync();

    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    std::vector<std::string> staged;
    for (const auto& entry : fs::directory_iterator(stage))
        staged.push_back(entry.path().filename().string());
    // Documents first, then the FSIs, as a producer puts them in.
    for (int pass = 0; pass < 2; ++pass)
        for (const std::string& name : staged) {
            const bool fsi = name.size() > 8 && name.compare(name.size() - 8, 8, ".fsi.xml") == 0;
            if (fsi == (pass == 1))
                fs::rename(stage + "/" + name, at.in + "/" + name);
        }
    std::vector<std::string> fsis;
    for (const auto& entry : fs::directory_iterator(at.in)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".fsi.xml") == 0)
            fsis.push_back(name);
    }
    int failed = 0;
    if (threads == 1) {
        failed = run_share(at, fsis, 0, fsis.size());
    } else {
        std::vector<std::thread> pool;
        std::vector<int> fails(static_cast<std::size_t>(threads), 0);
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const std::size_t n = fsis.size(), k = static_cast<std::size_t>(t);
                fails[k] = run_share(at, fsis, n * k / threads, n * (k + 1) / threads);
            });
        for (std::thread& t : pool)
            t.join();
        for (int f : fails)
            failed += f;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;

    std::printf("sessions=%zu failed=%d seconds=%.6f rate=%.3f cpu_us=%.1f\n", fsis.size(), failed, seconds,
                seconds > 0 ? static_cast<double>(fsis.size() - failed) / seconds : 0.0,
                fsis.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(fsis.size()));
    fs::remove_all(dir);
    return failed ? 2 : 0;
}
