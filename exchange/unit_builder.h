#pragma once
#include "core/error_output_basic.h"
#include "core/seans_fwd.h"
#include "platform/stream_socket.h"

#include <QCoreApplication>
#include <QString>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace seans_as_memory_ {
class seans_as_memory;
}

namespace remote_md_connection_ {

// Builds the transfer units of one session at a time: its documents in FSI order, then
// its FSI, as pieces of one gathered write. Every unit name is a plain name and every
// document's size is its file's before anything is written. The buffers are reused.
class unit_builder {
    Q_DECLARE_TR_FUNCTIONS(unit_builder)

public:
    static constexpr std::size_t initial_buffers = 50;
    static constexpr std::size_t initial_capacity = 100;
    static constexpr std::size_t shrink_above = 16u << 20;

    explicit unit_builder(process_as_queue_::error_output_list special_outputs);

    // Throws exchange_error when the session cannot be prepared; false when stop was set
    // meanwhile.
    bool build(const seans_::seans_ptr& s, std::uint64_t queue_handle,
               const std::string& queue_name, const std::atomic<bool>& stop);
    const std::vector<platform::out_piece>& pieces() const { return out; }
    std::uint64_t total() const { return total_bytes; }
    // The FSI's unit name, with ".IN_MEMORY" when the FSI was sent from memory.
    const QString& sent_name() const { return name; }
    // Lets go of the session's memory; shrinks the buffers after a session above
    // shrink_above, or when they hold more than that.
    void done();

    std::size_t buffer_count() const { return buffers.size(); }
    std::size_t capacity() const;

private:
    void build_file(const seans_::seans_ptr& s, const std::atomic<bool>& stop);
    void build_memory(seans_as_memory_::seans_as_memory& m, const std::atomic<bool>& stop);
    void reserve_units(std::size_t documents);
    std::vector<std::uint8_t>& next_buffer();
    void header(std::vector<std::uint8_t>& b, const QString& unit_name, std::uint16_t kind,
                std::uint64_t size, const QString& object);
    // A document unit with the bytes of the file at path.
    void file_unit(const QString& unit_name, const QString& path, std::uint64_t size,
                   const QString& object, std::uint16_t kind);
    // A unit whose data lies in memory.
    void memory_unit(const QString& unit_name, const std::uint8_t* data, std::uint64_t size,
                     std::uint16_t kind, const QString& object);
    std::uint64_t declared_size(const QString& text, const QString& object, const QString& id);
    [[noreturn]] void fail(std::size_t dir, const QString& text) const;

    process_as_queue_::error_output_list special_outputs;
    std::vector<std::vector<std::uint8_t>> buffers;
    std::size_t used = 0;
    std::vector<platform::out_piece> out;
    std::vector<seans_::seans_ptr> held;
    std::uint64_t total_bytes = 0;
    std::uint64_t handle = 0;
    std::string queue;
    QString name;
};

}  // namespace remote_md_connection_
