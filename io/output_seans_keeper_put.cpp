/*
 * Copies the documents a rule selected from one session, then the session's FSI, into a
 * destination folder, whether the session lies in files or in memory. put_by_rule drives the work:
 * it settles the names first, then hands the session to a child keeper if a subdirectory applies,
 * or else writes here. Writing here means the FSI alone or one or two passes over a node set, each
 * ending with the FSI. Within a pass put_names tells where the sources are, and put_pass carries
 * the FSI copy in which renames collect. Helpers report failure by return value or exception, and
 * put_by_rule turns both into status 4 and an error flag on the session.
 */
#include "io/output_seans_keeper.h"

#include "sessions/mem_buf_list.h"
#include "sessions/name_validator.h"
#include "sessions/seans_as_memory.h"

#include <QFileInfo>

#include <algorithm>
#include <cstring>

#include <exception>
#include <sstream>
#include <vector>

namespace output_seans_keeper_ {

using process_as_queue_::queue_rule;
using seans_as_memory_::seans_as_memory;

namespace {

// A rule's XPath may select an attribute or an element; the attribute's value is taken first, the
// element's text otherwise.
QString node_value(const pugi::xpath_node& node)
{
    if (node.attribute())
        return QString::fromUtf8(node.attribute().value());
    return QString::fromUtf8(node.node().text().get());
}

// The same element in a copy of its document, found by its child positions.
pugi::xml_node same_element(const pugi::xml_node& element, const pugi::xml_node& copy_root)
{
    // Counts the earlier siblings at each level, innermost first, and stops at the document node,
    // which has no parent. The second child of the first child of the root element gives 1, 0, 0
    // when nothing precedes the root.
    std::vector<int> positions;
    for (pugi::xml_node n = element; n && n.parent(); n = n.parent()) {
        int k = 0;
        for (pugi::xml_node s = n.previous_sibling(); s; s = s.previous_sibling())
            ++k;
        positions.push_back(k);
    }
    // Walks the positions back from the outermost level. Both trees must have the same shape: a
    // missing child ends the walk with a null node, but a shifted one would yield the wrong
    // element. Changing attribute values in the copy does no harm.
    pugi::xml_node cur = copy_root;
    for (auto it = positions.rbegin(); it != positions.rend() && cur; ++it) {
        cur = cur.first_child();
        for (int k = *it; k > 0 && cur; --k)
            cur = cur.next_sibling();
    }
    return cur;
}

// The suffix of a name's last component after its last '.', empty when none.
QString name_suffix(const QString& name)
{
    // Only the last component counts: "a.b/c" has no suffix, "dir/x.tar.gz" has "gz", and "x." has
    // an empty one.
    const QString last = name.section(QLatin1Char('/'), -1);
    const int dot = last.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : last.mid(dot + 1);
}

// Cuts at the first dot, not the last: "dir/abc.1.xml" gives "abc".
QString base_name(const QString& file_name)
{
    return QFileInfo(file_name).fileName().section(QLatin1Char('.'), 0, 0);
}

// False only for an in-memory session whose FSI is flagged as parsed. put_by_rule asks this to
// decide whether its working copy must be taken again after load().
bool session_reparses(const seans_::seans& s)
{
    const auto* m = dynamic_cast<const seans_as_memory*>(&s);
    return !m || !(m->fsi_flags & seans_as_memory_::FF_PARSED);
}

}  // namespace

// Filled by session_names before anything is written. A null memory is what the later steps test
// to choose file copying over buffers.
struct output_seans_keeper::put_names {
    seans_as_memory* memory = nullptr;  // null for a file session
    // Ends with '/', so a document name is appended directly.
    QString source_folder;              // file sessions
    QString fsi_name;
    QString typed_fsi_name;
};

// One pass over a node set. Renames by type go into a copy of the FSI, so
// the session's own document stays as it was for the rules after this one.
struct output_seans_keeper::put_pass {
    // Owned by put_by_rule; null makes put_fsi write the session's FSI unchanged under fsi_name.
    pugi::xml_document* work = nullptr;  // the copy, with type only
    // True in the first pass and false in the second. It reaches only save_buffer; copy_file takes
    // no such argument.
    bool fail_if_exists = true;
};

bool output_seans_keeper::session_names(const seans_::seans_ptr& s_, const QString& folder_dest,
                                        put_names& n)
{
    // If the cast fails, the session is handled as a file session, even when its kind says memory.
    n.memory = s_->kind == seans_::SK_MEMORY ? dynamic_cast<seans_as_memory*>(s_.get()) : nullptr;
    QString base;
    if (!n.memory) {
        const QString fsi_path = s_->get_fsi_path();
        n.source_folder = seans_::folder_of(fsi_path) + QLatin1Char('/');
        n.fsi_name = seans_::file_name_of(fsi_path);
        // A file session keeps its full FSI name, and only the typed name uses the part before the
        // first dot: "a.b.xml" stays as it is and its typed name is "a.fsi.xml".
        base = n.fsi_name.section(QLatin1Char('.'), 0, 0);  // a file name already
    } else {
        QString uie;
        if (!s_->value(seans_::XP_UIE, uie)) {
            s_->set_error_flag(seans_::EF_XML);
            fail(tr("Некорректная структура ФСИ: не найден атрибут IE/@uie. Объект: %1. "
                    "Действие: копирование в каталог %2")
                     .arg(s_->get_fsi_path(), folder_dest));
            return false;
        }
        // An in-memory session has no file name of its own to rely on, so it is named after its
        // uie: "x/abc.1" gives "abc.xml" and "abc.fsi.xml".
        base = base_name(uie);
        n.fsi_name = base + QStringLiteral(".xml");
    }
    n.typed_fsi_name = base + QStringLiteral(".fsi.xml");
    // The name is appended to folder_dest later, so a name with a path in it must be stopped here,
    // before the first write.
    if (!name_validator_::is_plain_name(n.fsi_name)) {
        s_->set_error_flag(seans_::EF_XML);
        fail(tr("Некорректная структура ФСИ: недопустимое имя ФСИ \"%1\". Объект: %2. Каталог: %3")
                 .arg(n.fsi_name, s_->get_fsi_path(), folder_dest));
        return false;
    }
    return true;
}

// Compiles each distinct text once and keeps it. The returned reference survives later insertions
// because the query sits behind a unique_ptr. A malformed expression throws before anything is
// stored, and put_by_rule catches it.
const pugi::xpath_query& output_seans_keeper::compiled(const QString& text)
{
    const std::string key = text.toStdString();
    auto it = queries.find(key);
    if (it == queries.end())
        it = queries.emplace(key, std::make_unique<pugi::xpath_query>(key.c_str())).first;
    return *it->second;
}

// Joins the rule's subdirectory values and then the priority, each closed by a separator: "A",
// "B/" and priority "5" give "A/B/5/". The result is unchecked text from the FSI; put_to_child
// validates it before use.
QString output_seans_keeper::relative_subdir(const seans_::seans& s, const queue_rule& rule)
{
    QString relative;
    const auto add_separator = [&relative] {
        if (!relative.isEmpty() && !relative.endsWith(QLatin1Char('\\')) &&
            !relative.endsWith(QLatin1Char('/')))
            relative += QLatin1Char('/');
    };
    if (subdirectory) {
        const pugi::xml_document& doc = *s.get_fsi_doc();
        for (const process_as_queue_::subdir_rule& r : s.dialect ? rule.subdir_vorstin
                                                                  : rule.subdir_ie) {
            // The default applies when the XPath finds no attribute. An attribute that is present
            // but empty is used as it is.
            const pugi::xpath_node found = doc.select_node(compiled(r.xpath));
            relative += found.attribute() ? QString::fromUtf8(found.attribute().value())
                                          : r.default_value;
            add_separator();
        }
    }
    QString prty;
    if (subpriority && s.value(seans_::XP_PRTY, prty))
        relative += prty + QLatin1Char('/');
    return relative;
}

std::int32_t output_seans_keeper::put_to_child(const seans_::seans_ptr& s_,
                                               const QString& relative, const queue_rule& rule,
                                               pugi::xpath_node_set& nodes)
{
    // Empty components go first, so that doubled or leading separators do not split one folder
    // into several children; the safety check then sees the very text that becomes the path.
    const QString checked = name_validator_::without_empty_components(relative);
    if (!name_validator_::is_safe_relative_path(checked)) {
        fail(tr("Недопустимое имя подкаталога выходного каталога. Каталог: %1. Подкаталог: \"%2\"")
                 .arg(path, relative));
        s_->set_error_flag(seans_::EF_SUBDIR);
        return 4;
    }
    // Texts naming one folder ("a//b/", "/a/b") share one child.
    const QString child = checked + QLatin1Char('/');
    // This reference points into the hash and holds only until the next insertion. If construction
    // below throws, the entry stays null and the next session for this folder tries again.
    output_seans_keeper_ptr& entry = children[child];
    if (!entry) {
        const QString child_path = path + child;
        try {
            // subdirectory and subpriority keep their false defaults, so the child writes into its
            // own slots instead of making children in turn. watchtime stays 0, so the child is not
            // watched.
            output_seans_keeper_options o;
            o.path = child_path;
            o.name = child;
            o.dir_text = child;
            o.subdir_count = subdir_count;
            o.seans_per_subdir = seans_per_subdir;
            o.type = type;
            o.fsionly = fsionly;
            o.replaceinsubdirsymbol = replaceinsubdirsymbol;
            entry = std::make_shared<output_seans_keeper>(messages, std::move(o));
        } catch (const QString& text) {
            fail(tr("Исключение при попытке создать выходной каталог. Каталог: %1. Описание: %2")
                     .arg(child_path, text));
            s_->set_error_flag(seans_::EF_SUBDIR);
            return 4;
        }
    }
    const output_seans_keeper_ptr child_keeper = entry;
    return child_keeper->put(s_, rule, nodes);
}

// Returns 0 on success, 4 on failure, or the child's status when the session goes to a
// subdirectory. When the rule has addxpath_8, the caller's nodes are replaced by the second
// selection.
std::int32_t output_seans_keeper::put_by_rule(const seans_::seans_ptr& s_,
                                              const QString& folder_dest, std::int32_t& counter,
                                              const queue_rule& rule,
                                              pugi::xpath_node_set& nodes)
{
    // Declared outside the try so that both kinds of exception share the message at the end:
    // QString texts such as the one document_step throws, and std::exception from the libraries.
    QString text;
    try {
        put_names n;
        if (!session_names(s_, folder_dest, n))
            return 4;

        // Separators alone (an empty priority, a SUBDIR value "/") name this directory.
        const QString relative = relative_subdir(*s_, rule);
        if (!name_validator_::without_empty_components(relative).isEmpty()) {
            // The child writes into its own slot, so nothing of this session is counted for
            // folder_dest.
            counter = 0;
            return put_to_child(s_, relative, rule, nodes);
        }

        // The selected nodes and addxpath_8 play no part here; only the FSI goes out.
        if (fsionly) {
            if (put_fsi_only(*s_, n, folder_dest, counter))
                return 0;
            s_->set_error_flag(seans_::EF_COPY);
            return 4;
        }

        pugi::xml_document work;
        put_pass pass;
        if (type) {
            work.reset(*s_->get_fsi_doc());
            pass.work = &work;
        }
        // Documents come before the FSI: the working copy must have received all renames of the
        // pass before it is saved, and a failed document ends the pass without writing the FSI.
        const auto run_pass = [&](const pugi::xpath_node_set& set) {
            for (const pugi::xpath_node& node : set) {
                const step_result r = document_step(*s_, n, pass, node, folder_dest, counter);
                if (r == step_result::bad_name) {
                    s_->set_error_flag(seans_::EF_XML);
                    return false;
                }
                if (r == step_result::write_failed) {
                    s_->set_error_flag(seans_::EF_COPY);
                    return false;
                }
            }
            if (!put_fsi(*s_, n, pass, folder_dest, counter)) {
                s_->set_error_flag(seans_::EF_COPY);
                return false;
            }
            return true;
        };
        if (!run_pass(nodes))
            return 4;

        if (!rule.addxpath_8.empty()) {
            // Asked before load(), so the answer describes the session as the first pass left it.
            const bool reparsed = session_reparses(*s_);
            s_->load();
            // same_element finds elements by position, so the copy must match the document the new
            // nodes come from. Without a reparse the copy is kept, along with the first pass's
            // renames.
            if (type && reparsed)
                work.reset(*s_->get_fsi_doc());
            nodes = s_->get_fsi_doc()->select_nodes(compiled(QString::fromStdString(rule.addxpath_8)));
            // The first pass has already written an FSI under the same name, and the second
            // selection may repeat documents, so exclusive creation would fail.
            pass.fail_if_exists = false;
            if (!run_pass(nodes))
                return 4;
        }
        return 0;
    } catch (const QString& t) {
        text = t;
    } catch (const std::exception& e) {
        text = QString::fromLocal8Bit(e.what());
    } catch (...) {
        fail(tr("Неизвестное исключение при копировании сеанса. Объект: %1. Каталог: %2. "
                "Правило: %3")
                 .arg(s_->get_fsi_path(), folder_dest, rule.name));
        s_->set_error_flag(seans_::EF_COPY);
        return 4;
    }
    fail(tr("Исключение при копировании сеанса. Объект: %1. Каталог: %2. Правило: %3. Описание: %4")
             .arg(s_->get_fsi_path(), folder_dest, rule.name, text));
    s_->set_error_flag(seans_::EF_COPY);
    return 4;
}

// The FSI of an in-memory session from its buffer: content or a file path.
namespace {

// data points into the session's buffer and is not a copy, so it must not outlive that buffer.
// usable does not promise a length above zero.
struct memory_fsi {
    bool usable = false;
    bool text = false;
    const char* data = nullptr;
    std::uint32_t len = 0;
    QString file;  // path form
};

memory_fsi memory_fsi_of(const seans_as_memory& m)
{
    memory_fsi f;
    if (!m.fsi_buf)
        return f;
    // A buffer that is with the handler or already free must not be read; the caller gets usable =
    // false and logs it.
    if ((m.fsi_flags & seans_as_memory_::FF_IN_HANDLER) ||
        m.fsi_buf->state() == mem_buf_list_::MB_FREE)
        return f;
    f.data = reinterpret_cast<const char*>(m.fsi_buf->data());
    // The declared length is capped by the buffer's size, so a wrong length cannot lead to reading
    // past its end.
    f.len = std::min(m.fsi_id_len, m.fsi_buf->size());
    if (m.fsi_flags & seans_as_memory_::FF_TEXT) {
        // Text ends at the first zero byte: a declared length of 100 with a zero at offset 60
        // gives 60 bytes.
        const void* zero = std::memchr(f.data, 0, f.len);
        if (zero)
            f.len = static_cast<std::uint32_t>(static_cast<const char*>(zero) - f.data);
        f.text = true;
        f.usable = true;
        return f;
    }
    f.file = QString::fromUtf8(f.data, static_cast<int>(f.len));
    f.usable = true;
    return f;
}

}  // namespace

// With type on, only the target name changes here; the content is written as it stands, since no
// document is renamed.
bool output_seans_keeper::put_fsi_only(const seans_::seans& s, const put_names& n,
                                       const QString& folder_dest, std::int32_t& counter)
{
    bool ok = false;
    if (!n.memory) {
        ok = copy_file(s.get_fsi_path(), folder_dest + (type ? n.typed_fsi_name : n.fsi_name));
    } else {
        const memory_fsi f = memory_fsi_of(*n.memory);
        if (!f.usable) {
            log(tr("Ошибка при копировании ФСИ. Буфер с ФСИ пуст. Каталог: %1").arg(folder_dest));
        } else if (f.text) {
            ok = save_buffer(folder_dest + (type ? n.typed_fsi_name : n.fsi_name), f.data, f.len,
                             true);
        } else {
            // In path form the untyped target takes the name of the source file, not n.fsi_name,
            // so it needs its own check before being joined to folder_dest.
            const QString target = type ? n.typed_fsi_name : QFileInfo(f.file).fileName();
            ok = name_validator_::is_plain_name(target) &&
                 copy_file(f.file, folder_dest + target);
        }
    }
    if (ok)
        ++counter;
    return ok;
}

// Takes the FSI from the working copy if there is one, else from the session's file, else from its
// buffer. The counter grows only after a successful write.
bool output_seans_keeper::put_fsi(const seans_::seans& s, const put_names& n,
                                  const put_pass& pass, const QString& folder_dest,
                                  std::int32_t& counter)
{
    bool ok = false;
    if (pass.work) {
        // Without indentation: indented, a deeply nested FSI grows with the square of
        // its depth.
        std::ostringstream out;
        pass.work->save(out, "", pugi::format_raw);
        const std::string xml = out.str();
        // Overwriting is allowed even in the first pass, unlike the in-memory text form below.
        ok = save_buffer(folder_dest + n.typed_fsi_name, xml.data(),
                         static_cast<std::uint64_t>(xml.size()), false);
    } else if (!n.memory) {
        ok = copy_file(s.get_fsi_path(), folder_dest + n.fsi_name);
    } else {
        const memory_fsi f = memory_fsi_of(*n.memory);
        if (!f.usable)
            log(tr("Ошибка при копировании ФСИ. Буфер с ФСИ пуст. Каталог: %1").arg(folder_dest));
        else if (f.text)
            ok = save_buffer(folder_dest + n.fsi_name, f.data, f.len, pass.fail_if_exists);
        else
            ok = copy_file(f.file, folder_dest + n.fsi_name);
    }
    if (ok)
        ++counter;
    return ok;
}

output_seans_keeper::step_result output_seans_keeper::document_step(
    const seans_::seans& s, const put_names& n, put_pass& pass, const pugi::xpath_node& node,
    const QString& folder_dest, std::int32_t& counter)
{
    // For a selected attribute this is the element that owns it, for a selected element its
    // parent. The document's other data is looked up relative to it.
    const pugi::xml_node element = node.parent();
    if (!element)
        return step_result::ok;
    const pugi::xpath_node external = element.select_node(seans_::xpath(seans_::XP_BODY_EXTERNAL, s.dialect));
    const bool is_external = external.attribute() ? external.attribute().as_bool()
                                                  : external && external.node().text().as_bool();
    // A document that is not external has no file of its own, so it is passed over as a success
    // and not counted.
    if (!is_external)
        return step_result::ok;

    const QString id = node_value(node);
    const pugi::xpath_node file_name =
        element.select_node(seans_::xpath(seans_::XP_BODY_FILENAME, s.dialect));
    // Thrown as a QString, so it ends the whole put: put_by_rule logs the text and returns 4.
    if (!file_name)
        throw tr("Ошибка парсера при обработке ФСИ %1: не удалось получить имя файла, "
                 "соответствующее документу с doc_id=%2")
            .arg(s.get_fsi_path(), id);
    const QString doc_name =
        file_name.attribute() ? QString::fromUtf8(file_name.attribute().value()) : QString();

    QString written = doc_name;
    bool renamed = false;
    if (type) {
        const pugi::xpath_node type_node =
            element.select_node(seans_::xpath(seans_::XP_DOC_TYPE, s.dialect));
        if (type_node) {
            QString doc_type = type_node.attribute() ? QString::fromUtf8(type_node.attribute().value())
                                                     : QString();
            // A type with a leading dot is reduced to its last part: ".pdf" becomes "pdf" and
            // ".tar.gz" becomes "gz". A type such as "." has nothing after its last dot and is
            // kept.
            if (doc_type.startsWith(QLatin1Char('.'))) {
                const QString suffix = doc_type.mid(doc_type.lastIndexOf(QLatin1Char('.')) + 1);
                if (!suffix.isEmpty())
                    doc_type = suffix;
            }
            // The type is added to the name, not swapped for the old suffix: "a.txt" of type "pdf"
            // becomes "a.txt.pdf". Case is ignored, so "a.PDF" stays.
            if (name_suffix(doc_name).toLower() != doc_type.toLower()) {
                written = doc_name + (doc_type.startsWith(QLatin1Char('.'))
                                          ? doc_type
                                          : QLatin1Char('.') + doc_type);
                renamed = true;
            }
        }
    }
    // Both names are checked because they are used on different sides: doc_name is read beneath
    // the source folder, while written, which may include text from the type, is created beneath
    // folder_dest.
    if (!name_validator_::is_safe_relative_path(doc_name) ||
        !name_validator_::is_safe_relative_path(written)) {
        fail(tr("Некорректный ФСИ. Объект: %1. Причина: недопустимое имя файла для документа с "
                "doc_id=%2: \"%3\"")
                 .arg(s.get_fsi_path(), id, written));
        return step_result::bad_name;
    }
    // The new name goes into the working copy only, so that the FSI saved at the end of the pass
    // refers to the file actually written.
    if (renamed && pass.work) {
        const pugi::xml_node copy = same_element(element, *pass.work);
        const pugi::xpath_node target =
            copy.select_node(seans_::xpath(seans_::XP_BODY_FILENAME, s.dialect));
        if (target.attribute())
            target.attribute().set_value(written.toUtf8().constData());
    }
    return write_document(s, n, doc_name, written, id, pass.fail_if_exists, folder_dest, counter)
               ? step_result::ok
               : step_result::write_failed;
}

// doc_name is the name on the source side and written the one on the target side. stays_beneath
// has to run before each copy or save, as it also makes the folders that written needs.
bool output_seans_keeper::write_document(const seans_::seans& s, const put_names& n,
                                         const QString& doc_name, const QString& written,
                                         const QString& id, bool fail_if_exists,
                                         const QString& folder_dest, std::int32_t& counter)
{
    if (!n.memory) {
        if (!stays_beneath(n.source_folder, doc_name, folder_dest, written) ||
            !copy_file(n.source_folder + doc_name, folder_dest + written))
            return false;
        ++counter;
        return true;
    }
    const seans_as_memory& m = *n.memory;
    std::size_t index = 0;
    if (!m.entry_index(id, index)) {
        log(tr("Некорректная структура ФСИ: документ с doc_id=%1 отсутствует в структуре "
               "описания сеанса. Объект: %2. Каталог: %3")
                .arg(id, s.get_fsi_path(), folder_dest));
        return false;
    }
    const seans_as_memory_::DOC& entry = m.docs[index];
    // The buffers are a separate list parallel to docs and may be shorter; a missing buffer
    // becomes null and is tested in the branches that need one.
    const mem_buf_list_::mem_buf_ptr buf =
        index < m.doc_bufs.size() ? m.doc_bufs[index] : mem_buf_list_::mem_buf_ptr();
    const auto unusable = [&] {
        log(tr("Ошибка при копировании документа: буфер документа с doc_id=%1 пуст или в памяти "
               "обработчика. Объект: %2. Каталог: %3")
                .arg(id, s.get_fsi_path(), folder_dest));
        return false;
    };
    // doc_id_len is the length of the content here, but the length of a path in the last branch.
    // Content is tested first, so it wins if the handler flag is set as well.
    if (entry.doc_flags & seans_as_memory_::DF_CONTENT) {
        if (entry.doc_id_len != 0) {
            // A short buffer is refused rather than cut: with doc_id_len 10, a size of 8 fails,
            // while a size of 64 writes the first 10 bytes.
            if (!buf || buf->size() < entry.doc_id_len)
                return unusable();
            if (!stays_beneath(QString(), doc_name, folder_dest, written) ||
                !save_buffer(folder_dest + written, buf->data(), entry.doc_id_len,
                             fail_if_exists))
                return false;
        }
    } else if (entry.doc_flags & seans_as_memory_::DF_IN_HANDLER) {
        return unusable();
    } else if (entry.doc_id_len != 0) {
        if (!buf || buf->state() == mem_buf_list_::MB_FREE)
            return unusable();
        // The buffer holds the path of the document's file, not its content. The empty source
        // folder passed below skips the source check, as this path does not depend on doc_name.
        const QString source = QString::fromUtf8(reinterpret_cast<const char*>(buf->data()),
                                                 static_cast<int>(std::min(entry.doc_id_len, buf->size())));
        if (!stays_beneath(QString(), doc_name, folder_dest, written) ||
            !copy_file(source, folder_dest + written))
            return false;
    }
    // Reached also when doc_id_len is 0: no file is created, yet the document counts as written.
    ++counter;
    return true;
}

}  // namespace output_seans_keeper_
