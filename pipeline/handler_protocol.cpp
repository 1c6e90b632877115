/*
 * Builds and reads the byte layout that the manager and its handler modules exchange. Builders
 * append values with the push helpers, so their push order is the layout, and the matching parser
 * reads at offsets that have to follow that order. Commands become a shared md_qrt_command holding
 * header and payload together, while module messages come back from encode_message as plain byte
 * vectors. The payload parsers expect the bytes after the 12-byte header, so parse_header has to
 * come first. Builders throw on input that does not fit, whereas payload parsers return false with
 * a text in error.
 */
#include "pipeline/handler_protocol.h"

#include <algorithm>
#include <stdexcept>

namespace process_as_queue_ {

namespace {

// Shifting takes the bytes from the value itself, so the result is little-endian on any host:
// 0x01020304 becomes 04 03 02 01. The pointer needs no alignment.
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void push_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // The old end is kept as an index because resize may move the buffer; data() is asked for
    // again afterwards.
    const std::size_t at = out.size();
    out.resize(at + 4);
    put_u32(out.data() + at, v);
}

void push_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    const std::size_t at = out.size();
    out.resize(at + 8);
    put_u64(out.data() + at, v);
}

// Writes a 4-byte length and then the raw bytes without a terminator, so "abc" takes 7 bytes.
// Readers find the end from the length alone.
void push_text(std::vector<std::uint8_t>& out, const std::string& s) {
    push_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

std::string num(std::uint64_t v) { return std::to_string(v); }

bool fail(std::string& error, const std::string& text) {
    error = text;
    return false;
}

bool short_payload(std::string& error, std::size_t need, std::size_t size) {
    return fail(error, "длина сообщения " + num(size) + " Б меньше необходимой " + num(need) + " Б");
}

// Narrowing the size loses nothing because the builders bound their payloads first; the largest,
// 512 addresses, is 4096 bytes. An empty payload goes on as nullptr, which the constructor accepts
// for length 0.
md_qrt_command_ptr make_command(std::uint32_t code, const std::vector<std::uint8_t>& payload) {
    return std::make_shared<md_qrt_command>(code, static_cast<std::int32_t>(payload.size()),
                                            payload.empty() ? nullptr : payload.data());
}

// The position in this table is the numeric value of module_state, so the order must follow the
// enum. A row missing at the end would still compile and leave a null pointer there.
const char* const state_texts[module_state_count] = {
    "принято сообщение",
    "получение сеанса",
    "передача сеанса",
    "ожидание сеанса",
    "соединение",
    "закрытие модуля",
    "обработка",
    "сеанс отложен",
    "разъединение началось",
    "ошибка конфигурации",
    "ожидание части сеанса",
    "сеанс обработан",
    "сеанс возвращен в очередь",
    "принудительное закрытие модуля",
    "разъединение завершено",
    "брак",
    "удаление сеанса",
    "удаление сеанса",
};

}  // namespace

bool known_message_code(std::uint32_t code) {
    switch (code) {
    case msg_seans_as_file:
    case msg_keepalive:
    case msg_closing:
    case msg_seans_as_memory:
    case msg_status:
    case msg_log:
    case msg_closed: return true;
    default: return false;
    }
}

const char* module_state_text(int state) {
    if (state < 0 || state >= module_state_count) return nullptr;
    return state_texts[state];
}

// Codes 0, 5 and 10 share one state. An unlisted code, such as 7, gets the same state as code 4,
// so known is what tells the two apart.
module_state module_state_for_return_code(std::int32_t return_code, bool* known) {
    if (known) *known = true;
    switch (return_code) {
    case 0:
    case 5:
    case 10: return module_state::seans_processed;
    case 1: return module_state::reject;
    case 2: return module_state::seans_deferred;
    case 3: return module_state::config_error;
    case 4: return module_state::deleting_seans;
    case 6: return module_state::seans_returned;
    default:
        if (known) *known = false;
        return module_state::deleting_seans;
    }
}

// ---- header and command record ----

void command_header::write(std::uint8_t* out) const {
    put_u32(out, magic);
    put_u32(out + 4, code);
    put_u32(out + 8, length);
}

command_header command_header::read(const std::uint8_t* in) {
    command_header h;
    h.magic = get_u32(in);
    h.code = get_u32(in + 4);
    h.length = get_u32(in + 8);
    return h;
}

bool parse_header(const std::uint8_t* data, std::size_t size, command_header& header,
                  std::string& error) {
    if (data == nullptr || size < command_header_size)
        return fail(error, "неполный заголовок сообщения: " + num(size) + " Б из 12");
    // Stored before the length test, so after a refusal for length the caller still finds the code
    // and length in header. After a short read header is unchanged.
    header = command_header::read(data);
    // A length of 65524 passes, since with the 12 header bytes it fills the 65536-byte buffer
    // exactly; 65525 is refused.
    if (header.length > max_payload_size)
        return fail(error, "длина сообщения " + num(header.length) + " Б превышает допустимую " +
                               num(max_payload_size) + " Б (код " + num(header.code) + ")");
    return true;
}

md_qrt_command::md_qrt_command(std::uint32_t code, std::int32_t payload_length, const void* payload)
    : code_(code), payload_length_(payload_length) {
    // The sign is tested first, because a negative length cast to size_t becomes a huge number.
    // The resize below relies on a length from 0 to 65524.
    if (payload_length < 0 || static_cast<std::size_t>(payload_length) > max_payload_size)
        throw std::invalid_argument("md_qrt_command: payload length out of range");
    if (payload_length > 0 && payload == nullptr)
        throw std::invalid_argument("md_qrt_command: payload missing");
    bytes_.resize(command_header_size + static_cast<std::size_t>(payload_length));
    command_header h;
    h.code = code;
    h.length = static_cast<std::uint32_t>(payload_length);
    h.write(bytes_.data());
    if (payload_length > 0) {
        const auto* src = static_cast<const std::uint8_t*>(payload);
        std::copy(src, src + payload_length, bytes_.begin() + command_header_size);
    }
}

// ---- commands ----

md_qrt_command_ptr make_file_command(const file_command& c) {
    // In messages from a module handle 0 means a new session, so a session sent out under 0 could
    // not be recognised when it comes back.
    if (c.handle == 0) throw std::invalid_argument("file command: zero handle");
    // The payload starts with an 8-byte handle and a 4-byte path length, so a path of 2036 bytes
    // fills the 2048-byte command area exactly.
    if (c.fsi_path.size() > max_command_path)
        throw std::length_error("путь к ФСИ длиной " + num(c.fsi_path.size()) +
                                " Б не помещается в команду (допустимо " + num(max_command_path) + " Б)");
    std::vector<std::uint8_t> p;
    p.reserve(12 + c.fsi_path.size());
    push_u64(p, c.handle);
    push_text(p, c.fsi_path);
    return make_command(cmd_seans_as_file, p);
}

md_qrt_command_ptr make_memory_command(const memory_command& c) {
    if (c.handle == 0) throw std::invalid_argument("memory command: zero handle");
    // 125 documents take 40 + 16 * 125 = 2040 bytes; one more would need 2056 and overrun the
    // 2048-byte area.
    if (c.docs.size() > max_command_documents)
        throw std::length_error("сеанс из " + num(c.docs.size()) +
                                " документов не помещается в команду (допустимо " +
                                num(max_command_documents) + ")");
    std::vector<std::uint8_t> p;
    p.reserve(memory_command_size(c.docs.size()));
    // The fixed part is 28 bytes: handle at 0, flags at 8, length at 12, address at 16, document
    // count at 24. Documents follow at 16 bytes apiece, then a 12-byte tail that moves with the
    // count: with 2 documents it starts at 60.
    push_u64(p, c.handle);
    push_u32(p, c.fsi_flags);
    push_u32(p, c.fsi_id_len);
    push_u64(p, c.fsi_address);
    push_u32(p, static_cast<std::uint32_t>(c.docs.size()));
    for (const memory_command_doc& d : c.docs) {
        push_u32(p, d.doc_flags);
        push_u32(p, d.doc_id_len);
        push_u64(p, d.address);
    }
    push_u32(p, c.ie_dir_len);
    push_u64(p, c.ie_dir_address);
    return make_command(cmd_seans_as_memory, p);
}

md_qrt_command_ptr make_close_command() {
    return std::make_shared<md_qrt_command>(cmd_close, 0, nullptr);
}

// The payload is the addresses alone, without a count. parse_free_buffers derives the number from
// the length, so 24 bytes are 3 addresses.
md_qrt_command_ptr make_free_buffers_command(const std::vector<std::uint64_t>& addresses) {
    if (addresses.empty() || addresses.size() > max_free_addresses)
        throw std::invalid_argument("free buffers command: 1 to 512 addresses");
    std::vector<std::uint8_t> p;
    p.reserve(8 * addresses.size());
    for (std::uint64_t a : addresses) push_u64(p, a);
    return make_command(cmd_free_buffers, p);
}

bool parse_file_command(const std::uint8_t* payload, std::size_t size, file_command& out,
                        std::string& error) {
    if (size < 12) return short_payload(error, 12, size);
    out.handle = get_u64(payload);
    const std::uint32_t n = get_u32(payload + 8);
    // size is at least 12 here, so the subtraction cannot wrap. Written as n + 12 > size, the sum
    // would wrap in 32 bits for an n near the maximum.
    if (n > size - 12)
        return fail(error, "длина пути " + num(n) + " Б выходит за сообщение длиной " + num(size) + " Б");
    out.fsi_path.assign(reinterpret_cast<const char*>(payload + 12), n);
    return true;
}

bool parse_memory_command(const std::uint8_t* payload, std::size_t size, memory_command& out,
                          std::string& error) {
    if (size < memory_command_size(0)) return short_payload(error, memory_command_size(0), size);
    const std::uint32_t d = get_u32(payload + 24);
    // Worked out in 64 bits: in 32 bits a count of 0x10000000 times 16 would wrap to 0 and pass
    // the test.
    const std::uint64_t need = 40 + 16 * static_cast<std::uint64_t>(d);
    if (need > size)
        return fail(error, "число документов " + num(d) + " выходит за сообщение длиной " + num(size) + " Б");
    out.handle = get_u64(payload);
    out.fsi_flags = get_u32(payload + 8);
    out.fsi_id_len = get_u32(payload + 12);
    out.fsi_address = get_u64(payload + 16);
    // The count has been checked against size by now, so the allocation is bounded by bytes that
    // were really received. A refused command leaves out untouched.
    out.docs.resize(d);
    for (std::uint32_t i = 0; i < d; ++i) {
        const std::uint8_t* e = payload + 28 + 16 * static_cast<std::size_t>(i);
        out.docs[i].doc_flags = get_u32(e);
        out.docs[i].doc_id_len = get_u32(e + 4);
        out.docs[i].address = get_u64(e + 8);
    }
    const std::uint8_t* tail = payload + 28 + 16 * static_cast<std::size_t>(d);
    out.ie_dir_len = get_u32(tail);
    out.ie_dir_address = get_u64(tail + 4);
    return true;
}

bool parse_free_buffers(const std::uint8_t* payload, std::size_t size,
                        std::vector<std::uint64_t>& out, std::string& error) {
    if (size == 0 || size % 8 != 0 || size / 8 > max_free_addresses)
        return fail(error, "неверная длина списка адресов: " + num(size) + " Б");
    out.resize(size / 8);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = get_u64(payload + 8 * i);
    return true;
}

// ---- memory record ----

void append_memory_record(const memory_record& r, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + memory_record_size(r.docs.size()));
    push_u32(out, r.fsi_flags);
    push_u32(out, r.fsi_id_len);
    push_u64(out, r.fsi_id);
    push_u64(out, r.fsi_id_state);
    push_u32(out, static_cast<std::uint32_t>(r.docs.size()));
    for (const memory_record_doc& d : r.docs) {
        push_u32(out, d.doc_flags);
        push_u32(out, d.doc_id_len);
        push_u64(out, d.doc_id);
        push_u64(out, d.doc_id_state);
    }
}

// Reads one record from the front and allows more bytes behind it; used tells parse_memory_message
// where the next entry starts. With 2 documents it is 28 + 24 * 2 = 76. On failure out and used
// keep their old values.
bool parse_memory_record(const std::uint8_t* data, std::size_t size, memory_record& out,
                         std::size_t& used, std::string& error) {
    if (size < memory_record_header_size)
        return fail(error, "неполная запись ФСИ: " + num(size) + " Б из " + num(memory_record_header_size));
    const std::uint32_t k = get_u32(data + 24);
    const std::uint64_t need = memory_record_header_size + memory_record_doc_size * static_cast<std::uint64_t>(k);
    if (need > size)
        return fail(error, "число документов записи ФСИ " + num(k) + " выходит за сообщение (" +
                               num(need) + " Б, доступно " + num(size) + " Б)");
    out.fsi_flags = get_u32(data);
    out.fsi_id_len = get_u32(data + 4);
    out.fsi_id = get_u64(data + 8);
    out.fsi_id_state = get_u64(data + 16);
    out.docs.resize(k);
    for (std::uint32_t i = 0; i < k; ++i) {
        const std::uint8_t* e = data + memory_record_header_size + memory_record_doc_size * static_cast<std::size_t>(i);
        out.docs[i].doc_flags = get_u32(e);
        out.docs[i].doc_id_len = get_u32(e + 4);
        out.docs[i].doc_id = get_u64(e + 8);
        out.docs[i].doc_id_state = get_u64(e + 16);
    }
    used = static_cast<std::size_t>(need);
    return true;
}

// ---- messages ----

std::vector<std::uint8_t> encode_message(std::uint32_t code, const std::vector<std::uint8_t>& payload) {
    if (payload.size() > max_payload_size)
        throw std::length_error("message payload above " + num(max_payload_size) + " bytes");
    std::vector<std::uint8_t> out(command_header_size);
    command_header h;
    h.code = code;
    h.length = static_cast<std::uint32_t>(payload.size());
    h.write(out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> encode_file_message(const file_message& m) {
    std::vector<std::uint8_t> p;
    push_u64(p, m.handle);
    push_u32(p, static_cast<std::uint32_t>(m.return_code));
    // Fills bytes 12 to 15, which puts the path length at offset 16, where parse_file_message
    // looks for it. Without these bytes the path would be read 4 bytes off.
    push_u32(p, 0);
    push_text(p, m.fsi_path);
    return encode_message(msg_seans_as_file, p);
}

std::vector<std::uint8_t> encode_memory_message(const std::vector<std::uint64_t>& handles,
                                                const std::vector<memory_record>& records) {
    // A record does not contain its handle, so the two vectors are paired by index. Two empty ones
    // give an empty payload, which parse_memory_message accepts as zero entries.
    if (handles.size() != records.size())
        throw std::invalid_argument("memory message: one handle per record");
    std::vector<std::uint8_t> p;
    for (std::size_t i = 0; i < records.size(); ++i) {
        push_u64(p, handles[i]);
        append_memory_record(records[i], p);
    }
    return encode_message(msg_seans_as_memory, p);
}

std::vector<std::uint8_t> encode_status_message(const std::string& text) {
    std::vector<std::uint8_t> p;
    push_text(p, text);
    return encode_message(msg_status, p);
}

std::vector<std::uint8_t> encode_log_message(std::uint32_t level, const std::vector<std::string>& lines) {
    std::vector<std::uint8_t> p;
    push_u32(p, level);
    push_u32(p, static_cast<std::uint32_t>(lines.size()));
    for (const std::string& s : lines) push_text(p, s);
    return encode_message(msg_log, p);
}

bool parse_file_message(const std::uint8_t* payload, std::size_t size, file_message& out,
                        std::string& error) {
    if (size < 12) return short_payload(error, 12, size);
    out.handle = get_u64(payload);
    out.return_code = static_cast<std::int32_t>(get_u32(payload + 8));
    // Cleared before the early return, so a reused out does not keep the path of an earlier
    // message.
    out.fsi_path.clear();
    if (out.handle != 0) return true;  // the path of a returned session is not read
    // A new session has 20 bytes in front of the path text: the 12 already read, 4 that are
    // skipped and the path length.
    if (size < 20) return short_payload(error, 20, size);
    const std::uint32_t n = get_u32(payload + 16);
    if (n > size - 20)
        return fail(error, "длина пути " + num(n) + " Б выходит за сообщение длиной " + num(size) + " Б");
    out.fsi_path.assign(reinterpret_cast<const char*>(payload + 20), n);
    return true;
}

bool parse_memory_message(const std::uint8_t* payload, std::size_t size,
                          std::vector<memory_message_entry>& out, std::string& error) {
    out.clear();
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t left = size - pos;
        // The left - 8 passed on below depends on this test. Entry numbers in the error texts
        // count from 1.
        if (left < 8)
            return fail(error, "запись " + num(out.size() + 1) + ": неполный дескриптор (" + num(left) + " Б)");
        memory_message_entry e;
        e.handle = get_u64(payload + pos);
        e.record_offset = pos + 8;
        std::string why;
        if (!parse_memory_record(payload + e.record_offset, left - 8, e.record, e.record_size, why))
            return fail(error, "запись " + num(out.size() + 1) + ": " + why);
        // An entry takes at least 8 + 28 = 36 bytes, so pos grows in every round and the loop ends
        // at size or with an error.
        pos = e.record_offset + e.record_size;
        out.push_back(std::move(e));
    }
    return true;
}

bool parse_status_message(const std::uint8_t* payload, std::size_t size, std::string& text,
                          std::string& error) {
    if (size < 4) return short_payload(error, 4, size);
    const std::uint32_t n = get_u32(payload);
    if (n > size - 4)
        return fail(error, "длина текста " + num(n) + " Б выходит за сообщение длиной " + num(size) + " Б");
    text.assign(reinterpret_cast<const char*>(payload + 4), n);
    return true;
}

bool parse_log_message(const std::uint8_t* payload, std::size_t size, log_message_body& out,
                       std::string& error) {
    out.lines.clear();
    if (size < 4) return short_payload(error, 4, size);
    out.level = get_u32(payload);
    // An ignored level is accepted on its 4 bytes alone: the line count is not looked at and may
    // be absent.
    if (out.level == log_level_ignored) return true;
    if (size < 8) return short_payload(error, 8, size);
    const std::uint32_t count = get_u32(payload + 4);
    // A line needs at least its 4-byte length, so a 20-byte payload can hold no more than 3 lines.
    // Checking this first keeps reserve from allocating for a count the payload cannot back.
    if (count > (size - 8) / 4)
        return fail(error, "число строк " + num(count) + " выходит за сообщение длиной " + num(size) + " Б");
    // Collected aside and moved over at the end, so a bad line leaves out.lines empty, although
    // out.level is already set.
    std::vector<std::string> lines;
    lines.reserve(count);
    std::size_t pos = 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        // pos does not pass size, so size - pos cannot wrap: it starts at 8 with size at least 8,
        // and moves on only by amounts checked against the rest.
        if (size - pos < 4)
            return fail(error, "строка " + num(i + 1) + ": нет длины");
        const std::uint32_t n = get_u32(payload + pos);
        pos += 4;
        if (n > size - pos)
            return fail(error, "строка " + num(i + 1) + ": длина " + num(n) + " Б выходит за сообщение");
        lines.emplace_back(reinterpret_cast<const char*>(payload + pos), n);
        pos += n;
    }
    out.lines = std::move(lines);
    return true;
}

// ---- module_hello ----

std::vector<std::uint8_t> module_hello::encode(const std::string& identity, bool big_endian) {
    std::vector<std::uint8_t> out(4);
    const auto n = static_cast<std::uint32_t>(identity.size());
    if (big_endian) {
        for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    } else {
        put_u32(out.data(), n);
    }
    out.insert(out.end(), identity.begin(), identity.end());
    return out;
}

// The value decides the byte order: 00 00 00 08 read little-endian is 0x08000000, above the limit
// of 256, so it is read again big-endian as 8. length is stored even when the result is false.
bool module_hello::decode_length(const std::uint8_t* four, std::uint32_t& length) {
    std::uint32_t n = get_u32(four);
    if (n > byte_order_limit)
        n = (std::uint32_t(four[0]) << 24) | (std::uint32_t(four[1]) << 16) |
            (std::uint32_t(four[2]) << 8) | std::uint32_t(four[3]);
    length = n;
    return n <= max_length;
}

// The overflow test looks at the value and not at the digit count, so 17 digits with a leading 0
// are accepted. "1F" gives 1 * 16 + 15 = 31. identity is written on success only.
bool module_hello::parse_identity(const std::uint8_t* text, std::size_t size, std::uint64_t& identity) {
    if (text == nullptr || size == 0) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = text[i];
        std::uint64_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        if (v >> 60) return false;  // a fifth nibble more would overflow 64 bits
        v = (v << 4) | digit;
    }
    identity = v;
    return true;
}

std::string module_hello::identity_text(std::uint64_t identity) {
    static const char digits[] = "0123456789abcdef";
    if (identity == 0) return "0";
    std::string s;
    // Takes the lowest digit first and inserts it in front: 0x1f adds "f", then "1". Stopping at
    // zero leaves out leading zeros, and is why 0 itself is handled above.
    while (identity) {
        s.insert(s.begin(), digits[identity & 0xF]);
        identity >>= 4;
    }
    return s;
}

}  // namespace process_as_queue_
