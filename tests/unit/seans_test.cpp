/*
 * Checks how a session object reads its XML description, in either of two dialects, from fixture
 * files under TEST_FIXTURES_DIR. A session is built from a path, which loads the file at once, or
 * from a filled info record, which leaves loading to a later load() call. The loaded document then
 * answers XPath lookups for single values and for the document list. Failed loads are reported by
 * throwing a QString, while refused document names and over-long texts come back as false plus a
 * message. Further tests cover field defaults, path splitting and the list of file names.
 */
#include "sessions/seans.h"
#include "sessions/seans_as_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using seans_::seans_document;
using seans_as_file_::seans_as_file;

namespace {

const QString fixtures = QStringLiteral(TEST_FIXTURES_DIR "/fsi/");

// The tests only store and compare this pointer. No object lives at that address, so code under
// test that dereferenced it would break here.
auto* const fake_queue = reinterpret_cast<seans_::queue_ptr>(std::uintptr_t{0x1000});

// Returns the thrown text, or an empty string when nothing is thrown. Other exception types pass
// through and fail the calling test.
QString load_error(const std::function<void()>& f)
{
    try {
        f();
    } catch (const QString& text) {
        return text;
    }
    return QString();
}

// QFile::copy refuses to overwrite, so the old target has to go first. A failed ASSERT leaves only
// this helper; the calling test runs on.
void copy_fixture(const QString& name, const QString& to)
{
    QFile::remove(to);
    ASSERT_TRUE(QFile::copy(fixtures + name, to)) << name.toStdString();
}

// Texts are UTF-8 and are converted on comparison. has_file_name tells a missing name from one
// that is present but empty.
struct expected_doc {
    const char* id;
    bool has_file_name;
    const char* file_name;
    const char* size;
    const char* type;
};

// A null uie or prty means the lookup itself must return false, not that it yields an empty text.
struct dialect_case {
    const char* fixture;
    bool dialect;
    const char* uie;
    const char* prty;
    std::vector<expected_doc> docs;
};

}  // namespace

TEST(seans_dialects, pairs_resolve_in_both_dialects)
{
    // Listed: non-zero size and external "1". Size 0, external 0 and a missing
    // external attribute stay out; a missing file name is reported as such.
    const std::vector<expected_doc> listed = {
        {"1", true, "a.bin", "10", "txt"},
        {"4", false, "", "7", ""},
        {"5", true, "документы/отчёт.dat", "8", "пдф"},
    };
    // Both dialects must produce the same list from their own markup. The third row is well-formed
    // XML in which nothing resolves: it still has to load with status_ok and dialect false.
    const std::vector<dialect_case> cases = {
        {"ie_documents.xml", false, "ie-сеанс-0001", "3", listed},
        {"vorstin_documents.xml", true, "в-сеанс-0002", "2", listed},
        {"vorstin_without_svc.xml", false, nullptr, nullptr, {}},
        {"ie_no_documents.xml", false, "empty-session", nullptr, {}},
    };
    for (const dialect_case& c : cases) {
        SCOPED_TRACE(c.fixture);
        seans_as_file s(fixtures + c.fixture, 7, QStringLiteral("q1"), fake_queue);
        EXPECT_EQ(s.dialect, c.dialect);
        EXPECT_EQ(s.parse_result.status, pugi::status_ok);
        QString v;
        EXPECT_EQ(s.value(seans_::XP_UIE, v), c.uie != nullptr);
        if (c.uie) {
            EXPECT_EQ(v, QString::fromUtf8(c.uie));
        }
        EXPECT_EQ(s.value(seans_::XP_PRTY, v), c.prty != nullptr);
        if (c.prty) {
            EXPECT_EQ(v, QString::fromUtf8(c.prty));
        }
        const std::vector<seans_document> docs = s.documents();
        // Stops the test on a size mismatch, because the loop below indexes both vectors with the
        // same i.
        ASSERT_EQ(docs.size(), c.docs.size());
        for (std::size_t i = 0; i < docs.size(); ++i) {
            EXPECT_EQ(docs[i].id, QString::fromUtf8(c.docs[i].id));
            EXPECT_EQ(docs[i].has_file_name, c.docs[i].has_file_name);
            EXPECT_EQ(docs[i].file_name, QString::fromUtf8(c.docs[i].file_name));
            EXPECT_EQ(docs[i].size, QString::fromUtf8(c.docs[i].size));
            EXPECT_EQ(docs[i].external, QStringLiteral("1"));
            EXPECT_EQ(docs[i].type, QString::fromUtf8(c.docs[i].type));
        }
    }
}

TEST(seans_dialects, xpath_texts_are_the_fixed_forms)
{
    // The list selects id attributes, so ".." steps back to the owning element before reaching
    // body. In XPath a comparison with an absent attribute is false even for !=, so a body without
    // a size is left out as well. The comparison is between strings: a size of "00" would pass.
    EXPECT_STREQ(seans_::xpath_text(seans_::XP_DOC_LIST, false),
                 "/IE/content_IE/document/@doc_id[ (../body/@size!='0') and (../body/@external='1')]");
    EXPECT_STREQ(seans_::xpath_text(seans_::XP_DOC_LIST, true),
                 "/ie/cont/doc/@id[ (../body/@s!='0') and (../body/@ext='1')]");
    // There is no leading slash, so this expression is evaluated relative to a document element,
    // unlike the absolute list expression.
    EXPECT_STREQ(seans_::xpath_text(seans_::XP_DOC_TYPE, false),
                 "char_set/char_group[@name='info']/char[@name='type']/@value");
    EXPECT_STREQ(seans_::xpath_text(seans_::XP_DOC_TYPE, true), "file/inf/@t");
    // Compiled once: the same object every time.
    EXPECT_EQ(&seans_::xpath(seans_::XP_UIE, true), &seans_::xpath(seans_::XP_UIE, true));
}

TEST(seans_load, reload_follows_the_file_and_keeps_dialect_on_failure)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("сеанс.xml"));
    copy_fixture(QStringLiteral("ie_documents.xml"), path);

    seans_as_file s(path, -1, QString(), fake_queue);
    EXPECT_FALSE(s.dialect);
    // Held across the reload to show that a pointer obtained earlier still refers to the session's
    // document afterwards.
    const auto doc_before = s.get_fsi_doc();

    copy_fixture(QStringLiteral("vorstin_documents.xml"), path);
    s.load();
    EXPECT_TRUE(s.dialect);
    EXPECT_EQ(s.get_fsi_doc(), doc_before);  // refilled, not replaced
    QString uie;
    ASSERT_TRUE(s.value(seans_::XP_UIE, uie));
    EXPECT_EQ(uie, QStringLiteral("в-сеанс-0002"));

    copy_fixture(QStringLiteral("broken.xml"), path);
    const QString err = load_error([&] { s.load(); });
    EXPECT_TRUE(err.startsWith(QStringLiteral("Исключение при загрузке ФСИ. Контекст: 2. Описание: ")))
        << err.toStdString();
    // Neither ok nor not found: a file that exists but cannot be parsed stays distinguishable from
    // a missing one.
    EXPECT_NE(s.parse_result.status, pugi::status_ok);
    EXPECT_NE(s.parse_result.status, pugi::status_file_not_found);
    // Still the value from the last successful load, the second fixture; a reset to the default
    // would give false.
    EXPECT_TRUE(s.dialect);

    // The same object must recover after a failed load, and its dialect must follow the new
    // content again.
    copy_fixture(QStringLiteral("ie_documents.xml"), path);
    s.load();
    EXPECT_FALSE(s.dialect);
}

TEST(seans_load, missing_fsi_gives_the_text_and_status_1)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("нет.xml"));
    // This constructor loads the file, so it throws and leaves no object whose status could be
    // read. The info-based session below makes that status visible.
    const QString err = load_error([&] { seans_as_file s(path, 3, QString(), fake_queue); });
    EXPECT_EQ(err, QStringLiteral("Исключение при загрузке ФСИ. Контекст: 2. Описание: File was not found"));

    seans_::seans_file_info info;
    QString why;
    ASSERT_TRUE(info.set_texts(path, QStringLiteral("очередь"), why));
    info.return_code = 4;
    info.queue = fake_queue;
    info.processed = true;
    info.external = true;
    seans_as_file s(info);
    // This is pugixml's initial value for a parse result, so it shows that construction did not
    // touch the file.
    EXPECT_EQ(s.parse_result.status, pugi::status_internal_error);  // not loaded yet
    EXPECT_TRUE(s.fsi_current);
    EXPECT_FALSE(s.get_fsi_doc()->first_child());
    EXPECT_EQ(s.get_fsi_path(), path);
    EXPECT_EQ(s.prev_queue, QStringLiteral("очередь"));
    EXPECT_EQ(s.return_code, 4);
    EXPECT_EQ(s.subdir, -1);
    EXPECT_TRUE(s.processed);
    EXPECT_TRUE(s.external);
    // Must hold before front() is called, which is undefined on an empty container.
    ASSERT_EQ(s.next_queues.size(), 1u);
    EXPECT_EQ(s.next_queues.front(), fake_queue);
    EXPECT_EQ(s.kind, seans_::SK_FILE);

    const QString err2 = load_error([&] { s.load(); });
    EXPECT_EQ(err2, err);
    EXPECT_EQ(s.parse_result.status, pugi::status_file_not_found);
}

TEST(seans_fields, constructor_defaults_and_flags)
{
    seans_as_file s(fixtures + "ie_documents.xml", 12, QStringLiteral("prev"), fake_queue);
    EXPECT_EQ(s.subdir, 12);
    EXPECT_EQ(s.prev_queue, QStringLiteral("prev"));
    EXPECT_EQ(s.return_code, 0);
    EXPECT_FALSE(s.processed);
    EXPECT_FALSE(s.external);
    EXPECT_TRUE(s.fsi_current);
    EXPECT_EQ(s.state.load(), seans_::SS_WAITING);
    EXPECT_EQ(s.command_len, 0);
    EXPECT_EQ(s.prty, 0);
    EXPECT_EQ(s.get_handler_pid(), 0);
    EXPECT_NE(s.tick.load(), 0u);

    s.set_dir(QStringLiteral("/tmp/somewhere/"));
    // The folder passed to set_dir is not kept by this kind of session.
    EXPECT_TRUE(s.dir.isEmpty());
    s.set_fsi_path(QStringLiteral("/new/path.xml"));
    EXPECT_EQ(s.get_fsi_path(), QStringLiteral("/new/path.xml"));

    s.set_error_flag(seans_::EF_COPY);
    s.set_error_flag(seans_::EF_XML);
    // The second flag must join the first instead of replacing it: 18 is 16 + 2.
    EXPECT_EQ(s.error_flags.load(), 18u);
}

TEST(seans_fields, file_info_refuses_texts_that_do_not_fit)
{
    seans_::seans_file_info info;
    QString why;
    // One slash plus 258 letters makes 259 bytes, the longest path accepted; 39 bytes is the
    // longest queue name. One byte more in either is refused.
    const QString path259 = QStringLiteral("/") + QString(258, QLatin1Char('p'));
    EXPECT_TRUE(info.set_texts(path259, QString(39, QLatin1Char('q')), why));
    EXPECT_EQ(info.fsi_path.size(), 259u);

    EXPECT_FALSE(info.set_texts(path259 + "p", QStringLiteral("q"), why));
    EXPECT_TRUE(why.contains(QStringLiteral("260"))) << why.toStdString();
    EXPECT_EQ(info.fsi_path.size(), 259u);  // unchanged, never cut

    // Byte lengths count: 20 Cyrillic letters are 40 bytes.
    EXPECT_FALSE(info.set_texts(QStringLiteral("/a.xml"), QString(20, QChar(0x0436)), why));
    // The path is short here, so the refusal can only come from the queue name.
    EXPECT_TRUE(why.contains(QStringLiteral("40"))) << why.toStdString();
}

TEST(seans_documents, file_names_are_checked_before_use)
{
    QString err;
    std::vector<seans_document> docs;

    seans_as_file unsafe(fixtures + "unsafe_names.xml", -1, QString(), fake_queue);
    // Loading succeeds despite the bad name; the refusal comes only from this call, and its
    // message names the file and the doc_id.
    EXPECT_FALSE(unsafe.checked_documents(docs, err));
    EXPECT_EQ(err, QStringLiteral("Некорректный ФСИ. Объект: %1. Причина: недопустимое имя файла для "
                                  "документа с doc_id=2: \"../outside.bin\"")
                       .arg(fixtures + "unsafe_names.xml"));

    seans_as_file missing(fixtures + "ie_documents.xml", -1, QString(), fake_queue);
    // documents() lists entry 4 with has_file_name false, whereas here that single entry makes the
    // whole call fail.
    EXPECT_FALSE(missing.checked_documents(docs, err));
    EXPECT_EQ(err, QStringLiteral("Некорректный ФСИ. Объект: %1. Причина: не удалось получить имя "
                                  "файла для документа с doc_id=4")
                       .arg(fixtures + "ie_documents.xml"));

    seans_as_file none(fixtures + "ie_no_documents.xml", -1, QString(), fake_queue);
    EXPECT_TRUE(none.checked_documents(docs, err));
    // docs is shared by the three calls, so it has to be empty now whatever the earlier ones left
    // in it.
    EXPECT_TRUE(docs.empty());
}

// The cut of a clean path and QFileInfo's answer agree on every path, clean or not.
TEST(seans_paths, folder_and_file_name_are_those_qfileinfo_gives)
{
    // Covers doubled slashes, dot segments, trailing slashes, relative paths and the empty path.
    // For "/data/dir/" the file name is empty and the folder is "/data/dir"; for "s.xml" the
    // folder is the current directory.
    const char* const paths[] = {
        "/data/Archiv/00001/s.fsi.xml", "/s.fsi.xml", "/data/dir/", "/data//Archiv/s.xml",
        "/data/./Archiv/s.xml", "/data/x/../Archiv/s.xml", "/data/Archiv/..", "/data/Archiv/.",
        "relative/s.xml", "s.xml", "", "/", "/data/.hidden", "/data/a..b/s.xml",
    };
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        const QString path = QString::fromUtf8(p);
        EXPECT_EQ(seans_::folder_of(path), QFileInfo(path).absolutePath());
        EXPECT_EQ(seans_::file_name_of(path), QFileInfo(path).fileName());
    }
}

// The file names the delete step removes: every listed document that names a file.
TEST(seans_documents, file_names_are_those_of_the_listed_documents)
{
    for (const char* fixture : {"ie_documents.xml", "unsafe_names.xml", "ie_no_documents.xml"}) {
        SCOPED_TRACE(fixture);
        seans_as_file s(fixtures + fixture, -1, QString(), fake_queue);
        std::vector<QString> expected;
        // Entries without a name are skipped here, not refused: ie_documents.xml lists 1, 4 and 5,
        // and only the names of 1 and 5 remain, in list order.
        for (const seans_document& d : s.documents())
            if (d.has_file_name)
                expected.push_back(d.file_name);
        // Two empty lists would compare equal and prove nothing, so only the fixture without
        // documents may give an empty one.
        EXPECT_FALSE(expected.empty() && std::string(fixture) != "ie_no_documents.xml");
        EXPECT_EQ(s.document_file_names(), expected);
    }
}
