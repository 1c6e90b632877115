#pragma once
#include "core/message_keeper.h"
#include "sessions/address_keeper.h"
#include "sessions/mem_buf_list.h"
#include "sessions/seans.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace seans_as_memory_ {

// fsi_flags bits.
enum fsi_flag : std::uint32_t {
    FF_TEXT = 1,        // the FSI buffer holds the FSI text, else its file path
    FF_IN_HANDLER = 2,  // the buffer still lies in the handler's memory
    FF_PARSED = 8,      // already parsed; no handler buffers to give back
};
// doc_flags bits.
enum doc_flag : std::uint32_t {
    DF_CONTENT = 1,     // the buffer holds the content, else the file path
    DF_IN_HANDLER = 2,  // the buffer still lies in the handler's memory
};

// The handler's memory record: 28-byte header and 24-byte entries, little-endian.
constexpr std::size_t fsi_record_header = 28;
constexpr std::size_t doc_record_size = 24;

constexpr std::uint32_t fsi_text_min = 300;
constexpr std::uint32_t fsi_text_max = 102400;
constexpr std::uint32_t fsi_path_min = 7;
constexpr std::uint32_t path_max = 1024;
constexpr std::uint32_t doc_path_min = 6;
constexpr std::uint32_t doc_content_max = 104857600;
constexpr std::uint32_t max_documents = 10;
constexpr int copy_attempts = 3;

struct DOC {
    std::uint32_t doc_flags = 0;
    std::uint32_t doc_id_len = 0;
    std::uint64_t doc_id = 0;        // buffer address: the handler's, then ours
    std::uint64_t doc_id_state = 0;  // state word of the handler's buffer; 0 once handed back
};

struct FSI {
    std::uint32_t fsi_flags = 0;
    std::uint32_t fsi_id_len = 0;
    std::uint64_t fsi_id = 0;
    std::uint64_t fsi_id_state = 0;
    std::vector<DOC> docs;

    // Record bytes as a handler module writes them.
    QByteArray encode() const;
};

// Process-wide pool and log store; set by the archive at start-up.
extern std::shared_ptr<mem_buf_list_::mem_buf_list> shared_buf_list;
extern message_keeper_::message_keeper_ptr shared_messages;

// A session whose FSI and documents are held in pooled buffers.
class seans_as_memory : public seans_::seans {
public:
    // From a handler module's record (available: bytes of the record received).
    // Throws the check's text (QString).
    seans_as_memory(const void* command_buffer, std::size_t available, std::int32_t qrt_handle,
                    seans_::queue_ptr next_queue, address_map* the_queue_address);
    // From a network input: docs and doc_bufs hold doc_array_size entries.
    seans_as_memory(std::shared_ptr<pugi::xml_document> fsi_doc_, std::uint32_t fsi_flags_,
                    mem_buf_list_::mem_buf_ptr fsi_buf_, std::uint32_t doc_array_size_,
                    const std::vector<DOC>& docs_,
                    const std::vector<mem_buf_list_::mem_buf_ptr>& doc_bufs_,
                    seans_::queue_ptr first_queue);
    ~seans_as_memory() override;

    void load() override;
    void set_fsi_path(const QString& path) override;
    void set_dir(const QString& dir_) override;
    std::int32_t get_handler_pid() const override;

    // Validates a record and takes it into the session; throws the message text.
    void check_fsi_struct(const void* command_buffer, std::size_t available);
    // The same limits on the session's own fields; only logs.
    void check_fsi_struct_soft();
    // The handler's process (pid) and its queue's address map.
    void set_handles(std::int32_t qrt_handle_, address_map* the_queue_address);
    // Reads size bytes of the handler's memory; true when all were read.
    bool copy_from_handler(std::uint64_t qrt_address, void* dst, std::uint32_t size,
                           std::uint64_t& copied, int& error_code);
    // Hands a non-zero state word back to the handler and clears the field.
    void release_handler_buffer(std::uint64_t& state_field);

    // Entry index of a listed document: doc_id - 1, when within doc_array_size.
    bool entry_index(const QString& doc_id, std::size_t& index) const;
    // Session directory text for memory commands (ie_dir_len bytes used).
    const QByteArray& ie_dir() const { return dir; }

    std::uint32_t fsi_flags = 0;
    mem_buf_list_::mem_buf_ptr fsi_buf;
    std::uint32_t doc_array_size = 0;
    std::vector<DOC> docs;
    std::vector<mem_buf_list_::mem_buf_ptr> doc_bufs;
    std::int32_t ie_dir_len = 0;
    std::int32_t qrt_handle = 0;
    std::uint64_t fsi_copied = 0;
    std::uint64_t doc_copied = 0;
    std::weak_ptr<address_keeper> the_queue_keeper;
    std::uint32_t fsi_id_len = 0;
    std::uint64_t fsi_id = 0;
    std::uint64_t fsi_id_state = 0;
    std::uint32_t doc_count = 0;
    std::int32_t copy_result = 0;
    // Entries follow the listed order, not doc_id - 1: a received frame whose ids are not
    // distinct numbers from 1 to its document count. Such a session goes to E_XML.
    bool listed_order = false;

private:
    void check_record(const FSI& record, std::size_t available, std::uint32_t n);
    void take_record(const FSI& record);
    void copy_all();
    std::uint64_t copy_fsi();
    std::uint64_t copy_doc(std::size_t i);
    void drop_handler_docs(std::size_t from);
    void parse();
    void warn(const QString& text) const;
    mem_buf_list_::mem_buf_list& pool() const;
};

using seans_as_memory_ptr = std::shared_ptr<seans_as_memory>;

}  // namespace seans_as_memory_
