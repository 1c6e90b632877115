/*
 * Pins the binary format of the commands and messages exchanged with a module, down to single
 * bytes. Each frame is a 12-byte header of magic, code and payload length, followed by a
 * little-endian payload; the hello has its own form, a length and a hexadecimal identity. Builders
 * are compared with literal hex and their output is read back through the parsers, which take the
 * payload without its header. Other tests feed truncated or oversized input, and the last ones fix
 * the tables of message codes, module states and return codes.
 */
#include "pipeline/handler_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

using namespace process_as_queue_;

namespace {

std::string hex(const std::vector<std::uint8_t>& v) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// Blanks are dropped first, so rows can group digits by field: "aa 0b" becomes the bytes 0xaa and
// 0x0b. A leftover odd digit at the end is ignored.
std::vector<std::uint8_t> bytes(const std::string& h) {
    std::string clean;
    for (char c : h)
        if (c != ' ') clean += c;
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i + 1 < clean.size(); i += 2)
        v.push_back(static_cast<std::uint8_t>(std::stoul(clean.substr(i, 2), nullptr, 16)));
    return v;
}

// Removes the blanks that group the expected text by field, since hex() produces none.
std::string strip(std::string s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

// The shared sample for encoding, size, round-trip and limit tests. Its all-zero middle document
// still occupies a full entry, so a builder that skipped it would change both the count and the
// length.
memory_command three_document_command() {
    memory_command c;
    c.handle = 0x11;
    c.fsi_flags = 1;
    c.fsi_id_len = 300;
    c.fsi_address = 0x7f0000001000ull;
    c.docs = {{1, 5, 0x2000}, {0, 0, 0}, {3, 0x10, 0x3000}};
    c.ie_dir_len = 7;
    c.ie_dir_address = 0x4000;
    return c;
}

}  // namespace

TEST(handler_protocol, encodes_exact_bytes)
{
    memory_record rec;
    // The return code sits in the upper 16 bits and the flags in the lower ones. 6 and 3 give
    // 0x00060003, which appears as 03000600 in the expected bytes.
    rec.fsi_flags = (6u << 16) | 3u;
    rec.fsi_id_len = 0x12c;
    rec.fsi_id = 0x1000;
    rec.fsi_id_state = 0x1008;
    rec.docs = {{3, 2, 0x2000, 0x2008}};

    struct row { const char* name; std::vector<std::uint8_t> got; const char* want; };
    // The third header field counts the payload alone. For the file command that is 8 bytes of
    // handle, 4 of path length and 8 of path: 20, or 0x14. For the memory message it is 8 of
    // handle, 28 of fixed record and 24 for one document: 60, or 0x3c. The two hello rows differ
    // just in the byte order of the length, as the text after it is the same.
    const row rows[] = {
        {"cmd_close", make_close_command()->bytes(), "aaaaaaaa 03000000 00000000"},
        {"cmd_seans_as_file", make_file_command({0x0102030405060708ull, "/a/b.xml"})->bytes(),
         "aaaaaaaa 01000000 14000000  0807060504030201 08000000 2f612f622e786d6c"},
        {"cmd_seans_as_memory", make_memory_command(three_document_command())->bytes(),
         "aaaaaaaa 04000000 58000000"
         " 1100000000000000 01000000 2c010000 00100000007f0000 03000000"
         " 01000000 05000000 0020000000000000"
         " 00000000 00000000 0000000000000000"
         " 03000000 10000000 0030000000000000"
         " 07000000 0040000000000000"},
        {"cmd_free_buffers", make_free_buffers_command({0x10, 0xffeeddccbbaa9988ull})->bytes(),
         "aaaaaaaa 05000000 10000000 1000000000000000 8899aabbccddeeff"},
        {"msg_seans_as_file new", encode_file_message({0, 3, "x.xml"}),
         "aaaaaaaa 01000000 19000000 0000000000000000 03000000 00000000 05000000 782e786d6c"},
        {"msg_seans_as_file returned", encode_file_message({0x1234, 0, ""}),
         "aaaaaaaa 01000000 14000000 3412000000000000 00000000 00000000 00000000"},
        {"msg_keepalive", encode_message(msg_keepalive, {}), "aaaaaaaa 02000000 00000000"},
        {"msg_closing", encode_message(msg_closing, {}), "aaaaaaaa 03000000 00000000"},
        {"msg_closed", encode_message(msg_closed, {}), "aaaaaaaa 0f000000 00000000"},
        {"msg_status", encode_status_message("ab"), "aaaaaaaa 05000000 06000000 02000000 6162"},
        {"msg_log", encode_log_message(1, {"a", "bc"}),
         "aaaaaaaa 07000000 13000000 01000000 02000000 01000000 61 02000000 6263"},
        {"msg_seans_as_memory", encode_memory_message({0x55}, {rec}),
         "aaaaaaaa 04000000 3c000000 5500000000000000"
         " 03000600 2c010000 0010000000000000 0810000000000000 01000000"
         " 03000000 02000000 0020000000000000 0820000000000000"},
        {"hello", module_hello::encode("1f2e"), "04000000 31663265"},
        {"hello big-endian", module_hello::encode("1f2e", true), "00000004 31663265"},
    };
    // Comparing hex strings lets a failure print both sequences readably, next to the row's name.
    for (const row& r : rows) EXPECT_EQ(hex(r.got), strip(r.want)) << r.name;
}

TEST(handler_protocol, payload_sizes_follow_the_layouts)
{
    // 28 bytes up to and including the document count, 3 documents of 16 bytes, and 12 bytes for
    // the closing length and address: 28 + 48 + 12 = 88.
    EXPECT_EQ(make_memory_command(three_document_command())->payload_length(), 88);
    EXPECT_EQ(make_file_command({1, std::string(30, 'p')})->payload_length(), 42);
    EXPECT_EQ(make_close_command()->bytes().size(), 12u);
    EXPECT_EQ(memory_record_size(0), 28u);
    // A record takes 28 fixed bytes plus 24 for each document, so ten documents give 28 + 240 =
    // 268.
    EXPECT_EQ(memory_record_size(10), 268u);
}

TEST(handler_protocol, commands_read_back_as_built)
{
    const memory_command m = three_document_command();
    const auto cmd = make_memory_command(m);
    command_header h;
    std::string err;
    // The header is parsed from the whole frame, and its length then bounds the payload parser,
    // which starts just after the header.
    ASSERT_TRUE(parse_header(cmd->bytes().data(), cmd->bytes().size(), h, err));
    EXPECT_EQ(h.code, cmd_seans_as_memory);
    memory_command back;
    ASSERT_TRUE(parse_memory_command(cmd->payload(), h.length, back, err)) << err;
    EXPECT_EQ(back.handle, m.handle);
    EXPECT_EQ(back.fsi_address, m.fsi_address);
    ASSERT_EQ(back.docs.size(), 3u);
    EXPECT_EQ(back.docs[2].address, 0x3000u);
    EXPECT_EQ(back.ie_dir_address, m.ie_dir_address);

    // Path lengths are counted in UTF-8 bytes, not characters; the Cyrillic letters here take two
    // bytes each.
    const auto f = make_file_command({0x99, "/путь/ФСИ.xml"});
    file_command fb;
    ASSERT_TRUE(parse_file_command(f->payload(), static_cast<std::size_t>(f->payload_length()), fb, err));
    EXPECT_EQ(fb.handle, 0x99u);
    EXPECT_EQ(fb.fsi_path, "/путь/ФСИ.xml");

    std::vector<std::uint64_t> addrs(512);
    // Distinct values make a swapped or repeated address visible in the comparison below.
    for (std::size_t i = 0; i < addrs.size(); ++i) addrs[i] = i + 1;
    const auto fr = make_free_buffers_command(addrs);
    EXPECT_EQ(fr->payload_length(), 4096);
    std::vector<std::uint64_t> got;
    ASSERT_TRUE(parse_free_buffers(fr->payload(), 4096, got, err));
    EXPECT_EQ(got, addrs);
}

TEST(handler_protocol, builders_refuse_what_does_not_fit_the_command_area)
{
    // The longest path still passes and one byte more is refused, so the limit itself is a legal
    // length.
    EXPECT_NO_THROW(make_file_command({1, std::string(max_command_path, 'p')}));
    EXPECT_THROW(make_file_command({1, std::string(max_command_path + 1, 'p')}), std::length_error);
    // A zero handle is refused in a file command, although a file message uses zero for a new
    // item.
    EXPECT_THROW(make_file_command({0, "/a"}), std::invalid_argument);

    memory_command m = three_document_command();
    m.docs.resize(max_command_documents);
    // 40 bytes are fixed and each document adds 16, so 2040 corresponds to 125 documents. The
    // entries added by resize are zero-filled and still counted.
    EXPECT_EQ(make_memory_command(m)->payload_length(), 2040);
    m.docs.resize(max_command_documents + 1);
    EXPECT_THROW(make_memory_command(m), std::length_error);

    EXPECT_THROW(make_free_buffers_command({}), std::invalid_argument);
    // 512 addresses were accepted in the round trip above; 513 is the first count refused. An
    // empty list is refused too.
    EXPECT_THROW(make_free_buffers_command(std::vector<std::uint64_t>(513, 1)), std::invalid_argument);

    // The raw constructor rejects a negative length, a positive length without data, and a payload
    // one byte over the maximum.
    EXPECT_THROW(md_qrt_command(cmd_close, -1, nullptr), std::invalid_argument);
    EXPECT_THROW(md_qrt_command(cmd_close, 4, nullptr), std::invalid_argument);
    std::vector<std::uint8_t> big(max_payload_size + 1);
    EXPECT_THROW(md_qrt_command(cmd_close, static_cast<std::int32_t>(big.size()), big.data()),
                 std::invalid_argument);
    // The same oversized payload raises length_error here but invalid_argument in the command
    // constructor, so callers that catch one type must not swap the two.
    EXPECT_THROW(encode_message(msg_log, big), std::length_error);
}

TEST(handler_protocol, header_parse_bounds_the_payload_length)
{
    struct row { const char* hex; bool ok; std::uint32_t code; std::uint32_t length; };
    // The largest payload is 65524 bytes, which with the 12-byte header makes a frame of exactly
    // 65536. The value 65525 is the first one refused.
    const row rows[] = {
        {"aaaaaaaa 02000000 00000000", true, 2, 0},
        {"00000000 02000000 00000000", true, 2, 0},   // magic not compared
        {"aaaaaaaa 06000000 f4ff0000", true, 6, 65524},
        {"aaaaaaaa 06000000 f5ff0000", false, 6, 65525},
        {"aaaaaaaa 01000000 ffffffff", false, 1, 0xffffffffu},
        {"aaaaaaaa 02000000 000000", false, 0, 0},      // 11 bytes
    };
    for (const row& r : rows) {
        const auto b = bytes(r.hex);
        command_header h;
        std::string err;
        EXPECT_EQ(parse_header(b.data(), b.size(), h, err), r.ok) << r.hex;
        // A complete header fills in code and length even when the length is refused, so a caller
        // can report them. For 11 bytes the fields are not checked.
        if (b.size() == 12) {
            EXPECT_EQ(h.code, r.code) << r.hex;
            EXPECT_EQ(h.length, r.length) << r.hex;
        }
        if (!r.ok) {
            EXPECT_FALSE(err.empty()) << r.hex;
        }
    }
}

TEST(handler_protocol, message_parsers_stay_inside_the_payload)
{
    using parser = std::function<bool(const std::uint8_t*, std::size_t, std::string&)>;
    // These wrappers hide the differing output types behind one signature, so a single table can
    // drive all the parsers. The parsed values are discarded; just the verdict and the error text
    // matter here.
    const parser file = [](const std::uint8_t* p, std::size_t n, std::string& e) {
        file_message m;
        return parse_file_message(p, n, m, e);
    };
    const parser status = [](const std::uint8_t* p, std::size_t n, std::string& e) {
        std::string t;
        return parse_status_message(p, n, t, e);
    };
    const parser log = [](const std::uint8_t* p, std::size_t n, std::string& e) {
        log_message_body b;
        return parse_log_message(p, n, b, e);
    };
    const parser memory = [](const std::uint8_t* p, std::size_t n, std::string& e) {
        std::vector<memory_message_entry> v;
        return parse_memory_message(p, n, v, e);
    };
    const parser mem_cmd = [](const std::uint8_t* p, std::size_t n, std::string& e) {
        memory_command c;
        return parse_memory_command(p, n, c, e);
    };
    const parser file_cmd = [](const std::uint8_t* p, std::size_t n, std::string& e) {
        file_command c;
        return parse_file_command(p, n, c, e);
    };
    const parser free_cmd = [](const std::uint8_t* p, std::size_t n, std::string& e) {
        std::vector<std::uint64_t> v;
        return parse_free_buffers(p, n, v, e);
    };
    // A complete record without documents: flags, identifier length 300, two addresses and a zero
    // count, 28 bytes in all.
    const std::string rec0 = "01000000 2c010000 0100000000000000 0200000000000000 00000000";
    struct row { const char* name; const parser* p; std::string payload; bool ok; };
    // Many rows come in pairs around a boundary. A file message with a nonzero handle may end
    // after 12 bytes, while a zero handle also needs a path length and that many bytes; surplus
    // bytes after the path are accepted. Huge counts must fail because the remaining bytes cannot
    // hold them. In the memory command, 3 documents would need 48 bytes, but 12 are left. An empty
    // memory message is valid and an empty free-buffers command is not.
    const row rows[] = {
        {"file returned, 12 bytes", &file, "0100000000000000 00000000", true},
        {"file returned, 11 bytes", &file, "0100000000000000 000000", false},
        {"file new, no length", &file, "0000000000000000 00000000 00000000", false},
        {"file new, path past end", &file, "0000000000000000 00000000 00000000 03000000 6162", false},
        {"file new, exact path", &file, "0000000000000000 00000000 00000000 02000000 6162", true},
        {"file new, longer payload", &file, "0000000000000000 00000000 00000000 01000000 6162", true},
        {"file new, huge length", &file, "0000000000000000 00000000 00000000 ffffffff 61", false},
        {"status empty", &status, "", false},
        {"status past end", &status, "05000000 61626364", false},
        {"status ok", &status, "04000000 61626364", true},
        {"log level 4 ignores the rest", &log, "04000000 ffffffff", true},
        {"log count 0", &log, "01000000 00000000", true},
        {"log huge count", &log, "01000000 ffffffff 01000000 61", false},
        {"log line past end", &log, "01000000 02000000 01000000 61 05000000 6263", false},
        {"log second length missing", &log, "01000000 02000000 01000000 61 0200", false},
        {"log no count", &log, "01000000", false},
        {"memory empty payload", &memory, "", true},
        {"memory one entry", &memory, "0000000000000000 " + rec0, true},
        {"memory trailing 5 bytes", &memory, "0000000000000000 " + rec0 + " 0102030405", false},
        {"memory record cut", &memory, "0000000000000000 01000000 2c010000", false},
        {"memory huge doc count", &memory,
         "0000000000000000 01000000 2c010000 0100000000000000 0200000000000000 ffffffff", false},
        {"memory command, 3 documents missing", &mem_cmd,
         "1100000000000000 01000000 2c010000 0010000000000000 03000000 07000000 0040000000000000", false},
        {"memory command, huge count", &mem_cmd,
         "1100000000000000 01000000 2c010000 0010000000000000 ffffffff 07000000 0040000000000000", false},
        {"memory command, no documents", &mem_cmd,
         "1100000000000000 01000000 2c010000 0010000000000000 00000000 07000000 0040000000000000", true},
        {"file command, path past end", &file_cmd, "0100000000000000 09000000 6162", false},
        {"free buffers, empty", &free_cmd, "", false},
        {"free buffers, 12 bytes", &free_cmd, "0100000000000000 02000000", false},
    };
    for (const row& r : rows) {
        // A copy of exactly the payload, so a read past it is caught by sanitizers.
        const auto b = bytes(r.payload);
        std::vector<std::uint8_t> exact(b);
        std::string err;
        // An empty payload is passed as a null pointer with length zero, so parsers must check the
        // size before touching the data.
        EXPECT_EQ((*r.p)(exact.empty() ? nullptr : exact.data(), exact.size(), err), r.ok) << r.name;
        if (!r.ok) {
            EXPECT_FALSE(err.empty()) << r.name;
        }
    }
}

TEST(handler_protocol, memory_message_keeps_entries_before_a_bad_one)
{
    memory_record first;
    first.fsi_flags = (5u << 16) | 3u;
    first.fsi_id_len = 400;
    first.fsi_id = 0x1000;
    first.fsi_id_state = 0x1008;
    first.docs = {{1, 10, 0x2000, 0x2008}, {1, 0, 0, 0x3008}};
    auto msg = encode_memory_message({0, 0xabc}, {first, first});
    // Second entry claims 3 documents where 2 are present.
    const std::size_t second_count = 12 + 8 + memory_record_size(2) + 8 + 24;
    msg[second_count] = 3;
    command_header h;
    std::string err;
    ASSERT_TRUE(parse_header(msg.data(), msg.size(), h, err));
    std::vector<memory_message_entry> entries;
    EXPECT_FALSE(parse_memory_message(msg.data() + 12, h.length, entries, err));
    // The error numbers entries from one, so the second entry is named although its index is 1.
    EXPECT_NE(err.find("запись 2"), std::string::npos) << err;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].handle, 0u);
    // Offsets are measured from the start of the payload and point past the entry's 8-byte handle.
    EXPECT_EQ(entries[0].record_offset, 8u);
    EXPECT_EQ(entries[0].record_size, memory_record_size(2));
    EXPECT_EQ(entries[0].record.return_code(), 5);
    ASSERT_EQ(entries[0].record.docs.size(), 2u);
    EXPECT_EQ(entries[0].record.docs[1].doc_id_state, 0x3008u);

    msg[second_count] = 2;
    // The vector still holds the entry from the failed parse. Ending with two entries instead of
    // three shows that the parser starts its output afresh.
    ASSERT_TRUE(parse_memory_message(msg.data() + 12, h.length, entries, err)) << err;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].handle, 0xabcu);
    // The first entry takes 8 + 76 bytes and the second handle 8 more, so the second record starts
    // at 92.
    EXPECT_EQ(entries[1].record_offset, 8 + memory_record_size(2) + 8);
}

TEST(handler_protocol, log_and_status_texts_read_back)
{
    const auto m = encode_log_message(2, {"первая", "", "третья"});
    log_message_body body;
    std::string err;
    // The parser expects the payload, so the 12 header bytes are skipped by hand.
    ASSERT_TRUE(parse_log_message(m.data() + 12, m.size() - 12, body, err)) << err;
    EXPECT_EQ(body.level, 2u);
    // An empty line in the middle keeps its place; it is stored as a zero length, not dropped.
    EXPECT_EQ(body.lines, (std::vector<std::string>{"первая", "", "третья"}));

    const auto ignored = encode_log_message(log_level_ignored, {"x"});
    ASSERT_TRUE(parse_log_message(ignored.data() + 12, ignored.size() - 12, body, err));
    // The body still held three lines from the previous parse, so an ignored level has to clear
    // them as well as skip the text.
    EXPECT_TRUE(body.lines.empty());

    const auto s = encode_status_message("ждём часть");
    std::string text;
    ASSERT_TRUE(parse_status_message(s.data() + 12, s.size() - 12, text, err));
    EXPECT_EQ(text, "ждём часть");
}

TEST(handler_protocol, unknown_message_codes)
{
    for (std::uint32_t code : {1u, 2u, 3u, 4u, 5u, 7u, 15u}) EXPECT_TRUE(known_message_code(code)) << code;
    for (std::uint32_t code : {0u, 6u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 16u, 0xffffffffu})
        EXPECT_FALSE(known_message_code(code)) << code;
}

TEST(handler_protocol, hello_length_and_identity)
{
    struct len_row { const char* hex; bool ok; std::uint32_t length; };
    // The length is read as little-endian first, and as big-endian if that exceeds 256. For
    // 0000000c the first reading is far too big and the second gives 12. For 01010000 the first
    // gives 257, one too many, and the second is larger still. On refusal the output holds the
    // big-endian reading.
    const len_row lens[] = {
        {"0c000000", true, 12},
        {"0000000c", true, 12},
        {"00010000", true, 256},      // 256 little-endian stays
        {"01010000", false, 0x01010000u},
        {"00010001", false, 65537},   // little-endian too big, big-endian still too big
        {"00000100", true, 256},      // big-endian 256
        {"00000000", true, 0},
        {"ffffffff", false, 0xffffffffu},
    };
    for (const len_row& r : lens) {
        const auto b = bytes(r.hex);
        std::uint32_t n = 0;
        EXPECT_EQ(module_hello::decode_length(b.data(), n), r.ok) << r.hex;
        EXPECT_EQ(n, r.length) << r.hex;
    }

    struct id_row { const char* text; bool ok; std::uint64_t id; };
    // The value must fit 64 bits, whatever the number of digits: twenty digits with leading zeros
    // pass, while seventeen digits starting with 1 overflow. Either letter case is accepted, but a
    // 0x prefix, blanks or a trailing newline are not.
    const id_row ids[] = {
        {"", false, 0},
        {"xyz", false, 0},
        {"1F2e", true, 0x1f2e},
        {"ffffffffffffffff", true, ~0ull},
        {"10000000000000000", false, 0},
        {"00000000000000000001", true, 1},
        {"0x12", false, 0},
        {" 12", false, 0},
        {"12\n", false, 0},
    };
    for (const id_row& r : ids) {
        std::uint64_t id = 0;
        const auto* p = reinterpret_cast<const std::uint8_t*>(r.text);
        EXPECT_EQ(module_hello::parse_identity(p, std::strlen(r.text), id), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(id, r.id) << r.text;
        }
    }
    // Text is produced in lower case without leading zeros, so an identity that arrived as 1F2e is
    // written back as 1f2e.
    EXPECT_EQ(module_hello::identity_text(0x1f2eull), "1f2e");
    EXPECT_EQ(module_hello::identity_text(0xabcdef0123456789ull), "abcdef0123456789");
}

TEST(handler_protocol, module_states_and_return_codes)
{
    EXPECT_STREQ(module_state_text(0), "принято сообщение");
    EXPECT_STREQ(module_state_text(4), "соединение");
    EXPECT_STREQ(module_state_text(12), "сеанс возвращен в очередь");
    EXPECT_STREQ(module_state_text(17), "удаление сеанса");
    // States run from 0 to 17. Outside that range the result is null, so a caller must check it
    // before printing.
    EXPECT_EQ(module_state_text(18), nullptr);
    EXPECT_EQ(module_state_text(-1), nullptr);

    struct row { std::int32_t rc; module_state state; bool known; };
    // Unknown codes such as 7, 11 and -1 give the same state as the known code 4. The flag is what
    // tells the two cases apart.
    const row rows[] = {
        {0, module_state::seans_processed, true}, {1, module_state::reject, true},
        {2, module_state::seans_deferred, true},  {3, module_state::config_error, true},
        {4, module_state::deleting_seans, true},  {5, module_state::seans_processed, true},
        {6, module_state::seans_returned, true},  {10, module_state::seans_processed, true},
        {7, module_state::deleting_seans, false}, {11, module_state::deleting_seans, false},
        {-1, module_state::deleting_seans, false},
    };
    for (const row& r : rows) {
        // Starts as the opposite of the expected value, so the check fails if the function does
        // not write the flag.
        bool known = !r.known;
        EXPECT_EQ(module_state_for_return_code(r.rc, &known), r.state) << r.rc;
        EXPECT_EQ(known, r.known) << r.rc;
    }
}
