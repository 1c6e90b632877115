#pragma once
// A fake peer manager: sends requests and confirmations, answers requests, and sends
// transfer units over TCP, well formed or not. Addresses are IPv4 in host byte order.
#include "exchange/exchange_codec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace exchange_peer {

using bytes = std::vector<std::uint8_t>;

struct received_datagram {
    bytes data;
    std::uint32_t source = 0;
    std::uint16_t port = 0;
};

// One document (kind 0) or FSI (kind 1) unit.
struct unit {
    std::string name;
    std::uint16_t kind = 0;
    std::uint64_t queue_handle = 0;
    bytes data;
    std::string queue_name;       // FSI only
    std::uint64_t declared = ~0ull;  // S as sent; ~0: the data's size
};

std::uint32_t parse_address(const std::string& dotted);  // 0 when not dotted IPv4
std::string address_text(std::uint32_t address);

class peer_client {
public:
    // local: the address the peer's sockets use (0: any).
    explicit peer_client(std::uint32_t local = 0);
    ~peer_client();
    peer_client(const peer_client&) = delete;
    peer_client& operator=(const peer_client&) = delete;

    // A UDP socket on local:port; false with errno text in error().
    bool open_udp(std::uint16_t port);
    bool send_datagram(const bytes& b, std::uint32_t to, std::uint16_t port);
    // Waits up to timeout_ms for one datagram.
    bool receive_datagram(received_datagram& out, int timeout_ms);

    // Sends a request to manager:30101 and waits for its confirmation.
    bool request(std::uint32_t manager, const std::string& domain,
                 const std::vector<exchange_codec_::request_entry>& entries,
                 exchange_codec_::confirmation& out, int timeout_ms);

    // TCP to manager:30101 from local.
    bool connect_tcp(std::uint32_t manager);
    bool send_bytes(const bytes& b);
    bool send_unit(const unit& u);
    // Sends what arrives until the peer closes or timeout_ms passes without data; true
    // when the manager closed the connection.
    bool wait_closed(int timeout_ms);
    void close_tcp();
    int tcp_fd() const { return tcp; }

    const std::string& error() const { return error_; }

private:
    bool fail(const char* what);

    std::uint32_t local;
    int udp = -1;
    int tcp = -1;
    std::string error_;
};

// A session's units from its FSI file: each external document of the FSI (either
// dialect), then the FSI. False when the FSI or a document cannot be read.
bool session_units(const std::string& fsi_path, std::uint64_t handle,
                   const std::string& queue_name, std::vector<unit>& out, std::string& error);

}  // namespace exchange_peer
