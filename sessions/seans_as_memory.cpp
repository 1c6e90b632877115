/*
 * Runs a session that a handler process passes as a binary record of addresses in its own memory.
 * The record is decoded and checked first; load then copies the FSI and documents into pool
 * buffers, parses the FSI and detects its dialect. The FSI and each document have an in-handler
 * flag, cleared when the copy starts, and a state word, handed back through the_queue_keeper once
 * the handler's buffer is no longer needed. An address therefore means handler memory while the
 * flag is set and a pool buffer after a successful copy. Load failures leave as QString, and
 * clean-up problems become warnings.
 */
#include "sessions/seans_as_memory.h"

#include "platform/error_text.h"
#include "platform/process_memory.h"

#include <QCoreApplication>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace seans_as_memory_ {

using mem_buf_list_::mem_buf_ptr;

// Must be set before a session copies from a handler: pool() throws when it is null.
std::shared_ptr<mem_buf_list_::mem_buf_list> shared_buf_list;
// May stay null; warn then drops its text.
message_keeper_::message_keeper_ptr shared_messages;

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("seans_as_memory", text);
}

template <typename T>
T read_le(const std::uint8_t* p)
{
    // Widening each byte to T before the shift keeps the high bytes of a 64-bit field. Bytes 01 02
    // 00 00 give 513 whatever the host's byte order or the pointer's alignment.
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(p[i]) << (8 * i);
    return v;
}

template <typename T>
void write_le(QByteArray& out, T v)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A null lease and the zero-capacity shared buffer both give 0, which copy_all accepts for a
// document only when its length is 0.
std::uint64_t address_of(const mem_buf_ptr& buf)
{
    if (!buf || buf->capacity() == 0)
        return 0;
    return reinterpret_cast<std::uintptr_t>(buf->data());
}

QString std_text(const std::exception& e)
{
    return QString::fromLocal8Bit(e.what());
}

const char* const bad_check = "Некорректный сеанс (check_fsi_struct): %1";

}  // namespace

// Fields are appended one by one, so no padding gets in: 28 bytes of header and 24 for each
// document, 76 for two. The order must match the offsets check_fsi_struct reads.
QByteArray FSI::encode() const
{
    QByteArray out;
    write_le<std::uint32_t>(out, fsi_flags);
    write_le<std::uint32_t>(out, fsi_id_len);
    write_le<std::uint64_t>(out, fsi_id);
    write_le<std::uint64_t>(out, fsi_id_state);
    write_le<std::uint32_t>(out, static_cast<std::uint32_t>(docs.size()));
    for (const DOC& d : docs) {
        write_le<std::uint32_t>(out, d.doc_flags);
        write_le<std::uint32_t>(out, d.doc_id_len);
        write_le<std::uint64_t>(out, d.doc_id);
        write_le<std::uint64_t>(out, d.doc_id_state);
    }
    return out;
}

seans_as_memory::seans_as_memory(const void* command_buffer, std::size_t available,
                                 std::int32_t qrt_handle_, seans_::queue_ptr next_queue,
                                 address_map* the_queue_address)
{
    if (!command_buffer)
        throw std::invalid_argument("command_buffer__");
    if (qrt_handle_ <= 0)
        throw std::invalid_argument("qrt_handle__");
    if (!next_queue)
        throw std::invalid_argument("next_queue__");
    if (!the_queue_address)
        throw std::invalid_argument("the_queue_address__");
    fsi_path = QStringLiteral("IN_MEMORY");
    // Needed before the record is taken, because take_record may hand buffers back through the
    // keeper.
    set_handles(qrt_handle_, the_queue_address);
    docs.reserve(max_documents);
    doc_bufs.reserve(max_documents);
    check_fsi_struct(command_buffer, available);
    // The upper half of the flags carries the return code: 0x00030005 gives 3.
    return_code = static_cast<std::int32_t>(fsi_flags >> 16);
    next_queues.push_back(next_queue);
    processed = true;
    external = false;
    fsi_current = true;
    kind = seans_::SK_MEMORY;
}

seans_as_memory::seans_as_memory(std::shared_ptr<pugi::xml_document> fsi_doc_,
                                 std::uint32_t fsi_flags_, mem_buf_ptr fsi_buf_,
                                 std::uint32_t doc_array_size_, const std::vector<DOC>& docs_,
                                 const std::vector<mem_buf_ptr>& doc_bufs_,
                                 seans_::queue_ptr first_queue)
    : fsi_flags(fsi_flags_), fsi_buf(std::move(fsi_buf_)), doc_array_size(doc_array_size_)
{
    // The vectors may be longer than the count but not shorter, since the ranges below are cut
    // from begin() by that count.
    if (docs_.size() < doc_array_size || doc_bufs_.size() < doc_array_size)
        throw std::invalid_argument("doc_array_size");
    docs.assign(docs_.begin(), docs_.begin() + doc_array_size);
    doc_bufs.assign(doc_bufs_.begin(), doc_bufs_.begin() + doc_array_size);
    // A null document leaves the empty one the base constructor made, so fsi_doc stays usable.
    if (fsi_doc_)
        fsi_doc = std::move(fsi_doc_);
    fsi_id = address_of(fsi_buf);
    fsi_id_len = fsi_buf ? fsi_buf->size() : 0;
    fsi_path = QStringLiteral("IN_MEMORY");
    next_queues.push_back(first_queue);
    processed = false;
    external = true;
    fsi_current = false;
    kind = seans_::SK_MEMORY;
}

seans_as_memory::~seans_as_memory()
{
    // An already parsed session hands nothing back. Otherwise state words cleared earlier are
    // skipped by release_handler_buffer, so only buffers not yet returned go out, and exceptions
    // stop here because one leaving a destructor ends the program.
    if (!(fsi_flags & FF_PARSED)) {
        try {
            release_handler_buffer(fsi_id_state);
            for (DOC& d : docs) {
                if (d.doc_id_len != 0)
                    release_handler_buffer(d.doc_id_state);
            }
        } catch (const std::exception& e) {
            warn(tr("Исключение при освобождении памяти сеанса. Контекст: 1. Описание: %1")
                     .arg(std_text(e)));
        } catch (...) {
            warn(tr("Неизвестное исключение при освобождении памяти сеанса. Контекст: 1"));
        }
    }
    // Dropping the leases gives the buffers back to the pool.
    fsi_buf.reset();
    doc_bufs.clear();
}

std::int32_t seans_as_memory::get_handler_pid() const
{
    return handler_pid;
}

void seans_as_memory::warn(const QString& text) const
{
    if (shared_messages)
        shared_messages->add(mt_warning, text);
}

mem_buf_list_::mem_buf_list& seans_as_memory::pool() const
{
    if (!shared_buf_list)
        throw std::runtime_error("buffer pool is not set");
    return *shared_buf_list;
}

void seans_as_memory::set_handles(std::int32_t qrt_handle_, address_map* the_queue_address)
{
    if (qrt_handle_ <= 0)
        throw std::invalid_argument("qrt_handle__");
    if (!the_queue_address)
        throw std::invalid_argument("the_queue_address_");
    qrt_handle = qrt_handle_;
    handler_pid = qrt_handle_;
    the_queue_keeper =
        address_keeper::keeper_for(*the_queue_address, static_cast<std::uint32_t>(qrt_handle_));
}

void seans_as_memory::release_handler_buffer(std::uint64_t& state_field)
{
    if (state_field == 0)
        return;
    // The field is cleared before the address is queued, so a second call, the destructor's
    // included, cannot hand the same buffer back twice. A failure to queue ends as a warning and
    // is not tried again.
    const std::uint64_t address = state_field;
    state_field = 0;
    try {
        address_keeper::add(the_queue_keeper, address);
    } catch (const std::exception& e) {
        warn(tr("Исключение при освобождении буфера в памяти обработчика. Контекст: 4. "
                "Описание: %1")
                 .arg(std_text(e)));
    } catch (...) {
        warn(tr("Неизвестное исключение при освобождении буфера в памяти обработчика. "
                "Контекст: 4"));
    }
}

bool seans_as_memory::entry_index(const QString& doc_id, std::size_t& index) const
{
    bool ok = false;
    // Ids count from 1: with three documents, 3 gives index 2, while 0, 4 and text that is no
    // number are refused and index is left alone.
    const qulonglong id = doc_id.trimmed().toULongLong(&ok);
    if (!ok || id == 0 || id > doc_array_size || id > docs.size())
        return false;
    index = static_cast<std::size_t>(id - 1);
    return true;
}

// ---- record checks ----

void seans_as_memory::check_fsi_struct(const void* command_buffer, std::size_t available)
{
    try {
        const auto* p = static_cast<const std::uint8_t*>(command_buffer);
        if (!p || available < fsi_record_header)
            throw tr(bad_check).arg(tr("длина записи %1 байт меньше %2").arg(available).arg(
                fsi_record_header));
        FSI record;
        record.fsi_flags = read_le<std::uint32_t>(p);
        record.fsi_id_len = read_le<std::uint32_t>(p + 4);
        record.fsi_id = read_le<std::uint64_t>(p + 8);
        record.fsi_id_state = read_le<std::uint64_t>(p + 16);
        const std::uint32_t n = read_le<std::uint32_t>(p + 24);
        // Must precede the resize: n comes from the handler, and the check bounds it by the bytes
        // received before memory is set aside or entries are read.
        check_record(record, available, n);
        record.docs.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* e = p + fsi_record_header + std::size_t(i) * doc_record_size;
            DOC& d = record.docs[i];
            d.doc_flags = read_le<std::uint32_t>(e);
            d.doc_id_len = read_le<std::uint32_t>(e + 4);
            d.doc_id = read_le<std::uint64_t>(e + 8);
            d.doc_id_state = read_le<std::uint64_t>(e + 16);
        }
        // Members change only from here on, after the whole record has been decoded into a local.
        take_record(record);
    } catch (const QString&) {
        throw;
    } catch (const std::exception& e) {
        throw tr("Исключение при обработке команды, полученной от обработчика. Контекст: 3. "
                 "Описание: %1")
            .arg(std_text(e));
    } catch (...) {
        throw tr("Неизвестное исключение при обработке команды, полученной от обработчика. "
                 "Контекст: 3");
    }
}

// The record must lie within what was received.
void seans_as_memory::check_record(const FSI&, std::size_t available, std::uint32_t n)
{
    // Computed in 64 bits, so a count near 2^32 cannot wrap round to a small size. Bytes beyond
    // the record are accepted.
    const std::uint64_t need = fsi_record_header + std::uint64_t(n) * doc_record_size;
    if (need > available)
        throw tr(bad_check).arg(
            tr("число документов %1 не помещается в запись длиной %2 байт").arg(n).arg(available));
}

void seans_as_memory::take_record(const FSI& record)
{
    // 1-2: the FSI buffer and its length.
    if (record.fsi_id == 0)
        throw tr("Нулевое значение указателя в поле fsi_id");
    const std::uint32_t flags = record.fsi_flags;
    const std::uint32_t len = record.fsi_id_len;
    // FF_TEXT means the buffer holds the FSI itself, otherwise the path of its file; the two have
    // separate limits, and the limit values themselves are allowed.
    if (flags & FF_TEXT) {
        if (len > fsi_text_max)
            throw tr(bad_check).arg(tr("размер ФСИ более %1 (%2)").arg(fsi_text_max).arg(len));
        if (len < fsi_text_min)
            throw tr(bad_check).arg(tr("размер ФСИ менее %1 (%2)").arg(fsi_text_min).arg(len));
    } else {
        if (len > path_max)
            throw tr(bad_check).arg(tr("размер пути к ФСИ более %1 (%2)").arg(path_max).arg(len));
        if (len < fsi_path_min)
            throw tr(bad_check).arg(
                tr("размер пути к ФСИ менее %1 (%2)").arg(fsi_path_min).arg(len));
    }
    // A buffer that stays ours must hold what the record claims.
    if (!(flags & FF_IN_HANDLER) && fsi_buf && len > fsi_buf->size())
        throw tr(bad_check).arg(
            tr("размер ФСИ %1 больше буфера менеджера (%2)").arg(len).arg(fsi_buf->size()));
    // Taken in stages: a throw from a check further down leaves these fields with their new
    // values.
    fsi_flags = flags;
    fsi_id_len = len;

    // 3-4: the state word; a buffer we need not copy goes back at once.
    if (record.fsi_id_state == 0)
        throw tr("Нулевое значение указателя в поле fsi_id_state");
    fsi_id_state = record.fsi_id_state;
    // With the flag, fsi_id is an address in the handler until copy_all replaces it. Without it,
    // the existing address of our own buffer stays.
    if (flags & FF_IN_HANDLER)
        fsi_id = record.fsi_id;
    else
        release_handler_buffer(fsi_id_state);

    // 5-6: document limits.
    const std::uint32_t n = static_cast<std::uint32_t>(record.docs.size());
    doc_array_size = n;
    doc_count = 0;
    // Document entries are checked and taken only along with FF_IN_HANDLER; without it the count
    // stays 0 and the entries kept below retain their old fields.
    if (flags & FF_IN_HANDLER) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const DOC& d = record.docs[i];
            // A document given by content may be empty and then does not count towards the
            // maximum; one given by path needs a path and counts each time.
            if (d.doc_flags & DF_CONTENT) {
                if (d.doc_id_len > doc_content_max)
                    throw tr(bad_check).arg(tr("размер документа более %1 (%2)")
                                                .arg(doc_content_max)
                                                .arg(d.doc_id_len));
                if (d.doc_id_len != 0)
                    ++doc_count;
            } else {
                if (d.doc_id_len > path_max)
                    throw tr(bad_check).arg(
                        tr("размер пути к документу более %1 (%2)").arg(path_max).arg(d.doc_id_len));
                if (d.doc_id_len < doc_path_min)
                    throw tr(bad_check).arg(tr("размер пути к документу менее %1 (%2)")
                                                .arg(doc_path_min)
                                                .arg(d.doc_id_len));
                ++doc_count;
            }
            // An entry not in the handler refers to the buffer already held here, so its claimed
            // length must fit.
            if (!(d.doc_flags & DF_IN_HANDLER) && i < doc_bufs.size() && doc_bufs[i] &&
                d.doc_id_len > doc_bufs[i]->size())
                throw tr(bad_check).arg(tr("размер документа номер %1 (%2) больше буфера "
                                           "менеджера (%3)")
                                            .arg(i)
                                            .arg(d.doc_id_len)
                                            .arg(doc_bufs[i]->size()));
        }
        if (doc_count > max_documents)
            throw tr(bad_check).arg(
                tr("превышено максимальное число ненулевых документов в сеансе: %1 (допустимо %2)")
                    .arg(doc_count)
                    .arg(max_documents));
    }

    // 7: take the entries. Entries a shrinking record drops give their buffers up.
    if (n < docs.size()) {
        if (!(fsi_flags & FF_PARSED)) {
            for (std::size_t i = n; i < docs.size(); ++i)
                release_handler_buffer(docs[i].doc_id_state);
        }
    }
    // New entries start with a null lease, and dropped ones give up their pool buffers here. Going
    // from 5 documents to 3 removes indexes 3 and 4.
    docs.resize(n);
    doc_bufs.resize(n);
    if (flags & FF_IN_HANDLER) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const DOC& src = record.docs[i];
            DOC& d = docs[i];
            d.doc_flags = src.doc_flags;
            d.doc_id_len = src.doc_id_len;
            d.doc_id_state = src.doc_id_state;
            if (d.doc_id_state == 0)
                throw tr("Нулевое значение указателя в поле doc_id_state документа номер %1")
                    .arg(i);
            // doc_id is overwritten only for bytes still to be copied; otherwise it keeps pointing
            // at our buffer and the handler's goes back at once.
            if (d.doc_flags & DF_IN_HANDLER)
                d.doc_id = src.doc_id;
            else
                release_handler_buffer(d.doc_id_state);
        }
    }
    // 8.
    command_len = static_cast<std::int32_t>(fsi_record_header + doc_record_size * n);
}

// Applies the same limits to the session's present fields, but reports each breach as a warning
// and goes on. It also recounts doc_count; content over the limit is left out of the count, and a
// path is counted whatever its length.
void seans_as_memory::check_fsi_struct_soft()
{
    const auto report = [this](const QString& what) {
        warn(tr("Некорректный сеанс (check_fsi_struct). Описание: %1").arg(what));
    };
    if (fsi_flags & FF_TEXT) {
        if (fsi_id_len > fsi_text_max)
            report(tr("размер ФСИ более %1 (%2)").arg(fsi_text_max).arg(fsi_id_len));
        if (fsi_id_len < fsi_text_min)
            report(tr("размер ФСИ менее %1 (%2)").arg(fsi_text_min).arg(fsi_id_len));
    } else {
        if (fsi_id_len > path_max)
            report(tr("размер пути к ФСИ более %1 (%2)").arg(path_max).arg(fsi_id_len));
        if (fsi_id_len < fsi_path_min)
            report(tr("размер пути к ФСИ менее %1 (%2)").arg(fsi_path_min).arg(fsi_id_len));
    }
    std::uint32_t count = 0;
    const std::size_t n = std::min<std::size_t>(doc_array_size, docs.size());
    for (std::size_t i = 0; i < n; ++i) {
        const DOC& d = docs[i];
        if (d.doc_flags & DF_CONTENT) {
            if (d.doc_id_len > doc_content_max)
                report(tr("размер документа более %1 (%2)").arg(doc_content_max).arg(d.doc_id_len));
            else if (d.doc_id_len != 0)
                ++count;
        } else {
            if (d.doc_id_len > path_max)
                report(tr("размер пути к документу более %1 (%2)").arg(path_max).arg(d.doc_id_len));
            if (d.doc_id_len < doc_path_min)
                report(tr("размер пути к документу менее %1 (%2)")
                           .arg(doc_path_min)
                           .arg(d.doc_id_len));
            ++count;
        }
    }
    doc_count = count;
    if (count > max_documents)
        report(tr("превышено максимальное число документов в сеансе %1 (%2)")
                   .arg(max_documents)
                   .arg(doc_array_size));
    if (ie_dir_len > static_cast<std::int32_t>(path_max))
        report(tr("размер ie_dir_len более %1 (%2)").arg(path_max).arg(ie_dir_len));
    else if (ie_dir_len >= 1 && ie_dir_len < static_cast<std::int32_t>(doc_path_min))
        report(tr("размер ie_dir_len менее %1 (%2)").arg(doc_path_min).arg(ie_dir_len));
}

// ---- copying out of the handler ----

bool seans_as_memory::copy_from_handler(std::uint64_t qrt_address, void* dst, std::uint32_t size,
                                        std::uint64_t& copied, int& error_code)
{
    // copy_result is 1 only after a successful read. A size of 0 returns false with the output
    // arguments untouched, so copy_fsi and copy_doc do not call with it.
    copy_result = 0;
    if (size == 0)
        return false;
    if (qrt_address == 0)
        throw std::invalid_argument("qrt_address");
    if (!dst)
        throw std::invalid_argument("dst_buffer");
    if (size >= mem_buf_list_::one_GB)
        throw std::invalid_argument("size < one_GB");
    for (int attempt = 0; attempt < copy_attempts; ++attempt) {
        const platform::memory_read_result r =
            platform::read_process_memory(qrt_handle, qrt_address, dst, size);
        copied = r.copied;
        if (r.ok()) {
            copy_result = 1;
            return true;
        }
        error_code = r.error_code;
        // Only failures marked retryable are tried again, each time from the start of the buffer
        // and up to copy_attempts reads in all. Other failures give no warning here; the caller's
        // exception carries the code.
        if (!r.retryable())
            break;
        warn(tr("Ошибка при копировании данных из памяти обработчика. Код ошибки: %1, описание "
                "ошибки: %2. Скопировано байт: %3 из %4")
                 .arg(error_code)
                 .arg(platform::error_text(error_code))
                 .arg(copied)
                 .arg(size));
        std::this_thread::yield();
    }
    return false;
}

std::uint64_t seans_as_memory::copy_fsi()
{
    try {
        fsi_copied = 0;
        // A buffer with room for the new length is reused. Otherwise the old lease goes before a
        // new one is asked for, so a throw from the pool leaves fsi_buf null.
        if (!fsi_buf || fsi_buf->capacity() < fsi_id_len) {
            fsi_buf.reset();
            fsi_buf = pool().get_for_receive(fsi_id_len);
        }
        if (fsi_id_len != 0) {
            int code = 0;
            const bool ok = copy_from_handler(fsi_id, fsi_buf->data(), fsi_id_len, fsi_copied, code);
            // Handed back whether the copy worked or not: the handler's bytes are not read again
            // after this.
            release_handler_buffer(fsi_id_state);
            if (!ok) {
                fsi_buf.reset();
                throw tr("Ошибка при копировании ФСИ из памяти обработчика. Код ошибки: %1, "
                         "описание ошибки: %2. Скопировано байт: %3 из %4")
                    .arg(code)
                    .arg(platform::error_text(code))
                    .arg(fsi_copied)
                    .arg(fsi_id_len);
            }
        }
        // A buffer taken for receiving has size 0, and parse refuses one shorter than fsi_id_len,
        // so the size is set once the bytes are in.
        fsi_buf->set_size(fsi_id_len);
        return address_of(fsi_buf);
    } catch (const QString&) {
        throw;
    } catch (const std::exception& e) {
        fsi_buf.reset();
        throw tr("Исключение при копировании ФСИ из памяти обработчика. Контекст: 5. Описание: %1")
            .arg(std_text(e));
    } catch (...) {
        fsi_buf.reset();
        throw tr("Неизвестное исключение при копировании ФСИ из памяти обработчика. Контекст: 5");
    }
}

std::uint64_t seans_as_memory::copy_doc(std::size_t i)
{
    DOC& d = docs[i];
    mem_buf_ptr& buf = doc_bufs[i];
    try {
        doc_copied = 0;
        // Unlike the FSI's buffer, a document's is replaced even when it is large enough, so
        // another holder of the old lease keeps its bytes unchanged.
        buf.reset();
        buf = pool().get_for_receive(d.doc_id_len);
        if (d.doc_id_len != 0) {
            int code = 0;
            const bool ok = copy_from_handler(d.doc_id, buf->data(), d.doc_id_len, doc_copied, code);
            release_handler_buffer(d.doc_id_state);
            if (!ok) {
                buf.reset();
                throw tr("Ошибка при копировании документа из памяти обработчика. Код ошибки: %1, "
                         "описание ошибки: %2. Скопировано байт: %3 из %4")
                    .arg(code)
                    .arg(platform::error_text(code))
                    .arg(doc_copied)
                    .arg(d.doc_id_len);
            }
        }
        buf->set_size(d.doc_id_len);
        return address_of(buf);
    } catch (const QString&) {
        throw;
    } catch (const std::exception& e) {
        buf.reset();
        throw tr("Исключение при копировании документа из памяти обработчика. Контекст: 6. "
                 "Описание: %1")
            .arg(std_text(e));
    } catch (...) {
        buf.reset();
        throw tr("Неизвестное исключение при копировании документа из памяти обработчика. "
                 "Контекст: 6");
    }
}

// After a failed copy: documents from `from` on lose their addresses, and those
// still in the handler are handed back and marked as no longer there.
void seans_as_memory::drop_handler_docs(std::size_t from)
{
    for (std::size_t j = from; j < docs.size(); ++j) {
        DOC& d = docs[j];
        if ((d.doc_flags & DF_IN_HANDLER) && d.doc_id_len != 0) {
            release_handler_buffer(d.doc_id_state);
            d.doc_flags &= ~DF_IN_HANDLER;
        }
        // Cleared for entries already held here too, so a later copy_all throws at the first of
        // them that has a length.
        d.doc_id = 0;
    }
}

void seans_as_memory::copy_all()
{
    if (fsi_flags & FF_IN_HANDLER) {
        // Cleared before the copy, since copy_fsi hands the handler's buffer back even on failure;
        // a later load must not read that address again.
        fsi_flags &= ~FF_IN_HANDLER;
        try {
            fsi_id = copy_fsi();
        } catch (...) {
            // With a zero address a later load fails at the last check, or at a document before
            // it, instead of going on to parse.
            fsi_id = 0;
            drop_handler_docs(0);
            throw;
        }
    }
    const std::size_t n = std::min<std::size_t>(doc_array_size, docs.size());
    for (std::size_t i = 0; i < n; ++i) {
        DOC& d = docs[i];
        if (d.doc_flags & DF_IN_HANDLER) {
            d.doc_flags &= ~DF_IN_HANDLER;
            try {
                d.doc_id = copy_doc(i);
            } catch (...) {
                d.doc_id = 0;
                // If the second of three documents fails, the first keeps its copy, the second has
                // address 0, and the third is handed back uncopied if it was still in the handler.
                drop_handler_docs(i + 1);
                throw;
            }
        }
        // Also covers entries that were not flagged: an address of 0 is right only for an empty
        // document.
        if (d.doc_id == 0 && d.doc_id_len != 0)
            throw tr("Неверный адрес буфера в памяти библиотеки QRT. Номер документа: %1. Длина "
                     "документа: %2Б")
                .arg(i)
                .arg(d.doc_id_len);
    }
    if (fsi_id == 0)
        throw tr("Ошибка при копировании буфера из памяти обработчика");
}

void seans_as_memory::parse()
{
    if (!fsi_buf || fsi_buf->size() < fsi_id_len)
        throw tr("Ошибка при копировании буфера из памяти обработчика");
    const char* data = reinterpret_cast<const char*>(fsi_buf->data());
    if (fsi_flags & FF_TEXT) {
        // The text ends at its first NUL: 5 bytes holding abc and two NULs parse as 3. Without one
        // the full length is used.
        const void* zero = std::memchr(data, 0, fsi_id_len);
        const std::size_t len =
            zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : fsi_id_len;
        parse_result = fsi_doc->load_buffer(data, len, pugi::parse_default, pugi::encoding_utf8);
    } else {
        // The path replaces IN_MEMORY in fsi_path, which load_fsi_file reads. The length is passed
        // since the bytes need not end in NUL.
        fsi_path = QString::fromUtf8(data, static_cast<int>(fsi_id_len));
        load_fsi_file();
    }
    if (parse_result.status != pugi::status_ok)
        throw tr("Исключение при загрузке ФСИ. Контекст: 2. Описание: %1")
            .arg(QString::fromUtf8(parse_result.description()));
}

void seans_as_memory::load()
{
    try {
        copy_all();
        // With FF_PARSED the tree already in fsi_doc is used as it is; only its dialect is still
        // worked out.
        if (!(fsi_flags & FF_PARSED))
            parse();
        detect_dialect();
    } catch (const QString&) {
        throw;
    } catch (const std::exception& e) {
        throw tr("Исключение при загрузке ФСИ. Контекст: 2. Описание: %1").arg(std_text(e));
    } catch (...) {
        throw tr("Неизвестное исключение при загрузке ФСИ. Контекст: 2");
    }
}

// ---- paths ----

void seans_as_memory::set_fsi_path(const QString& path)
{
    try {
        fsi_path = path;
        // An FSI held as a path follows its file: later loads read the new path.
        if (!(fsi_flags & (FF_TEXT | FF_IN_HANDLER)) && fsi_buf) {
            const QByteArray bytes = path.toUtf8();
            const QByteArray old(reinterpret_cast<const char*>(fsi_buf->data()),
                                 static_cast<int>(std::min(fsi_id_len, fsi_buf->size())));
            if (bytes != old) {
                // The new lease is taken first, so if that fails the old buffer, length and
                // address still agree. Writing into the old buffer instead would change the bytes
                // for others sharing its lease.
                mem_buf_ptr fresh =
                    pool().get(bytes.constData(), static_cast<std::uint32_t>(bytes.size()));
                fsi_buf = std::move(fresh);
                fsi_id_len = static_cast<std::uint32_t>(bytes.size());
                fsi_id = address_of(fsi_buf);
            }
        }
    } catch (const QString& text) {
        warn(tr("Исключение при установке пути ФСИ. Контекст: 7. Описание: %1").arg(text));
    } catch (const std::exception& e) {
        warn(tr("Исключение при установке пути ФСИ. Контекст: 7. Описание: %1").arg(std_text(e)));
    } catch (...) {
        warn(tr("Неизвестное исключение при установке пути ФСИ. Контекст: 7"));
    }
}

void seans_as_memory::set_dir(const QString& dir_)
{
    try {
        QByteArray text = dir_.toUtf8();
        std::int32_t len = static_cast<std::int32_t>(text.size());
        if (len > 0 && text.endsWith('/'))
            --len;
        dir = text;
        // dir keeps the trailing slash and the length leaves it out: /a/b/ is stored as 5 bytes
        // with a length of 4. Lengths count UTF-8 bytes.
        ie_dir_len = len;
    } catch (const std::exception& e) {
        warn(tr("Исключение при установке пути каталога сеанса. Контекст: 8. Описание: %1")
                 .arg(std_text(e)));
    } catch (...) {
        warn(tr("Неизвестное исключение при установке пути каталога сеанса. Контекст: 8"));
    }
}

}  // namespace seans_as_memory_
