// exchange_peer: a scriptable fake peer manager for the exchange.
//
//   exchange_peer [--local A] [--manager M] [--domain D] COMMAND ARGS... [COMMAND ARGS...]
//
// Commands run in order; any failure ends the program with exit code 1.
//   request Q=N[,Q=N]       offer N sessions of queue Q; prints "confirmed Q HANDLE ACCEPTED"
//   connect                 TCP to the manager's port 30101
//   session FSI [Q]         the session's units (documents, then the FSI) with the handle
//                           confirmed for Q (the first confirmed one without Q)
//   unit NAME KIND SIZE [FILE]  one unit with the confirmed handle; NAME may be hex:...;
//                           SIZE is declared as given, FILE's bytes (or none) are sent
//   handle H                use H (decimal or 0x hex) as the handle from now on
//   close                   closes the TCP connection
//   wait-closed MS          waits until the manager closes the connection; prints "closed"
//   datagram PORT HEX       one raw datagram to the manager's PORT
//   answer SECONDS Q=H:A[,...]  on UDP :30101 prints every request as
//                           "request FROM ID Q=N ..." and answers it with those entries,
//                           for SECONDS or until --answers N requests are answered
//   receive SECONDS DIR     on TCP :30101 decodes the units of every connection, prints
//                           "unit NAME KIND HANDLE SIZE [QUEUE]" and writes each file into DIR
//   sleep MS
#include "tools/exchange_peer/peer_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace exchange_peer;
using exchange_codec_::exchange_codec;

namespace {

// Carries the options and what one command leaves for later ones: request appends to handles,
// while session and unit read them through handle_for. Both addresses are in host byte order.
struct state {
    std::uint32_t local = 0;
    std::uint32_t manager = 0;
    std::string domain = "0";
    std::vector<std::pair<std::string, std::uint64_t>> handles;  // as confirmed
    std::uint64_t forced = 0;
    int answers = 0;  // 0: no limit
    // Needed beside forced because 0 is itself a handle that can be forced.
    bool has_forced = false;
};

// Empty text gives no parts, and a separator at the end adds none, but one in the middle does:
// "a,,b" gives three parts, "a," gives one.
std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, by))
        parts.push_back(part);
    return parts;
}

// Turns "4142" into "AB". An odd number of digits gives false; a pair that does not start with a
// hex digit, such as "zz", makes stoul throw, which main reports as a failure.
bool from_hex(const std::string& hex, std::string& out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return true;
}

std::string printable(const std::string& bytes) { return bytes; }

// Returns the exit code so that callers can report and leave in one statement.
int fail(const std::string& what)
{
    std::cerr << "exchange_peer: " << what << std::endl;
    return 1;
}

// A forced handle wins over all confirmed ones, whatever the queue. Otherwise the earliest match
// counts, so after two requests for the same queue the first handle stays in use. With no match
// the result is 0, and the unit is still sent.
std::uint64_t handle_for(const state& s, const std::string& queue)
{
    if (s.has_forced)
        return s.forced;
    for (const auto& h : s.handles)
        if (queue.empty() || h.first == queue)
            return h.second;
    return 0;
}

// The entries are parsed once, before the socket is opened, and each request gets the same ones,
// whichever queues it asks for. Running out of time is no failure, even if nothing was answered.
int answer_requests(const state& s, int seconds, const std::string& answers)
{
    std::vector<exchange_codec_::confirm_entry> entries;
    for (const std::string& e : split(answers, ',')) {
        const auto eq = e.find('=');
        const auto colon = e.rfind(':');
        if (eq == std::string::npos || colon == std::string::npos || colon < eq)
            return fail("answer entry: " + e);
        // For "Q1=0x10:3" eq is 2 and colon is 7, so the handle is the 4 characters from 3, read
        // as 16, and 3 are accepted. Base 0 lets the handle be decimal or hex.
        entries.push_back({e.substr(0, eq), std::stoull(e.substr(eq + 1, colon - eq - 1), nullptr, 0),
                           static_cast<std::uint16_t>(std::stoul(e.substr(colon + 1)))});
    }
    peer_client p(0);
    if (!p.open_udp(30101))
        return fail(p.error());
    // The steady clock keeps the duration right even if the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int answered = 0;
    while (std::chrono::steady_clock::now() < end && (s.answers == 0 || answered < s.answers)) {
        received_datagram d;
        if (!p.receive_datagram(d, 200))
            continue;
        exchange_codec_::request r;
        // A datagram that is no valid request is dropped without output and does not count towards
        // --answers.
        if (exchange_codec::decode_request(d.data.data(), d.data.size(), r) !=
            exchange_codec_::request_check::ok)
            continue;
        std::cout << "request " << address_text(d.source) << " " << printable(r.exchanger_id);
        for (const auto& e : r.entries)
            std::cout << " " << e.name << "=" << e.count;
        // endl flushes, so a script reading through a pipe sees the request at once.
        std::cout << std::endl;
        bytes c;
        exchange_codec::begin(c, exchange_codec_::confirm_signature, s.domain);
        for (const auto& e : entries)
            exchange_codec::add_confirm_entry(c, e.name, e.queue_handle, e.accepted);
        // The answer goes back to the port the request came from, which need not be 30101.
        if (!p.send_datagram(c, d.source, d.port))
            return fail(p.error());
        ++answered;
    }
    return 0;
}

// The units of one connection, in order; false once it ends.
class unit_decoder {
public:
    explicit unit_decoder(std::string dir_) : dir(std::move(dir_)) {}

    // Data may end in the middle of a unit, so it is collected first and then decoded as far as
    // whole units are there. The rest waits for the next call.
    bool take(const std::uint8_t* data, std::size_t n)
    {
        buffer.insert(buffer.end(), data, data + n);
        while (step()) {
        }
        return true;
    }

private:
    // Counts from at, the start of the unit being decoded, and not from the start of the buffer.
    bool need(std::size_t n) const { return buffer.size() >= at + n; }

    // Decodes one unit: name length, name, fixed part, for a kind other than 0 also queue length
    // and queue name, then the content. Nothing is consumed before all of it is there; an early
    // return leaves at alone, and the next call reads the header again from its start.
    bool step()
    {
        if (!need(2))
            return false;
        const std::size_t name_len = exchange_codec::get_u16(&buffer[at]);
        if (!need(2 + name_len + exchange_codec_::unit_fixed_size))
            return false;
        const std::string name(buffer.begin() + at + 2, buffer.begin() + at + 2 + name_len);
        const auto u = exchange_codec::decode_unit_fixed(&buffer[at + 2 + name_len]);
        // Counts the bytes ahead of the content. A name of 5 bytes gives 7 plus the fixed part; a
        // queue name of 2 bytes then adds 4.
        std::size_t head = 2 + name_len + exchange_codec_::unit_fixed_size;
        std::string queue;
        if (u.kind != 0) {
            if (!need(head + 2))
                return false;
            const std::size_t m = exchange_codec::get_u16(&buffer[at + head]);
            if (!need(head + 2 + m))
                return false;
            queue.assign(buffer.begin() + at + head + 2, buffer.begin() + at + head + 2 + m);
            head += 2 + m;
        }
        // The content is written in one piece, so the buffer grows until the whole file has
        // arrived.
        if (!need(head + u.size))
            return false;
        std::cout << "unit " << name << " " << u.kind << " " << u.queue_handle << " " << u.size;
        if (u.kind != 0)
            std::cout << " " << queue;
        std::cout << std::endl;
        // The name comes from the other side, so an empty one, a dot name or one with a slash is
        // printed but not written; files land directly in dir.
        if (name.find('/') == std::string::npos && name != "." && name != ".." && !name.empty())
            std::ofstream(dir + "/" + name, std::ios::binary)
                .write(reinterpret_cast<const char*>(&buffer[at + head]),
                       static_cast<std::streamsize>(u.size));
        at += head + u.size;
        // Erasing at the front moves all the remaining bytes, so it is put off until more than 1
        // MiB has been consumed and is not done for each small unit. Afterwards the next unit
        // starts at 0.
        if (at > (1u << 20)) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
            at = 0;
        }
        return true;
    }

    std::string dir;
    std::vector<std::uint8_t> buffer;
    // Offset of the first byte not yet decoded; what lies before it is done with and waits to be
    // erased.
    std::size_t at = 0;
};

int receive_units(const state& s, int seconds, const std::string& dir)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Without --local this is 0, which listens on all addresses.
    a.sin_addr.s_addr = htonl(s.local);
    a.sin_port = htons(30101);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0)
        return fail("cannot listen on 30101");
    // The listener stays at index 0: only connections are ever removed.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    // One decoder for each connection, because their data arrives interleaved and each may stop in
    // mid unit.
    std::map<int, unit_decoder> decoders;
    std::vector<std::uint8_t> chunk(1 << 16);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The 200 ms limit brings the loop back to its end time even when nothing arrives.
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        // Goes by index because the body adds and removes entries, which would invalidate
        // iterators. A connection added during the pass has no events yet and is passed over until
        // the next poll.
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            if (fds[i].fd == listener) {
                const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    decoders.emplace(c, unit_decoder(dir));
                }
                continue;
            }
            const ssize_t n = ::recv(fds[i].fd, chunk.data(), chunk.size(), 0);
            // End of stream and errors are treated alike; an unfinished unit is dropped together
            // with its decoder.
            if (n <= 0) {
                ::close(fds[i].fd);
                // The decoder must go before a new connection gets the same descriptor number, or
                // emplace would keep the old one with its leftover bytes. It also has to precede
                // the next line, which removes the entry holding the key.
                decoders.erase(fds[i].fd);
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                // The following entry has moved into this place: after removing 2, the former 3 is
                // at 2, and the loop's increment leads back to it.
                --i;
                continue;
            }
            decoders.at(fds[i].fd).take(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    for (const auto& f : fds)
        ::close(f.fd);
    return 0;
}

// Runs the command at args[i] and moves i past it and its arguments, so the caller finds the next
// command there. Returns 0 or the exit code.
int run(state& s, peer_client& p, const std::vector<std::string>& args, std::size_t& i)
{
    const std::string& cmd = args[i++];
    // Takes one argument, or gives false at the end of the list so that the command can name what
    // it lacks.
    auto next = [&](std::string& out) {
        if (i >= args.size())
            return false;
        out = args[i++];
        return true;
    };
    std::string a, b, c;
    if (cmd == "request") {
        if (!next(a))
            return fail("request needs Q=N");
        std::vector<exchange_codec_::request_entry> entries;
        for (const std::string& e : split(a, ',')) {
            // Searching from the end allows a queue name with an equals sign: "A=B=3" offers 3
            // sessions of "A=B".
            const auto eq = e.rfind('=');
            if (eq == std::string::npos)
                return fail("request entry: " + e);
            entries.push_back({e.substr(0, eq), static_cast<std::uint16_t>(std::stoul(e.substr(eq + 1)))});
        }
        exchange_codec_::confirmation conf;
        if (!p.request(s.manager, s.domain, entries, conf, 5000))
            return fail(p.error());
        for (const auto& e : conf.entries) {
            std::cout << "confirmed " << e.name << " " << e.queue_handle << " " << e.accepted
                      << std::endl;
            // Kept even if 0 sessions were accepted, so a script can go on to send against a
            // refused handle.
            s.handles.emplace_back(e.name, e.queue_handle);
        }
        return 0;
    }
    if (cmd == "connect")
        return p.connect_tcp(s.manager) ? 0 : fail(p.error());
    if (cmd == "session") {
        if (!next(a))
            return fail("session needs an FSI");
        std::string queue;
        // The queue is optional, so the next word is taken as one unless it is empty, contains a
        // slash or is one of the commands listed here.
        if (i < args.size() && args[i].find('/') == std::string::npos && !args[i].empty() &&
            args[i] != "close" && args[i] != "session" && args[i] != "sleep" &&
            args[i] != "wait-closed" && args[i] != "unit")
            queue = args[i++];
        std::vector<unit> units;
        std::string error;
        if (!session_units(a, handle_for(s, queue), "peer", units, error))
            return fail(error);
        // Units go out in the order session_units gave them, and the first that fails ends the
        // command.
        for (const auto& u : units)
            if (!p.send_unit(u))
                return fail(p.error());
        return 0;
    }
    if (cmd == "unit") {
        if (!next(a) || !next(b) || !next(c))
            return fail("unit needs NAME KIND SIZE");
        unit u;
        // Hex allows names that are awkward or impossible to type: "hex:412f" gives "A/".
        if (a.rfind("hex:", 0) == 0) {
            if (!from_hex(a.substr(4), u.name))
                return fail("bad hex name");
        } else {
            u.name = a;
        }
        u.kind = static_cast<std::uint16_t>(std::stoul(b));
        // Kept apart from data, so a unit can announce more or fewer bytes than are sent.
        u.declared = std::stoull(c, nullptr, 0);
        u.queue_handle = handle_for(s, std::string());
        u.queue_name = "peer";
        // Only a word with a slash is taken as the file; otherwise it is the next command. A file
        // in the current directory must therefore be written as ./name.
        if (i < args.size() && args[i].find('/') != std::string::npos) {
            std::ifstream in(args[i++], std::ios::binary);
            u.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return p.send_unit(u) ? 0 : fail(p.error());
    }
    if (cmd == "handle") {
        if (!next(a))
            return fail("handle needs a value");
        s.forced = std::stoull(a, nullptr, 0);
        s.has_forced = true;
        return 0;
    }
    if (cmd == "close") {
        p.close_tcp();
        return 0;
    }
    if (cmd == "wait-closed") {
        if (!next(a))
            return fail("wait-closed needs MS");
        if (!p.wait_closed(std::stoi(a)))
            return fail("still open");
        std::cout << "closed" << std::endl;
        return 0;
    }
    if (cmd == "datagram") {
        if (!next(a) || !next(b))
            return fail("datagram needs PORT HEX");
        std::string raw;
        if (!from_hex(b, raw))
            return fail("bad hex datagram");
        // Sent exactly as given, without passing through the codec, so malformed datagrams can be
        // tried as well.
        return p.send_datagram(bytes(raw.begin(), raw.end()), s.manager,
                               static_cast<std::uint16_t>(std::stoul(a)))
                   ? 0
                   : fail(p.error());
    }
    if (cmd == "answer") {
        if (!next(a) || !next(b))
            return fail("answer needs SECONDS Q=H:A");
        return answer_requests(s, std::stoi(a), b);
    }
    if (cmd == "receive") {
        if (!next(a) || !next(b))
            return fail("receive needs SECONDS DIR");
        return receive_units(s, std::stoi(a), b);
    }
    if (cmd == "sleep") {
        if (!next(a))
            return fail("sleep needs MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a)));
        return 0;
    }
    return fail("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    state s;
    std::size_t i = 0;
    // Options come before the commands and each takes a value; the first word without "--" ends
    // them.
    while (i + 1 < args.size() && args[i].rfind("--", 0) == 0) {
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        if (option == "--local")
            s.local = parse_address(value);
        else if (option == "--manager")
            s.manager = parse_address(value);
        else if (option == "--domain")
            s.domain = value;
        else if (option == "--answers")
            s.answers = std::stoi(value);
        else
            return fail("unknown option " + option);
        i += 2;
    }
    // Created after the options, as it needs the local address, and once for all commands, so a
    // connection opened by connect is still there for session, unit and close.
    peer_client p(s.local);
    // Number conversions in the commands throw on bad text; here that becomes a message and exit
    // code 1.
    try {
        while (i < args.size())
            if (const int rc = run(s, p, args, i))
                return rc;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}
