// Sends and receives session streams: frames from FSI files, hostile frames,
// and a receiver with several behaviours.
#include "tools/stream_client/frame.h"
#include "tools/stream_client/sink.h"
#include "tools/stream_client/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char usage_text[] =
    "usage:\n"
    "  stream_client send HOST PORT [--chunk N] [--pause MS] [--wait MS] FSI...\n"
    "      One frame per FSI file, its documents read beside it by the names the FSI\n"
    "      lists; all frames in one write, or in writes of N bytes (MS apart). Then the\n"
    "      sending side is shut and the peer's close awaited up to MS (default 2000).\n"
    "      Exit 0 when everything was written and the peer did not reset.\n"
    "  stream_client hostile HOST PORT [--wait MS] CASE\n"
    "  stream_client hostile --list\n"
    "      Sends one hostile case, then reports on stdout within MS (default 2000):\n"
    "      \"closed eof after T ms\", \"closed rst after T ms\" or \"open after T ms\".\n"
    "  stream_client sink PORT MODE [--bind ADDR] [--out DIR] [--count N]\n"
    "      Receives streams on ADDR (default 127.0.0.1); PORT 0 takes a free port.\n"
    "      The first line is \"listening ADDR:PORT\", then \"connect PEER\",\n"
    "      \"session K peer PEER fsi N docs D bytes B uie U\", \"bad PEER REASON\" and\n"
    "      \"end PEER eof|rst|error|closed bytes B pending P\".\n"
    "      Modes: parse         frames are parsed; with --out, session K is written as\n"
    "                           DIR/K.xml and its documents as DIR/K/<file name>\n"
    "             echo-byte     as parse, and one byte is sent back after each session\n"
    "                           (the stream has no acknowledgement: the sender takes any\n"
    "                           byte as a broken connection)\n"
    "             stop-reading  connections are accepted and never read\n"
    "             close-after=K as parse, a connection is closed after K bytes\n"
    "             refuse        connections are closed at once\n"
    "      Runs until SIGTERM, or until N sessions (N connections in stop-reading and\n"
    "      refuse).\n"
    "  stream_client -h\n";

int usage_error(const std::string& text) {
    std::fprintf(stderr, "stream_client: %s\n\n%s", text.c_str(), usage_text);
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "stream_client: %s\n", text.c_str());
    return 1;
}

bool read_number(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return true;
}

// Options of the form --name VALUE among the arguments; the rest stays positional.
struct arguments {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> named;
};

bool split_arguments(int argc, char** argv, int from, arguments& args, std::string& error) {
    for (int i = from; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() > 2 && a.compare(0, 2, "--") == 0 && a != "--list") {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return false;
            }
            args.named.emplace_back(a, argv[++i]);
        } else {
            args.positional.push_back(a);
        }
    }
    return true;
}

bool take_number(const arguments& args, const std::string& name, std::uint64_t& value,
                 std::string& error) {
    for (const auto& [key, text] : args.named) {
        if (key != name) continue;
        if (!read_number(text, value)) {
            error = name + " needs a number: " + text;
            return false;
        }
    }
    return true;
}

bool only_known(const arguments& args, std::initializer_list<const char*> known, std::string& error) {
    for (const auto& named : args.named) {
        bool found = false;
        for (const char* k : known) found = found || named.first == k;
        if (!found) {
            error = "unknown option " + named.first;
            return false;
        }
    }
    return true;
}

// ---- send ----

bool write_chunked(int fd, const std::string& bytes, std::uint64_t chunk, std::uint64_t pause_ms,
                   std::string& error) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, bytes.size() - at));
        if (!socket_io::write_all(fd, bytes.data() + at, n, error)) return false;
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
}

int send_command(const arguments& args) {
    std::string error;
    std::uint64_t chunk = 0, pause_ms = 0, wait_ms = 2000;
    if (!only_known(args, {"--chunk", "--pause", "--wait"}, error) ||
        !take_number(args, "--chunk", chunk, error) || !take_number(args, "--pause", pause_ms, error) ||
        !take_number(args, "--wait", wait_ms, error))
        return usage_error(error);
    if (args.positional.size() < 3) return usage_error("send needs HOST PORT FSI...");
    sockaddr_in endpoint{};
    if (!socket_io::parse_endpoint(args.positional[0], args.positional[1], endpoint, error))
        return usage_error(error);
    std::string stream;
    for (std::size_t i = 2; i < args.positional.size(); ++i) {
        std::string frame;
        if (!stream_frame::build_from_file(args.positional[i], frame, error)) return fail(error);
        stream += frame;
    }
    const int fd = socket_io::connect_to(endpoint, error);
    if (fd < 0) return fail(error);
    const bool written = chunk > 0 ? write_chunked(fd, stream, chunk, pause_ms, error)
                                   : socket_io::write_all(fd, stream.data(), stream.size(), error);
    if (!written) {
        ::close(fd);
        return fail(error);
    }
    ::shutdown(fd, SHUT_WR);
    const socket_io::peer_state state = socket_io::wait_peer_close(fd, static_cast<int>(wait_ms));
    ::close(fd);
    std::printf("sent %zu frames, %zu bytes; peer %s\n", args.positional.size() - 2, stream.size(),
                socket_io::state_text(state));
    return state == socket_io::peer_state::reset ? 1 : 0;
}

// ---- hostile ----

struct doc_spec {
    const char* id;
    const char* size;
};

std::string ie_fsi(const std::string& uie, const std::vector<doc_spec>& docs) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IE uie=\"" + uie + "\"><content_IE>";
    int n = 0;
    for (const doc_spec& d : docs)
        text += std::string("<document doc_id=\"") + d.id + "\"><body size=\"" + d.size +
                "\" external=\"1\" filename=\"d" + std::to_string(++n) + ".bin\"/></document>";
    return text + "</content_IE></IE>\n";
}

std::string frame_of(const std::string& fsi) {
    return stream_frame::length_field(static_cast<std::uint32_t>(fsi.size())) + fsi;
}

// A valid one-document frame after a refused one: the receiver must go on with it.
std::string next_frame() {
    return frame_of(ie_fsi("hostile-next", {{"1", "4"}})) + "NEXT";
}

struct hostile_case {
    const char* name;
    const char* what;
    std::string (*bytes)();
    bool close_after;  // shut the sending side once written
};

const hostile_case hostile_cases[] = {
    {"n-zero", "FSI length 0", [] { return stream_frame::length_field(0); }, false},
    {"n-2p30", "FSI length 2^30", [] { return stream_frame::length_field(1u << 30); }, false},
    {"n-max", "FSI length 2^32-1", [] { return stream_frame::length_field(0xffffffffu); }, false},
    {"size-2p30", "a document of size \"1073741824\"",
     [] { return frame_of(ie_fsi("hostile-size-2p30", {{"1", "1073741824"}})); }, false},
    {"size-overflow", "a document of size \"99999999999\"",
     [] { return frame_of(ie_fsi("hostile-size-overflow", {{"1", "99999999999"}})); }, false},
    {"close-in-doc", "40 of a document's 100 bytes, then the sending side shut",
     [] { return frame_of(ie_fsi("hostile-close-in-doc", {{"1", "100"}})) + std::string(40, 'x'); },
     true},
    {"bad-xml", "an FSI that does not parse",
     [] { return frame_of("<IE uie=\"hostile-bad-xml\"><content_IE><document doc_id=\"1\"></content_IE>"); },
     false},
    {"dup-id", "two documents with doc_id 1 (4 bytes each), then a valid frame",
     [] { return frame_of(ie_fsi("hostile-dup-id", {{"1", "4"}, {"1", "4"}})) + "AAAABBBB" + next_frame(); },
     false},
    {"id-out-of-range", "one document with doc_id 2 (4 bytes), then a valid frame",
     [] { return frame_of(ie_fsi("hostile-id-out-of-range", {{"2", "4"}})) + "AAAA" + next_frame(); },
     false},
};

int hostile_command(const arguments& args) {
    std::string error;
    if (args.positional.size() == 1 && args.positional[0] == "--list") {
        for (const hostile_case& c : hostile_cases) std::printf("%s\n", c.name);
        return 0;
    }
    std::uint64_t wait_ms = 2000;
    if (!only_known(args, {"--wait"}, error) || !take_number(args, "--wait", wait_ms, error))
        return usage_error(error);
    if (args.positional.size() != 3) return usage_error("hostile needs HOST PORT CASE");
    const hostile_case* chosen = nullptr;
    for (const hostile_case& c : hostile_cases)
        if (args.positional[2] == c.name) chosen = &c;
    if (!chosen) return usage_error("unknown hostile case " + args.positional[2]);
    sockaddr_in endpoint{};
    if (!socket_io::parse_endpoint(args.positional[0], args.positional[1], endpoint, error))
        return usage_error(error);
    const int fd = socket_io::connect_to(endpoint, error);
    if (fd < 0) return fail(error);
    const std::string bytes = chosen->bytes();
    if (!socket_io::write_all(fd, bytes.data(), bytes.size(), error))
        std::fprintf(stderr, "stream_client: %s\n", error.c_str());
    if (chosen->close_after) ::shutdown(fd, SHUT_WR);
    const std::int64_t start = socket_io::now_ms();
    const socket_io::peer_state state = socket_io::wait_peer_close(fd, static_cast<int>(wait_ms));
    const std::int64_t took = socket_io::now_ms() - start;
    ::close(fd);
    if (state == socket_io::peer_state::open)
        std::printf("open after %lld ms\n", static_cast<long long>(took));
    else
        std::printf("closed %s after %lld ms\n", socket_io::state_text(state), static_cast<long long>(took));
    return 0;
}

// ---- sink ----

int sink_command(const arguments& args) {
    std::string error;
    sink::sink_options options;
    if (!only_known(args, {"--bind", "--out", "--count"}, error) ||
        !take_number(args, "--count", options.count, error))
        return usage_error(error);
    for (const auto& [key, value] : args.named) {
        if (key == "--bind") options.bind = value;
        if (key == "--out") options.out_dir = value;
    }
    if (args.positional.size() != 2) return usage_error("sink needs PORT MODE");
    options.port = args.positional[0];
    if (!sink::parse_mode(args.positional[1], options, error)) return usage_error(error);
    return sink::run(options);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    arguments args;
    std::string error;
    if (!split_arguments(argc, argv, 2, args, error)) return usage_error(error);
    if (command == "send") return send_command(args);
    if (command == "hostile") return hostile_command(args);
    if (command == "sink") return sink_command(args);
    return usage_error("unknown command " + command);
}
