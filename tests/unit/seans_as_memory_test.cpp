/*
 * Checks how a seans_as_memory session takes over buffers that a handler process describes in an
 * encoded FSI record. Several tests build such a record over this process's own memory and pass
 * getpid() as the handler, so the copied bytes can be compared directly. The usual path is to
 * encode the record, construct the session, which checks the record, and call load(), which copies
 * the FSI and documents into pool buffers and queues their state addresses in the address map. The
 * results are read from the session, the global buffer pool, the global message queue and the map;
 * reading the queue or the map empties it.
 */
#include "sessions/seans_as_memory.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QDir>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

using namespace seans_as_memory_;
using mem_buf_list_::mem_buf_list;

namespace {

// A made-up non-null value that fills the constructors' queue argument; the tests here never
// dereference it.
auto* const fake_queue = reinterpret_cast<seans_::queue_ptr>(std::uintptr_t{0x1000});
constexpr std::uint64_t far_address = 0x7000;  // never read by checks

std::uint64_t addr(const void* p)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Runs f and returns the QString it throws, or an empty string when it returns normally, so an
// empty result means "no error" below. Other exception types are not caught here and fail the
// test.
QString error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const QString& text) {
        return text;
    }
    return QString();
}

std::string fsi_text(const char* uie)
{
    std::string s = std::string("<?xml version=\"1.0\"?><ie uie=\"") + uie +
                    "\"><pasp><svc/></pasp><cont><doc id=\"1\"><body s=\"5\" ext=\"0\"/></doc>"
                    "</cont><!--";
    // The filler takes the text past 300 bytes whatever uie is, because the record check refuses a
    // shorter FSI text: 299 fails, 300 passes.
    s.append(300, 'x');
    s += "--></ie>";
    return s;
}

class memory_sessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sessions take their buffers from this global pool, so it has to exist before the first
        // one loads.
        shared_buf_list = std::make_shared<mem_buf_list>(mem_buf_list::counts{{8, 8, 8, 4, 2, 2, 1}});
        shared_messages = std::make_shared<message_keeper_::message_keeper>();
        baseline = free_buffers();
    }
    // The locals of a test body are destroyed before TearDown runs, so the sessions give their
    // buffers back while the pool still exists.
    void TearDown() override
    {
        shared_buf_list.reset();
        shared_messages.reset();
    }

    static std::size_t free_buffers()
    {
        std::size_t n = 0;
        for (int k = 0; k < mem_buf_list_::mem_buf_class_count; ++k)
            n += shared_buf_list->free_count(k);
        return n;
    }
    // Every buffer of the pool is back (the pool may have grown meanwhile).
    static bool all_free()
    {
        for (int k = 0; k < mem_buf_list_::mem_buf_class_count; ++k) {
            // Compares with the current buffer_count and not with baseline: once the pool has
            // grown, the free total can reach baseline while a buffer is still out.
            if (shared_buf_list->free_count(k) != shared_buf_list->buffer_count(k))
                return false;
        }
        return true;
    }
    // Empties the message queue; each message becomes one string with its lines joined by
    // newlines. A second call sees only what was logged since, so a bare call serves to discard
    // old messages.
    static std::vector<QString> warnings()
    {
        std::vector<QString> out;
        std::int32_t source = 0, type = 0;
        QStringList lines;
        while (shared_messages->take(source, type, lines))
            out.push_back(lines.join(QStringLiteral("\n")));
        return out;
    }
    // Drains the addresses queued for one pid. take() fills dst in portions and returns how many
    // it wrote, so the loop runs until it returns 0. The multiset keeps repeats: an address handed
    // back twice gives two entries and breaks the comparison with the expected set.
    std::multiset<std::uint64_t> handed_back(int pid)
    {
        std::multiset<std::uint64_t> out;
        std::uint64_t dst[address_keeper::take_max];
        while (std::size_t n = address_keeper::take(map, static_cast<std::uint32_t>(pid), dst))
            out.insert(dst, dst + n);
        return out;
    }
    // The encoded bytes are gone when this returns, so the session must have read the record in
    // its constructor. The buffers that the record points to have to live on until load() has
    // copied them.
    std::unique_ptr<seans_as_memory> make(const FSI& r, int pid = getpid())
    {
        const QByteArray b = r.encode();
        return std::make_unique<seans_as_memory>(b.constData(), std::size_t(b.size()), pid,
                                                 fake_queue, &map);
    }

    address_map map;
    std::size_t baseline = 0;
    std::uint32_t state_words[8] = {};
};

// A record of the handler's buffers lying in this test's own memory.
struct own_record {
    std::string fsi = fsi_text("own");
    std::string doc0 = "hello";
    std::string doc1 = "second document";
    std::string doc2 = "third";
    // states[0] belongs to the FSI, states[1] to states[3] to the documents in order. The tests
    // compare only the addresses, not the values.
    std::uint32_t states[4] = {};

    // The record points into this object's strings and states, so the object must stay in place
    // and unchanged until load() is done. A nonzero argument replaces the address of the FSI or of
    // the second document, which makes that copy fail; 0 keeps the real one.
    FSI record(std::uint64_t bad_fsi = 0, std::uint64_t bad_doc1 = 0) const
    {
        FSI r;
        // The return code sits in the bits from 16 up: 5u << 16 comes out as return_code 5.
        r.fsi_flags = FF_TEXT | FF_IN_HANDLER | (5u << 16);
        r.fsi_id_len = std::uint32_t(fsi.size());
        r.fsi_id = bad_fsi ? bad_fsi : addr(fsi.data());
        r.fsi_id_state = addr(&states[0]);
        const std::uint32_t f = DF_CONTENT | DF_IN_HANDLER;
        r.docs = {{f, std::uint32_t(doc0.size()), addr(doc0.data()), addr(&states[1])},
                  {f, std::uint32_t(doc1.size()), bad_doc1 ? bad_doc1 : addr(doc1.data()),
                   addr(&states[2])},
                  {f, std::uint32_t(doc2.size()), addr(doc2.data()), addr(&states[3])}};
        return r;
    }
    std::multiset<std::uint64_t> all_states() const
    {
        return {addr(&states[0]), addr(&states[1]), addr(&states[2]), addr(&states[3])};
    }
};

// Meant for the checks alone: the addresses lead to no real buffer, so a length such as 102400
// needs no memory behind it. Before such a record is loaded, its addresses have to be replaced.
FSI text_record(std::uint32_t fsi_len, std::vector<DOC> docs = {})
{
    FSI r;
    r.fsi_flags = FF_TEXT | FF_IN_HANDLER;
    r.fsi_id_len = fsi_len;
    r.fsi_id = far_address;
    r.fsi_id_state = far_address + 8;
    r.docs = std::move(docs);
    return r;
}

DOC content(std::uint32_t len)
{
    return DOC{DF_CONTENT | DF_IN_HANDLER, len, far_address, far_address + 16};
}
// Without DF_CONTENT the bytes are a path to the document, held to 6 to 1024 bytes instead of the
// 100 MiB limit for contents.
DOC path_doc(std::uint32_t len)
{
    return DOC{DF_IN_HANDLER, len, far_address, far_address + 16};
}

}  // namespace

// Builds a session from each row and compares the thrown text in full, so a changed number or
// wording breaks the row. load() is not called: the constructor alone has to accept or refuse the
// record.
TEST_F(memory_sessions, record_limits)
{
    const QString bad = QStringLiteral("Некорректный сеанс (check_fsi_struct): ");
    struct row {
        const char* name;
        FSI record;
        QString error;  // empty: accepted
        // Bytes held back from the length given to the constructor; the encoded buffer itself
        // stays whole.
        int available_cut = 0;
    };
    FSI path7 = text_record(7);
    path7.fsi_flags = FF_IN_HANDLER;
    FSI path6 = path7, path1024 = path7, path1025 = path7;
    path6.fsi_id_len = 6;
    path1024.fsi_id_len = 1024;
    path1025.fsi_id_len = 1025;
    FSI zero_id = text_record(300);
    zero_id.fsi_id = 0;
    FSI zero_state = text_record(300);
    zero_state.fsi_id_state = 0;
    FSI zero_doc_state = text_record(300, {content(1), content(1), content(1)});
    // Documents are numbered from 0 in the messages, so the expected text for this entry says
    // number 2.
    zero_doc_state.docs[2].doc_id_state = 0;
    const std::vector<DOC> eleven(11, content(1));
    // Empty entries do not count towards the limit of ten: with one length at 0, ten filled
    // documents remain and the record passes.
    std::vector<DOC> eleven_one_empty = eleven;
    eleven_one_empty[4].doc_id_len = 0;

    // The last two rows cut one byte. A header of 28 bytes without documents becomes 27. Two
    // documents need 28 + 2 * 24 = 76 bytes but only 75 are offered, so the count no longer fits.
    const std::vector<row> rows = {
        {"text 300", text_record(300), {}},
        {"text 299", text_record(299), bad + QStringLiteral("размер ФСИ менее 300 (299)")},
        {"text 102400", text_record(102400), {}},
        {"text 102401", text_record(102401), bad + QStringLiteral("размер ФСИ более 102400 (102401)")},
        {"path 6", path6, bad + QStringLiteral("размер пути к ФСИ менее 7 (6)")},
        {"path 7", path7, {}},
        {"path 1024", path1024, {}},
        {"path 1025", path1025, bad + QStringLiteral("размер пути к ФСИ более 1024 (1025)")},
        {"zero fsi_id", zero_id, QStringLiteral("Нулевое значение указателя в поле fsi_id")},
        {"zero fsi_id_state", zero_state, QStringLiteral("Нулевое значение указателя в поле fsi_id_state")},
        {"zero doc_id_state", zero_doc_state,
         QStringLiteral("Нулевое значение указателя в поле doc_id_state документа номер 2")},
        {"content 100 MiB", text_record(300, {content(104857600)}), {}},
        {"content over 100 MiB", text_record(300, {content(104857601)}),
         bad + QStringLiteral("размер документа более 104857600 (104857601)")},
        {"doc path 5", text_record(300, {path_doc(5)}),
         bad + QStringLiteral("размер пути к документу менее 6 (5)")},
        {"doc path 6", text_record(300, {path_doc(6)}), {}},
        {"doc path 1025", text_record(300, {path_doc(1025)}),
         bad + QStringLiteral("размер пути к документу более 1024 (1025)")},
        {"eleven documents", text_record(300, eleven),
         bad + QStringLiteral("превышено максимальное число ненулевых документов в сеансе: 11 (допустимо 10)")},
        {"eleven, one empty", text_record(300, eleven_one_empty), {}},
        {"ten paths", text_record(300, std::vector<DOC>(10, path_doc(6))), {}},
        {"short header", text_record(300), bad + QStringLiteral("длина записи 27 байт меньше 28"), 1},
        {"count past payload", text_record(300, {content(1), content(1)}),
         bad + QStringLiteral("число документов 2 не помещается в запись длиной 75 байт"), 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const QByteArray b = r.record.encode();
        const std::size_t available = std::size_t(b.size()) - std::size_t(r.available_cut);
        std::unique_ptr<seans_as_memory> s;
        const QString err = error_of([&] {
            s = std::make_unique<seans_as_memory>(b.constData(), available, getpid(), fake_queue, &map);
        });
        EXPECT_EQ(err, r.error) << err.toStdString();
        // s stays null when the constructor throws, so an unexpected error is reported above
        // without a crash here.
        if (r.error.isEmpty() && s) {
            EXPECT_EQ(s->command_len, int(28 + 24 * r.record.docs.size()));
            EXPECT_EQ(s->doc_array_size, r.record.docs.size());
        }
    }
    EXPECT_EQ(make(text_record(300, std::vector<DOC>(10, content(1)))) ->command_len, 268);
}

// Follows one record from construction through load() to destruction. The four state addresses
// must come back once, at the first load, and not again at the second load or when the session is
// destroyed.
TEST_F(memory_sessions, copies_own_buffers_and_hands_each_back_once)
{
    own_record h;
    {
        auto s = make(h.record());
        EXPECT_EQ(s->return_code, 5);
        EXPECT_EQ(s->kind, seans_::SK_MEMORY);
        EXPECT_EQ(s->get_fsi_path(), QStringLiteral("IN_MEMORY"));
        EXPECT_TRUE(s->processed);
        EXPECT_EQ(s->get_handler_pid(), getpid());
        EXPECT_TRUE(handed_back(getpid()).empty());  // nothing copied yet

        s->load();
        EXPECT_TRUE(s->dialect);
        EXPECT_EQ(s->parse_result.status, pugi::status_ok);
        ASSERT_EQ(s->doc_bufs.size(), 3u);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(s->doc_bufs[1]->data()),
                             int(s->doc_bufs[1]->size())),
                  QByteArray("second document"));
        // After the copy the session's own record points at our buffers and no longer at the
        // handler's.
        EXPECT_EQ(s->docs[1].doc_id, addr(s->doc_bufs[1]->data()));
        EXPECT_EQ(s->fsi_id, addr(s->fsi_buf->data()));
        EXPECT_EQ(handed_back(getpid()), h.all_states());

        s->load();  // only reparses
        EXPECT_TRUE(handed_back(getpid()).empty());
        EXPECT_LT(free_buffers(), baseline);

        // 9 is no valid index here, so a call that left index untouched would be noticed. Entry
        // names count from 1: "3" gives index 2, "4" is past the three documents and "0" lies
        // before the first.
        std::size_t index = 9;
        EXPECT_TRUE(s->entry_index(QStringLiteral("3"), index));
        EXPECT_EQ(index, 2u);
        EXPECT_FALSE(s->entry_index(QStringLiteral("4"), index));
        EXPECT_FALSE(s->entry_index(QStringLiteral("0"), index));
        EXPECT_FALSE(s->entry_index(QStringLiteral("x"), index));
    }
    EXPECT_TRUE(handed_back(getpid()).empty());
    EXPECT_TRUE(all_free());
}

// The address 0x10 cannot be read, so the copy fails with code 14 (EFAULT). The first load()
// throws the copy error after three logged warnings; later calls throw the address error and hand
// nothing back again.
TEST_F(memory_sessions, failed_copy_then_second_load_gives_texts)
{
    struct row {
        const char* name;
        bool bad_fsi;
        QString first;
        QString second;
        int retry_lines;
    };
    const std::vector<row> rows = {
        {"document", false,
         QStringLiteral("Ошибка при копировании документа из памяти обработчика. Код ошибки: 14"),
         QStringLiteral("Неверный адрес буфера в памяти библиотеки QRT. Номер документа: 1. Длина документа: 15Б"),
         3},
        {"fsi", true,
         QStringLiteral("Ошибка при копировании ФСИ из памяти обработчика. Код ошибки: 14"),
         QStringLiteral("Неверный адрес буфера в памяти библиотеки QRT. Номер документа: 0. Длина документа: 5Б"),
         3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        own_record h;
        {
            // One address is bad per row. With a bad FSI no document is copied either, so the
            // later error names document 0 with the 5 bytes of "hello". With a bad second
            // document, entry 0 is through and the error names document 1 with its 15 bytes.
            auto s = make(h.record(r.bad_fsi ? 0x10 : 0, r.bad_fsi ? 0 : 0x10));
            const QString first = error_of([&] { s->load(); });
            EXPECT_TRUE(first.startsWith(r.first)) << first.toStdString();
            // A failed load() still hands back the four addresses, including those of buffers
            // whose copy was not reached.
            EXPECT_EQ(handed_back(getpid()), h.all_states());
            const auto lines = warnings();
            EXPECT_EQ(int(lines.size()), r.retry_lines);
            for (const QString& l : lines)
                EXPECT_TRUE(l.startsWith(QStringLiteral(
                    "Ошибка при копировании данных из памяти обработчика. Код ошибки: 14")))
                    << l.toStdString();
            EXPECT_EQ(error_of([&] { s->load(); }), r.second);
            EXPECT_EQ(error_of([&] { s->load(); }), r.second);
            EXPECT_TRUE(handed_back(getpid()).empty());
        }
        EXPECT_TRUE(handed_back(getpid()).empty());
        EXPECT_TRUE(all_free());
    }
}

// A process that has ended gives code 3 (ESRCH). This is not retried, so no warning is logged,
// unlike the bad address above with its three.
TEST_F(memory_sessions, ended_process_is_not_retried)
{
    own_record h;
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    // Waiting for the child makes sure that it has ended and its pid is released before the
    // session uses that pid.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    {
        auto s = make(h.record(), gone);
        const QString err = error_of([&] { s->load(); });
        EXPECT_TRUE(err.startsWith(QStringLiteral(
            "Ошибка при копировании ФСИ из памяти обработчика. Код ошибки: 3, описание ошибки: ")))
            << err.toStdString();
        EXPECT_TRUE(err.endsWith(QStringLiteral("Скопировано байт: 0 из %1").arg(h.fsi.size())));
        EXPECT_TRUE(warnings().empty());
        // The addresses are queued under the given pid even though that process is gone.
        EXPECT_EQ(handed_back(gone), h.all_states());
    }
    EXPECT_TRUE(handed_back(gone).empty());
    EXPECT_TRUE(all_free());
}

// Covers a record that comes back to a session already holding buffers. check_fsi_struct compares
// the claimed lengths with those buffers and, when the record passes, takes over its document
// list.
TEST_F(memory_sessions, returned_record_is_checked_against_our_buffers)
{
    own_record h;
    auto s = make(h.record());
    s->load();
    handed_back(getpid());
    const std::size_t loaded = free_buffers();

    FSI back;
    back.fsi_flags = FF_TEXT;  // FSI stays in our buffer
    back.fsi_id = far_address;
    back.fsi_id_state = far_address + 8;
    // FF_IN_HANDLER is not set, so the length is measured against our own FSI buffer, and one byte
    // more than it holds is refused.
    back.fsi_id_len = s->fsi_buf->size() + 1;
    back.docs = s->docs;
    QByteArray b = back.encode();
    EXPECT_EQ(error_of([&] { s->check_fsi_struct(b.constData(), std::size_t(b.size())); }),
              QStringLiteral("Некорректный сеанс (check_fsi_struct): размер ФСИ %1 больше буфера "
                             "менеджера (%2)")
                  .arg(s->fsi_buf->size() + 1)
                  .arg(s->fsi_buf->size()));

    // A document that stays ours may not claim more than its buffer holds.
    back.fsi_flags = FF_TEXT | FF_IN_HANDLER;
    back.fsi_id_len = 300;
    // Without DF_IN_HANDLER the third document counts as ours. Its buffer holds the 5 bytes of
    // "third", so a claim of 6 is refused. The FSI was set back to the handler with 300 bytes so
    // that it does not fail first.
    back.docs[2].doc_flags = DF_CONTENT;
    back.docs[2].doc_id_len = 6;
    back.docs[2].doc_id_state = far_address + 24;
    b = back.encode();
    EXPECT_EQ(error_of([&] { s->check_fsi_struct(b.constData(), std::size_t(b.size())); }),
              QStringLiteral("Некорректный сеанс (check_fsi_struct): размер документа номер 2 (6) "
                             "больше буфера менеджера (5)"));

    // A shrinking record gives the dropped entries' buffers back.
    back.fsi_flags = FF_TEXT | (1u << 16);
    back.fsi_id_len = s->fsi_buf->size();
    back.docs.resize(1);
    b = back.encode();
    s->check_fsi_struct(b.constData(), std::size_t(b.size()));
    EXPECT_EQ(s->doc_array_size, 1u);
    EXPECT_EQ(s->doc_bufs.size(), 1u);
    // Documents 1 and 2 were dropped, so two buffers return to the pool at the check itself and
    // not only when the session ends.
    EXPECT_EQ(free_buffers(), loaded + 2);
    s->load();
    EXPECT_TRUE(s->dialect);
    s.reset();
    EXPECT_TRUE(all_free());
}

// With the FSI held as a path, load() reads the file that the buffer names. The test moves the
// file and tells the session, and both the buffer and the next load have to follow.
TEST_F(memory_sessions, fsi_held_as_path_follows_the_archive)
{
    QTemporaryDir tmp;
    const QString old_path = tmp.filePath(QStringLiteral("вход.xml"));
    {
        QFile f(old_path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fsi_text("path").c_str());
    }
    // Must outlive load(), since the record points into it. The length counts UTF-8 bytes, and
    // each Cyrillic letter takes two.
    const std::string path_bytes = old_path.toStdString();
    FSI r = text_record(std::uint32_t(path_bytes.size()));
    r.fsi_flags = FF_IN_HANDLER;
    r.fsi_id = addr(path_bytes.data());
    r.fsi_id_state = addr(&state_words[0]);
    auto s = make(r);
    s->load();
    EXPECT_EQ(s->get_fsi_path(), old_path);

    ASSERT_TRUE(QDir(tmp.path()).mkdir(QStringLiteral("1")));
    const QString new_path = tmp.filePath(QStringLiteral("1/вход.xml"));
    ASSERT_TRUE(QFile::rename(old_path, new_path));
    // The new path is two bytes longer ("1/"), so fsi_id_len has to change along with the bytes.
    // The old file is gone, so a load from the old path would fail.
    s->set_fsi_path(new_path);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(s->fsi_buf->data()), int(s->fsi_id_len)),
              new_path.toUtf8());
    s->load();
    EXPECT_EQ(s->get_fsi_path(), new_path);
    EXPECT_EQ(s->parse_result.status, pugi::status_ok);
}

// Builds a session from an already parsed document and from buffers that are ours from the start,
// then runs the check that logs broken limits instead of throwing.
TEST_F(memory_sessions, network_session_and_soft_check)
{
    auto doc = std::make_shared<pugi::xml_document>();
    ASSERT_TRUE(doc->load_string("<ie uie=\"net\"><pasp><svc/></pasp></ie>"));
    auto fsi_buf = shared_buf_list->get("not xml at all", 14);
    // Twelve entries are over the limit of ten; this constructor takes them, and the soft check
    // reports them later.
    std::vector<DOC> docs(12, DOC{DF_CONTENT, 1, 0, 0});
    std::vector<mem_buf_list_::mem_buf_ptr> bufs;
    for (DOC& d : docs) {
        bufs.push_back(shared_buf_list->get("z", 1));
        d.doc_id = addr(bufs.back()->data());
    }
    {
        seans_as_memory s(doc, FF_TEXT | FF_PARSED, std::move(fsi_buf), 12, docs, bufs, fake_queue);
        // Drops the test's own references, so all_free() at the end shows whether the session
        // released the document buffers.
        bufs.clear();
        EXPECT_TRUE(s.external);
        EXPECT_FALSE(s.fsi_current);
        EXPECT_EQ(s.fsi_id_len, 14u);
        s.load();  // not reparsed: the buffer is no XML
        EXPECT_TRUE(s.dialect);
        EXPECT_EQ(s.get_fsi_doc(), doc);

        s.set_dir(QStringLiteral("/r/"));
        // ie_dir_len comes out at 2 for the three bytes of "/r/", and the soft check quotes that 2
        // against its minimum of 6.
        EXPECT_EQ(s.ie_dir_len, 2);
        EXPECT_EQ(s.ie_dir(), QByteArray("/r/"));
        warnings();
        s.check_fsi_struct_soft();
        const auto lines = warnings();
        const QString p = QStringLiteral("Некорректный сеанс (check_fsi_struct). Описание: ");
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], p + QStringLiteral("размер ФСИ менее 300 (14)"));
        EXPECT_EQ(lines[1], p + QStringLiteral("превышено максимальное число документов в сеансе 10 (12)"));
        EXPECT_EQ(lines[2], p + QStringLiteral("размер ie_dir_len менее 6 (2)"));
        EXPECT_EQ(s.doc_count, 12u);
    }
    // No handler process stands behind this session, so no state address is queued.
    EXPECT_EQ(map.size(), 0u);
    EXPECT_TRUE(all_free());
}

// Copies from a real second process. The helper prints one line, the record in hex and four state
// addresses in decimal, and ends when it reads "quit". It has to live until load() is done, except
// in the round that ends it earlier on purpose.
TEST_F(memory_sessions, another_process_holds_the_buffers)
{
    for (const bool exit_first : {false, true}) {
        SCOPED_TRACE(exit_first ? "helper ends before the copy" : "helper alive");
        QProcess helper;
        helper.start(QStringLiteral(TEST_BUILD_DIR "/helper_memory_record"), QStringList());
        ASSERT_TRUE(helper.waitForStarted(10000));
        ASSERT_TRUE(helper.waitForReadyRead(10000));
        const QList<QByteArray> parts = helper.readLine().trimmed().split(' ');
        ASSERT_EQ(parts.size(), 5);
        const QByteArray record = QByteArray::fromHex(parts[0]);
        std::multiset<std::uint64_t> states;
        for (int i = 1; i < parts.size(); ++i)
            states.insert(parts[i].toULongLong());
        const int pid = int(helper.processId());
        // The empty document's buffer is not read and not handed back.
        std::multiset<std::uint64_t> expected = states;
        // parts[3] is the state address of entry 1, the empty document. Erasing by iterator
        // removes a single element, even if an equal one exists.
        expected.erase(expected.find(parts[3].toULongLong()));

        {
            // Built while the helper still runs in both rounds, so ending it afterwards affects
            // only the copy.
            seans_as_memory s(record.constData(), std::size_t(record.size()), pid, fake_queue, &map);
            EXPECT_EQ(s.return_code, 3);
            if (exit_first) {
                helper.write("quit\n");
                ASSERT_TRUE(helper.waitForFinished(10000));
                const QString err = error_of([&] { s.load(); });
                EXPECT_TRUE(err.startsWith(QStringLiteral(
                    "Ошибка при копировании ФСИ из памяти обработчика. Код ошибки: 3")))
                    << err.toStdString();
                EXPECT_EQ(handed_back(pid), expected);
                EXPECT_EQ(error_of([&] { s.load(); }),
                          QStringLiteral("Неверный адрес буфера в памяти библиотеки QRT. Номер "
                                         "документа: 0. Длина документа: 5Б"));
            } else {
                s.load();
                QString uie;
                ASSERT_TRUE(s.value(seans_::XP_UIE, uie));
                EXPECT_EQ(uie, QStringLiteral("helper-session"));
                EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(s.doc_bufs[2]->data()),
                                     int(s.doc_bufs[2]->size())),
                          QByteArray("twelve bytes"));
                // An empty document still gets an entry with size 0, so doc_bufs keeps the same
                // indexes as docs.
                EXPECT_EQ(s.doc_bufs[1]->size(), 0u);
                EXPECT_EQ(handed_back(pid), expected);
            }
        }
        EXPECT_TRUE(handed_back(pid).empty());
        EXPECT_TRUE(all_free());
        if (!exit_first) {
            helper.write("quit\n");
            EXPECT_TRUE(helper.waitForFinished(10000));
        }
    }
}
