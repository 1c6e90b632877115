// Moving a session's files into a slot folder, checking it in place, copying one file.
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"
#include "sessions/seans_keeper.h"
#include "support/file_faults.h"
#include "support/session_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using seans_keeper_::seans_keeper;
using namespace seans_as_memory_;
using session_files::read_all;
using session_files::write_file;

namespace {

// Fills the sessions' queue argument with a non-null value; these tests never dereference it.
auto* const fake_queue = reinterpret_cast<seans_::queue_ptr>(std::uintptr_t{0x1000});

// The archive's file operations without its directory and threads.
class bare_keeper : public seans_keeper {
public:
    // Passes on no archive folder, so each test gives copy_seans its target folder itself.
    explicit bare_keeper(message_keeper_::message_keeper_ptr m) : seans_keeper(std::move(m)) {}
};

QString fixture(const char* name)
{
    return QStringLiteral(TEST_FIXTURES_DIR "/archive/") + QString::fromUtf8(name);
}

bool exists(const QString& path)
{
    return QFileInfo::exists(path);
}

const QString doc_a = QStringLiteral("a.bin");
// Lies in a subfolder on purpose: a file session keeps that subfolder under the target, while a
// memory session with paths puts the file straight into the target as b.bin.
const QString doc_b = QStringLiteral("вложение/b.bin");
const QString fsi_name = QStringLiteral("s.xml");

class copy_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        in = tmp.path() + QStringLiteral("/in/");
        // The folder names end in a slash because file paths are made by plain joining, as in dest
        // + fsi_name.
        dest = tmp.path() + QStringLiteral("/Archiv/00000/");
        QDir().mkpath(in);
        QDir().mkpath(dest);
        // The keeper logs into this queue, which texts() and logged() read.
        messages = std::make_shared<message_keeper_::message_keeper>();
        keeper = std::make_unique<bare_keeper>(messages);
        shared_buf_list =
            std::make_shared<mem_buf_list_::mem_buf_list>(mem_buf_list_::mem_buf_list::counts{{8, 8, 8, 4, 2, 2, 1}});
    }
    void TearDown() override { shared_buf_list.reset(); }

    // The FSI and both external documents in the input folder.
    void make_session(const char* fsi_fixture, const QString& folder)
    {
        // QFile::copy does not overwrite, so the folder must not hold an FSI already; tests that
        // call this again for the same folder clear it first. The ASSERT below leaves only this
        // helper, and the calling test goes on.
        QDir().mkpath(folder);
        ASSERT_TRUE(QFile::copy(fixture(fsi_fixture), folder + fsi_name));
        write_file(folder + doc_a, "aaaaa");
        write_file(folder + doc_b, "bbbbb");
    }

    std::shared_ptr<seans_as_file_::seans_as_file> file_session(const QString& folder)
    {
        return std::make_shared<seans_as_file_::seans_as_file>(folder + fsi_name, -1, QString(),
                                                               fake_queue);
    }

    // Empties the queue, so a bare call before an operation discards what earlier steps logged.
    std::vector<QString> texts()
    {
        std::vector<QString> out;
        std::int32_t source = 0, type = 0;
        QStringList lines;
        while (messages->take(source, type, lines))
            out.push_back(lines.join(QStringLiteral("\n")));
        return out;
    }
    // Takes the whole queue even when the first message matches. A test can therefore look for one
    // text per operation; a second call would find nothing.
    bool logged(const QString& part)
    {
        for (const QString& t : texts()) {
            if (t.contains(part))
                return true;
        }
        return false;
    }

    QTemporaryDir tmp;
    QString in;
    QString dest;
    message_keeper_::message_keeper_ptr messages;
    std::unique_ptr<bare_keeper> keeper;
};

// ---- file sessions ----

struct file_case {
    const char* name;
    // Runs after the session's files are laid out and before the copy; null leaves them as they
    // are.
    std::function<void(const QString& in, const QString& dest)> prepare;
    std::int32_t result;
    const char* message;  // part of a logged text, or null
};

// Result 0 is a full move, 1 a missing source and 2 a target file that already exists. The failing
// rows put the obstacle at the second document or at the FSI, so the first document has to end up
// back where it started. A missing target folder is no obstacle: it is created.
TEST_F(copy_test, file_session_table_both_dialects)
{
    const std::vector<file_case> cases = {
        {"all present", nullptr, 0, nullptr},
        {"second document missing", [](const QString& i, const QString&) { QFile::remove(i + doc_b); },
         1, "Ошибка при копировании файла"},
        {"document destination exists",
         [](const QString&, const QString& d) { write_file(d + doc_b, "other"); }, 2,
         "Файл назначения уже существует"},
        {"FSI destination exists",
         [](const QString&, const QString& d) { write_file(d + fsi_name, "other"); }, 2,
         "Файл назначения уже существует"},
        {"destination folder missing",
         [](const QString&, const QString& d) { QDir(d).removeRecursively(); }, 0, nullptr},
    };
    for (const char* dialect : {"ie_session.xml", "vorstin_session.xml"}) {
        for (const file_case& c : cases) {
            SCOPED_TRACE(std::string(dialect) + ": " + c.name);
            // A successful round has emptied the input and filled the target, so both are cleared;
            // make_session creates the input folder again.
            QDir(in).removeRecursively();
            QDir(dest).removeRecursively();
            QDir().mkpath(dest);
            make_session(dialect, in);
            const QByteArray fsi_bytes = read_all(in + fsi_name);
            if (c.prepare)
                c.prepare(in, dest);
            // Taken after prepare, because a row may have removed b.bin or planted an "other"
            // file. A failed copy has to leave just that state, planted file included.
            const bool b_was_there = exists(in + doc_b);
            const QByteArray dest_b_before = read_all(dest + doc_b);
            const QByteArray dest_fsi_before = read_all(dest + fsi_name);
            // Drops messages from earlier rounds, so a match below comes from this one.
            texts();
            auto s = file_session(in);

            EXPECT_EQ(keeper->copy_seans(s, dest), c.result);

            if (c.message) {
                EXPECT_TRUE(logged(QString::fromUtf8(c.message)));
            }
            if (c.result == 0) {
                EXPECT_EQ(read_all(dest + doc_a), "aaaaa");
                EXPECT_EQ(read_all(dest + doc_b), "bbbbb");
                EXPECT_EQ(read_all(dest + fsi_name), fsi_bytes);
                EXPECT_FALSE(exists(in + doc_a));
                EXPECT_FALSE(exists(in + doc_b));
                EXPECT_FALSE(exists(in + fsi_name));
                // The caller sets the new path.
                EXPECT_EQ(s->get_fsi_path(), in + fsi_name);
            } else {
                // All or nothing: the session is whole where it was, the slot as it was.
                EXPECT_EQ(read_all(in + doc_a), "aaaaa");
                // One row removes b.bin beforehand, hence the comparison with the state before the
                // copy instead of a plain true.
                EXPECT_EQ(exists(in + doc_b), b_was_there);
                EXPECT_EQ(read_all(in + fsi_name), fsi_bytes);
                EXPECT_FALSE(exists(dest + doc_a));
                EXPECT_EQ(read_all(dest + doc_b), dest_b_before);
                EXPECT_EQ(read_all(dest + fsi_name), dest_fsi_before);
            }
        }
    }
}

// Result 16 reports a document name that cannot be used: either none is given, or it leads out of
// the session's folder. The fault is in document 2, yet document 1 and the FSI must stay where
// they are too.
TEST_F(copy_test, faulty_document_names_give_16_and_move_nothing)
{
    struct name_case {
        const char* fixture;
        const char* message;
    };
    for (const name_case& c : {name_case{"ie_no_filename.xml", "не удалось получить имя файла для документа с doc_id=2"},
                               name_case{"ie_traversal.xml", "doc_id=2"}}) {
        SCOPED_TRACE(c.fixture);
        QDir(in).removeRecursively();
        QDir(dest).removeRecursively();
        make_session(c.fixture, in);
        // Lies one level above the input folder and must be neither moved nor changed.
        write_file(tmp.path() + QStringLiteral("/b.bin"), "outside");
        texts();
        auto s = file_session(in);

        EXPECT_EQ(keeper->copy_seans(s, dest), 16);
        EXPECT_TRUE(logged(QString::fromUtf8(c.message)));
        EXPECT_EQ(read_all(in + doc_a), "aaaaa");
        EXPECT_TRUE(exists(in + fsi_name));
        EXPECT_FALSE(exists(dest + doc_a));
        EXPECT_EQ(read_all(tmp.path() + QStringLiteral("/b.bin")), "outside");
    }
}

TEST_F(copy_test, across_filesystems_copies_then_removes_and_a_stuck_source_keeps_the_session)
{
    // Every rename finds the target on another filesystem.
    const platform::file_fault across{platform::file_op::rename, "", 1, EXDEV, 1000};
    // Does not exist yet, so the copy has to create both levels.
    const QString other = tmp.path() + QStringLiteral("/other/00001/");

    make_session("ie_session.xml", in);
    {
        // The faults last only for the inner block; the checks and the clearing after it work on
        // the real file system.
        scoped_file_faults faults{across};
        EXPECT_EQ(keeper->copy_seans(file_session(in), other), 0);
        // One failed rename for each of the two documents and one for the FSI. Each file was then
        // copied and its source removed, so the result is still 0.
        EXPECT_EQ(faults.failed(), 3);
    }
    EXPECT_EQ(read_all(other + doc_a), "aaaaa");
    EXPECT_EQ(read_all(other + doc_b), "bbbbb");
    EXPECT_TRUE(exists(other + fsi_name));
    EXPECT_FALSE(exists(in + doc_a));
    EXPECT_FALSE(exists(in + fsi_name));

    // A source that cannot be removed after its copy: result 2, the copy is gone.
    QDir(other).removeRecursively();
    QDir(in).removeRecursively();
    make_session("ie_session.xml", in);
    texts();
    std::int32_t r = 0;
    {
        // b.bin is copied but its source cannot be removed, so the copy has to be deleted again.
        // a.bin has already moved and must come back; its rename back fails with EXDEV as well, so
        // it returns by copy and remove.
        scoped_file_faults faults{across, {platform::file_op::remove, "/b.bin", 1, EACCES, 1}};
        r = keeper->copy_seans(file_session(in), other);
        EXPECT_EQ(faults.failed(), 4);  // a, b, the remove, and a put back
    }
    EXPECT_EQ(r, 2);
    EXPECT_TRUE(logged(QStringLiteral("Ошибка при удалении файла. Объект: ") + in + doc_b));
    EXPECT_EQ(read_all(in + doc_a), "aaaaa");
    EXPECT_EQ(read_all(in + doc_b), "bbbbb");
    EXPECT_TRUE(exists(in + fsi_name));
    EXPECT_FALSE(exists(other + doc_a));
    EXPECT_FALSE(exists(other + doc_b));
    EXPECT_FALSE(exists(other + fsi_name));
}

// Source and target are the same files. If the move did not recognise this, it would meet its own
// files as existing targets and give 2, or remove the only copy.
TEST_F(copy_test, a_session_already_in_the_folder_stays)
{
    make_session("vorstin_session.xml", dest);
    EXPECT_EQ(keeper->copy_seans(file_session(dest), dest), 0);
    EXPECT_EQ(read_all(dest + doc_a), "aaaaa");
    EXPECT_EQ(read_all(dest + doc_b), "bbbbb");
    EXPECT_TRUE(exists(dest + fsi_name));
}

// Gives the same numbers as copy_seans, 0 for a whole session, 1 for a missing file and 16 for an
// unusable document name, but moves nothing.
TEST_F(copy_test, check_integrity_in_place)
{
    make_session("ie_session.xml", dest);
    auto s = file_session(dest);
    EXPECT_EQ(keeper->check_integrity(s), 0);

    QFile::remove(dest + doc_b);
    texts();
    // The same session object is asked again after the file was removed, so the answer has to come
    // from the disk and not from the first check.
    EXPECT_EQ(keeper->check_integrity(s), 1);
    EXPECT_TRUE(logged(QStringLiteral("Нарушение целостности сеанса. Объект: %1, файл: %2")
                           .arg(dest + fsi_name, dest + doc_b)));

    QDir(in).removeRecursively();
    make_session("ie_no_filename.xml", in);
    EXPECT_EQ(keeper->check_integrity(file_session(in)), 16);
}

// ---- one file ----

TEST_F(copy_test, copy_file_onto_itself_keeps_the_only_copy)
{
    const QString a = in + QStringLiteral("one.bin");
    write_file(a, "only copy");
    // Opening the target for writing would truncate the source here, since both are one file.
    EXPECT_TRUE(keeper->copy_file(a, a));
    EXPECT_EQ(read_all(a), "only copy");

    const QString link = dest + QStringLiteral("link.bin");
    // A hard link gives the same file a second name, so comparing the two paths as text would not
    // notice that they are one file.
    ASSERT_EQ(::link(QFile::encodeName(a).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_TRUE(keeper->copy_file(a, link));
    EXPECT_EQ(read_all(a), "only copy");
    EXPECT_EQ(read_all(link), "only copy");
}

// Unlike copy_seans, which refuses an existing target, copy_file overwrites it, and it leaves the
// source in place.
TEST_F(copy_test, copy_file_replaces_creates_folders_and_reports_a_missing_source)
{
    const QString a = in + QStringLiteral("one.bin");
    write_file(a, "new");
    write_file(dest + QStringLiteral("one.bin"), "old");
    EXPECT_TRUE(keeper->copy_file(a, dest + QStringLiteral("one.bin")));
    EXPECT_EQ(read_all(dest + QStringLiteral("one.bin")), "new");

    const QString deep = tmp.path() + QStringLiteral("/x/y/z/one.bin");
    EXPECT_TRUE(keeper->copy_file(a, deep));
    EXPECT_EQ(read_all(deep), "new");
    EXPECT_EQ(read_all(a), "new");

    texts();
    EXPECT_FALSE(keeper->copy_file(in + QStringLiteral("none.bin"), dest + QStringLiteral("none.bin")));
    EXPECT_TRUE(logged(QStringLiteral("Ошибка при копировании файла. Объект: ") + in +
                       QStringLiteral("none.bin")));
    // A failed copy must not leave an empty target file behind.
    EXPECT_FALSE(exists(dest + QStringLiteral("none.bin")));
}

// ---- memory sessions ----

mem_buf_list_::mem_buf_ptr buffer(const QByteArray& bytes)
{
    return shared_buf_list->get(bytes.constData(), static_cast<std::uint32_t>(bytes.size()));
}

// len is taken from the session's record, so a comparison tests the rewritten length along with
// the bytes.
QString text_of(const mem_buf_list_::mem_buf_ptr& b, std::uint32_t len)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(b->data()), static_cast<int>(len));
}

// Flags of 0 make fsi a path, FF_TEXT makes it the FSI text itself. contents[i] belongs to
// docs[i], so both lists need the same length; memory_session fills in the length and address of
// each entry.
struct memory_parts {
    std::uint32_t fsi_flags = 0;
    QByteArray fsi;
    std::vector<DOC> docs;
    std::vector<QByteArray> contents;
};

// Builds a session whose buffers are ours from the start. The null document pointer means that
// nothing is parsed yet, hence the load() before it is returned.
std::shared_ptr<seans_as_memory> memory_session(const memory_parts& p)
{
    std::vector<mem_buf_list_::mem_buf_ptr> bufs;
    std::vector<DOC> docs = p.docs;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        bufs.push_back(buffer(p.contents[i]));
        docs[i].doc_id_len = static_cast<std::uint32_t>(p.contents[i].size());
        // The address is good only while the buffer is held; bufs holds it here and goes to the
        // session together with the entries.
        docs[i].doc_id = reinterpret_cast<std::uintptr_t>(bufs.back()->data());
    }
    auto s = std::make_shared<seans_as_memory>(nullptr, p.fsi_flags, buffer(p.fsi),
                                               static_cast<std::uint32_t>(docs.size()), docs, bufs,
                                               fake_queue);
    s->load();
    return s;
}

// A DOC without flags holds a path, so here the files move and the buffers have to name their new
// places with the new lengths. copy_seans also sets the session's FSI path itself, which it leaves
// to the caller for file sessions.
TEST_F(copy_test, memory_session_with_paths_moves_and_rewrites_its_buffers)
{
    make_session("vorstin_session.xml", in);
    memory_parts p;
    p.fsi = QFile::encodeName(in + fsi_name);
    p.docs = {DOC{}, DOC{}};
    p.contents = {QFile::encodeName(in + doc_a), QFile::encodeName(in + doc_b)};
    auto s = memory_session(p);

    ASSERT_EQ(keeper->copy_seans(s, dest), 0);
    EXPECT_EQ(read_all(dest + doc_a), "aaaaa");
    EXPECT_EQ(read_all(dest + QStringLiteral("b.bin")), "bbbbb");
    EXPECT_FALSE(exists(in + doc_a));
    EXPECT_FALSE(exists(in + doc_b));
    EXPECT_EQ(s->get_fsi_path(), dest + fsi_name);
    EXPECT_EQ(text_of(s->doc_bufs[0], s->docs[0].doc_id_len), dest + doc_a);
    EXPECT_EQ(text_of(s->doc_bufs[1], s->docs[1].doc_id_len), dest + QStringLiteral("b.bin"));
    EXPECT_EQ(text_of(s->fsi_buf, s->fsi_id_len), dest + fsi_name);
    // A later load reads the moved FSI.
    EXPECT_NO_THROW(s->load());
}

// Putting back covers the buffers as well as the files: entry 0 must name the input path again, or
// the session would point at a file that is not there.
TEST_F(copy_test, memory_session_second_document_missing_puts_the_first_back)
{
    make_session("vorstin_session.xml", in);
    QFile::remove(in + doc_b);
    memory_parts p;
    p.fsi = QFile::encodeName(in + fsi_name);
    p.docs = {DOC{}, DOC{}};
    p.contents = {QFile::encodeName(in + doc_a), QFile::encodeName(in + doc_b)};
    auto s = memory_session(p);

    EXPECT_EQ(keeper->copy_seans(s, dest), 1);
    EXPECT_EQ(read_all(in + doc_a), "aaaaa");
    EXPECT_TRUE(exists(in + fsi_name));
    EXPECT_FALSE(exists(dest + doc_a));
    EXPECT_EQ(text_of(s->doc_bufs[0], s->docs[0].doc_id_len), in + doc_a);
    EXPECT_EQ(s->get_fsi_path(), in + fsi_name);
}

// The FSI and the documents lie in memory, so there is no file to move and dest stays empty
// whatever the result. copy_seans still compares the number of documents, and the FSI used here
// names two.
TEST_F(copy_test, memory_session_held_in_memory_and_document_counts)
{
    QFile f(fixture("vorstin_session.xml"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray fsi = f.readAll();
    struct count_case {
        const char* name;
        std::vector<std::uint32_t> lengths;  // 0: an empty entry
        std::int32_t result;
    };
    // Only filled entries count. {5, 5, 0} gives two and matches, while {5, 5, 5} gives three and
    // {5} gives one, and both end in 16.
    const std::vector<count_case> cases = {
        {"two entries for two documents", {5, 5}, 0},
        {"one empty entry more", {5, 5, 0}, 0},
        {"one filled entry more", {5, 5, 5}, 16},
        {"one entry less", {5}, 16},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.name);
        memory_parts p;
        p.fsi_flags = FF_TEXT;
        p.fsi = fsi;
        for (std::uint32_t len : c.lengths) {
            p.docs.push_back(DOC{DF_CONTENT, 0, 0, 0});
            // A length of 0 makes an empty array, which memory_session turns into an entry with
            // doc_id_len 0.
            p.contents.push_back(QByteArray(static_cast<int>(len), 'c'));
        }
        auto s = memory_session(p);
        texts();
        EXPECT_EQ(keeper->copy_seans(s, dest), c.result);
        if (c.result == 16) {
            EXPECT_TRUE(logged(QStringLiteral("Несоответствие количества документов в ФСИ")));
        }
        // The session has no FSI file, and a successful copy does not give it a path.
        EXPECT_EQ(s->get_fsi_path(), QStringLiteral("IN_MEMORY"));
        EXPECT_TRUE(QDir(dest).isEmpty());
    }
}

}  // namespace
