/*
 * Checks the exchange codec from two sides. Two tables feed the decoders datagrams put together
 * here byte by byte, so a layout mistake shared by encoder and decoder cannot cancel out. Two
 * further tests run the encoder, one reading its datagrams back through the decoders, the other
 * checking header offsets directly. A datagram that breaks off inside an entry is still accepted:
 * the whole entries before the break are kept and cut_short is set.
 */
#include "exchange/exchange_codec.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace exchange_codec_;

namespace {

using bytes = std::vector<std::uint8_t>;

bytes u16(std::uint16_t v) { return {std::uint8_t(v & 0xff), std::uint8_t(v >> 8)}; }

// Shifts by 0, 8 and so on up to 56 bits and keeps the low byte each time, so 0x1122334455667788
// goes out as 88 77 66 55 44 33 22 11.
bytes u64(std::uint64_t v)
{
    bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The datagram in a heap block of exactly its size, so that a read past it is caught.
struct exact {
    // An empty datagram still gets a non-null pointer, since new[] of zero elements returns one,
    // and reading even one byte through it is out of bounds.
    explicit exact(const bytes& b) : size(b.size()), data(new std::uint8_t[b.size()])
    {
        std::copy(b.begin(), b.end(), data.get());
    }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> data;
};

// An entry takes 4 bytes plus its name, and no field gives the number of entries, so a decoder has
// to read until the bytes run out. Lengths count bytes, not characters.
bytes request_of(const std::string& id, const std::vector<request_entry>& entries)
{
    bytes b = cat({u16(request_signature), u16(std::uint16_t(id.size())), text(id)});
    for (const auto& e : entries)
        b = cat({b, u16(std::uint16_t(e.name.size())), text(e.name), u16(e.count)});
    return b;
}

bytes confirm_entry_bytes(const std::string& name, std::uint64_t handle, std::uint16_t n)
{
    return cat({u16(std::uint16_t(name.size())), text(name), u64(handle), u16(n)});
}

}  // namespace

TEST(exchange_codec, requests_table)
{
    struct row {
        const char* what;
        bytes datagram;
        request_check check;
        std::size_t entries;
        bool cut_short;
    };
    const std::string cyr = "очередь";  // 14 bytes of UTF-8
    const bytes one = request_of("0", {{"q", 5}});
    // At least 7 bytes are needed, and the id may take at most len - 7. Both limit rows are 10
    // bytes long: L = 3 passes and leaves 3 bytes, too few for an entry, while L = 4 is refused. A
    // bad size or signature refuses the whole datagram; a broken entry does not.
    const std::vector<row> rows = {
        {"empty", {}, request_check::bad_size, 0, false},
        {"1 byte", {0xAA}, request_check::bad_size, 0, false},
        {"2 bytes", u16(request_signature), request_check::bad_size, 0, false},
        {"6 bytes", cat({u16(request_signature), u16(2), text("ab")}), request_check::bad_size, 0,
         false},
        {"7 bytes, L 0, cut entry", cat({u16(request_signature), u16(0), text("abc")}),
         request_check::ok, 0, true},
        {"7 bytes, wrong signature", cat({u16(confirm_signature), u16(0), text("abc")}),
         request_check::bad_signature, 0, false},
        {"L at its limit", cat({u16(request_signature), u16(3), text("abc"), text("xyz")}),
         request_check::ok, 0, true},
        {"L one above", cat({u16(request_signature), u16(4), text("abcx"), text("yz")}),
         request_check::bad_size, 0, false},
        {"L 65535 in a short datagram", cat({u16(request_signature), u16(0xffff), text("abcdef")}),
         request_check::bad_size, 0, false},
        {"one entry", one, request_check::ok, 1, false},
        {"last entry one byte short", bytes(one.begin(), one.end() - 1), request_check::ok, 0,
         true},
        {"second entry cut", cat({one, u16(3), text("ab")}), request_check::ok, 1, true},
        {"N 65535", cat({request_of("0", {}), u16(0xffff), text("abc"), u16(1)}),
         request_check::ok, 0, true},
        {"UTF-8 names", request_of(cyr, {{cyr, 1000}, {"b", 0}}), request_check::ok, 2, false},
        {"16 bytes", request_of("id", {{"queue1", 7}}), request_check::ok, 1, false},
        {"17 bytes", request_of("id", {{"queue12", 7}}), request_check::ok, 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const exact d(r.datagram);
        request out;
        EXPECT_EQ(exchange_codec::decode_request(d.data.get(), d.size, out), r.check);
        EXPECT_EQ(out.entries.size(), r.entries);
        EXPECT_EQ(out.cut_short, r.cut_short);
    }
    request out;
    const exact d(request_of(cyr, {{cyr, 1000}, {"b", 0}}));
    ASSERT_EQ(exchange_codec::decode_request(d.data.get(), d.size, out), request_check::ok);
    EXPECT_EQ(out.exchanger_id, cyr);
    EXPECT_EQ(out.entries[0].name, cyr);
    EXPECT_EQ(out.entries[0].count, 1000);
    EXPECT_EQ(out.entries[1].count, 0);
}

TEST(exchange_codec, confirmations_table)
{
    struct row {
        const char* what;
        bytes datagram;
        bool taken;
        std::size_t entries;
        bool cut_short;
    };
    const bytes head = cat({u16(confirm_signature), u16(1), text("0")});
    const bytes entry = confirm_entry_bytes("q", 0x1122334455667788ull, 300);  // 13 bytes
    const bytes one = cat({head, entry});                                       // 18 bytes
    // The smallest datagram taken here is 17 bytes, a one-byte id and an entry with an empty name
    // (5 + 12), and L may be at most len - 14. Both limit rows are 18 bytes long: L = 4 passes, L
    // = 5 does not. In the row "N beyond the rest" the second entry needs 14 bytes and 13 are
    // left, so only the first is kept.
    const std::vector<row> rows = {
        {"empty", {}, false, 0, false},
        {"1 byte", {0xBB}, false, 0, false},
        {"2 bytes", u16(confirm_signature), false, 0, false},
        {"6 bytes", cat({head, text("a")}), false, 0, false},
        {"7 bytes", cat({head, text("ab")}), false, 0, false},
        {"16 bytes", cat({head, bytes(11, 0)}), false, 0, false},
        {"17 bytes, empty name entry", cat({head, confirm_entry_bytes("", 1, 2)}), true, 1, false},
        {"bad signature", cat({u16(request_signature), bytes(one.begin() + 2, one.end())}), false,
         0, false},
        {"one entry", one, true, 1, false},
        {"last entry one byte short", bytes(one.begin(), one.end() - 1), true, 0, true},
        {"L at its limit", cat({u16(confirm_signature), u16(4), text("abcd"), bytes(10, 0)}), true,
         0, true},
        {"L one above", cat({u16(confirm_signature), u16(5), text("abcde"), bytes(9, 0)}), false,
         0, false},
        // With L = len - 14 the rest is 10 bytes: no entry fits, none is read.
        {"L = len - 14", cat({u16(confirm_signature), u16(3), text("abc"), u16(0), bytes(8, 0)}),
         true, 0, true},
        {"N 65535", cat({head, u16(0xffff), bytes(12, 0)}), true, 0, true},
        {"N beyond the rest", cat({one, u16(2), text("ab"), bytes(9, 0)}), true, 1, true},
        {"UTF-8 name", cat({head, confirm_entry_bytes("очередь", 5, 1)}), true, 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const exact d(r.datagram);
        confirmation out;
        EXPECT_EQ(exchange_codec::decode_confirmation(d.data.get(), d.size, out), r.taken);
        EXPECT_EQ(out.entries.size(), r.entries);
        EXPECT_EQ(out.cut_short, r.cut_short);
    }
    const exact d(one);
    confirmation out;
    ASSERT_TRUE(exchange_codec::decode_confirmation(d.data.get(), d.size, out));
    EXPECT_EQ(out.exchanger_id, "0");
    EXPECT_EQ(out.entries[0].name, "q");
    EXPECT_EQ(out.entries[0].queue_handle, 0x1122334455667788ull);
    EXPECT_EQ(out.entries[0].accepted, 300);
}

TEST(exchange_codec, built_datagrams_read_back_and_stay_within_the_limit)
{
    bytes out;
    ASSERT_TRUE(exchange_codec::begin(out, confirm_signature, "домен"));
    const std::string name(1000, 'n');
    std::size_t added = 0;
    // The counter doubles as the handle. The call that finds no room must leave out as it was, or
    // the decoding below would report a cut entry.
    while (exchange_codec::add_confirm_entry(out, name, added, 7))
        ++added;
    EXPECT_LE(out.size(), datagram_max);
    // One more entry of 12 + 1000 bytes would not have fitted, so the loop ended at the limit and
    // not before it.
    EXPECT_GT(out.size() + name.size() + 12, datagram_max);
    confirmation c;
    ASSERT_TRUE(exchange_codec::decode_confirmation(out.data(), out.size(), c));
    ASSERT_EQ(c.entries.size(), added);
    EXPECT_EQ(c.entries.back().queue_handle, added - 1);
    EXPECT_FALSE(c.cut_short);

    ASSERT_TRUE(exchange_codec::begin(out, request_signature, "0"));
    while (exchange_codec::add_request_entry(out, name, 1000)) {
    }
    EXPECT_LE(out.size(), datagram_max);
    request r;
    EXPECT_EQ(exchange_codec::decode_request(out.data(), out.size(), r), request_check::ok);
    // A head of 5 bytes and 65 entries of 1004 bytes make 65265; a 66th would make 66269, more
    // than a UDP datagram can hold.
    EXPECT_EQ(r.entries.size(), 65);
    EXPECT_FALSE(exchange_codec::begin(out, request_signature, std::string(datagram_max, 'x')));
}

TEST(exchange_codec, unit_headers)
{
    bytes out;
    ASSERT_TRUE(exchange_codec::encode_unit_header(out, "doc.bin", 0, 0x0102030405060708ull, 5, "q"));
    // For kind 0 the queue name passed in is not written: the header ends with the fixed part,
    // which starts at offset 2 + 7 = 9.
    ASSERT_EQ(out.size(), 2 + 7 + unit_fixed_size);
    EXPECT_EQ(exchange_codec::get_u16(out.data()), 7);
    unit_fixed u = exchange_codec::decode_unit_fixed(out.data() + 9);
    EXPECT_EQ(u.kind, 0);
    EXPECT_EQ(u.queue_handle, 0x0102030405060708ull);
    EXPECT_EQ(u.size, 5u);

    ASSERT_TRUE(exchange_codec::encode_unit_header(out, "f.xml", 1, 9, 1ull << 63, "очередь"));
    // Kind 1 adds the queue name after the fixed part, as a 2-byte length and 14 bytes of UTF-8.
    ASSERT_EQ(out.size(), 2 + 5 + unit_fixed_size + 2 + 14);
    u = exchange_codec::decode_unit_fixed(out.data() + 7);
    EXPECT_EQ(u.kind, 1);
    EXPECT_EQ(u.size, 1ull << 63);
    EXPECT_EQ(exchange_codec::get_u16(out.data() + 7 + unit_fixed_size), 14);
    // The longest name a 16-bit length can state is 65535 bytes; for this one the length would
    // wrap to 0.
    EXPECT_FALSE(exchange_codec::encode_unit_header(out, std::string(65536, 'a'), 0, 0, 0, ""));
}
