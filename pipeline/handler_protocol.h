#pragma once
// Framing of the handler module connections: the command header, the
// commands the manager sends, the messages a module sends, the memory record
// they carry, the module's first message and the module state word.
// Everything is little-endian and packed; records are built and read byte
// by byte, never through struct casts. Every parse checks each length and
// count against the bytes it was given and reports a bad message as false
// with a text, never by reading past the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace process_as_queue_ {

constexpr std::uint16_t module_write_port = 13766;  // manager writes commands
constexpr std::uint16_t module_read_port = 13767;   // manager reads messages

constexpr std::uint32_t command_magic = 0xAAAAAAAAu;
constexpr std::size_t command_header_size = 12;
// A connection receives each message into one 65536-byte buffer.
constexpr std::size_t message_buffer_size = 65536;
constexpr std::size_t max_payload_size = message_buffer_size - command_header_size;  // 65524
// The manager assembles file and memory commands in an area of this size.
constexpr std::size_t command_area_size = 2048;
constexpr std::size_t max_command_path = command_area_size - 12;   // 2036
constexpr std::size_t max_command_documents = 125;                 // 40 + 16 * 125 <= 2048
constexpr std::size_t max_free_addresses = 512;

// Commands, manager -> module.
enum module_command_code : std::uint32_t {
    cmd_seans_as_file = 1,
    cmd_close = 3,
    cmd_seans_as_memory = 4,
    cmd_free_buffers = 5,
};

// Messages, module -> manager; any other code is read whole and ignored.
enum module_message_code : std::uint32_t {
    msg_seans_as_file = 1,
    msg_keepalive = 2,
    msg_closing = 3,
    msg_seans_as_memory = 4,
    msg_status = 5,
    msg_log = 7,
    msg_closed = 15,
};

// Whether a module message code is one the manager acts on.
bool known_message_code(std::uint32_t code);

// msg_log with this level is ignored whole.
constexpr std::uint32_t log_level_ignored = 4;

// State word of a handler instance; index of its status text.
enum class module_state : std::int32_t {
    message_received = 0,
    receiving_seans = 1,
    sending_seans = 2,
    waiting_seans = 3,
    connecting = 4,
    closing_module = 5,
    processing = 6,
    seans_deferred = 7,
    disconnect_started = 8,
    config_error = 9,
    waiting_seans_part = 10,
    seans_processed = 11,
    seans_returned = 12,
    forced_close = 13,
    disconnect_finished = 14,
    reject = 15,
    deleting_seans = 16,
    deleting_seans_2 = 17,
};
constexpr int module_state_count = 18;

// UTF-8 status text of a state (index 0..17); nullptr outside that range.
const char* module_state_text(int state);

// State set when a session comes back with this return code; known is set
// to false for a code outside 0..6 and 10 (the caller warns about it).
module_state module_state_for_return_code(std::int32_t return_code, bool* known = nullptr);

// The 12 bytes in front of every command and message.
struct command_header {
    std::uint32_t magic = command_magic;
    std::uint32_t code = 0;
    std::uint32_t length = 0;  // payload bytes

    void write(std::uint8_t* out) const;  // 12 bytes
    static command_header read(const std::uint8_t* in);  // 12 bytes, magic not checked
};

// Reads a header from size bytes; false when fewer than 12 bytes or the
// payload length is above max_payload_size (the message cannot be received).
bool parse_header(const std::uint8_t* data, std::size_t size, command_header& header,
                  std::string& error);

// One queued command: header and payload in one byte vector.
class md_qrt_command {
public:
    // Throws std::invalid_argument for a negative length, a length above
    // max_payload_size, or a missing payload with a non-zero length.
    md_qrt_command(std::uint32_t code, std::int32_t payload_length, const void* payload);

    std::uint32_t code() const { return code_; }
    std::int32_t payload_length() const { return payload_length_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }  // 12 + length
    const std::uint8_t* payload() const { return bytes_.data() + command_header_size; }

private:
    std::uint32_t code_;
    std::int32_t payload_length_;
    std::vector<std::uint8_t> bytes_;
};
using md_qrt_command_ptr = std::shared_ptr<md_qrt_command>;

// ---- commands ----

struct file_command {
    std::uint64_t handle = 0;  // in-work handle
    std::string fsi_path;      // local 8-bit bytes
};

struct memory_command_doc {
    std::uint32_t doc_flags = 0;
    std::uint32_t doc_id_len = 0;
    std::uint64_t address = 0;  // 0 when the length is 0 or there is no buffer
};

struct memory_command {
    std::uint64_t handle = 0;
    std::uint32_t fsi_flags = 0;
    std::uint32_t fsi_id_len = 0;
    std::uint64_t fsi_address = 0;  // 0 when the FSI buffer is empty
    std::vector<memory_command_doc> docs;
    std::uint32_t ie_dir_len = 0;
    std::uint64_t ie_dir_address = 0;
};

constexpr std::size_t memory_command_size(std::size_t documents) { return 40 + 16 * documents; }

// Builders throw std::length_error when the payload does not fit the
// command area (a path over max_command_path bytes, more than
// max_command_documents documents) and std::invalid_argument for a zero
// handle or a free list outside 1..512 addresses.
md_qrt_command_ptr make_file_command(const file_command& c);
md_qrt_command_ptr make_memory_command(const memory_command& c);
md_qrt_command_ptr make_close_command();
md_qrt_command_ptr make_free_buffers_command(const std::vector<std::uint64_t>& addresses);

bool parse_file_command(const std::uint8_t* payload, std::size_t size, file_command& out,
                        std::string& error);
bool parse_memory_command(const std::uint8_t* payload, std::size_t size, memory_command& out,
                          std::string& error);
bool parse_free_buffers(const std::uint8_t* payload, std::size_t size,
                        std::vector<std::uint64_t>& out, std::string& error);

// ---- the memory record (FSI record with its DOC entries) ----

struct memory_record_doc {
    std::uint32_t doc_flags = 0;
    std::uint32_t doc_id_len = 0;
    std::uint64_t doc_id = 0;
    std::uint64_t doc_id_state = 0;
};

struct memory_record {
    std::uint32_t fsi_flags = 0;  // bits 16-31: return code
    std::uint32_t fsi_id_len = 0;
    std::uint64_t fsi_id = 0;
    std::uint64_t fsi_id_state = 0;
    std::vector<memory_record_doc> docs;

    std::int32_t return_code() const { return static_cast<std::int32_t>(fsi_flags >> 16); }
};

constexpr std::size_t memory_record_header_size = 28;
constexpr std::size_t memory_record_doc_size = 24;
constexpr std::size_t memory_record_size(std::size_t documents) {
    return memory_record_header_size + memory_record_doc_size * documents;
}

void append_memory_record(const memory_record& r, std::vector<std::uint8_t>& out);
// Reads one record from size bytes; used := its length (28 + 24 * k).
// False when the header or the k entries do not fit.
bool parse_memory_record(const std::uint8_t* data, std::size_t size, memory_record& out,
                         std::size_t& used, std::string& error);

// ---- messages ----

struct file_message {
    std::uint64_t handle = 0;       // 0: a new session of the module
    std::int32_t return_code = 0;
    std::string fsi_path;           // new sessions only
};

struct memory_message_entry {
    std::uint64_t handle = 0;          // 0: a new session of the module
    std::size_t record_offset = 0;     // offset of the record in the payload
    std::size_t record_size = 0;       // 28 + 24 * k
    memory_record record;
};

struct log_message_body {
    std::uint32_t level = 0;
    std::vector<std::string> lines;  // empty when level is log_level_ignored
};

// Whole messages, header included, as a module writes them.
std::vector<std::uint8_t> encode_message(std::uint32_t code, const std::vector<std::uint8_t>& payload);
std::vector<std::uint8_t> encode_file_message(const file_message& m);
std::vector<std::uint8_t> encode_memory_message(const std::vector<std::uint64_t>& handles,
                                                const std::vector<memory_record>& records);
std::vector<std::uint8_t> encode_status_message(const std::string& text);
std::vector<std::uint8_t> encode_log_message(std::uint32_t level, const std::vector<std::string>& lines);

// A returned session needs handle and return code (12 bytes); a new one also
// its path, which must lie inside the payload.
bool parse_file_message(const std::uint8_t* payload, std::size_t size, file_message& out,
                        std::string& error);
// Entries one after another until the payload is used up. On a bad entry the
// entries before it are in out and the result is false.
bool parse_memory_message(const std::uint8_t* payload, std::size_t size,
                          std::vector<memory_message_entry>& out, std::string& error);
bool parse_status_message(const std::uint8_t* payload, std::size_t size, std::string& text,
                          std::string& error);
bool parse_log_message(const std::uint8_t* payload, std::size_t size, log_message_body& out,
                       std::string& error);

// ---- first message of each module connection ----

struct module_hello {
    static constexpr std::uint32_t max_length = 65536;
    // A length read little-endian above this is taken big-endian instead.
    static constexpr std::uint32_t byte_order_limit = 256;

    // Length (little-endian, or big-endian when asked) and the identity text.
    static std::vector<std::uint8_t> encode(const std::string& identity, bool big_endian = false);
    // Length from the first 4 bytes; false when it is above max_length.
    static bool decode_length(const std::uint8_t* four, std::uint32_t& length);
    // Identity from the text (Latin-1 hexadecimal digits only, at most 64 bits).
    static bool parse_identity(const std::uint8_t* text, std::size_t size, std::uint64_t& identity);
    // Lower-case hexadecimal, no leading zeros: the /connectionaddress value.
    static std::string identity_text(std::uint64_t identity);
};

}  // namespace process_as_queue_
