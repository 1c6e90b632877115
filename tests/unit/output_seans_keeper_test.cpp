/*
 * Pushes sessions into a keeper directory below a temporary folder and compares the resulting
 * tree, return code, session count and warnings with expected values. The fixture builds the
 * keeper and two kinds of input: a source folder with an FSI and its documents, or pool buffers
 * described by DOC records. A push stores the session under the first slot, 00000, and reports
 * trouble through the message object that the fixture shares with the keeper. The last tests call
 * copy_file and save_buffer directly, covering replacement, links, long lengths and racing
 * threads. Cases that loop start from an emptied tree and a new keeper.
 */
#include "io/output_seans_keeper.h"
#include "sessions/mem_buf_list.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"
#include "support/memory_pool_fixture.h"
#include "support/session_files.h"
#include "support/taken_messages.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

#include <unistd.h>

// Readable QStrings in failure messages.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

using output_seans_keeper_::output_seans_keeper;
using session_files::files_under;
using session_files::read_all;
using session_files::write_file;
using seans_as_memory_::DOC;

namespace {

const QByteArray scan_bytes("0123456789");
// Must stay 20 bytes long: the fixture FSI states size="20", and the size mismatch case turns that
// text into 21.
const QByteArray note_bytes("NOTE-twenty-bytes!!!");

// DOC stores an address as a plain integer, which keeps nothing alive, so the buffer behind it has
// to be owned elsewhere for as long as the session is used.
std::uint64_t addr(const void* p)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

class output_keeper : public memory_pool_fixture {
protected:
    // Both folders end in a slash because the tests append file names to them directly.
    QString out() const { return tmp.path() + QStringLiteral("/E_Copy/"); }
    QString src() const { return tmp.path() + QStringLiteral("/archiv/00003/"); }

    // An error directory: numbered slots, 500 sessions each.
    std::shared_ptr<output_seans_keeper> error_dir()
    {
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = out();
        o.name = QStringLiteral("E_Copy");
        o.dir_text = QStringLiteral("E_Copy");
        o.subdir_count = 65536;
        o.seans_per_subdir = 500;
        return std::make_shared<output_seans_keeper>(messages, std::move(o));
    }

    // Tests edit the returned bytes by exact text, and QByteArray::replace does nothing when the
    // text is absent, so rewording the XML can quietly turn a fault case into a valid one.
    static QByteArray fixture() { return read_all(QStringLiteral(TEST_FIXTURES_DIR "/outputs/ie_put.xml")); }

    // Lays out a source session and returns the path of its FSI. With with_note false the FSI
    // still lists note.txt but the file is absent.
    QString file_fsi(const QByteArray& fsi, bool with_note = true)
    {
        write_file(src() + "sess.xml", fsi);
        write_file(src() + "scan.tif", scan_bytes);
        write_file(src() + "empty.bin", QByteArray());
        if (with_note)
            write_file(src() + "note.txt", note_bytes);
        return src() + "sess.xml";
    }

    // Entries of the given contents, content in memory, FSI as text.
    std::shared_ptr<seans_as_memory_::seans_as_memory> memory_session(
        const QByteArray& fsi, const std::vector<QByteArray>& contents)
    {
        using mem_buf_list_::mem_buf_ptr;
        auto& pool = *seans_as_memory_::shared_buf_list;
        mem_buf_ptr fsi_buf = pool.get(fsi.constData(), static_cast<std::uint32_t>(fsi.size()));
        std::vector<mem_buf_ptr> bufs;
        std::vector<DOC> docs;
        for (const QByteArray& c : contents) {
            // Empty content goes in as a null pointer with size 0, and its DOC gets doc_id 0, but
            // it still takes a place in both vectors so that docs and bufs stay index for index.
            bufs.push_back(pool.get(c.isEmpty() ? nullptr : c.constData(),
                                    static_cast<std::uint32_t>(c.size())));
            DOC d;
            d.doc_flags = seans_as_memory_::DF_CONTENT;
            d.doc_id_len = static_cast<std::uint32_t>(c.size());
            // With DF_CONTENT set, doc_id is the address of the bytes in the pool buffer and
            // doc_id_len their count. For scan_bytes, an empty array and note_bytes the lengths
            // are 10, 0 and 20.
            d.doc_id = c.isEmpty() ? 0 : addr(bufs.back()->data());
            docs.push_back(d);
        }
        // The entry count is passed apart from the vectors and has to equal their size. Handing
        // over bufs keeps the addresses in docs valid.
        return std::make_shared<seans_as_memory_::seans_as_memory>(
            nullptr, seans_as_memory_::FF_TEXT, fsi_buf,
            static_cast<std::uint32_t>(contents.size()), docs, bufs, nullptr);
    }

    // Takes the messages out, so a later call in the same test sees just those raised since.
    std::vector<QString> warnings() { return taken_messages::take_texts(messages, mt_warning); }
};

TEST_F(output_keeper, path_forms)
{
    struct path_case {
        QString given;
        QString path;
    };
    const QString t = tmp.path();
    // Three spellings: backslashes become slashes, a missing final slash is added, and a path
    // already in that form stays as it is.
    for (const path_case& c : {path_case{t + "/Out\\Sub\\", t + "/Out/Sub/"},
                               path_case{t + "/Out2", t + "/Out2/"},
                               path_case{t + "/Out3/", t + "/Out3/"}}) {
        SCOPED_TRACE(c.given.toStdString());
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = c.given;
        o.name = "n";
        o.dir_text = "d";
        o.seans_per_subdir = 500;
        o.watchtime = 2;
        output_seans_keeper k(messages, std::move(o));
        EXPECT_EQ(k.get_path(), c.path);
        EXPECT_EQ(k.path_key, c.path.toLower());
        // Nothing in the test makes this directory, so constructing the keeper must have done it.
        EXPECT_TRUE(QFileInfo(c.path).isDir());
        // 2 * 60 * 1000 = 120000: the option is given in minutes and kept in milliseconds.
        EXPECT_EQ(k.watch_time, 120000);
        EXPECT_EQ(k.seans_count.load(), 0);
    }
}

TEST_F(output_keeper, push_file_session_moves_it)
{
    auto k = error_dir();
    const QString fsi_path = file_fsi(fixture(), false);  // note.txt is missing
    auto s = std::make_shared<seans_as_file_::seans_as_file>(fsi_path, -1, QString(), nullptr);
    EXPECT_EQ(k->push_seans(s), 0);
    // empty.bin has size 0 and is not one of the documents to move.
    const std::map<QString, QByteArray> expected{{"00000/scan.tif", scan_bytes},
                                                 {"00000/sess.xml", fixture()}};
    EXPECT_EQ(files_under(out()), expected);
    // sess.xml and scan.tif are gone from the source, which tells a move from a copy.
    EXPECT_EQ(files_under(src()), (std::map<QString, QByteArray>{{"empty.bin", ""}}));
    EXPECT_EQ(k->seans_count.load(), 1);
    const auto lines = warnings();
    // ASSERT rather than EXPECT, since lines[0] below would read past the end of an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Ошибка при копировании файла. Объект: ") + src() +
                                    "note.txt"));
    // A listed document that is missing costs one warning; the push still returns 0 and the
    // session's error flags stay clear.
    EXPECT_EQ(s->error_flags.load(), 0u);
}

TEST_F(output_keeper, push_bare_path)
{
    struct bare_case {
        const char* title;
        QByteArray fsi;  // empty: no file
        // Result 4 does not mean that nothing was stored: the unparsable FSI is written and
        // counted, while the missing one leaves no file and a count of 0.
        std::int32_t result;
        std::map<QString, QByteArray> written;
        std::int32_t count;
    };
    const std::vector<bare_case> cases{
        {"parsed", fixture(), 0,
         {{"00000/scan.tif", scan_bytes}, {"00000/note.txt", note_bytes}, {"00000/sess.xml", fixture()}},
         1},
        {"unparsable FSI goes alone", "<IE uie=", 4, {{"00000/sess.xml", "<IE uie="}}, 1},
        {"missing FSI", QByteArray(), 4, {}, 0},
    };
    for (const bare_case& c : cases) {
        SCOPED_TRACE(c.title);
        // Both trees go before the keeper is built, because its constructor creates the output
        // directory and because leftovers would show up in the files_under comparison.
        QDir(out()).removeRecursively();
        QDir(src()).removeRecursively();
        auto k = error_dir();
        // Empty fsi bytes select a path that was never written; the source folder does not exist
        // at all in that case.
        const QString fsi_path = c.fsi.isEmpty() ? src() + "none.xml" : file_fsi(c.fsi);
        EXPECT_EQ(k->push_seans(fsi_path), c.result);
        EXPECT_EQ(files_under(out()), c.written);
        EXPECT_EQ(k->seans_count.load(), c.count);
        if (c.result != 0) {
            EXPECT_TRUE(k->get_last_error().startsWith(
                QStringLiteral("Исключение при попытке поместить сеанс в каталог. Объект: ")));
        }
    }
}

// Entries are found by doc_id: an empty entry between two documents changes nothing.
TEST_F(output_keeper, push_memory_session_by_doc_id)
{
    auto k = error_dir();
    // Pairing by position would hand the empty entry to one of the two listed documents; both
    // arriving with their own bytes rules that out.
    auto s = memory_session(fixture(), {scan_bytes, QByteArray(), note_bytes});
    EXPECT_EQ(k->push_seans(s), 0);
    const std::map<QString, QByteArray> expected{{"00000/scan.tif", scan_bytes},
                                                 {"00000/note.txt", note_bytes},
                                                 {"00000/sess.xml", fixture()}};
    EXPECT_EQ(files_under(out()), expected);
    EXPECT_EQ(k->seans_count.load(), 1);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(output_keeper, push_memory_session_faults)
{
    QByteArray no_uie = fixture();
    no_uie.replace("uie=\"sess.0001\"", "");
    QByteArray size_differs = fixture();
    size_differs.replace("size=\"20\"", "size=\"21\"");
    struct memory_case {
        const char* title;
        QByteArray fsi;
        std::vector<QByteArray> entries;
        std::int32_t result;
        std::size_t files;
        QString message;
    };
    // The first two faults stop the push with 4 before any file is written. The count check
    // concerns too few entries: 2 documents against 1 fails, while 2 against 3 passes in the third
    // case. A size mismatch is merely reported, so all three files are written and the result is
    // 0.
    const std::vector<memory_case> cases{
        {"no uie", no_uie, {scan_bytes, QByteArray(), note_bytes}, 4, 0,
         "Исключение при попытке поместить сеанс из памяти в выходной каталог. Каталог: " + out() +
             "00000/. Описание: Некорректная структура ФСИ: не найден атрибут IE/@uie. Объект: "
             "IN_MEMORY. Действие: копирование в каталог E_Copy"},
        {"more documents than entries", fixture(), {scan_bytes}, 4, 0,
         "Исключение при попытке поместить сеанс из памяти в выходной каталог. Каталог: " + out() +
             "00000/. Описание: Несоответствие количества документов в ФСИ. Объект: sess. "
             "Действие: копирование в каталог E_Copy. Количество документов в ФСИ: 2. Количество "
             "документов в структуре описания сеанса: 1"},
        {"size differs: written and reported", size_differs, {scan_bytes, QByteArray(), note_bytes},
         0, 3,
         "Некорректный ИЭ: несоответствие размера документа в ФСИ и в структуре описания "
         "сеанса. Объект: note.txt. Каталог: " + out() + "00000/. Размер в ФСИ: 21. Размер в "
         "структуре описания: 20"},
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.title);
        QDir(out()).removeRecursively();
        auto k = error_dir();
        auto s = memory_session(c.fsi, c.entries);
        EXPECT_EQ(k->push_seans(s), c.result);
        EXPECT_EQ(files_under(out()).size(), c.files);
        // An in-memory session is counted whatever was written.
        EXPECT_EQ(k->seans_count.load(), 1);
        // Comparing the whole vector also proves that there was exactly one warning and that the
        // previous case left none behind.
        EXPECT_EQ(warnings(), std::vector<QString>{c.message});
        EXPECT_EQ(s->error_flags.load(), 0u);
    }
}

TEST_F(output_keeper, push_never_writes_outside)
{
    auto k = error_dir();
    QByteArray fsi = fixture();
    // From the slot E_Copy/00000/ two steps up lead to the temporary folder itself, and from
    // archiv/00003/ they lead there too. The file written below is therefore both a readable
    // source and the target that must keep its content.
    fsi.replace("filename=\"note.txt\"", "filename=\"../../note.txt\"");
    write_file(tmp.path() + "/note.txt", "outside");
    const QString fsi_path = file_fsi(fsi);
    EXPECT_EQ(k->push_seans(fsi_path), 0);
    EXPECT_EQ(files_under(out()).count("00000/scan.tif"), 1u);
    EXPECT_EQ(read_all(tmp.path() + "/note.txt"), QByteArray("outside"));
    // scan.tif and sess.xml: the document with the outside name is left out with a warning, and
    // the rest of the session is still stored.
    EXPECT_EQ(files_under(out()).size(), 2u);
    ASSERT_FALSE(warnings().empty());
}

TEST_F(output_keeper, memory_document_held_as_a_path_is_moved)
{
    auto k = error_dir();
    write_file(src() + "doc1.bin", scan_bytes);
    const QByteArray path = (src() + "doc1.bin").toUtf8();
    // One listed document; its entry holds the document's path.
    QByteArray single = fixture();
    // Cuts from the second document up to the closing tag, leaving one listed document to match
    // the single entry passed below.
    const int from = single.indexOf("<document doc_id=\"2\">");
    single.remove(from, single.indexOf("</content_IE>") - from);
    auto& pool = *seans_as_memory_::shared_buf_list;
    auto buf = pool.get(path.constData(), static_cast<std::uint32_t>(path.size()));
    // DF_CONTENT is not set here, so doc_id points to the text of a path and doc_id_len is the
    // length of that path in UTF-8 bytes, not the size of the document.
    DOC d;
    d.doc_id_len = static_cast<std::uint32_t>(path.size());
    d.doc_id = addr(buf->data());
    auto fsi_buf = pool.get(single.constData(), static_cast<std::uint32_t>(single.size()));
    auto s2 = std::make_shared<seans_as_memory_::seans_as_memory>(
        nullptr, seans_as_memory_::FF_TEXT, fsi_buf, 1, std::vector<DOC>{d},
        std::vector<mem_buf_list_::mem_buf_ptr>{buf}, nullptr);
    EXPECT_EQ(k->push_seans(s2), 0);
    // The stored name comes from the path held in the entry, whereas documents with content in
    // memory are stored under names such as scan.tif.
    EXPECT_EQ(files_under(out()).count("00000/doc1.bin"), 1u);
    EXPECT_EQ(read_all(out() + "00000/doc1.bin"), scan_bytes);
    EXPECT_FALSE(QFile::exists(src() + "doc1.bin"));
}

TEST_F(output_keeper, copy_and_save)
{
    auto k = error_dir();
    write_file(src() + "a", "new");
    write_file(out() + "x/a", "old");
    EXPECT_TRUE(k->copy_file(src() + "a", out() + "x/a"));
    EXPECT_EQ(read_all(out() + "x/a"), QByteArray("new"));
    EXPECT_TRUE(k->copy_file(src() + "a", out() + "made/on/demand/a"));
    EXPECT_EQ(read_all(out() + "made/on/demand/a"), QByteArray("new"));
    // A missing source gives false and one warning, and leaves no empty file at the destination.
    EXPECT_FALSE(k->copy_file(src() + "none", out() + "b"));
    EXPECT_FALSE(QFile::exists(out() + "b"));

    EXPECT_TRUE(k->save_buffer(out() + "new/dir/f", "abc", 3, true));
    EXPECT_EQ(read_all(out() + "new/dir/f"), QByteArray("abc"));
    // The last argument true means fail if the name exists: the call is refused with a warning and
    // the old content stays.
    EXPECT_FALSE(k->save_buffer(out() + "new/dir/f", "xyz", 3, true));
    EXPECT_EQ(read_all(out() + "new/dir/f"), QByteArray("abc"));
    // Two bytes over three: reading back "xy" and not "xyc" shows that no tail of the old file
    // survives.
    EXPECT_TRUE(k->save_buffer(out() + "new/dir/f", "xy", 2, false));
    EXPECT_EQ(read_all(out() + "new/dir/f"), QByteArray("xy"));
    // A length beyond 32 bits is refused whole, never cut to its low bits.
    EXPECT_FALSE(k->save_buffer(out() + "huge", "0123456789", (std::uint64_t(1) << 32) + 10, false));
    // The low 32 bits of 2^32 + 10 are 10, exactly the length of the literal, so a cut length
    // would have left a plausible file here.
    EXPECT_FALSE(QFile::exists(out() + "huge"));
    // A link at the name is replaced, never written through.
    write_file(src() + "target", "keep");
    ASSERT_EQ(::symlink((src() + "target").toUtf8().constData(), (out() + "link").toUtf8().constData()), 0);
    EXPECT_TRUE(k->save_buffer(out() + "link", "new", 3, false));
    EXPECT_EQ(read_all(src() + "target"), QByteArray("keep"));
    // A second link name is needed because symlink fails on an existing name, and "link" is now
    // taken by the saved file.
    ASSERT_EQ(::symlink((src() + "target").toUtf8().constData(), (out() + "link2").toUtf8().constData()), 0);
    EXPECT_TRUE(k->copy_file(src() + "a", out() + "link2"));
    EXPECT_EQ(read_all(src() + "target"), QByteArray("keep"));
    // Reading link2 would give "new" even after a write through the link; the check of the target
    // just before is what tells the two apart.
    EXPECT_EQ(read_all(out() + "link2"), QByteArray("new"));
    const std::vector<QString> said = warnings();
    // One warning for each refused call, in call order: the missing source, the existing file and
    // the oversized length, which is why said[2] is the last.
    ASSERT_EQ(said.size(), 3u);
    EXPECT_TRUE(said[2].endsWith(QStringLiteral("Длина буфера: 4294967306"))) << said[2].toStdString();
}

// Copies across chunk boundaries, of an empty file and of a file whose size the
// file system does not tell (a pseudo-file) keep every byte.
TEST_F(output_keeper, copy_keeps_every_byte)
{
    auto k = error_dir();
    QByteArray big;
    // Stops at 3 MiB + 7 = 3145735 bytes, an odd size, so a copy in even-sized chunks ends with a
    // partial one. The i >> 9 term shifts the pattern by one every 512 bytes, making neighbouring
    // blocks differ.
    for (int i = 0; big.size() < 3 * (1 << 20) + 7; ++i)
        big.append(static_cast<char>(i * 31 + (i >> 9)));
    const struct {
        const char* name;
        QByteArray body;
    } cases[] = {{"empty", QByteArray()}, {"one", QByteArray("x")}, {"big", big}};
    for (const auto& c : cases) {
        write_file(src() + c.name, c.body);
        EXPECT_TRUE(k->copy_file(src() + c.name, out() + "c/" + c.name)) << c.name;
        EXPECT_EQ(read_all(out() + "c/" + c.name), c.body) << c.name;
    }
    // The kernel reports size 0 for this file although reading it yields the process arguments
    // separated by NUL bytes, so a copy that relied on the size would come out empty.
    const QString pseudo = QStringLiteral("/proc/self/cmdline");
    ASSERT_TRUE(k->copy_file(pseudo, out() + "c/cmdline"));
    const QByteArray copied = read_all(out() + "c/cmdline");
    EXPECT_FALSE(copied.isEmpty());
    // Compares the first argument, the bytes up to the first NUL.
    EXPECT_TRUE(read_all(pseudo).startsWith(copied.left(copied.indexOf('\0'))));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(output_keeper, concurrent_fail_if_exists_one_wins)
{
    auto k = error_dir();
    // Keep this at 10 or fewer: the thread number is the fill text, and a two-digit number
    // repeated 1000 times would give 2000 bytes instead of the 1000 expected below.
    constexpr int threads = 8;
    for (int round = 0; round < 20; ++round) {
        // A new name per round, since a file left by an earlier round would make all the calls
        // fail.
        const QString name = out() + QString("race%1").arg(round);
        std::atomic<int> wins{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                const QByteArray body = QByteArray::number(t).repeated(1000);
                if (k->save_buffer(name, body.constData(), static_cast<std::uint32_t>(body.size()), true))
                    ++wins;
            });
        // Joining comes before the checks: the workers hold name and wins by reference, and the
        // file is complete only once the winner has returned.
        for (auto& w : workers)
            w.join();
        EXPECT_EQ(wins.load(), 1);
        const QByteArray got = read_all(name);
        EXPECT_EQ(got.size(), 1000);
        // A body is one digit repeated, so any byte that differs from the first would mean that
        // two threads' data were mixed in one file.
        EXPECT_EQ(got, QByteArray(1000, got.at(0)));
    }
}

}  // namespace
