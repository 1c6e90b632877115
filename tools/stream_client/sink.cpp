/*
 * Accepts TCP connections and, depending on the mode, reads length-prefixed session frames from
 * them, leaves them unread or closes them early. A single poll loop serves the stop signals, the
 * listener and the connections in turn, so the counters and the connection list are shared without
 * locks. Received bytes gather in a connection's buffer until measure_frame can tell the frame's
 * length and that much has arrived; the frame is then delivered and cut off the front. parse_mode
 * turns the mode text into the options that run works from.
 */
#include "tools/stream_client/sink.h"

#include "tools/stream_client/frame.h"
#include "tools/stream_client/socket_io.h"

#include <pugixml.hpp>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <vector>

namespace sink {

namespace {

// Describes the frame at the front of a connection's buffer. sizes and names run in parallel, one
// entry per listed document, in the order in which the contents follow the FSI.
struct pending_frame {
    std::uint64_t total = 0;  // 0 while the frame's length is not known yet
    std::uint32_t fsi_size = 0;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> names;
    std::string uie;
};

// buffer starts at a frame boundary and holds only undelivered bytes, while received counts what
// was read since the connect and never shrinks. fd stays open for as long as the entry is in the
// list; whoever removes the entry closes it.
struct connection {
    int fd = -1;
    std::string peer;
    std::string buffer;
    std::uint64_t received = 0;
    pending_frame frame;
};

// Flushes after every line because stdout is fully buffered when it is a pipe or a file, and a
// reader there would otherwise see the reports late.
void say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// In the other two modes, stop_reading and refuse, no bytes are ever taken from a connection.
bool reading_mode(sink_mode mode) {
    return mode == sink_mode::parse || mode == sink_mode::echo_byte || mode == sink_mode::close_after;
}

// Works out the frame's full length once its FSI is in; false with the reason.
bool measure_frame(const std::string& buffer, pending_frame& frame, std::string& error) {
    // Reads the four-byte length field, so the caller must have at least four bytes in the buffer.
    const std::uint32_t n = stream_frame::read_length_field(buffer.data());
    // Checked before waiting for the FSI, so that an oversized announcement ends the connection
    // instead of letting its buffer grow.
    if (n >= stream_frame::size_limit) {
        error = "FSI length " + std::to_string(n);
        return false;
    }
    // Success with total still 0 tells take_frames to wait for more bytes.
    if (buffer.size() < 4 + static_cast<std::uint64_t>(n)) return true;
    pugi::xml_document fsi;
    if (!stream_frame::parse_fsi(buffer.substr(4, n), fsi, error)) return false;
    frame = pending_frame{};
    frame.fsi_size = n;
    frame.uie = stream_frame::uie(fsi);
    // For an FSI of 100 bytes and documents of 10 and 20 bytes the total becomes 4 + 100 + 10 + 20
    // = 134.
    std::uint64_t total = 4 + static_cast<std::uint64_t>(n);
    for (const stream_frame::listed_doc& doc : stream_frame::list_documents(fsi)) {
        std::uint64_t size = 0;
        if (!doc.has_size || !stream_frame::read_size(doc.size_text, size)) {
            error = "document " + doc.id + " size '" + doc.size_text + "'";
            return false;
        }
        // Numbered from 1 over all documents, so if only the third name is rejected by
        // safe_relative, its file is called doc_3.
        const std::size_t index = frame.sizes.size() + 1;
        frame.sizes.push_back(size);
        frame.names.push_back(stream_frame::safe_relative(doc.filename)
                                  ? doc.filename
                                  : "doc_" + std::to_string(index));
        total += size;
    }
    frame.total = total;
    return true;
}

// Creates the parent directories for each file, since a document name may contain directories
// itself. The result in ec is not looked at: if the directory is missing, opening the stream fails
// and the check after the write reports it.
void write_bytes(const std::filesystem::path& path, const char* data, std::size_t size) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    if (!out) std::fprintf(stderr, "stream_client: cannot write %s\n", path.c_str());
}

}  // namespace

// Leaves options untouched when it returns false, because both error paths return before anything
// is assigned.
bool parse_mode(const std::string& text, sink_options& options, std::string& error) {
    const std::string close_prefix = "close-after=";
    if (text == "parse") options.mode = sink_mode::parse;
    else if (text == "echo-byte") options.mode = sink_mode::echo_byte;
    else if (text == "stop-reading") options.mode = sink_mode::stop_reading;
    else if (text == "refuse") options.mode = sink_mode::refuse;
    else if (text.compare(0, close_prefix.size(), close_prefix) == 0) {
        const std::string k = text.substr(close_prefix.size());
        // Eighteen digits are below 2^64, so stoull cannot throw for being out of range, and the
        // digit check rules out signs and spaces.
        if (k.empty() || k.size() > 18 || k.find_first_not_of("0123456789") != std::string::npos) {
            error = "bad byte count in " + text;
            return false;
        }
        options.mode = sink_mode::close_after;
        options.close_after = std::stoull(k);
    } else {
        error = "unknown sink mode: " + text;
        return false;
    }
    return true;
}

namespace {

// State of one run. It refers to the caller's options, which must outlive it, and owns the
// descriptors in connections. A std::list is used because loop keeps iterators while other entries
// are being erased.
struct sink_run {
    const sink_options& options;
    std::list<connection> connections;
    std::uint64_t sessions = 0;
    std::uint64_t accepted = 0;

    // Sessions are counted only where frames are read; the other modes would never reach a count
    // that way, so there accepted connections count instead.
    bool finished() const {
        if (options.count == 0) return false;
        return reading_mode(options.mode) ? sessions >= options.count : accepted >= options.count;
    }

    // Needs the whole frame at the start of c.buffer. Session numbers run across all connections,
    // in the order in which frames complete.
    void deliver(connection& c) {
        const pending_frame& f = c.frame;
        const std::uint64_t k = ++sessions;
        if (!options.out_dir.empty()) {
            const std::filesystem::path dir(options.out_dir);
            write_bytes(dir / (std::to_string(k) + ".xml"), c.buffer.data() + 4, f.fsi_size);
            // Documents lie back to back behind the FSI: with a 100-byte FSI and sizes 10 and 20
            // they start at offsets 104 and 114.
            std::uint64_t at = 4 + static_cast<std::uint64_t>(f.fsi_size);
            for (std::size_t i = 0; i < f.sizes.size(); ++i) {
                write_bytes(dir / std::to_string(k) / f.names[i], c.buffer.data() + at, f.sizes[i]);
                at += f.sizes[i];
            }
        }
        say("session " + std::to_string(k) + " peer " + c.peer + " fsi " + std::to_string(f.fsi_size) +
            " docs " + std::to_string(f.sizes.size()) + " bytes " +
            std::to_string(f.total - 4 - f.fsi_size) + " uie " + f.uie);
        // Sent after the files are written and the session is reported, so a sender that sees the
        // byte can look for both. MSG_NOSIGNAL keeps a peer that has gone away from killing the
        // process with SIGPIPE.
        if (options.mode == sink_mode::echo_byte) {
            const char ack = 1;
            ::send(c.fd, &ack, 1, MSG_NOSIGNAL);
        }
    }

    // Delivers every complete frame in the buffer; false on a bad frame.
    bool take_frames(connection& c) {
        // One read can complete several frames, so this repeats until the rest is too short.
        // Testing finished() each time stops it from delivering more sessions than the count.
        while (!finished()) {
            if (c.frame.total == 0) {
                if (c.buffer.size() < 4) return true;
                std::string error;
                if (!measure_frame(c.buffer, c.frame, error)) {
                    say("bad " + c.peer + " " + error);
                    return false;
                }
                if (c.frame.total == 0) return true;
            }
            if (c.buffer.size() < c.frame.total) return true;
            deliver(c);
            // Must follow deliver, which reads from the buffer. Clearing the frame makes the next
            // pass measure the bytes that have moved to the front.
            c.buffer.erase(0, c.frame.total);
            c.frame = pending_frame{};
        }
        return true;
    }

    // Erases the entry, so callers must not use the iterator afterwards. The pending figure shows
    // how many bytes of an unfinished frame were left.
    void end(std::list<connection>::iterator c, const char* how) {
        say(std::string("end ") + c->peer + " " + how + " bytes " + std::to_string(c->received) +
            " pending " + std::to_string(c->buffer.size()));
        ::close(c->fd);
        connections.erase(c);
    }

    void accept_one(int listener) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted;
        connection c;
        c.fd = fd;
        c.peer = socket_io::endpoint_text(peer);
        say("connect " + c.peer);
        connections.push_back(std::move(c));
        // With close_after at 0 the connection must end here: read_some would ask recv for 0 bytes
        // and take the result for an end of stream.
        const bool close_now = options.mode == sink_mode::refuse ||
                               (options.mode == sink_mode::close_after && options.close_after == 0);
        if (close_now) end(std::prev(connections.end()), "closed");
    }

    // Does one recv per poll round; bytes left in the socket make the next poll report it again,
    // so a busy sender cannot starve the others.
    void read_some(std::list<connection>::iterator c) {
        char chunk[65536];
        std::size_t want = sizeof chunk;
        // Never reads past the limit: with close_after at 100000, a first read of 65536 leaves at
        // most 34464 for the next. The difference stays above 0 because a connection that reaches
        // the limit is ended below.
        if (options.mode == sink_mode::close_after)
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, options.close_after - c->received));
        const ssize_t n = ::recv(c->fd, chunk, want, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n < 0) return end(c, errno == ECONNRESET ? "rst" : "error");
        if (n == 0) {
            take_frames(*c);
            return end(c, "eof");
        }
        c->received += static_cast<std::uint64_t>(n);
        c->buffer.append(chunk, static_cast<std::size_t>(n));
        // Frames are taken before the limit is tested, so a session completed by the last
        // permitted bytes still counts.
        if (!take_frames(*c)) return end(c, "closed");
        if (options.mode == sink_mode::close_after && c->received >= options.close_after)
            end(c, "closed");
    }

    // Returns 0 on a stop signal or when the count is reached, 1 when poll fails. The descriptor
    // list is rebuilt each round because connections come and go.
    int loop(int listener, int signals) {
        while (!finished()) {
            std::vector<pollfd> fds{{signals, POLLIN, 0}, {listener, POLLIN, 0}};
            std::vector<std::list<connection>::iterator> polled;
            // In stop_reading mode connections are held but not polled, so unread data fills the
            // socket buffers until the sender stalls.
            if (reading_mode(options.mode)) {
                for (auto c = connections.begin(); c != connections.end(); ++c) {
                    fds.push_back({c->fd, POLLIN, 0});
                    polled.push_back(c);
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                std::perror("stream_client: poll");
                return 1;
            }
            if (fds[0].revents) return 0;
            // polled[i] belongs to fds[i + 2], after the two fixed entries. read_some erases at
            // most its own connection, so the remaining iterators stay valid.
            for (std::size_t i = 0; i < polled.size() && !finished(); ++i)
                if (fds[i + 2].revents) read_some(polled[i]);
            if (fds[1].revents && !finished()) accept_one(listener);
        }
        return 0;
    }

    ~sink_run() {
        for (connection& c : connections) ::close(c.fd);
    }
};

}  // namespace

int run(const sink_options& options) {
    sockaddr_in endpoint{};
    std::string error;
    if (!socket_io::parse_endpoint(options.bind, options.port, endpoint, error)) {
        std::fprintf(stderr, "stream_client: %s\n", error.c_str());
        return 2;
    }
    // Blocking the signals keeps their default action from ending the process; they become
    // readable on the signalfd instead, even if they arrive before loop starts.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signals = ::signalfd(-1, &mask, SFD_CLOEXEC);
    const int listener = socket_io::listen_on(endpoint, error);
    if (signals < 0 || listener < 0) {
        std::fprintf(stderr, "stream_client: %s\n", listener < 0 ? error.c_str() : "signalfd failed");
        return 1;
    }
    // With port 0 the kernel chooses the port, so the real one is read back for the report.
    endpoint.sin_port = htons(socket_io::local_port(listener));
    say("listening " + socket_io::endpoint_text(endpoint));
    int rc = 0;
    {
        // The inner scope makes the destructor close the remaining connections before the listener
        // is closed.
        sink_run state{options, {}, 0, 0};
        rc = state.loop(listener, signals);
    }
    ::close(listener);
    ::close(signals);
    return rc;
}

}  // namespace sink
