/*
 * Translates between byte buffers and the structures of the exchange: requests and confirmations,
 * which share a layout of signature, exchanger id and entry list, and the header of a unit.
 * Numbers are little-endian, and strings carry a 16-bit byte length in front. A request or
 * confirmation is built by begin, which empties the buffer, followed by one add call per entry.
 */
#include "exchange/exchange_codec.h"

namespace exchange_codec_ {

namespace {

constexpr std::size_t header_size = 4;  // signature and L

}  // namespace

std::uint16_t exchange_codec::get_u16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint64_t exchange_codec::get_u64(const std::uint8_t* p)
{
    // Starts at the highest byte, so p[0] ends up lowest whatever the machine's own byte order.
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// 0x1234 goes out as 34 12, the order get_u16 reads back.
void exchange_codec::put_u16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void exchange_codec::put_u64(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

request_check exchange_codec::decode_request(const std::uint8_t* data, std::size_t len,
                                             request& out)
{
    // Reset first, so a refused datagram leaves no entries from an earlier call.
    out = request();
    if (len < request_min)
        return request_check::bad_size;
    if (get_u16(data) != request_signature)
        return request_check::bad_signature;
    const std::size_t id_len = get_u16(data + 2);
    // The subtraction cannot wrap, because shorter input was refused above.
    if (id_len > len - request_min)
        return request_check::bad_size;
    out.exchanger_id.assign(reinterpret_cast<const char*>(data + header_size), id_len);
    std::size_t at = header_size + id_len;
    while (at < len) {
        const std::size_t remaining = len - at;
        if (remaining < 2) {
            out.cut_short = true;
            break;
        }
        const std::size_t n = get_u16(data + at);
        // An entry is a 2-byte length, n name bytes and a 2-byte count, so n = 3 takes 7 bytes.
        // With only 6 left the loop stops, keeps the entries already read and still returns ok;
        // cut_short tells the caller.
        if (n + 4 > remaining) {
            out.cut_short = true;
            break;
        }
        request_entry e;
        e.name.assign(reinterpret_cast<const char*>(data + at + 2), n);
        e.count = get_u16(data + at + 2 + n);
        out.entries.push_back(std::move(e));
        at += n + 4;
    }
    return request_check::ok;
}

bool exchange_codec::decode_confirmation(const std::uint8_t* data, std::size_t len,
                                         confirmation& out)
{
    out = confirmation();
    if (len < confirm_min || get_u16(data) != confirm_signature)
        return false;
    const std::size_t id_len = get_u16(data + 2);
    if (id_len > len - 14)
        return false;
    out.exchanger_id.assign(reinterpret_cast<const char*>(data + header_size), id_len);
    std::size_t at = header_size + id_len;
    while (at < len) {
        const std::size_t remaining = len - at;
        if (remaining < 12) {
            out.cut_short = true;
            break;
        }
        const std::size_t n = get_u16(data + at);
        // Besides the name an entry has 12 bytes: length 2, handle 8, accepted 2. With n = 3 the
        // handle is at offset 5, accepted at 13 and the next entry at 15.
        if (n + 12 > remaining) {
            out.cut_short = true;
            break;
        }
        confirm_entry e;
        e.name.assign(reinterpret_cast<const char*>(data + at + 2), n);
        e.queue_handle = get_u64(data + at + 2 + n);
        e.accepted = get_u16(data + at + 10 + n);
        out.entries.push_back(std::move(e));
        at += n + 12;
    }
    return true;
}

// Takes no length, so the caller must supply all 18 bytes: kind at 0, handle at 2, size at 10, as
// encode_unit_header lays them out after the name.
unit_fixed exchange_codec::decode_unit_fixed(const std::uint8_t* p)
{
    unit_fixed u;
    u.kind = get_u16(p);
    u.queue_handle = get_u64(p + 2);
    u.size = get_u64(p + 10);
    return u;
}

bool exchange_codec::begin(std::vector<std::uint8_t>& out, std::uint16_t signature,
                           const std::string& exchanger_id)
{
    out.clear();
    // out is already empty here, so a failed begin leaves none of the old content.
    if (exchanger_id.size() + header_size > datagram_max)
        return false;
    put_u16(out, signature);
    put_u16(out, static_cast<std::uint16_t>(exchanger_id.size()));
    out.insert(out.end(), exchanger_id.begin(), exchanger_id.end());
    return true;
}

bool exchange_codec::add_request_entry(std::vector<std::uint8_t>& out, const std::string& name,
                                       std::uint16_t count)
{
    // Checked before anything is written: on false the datagram is unchanged and still well
    // formed, so the entry can go into another one.
    if (name.size() > 0xffff || out.size() + name.size() + 4 > datagram_max)
        return false;
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    put_u16(out, count);
    return true;
}

bool exchange_codec::add_confirm_entry(std::vector<std::uint8_t>& out, const std::string& name,
                                       std::uint64_t queue_handle, std::uint16_t accepted)
{
    if (name.size() > 0xffff || out.size() + name.size() + 12 > datagram_max)
        return false;
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    put_u64(out, queue_handle);
    put_u16(out, accepted);
    return true;
}

bool exchange_codec::encode_unit_header(std::vector<std::uint8_t>& out, const std::string& name,
                                        std::uint16_t kind, std::uint64_t queue_handle,
                                        std::uint64_t size, const std::string& queue_name)
{
    // Refused before the clear, so out keeps its old content on failure, unlike in begin.
    if (name.size() > 0xffff || queue_name.size() > 0xffff)
        return false;
    out.clear();
    put_u16(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    put_u16(out, kind);
    put_u64(out, queue_handle);
    put_u64(out, size);
    // Kind 0 ends after the size; any other kind carries the queue name, an empty one as length 0.
    if (kind != 0) {
        put_u16(out, static_cast<std::uint16_t>(queue_name.size()));
        out.insert(out.end(), queue_name.begin(), queue_name.end());
    }
    return true;
}

}  // namespace exchange_codec_
