// The archive with real directories, real error directories and a stand-in queue.
#include "sessions/seans_keeper.h"

#include "core/error_dirs.h"
#include "platform/clock.h"
#include "sessions/dir_keeper.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "support/archive_fixture.h"
#include "support/file_faults.h"
#include "support/session_files.h"
#include "support/stand_in_queue.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using seans_keeper_::seans_keeper;
using namespace seans_as_memory_;

namespace {

using session_files::write_file;
using waiting::wait_until;

// Captures what the stop would write into Archiv.xml.
class observed_keeper : public seans_keeper {
public:
    using seans_keeper::seans_keeper;
    std::list<seans_::seans_ptr> saved;
    bool save_called = false;

protected:
    bool save_archive() override
    {
        save_called = true;
        saved = unprocessed();
        return true;
    }
};

// An FSI with two external documents in either dialect.
QByteArray fsi_text(bool vorstin, const QString& a, const QString& b)
{
    const QString ie = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><IE uie=\"u\"><content_IE>"
        "<document doc_id=\"1\"><body size=\"5\" external=\"1\" %1/></document>"
        "<document doc_id=\"2\"><body size=\"5\" external=\"1\" %2/></document>"
        "</content_IE></IE>");
    const QString vo = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ie uie=\"u\"><pasp><svc/></pasp><cont>"
        "<doc id=\"1\"><body s=\"5\" ext=\"1\" %1/></doc>"
        "<doc id=\"2\"><body s=\"5\" ext=\"1\" %2/></doc></cont></ie>");
    const QString attr = vorstin ? QStringLiteral("fn=\"%1\"") : QStringLiteral("filename=\"%1\"");
    const QString first = a.isEmpty() ? QString() : attr.arg(a);
    const QString second = b.isEmpty() ? QString() : attr.arg(b);
    return (vorstin ? vo : ie).arg(first, second).toUtf8();
}

class keeper_test : public archive_fixture {
protected:
    void SetUp() override
    {
        archive_fixture::SetUp();
        queue.on_enter = [this] { ++queue.input_size; };  // the archive's trim reads it
    }

    template <typename K = seans_keeper>
    std::shared_ptr<K> make_keeper(const QString& rootdir)
    {
        return start_keeper<K>({queue.entry()}, rootdir);
    }

    stand_in_queue queue{QStringLiteral("q1")};
};

// ---- intake table ----

enum class place { slot, next_slot, input, integrity, copy, xml };

struct intake_case {
    const char* name;
    QString doc_a;
    QString doc_b;
    // in: the input folder; slot: the archive's first slot folder
    std::function<void(const QString& in, const QString& slot)> prepare;
    place sync_place;
    place async_place;
    std::vector<platform::file_fault> faults = {};  // failing file calls during the intake
    int failed = 0;                                  // calls they fail
};

QString place_dir(place p, const std::function<QString(const char*)>& error_dir)
{
    switch (p) {
    case place::integrity:
        return error_dir("E_Integrity");
    case place::copy:
        return error_dir("E_Copy");
    case place::xml:
        return error_dir("E_XML");
    default:
        return QString();
    }
}

TEST_F(keeper_test, intake_table_sync_and_async_both_dialects)
{
    const QString a = QStringLiteral("a.bin");
    const QString b = QStringLiteral("вложение/b.bin");
    const std::vector<intake_case> cases = {
        {"all present", a, b, nullptr, place::slot, place::slot},
        {"second document missing", a, b,
         [](const QString& in, const QString&) { QFile::remove(in + QStringLiteral("вложение/b.bin")); },
         place::integrity, place::integrity},
        {"no file name", a, QString(), nullptr, place::xml, place::xml},
        {"traversal name", a, QStringLiteral("../outside.bin"), nullptr, place::xml, place::xml},
        // A producer that reuses names while the first session waits: the next slot.
        {"destination exists", a, b,
         [](const QString&, const QString& slot) {
             write_file(slot + QStringLiteral("вложение/b.bin"), "other session");
         },
         place::next_slot, place::next_slot},
        {"destination folder missing", a, b,
         [](const QString&, const QString& slot) { QDir(slot).removeRecursively(); }, place::slot,
         place::slot},
        {"FSI cannot be parsed", a, b,
         [](const QString& in, const QString&) { write_file(in + QStringLiteral("s.xml"), "<IE><broken"); },
         place::input, place::xml},
        {"source removal fails after a copy to another filesystem", a, b, nullptr, place::copy,
         place::copy,
         {{platform::file_op::rename, "", 1, EXDEV, 2},
          {platform::file_op::remove, "/b.bin", 1, EACCES, 1}},
         3},
    };
    const auto error_dir_of = [this](const char* n) { return error_dir(n); };
    int run = 0;
    for (const bool vorstin : {false, true}) {
        for (const bool sync : {true, false}) {
            for (const intake_case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (vorstin ? " VORSTIN" : " IE") +
                             (sync ? " sync" : " async"));
                ++run;
                const QString rootdir = root + QString::number(run);
                const QString in = tmp.path() + QStringLiteral("/in%1/").arg(run);
                write_file(in + QStringLiteral("s.xml"), fsi_text(vorstin, c.doc_a, c.doc_b));
                write_file(in + a, "aaaaa");
                write_file(in + b, "bbbbb");
                write_file(tmp.path() + QStringLiteral("/in%1/../outside.bin").arg(run), "outside");
                for (const char* n : process_as_queue_::fixed_error_dir_names)
                    QDir(error_dir(n)).removeRecursively();
                for (const char* n : process_as_queue_::fixed_error_dir_names)
                    QDir().mkpath(error_dir(n));

                auto k = make_keeper(rootdir);
                auto dirs = k->archive_dir();
                const QString slot = slot_folder(rootdir, 0);
                QDir().mkpath(slot);
                if (c.prepare)
                    c.prepare(in, slot);
                const std::set<QString> slot_before = session_files::file_names_under(slot);
                const std::size_t received_before = queue.taken().size();

                bool result = false;
                scoped_file_faults faults(c.faults);
                if (sync) {
                    result = k->add_seans_sync(in + QStringLiteral("s.xml"), QStringLiteral("prev"),
                                               &queue);
                } else {
                    seans_::seans_file_info info;
                    info.fsi_path = (in + QStringLiteral("s.xml")).toStdString();
                    info.queue = &queue;
                    k->add_seans(std::make_shared<seans_as_file_::seans_as_file>(info));
                    EXPECT_TRUE(wait_until([&] { return k->stat_in_input.load() == 0; }));
                }
                k->stop();
                EXPECT_EQ(faults.failed(), c.failed);
                platform::clear_file_faults();

                const place expected = sync ? c.sync_place : c.async_place;
                const std::vector<seans_::seans_ptr> got = queue.taken();
                EXPECT_EQ(k->stat_added.load(), 1u);
                if (sync) {
                    EXPECT_EQ(result, expected == place::slot || expected == place::next_slot);
                }
                EXPECT_EQ(session_files::read_all(tmp.path() + QStringLiteral("/outside.bin")), "outside");
                const std::int32_t used = dirs->get_records().at(0).used;
                if (expected == place::next_slot) {
                    ASSERT_EQ(got.size(), received_before + 1);
                    const seans_::seans_ptr& s = got.back();
                    const QString next = slot_folder(rootdir, 1);
                    EXPECT_EQ(s->get_fsi_path(), next + QStringLiteral("s.xml"));
                    EXPECT_EQ(s->subdir, 1);
                    EXPECT_EQ(used, 0);
                    EXPECT_EQ(dirs->get_records().at(1).used, 1);
                    EXPECT_EQ(session_files::file_names_under(slot), slot_before);
                    EXPECT_EQ(session_files::file_names_under(next),
                              (std::set<QString>{QStringLiteral("s.xml"), a, b}));
                    EXPECT_TRUE(session_files::file_names_under(in).empty());
                } else if (expected == place::slot) {
                    ASSERT_EQ(got.size(), received_before + 1);
                    const seans_::seans_ptr& s = got.back();
                    EXPECT_EQ(s->get_fsi_path(), slot + QStringLiteral("s.xml"));
                    EXPECT_EQ(s->subdir, 0);
                    EXPECT_EQ(used, 1);
                    EXPECT_EQ(session_files::file_names_under(slot),
                              (std::set<QString>{QStringLiteral("s.xml"), a, b}));
                    EXPECT_TRUE(session_files::file_names_under(in).empty());
                } else {
                    EXPECT_EQ(got.size(), received_before);
                    EXPECT_EQ(used, 0);
                    EXPECT_EQ(session_files::file_names_under(slot), slot_before);
                    if (expected == place::input) {
                        EXPECT_TRUE(QFileInfo::exists(in + QStringLiteral("s.xml")));
                    } else {
                        const QString dir = place_dir(expected, error_dir_of);
                        EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("s.xml")))
                            << dir.toStdString();
                        EXPECT_FALSE(QFileInfo::exists(in + QStringLiteral("s.xml")));
                        // Nothing lost: every document is in the input or the error directory.
                        for (const QString& d : {a, b}) {
                            if (d == b && c.prepare && QByteArray(c.name) == "second document missing")
                                continue;
                            EXPECT_TRUE(QFileInfo::exists(in + d) || QFileInfo::exists(dir + d))
                                << d.toStdString();
                        }
                    }
                }
                keeper.reset();
            }
        }
    }
}

// ---- shaping ----

TEST_F(keeper_test, shaping_drops_new_sessions)
{
    auto k = make_keeper(root);
    k->shaping = 1;
    const QString in = tmp.path() + QStringLiteral("/in/");
    write_file(in + QStringLiteral("s.xml"), fsi_text(false, QStringLiteral("a.bin"), QStringLiteral("b.bin")));
    write_file(in + QStringLiteral("a.bin"), "aaaaa");
    write_file(in + QStringLiteral("b.bin"), "bbbbb");

    EXPECT_TRUE(k->add_seans_sync(in + QStringLiteral("s.xml"), QString(), &queue));
    EXPECT_EQ(k->stat_added.load(), 1u);
    EXPECT_EQ(k->stat_shaping_dropped.load(), 1u);
    EXPECT_TRUE(wait_until([&] { return session_files::file_names_under(in).empty(); }));
    EXPECT_TRUE(wait_until([&] { return k->stat_deleted.load() == 1; }));
    EXPECT_EQ(k->stat_in_delete.load(), 0u);

    seans_::seans_file_info info;
    info.fsi_path = (in + QStringLiteral("t.xml")).toStdString();
    info.queue = &queue;
    k->add_seans(std::make_shared<seans_as_file_::seans_as_file>(info));
    EXPECT_EQ(k->stat_added.load(), 1u);
    EXPECT_EQ(k->stat_in_input.load(), 0u);
    EXPECT_EQ(k->stat_shaping_dropped.load(), 2u);
    EXPECT_TRUE(queue.taken().empty());
}

TEST_F(keeper_test, a_dropped_session_removes_nothing_through_a_planted_link)
{
    auto k = make_keeper(root);
    k->shaping = 1;
    const QString in = tmp.path() + QStringLiteral("/in/");
    const QString victim = tmp.path() + QStringLiteral("/victim/");
    write_file(victim + QStringLiteral("b.bin"), "victim");
    QDir().mkpath(in);
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(),
                        QFile::encodeName(in + QStringLiteral("sub")).constData()),
              0);
    write_file(in + QStringLiteral("s.xml"),
               fsi_text(false, QStringLiteral("a.bin"), QStringLiteral("sub/b.bin")));
    write_file(in + QStringLiteral("a.bin"), "aaaaa");

    EXPECT_TRUE(k->add_seans_sync(in + QStringLiteral("s.xml"), QString(), &queue));
    EXPECT_TRUE(wait_until([&] { return k->stat_deleted.load() == 1; }));
    EXPECT_FALSE(QFileInfo::exists(in + QStringLiteral("a.bin")));
    EXPECT_FALSE(QFileInfo::exists(in + QStringLiteral("s.xml")));
    EXPECT_EQ(session_files::read_all(victim + QStringLiteral("b.bin")), "victim");
}

// ---- conservation ----

TEST_F(keeper_test, conservation_under_load)
{
    auto k = make_keeper(root);
    // The queue's consumer: every session that enters finishes at once.
    queue.before_enter = [this](const seans_::seans_ptr& s) {
        keeper->put_to_delete(s);
        return true;
    };
    constexpr int producers = 4;
    constexpr int per_producer = 40;
    std::set<QString> faulty;
    std::set<QString> good;
    std::vector<std::thread> threads;
    std::mutex names_lock;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            const QString in = tmp.path() + QStringLiteral("/load%1/").arg(p);
            for (int i = 0; i < per_producer; ++i) {
                const QString base = QStringLiteral("p%1_%2").arg(p).arg(i);
                const QString fsi = in + base + QStringLiteral(".xml");
                const bool bad = i % 5 == 0;
                write_file(fsi, fsi_text(p % 2 == 1, base + QStringLiteral("_a.bin"),
                                         base + QStringLiteral("_b.bin")));
                write_file(in + base + QStringLiteral("_a.bin"), "aaaaa");
                if (!bad)
                    write_file(in + base + QStringLiteral("_b.bin"), "bbbbb");
                {
                    std::lock_guard<std::mutex> guard(names_lock);
                    (bad ? faulty : good).insert(base + QStringLiteral(".xml"));
                }
                if (i % 2 == 0) {
                    k->add_seans_sync(fsi, QString(), &queue);
                } else {
                    seans_::seans_file_info info;
                    info.fsi_path = fsi.toStdString();
                    info.queue = &queue;
                    k->add_seans(std::make_shared<seans_as_file_::seans_as_file>(info));
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    ASSERT_TRUE(wait_until([&] { return k->stat_deleted.load() == good.size(); }, 60000));
    EXPECT_TRUE(wait_until([&] { return k->stat_in_input.load() == 0; }));

    // Every good session entered the queue exactly once and was deleted; every faulty
    // one lies in E_Integrity; nothing is left in the inputs or the archive.
    std::multiset<QString> entered;
    for (const seans_::seans_ptr& s : queue.taken())
        entered.insert(QFileInfo(s->get_fsi_path()).fileName());
    EXPECT_EQ(entered, std::multiset<QString>(good.begin(), good.end()));
    std::set<QString> diverted;
    for (const QString& f : session_files::file_names_under(error_dir("E_Integrity"))) {
        if (f.endsWith(QStringLiteral(".xml")))
            diverted.insert(f);
    }
    EXPECT_EQ(diverted, faulty);
    for (int p = 0; p < producers; ++p)
        EXPECT_TRUE(session_files::file_names_under(tmp.path() + QStringLiteral("/load%1/").arg(p)).empty());
    EXPECT_TRUE(session_files::file_names_under(root + QStringLiteral("/Archiv")).empty());
    for (const dir_keeper_::subdir_record& r : k->archive_dir()->get_records())
        EXPECT_EQ(r.used, 0) << r.path.toStdString();
    EXPECT_EQ(k->stat_added.load(), std::uint32_t(producers * per_producer));
    EXPECT_EQ(k->stat_to_delete.load(), good.size());
    EXPECT_EQ(k->stat_in_delete.load(), 0u);
    EXPECT_GT(k->avg_delete_time() + 1, 0u);
}

// ---- stop ----

TEST_F(keeper_test, stop_keeps_waiting_sessions_for_the_archive_file)
{
    auto k = make_keeper<observed_keeper>(root);
    std::mutex gate_lock;
    std::condition_variable gate;
    bool open = false;
    std::atomic<bool> blocked{false};
    // The first session holds the input thread inside its queue; the queue then closes.
    queue.before_enter = [&](const seans_::seans_ptr& s) {
        blocked = true;
        std::unique_lock<std::mutex> guard(gate_lock);
        gate.wait(guard, [&] { return open; });
        keeper->put_unprocessed(s);
        return false;
    };
    const QString in = tmp.path() + QStringLiteral("/in/");
    auto file_session = [&](const QString& base) {
        write_file(in + base + QStringLiteral(".xml"),
                   fsi_text(false, base + QStringLiteral("_a.bin"), base + QStringLiteral("_b.bin")));
        write_file(in + base + QStringLiteral("_a.bin"), "aaaaa");
        write_file(in + base + QStringLiteral("_b.bin"), "bbbbb");
        seans_::seans_file_info info;
        info.fsi_path = (in + base + QStringLiteral(".xml")).toStdString();
        info.queue = &queue;
        return std::make_shared<seans_as_file_::seans_as_file>(info);
    };
    auto memory_session = [&](std::uint32_t doc_flags) {
        const QByteArray fsi = QByteArray(
            "<?xml version=\"1.0\"?><ie uie=\"mem\"><pasp><svc/></pasp><cont>"
            "<doc id=\"1\"><body s=\"5\" ext=\"1\" fn=\"m.bin\"/></doc></cont></ie>");
        auto doc = std::make_shared<pugi::xml_document>();
        doc->load_buffer(fsi.constData(), static_cast<std::size_t>(fsi.size()));
        auto content = shared_buf_list->get("mmmmm", 5);
        std::vector<DOC> docs{DOC{doc_flags, 5, reinterpret_cast<std::uintptr_t>(content->data()), 0}};
        return std::make_shared<seans_as_memory>(
            doc, FF_TEXT | FF_PARSED, shared_buf_list->get(fsi.constData(), std::uint32_t(fsi.size())),
            1, docs, std::vector<mem_buf_list_::mem_buf_ptr>{content}, &queue);
    };

    k->add_seans(file_session(QStringLiteral("first")));
    ASSERT_TRUE(wait_until([&] { return blocked.load(); }));
    std::vector<seans_::seans_ptr> waiting{file_session(QStringLiteral("w1")),
                                           file_session(QStringLiteral("w2")),
                                           memory_session(DF_CONTENT)};
    for (const auto& s : waiting)
        k->add_seans(s);
    k->add_seans(memory_session(DF_IN_HANDLER));
    EXPECT_EQ(k->input_queue_size(), 4u);

    std::thread stopper([&] { k->stop(); });
    ASSERT_TRUE(wait_until([&] { return k->is_stopped(); }));
    {
        std::lock_guard<std::mutex> guard(gate_lock);
        open = true;
    }
    gate.notify_all();
    stopper.join();

    ASSERT_TRUE(k->save_called);
    std::vector<seans_::seans_ptr> saved(k->saved.begin(), k->saved.end());
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(QFileInfo(saved[0]->get_fsi_path()).fileName(), QStringLiteral("first.xml"));
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_EQ(saved[i + 1], waiting[i]);
        EXPECT_GE(saved[i + 1]->subdir, 0);
    }
    EXPECT_EQ(saved[1]->get_fsi_path(), slot_folder(root, 0) + QStringLiteral("w1.xml"));
    EXPECT_TRUE(QFileInfo::exists(slot_folder(root, 0) + QStringLiteral("w2_b.bin")));
    EXPECT_EQ(k->stat_in_input.load(), 0u);
    bool counted = false;
    for (const QString& t : texts())
        counted = counted || (t.contains(QStringLiteral("остал")) && t.endsWith(QStringLiteral(": 1")));
    EXPECT_TRUE(counted);

    // After the stop an offered session leaves no trace.
    const std::uint32_t added = k->stat_added.load();
    auto late = file_session(QStringLiteral("late"));
    texts();
    k->add_seans(late);
    EXPECT_FALSE(k->add_seans_sync(late->get_fsi_path(), QString(), &queue));
    EXPECT_EQ(k->stat_added.load(), added);
    EXPECT_EQ(k->stat_in_input.load(), 0u);
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(QFileInfo::exists(in + QStringLiteral("late.xml")));
    EXPECT_TRUE(QFileInfo::exists(in + QStringLiteral("late_a.bin")));
}

TEST_F(keeper_test, a_session_without_a_usable_route_goes_to_E_Separator)
{
    struct route_case {
        const char* name;
        bool empty_route;
        const char* message;
    };
    auto k = make_keeper(root);
    const QString separator = error_dir("E_Separator");
    int n = 0;
    for (const route_case& c : {route_case{"null queue", false, "Сеанс имеет очередь с нулевым адресом"},
                                route_case{"empty route", true, "Список очередей обработки сеанса пуст"}}) {
        SCOPED_TRACE(c.name);
        const QString base = QStringLiteral("r%1").arg(++n);
        const QString in = tmp.path() + QStringLiteral("/in/");
        write_file(in + base + QStringLiteral(".xml"),
                   fsi_text(false, base + QStringLiteral("_a.bin"), base + QStringLiteral("_b.bin")));
        write_file(in + base + QStringLiteral("_a.bin"), "aaaaa");
        write_file(in + base + QStringLiteral("_b.bin"), "bbbbb");
        seans_::seans_file_info info;
        info.fsi_path = (in + base + QStringLiteral(".xml")).toStdString();
        auto s = std::make_shared<seans_as_file_::seans_as_file>(info);
        if (c.empty_route)
            s->next_queues.clear();
        texts();
        k->add_seans(s);
        ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(separator + base + QStringLiteral(".xml")); }));
        ASSERT_TRUE(wait_until([&] { return k->archive_dir()->get_records().at(0).used == 0; }));
        EXPECT_TRUE(QFileInfo::exists(separator + base + QStringLiteral("_b.bin")));
        bool logged = false;
        for (const QString& t : texts())
            logged = logged || t.contains(QString::fromUtf8(c.message));
        EXPECT_TRUE(logged);
    }
    EXPECT_TRUE(session_files::file_names_under(root + QStringLiteral("/Archiv")).empty());
    EXPECT_TRUE(queue.taken().empty());
}

TEST_F(keeper_test, sessions_of_an_ended_handler_are_not_worked)
{
    auto k = make_keeper(root);
    // An ended handler: a child that has exited and is not reaped yet.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_until([&] {
        QFile st(QStringLiteral("/proc/%1/stat").arg(child));
        return st.open(QIODevice::ReadOnly) && st.readAll().contains(") Z ");
    }));
    address_map map;
    auto handler_session = [&] {
        FSI r;
        r.fsi_flags = FF_TEXT | FF_IN_HANDLER;
        r.fsi_id_len = 400;
        r.fsi_id = 0x7000;  // never readable: the handler is gone
        r.fsi_id_state = 0x7008;
        const QByteArray b = r.encode();
        return std::make_shared<seans_as_memory>(b.constData(), std::size_t(b.size()), child,
                                                 &queue, &map);
    };
    std::mutex gate_lock;
    std::condition_variable gate;
    bool open = false;
    std::atomic<bool> blocked{false};
    queue.before_enter = [&](const seans_::seans_ptr& s) {
        if (QFileInfo(s->get_fsi_path()).fileName() == QStringLiteral("blocker.xml")) {
            blocked = true;
            std::unique_lock<std::mutex> guard(gate_lock);
            gate.wait(guard, [&] { return open; });
        }
        return true;
    };
    const QString in = tmp.path() + QStringLiteral("/in/");
    auto file_session = [&](const QString& base) {
        write_file(in + base + QStringLiteral(".xml"),
                   fsi_text(false, base + QStringLiteral("_a.bin"), base + QStringLiteral("_b.bin")));
        write_file(in + base + QStringLiteral("_a.bin"), "aaaaa");
        write_file(in + base + QStringLiteral("_b.bin"), "bbbbb");
        seans_::seans_file_info info;
        info.fsi_path = (in + base + QStringLiteral(".xml")).toStdString();
        info.queue = &queue;
        return std::make_shared<seans_as_file_::seans_as_file>(info);
    };

    k->add_seans(file_session(QStringLiteral("blocker")));
    ASSERT_TRUE(wait_until([&] { return blocked.load(); }));
    for (int i = 0; i < 5; ++i)
        k->add_seans(handler_session());
    k->add_seans(file_session(QStringLiteral("after")));
    {
        std::lock_guard<std::mutex> guard(gate_lock);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(wait_until([&] { return queue.taken().size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return k->stat_in_input.load() == 0; }));

    // The first of the batch failed to load; the other two of its batch went to deletion
    // without work; the two at the front of the next batch were dropped.
    EXPECT_EQ(QFileInfo(queue.taken().back()->get_fsi_path()).fileName(), QStringLiteral("after.xml"));
    EXPECT_GE(k->stat_to_delete.load(), 2u);
    EXPECT_LE(k->stat_to_delete.load(), 3u);
    std::size_t load_failures = 0;
    for (const QString& t : texts())
        load_failures += t.startsWith(QStringLiteral("Исключение при попытке добавить в архив сеанс")) ? 1 : 0;
    EXPECT_EQ(load_failures, 1u);
    ::waitpid(child, nullptr, 0);
}

// The owner checks the stop once the keeper exists: the keeper is built, resumes
// nothing, and its own stop keeps Archiv.xml's entries.
TEST_F(keeper_test, a_stop_requested_before_the_construction_leaves_a_working_keeper)
{
    const QByteArray text = "<?xml version=\"1.0\"?><Archiv><SubArchiv NickName=\"00003\">"
                            "<FSIObject fsiname=\"s1.xml\" prty=\"0\" prev_queue=\"\">"
                            "<next_queue name=\"q1\"/></FSIObject></SubArchiv></Archiv>";
    write_file(root + QStringLiteral("/Archiv.xml"), text);
    stopping = true;
    std::shared_ptr<seans_keeper> k;
    ASSERT_NO_THROW(k = make_keeper(root));
    EXPECT_EQ(session_files::read_all(root + QStringLiteral("/Archiv.xml")), text);
    EXPECT_TRUE(queue.taken().empty());
    k->stop();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(QFile::encodeName(root + QStringLiteral("/Archiv.xml")).constData()));
    const pugi::xml_node entry = doc.child("Archiv").child("SubArchiv").child("FSIObject");
    EXPECT_STREQ(doc.child("Archiv").child("SubArchiv").attribute("NickName").value(), "00003");
    EXPECT_STREQ(entry.attribute("fsiname").value(), "s1.xml");
    EXPECT_STREQ(entry.child("next_queue").attribute("name").value(), "q1");
}

TEST(seans_keeper_rules, trim_thresholds_and_averages)
{
    struct trim_case {
        std::int64_t total;
        std::int64_t reference;
        bool trim;
    };
    for (const trim_case& c : {trim_case{114, 130, false}, trim_case{113, 130, true},
                               trim_case{99, 50, true}, trim_case{100, 100, false},
                               trim_case{1000, 2000, true}}) {
        EXPECT_EQ(seans_keeper::should_trim(c.total, c.reference), c.trim)
            << c.total << " of " << c.reference;
    }
}

}  // namespace
