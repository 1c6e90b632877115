// Archiv.xml: what a stop writes from the waiting sessions and what the next start resumes.
#include "sessions/seans_keeper.h"

#include "core/error_dirs.h"
#include "sessions/dir_keeper.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"
#include "platform/file_ops.h"
#include "support/archive_fixture.h"
#include "support/conservation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "support/session_files.h"
#include "support/stand_in_queue.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using seans_keeper_::seans_keeper;
using namespace seans_as_memory_;

namespace {

using session_files::write_file;

// An IE FSI with one external document, named by it.
QByteArray file_fsi(const QString& doc)
{
    // The declared size 5 has to match the five bytes "fffff" that the tests write for the
    // document.
    return session_files::ie_fsi({{doc, 5}}, doc);
}

// A VORSTIN FSI with a document held in memory (<uie>_m.bin) and one held as a path
// (<uie>_p.bin).
QByteArray memory_fsi(const QString& uie, const char* size_of_m = "5")
{
    // The sizes must agree with the bytes memory_session() supplies: 5 for "mmmmm", and a fixed 3
    // for "ppp". Passing another size_of_m makes the first document contradict its buffer. The
    // text has no line breaks or indentation, and the round trip test compares it byte for byte
    // with the FSI that the stop writes.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ie uie=\"%1\"><pasp><svc/>"
                          "</pasp><cont><doc id=\"1\"><body s=\"%2\" ext=\"1\" fn=\"%1_m.bin\"/></doc>"
                          "<doc id=\"2\"><body s=\"3\" ext=\"1\" fn=\"%1_p.bin\"/></doc></cont></ie>")
        .arg(uie, QString::fromUtf8(size_of_m))
        .toUtf8();
}

// The tests hand sessions to a keeper, stop it, and look at the disk or at what a second keeper
// gives the queues. Both keepers of such a test share the queues a and b, so taken() still holds
// the sessions of the first start when the second one is checked.
class archiv_xml_test : public archive_fixture {
protected:
    QString archiv_xml() const { return root + QStringLiteral("/Archiv.xml"); }

    // The queue names "A" and "B" are the ones that next_queue elements must carry for an entry to
    // find its queue again.
    std::shared_ptr<seans_keeper> make_keeper() { return start_keeper({a.entry(), b.entry()}, root); }

    // A file session already in slot n of the archive.
    seans_::seans_ptr file_session(int n, const QString& base, std::list<seans_::queue_ptr> route,
                                   const QString& prev = QString())
    {
        // The FSI and its document share the base name: base "f1" in slot 0 gives f1.xml, which
        // lists f1.bin beside it.
        write_file(slot(n) + base + QStringLiteral(".xml"), file_fsi(base + QStringLiteral(".bin")));
        write_file(slot(n) + base + QStringLiteral(".bin"), "fffff");
        // The constructor takes just the first queue, so the route must not be empty, and front()
        // has to be read before the list is moved from below.
        auto s = std::make_shared<seans_as_file_::seans_as_file>(
            slot(n) + base + QStringLiteral(".xml"), n, prev, route.front());
        s->next_queues = std::move(route);
        return s;
    }

    // A memory session in slot n: FSI text in memory, m.bin in memory, p.bin as a path
    // lying in the slot folder (as the intake leaves it).
    std::shared_ptr<seans_as_memory> memory_session(int n, const QString& uie,
                                                    std::list<seans_::queue_ptr> route,
                                                    bool fsi_as_path = false)
    {
        const QByteArray fsi = memory_fsi(uie);
        const QString p_path = slot(n) + uie + QStringLiteral("_p.bin");
        write_file(p_path, "ppp");
        // A path document is handed over as the bytes of the file name in the file system's
        // encoding, not as a QString.
        const QByteArray p_bytes = QFile::encodeName(p_path);
        auto content = shared_buf_list->get("mmmmm", 5);
        auto path_buf = shared_buf_list->get(p_bytes.constData(), std::uint32_t(p_bytes.size()));
        // A DOC holds a bare address, so the two buffers go into the session together with the
        // array to stay alive as long as it does. For the content entry the size counts the
        // document's bytes (5); for the path entry it counts the bytes of the path, not the 3
        // bytes of the file.
        std::vector<DOC> docs{
            DOC{DF_CONTENT, 5, reinterpret_cast<std::uintptr_t>(content->data()), 0},
            DOC{0, std::uint32_t(p_bytes.size()), reinterpret_cast<std::uintptr_t>(path_buf->data()), 0}};
        std::shared_ptr<pugi::xml_document> doc;
        mem_buf_list_::mem_buf_ptr fsi_buf;
        std::uint32_t flags = 0;
        // In this form the buffer holds a path, the flags stay 0 and no parsed document exists.
        // The FSI file is put outside the archive on purpose, so that a stop has to bring it into
        // the slot.
        if (fsi_as_path) {
            const QString fsi_path = tmp.path() + QStringLiteral("/elsewhere/") + uie + QStringLiteral(".fsi");
            write_file(fsi_path, fsi);
            const QByteArray bytes = QFile::encodeName(fsi_path);
            fsi_buf = shared_buf_list->get(bytes.constData(), std::uint32_t(bytes.size()));
        } else {
            // The text form carries the FSI twice, as a parsed tree and as raw bytes, and the
            // flags announce both. A test that alters fsi_doc therefore leaves the raw text as it
            // was.
            doc = std::make_shared<pugi::xml_document>();
            doc->load_buffer(fsi.constData(), std::size_t(fsi.size()));
            fsi_buf = shared_buf_list->get(fsi.constData(), std::uint32_t(fsi.size()));
            flags = FF_TEXT | FF_PARSED;
        }
        // The 2 is the number of entries in docs; the buffers are listed in the same order, so
        // doc_bufs[1] belongs to the path document.
        auto m = std::make_shared<seans_as_memory>(
            doc, flags, fsi_buf, 2, docs,
            std::vector<mem_buf_list_::mem_buf_ptr>{content, path_buf}, route.front());
        m->next_queues = std::move(route);
        // The slot number is set by hand because the constructor is not given one; the stop needs
        // it to choose the SubArchiv that lists the session.
        m->subdir = n;
        return m;
    }

    stand_in_queue a{QStringLiteral("A")};
    stand_in_queue b{QStringLiteral("B")};
};

std::vector<std::string> attribute_names(const pugi::xml_node& n)
{
    // Keeps the order of the attributes in the file, which the round trip test checks as well as
    // their values.
    std::vector<std::string> out;
    for (const pugi::xml_attribute& at : n.attributes())
        out.push_back(at.name());
    return out;
}

std::vector<std::string> route_of(const pugi::xml_node& entry)
{
    // An entry without next_queue children gives an empty route.
    std::vector<std::string> out;
    for (const pugi::xml_node& q : entry.children("next_queue"))
        out.push_back(q.attribute("name").value());
    return out;
}

std::vector<QString> route_of(const seans_::seans& s)
{
    std::vector<QString> out;
    // A null queue becomes a visible "<null>" in the comparison, so a route that lost a queue
    // shows up as a readable mismatch instead of a crash.
    for (const seans_::queue_ptr q : s.next_queues)
        out.push_back(q ? q->name() : QStringLiteral("<null>"));
    return out;
}

// ---- round trip ----

TEST_F(archiv_xml_test, stop_writes_waiting_sessions_by_slot_and_the_next_start_resumes_them)
{
    // Eight sessions are handed over and six can be recorded: f1, f3 and mem1 in slot 0, f2, mem2
    // and mem3 in slot 7. The other two lack a route or a slot. The order of the calls matters,
    // because entries within a slot are expected in the order they were put.
    auto k = make_keeper();
    std::vector<seans_::seans_ptr> list;
    list.push_back(file_session(0, QStringLiteral("f1"), {&a, &b}));
    list.push_back(file_session(7, QStringLiteral("f2"), {&b}, QStringLiteral("A")));
    auto f3 = file_session(0, QStringLiteral("f3"), {&a});
    f3->return_code = 5;  // returned, waiting for sorting
    list.push_back(f3);
    // Returned by a handler, waiting for sorting: recorded with its first queue as prev_queue.
    auto m1 = memory_session(0, QStringLiteral("mem1"), {&a, &b});
    m1->state = seans_::SS_PROCESSED;
    list.push_back(m1);
    // Still waiting for its first handler: prev_queue stays empty.
    auto m2 = memory_session(7, QStringLiteral("mem2.part"), {&b});
    // The uie holds a dot. The FSI is expected as mem2.xml, cut at the dot, while its documents
    // keep their full names, such as mem2.part_m.bin.
    list.push_back(m2);
    auto m3 = memory_session(7, QStringLiteral("mem3"), {&a}, true);
    // The processed flag has the same effect here as SS_PROCESSED has for mem1: the first queue,
    // A, is recorded as prev_queue.
    m3->processed = true;
    list.push_back(m3);
    auto no_route = file_session(0, QStringLiteral("gone"), {&a});
    // The route is cleared after construction because file_session() needs a first queue to build
    // the session.
    no_route->next_queues.clear();
    list.push_back(no_route);
    auto no_slot = file_session(0, QStringLiteral("noslot"), {&a});
    // The files do lie in slot 0, but the session no longer says so; the stop leaves it out and
    // logs that it occupies no archive subdirectory.
    no_slot->subdir = -1;
    list.push_back(no_slot);
    for (const auto& s : list)
        k->put_unprocessed(s);
    // Takes the messages logged so far, so that the checks below see those of the stop.
    texts();
    k->stop();

    std::vector<QString> log = texts();
    EXPECT_TRUE(logged(log, "В архиве осталось 6 сеанс(ов)(а) для обработки"));
    EXPECT_TRUE(logged(log, "не занимает подкаталог архива"));
    // The list is first written under the .tmp name; a finished save leaves nothing there.
    EXPECT_FALSE(QFileInfo::exists(archiv_xml() + QStringLiteral(".tmp")));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(QFile::encodeName(archiv_xml()).constData()));
    // Entries are indented by two tabs, one for each level above them: Archiv and SubArchiv.
    EXPECT_NE(session_files::read_all(archiv_xml()).indexOf("\n\t\t<FSIObject"), -1);
    const pugi::xml_node archiv = doc.child("Archiv");
    std::vector<std::string> nicks;
    for (const pugi::xml_node& sub : archiv.children())
        nicks.push_back(std::string(sub.name()) + ":" + sub.attribute("NickName").value());
    // Slots appear by ascending number, written with five digits, and slots without waiting
    // sessions are not listed.
    EXPECT_EQ(nicks, (std::vector<std::string>{"SubArchiv:00000", "SubArchiv:00007"}));

    struct expected_entry {
        std::string fsiname;
        std::string prev_queue;
        std::vector<std::string> route;
        std::string return_code;
    };
    // An empty return_code stands for an absent attribute, since pugixml gives an empty string for
    // it. f3 shows that a return code alone does not fill prev_queue: it has code 5 and an empty
    // prev_queue.
    const std::vector<expected_entry> slot0 = {
        {"f1.xml", "", {"A", "B"}, ""},
        {"f3.xml", "", {"A"}, "5"},
        {"mem1.xml", "A", {"A", "B"}, ""},
    };
    const std::vector<expected_entry> slot7 = {
        {"f2.xml", "A", {"B"}, ""},
        {"mem2.xml", "", {"B"}, ""},
        {"mem3.fsi", "A", {"A"}, ""},
    };
    const pugi::xml_node subs[] = {archiv.first_child(), archiv.first_child().next_sibling()};
    for (int i = 0; i < 2; ++i) {
        const std::vector<expected_entry>& want = i == 0 ? slot0 : slot7;
        std::vector<pugi::xml_node> entries;
        for (const pugi::xml_node& e : subs[i].children("FSIObject"))
            entries.push_back(e);
        // The sizes must be equal before the loop indexes entries by the positions of want.
        ASSERT_EQ(entries.size(), want.size()) << i;
        for (std::size_t j = 0; j < want.size(); ++j) {
            SCOPED_TRACE(want[j].fsiname);
            EXPECT_EQ(entries[j].attribute("fsiname").value(), want[j].fsiname);
            EXPECT_STREQ(entries[j].attribute("prty").value(), "0");
            EXPECT_EQ(entries[j].attribute("prev_queue").value(), want[j].prev_queue);
            EXPECT_EQ(entries[j].attribute("return_code").value(), want[j].return_code);
            EXPECT_EQ(route_of(entries[j]), want[j].route);
            std::vector<std::string> names = attribute_names(entries[j]);
            // Cuts off the optional return_code, which f3 has as a further attribute. Should an
            // entry have fewer than three, resize pads with empty strings and the comparison fails
            // cleanly.
            names.resize(3);
            EXPECT_EQ(names, (std::vector<std::string>{"fsiname", "prty", "prev_queue"}));
        }
    }
    // The memory sessions became files in their slots.
    EXPECT_EQ(session_files::read_all(slot(0) + QStringLiteral("mem1.xml")), memory_fsi(QStringLiteral("mem1")));
    EXPECT_EQ(session_files::read_all(slot(0) + QStringLiteral("mem1_m.bin")), "mmmmm");
    EXPECT_TRUE(QFileInfo::exists(slot(7) + QStringLiteral("mem2.xml")));
    // An FSI held as a path keeps its own file name and extension, and it is moved rather than
    // copied: the source in elsewhere is gone.
    EXPECT_TRUE(QFileInfo::exists(slot(7) + QStringLiteral("mem3.fsi")));
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + QStringLiteral("/elsewhere/mem3.fsi")));
    keeper.reset();
    seans_keeper::publish_buf_list(nullptr);

    // The next start: every entry resumes in its first queue, in file order; the ones of
    // slot 0 are checked where they lie, those of slot 7 move into slot 0.
    auto k2 = make_keeper();
    log = texts();
    EXPECT_TRUE(logged(log, "В архиве осталось сеансов от предыдущей сессии: 6"));
    EXPECT_TRUE(logged(log, "В архив загружено сеансов от предыдущей сессии: 6"));
    // Once the entries are resumed the file has done its work; left in place, it would list
    // f2.xml, mem2.xml and mem3.fsi in slot 7, where they no longer lie.
    EXPECT_FALSE(QFileInfo::exists(archiv_xml()));
    EXPECT_EQ(k2->stat_added.load(), 6u);
    std::vector<QString> in_a, in_b;
    for (const auto& s : a.taken())
        in_a.push_back(QFileInfo(s->get_fsi_path()).fileName());
    for (const auto& s : b.taken())
        in_b.push_back(QFileInfo(s->get_fsi_path()).fileName());
    // File order puts slot 0 before slot 7, so mem3.fsi comes last although it shares queue A with
    // the first three.
    EXPECT_EQ(in_a, (std::vector<QString>{QStringLiteral("f1.xml"), QStringLiteral("f3.xml"),
                                          QStringLiteral("mem1.xml"), QStringLiteral("mem3.fsi")}));
    EXPECT_EQ(in_b, (std::vector<QString>{QStringLiteral("f2.xml"), QStringLiteral("mem2.xml")}));
    for (const auto& s : a.taken()) {
        EXPECT_EQ(s->subdir, 0);
        EXPECT_EQ(QFileInfo(s->get_fsi_path()).absolutePath() + QLatin1Char('/'), slot(0));
        // mem1 and mem3 were memory sessions before the stop; after it they come back as file
        // sessions, because their content now lies on disk.
        EXPECT_EQ(s->kind, seans_::SK_FILE);
    }
    const auto resumed_a = a.taken();
    // The size is required before the indexing below: 0 is f1, 1 is f3 and 2 is mem1.
    ASSERT_EQ(resumed_a.size(), 4u);
    EXPECT_EQ(route_of(*resumed_a[0]), (std::vector<QString>{QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(resumed_a[1]->return_code, 5);
    EXPECT_EQ(resumed_a[2]->prev_queue, QStringLiteral("A"));
    EXPECT_EQ(resumed_a[0]->return_code, 0);
    // The documents have to move together with their FSI, so the old slot ends up with no files.
    EXPECT_TRUE(session_files::file_names_under(slot(7)).empty());
    for (const char* f : {"f2.xml", "f2.bin", "mem2.xml", "mem2.part_m.bin", "mem3.fsi", "mem3_p.bin", "f1.bin",
                          "mem1_m.bin"})
        EXPECT_TRUE(QFileInfo::exists(slot(0) + QString::fromUtf8(f))) << f;
    // The slot counts the six resumed sessions, three that were there and three moved in. The
    // files of "gone" and "noslot" also lie in slot 0 but are not part of the count.
    EXPECT_EQ(k2->archive_dir()->get_records().at(0).used, 6);
}

// A module deferred both (return code 2): one waited in the multipart list, one for
// sorting. Each resumes in its first queue as not yet worked, so a module sees it again.
TEST_F(archiv_xml_test, deferred_sessions_resume_as_not_yet_worked)
{
    auto k = make_keeper();
    auto waiting = file_session(0, QStringLiteral("waiting"), {&a, &b}, QStringLiteral("A"));
    // Code 2 is the case that must not survive a restart; compare code 5 in the round trip test,
    // which is resumed unchanged.
    waiting->return_code = 2;
    waiting->state = seans_::SS_WAITING;
    // SS_PROCESSED alone would record A as prev_queue, as it does for mem1 in the round trip test;
    // with code 2 the resumed session must have an empty one.
    auto returned = memory_session(0, QStringLiteral("returned"), {&a});
    returned->return_code = 2;
    returned->state = seans_::SS_PROCESSED;
    k->put_unprocessed(waiting);
    k->put_unprocessed(returned);
    k->stop();
    keeper.reset();
    seans_keeper::publish_buf_list(nullptr);

    make_keeper();
    const auto resumed = a.taken();
    ASSERT_EQ(resumed.size(), 2u);
    for (const auto& s : resumed) {
        SCOPED_TRACE(s->get_fsi_path().toStdString());
        EXPECT_EQ(s->return_code, 0);
        EXPECT_TRUE(s->prev_queue.isEmpty());
        EXPECT_FALSE(s->processed);
    }
    // Clearing the marks of earlier work must not shorten the route: both queues are still ahead.
    EXPECT_EQ(route_of(*resumed[0]), (std::vector<QString>{QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_FALSE(QFileInfo::exists(archiv_xml()));
}

// ---- load of entries that cannot be resumed ----

TEST_F(archiv_xml_test, entries_that_cannot_be_resumed_go_to_their_error_directories)
{
    for (const char* base : {"good", "no_route", "second_unknown", "case_differs", "unnamed_queue",
                             "nameless", "no_nick", "returned"}) {
        // no_nick gets a slot of its own, so its untouched files can be told apart from the
        // entries of slot 5.
        const int n = QByteArray(base) == "no_nick" ? 6 : 5;
        write_file(slot(n) + QString::fromUtf8(base) + QStringLiteral(".xml"),
                   file_fsi(QString::fromUtf8(base) + QStringLiteral(".bin")));
        write_file(slot(n) + QString::fromUtf8(base) + QStringLiteral(".bin"), "fffff");
    }
    // This FSI lies directly in Archiv, above the slot folders, and must still be there after the
    // load: an entry may not reach outside its slot.
    write_file(tmp.path() + QStringLiteral("/root/Archiv/escape.xml"), file_fsi(QStringLiteral("x.bin")));
    QFile::copy(QStringLiteral(TEST_FIXTURES_DIR "/archiv_xml/bad_entries.xml"), archiv_xml());
    for (const char* n : process_as_queue_::fixed_error_dir_names)
        QDir().mkpath(error_dir(n));

    make_keeper();
    const std::vector<QString> log = texts();

    struct where {
        const char* base;
        QString dir;
    };
    // The FSI and its document are looked for in the same directory, so an entry that is turned
    // away must take its document along.
    const std::vector<where> table = {
        {"good", slot(0)},
        {"returned", slot(0)},
        {"no_route", error_dir("E_FirstQueue")},
        {"second_unknown", error_dir("E_Separator")},
        {"case_differs", error_dir("E_Separator")},
        {"unnamed_queue", error_dir("E_Separator")},
        {"nameless", slot(5)},  // entry without fsiname: its files stay
        {"no_nick", slot(6)},   // SubArchiv without NickName: its files stay
    };
    for (const where& w : table) {
        SCOPED_TRACE(w.base);
        EXPECT_TRUE(QFileInfo::exists(w.dir + QString::fromUtf8(w.base) + QStringLiteral(".xml")))
            << w.dir.toStdString();
        EXPECT_TRUE(QFileInfo::exists(w.dir + QString::fromUtf8(w.base) + QStringLiteral(".bin")));
    }
    EXPECT_TRUE(QFileInfo::exists(tmp.path() + QStringLiteral("/root/Archiv/escape.xml")));
    ASSERT_EQ(a.taken().size(), 1u);
    ASSERT_EQ(b.taken().size(), 1u);
    EXPECT_EQ(route_of(*a.taken()[0]), (std::vector<QString>{QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(b.taken()[0]->prev_queue, QStringLiteral("B"));
    // Code 5 and prev_queue B come through the load together, unlike a session deferred with code
    // 2.
    EXPECT_EQ(b.taken()[0]->return_code, 5);
    // The missing FSI is passed over with the load's message.
    EXPECT_TRUE(logged(log, "Исключение при попытке добавить сеанс в архив. Объект: "));
    EXPECT_TRUE(logged(log, "missing.xml"));
    EXPECT_TRUE(logged(log, "Некорректное имя ФСИ"));
    EXPECT_TRUE(logged(log, "В архиве осталось сеансов от предыдущей сессии: 10"));
    // Of the 10 entries announced just "good" and "returned" are resumed, one in each queue;
    // stat_added below must agree with this number.
    EXPECT_TRUE(logged(log, "В архив загружено сеансов от предыдущей сессии: 2"));
    EXPECT_FALSE(QFileInfo::exists(archiv_xml()));
    EXPECT_EQ(keeper->stat_added.load(), 2u);
}

// A stop during the load: the keeper is still built, the file stays until the stop's
// save, which lists the resumed sessions at their new places and the entries not yet
// resumed at their old ones; the next start resumes every one of them.
TEST_F(archiv_xml_test, a_stop_during_the_load_loses_no_session)
{
    for (const char* name : {"s1", "s2"}) {
        write_file(slot(3) + QString::fromUtf8(name) + QStringLiteral(".xml"),
                   file_fsi(QString::fromUtf8(name) + QStringLiteral(".bin")));
        write_file(slot(3) + QString::fromUtf8(name) + QStringLiteral(".bin"), "fffff");
    }
    write_file(slot(5) + QStringLiteral("s3.xml"), file_fsi(QStringLiteral("s3.bin")));
    write_file(slot(5) + QStringLiteral("s3.bin"), "fffff");
    const QByteArray text =
        "<?xml version=\"1.0\"?><Archiv><SubArchiv NickName=\"00003\">"
        "<FSIObject fsiname=\"s1.xml\" prty=\"0\" prev_queue=\"\"><next_queue name=\"A\"/></FSIObject>"
        "<FSIObject fsiname=\"s2.xml\" prty=\"0\" prev_queue=\"A\"><next_queue name=\"A\"/>"
        "<next_queue name=\"B\"/></FSIObject></SubArchiv>"
        "<SubArchiv NickName=\"00005\"><FSIObject fsiname=\"s3.xml\" prty=\"0\" prev_queue=\"\">"
        "<next_queue name=\"B\"/></FSIObject></SubArchiv></Archiv>";
    write_file(archiv_xml(), text);
    // The flag is raised as s1 enters queue A. s1 is the first entry, so the load is interrupted
    // with s2 and s3 still waiting in the file.
    a.on_enter = [this] { stopping = true; };
    ASSERT_NO_THROW(make_keeper());
    // The old text stays byte for byte, even though s1 has already been resumed. Until the stop
    // saves a new list, this is the record of s2 and s3.
    EXPECT_EQ(session_files::read_all(archiv_xml()), text);
    ASSERT_EQ(a.taken().size(), 1u);
    EXPECT_TRUE(b.taken().empty());
    const seans_::seans_ptr s1 = a.taken()[0];
    EXPECT_TRUE(QFileInfo::exists(s1->get_fsi_path()));

    // The queue closes and gives its session back; the stop writes Archiv.xml.
    keeper->put_unprocessed(s1);
    // The new list has two sources: s1, which was given back, and the entries that the interrupted
    // load did not reach.
    keeper->stop();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(QFile::encodeName(archiv_xml()).constData()));
    std::map<std::string, std::vector<std::string>> routes;
    for (const pugi::xml_node& sub : doc.child("Archiv").children("SubArchiv"))
        for (const pugi::xml_node& e : sub.children("FSIObject")) {
            // The path is built from the NickName and fsiname of the entry, so the check proves
            // that the list names the place where the file really lies.
            const QString fsi = root + QStringLiteral("/Archiv/") +
                                QString::fromUtf8(sub.attribute("NickName").value()) +
                                QLatin1Char('/') + QString::fromUtf8(e.attribute("fsiname").value());
            EXPECT_TRUE(QFileInfo::exists(fsi)) << fsi.toStdString();
            // The map would hide a session listed twice by overwriting its route, so a repeated
            // name is caught before the assignment.
            EXPECT_EQ(routes.count(e.attribute("fsiname").value()), 0u);
            routes[e.attribute("fsiname").value()] = route_of(e);
        }
    // s2 keeps both queues, A and B, although it was never resumed: its route is carried over from
    // the old file.
    EXPECT_EQ(routes, (std::map<std::string, std::vector<std::string>>{
                          {"s1.xml", {"A"}}, {"s2.xml", {"A", "B"}}, {"s3.xml", {"B"}}}));
    keeper.reset();

    // Each session lies once in the archive and nowhere else.
    const conservation::census found = conservation::take_census(
        {{conservation::archive_place, (root + QStringLiteral("/Archiv")).toStdString()},
         {"errors", (tmp.path() + QStringLiteral("/errors")).toStdString()}});
    const auto faults = conservation::check(found, {"s1", "s2", "s3"}, {}, {}, root.toStdString());
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);

    // The hook must go as well as the flag; otherwise the first session to enter A would interrupt
    // this load too.
    a.on_enter = nullptr;
    stopping = false;
    make_keeper();
    // Queue A counts across both starts: s1 from the interrupted one, then s1 and s2 from this
    // one. B received s3 once.
    EXPECT_EQ(a.taken().size(), 3u);
    EXPECT_EQ(b.taken().size(), 1u);
    EXPECT_FALSE(QFileInfo::exists(archiv_xml()));
}

// A stop after the last entry: Archiv.xml is rewritten from what the queues give back,
// and removed when they give back nothing.
TEST_F(archiv_xml_test, a_stop_after_the_last_entry_rewrites_or_removes_the_file)
{
    for (const bool give_back : {true, false}) {
        SCOPED_TRACE(give_back);
        write_file(slot(3) + QStringLiteral("s1.xml"), file_fsi(QStringLiteral("s1.bin")));
        write_file(slot(3) + QStringLiteral("s1.bin"), "fffff");
        write_file(archiv_xml(),
                   "<?xml version=\"1.0\"?><Archiv><SubArchiv NickName=\"00003\">"
                   "<FSIObject fsiname=\"s1.xml\" prty=\"0\" prev_queue=\"\">"
                   "<next_queue name=\"A\"/></FSIObject></SubArchiv></Archiv>");
        // Lowered again for the second pass, since the hook raised it during the first.
        stopping = false;
        a.on_enter = [this] { stopping = true; };
        make_keeper();
        ASSERT_FALSE(a.taken().empty());
        // The queue still holds the session of the first pass, so the newest one is at the back.
        const seans_::seans_ptr s1 = a.taken().back();
        if (give_back)
            keeper->put_unprocessed(s1);
        keeper->stop();
        const std::set<std::string> listed = conservation::archiv_xml_sessions(root.toStdString());
        EXPECT_EQ(listed, give_back ? std::set<std::string>{"s1"} : std::set<std::string>{});
        // With nothing given back the file must be gone; the old list would make the next start
        // resume a session that the queue has kept.
        EXPECT_EQ(QFileInfo::exists(archiv_xml()), give_back);
        keeper.reset();
        // Clears the archive and what lies beside it, so the second pass does not find the files
        // of the first.
        QDir(root).removeRecursively();
    }
}

// ---- the file itself ----

TEST_F(archiv_xml_test, an_empty_save_or_a_failed_write_leaves_the_old_file)
{
    write_file(archiv_xml(), "old");
    auto k = make_keeper();  // "old" cannot be parsed: it is put aside
    EXPECT_FALSE(QFileInfo::exists(archiv_xml()));
    // The unreadable content is kept under another name instead of being lost.
    EXPECT_EQ(session_files::read_all(archiv_xml() + QStringLiteral(".bad")), "old");
    EXPECT_TRUE(logged(texts(), "не может быть загружен"));

    // Written after the load is over, so the stop finds a file that it did not leave there itself.
    // With no session to save it must not touch it.
    write_file(archiv_xml(), "older");
    k->stop();
    EXPECT_EQ(session_files::read_all(archiv_xml()), "older");
    keeper.reset();

    // A second unreadable file does not replace the first one put aside.
    k = make_keeper();
    // Numbering starts when the plain .bad name is taken: "old" stays in .bad and "older" goes to
    // .bad.1.
    EXPECT_EQ(session_files::read_all(archiv_xml() + QStringLiteral(".bad")), "old");
    EXPECT_EQ(session_files::read_all(archiv_xml() + QStringLiteral(".bad.1")), "older");

    // The write fails: the temporary file's name is taken by a directory.
    write_file(archiv_xml(), "keep me");
    // A directory cannot be opened for writing as a file, so the save fails before it gets to
    // replace Archiv.xml.
    QDir().mkpath(archiv_xml() + QStringLiteral(".tmp"));
    k->put_unprocessed(file_session(0, QStringLiteral("f1"), {&a}));
    k->put_unprocessed(file_session(0, QStringLiteral("f2"), {&b}));
    texts();
    k->stop();
    const std::vector<QString> log = texts();
    EXPECT_EQ(session_files::read_all(archiv_xml()), "keep me");
    EXPECT_TRUE(logged(log, "Ошибка записи файла информации о необработанных сеансах"));
    EXPECT_TRUE(logged(log, "Не сохранено сеансов: 2"));
    // The message that promises continued processing must not appear when nothing was saved.
    EXPECT_FALSE(logged(log, "Их обработка будет продолжена"));
}

// ---- writing memory sessions ----

TEST_F(archiv_xml_test, memory_sessions_that_cannot_be_written_fail)
{
    auto k = make_keeper();
    struct failure_case {
        const char* name;
        std::function<void(seans_as_memory&)> spoil;
        const char* message;
        // Documents are written before the FSI, so a failure at a later step can leave the first
        // document behind.
        const char* written;  // a file that stays written, or nullptr
    };
    // The first two cases fail after a document has been written, the other three before. In the
    // first, mem_m.bin is on disk by the time the empty second buffer is met.
    const std::vector<failure_case> cases = {
        {"document entry without a buffer",
         [](seans_as_memory& m) { m.doc_bufs[1].reset(); }, "нет буфера", "mem_m.bin"},
        {"size differs from the FSI",
         [](seans_as_memory& m) {
             // The replacement FSI has uie "bad" and size 6, against 5 in the DOC entry. File
             // names come from the FSI, which is why bad_m.bin is the file left behind, and the
             // sizes are compared after it is written.
             const QByteArray fsi = memory_fsi(QStringLiteral("bad"), "6");
             m.fsi_doc->load_buffer(fsi.constData(), std::size_t(fsi.size()));
         },
         "Размер в ФСИ: 6. Размер в структуре описания: 5", "bad_m.bin"},
        {"no uie",
         [](seans_as_memory& m) { m.fsi_doc->document_element().remove_attribute("uie"); },
         "не найден атрибут IE/@uie", nullptr},
        {"more documents than entries", [](seans_as_memory& m) { m.doc_array_size = 1; },
         "Несоответствие количества документов", nullptr},
        {"a file of that name exists",
         [this](seans_as_memory&) { write_file(slot(2) + QStringLiteral("mem_m.bin"), "other"); },
         "файл уже существует", nullptr},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left by the previous case would make this one fail with "file already exists"
        // instead of its own message.
        QDir(slot(2)).removeRecursively();
        auto m = memory_session(2, QStringLiteral("mem"), {&a});
        // Must follow the clearing of the slot, because the last case puts its conflicting file
        // there.
        c.spoil(*m);
        texts();
        QString fsi_name;
        // The five failures share the result 4, so the logged message is what tells them apart.
        EXPECT_EQ(k->move_to_archive_dir(m, slot(2), fsi_name), 4);
        EXPECT_TRUE(logged(texts(), c.message));
        // Without an FSI the slot holds no session that could be mistaken for a complete one.
        EXPECT_FALSE(QFileInfo::exists(slot(2) + QStringLiteral("mem.xml")));
        if (c.written) {
            EXPECT_TRUE(QFileInfo::exists(slot(2) + QString::fromUtf8(c.written)));
        }
    }
    // The same session whole is written.
    QDir(slot(2)).removeRecursively();
    auto m = memory_session(2, QStringLiteral("mem"), {&a});
    QString fsi_name;
    EXPECT_EQ(k->move_to_archive_dir(m, slot(2), fsi_name), 0);
    EXPECT_EQ(fsi_name, QStringLiteral("mem.xml"));
    // mem_p.bin already lay in the slot and keeps its name; the FSI and the content document are
    // the new files.
    EXPECT_EQ(session_files::file_names_under(slot(2)), (std::set<QString>{QStringLiteral("mem.xml"),
                                                       QStringLiteral("mem_m.bin"),
                                                       QStringLiteral("mem_p.bin")}));
}

// Archiv.xml lists the files of memory sessions only once they are on disk: the
// archive's filesystem is synced after they are written and before Archiv.xml is.
TEST_F(archiv_xml_test, written_memory_sessions_are_synced_before_the_file_that_lists_them)
{
    auto k = make_keeper();
    k->put_unprocessed(memory_session(2, QStringLiteral("mem"), {&a}));
    // Recording begins after the session is set up, so the files written by memory_session() do
    // not mix with the calls of the stop.
    platform::record_file_calls(true);
    k->stop();
    const std::vector<platform::file_call> calls = platform::recorded_file_calls();
    platform::record_file_calls(false);
    // Gives the position of the first call of this kind whose path ends in suffix, or -1. The
    // suffix "/Archiv" finds the sync of the archive folder but matches neither
    // "/Archiv/00002/mem.xml" nor "/Archiv.xml.tmp".
    const auto first = [&](platform::file_op op, const std::string& suffix) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string& p = calls[i].path;
            // The length is tested first because the subtraction below is unsigned and would wrap
            // for a path shorter than the suffix.
            if (calls[i].op == op && p.size() >= suffix.size() &&
                p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
                return int(i);
        }
        return -1;
    };
    const int buffer = first(platform::file_op::create, "/Archiv/00002/mem_m.bin");
    const int fsi = first(platform::file_op::create, "/Archiv/00002/mem.xml");
    const int synced = first(platform::file_op::sync, "/Archiv");
    const int listed = first(platform::file_op::create, "/Archiv.xml.tmp");
    // A call that was not found gives -1 and would satisfy the comparisons below by accident.
    // synced needs no such check: at -1 it fails against buffer, which is at least 0.
    ASSERT_GE(buffer, 0);
    ASSERT_GE(fsi, 0);
    ASSERT_GE(listed, 0);
    EXPECT_GT(synced, buffer);
    EXPECT_GT(synced, fsi);
    // The order matters for a power loss: a list that reached the disk before the files it names
    // would point to sessions that are not there.
    EXPECT_LT(synced, listed);
    // Shows that the session was really listed, so the order checked above concerns a list that
    // depends on the synced files.
    EXPECT_TRUE(session_files::read_all(archiv_xml()).contains("fsiname=\"mem.xml\""));
}

}  // namespace
