#include "tools/exchange_peer/peer_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace exchange_peer {

using exchange_codec_::exchange_codec;

namespace {

sockaddr_in endpoint(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return a;
}

bool read_file(const std::string& path, bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string file_name_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::uint32_t parse_address(const std::string& dotted)
{
    in_addr a{};
    if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

std::string address_text(std::uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

peer_client::peer_client(std::uint32_t local_) : local(local_) {}

peer_client::~peer_client()
{
    close_tcp();
    if (udp >= 0)
        ::close(udp);
}

bool peer_client::fail(const char* what)
{
    error_ = std::string(what) + ": " + std::strerror(errno);
    return false;
}

bool peer_client::open_udp(std::uint16_t port)
{
    if (udp >= 0)
        ::close(udp);
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp < 0)
        return fail("socket");
    const int on = 1;
    ::setsockopt(udp, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    const sockaddr_in a = endpoint(local, port);
    if (::bind(udp, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return fail("bind");
    return true;
}

bool peer_client::send_datagram(const bytes& b, std::uint32_t to, std::uint16_t port)
{
    if (udp < 0 && !open_udp(0))
        return false;
    const sockaddr_in a = endpoint(to, port);
    if (::sendto(udp, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) !=
        static_cast<ssize_t>(b.size()))
        return fail("sendto");
    return true;
}

bool peer_client::receive_datagram(received_datagram& out, int timeout_ms)
{
    if (udp < 0)
        return false;
    pollfd p{udp, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1)
        return false;
    out.data.resize(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp, out.data.data(), out.data.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return fail("recvfrom");
    out.data.resize(static_cast<std::size_t>(n));
    out.source = ntohl(from.sin_addr.s_addr);
    out.port = ntohs(from.sin_port);
    return true;
}

bool peer_client::request(std::uint32_t manager, const std::string& domain,
                          const std::vector<exchange_codec_::request_entry>& entries,
                          exchange_codec_::confirmation& out, int timeout_ms)
{
    bytes b;
    exchange_codec::begin(b, exchange_codec_::request_signature, domain);
    for (const auto& e : entries)
        exchange_codec::add_request_entry(b, e.name, e.count);
    if (!send_datagram(b, manager, 30101))
        return false;
    received_datagram d;
    while (receive_datagram(d, timeout_ms))
        if (d.source == manager &&
            exchange_codec::decode_confirmation(d.data.data(), d.data.size(), out))
            return true;
    error_ = "no confirmation";
    return false;
}

bool peer_client::connect_tcp(std::uint32_t manager)
{
    close_tcp();
    tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp < 0)
        return fail("socket");
    const sockaddr_in from = endpoint(local, 0);
    if (local != 0 && ::bind(tcp, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
        return fail("bind");
    const sockaddr_in to = endpoint(manager, 30101);
    if (::connect(tcp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return fail("connect");
    return true;
}

bool peer_client::send_bytes(const bytes& b)
{
    std::size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = ::send(tcp, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("send");
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool peer_client::send_unit(const unit& u)
{
    bytes header;
    const std::uint64_t size = u.declared == ~0ull ? u.data.size() : u.declared;
    if (!exchange_codec::encode_unit_header(header, u.name, u.kind, u.queue_handle, size,
                                            u.queue_name)) {
        error_ = "name too long";
        return false;
    }
    header.insert(header.end(), u.data.begin(), u.data.end());
    return send_bytes(header);
}

bool peer_client::wait_closed(int timeout_ms)
{
    char sink[4096];
    for (;;) {
        pollfd p{tcp, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1)
            return false;
        const ssize_t n = ::recv(tcp, sink, sizeof sink, 0);
        if (n <= 0)
            return true;
    }
}

void peer_client::close_tcp()
{
    if (tcp >= 0)
        ::close(tcp);
    tcp = -1;
}

bool session_units(const std::string& fsi_path, std::uint64_t handle,
                   const std::string& queue_name, std::vector<unit>& out, std::string& error)
{
    out.clear();
    pugi::xml_document doc;
    if (!doc.load_file(fsi_path.c_str())) {
        error = "cannot parse " + fsi_path;
        return false;
    }
    const bool vorstin = !doc.select_nodes("/ie/pasp/svc").empty();
    const char* list = vorstin
                           ? "/ie/cont/doc/@id[ (../body/@s!='0') and (../body/@ext='1')]"
                           : "/IE/content_IE/document/@doc_id[ (../body/@size!='0') and "
                             "(../body/@external='1')]";
    const std::string dir = directory_of(fsi_path);
    for (const pugi::xpath_node& n : doc.select_nodes(list)) {
        const pugi::xml_node element = n.parent();
        const pugi::xml_attribute name =
            element.child("body").attribute(vorstin ? "fn" : "filename");
        unit u;
        u.name = name.value();
        u.kind = 0;
        u.queue_handle = handle;
        if (!read_file(dir + u.name, u.data)) {
            error = "cannot read " + dir + u.name;
            return false;
        }
        out.push_back(std::move(u));
    }
    unit fsi;
    fsi.name = file_name_of(fsi_path);
    fsi.kind = 1;
    fsi.queue_handle = handle;
    fsi.queue_name = queue_name;
    if (!read_file(fsi_path, fsi.data)) {
        error = "cannot read " + fsi_path;
        return false;
    }
    out.push_back(std::move(fsi));
    return true;
}

}  // namespace exchange_peer
