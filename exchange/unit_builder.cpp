/*
 * Turns one session into a list of memory pieces ready for sending: a header and the content for
 * each document, then the session's XML description as the last unit. build clears the previous
 * result, keeps a reference to the session and takes the file or the memory path; both end in
 * file_unit or memory_unit, which append to out. Those pieces point into the builder's reusable
 * buffers or straight into the session's own memory, so they are valid until the next done or
 * build. Bad input leaves by an exchange_error thrown from fail, while a stop request makes build
 * return false.
 */
#include "exchange/unit_builder.h"

#include "core/error_dirs.h"
#include "exchange/exchange_codec.h"
#include "exchange/exchange_error.h"
#include "platform/error_text.h"
#include "platform/file_ops.h"
#include "sessions/mem_buf_list.h"
#include "sessions/name_validator.h"
#include "sessions/seans.h"
#include "sessions/seans_as_memory.h"

#include <QFile>
#include <QFileInfo>

#include <pugixml.hpp>

#include <cerrno>

namespace remote_md_connection_ {

using process_as_queue_::E_Copy;
using process_as_queue_::E_XML;
using seans_as_memory_::seans_as_memory;

namespace {

const char* const action = "загрузка для отправки удаленному менеджеру";

// Looks at the first character only: "1", "true" and "Yes" count as true, while "0", "no", an
// empty value and a value with a leading space count as false.
bool reads_true(const QString& v)
{
    if (v.isEmpty())
        return false;
    const QChar c = v.at(0);
    return c == QLatin1Char('1') || c == QLatin1Char('t') || c == QLatin1Char('T') ||
           c == QLatin1Char('y') || c == QLatin1Char('Y');
}

// The XPath may select an attribute or an element, and both are served here. An empty result node
// gives an empty string, because pugixml returns "" for the text of a null node.
QString attribute_text(const pugi::xpath_node& n)
{
    return QString::fromUtf8(n.attribute() ? n.attribute().value() : n.node().text().get());
}

// A file opened for reading, closed when it goes.
struct open_file {
    // Tied to the scope because fail throws out of the middle of file_unit, past any explicit
    // close.
    ~open_file() { platform::close_file(fd); }
    int fd = -1;
};

QString buffer_text(const mem_buf_list_::mem_buf_ptr& b, std::uint32_t len)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(b->data()), static_cast<int>(len));
}

bool buffer_usable(const mem_buf_list_::mem_buf_ptr& b, std::uint32_t len)
{
    // The length is stored apart from the buffer, so it is checked against the capacity before
    // anyone reads that many bytes. The null test must stay first, as the others dereference the
    // pointer.
    return b && b->state() == mem_buf_list_::MB_USED && len <= b->capacity();
}

}  // namespace

unit_builder::unit_builder(process_as_queue_::error_output_list special_outputs_)
    : special_outputs(std::move(special_outputs_)),
      buffers(initial_buffers, std::vector<std::uint8_t>(initial_capacity))
{
}

std::size_t unit_builder::capacity() const
{
    // Sums allocated storage and not the bytes in use, because cleared buffers keep their memory
    // and that is what done has to limit.
    std::size_t n = 0;
    for (const auto& b : buffers)
        n += b.capacity();
    return n;
}

void unit_builder::fail(std::size_t dir, const QString& text) const
{
    // Does not return, and callers rely on it: the code after a failed check uses the value that
    // was checked. An index outside special_outputs gives an error without a special output
    // instead of an out-of-range read.
    throw exchange_error(text, dir < special_outputs.size() ? special_outputs[dir] : nullptr);
}

bool unit_builder::build(const seans_::seans_ptr& s, std::uint64_t queue_handle,
                         const std::string& queue_name, const std::atomic<bool>& stop)
{
    // Starting with done also removes what a build that threw or was stopped left behind. handle
    // and queue must be set before any unit is made, since header writes them into each one.
    done();
    handle = queue_handle;
    queue = queue_name;
    // Holds the session while out points into its buffers; memory documents are sent from there
    // without a copy.
    held.push_back(s);
    if (s->kind == seans_::SK_MEMORY) {
        auto* m = dynamic_cast<seans_as_memory*>(s.get());
        if (!m)
            fail(E_XML, tr("Ошибка при отправке сеанса удаленному менеджеру. Объект: %1. "
                           "Описание: сеанс в памяти неизвестного вида")
                            .arg(s->get_fsi_path()));
        build_memory(*m, stop);
    } else {
        build_file(s, stop);
    }
    // False means out may be incomplete and must not be treated as a whole session. It is also
    // returned when the flag was raised just after the last unit was added.
    return !stop;
}

void unit_builder::done()
{
    // Also when buffers grown for several sessions add up.
    const bool large = total_bytes > shrink_above || capacity() > shrink_above;
    out.clear();
    held.clear();
    used = 0;
    total_bytes = 0;
    name.clear();
    if (!large)
        return;
    for (auto& b : buffers)
        if (b.capacity() > initial_capacity)
            std::vector<std::uint8_t>(initial_capacity).swap(b);
}

void unit_builder::reserve_units(std::size_t documents)
{
    // One more than the documents, for the description. The other four are slack, so slightly
    // larger sessions do not resize again: with 8 buffers and 10 documents, 11 > 8 makes it 15.
    if (documents + 1 > buffers.size())
        buffers.resize(documents + 5, std::vector<std::uint8_t>(initial_capacity));
}

std::vector<std::uint8_t>& unit_builder::next_buffer()
{
    // Growing the outer container leaves the heap storage of the inner vectors where it is, so
    // pointers already placed in out stay valid. A buffer handed out earlier must not itself be
    // resized once out points at it.
    if (used >= buffers.size())
        buffers.emplace_back(initial_capacity);
    std::vector<std::uint8_t>& b = buffers[used++];
    b.clear();
    return b;
}

void unit_builder::header(std::vector<std::uint8_t>& b, const QString& unit_name,
                          std::uint16_t kind, std::uint64_t size, const QString& object)
{
    // Documents and descriptions alike pass through here, so the name made from the uie attribute
    // in build_memory is checked too, although that method has no check of its own.
    if (!name_validator_::is_plain_name(unit_name))
        fail(E_XML, tr("Некорректный ФСИ. Объект: %1. Действие: %2. Описание: недопустимое имя "
                       "файла \"%3\"")
                        .arg(object, QString::fromUtf8(action), unit_name));
    const QByteArray n = unit_name.toUtf8();
    if (!exchange_codec_::exchange_codec::encode_unit_header(
            b, std::string(n.constData(), std::size_t(n.size())), kind, handle, size, queue))
        fail(E_XML, tr("Некорректный ФСИ. Объект: %1. Действие: %2. Описание: слишком длинное "
                       "имя файла \"%3\"")
                        .arg(object, QString::fromUtf8(action), unit_name));
}

void unit_builder::memory_unit(const QString& unit_name, const std::uint8_t* data,
                               std::uint64_t size, std::uint16_t kind, const QString& object)
{
    std::vector<std::uint8_t>& b = next_buffer();
    header(b, unit_name, kind, size, object);
    // Two pieces make one unit: the header from our buffer, then the content where it lies in the
    // session. The pointer is taken after header has filled the buffer, as filling may reallocate
    // it. An empty document adds a piece of length 0 with a null pointer.
    out.push_back({b.data(), b.size()});
    out.push_back({data, static_cast<std::size_t>(size)});
    total_bytes += b.size() + size;
}

void unit_builder::file_unit(const QString& unit_name, const QString& path, std::uint64_t size,
                             const QString& object, std::uint16_t kind)
{
    const QByteArray native = QFile::encodeName(path);
    open_file f;
    std::uint64_t actual = 0;
    // The size is asked of the open descriptor, so it belongs to the very file that is read below,
    // even if the path is replaced meanwhile.
    int e = platform::open_read(native.constData(), f.fd);
    if (e == 0)
        e = platform::open_file_size(f.fd, actual);
    if (e != 0) {
        // kind 0 is a document, and for it any failure to open or measure is reported as a broken
        // session with a missing file. Other kinds, here the description, report the system error
        // instead.
        if (kind == 0)
            fail(E_Copy, tr("Нарушение целостности сеанса. Объект: %1. Действие: %2. Причина: "
                            "файл %3 не существует")
                             .arg(object, QString::fromUtf8(action), path));
        fail(E_Copy, tr("Ошибка при открытии ФСИ. Объект: %1. Действие: %2. Код ошибки: %3, "
                        "описание ошибки: %4")
                         .arg(object, QString::fromUtf8(action))
                         .arg(e)
                         .arg(platform::error_text(e)));
    }
    // The description has no declared size, so the caller's 0 is replaced by the real one. A
    // document must match its declaration exactly: with 500 declared, a file of 520 bytes fails as
    // E_XML and one of 480 as E_Copy.
    if (kind != 0)
        size = actual;
    else if (actual > size)
        fail(E_XML, tr("Некорректный ФСИ. Объект: %1. Действие: %2. Описание: размер документа "
                       "%3 (%4 байт) меньше размера файла (%5 байт)")
                        .arg(object, QString::fromUtf8(action), path)
                        .arg(size)
                        .arg(actual));
    else if (actual < size)  // as the read would end, before a buffer of that size is made
        fail(E_Copy, tr("Ошибка чтения файла. Объект: %1. Действие: %2. Код ошибки: %3, "
                        "описание ошибки: %4")
                         .arg(object, QString::fromUtf8(action))
                         .arg(ENODATA)
                         .arg(tr("прочитано %1 байт из %2").arg(actual).arg(size)));
    std::vector<std::uint8_t>& b = next_buffer();
    header(b, unit_name, kind, size, object);
    const std::size_t head = b.size();
    // Header and content share one buffer here, so a file unit is a single piece. data() is called
    // after the resize, which may move the storage.
    b.resize(head + size);
    std::size_t got = 0;
    e = platform::read_exact(f.fd, b.data() + head, size, got, native.constData());
    if (e != 0) {
        // ENODATA means that the file ended early, which can still happen if it is cut after the
        // size check. The byte counts then say more than the system's text.
        const QString text = e == ENODATA ? tr("прочитано %1 байт из %2").arg(got).arg(size)
                                          : platform::error_text(e);
        if (kind == 0)
            fail(E_Copy, tr("Ошибка чтения файла. Объект: %1. Действие: %2. Код ошибки: %3, "
                            "описание ошибки: %4")
                             .arg(object, QString::fromUtf8(action))
                             .arg(e)
                             .arg(text));
        fail(E_Copy, tr("Ошибка чтения ФСИ. Объект: %1. Действие: %2. Код ошибки: %3, описание "
                        "ошибки: %4")
                         .arg(object, QString::fromUtf8(action))
                         .arg(e)
                         .arg(text));
    }
    out.push_back({b.data(), b.size()});
    total_bytes += b.size();
}

std::uint64_t unit_builder::declared_size(const QString& text, const QString& object,
                                          const QString& id)
{
    // An absent size arrives as an empty string and fails like any other non-number, so it is not
    // mistaken for 0. " 120 " gives 120, while "12 KB" is refused.
    bool ok = false;
    const qulonglong v = text.trimmed().toULongLong(&ok);
    if (!ok)
        fail(E_XML, tr("Некорректный ФСИ. Объект: %1. Действие: %2. Описание: размер документа "
                       "с doc_id=%3 не является числом: \"%4\"")
                        .arg(object, QString::fromUtf8(action), id, text));
    return v;
}

void unit_builder::build_file(const seans_::seans_ptr& s, const std::atomic<bool>& stop)
{
    const QString path = s->get_fsi_path();
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(QFile::encodeName(path).constData());
    if (!parsed)
        fail(E_XML, tr("Ошибка при загрузке ФСИ. Объект: %1. Действие: %2. Описание: %3")
                        .arg(path, QString::fromUtf8(action),
                             QString::fromUtf8(parsed.description())));
    // Chosen once per description and passed to each xpath call, so all lookups use the same set
    // of paths.
    const bool dialect = seans_::is_vorstin(doc);
    const QFileInfo info(path);
    const QString dir = info.absolutePath() + QLatin1Char('/');
    const pugi::xpath_node_set nodes = doc.select_nodes(seans_::xpath(seans_::XP_DOC_LIST, dialect));
    reserve_units(nodes.size());
    for (const pugi::xpath_node& id_node : nodes) {
        // Leaves out half filled; build then returns false because the flag is still set.
        if (stop)
            return;
        const pugi::xml_node element = id_node.parent();
        const QString id = attribute_text(id_node);
        // Looked up before the external test, so a document without a file name node fails the
        // session even if its body is not in a separate file.
        const pugi::xpath_node file = element.select_node(seans_::xpath(seans_::XP_BODY_FILENAME, dialect));
        if (!file)
            fail(E_XML, tr("Некорректный ФСИ. Объект: %1. Действие: %2. Описание: не удалось "
                           "получить имя файла для документа с doc_id=%3")
                            .arg(path, QString::fromUtf8(action), id));
        const pugi::xpath_node external =
            element.select_node(seans_::xpath(seans_::XP_BODY_EXTERNAL, dialect));
        // A document not marked external has no file to send and gets no unit of its own.
        if (!external || !reads_true(attribute_text(external)))
            continue;
        const QString file_name = attribute_text(file);
        // Must come before the name is joined to the directory: the check in header runs only
        // after file_unit has opened the path.
        if (!name_validator_::is_plain_name(file_name))
            fail(E_XML, tr("Некорректный ФСИ. Объект: %1. Действие: %2. Описание: недопустимое "
                           "имя файла \"%3\" документа с doc_id=%4")
                            .arg(path, QString::fromUtf8(action), file_name, id));
        const pugi::xpath_node size_node =
            element.select_node(seans_::xpath(seans_::XP_BODY_SIZE, dialect));
        const std::uint64_t size =
            declared_size(size_node ? attribute_text(size_node) : QString(), path, id);
        if (size == 0)
            continue;
        file_unit(file_name, dir + file_name, size, path, 0);
    }
    name = info.fileName();
    // Added after the documents, with kind 1. The file is read again here, so the bytes sent are
    // those on disk now, not the tree parsed above.
    file_unit(name, path, 0, path, 1);
}

void unit_builder::build_memory(seans_as_memory& m, const std::atomic<bool>& stop)
{
    const QString memory_object = QStringLiteral("IN_MEMORY");
    // With this flag fsi_buf holds the XML itself; without it, the path of the XML file.
    // fsi_id_len is the length of either.
    const bool fsi_in_memory = (m.fsi_flags & seans_as_memory_::FF_TEXT) != 0;
    if (!buffer_usable(m.fsi_buf, m.fsi_id_len) || (m.fsi_flags & seans_as_memory_::FF_IN_HANDLER))
        fail(E_Copy, tr("Ошибка чтения ФСИ. Объект: %1. Действие: %2. Код ошибки: %3, описание "
                        "ошибки: %4")
                         .arg(memory_object, QString::fromUtf8(action))
                         .arg(EFAULT)
                         .arg(tr("буфер ФСИ освобожден")));
    pugi::xml_document doc;
    QString fsi_path;
    if (fsi_in_memory) {
        const pugi::xml_parse_result parsed =
            doc.load_buffer(m.fsi_buf->data(), m.fsi_id_len, pugi::parse_default, pugi::encoding_utf8);
        if (!parsed)
            fail(E_XML, tr("Ошибка при загрузке ФСИ. Объект: IN_MEMORY. Действие: %1. Описание: %2")
                            .arg(QString::fromUtf8(action), QString::fromUtf8(parsed.description())));
    } else {
        fsi_path = buffer_text(m.fsi_buf, m.fsi_id_len);
        const pugi::xml_parse_result parsed = doc.load_file(QFile::encodeName(fsi_path).constData());
        if (!parsed)
            fail(E_XML, tr("Ошибка при загрузке ФСИ. Объект: %1. Действие: %2. Описание: %3")
                            .arg(fsi_path, QString::fromUtf8(action),
                                 QString::fromUtf8(parsed.description())));
    }
    const bool dialect = seans_::is_vorstin(doc);
    const pugi::xpath_node uie = doc.select_node(seans_::xpath(seans_::XP_UIE, dialect));
    if (!uie)
        fail(E_XML, tr("Ошибка в структуре ФСИ. Объект: IN_MEMORY. Описание: не найден атрибут "
                       "'IE/@uie'"));
    // The unit is named after the uie attribute even when the description comes from a file whose
    // own name differs.
    const QString fsi_name = attribute_text(uie) + QStringLiteral(".xml");
    const QString object = fsi_in_memory ? fsi_name : fsi_path;
    const QString mismatch = tr("Ошибка при отправке сеанса удаленному менеджеру. Объект: %1. "
                                "Описание: количество документов в ФСИ не соответствует значению "
                                "FSI::doc_array_size")
                                 .arg(object);
    const pugi::xpath_node_set nodes = doc.select_nodes(seans_::xpath(seans_::XP_DOC_LIST, dialect));
    // Counted as the archive counts them: empty entries may stand for unlisted documents.
    const std::size_t entries = std::min<std::size_t>(m.doc_array_size, m.docs.size());
    std::size_t empty = 0;
    for (std::size_t i = 0; i < entries; ++i)
        empty += m.docs[i].doc_id_len == 0 ? 1 : 0;
    const std::size_t n = nodes.size();
    // The XML must list all entries, or all but the empty ones. With doc_array_size 5 and 2 empty
    // entries, 5 or 3 nodes pass, while 4 or 6 fail. The subtraction cannot wrap, as empty is at
    // most entries. Sessions with listed_order set are refused whatever the counts.
    if (m.listed_order ||
        (n != m.doc_array_size && (m.doc_array_size < n || n != m.doc_array_size - empty)))
        fail(E_XML, mismatch);
    reserve_units(n);
    for (const pugi::xpath_node& id_node : nodes) {
        if (stop)
            return;
        const pugi::xml_node element = id_node.parent();
        const QString id = attribute_text(id_node);
        std::size_t entry = 0;
        // Documents are matched by id and not by position, so the XML order may differ from the
        // array. docs and doc_bufs are read with the same index, so it has to lie inside both.
        if (!m.entry_index(id, entry) || entry >= entries || entry >= m.doc_bufs.size())
            fail(E_XML, mismatch);
        const pugi::xpath_node file = element.select_node(seans_::xpath(seans_::XP_BODY_FILENAME, dialect));
        if (!file)
            fail(E_XML, tr("Некорректный ФСИ. Объект: %1. Действие: %2. Описание: не удалось "
                           "получить имя файла для документа с doc_id=%3")
                            .arg(object, QString::fromUtf8(action), id));
        const QString file_name = attribute_text(file);
        const pugi::xpath_node size_node =
            element.select_node(seans_::xpath(seans_::XP_BODY_SIZE, dialect));
        const std::uint64_t size =
            declared_size(size_node ? attribute_text(size_node) : QString(), object, id);
        const seans_as_memory_::DOC& d = m.docs[entry];
        const mem_buf_list_::mem_buf_ptr& buf = m.doc_bufs[entry];
        // With this flag the buffer holds the document's bytes and doc_id_len is their count, so
        // it must equal the size in the XML: 120 declared against 118 held is an error. Without
        // the flag the buffer holds the path of a file.
        if (d.doc_flags & seans_as_memory_::DF_CONTENT) {
            if (size != d.doc_id_len)
                fail(E_XML, tr("Ошибка при отправке сеанса удаленному менеджеру. Объект: %1. "
                               "Описание: размер документа в ФСИ не соответствует размеру "
                               "DOC::doc_id_len")
                                .arg(object));
            // An empty document needs no buffer, so the buffer is tested only for a positive size.
            // It is still sent, as a unit without content, whereas build_file skips documents of
            // size 0.
            if (size > 0 && (!buffer_usable(buf, d.doc_id_len) ||
                             (d.doc_flags & seans_as_memory_::DF_IN_HANDLER)))
                fail(E_Copy, tr("Ошибка чтения файла. Объект: %1. Действие: %2. Код ошибки: %3, "
                                "описание ошибки: %4")
                                 .arg(object, QString::fromUtf8(action))
                                 .arg(EFAULT)
                                 .arg(tr("буфер документа с doc_id=%1 освобожден").arg(id)));
            memory_unit(file_name, size > 0 ? buf->data() : nullptr, size, 0, object);
            continue;
        }
        // An empty path is refused here, and the declared size is left for file_unit to compare
        // with the real file.
        if (!buffer_usable(buf, d.doc_id_len) || d.doc_id_len == 0)
            fail(E_Copy, tr("Нарушение целостности сеанса. Объект: %1. Действие: %2. Причина: "
                            "файл %3 не существует")
                             .arg(object, QString::fromUtf8(action), id));
        file_unit(file_name, buffer_text(buf, d.doc_id_len), size, object, 0);
    }
    if (fsi_in_memory) {
        name = fsi_name;
        memory_unit(fsi_name, m.fsi_buf->data(), m.fsi_id_len, 1, object);
        // The suffix goes on after the unit is made, so it marks only the builder's name for the
        // session: the peer is sent "abc.xml" while name becomes "abc.xml.IN_MEMORY".
        name += QStringLiteral(".IN_MEMORY");
    } else {
        name = fsi_name;
        file_unit(fsi_name, fsi_path, 0, object, 1);
    }
}

}  // namespace remote_md_connection_
