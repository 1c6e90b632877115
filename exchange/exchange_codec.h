#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exchange_codec_ {

constexpr std::uint16_t request_signature = 0xAAAA;
constexpr std::uint16_t confirm_signature = 0xBBBB;
// Largest datagram read.
constexpr std::size_t datagram_buffer = 65530;
// Largest datagram built: the IPv4 UDP payload limit (a larger one fails with EMSGSIZE).
constexpr std::size_t datagram_max = 65507;
// Shortest datagrams worth looking at.
constexpr std::size_t request_min = 7;
constexpr std::size_t confirm_min = 17;
// Fixed part of a transfer unit after its name: kind, queue handle, size.
constexpr std::size_t unit_fixed_size = 18;

// One queue of a request: its name (bytes as sent) and the sessions offered.
struct request_entry {
    std::string name;
    std::uint16_t count = 0;
};

// One queue of a confirmation.
struct confirm_entry {
    std::string name;
    std::uint64_t queue_handle = 0;
    std::uint16_t accepted = 0;
};

enum class request_check {
    ok,
    bad_signature,  // first u16 is not 0xAAAA
    bad_size,       // shorter than 7 bytes, or L beyond length - 7
};

struct request {
    std::string exchanger_id;
    std::vector<request_entry> entries;
    bool cut_short = false;  // the last entry did not fit in the datagram
};

struct confirmation {
    std::string exchanger_id;
    std::vector<confirm_entry> entries;
    bool cut_short = false;
};

// Fixed part of a transfer unit.
struct unit_fixed {
    std::uint16_t kind = 0;  // 0 document, otherwise FSI
    std::uint64_t queue_handle = 0;
    std::uint64_t size = 0;
};

// Reads and builds the exchange datagrams and transfer unit headers. All integers
// are little-endian; nothing outside the given bytes is ever read.
class exchange_codec {
public:
    static std::uint16_t get_u16(const std::uint8_t* p);
    static std::uint64_t get_u64(const std::uint8_t* p);
    static void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v);
    static void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v);

    // Header and entries of a request; entries are read only while they fit.
    static request_check decode_request(const std::uint8_t* data, std::size_t len, request& out);
    // False when the datagram is to be ignored silently (short, signature, L).
    static bool decode_confirmation(const std::uint8_t* data, std::size_t len, confirmation& out);
    // The 18 bytes after a unit's name.
    static unit_fixed decode_unit_fixed(const std::uint8_t* p);

    // Starts a datagram: signature, L, id. False when the id alone does not fit.
    static bool begin(std::vector<std::uint8_t>& out, std::uint16_t signature,
                      const std::string& exchanger_id);
    // Appends an entry when the datagram stays within datagram_max; false otherwise
    // (the datagram is left as it was).
    static bool add_request_entry(std::vector<std::uint8_t>& out, const std::string& name,
                                  std::uint16_t count);
    static bool add_confirm_entry(std::vector<std::uint8_t>& out, const std::string& name,
                                  std::uint64_t queue_handle, std::uint16_t accepted);
    // A unit's header up to its data: N, name, kind, handle, S and, for an FSI, M and the
    // queue name. False when a name is longer than 65535 bytes.
    static bool encode_unit_header(std::vector<std::uint8_t>& out, const std::string& name,
                                   std::uint16_t kind, std::uint64_t queue_handle,
                                   std::uint64_t size, const std::string& queue_name);
};

}  // namespace exchange_codec_
