/*
 * Holds what sessions of both kinds share: reading an FSI file into fsi_doc, telling its dialect,
 * and pulling values out of it with precompiled XPath queries. Each query exists in two dialect
 * forms, and the dialect member picks between them, so a parse must be followed by detect_dialect
 * before values are read. checked_documents builds on documents, which evaluates the list query
 * and then the relative queries on each selected element. The path helpers cut clean absolute
 * paths themselves and leave the rest to QFileInfo.
 */
#include "sessions/seans.h"

#include "platform/clock.h"
#include "platform/file_ops.h"
#include "sessions/name_validator.h"

#include <QFileInfo>

#include <array>
#include <cerrno>

namespace seans_ {

namespace {

struct xpath_forms {
    const char* ie;
    const char* vorstin;
};

// Rows follow the order of xpath_pair, whose value is the index. In the list query a comparison
// with an empty node set is false, so a document whose body lacks the size or external attribute
// is not selected.
constexpr std::array<xpath_forms, xpath_pair_count> xpath_texts{{
    {"/IE/content_IE/document/@doc_id[ (../body/@size!='0') and (../body/@external='1')]",
     "/ie/cont/doc/@id[ (../body/@s!='0') and (../body/@ext='1')]"},
    {"body/@size", "body/@s"},
    {"body/@external", "body/@ext"},
    {"body/@filename", "body/@fn"},
    {"char_set/char_group[@name='info']/char[@name='type']/@value", "file/inf/@t"},
    {"/IE/@uie", "/ie/@uie"},
    {"/IE/@prty", "/ie/@prty"},
}};

struct compiled_xpaths {
    compiled_xpaths()
    {
        for (int i = 0; i < xpath_pair_count; ++i) {
            forms[i][0] = std::make_unique<pugi::xpath_query>(xpath_texts[i].ie);
            forms[i][1] = std::make_unique<pugi::xpath_query>(xpath_texts[i].vorstin);
        }
    }
    std::array<std::array<std::unique_ptr<pugi::xpath_query>, 2>, xpath_pair_count> forms;
    pugi::xpath_query probe{"/ie/pasp/svc"};
};

const compiled_xpaths& compiled()
{
    // Built on first use; C++ initialises a function-local static once even when threads race to
    // it.
    static const compiled_xpaths table;
    return table;
}

QString node_text(const pugi::xpath_node& node)
{
    // A query can select an attribute or an element; for an element the text is its first text
    // child, empty if there is none.
    if (node.attribute())
        return QString::fromUtf8(node.attribute().value());
    return QString::fromUtf8(node.node().text().get());
}

}  // namespace

const char* xpath_text(xpath_pair pair, bool dialect)
{
    const xpath_forms& f = xpath_texts.at(static_cast<std::size_t>(pair));
    return dialect ? f.vorstin : f.ie;
}

const pugi::xpath_query& xpath(xpath_pair pair, bool dialect)
{
    return *compiled().forms.at(static_cast<std::size_t>(pair))[dialect ? 1 : 0];
}

const pugi::xpath_query& dialect_probe()
{
    return compiled().probe;
}

bool is_vorstin(const pugi::xml_document& doc)
{
    return static_cast<bool>(doc.select_node(dialect_probe()));
}

seans::seans()
    : fsi_doc(std::make_shared<pugi::xml_document>())
{
    tick = platform::tick_ms();
}

seans::seans(const QString& fsi_path_, std::int32_t subdir_, const QString& prev_queue_,
             std::int32_t return_code_, queue_ptr first_queue)
    : fsi_doc(std::make_shared<pugi::xml_document>()),
      fsi_path(fsi_path_),
      subdir(subdir_),
      prev_queue(prev_queue_),
      return_code(return_code_)
{
    // The queue is stored as given, even when null, which is the default in seans_file_info.
    next_queues.push_back(first_queue);
    tick = platform::tick_ms();
}

seans::~seans() = default;

namespace {

// Absolute, with no empty, "." or ".." component: what QFileInfo would clean is absent.
bool clean_absolute(const QString& path)
{
    const QChar* p = path.constData();
    const QChar* const end = p + path.size();
    if (p == end || *p != QLatin1Char('/'))
        return false;
    while (p != end) {
        // p is at a "/": measure the component after it.
        const QChar* c = ++p;
        while (p != end && *p != QLatin1Char('/'))
            ++p;
        const auto len = p - c;
        // An empty last component passes, so / and /a/ return true; the callers rule out a
        // trailing slash beforehand.
        if (len == 0 && p != end)
            return false;
        if (len == 1 && c[0] == QLatin1Char('.'))
            return false;
        if (len == 2 && c[0] == QLatin1Char('.') && c[1] == QLatin1Char('.'))
            return false;
    }
    return true;
}

}  // namespace

QString folder_of(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    // /a/b gives /a here. For /a the slash is at 0 and cutting would leave an empty text, so
    // QFileInfo supplies the root.
    if (slash > 0 && slash + 1 < path.size() && clean_absolute(path))
        return path.left(slash);
    return QFileInfo(path).absolutePath();
}

QString file_name_of(const QString& path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0 && slash + 1 < path.size() && clean_absolute(path))
        return path.mid(slash + 1);
    return QFileInfo(path).fileName();
}

QString seans::get_fsi_path() const
{
    return fsi_path;
}

void seans::set_dir(const QString&) {}

std::int32_t seans::get_handler_pid() const
{
    return 0;
}

void seans::detect_dialect()
{
    dialect = is_vorstin(*fsi_doc);
}

// out is written only on success, so a caller's default survives a missing node.
bool seans::value(xpath_pair pair, QString& out) const
{
    const pugi::xpath_node node = fsi_doc->select_node(xpath(pair, dialect));
    if (!node)
        return false;
    out = node_text(node);
    return true;
}

bool seans::doc_value(const pugi::xml_node& element, xpath_pair pair, QString& out) const
{
    const pugi::xpath_node node = element.select_node(xpath(pair, dialect));
    if (!node)
        return false;
    out = node_text(node);
    return true;
}

std::vector<QString> seans::document_file_names() const
{
    std::vector<QString> out;
    const pugi::xpath_node_set set = fsi_doc->select_nodes(xpath(XP_DOC_LIST, dialect));
    out.reserve(set.size());
    QString name;
    for (const pugi::xpath_node& id : set)
        if (doc_value(id.parent(), XP_BODY_FILENAME, name))
            out.push_back(name);
    return out;
}

std::vector<seans_document> seans::documents() const
{
    std::vector<seans_document> out;
    const pugi::xpath_node_set set = fsi_doc->select_nodes(xpath(XP_DOC_LIST, dialect));
    out.reserve(set.size());
    for (const pugi::xpath_node& id : set) {
        seans_document d;
        // Node handles point into fsi_doc and hold good until it is parsed again or reset.
        d.element = id.parent();
        d.id = node_text(id);
        // A missing value leaves the field empty; only the file name records whether it was there.
        doc_value(d.element, XP_BODY_SIZE, d.size);
        doc_value(d.element, XP_BODY_EXTERNAL, d.external);
        doc_value(d.element, XP_DOC_TYPE, d.type);
        d.has_file_name = doc_value(d.element, XP_BODY_FILENAME, d.file_name);
        out.push_back(std::move(d));
    }
    return out;
}

bool seans::checked_documents(std::vector<seans_document>& out, QString& error) const
{
    // out is filled before the checks, so after a refusal it still holds the whole list; an empty
    // list passes.
    out = documents();
    for (const seans_document& d : out) {
        if (!d.has_file_name) {
            error = QStringLiteral("Некорректный ФСИ. Объект: %1. Причина: не удалось получить "
                                   "имя файла для документа с doc_id=%2")
                        .arg(get_fsi_path(), d.id);
            return false;
        }
        if (!name_validator_::is_safe_relative_path(d.file_name)) {
            error = QStringLiteral("Некорректный ФСИ. Объект: %1. Причина: недопустимое имя "
                                   "файла для документа с doc_id=%2: \"%3\"")
                        .arg(get_fsi_path(), d.id, d.file_name);
            return false;
        }
    }
    return true;
}

bool seans_file_info::set_texts(const QString& path, const QString& queue_name, QString& error)
{
    const QByteArray p = path.toUtf8();
    const QByteArray q = queue_name.toUtf8();
    // Limits count UTF-8 bytes, not characters: 130 Cyrillic letters take 260 bytes and are
    // refused, though 259 bytes would fit.
    if (static_cast<std::size_t>(p.size()) > fsi_path_max) {
        error = QStringLiteral("Слишком длинный путь к ФСИ: %1 байт (допустимо %2). Объект: %3")
                    .arg(p.size())
                    .arg(fsi_path_max)
                    .arg(path);
        return false;
    }
    if (static_cast<std::size_t>(q.size()) > prev_queue_max) {
        error = QStringLiteral("Слишком длинное имя очереди: %1 байт (допустимо %2). Очередь: %3")
                    .arg(q.size())
                    .arg(prev_queue_max)
                    .arg(queue_name);
        return false;
    }
    // Both texts have passed by now, so a refusal changes neither field.
    fsi_path.assign(p.constData(), static_cast<std::size_t>(p.size()));
    prev_queue.assign(q.constData(), static_cast<std::size_t>(q.size()));
    return true;
}

void seans::load_fsi_file()
{
    std::string text;
    const int e = platform::read_whole(fsi_path.toUtf8().constData(), text);
    if (e != 0) {
        // Emptied so that a failed read does not leave the tree of an earlier load beside the new
        // status.
        fsi_doc->reset();
        parse_result = pugi::xml_parse_result();
        parse_result.status = e == ENOENT ? pugi::status_file_not_found : pugi::status_io_error;
        return;
    }
    // load_buffer works on its own copy, so text may go out of scope while the tree lives on.
    parse_result = fsi_doc->load_buffer(text.data(), text.size());
}

}  // namespace seans_
