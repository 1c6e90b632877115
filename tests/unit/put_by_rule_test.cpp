#include "io/output_seans_keeper.h"
#include "core/queue_rule.h"
#include "sessions/mem_buf_list.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"
#include "support/memory_pool_fixture.h"
#include "support/session_files.h"
#include "support/taken_messages.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <thread>
#include <vector>

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

using output_seans_keeper_::output_seans_keeper;
using process_as_queue_::queue_rule;
using process_as_queue_::queue_rule_options;
using process_as_queue_::subdir_rules;
using seans_as_memory_::DOC;
using session_files::files_under;
using session_files::read_all;
using session_files::write_file;

namespace {

const QByteArray scan_bytes("0123456789");
const QByteArray note_bytes("NOTE-twenty-bytes!!!");
const QByteArray fsi_marker("<fsi>");      // the session's FSI bytes, unchanged
const QByteArray saved_marker("<saved>");  // an FSI re-saved from its document

std::uint64_t addr(const void* p)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

queue_rule make_rule(const QString& xpath, const QString& addxpath, subdir_rules ie = {},
                     subdir_rules vorstin = {})
{
    queue_rule_options o;
    o.name = QStringLiteral("правило");
    o.xpath = xpath;
    o.xpath_vorstin = xpath;
    o.output_type = 1;
    o.addrulename = addxpath.isEmpty() ? QString() : QStringLiteral("доп");
    o.addxpath = addxpath;
    o.directory = QStringLiteral("out");
    o.subdir_ie = std::move(ie);
    o.subdir_vorstin = std::move(vorstin);
    return queue_rule(std::move(o));
}

struct keeper_flags {
    bool type = false;
    bool fsionly = false;
    bool subdirectory = false;
    bool subpriority = false;
};

class put_by_rule : public memory_pool_fixture {
protected:
    QString out() const { return tmp.path() + QStringLiteral("/out/"); }
    QString src() const { return tmp.path() + QStringLiteral("/src/"); }

    std::shared_ptr<output_seans_keeper> keeper(const keeper_flags& f, std::int32_t subdirs = 0)
    {
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = out();
        o.name = QStringLiteral("out");
        o.dir_text = QStringLiteral("out");
        o.subdir_count = subdirs;
        o.seans_per_subdir = 10;
        o.type = f.type;
        o.subdirectory = f.subdirectory;
        o.subpriority = f.subpriority;
        o.fsionly = f.fsionly;
        return std::make_shared<output_seans_keeper>(messages, std::move(o));
    }

    static QByteArray fixture(const char* name)
    {
        return read_all(QStringLiteral(TEST_FIXTURES_DIR "/outputs/") + QLatin1String(name));
    }

    seans_::seans_ptr file_session(const QByteArray& fsi, const QString& file = "sess.xml")
    {
        write_file(src() + file, fsi);
        write_file(src() + "scan.tif", scan_bytes);
        write_file(src() + "empty.bin", QByteArray());
        write_file(src() + "note.txt", note_bytes);
        return std::make_shared<seans_as_file_::seans_as_file>(src() + file, -1, QString(),
                                                               nullptr);
    }

    // Entries [10 B, 0 B, 20 B], content in memory, the FSI as text.
    seans_::seans_ptr memory_session(const QByteArray& fsi)
    {
        using mem_buf_list_::mem_buf_ptr;
        auto& pool = *seans_as_memory_::shared_buf_list;
        mem_buf_ptr fsi_buf = pool.get(fsi.constData(), static_cast<std::uint32_t>(fsi.size()));
        std::vector<mem_buf_ptr> bufs{pool.get(scan_bytes.constData(), 10), pool.get(nullptr, 0),
                                      pool.get(note_bytes.constData(), 20)};
        std::vector<DOC> docs(3);
        for (std::size_t i = 0; i < docs.size(); ++i) {
            docs[i].doc_flags = seans_as_memory_::DF_CONTENT;
            docs[i].doc_id_len = bufs[i]->size();
            docs[i].doc_id = bufs[i]->size() ? addr(bufs[i]->data()) : 0;
        }
        auto s = std::make_shared<seans_as_memory_::seans_as_memory>(
            nullptr, seans_as_memory_::FF_TEXT, fsi_buf, 3, docs, bufs, nullptr);
        s->load();
        return s;
    }

    std::vector<QString> listed_names(const pugi::xml_document& doc, bool vorstin)
    {
        std::vector<QString> names;
        const char* q = vorstin ? "/ie/cont/doc/body/@fn" : "/IE/content_IE/document/body/@filename";
        for (const pugi::xpath_node& n : doc.select_nodes(q))
            names.push_back(QString::fromUtf8(n.attribute().value()));
        return names;
    }

    std::int32_t put(output_seans_keeper& k, const seans_::seans_ptr& s, const queue_rule& rule)
    {
        pugi::xpath_node_set nodes = s->get_fsi_doc()->select_nodes(
            (s->dialect ? rule.xpath_vorstin_8 : rule.xpath_8).c_str());
        return k.put(s, rule, nodes);
    }

    std::vector<QString> warnings() { return taken_messages::take_texts(messages, mt_warning); }
};

const QString all_ie = QStringLiteral("/IE/content_IE/document/@doc_id");
const QString all_vorstin = QStringLiteral("/ie/cont/doc/@id");
const QString first_ie = QStringLiteral("/IE/content_IE/document/@doc_id[.='1']");
const QString third_ie = QStringLiteral("/IE/content_IE/document/@doc_id[.='3']");

using file_map = std::map<QString, QByteArray>;

struct put_case {
    const char* title = "";
    keeper_flags flags;
    const char* fixture = "ie_put.xml";
    QString xpath = all_ie;
    QString addxpath;
    subdir_rules subdirs;
    std::pair<QByteArray, QByteArray> edit;  // replaced in the FSI before the session is made
    QString pre_existing;                    // a file already in the output directory
    std::int32_t result = 0;
    std::uint32_t flags_set = 0;
    std::int32_t file_result = -1;  // when a file session ends otherwise (no error bits then)
    file_map file_files;    // what a file session leaves under out/
    file_map memory_files;  // what an in-memory session leaves there
    std::vector<QString> saved_names = {};  // file names listed by a re-saved FSI
};

put_case make_case(const char* title, keeper_flags flags, const char* fixture = "ie_put.xml",
                   const QString& xpath = all_ie, const QString& addxpath = QString())
{
    put_case c;
    c.title = title;
    c.flags = flags;
    c.fixture = fixture;
    c.xpath = xpath;
    c.addxpath = addxpath;
    return c;
}

file_map with_prefix(const QString& prefix, const file_map& m)
{
    file_map out;
    for (const auto& [k, v] : m)
        out[prefix + k] = v;
    return out;
}

const file_map plain_file{{"scan.tif", scan_bytes}, {"empty.bin", ""}, {"note.txt", note_bytes},
                          {"sess.xml", fsi_marker}};
// The empty entry is counted but has nothing to write.
const file_map plain_memory{{"scan.tif", scan_bytes}, {"note.txt", note_bytes},
                            {"sess.xml", fsi_marker}};

std::vector<put_case> put_cases()
{
    const subdir_rules region_then_default{{"/IE/@region", ""}, {"/IE/@missing", "B"}};
    std::vector<put_case> c;
    c.push_back(make_case("plain copy", {}));
    c.back().file_files = plain_file;
    c.back().memory_files = plain_memory;

    c.push_back(make_case("type renames by document type", {true}));
    c.back().file_files = {{"scan.tif.pdf", scan_bytes}, {"empty.bin", ""},
                           {"note.txt", note_bytes}, {"sess.fsi.xml", saved_marker}};
    c.back().memory_files = {{"scan.tif.pdf", scan_bytes}, {"note.txt", note_bytes},
                             {"sess.fsi.xml", saved_marker}};
    c.back().saved_names = {"scan.tif.pdf", "empty.bin", "note.txt"};

    c.push_back(make_case("vorstin with type", {true}, "vorstin_put.xml", all_vorstin));
    c.back().file_files = {{"scan.tif.pdf", scan_bytes}, {"empty.bin", ""},
                           {"note.txt", note_bytes}, {"sess.fsi.xml", saved_marker}};
    c.back().memory_files = {{"scan.tif.pdf", scan_bytes}, {"note.txt", note_bytes},
                             {"sess.fsi.xml", saved_marker}};
    c.back().saved_names = {"scan.tif.pdf", "empty.bin", "note.txt"};

    c.push_back(make_case("fsionly", {false, true}));
    c.back().file_files = c.back().memory_files = {{"sess.xml", fsi_marker}};

    c.push_back(make_case("fsionly with type", {true, true}));
    c.back().file_files = c.back().memory_files = {{"sess.fsi.xml", fsi_marker}};

    c.push_back(make_case("subdirectory from SUBDIR pairs and default", {false, false, true}));
    c.back().subdirs = region_then_default;
    c.back().file_files = with_prefix("север/B/", plain_file);
    c.back().memory_files = with_prefix("север/B/", plain_memory);

    c.push_back(make_case("vorstin subdirectory", {false, false, true}, "vorstin_put.xml", all_vorstin));
    c.back().subdirs = {{"/ie/@region", ""}, {"/ie", "elem"}};
    c.back().file_files = with_prefix("север/elem/", plain_file);
    c.back().memory_files = with_prefix("север/elem/", plain_memory);

    c.push_back(make_case("priority subdirectory", {false, false, false, true}));
    c.back().file_files = with_prefix("5/", plain_file);
    c.back().memory_files = with_prefix("5/", plain_memory);

    c.push_back(make_case("subdirectory then priority, type in the child", {true, false, true, true}));
    c.back().subdirs = region_then_default;
    c.back().file_files = {{"север/B/5/scan.tif.pdf", scan_bytes}, {"север/B/5/empty.bin", ""},
                           {"север/B/5/note.txt", note_bytes},
                           {"север/B/5/sess.fsi.xml", saved_marker}};
    c.back().memory_files = {{"север/B/5/scan.tif.pdf", scan_bytes},
                             {"север/B/5/note.txt", note_bytes},
                             {"север/B/5/sess.fsi.xml", saved_marker}};
    c.back().saved_names = {"scan.tif.pdf", "empty.bin", "note.txt"};

    c.push_back(make_case("additional pass", {}, "ie_put.xml", first_ie, third_ie));
    c.back().file_files = c.back().memory_files = {
        {"scan.tif", scan_bytes}, {"note.txt", note_bytes}, {"sess.xml", fsi_marker}};

    c.push_back(make_case("additional pass with type loses first renames", {true}, "ie_put.xml", first_ie,
                 third_ie));
    c.back().file_files = c.back().memory_files = {{"scan.tif.pdf", scan_bytes},
                                                   {"note.txt", note_bytes},
                                                   {"sess.fsi.xml", saved_marker}};
    c.back().saved_names = {"scan.tif", "empty.bin", "note.txt"};

    c.push_back(make_case("rule selecting an element writes the FSI alone", {}, "ie_put.xml", "/IE"));
    c.back().file_files = c.back().memory_files = {{"sess.xml", fsi_marker}};

    c.push_back(make_case("documents not external", {}));
    c.back().edit = {"external=\"1\"", "external=\"0\""};
    c.back().file_files = c.back().memory_files = {{"sess.xml", fsi_marker}};

    // Separators alone name no subdirectory: the session lands in the directory itself.
    c.push_back(make_case("empty priority", {false, false, false, true}));
    c.back().edit = {"prty=\"5\"", "prty=\"\""};
    c.back().file_files = plain_file;
    c.back().memory_files = plain_memory;

    c.push_back(make_case("SUBDIR value of a slash", {false, false, true}));
    c.back().edit = {"region=\"север\"", "region=\"/\""};
    c.back().subdirs = {{"/IE/@region", ""}};
    c.back().file_files = plain_file;
    c.back().memory_files = plain_memory;

    // Empty components between the values are no escape.
    c.push_back(make_case("SUBDIR values with empty components", {false, false, true, true}));
    c.back().edit = {"region=\"север\"", "region=\"/север//\""};
    c.back().subdirs = {{"/IE/@region", ""}, {"/IE/@missing", "\\"}};
    c.back().file_files = with_prefix("север/5/", plain_file);
    c.back().memory_files = with_prefix("север/5/", plain_memory);

    c.push_back(make_case("SUBDIR value climbing out", {false, false, true}));
    c.back().subdirs = {{"/IE/@evil", ""}, {"/IE/@region", ""}};
    c.back().result = 4;
    c.back().flags_set = seans_::EF_SUBDIR;

    c.push_back(make_case("document name climbing out", {}));
    c.back().edit = {"filename=\"note.txt\"", "filename=\"../note.txt\""};
    c.back().result = 4;
    c.back().flags_set = seans_::EF_XML;
    c.back().file_files = c.back().memory_files = {{"scan.tif", scan_bytes}};
    c.back().file_files["empty.bin"] = "";

    c.push_back(make_case("renamed to a path outside by its type", {true}));
    c.back().edit = {"value=\"pdf\"", "value=\"/../../x\""};
    c.back().result = 4;
    c.back().flags_set = seans_::EF_XML;

    c.push_back(make_case("fsionly onto an existing FSI name", {false, true}));
    c.back().pre_existing = "sess.xml";
    c.back().result = 4;
    c.back().flags_set = seans_::EF_COPY;
    c.back().memory_files = {{"sess.xml", "old"}};
    // A file copy replaces the target.
    c.back().file_result = 0;
    c.back().file_files = {{"sess.xml", fsi_marker}};
    return c;
}

TEST_F(put_by_rule, files_written_by_rule_options)
{
    for (const put_case& pc : put_cases()) {
        for (const bool memory : {false, true}) {
            SCOPED_TRACE(std::string(pc.title) + (memory ? " / memory" : " / file"));
            QDir(out()).removeRecursively();
            QDir(src()).removeRecursively();
            QByteArray fsi = fixture(pc.fixture);
            if (!pc.edit.first.isEmpty())
                fsi.replace(pc.edit.first, pc.edit.second);
            auto k = keeper(pc.flags);
            if (!pc.pre_existing.isEmpty())
                write_file(out() + pc.pre_existing, "old");
            seans_::seans_ptr s = memory ? memory_session(fsi) : file_session(fsi);
            const bool vorstin = s->dialect;
            const std::vector<QString> before = listed_names(*s->get_fsi_doc(), vorstin);
            const queue_rule rule = make_rule(pc.xpath, pc.addxpath, pc.subdirs, pc.subdirs);

            const bool own = !memory && pc.file_result >= 0;
            const std::int32_t result = own ? pc.file_result : pc.result;
            EXPECT_EQ(put(*k, s, rule), result);
            EXPECT_EQ(s->error_flags.load(), own ? 0u : pc.flags_set);
            EXPECT_EQ(k->seans_count.load(), result == 0 ? 1 : 0);

            file_map expected = memory ? pc.memory_files : pc.file_files;
            const file_map got = files_under(out());
            for (auto& [name, bytes] : expected) {
                if (bytes == fsi_marker)
                    bytes = fsi;
                if (bytes == saved_marker && got.count(name))
                    bytes = got.at(name);
            }
            EXPECT_EQ(got, expected);
            for (const auto& [name, bytes] : got) {
                if (!name.endsWith(".fsi.xml") || pc.saved_names.empty())
                    continue;
                pugi::xml_document saved;
                ASSERT_TRUE(saved.load_buffer(bytes.constData(), bytes.size()));
                EXPECT_EQ(listed_names(saved, vorstin), pc.saved_names);
            }
            // The session's own document keeps its names for the next rule.
            EXPECT_EQ(listed_names(*s->get_fsi_doc(), vorstin), before);
            // A put copies and never removes.
            if (!memory) {
                EXPECT_EQ(files_under(src()).size(), 4u);
            }
            // Nothing outside the output and source directories.
            EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                      memory ? QStringList({"out"}) : QStringList({"out", "src"}));
            if (result != 0) {
                EXPECT_FALSE(warnings().empty());
            }
            warnings();
        }
    }
}

TEST_F(put_by_rule, child_keeper_counts_and_parent_keeps_nothing)
{
    auto k = keeper({false, false, true}, 65536);
    const queue_rule rule = make_rule(all_ie, QString(), {{"/IE/@region", ""}});
    auto s = file_session(fixture("ie_put.xml"));
    ASSERT_EQ(put(*k, s, rule), 0);
    auto child = k->child(QStringLiteral("север/"));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->get_path(), out() + QStringLiteral("север/"));
    EXPECT_EQ(child->get_name(), QStringLiteral("север/"));
    EXPECT_EQ(k->seans_count.load(), 1);
    EXPECT_EQ(child->seans_count.load(), 1);
    const file_map got = files_under(out());
    EXPECT_EQ(got.size(), 4u);
    for (const auto& [name, bytes] : got)
        EXPECT_TRUE(name.startsWith(QStringLiteral("север/00000/"))) << name.toStdString();
}

// Slots of a failed put, or of a put that went to a child, are given back.
TEST_F(put_by_rule, slot_released_unless_files_were_written)
{
    auto k = keeper({false, false, true}, 65536);
    const queue_rule direct = make_rule(all_ie, QString());
    const queue_rule to_child = make_rule(all_ie, QString(), {{"/IE/@region", ""}});
    QByteArray bad = fixture("ie_put.xml");
    bad.replace("filename=\"note.txt\"", "filename=\"..\"");
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(put(*k, file_session(bad, QString("bad%1.xml").arg(i)), direct), 4);
        EXPECT_EQ(put(*k, file_session(fixture("ie_put.xml")), to_child), 0);
    }
    QDir(out() + "00000").removeRecursively();
    for (int i = 0; i < 11; ++i)
        ASSERT_EQ(put(*k, file_session(fixture("ie_put.xml"), QString("s%1.xml").arg(i)), direct), 0);
    // Ten sessions fill slot 0; the eleventh opens slot 1.
    EXPECT_EQ(QDir(out() + "00000").entryList(QStringList("s*.xml"), QDir::Files).size(), 10);
    EXPECT_EQ(QDir(out() + "00001").entryList(QStringList("s*.xml"), QDir::Files),
              QStringList("s10.xml"));
    EXPECT_EQ(k->seans_count.load(), 12 + 11);
}

TEST_F(put_by_rule, memory_without_uie_is_an_fsi_error)
{
    auto k = keeper({});
    QByteArray fsi = fixture("ie_put.xml");
    fsi.replace("uie=\"sess.0001\"", "");
    auto s = memory_session(fsi);
    EXPECT_EQ(put(*k, s, make_rule(all_ie, QString())), 4);
    EXPECT_EQ(s->error_flags.load(), std::uint32_t(seans_::EF_XML));
    EXPECT_TRUE(files_under(out()).empty());
    const auto lines = warnings();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Некорректная структура ФСИ: не найден атрибут IE/@uie")));
}

// A listed document with no entry in the session cannot be written: the put fails.
TEST_F(put_by_rule, memory_document_outside_the_entries_fails)
{
    auto k = keeper({});
    QByteArray fsi = fixture("ie_put.xml");
    fsi.replace("doc_id=\"3\"", "doc_id=\"7\"");
    auto s = memory_session(fsi);
    EXPECT_EQ(put(*k, s, make_rule(all_ie, QString())), 4);
    EXPECT_EQ(s->error_flags.load(), std::uint32_t(seans_::EF_COPY));
    EXPECT_EQ(k->seans_count.load(), 0);
}

TEST_F(put_by_rule, failed_fsi_save_fails_the_put)
{
    auto k = keeper({true});
    // A directory where the typed FSI must go.
    QDir().mkpath(out() + "sess.fsi.xml/x");
    auto s = file_session(fixture("ie_put.xml"));
    EXPECT_EQ(put(*k, s, make_rule(all_ie, QString())), 4);
    EXPECT_EQ(s->error_flags.load(), std::uint32_t(seans_::EF_COPY));
}

TEST_F(put_by_rule, child_keeper_that_cannot_be_made)
{
    auto k = keeper({false, false, true});
    write_file(out() + "север", "a file in the way");
    auto s = file_session(fixture("ie_put.xml"));
    const queue_rule rule = make_rule(all_ie, QString(), {{"/IE/@region", ""}});
    EXPECT_EQ(put(*k, s, rule), 4);
    EXPECT_EQ(s->error_flags.load(), std::uint32_t(seans_::EF_SUBDIR));
    EXPECT_FALSE(k->child(QStringLiteral("север/")));
    EXPECT_TRUE(k->get_last_error().startsWith(
        QStringLiteral("Исключение при попытке создать выходной каталог. Каталог: ")));
    // The next session tries again.
    QFile::remove(out() + "север");
    auto again = file_session(fixture("ie_put.xml"));
    EXPECT_EQ(put(*k, again, rule), 0);
    EXPECT_TRUE(k->child(QStringLiteral("север/")));
}

TEST_F(put_by_rule, concurrent_puts_into_one_child)
{
    auto k = keeper({false, true, true});
    const queue_rule rule = make_rule(all_ie, QString(), {{"/IE/@region", ""}});
    constexpr int threads = 8;
    constexpr int per_thread = 5;
    std::vector<seans_::seans_ptr> sessions;
    for (int i = 0; i < threads * per_thread; ++i) {
        QByteArray fsi = fixture("ie_put.xml");
        fsi.replace("sess.0001", QString("s%1.x").arg(i).toUtf8());
        sessions.push_back(memory_session(fsi));
    }
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const auto& s = sessions[static_cast<std::size_t>(t * per_thread + i)];
                pugi::xpath_node_set nodes;
                if (k->put(s, rule, nodes) != 0)
                    ++failures;
            }
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(k->seans_count.load(), threads * per_thread);
    auto child = k->child(QStringLiteral("север/"));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->seans_count.load(), threads * per_thread);
    EXPECT_EQ(QDir(out() + "север").entryList(QDir::Files).size(), threads * per_thread);
}

}  // namespace

// The re-saved FSI of a deeply nested session stays about the size of the FSI itself.
TEST_F(put_by_rule, deep_fsi_is_saved_without_indentation)
{
    constexpr int depth = 20000;
    QByteArray nest;
    for (int i = 0; i < depth; ++i)
        nest += "<n>";
    for (int i = 0; i < depth; ++i)
        nest += "</n>";
    QByteArray fsi = fixture("ie_put.xml");
    fsi.replace("</IE>", nest + "</IE>");
    auto k = keeper({true});
    auto s = file_session(fsi);
    ASSERT_EQ(put(*k, s, make_rule(all_ie, QString())), 0);
    const QByteArray saved = read_all(out() + "sess.fsi.xml");
    EXPECT_LT(saved.size(), fsi.size() + 1024);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(saved.constData(), static_cast<std::size_t>(saved.size())));
    EXPECT_EQ(listed_names(doc, false),
              (std::vector<QString>{"scan.tif.pdf", "empty.bin", "note.txt"}));
}
