// One failing file call at each step of the archive's move, the output copy, the
// Archiv.xml write and the library update: the error path is taken, and every file of
// a session is whole in exactly one place, nothing half-written beside it.
#include "core/queue_rule.h"
#include "io/output_seans_keeper.h"
#include "platform/clock.h"
#include "pipeline/handler_library_update.h"
#include "sessions/dir_keeper.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_keeper.h"
#include "support/archive_fixture.h"
#include "support/file_faults.h"
#include "support/session_files.h"
#include "support/stand_in_queue.h"
#include "support/taken_messages.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using platform::file_fault;
using platform::file_op;
using session_files::files_under;
using session_files::read_all;
using session_files::write_file;

namespace {

using file_map = std::map<QString, QByteArray>;

// Where each of the session's files lies under base: exactly once each, all in one
// folder, each whole. Returns that folder relative to base, or a description of the fault.
std::string one_place(const QString& base, const file_map& session)
{
    const file_map all = files_under(base);
    std::string folder;
    bool first = true;
    for (const auto& [name, bytes] : session) {
        std::vector<QString> found;
        for (const auto& [path, content] : all)
            if (path == name || path.endsWith(QLatin1Char('/') + name))
                found.push_back(path);
        if (found.size() != 1)
            return "fault: " + name.toStdString() + " found " + std::to_string(found.size()) + " times";
        if (all.at(found[0]) != bytes)
            return "fault: " + found[0].toStdString() + " is not whole";
        const std::string at = found[0].left(found[0].size() - name.size()).toStdString();
        if (!first && at != folder)
            return "fault: the session is split between " + folder + " and " + at;
        folder = at;
        first = false;
    }
    return folder;
}

// Files under base that belong to no session: partial copies, temporary files.
std::vector<QString> strays(const QString& base, const std::vector<file_map>& sessions)
{
    std::vector<QString> out;
    for (const auto& [path, content] : files_under(base)) {
        bool known = false;
        for (const file_map& s : sessions)
            for (const auto& [name, bytes] : s)
                known = known || path == name || path.endsWith(QLatin1Char('/') + name);
        if (!known)
            out.push_back(path);
    }
    return out;
}

QByteArray two_document_fsi()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><IE uie=\"s\"><content_IE>"
           "<document doc_id=\"1\"><body size=\"5\" external=\"1\" filename=\"a.bin\"/></document>"
           "<document doc_id=\"2\"><body size=\"5\" external=\"1\" filename=\"sub/b.bin\"/></document>"
           "</content_IE></IE>";
}

class file_faults : public archive_fixture {
protected:
    void SetUp() override
    {
        archive_fixture::SetUp();
        base = tmp.path() + QLatin1Char('/');
        session = {{"s.xml", two_document_fsi()}, {"a.bin", "aaaaa"}, {"sub/b.bin", "bbbbb"}};
    }

    std::shared_ptr<seans_keeper_::seans_keeper> make_keeper() { return start_keeper({queue.entry()}, root); }
    void write_session(const QString& folder, const file_map& files)
    {
        for (const auto& [name, bytes] : files)
            write_file(folder + name, bytes);
    }
    std::vector<QString> warnings()
    {
        std::vector<QString> all;
        for (const auto& [type, text] : taken_messages::take_all(messages))
            if (type == mt_warning || type == mt_error)
                all.push_back(text);
        return all;
    }

    QString base;
    stand_in_queue queue{QStringLiteral("q")};
    file_map session;
};

struct fault_row {
    const char* name;
    std::vector<file_fault> faults;
    const char* place;  // where the session ends, relative to the test's directory
    int failed;         // calls the faults fail; -1: at least one
};

// A fault that stays, as a full disk does: every retry fails too.
file_fault lasting(file_op op, const char* suffix, int error)
{
    return {op, suffix, 1, error, 1000};
}

void expect_failed(const scoped_file_faults& faults, int expected)
{
    if (expected < 0)
        EXPECT_GE(faults.failed(), 1);
    else
        EXPECT_EQ(faults.failed(), expected);
}

const file_fault across_filesystems{file_op::rename, "", 1, EXDEV, 3};
const file_fault without_the_flag{file_op::rename, "", 1, EINVAL, 3};

// ---- the archive's move ----

TEST_F(file_faults, archive_intake_moves_whole_sessions_or_sends_them_to_E_Copy)
{
    const char* slot_place = "root/Archiv/00000/";
    const char* copy_place = "errors/E_Copy/";
    const std::vector<fault_row> rows = {
        {"rename of the first document", {{file_op::rename, "/a.bin", 1, EIO, 1}}, copy_place, 1},
        {"rename of the second document", {{file_op::rename, "/b.bin", 1, EIO, 1}}, copy_place, 1},
        {"rename of the FSI", {{file_op::rename, "/s.xml", 1, ENOSPC, 1}}, copy_place, 1},
        {"another filesystem: copied", {across_filesystems}, slot_place, 3},
        {"another filesystem: source cannot be opened",
         {across_filesystems, {file_op::open, "/b.bin", 1, EACCES, 1}}, copy_place, 4},
        {"another filesystem: target cannot be created",
         {across_filesystems, {file_op::create, "/b.bin", 1, ENOSPC, 1}}, copy_place, 4},
        {"another filesystem: source cannot be read",
         {across_filesystems, {file_op::read, "/b.bin", 1, EIO, 1}}, copy_place, 4},
        {"another filesystem: disk full", {across_filesystems, {file_op::write, "/b.bin", 1, ENOSPC, 1}},
         copy_place, 4},
        {"another filesystem: sync", {across_filesystems, {file_op::sync, "/s.xml", 1, EIO, 1}},
         copy_place, 4},
        {"another filesystem: source cannot be removed",
         {across_filesystems, {file_op::remove, "/b.bin", 1, EACCES, 1}}, copy_place, 4},
        {"no rename flag: linked", {without_the_flag}, slot_place, 3},
        {"no rename flag, no links: copied",
         {without_the_flag, {file_op::link, "", 1, EPERM, 3}}, slot_place, 6},
        {"no rename flag: source cannot be removed",
         {without_the_flag, {file_op::remove, "/b.bin", 1, EACCES, 1}}, copy_place, 4},
    };
    int run = 0;
    for (const fault_row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        QDir().mkpath(base);
        const QString in = base + QStringLiteral("in/");
        write_session(in, session);
        auto k = make_keeper();
        const std::size_t taken_before = queue.count();
        warnings();
        bool result = false;
        {
            scoped_file_faults faults(r.faults);
            result = k->add_seans_sync(in + QStringLiteral("s.xml"), QStringLiteral("prev"), &queue);
            EXPECT_EQ(faults.failed(), r.failed);
        }
        k->stop();
        const bool to_slot = std::string(r.place) == slot_place;
        EXPECT_EQ(result, to_slot);
        EXPECT_EQ(queue.count(), taken_before + (to_slot ? 1 : 0));
        const std::string place = one_place(base, session);
        EXPECT_EQ(place.rfind(r.place, 0), 0u) << place;
        EXPECT_EQ(strays(base, {session}), std::vector<QString>{});
        if (!to_slot) {
            EXPECT_TRUE(logged(warnings(), "Ошибка при"));
        }
        keeper.reset();
        ++run;
    }
    EXPECT_EQ(run, int(rows.size()));
}

// ---- the output copy ----

TEST_F(file_faults, a_failed_output_copy_fails_the_put_and_leaves_no_partial_file)
{
    const QString src = base + QStringLiteral("src/");
    const QString out = base + QStringLiteral("out/");
    // place: the file that is not written
    const std::vector<fault_row> rows = {
        {"document cannot be opened", {lasting(file_op::open, "/sub/b.bin", EACCES)}, "sub/b.bin", -1},
        {"target cannot be created", {lasting(file_op::create, "out/sub/b.bin", ENOSPC)}, "sub/b.bin", -1},
        {"document cannot be read", {lasting(file_op::read, "/sub/b.bin", EIO)}, "sub/b.bin", -1},
        {"disk full", {lasting(file_op::write, "out/sub/b.bin", ENOSPC)}, "sub/b.bin", -1},
        {"disk full on the FSI", {lasting(file_op::write, "out/s.xml", ENOSPC)}, "s.xml", -1},
    };
    for (const fault_row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        write_session(src, session);
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = out;
        o.name = QStringLiteral("out");
        output_seans_keeper_::output_seans_keeper k(messages, std::move(o));
        process_as_queue_::queue_rule_options ro;
        ro.name = QStringLiteral("all");
        ro.xpath = ro.xpath_vorstin = QStringLiteral("/IE/content_IE/document/@doc_id");
        ro.output_type = 1;
        ro.directory = QStringLiteral("out");
        const process_as_queue_::queue_rule rule(std::move(ro));
        auto s = std::make_shared<seans_as_file_::seans_as_file>(src + QStringLiteral("s.xml"), -1,
                                                                 QString(), nullptr);
        s->load();
        pugi::xpath_node_set nodes = s->get_fsi_doc()->select_nodes(rule.xpath_8.c_str());
        warnings();
        {
            scoped_file_faults faults(r.faults);
            EXPECT_EQ(k.put(s, rule, nodes), 4);
            expect_failed(faults, r.failed);
        }
        EXPECT_EQ(s->error_flags.load(), std::uint32_t(seans_::EF_COPY));
        EXPECT_TRUE(logged(warnings(), "Ошибка при копировании файла"));
        // The put copies: the session stays whole where it was, for its error directory.
        EXPECT_EQ(one_place(src, session), "");
        // What was written is whole; the failed file is not there.
        const file_map written = files_under(out);
        EXPECT_EQ(written.count(QString::fromUtf8(r.place)), 0u);
        for (const auto& [name, bytes] : written)
            EXPECT_EQ(bytes, session.at(name)) << name.toStdString();
    }
}

TEST_F(file_faults, a_copy_that_fails_leaves_an_existing_target_as_it_was)
{
    const QString src = base + QStringLiteral("src/");
    const QString out = base + QStringLiteral("out/");
    output_seans_keeper_::output_seans_keeper_options o;
    o.path = out;
    o.name = QStringLiteral("out");
    output_seans_keeper_::output_seans_keeper k(messages, std::move(o));
    struct row {
        const char* name;
        bool source;
        std::vector<file_fault> faults;
    };
    const std::vector<row> rows = {
        {"no source", false, {}},
        {"source cannot be opened", true, {lasting(file_op::open, "src/c.bin", EACCES)}},
        {"disk full", true, {lasting(file_op::write, "out/c.bin", ENOSPC)}},
        {"rename over the target", true, {lasting(file_op::rename, "out/c.bin", EIO)}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        write_file(out + QStringLiteral("c.bin"), "delivered");
        if (r.source)
            write_file(src + QStringLiteral("c.bin"), "later");
        warnings();
        {
            scoped_file_faults faults(r.faults);
            EXPECT_FALSE(k.copy_file(src + QStringLiteral("c.bin"), out + QStringLiteral("c.bin")));
        }
        EXPECT_TRUE(logged(warnings(), "Ошибка при копировании файла"));
        EXPECT_EQ(files_under(out), (file_map{{"c.bin", "delivered"}}));
    }
    write_file(src + QStringLiteral("c.bin"), "later");
    EXPECT_TRUE(k.copy_file(src + QStringLiteral("c.bin"), out + QStringLiteral("c.bin")));
    EXPECT_EQ(files_under(out), (file_map{{"c.bin", "later"}}));

    // A buffer written over an existing file.
    for (const file_op op : {file_op::create, file_op::write, file_op::rename}) {
        SCOPED_TRACE(int(op));
        scoped_file_faults faults{lasting(op, "out/c.bin", ENOSPC)};
        EXPECT_FALSE(k.save_buffer(out + QStringLiteral("c.bin"), "buffer", 6, false));
        EXPECT_GE(faults.failed(), 1);
        EXPECT_TRUE(logged(warnings(), "Ошибка записи в файл"));
        EXPECT_EQ(files_under(out), (file_map{{"c.bin", "later"}}));
    }
    EXPECT_TRUE(k.save_buffer(out + QStringLiteral("c.bin"), "buffer", 6, false));
    EXPECT_EQ(files_under(out), (file_map{{"c.bin", "buffer"}}));
}

// A diversion is whole or not at all: a move that fails (a full disk across filesystems,
// a failed rename or sync) takes back what it had moved, and the session stays whole in
// its slot for another try.
TEST_F(file_faults, a_failed_diversion_leaves_the_whole_session_where_it_was)
{
    const QString slot_folder = base + QStringLiteral("slot/");
    const file_fault across = lasting(file_op::rename, "", EXDEV);
    struct row {
        const char* name;
        std::vector<file_fault> faults;
    };
    const std::vector<row> rows = {
        {"rename of the second document", {lasting(file_op::rename, "/b.bin", EIO)}},
        {"rename of the FSI", {lasting(file_op::rename, "/s.xml", ENOSPC)}},
        {"another filesystem: document cannot be opened", {across, lasting(file_op::open, "/b.bin", EACCES)}},
        {"another filesystem: target cannot be created", {across, lasting(file_op::create, "/b.bin", ENOSPC)}},
        {"another filesystem: document cannot be read", {across, lasting(file_op::read, "/b.bin", EIO)}},
        {"another filesystem: disk full", {across, lasting(file_op::write, "/b.bin", ENOSPC)}},
        {"another filesystem: disk full on the FSI", {across, lasting(file_op::write, "/s.xml", ENOSPC)}},
        {"another filesystem: sync", {across, lasting(file_op::sync, "/a.bin", EIO)}},
        {"folder sync", {lasting(file_op::sync, "errors/E_Copy", EIO)}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        write_session(slot_folder, session);
        auto& copy_dir = outputs[1];
        warnings();
        {
            scoped_file_faults faults(r.faults);
            EXPECT_EQ(copy_dir->push_seans(slot_folder + QStringLiteral("s.xml")),
                      process_as_queue_::output_kept);
            EXPECT_GE(faults.failed(), 1);
        }
        EXPECT_TRUE(logged(warnings(), "Сеанс не помещен в каталог"));
        EXPECT_EQ(one_place(base, session), "slot/");
        EXPECT_EQ(strays(base, {session}), std::vector<QString>{});
        // Space back: the next try moves all of it.
        EXPECT_EQ(copy_dir->push_seans(slot_folder + QStringLiteral("s.xml")), 0);
        EXPECT_EQ(one_place(base, session).rfind("errors/E_Copy/", 0), 0u);
    }
}

// Files of no session go into an error directory all together or not at all.
TEST_F(file_faults, files_of_no_session_move_all_together_or_stay)
{
    const QString slot_folder = base + QStringLiteral("slot/");
    const file_map loose = {{"a.bin", "aaaaa"}, {"sub/b.bin", "bbbbb"}};
    const std::vector<QString> names = {QStringLiteral("a.bin"), QStringLiteral("sub/b.bin")};
    const file_fault across = lasting(file_op::rename, "", EXDEV);
    const std::vector<std::vector<file_fault>> rows = {
        {lasting(file_op::rename, "/sub/b.bin", EIO)},
        {across, lasting(file_op::write, "/sub/b.bin", ENOSPC)},
    };
    auto& integrity = outputs[0];
    for (const std::vector<file_fault>& r : rows) {
        QDir(base).removeRecursively();
        write_session(slot_folder, loose);
        {
            scoped_file_faults faults(r);
            EXPECT_EQ(integrity->push_files(slot_folder, names), process_as_queue_::output_kept);
            EXPECT_GE(faults.failed(), 1);
        }
        EXPECT_EQ(one_place(base, loose), "slot/");
        EXPECT_EQ(strays(base, {loose}), std::vector<QString>{});
        EXPECT_EQ(integrity->push_files(slot_folder, names), 0);
        EXPECT_EQ(one_place(base, loose).rfind("errors/E_Integrity/", 0), 0u);
    }
}

// ---- deletion after delivery ----

// Calls of the file layer recorded for one test scope.
class recorded_calls {
public:
    recorded_calls() { platform::record_file_calls(true); }
    ~recorded_calls() { platform::record_file_calls(false); }
    recorded_calls(const recorded_calls&) = delete;
    recorded_calls& operator=(const recorded_calls&) = delete;

    // Position of the first call of op whose path ends with suffix; -1 when none.
    static int first(file_op op, const std::string& suffix)
    {
        const std::vector<platform::file_call> calls = platform::recorded_file_calls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string& p = calls[i].path;
            if (calls[i].op == op && p.size() >= suffix.size() &&
                p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
                return int(i);
        }
        return -1;
    }
};

bool wait_until(const std::function<bool()>& done)
{
    for (int i = 0; i < 2000 && !done(); ++i)
        platform::sleep_ms(5);
    return done();
}

// The output copies of a batch are on disk before the archive removes its own: they
// are synced first. A sync that fails keeps the archive copy.
TEST_F(file_faults, the_archive_removes_its_copy_only_after_the_output_copy_is_synced)
{
    const QString out = base + QStringLiteral("out/");
    for (const bool sync_fails : {false, true}) {
        SCOPED_TRACE(sync_fails ? "the sync fails" : "the sync is done");
        QDir(base).removeRecursively();
        auto k = make_keeper();
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = out;
        o.name = QStringLiteral("out");
        output_seans_keeper_::output_seans_keeper ok(messages, std::move(o));
        process_as_queue_::queue_rule_options ro;
        ro.name = QStringLiteral("all");
        ro.xpath = ro.xpath_vorstin = QStringLiteral("/IE/content_IE/document/@doc_id");
        ro.output_type = 1;
        ro.directory = QStringLiteral("out");
        const process_as_queue_::queue_rule rule(std::move(ro));
        write_session(slot(0), session);
        auto s = std::make_shared<seans_as_file_::seans_as_file>(slot(0) + QStringLiteral("s.xml"), 0,
                                                                 QString(), &queue);
        s->load();
        pugi::xpath_node_set nodes = s->get_fsi_doc()->select_nodes(rule.xpath_8.c_str());
        ASSERT_EQ(ok.put(s, rule, nodes), 0);
        warnings();
        {
            recorded_calls calls;
            scoped_file_faults faults;
            if (sync_fails)
                platform::add_file_fault(lasting(file_op::sync, "out/s.xml", EIO));
            k->put_to_delete(s);
            ASSERT_TRUE(wait_until([&] { return k->stat_deleted.load() == 1; }));
            const int synced = recorded_calls::first(file_op::sync, "out/s.xml");
            ASSERT_GE(synced, 0);
            const int removed = recorded_calls::first(file_op::remove, "/a.bin");  // only the archive removes
            if (sync_fails) {
                EXPECT_EQ(removed, -1);
            } else {
                ASSERT_GE(removed, 0);
                EXPECT_LT(synced, removed);
                EXPECT_LT(synced, recorded_calls::first(file_op::remove, "/s.xml"));
            }
        }
        k->stop();
        EXPECT_EQ(one_place(out, session), "");
        if (sync_fails) {
            EXPECT_TRUE(logged(warnings(), "Ошибка при сохранении на диск копий сеансов"));
            EXPECT_EQ(one_place(root, session), "Archiv/00000/");
        } else {
            EXPECT_EQ(files_under(root + QStringLiteral("/Archiv")), file_map{});
        }
        keeper.reset();
    }
}

// An intake from another filesystem: the copies of a batch of sessions are synced
// together, all before the first source is removed; a session whose copy cannot be synced
// or whose source cannot be removed goes to E_Copy whole, the others into their slot in
// their order.
TEST_F(file_faults, an_intake_across_filesystems_syncs_the_copies_of_a_batch_before_any_source_goes)
{
    const int count = 4;
    const auto session_of = [](int k) {
        const QByteArray n = QByteArray::number(k);
        return file_map{{"s" + n + ".xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><IE uie=\"s" + n +
                                               "\"><content_IE><document doc_id=\"1\"><body size=\"5\" "
                                               "external=\"1\" filename=\"a" + n +
                                               ".bin\"/></document><document doc_id=\"2\"><body size=\"5\" "
                                               "external=\"1\" filename=\"sub/b" + n +
                                               ".bin\"/></document></content_IE></IE>"},
                        {"a" + n + ".bin", "aaaaa"},
                        {"sub/b" + n + ".bin", "bbbbb"}};
    };
    struct row {
        const char* name;
        std::vector<file_fault> faults;
        int refused;  // the session sent to E_Copy, -1: none
    };
    const file_fault across = lasting(file_op::rename, "", EXDEV);
    const std::vector<row> rows = {
        {"all copied", {across}, -1},
        {"the copy of one session cannot be synced", {across, {file_op::sync, "/b2.bin", 1, EIO, 1}}, 2},
        {"the source of one session cannot be removed", {across, {file_op::remove, "in/sub/b1.bin", 1, EACCES, 1}}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        const QString in = base + QStringLiteral("in/");
        std::vector<file_map> sessions;
        std::vector<QString> paths;
        for (int k = 0; k < count; ++k) {
            sessions.push_back(session_of(k));
            write_session(in, sessions.back());
            paths.push_back(in + QStringLiteral("s%1.xml").arg(k));
        }
        auto k = make_keeper();
        const std::size_t taken_before = queue.count();
        warnings();
        std::vector<int> accepted(count, -1);
        std::vector<platform::file_call> calls;
        {
            recorded_calls recording;
            scoped_file_faults faults(r.faults);
            EXPECT_EQ(k->add_seans_batch(paths, QString(), &queue, nullptr,
                                         [&](std::size_t i, bool a) { accepted.at(i) = a ? 1 : 0; }),
                      std::size_t(count));
            calls = platform::recorded_file_calls();
        }
        k->stop();
        // Every sync of what lies in the archive comes before the first removal in the input.
        std::size_t first_removal = calls.size();
        for (std::size_t i = 0; i < calls.size() && first_removal == calls.size(); ++i)
            if (calls[i].op == file_op::remove && calls[i].path.find("/in/") != std::string::npos)
                first_removal = i;
        ASSERT_LT(first_removal, calls.size());
        int archive_syncs = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].op != file_op::sync || calls[i].path.find("/root/Archiv/") == std::string::npos)
                continue;
            ++archive_syncs;
            EXPECT_LT(i, first_removal) << calls[i].path;
        }
        if (r.refused < 0) {
            // One pass: each copy and each of the two folders once.
            EXPECT_EQ(archive_syncs, 3 * count + 2);
        }
        EXPECT_EQ(queue.count(), taken_before + count - (r.refused < 0 ? 0 : 1));
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(accepted[i], i == r.refused ? 0 : 1);
            const std::string place = one_place(base, sessions[i]);
            EXPECT_EQ(place.rfind(i == r.refused ? "errors/E_Copy/" : "root/Archiv/00000/", 0), 0u) << place;
        }
        EXPECT_EQ(strays(base, sessions), std::vector<QString>{});
        if (r.refused >= 0) {
            EXPECT_TRUE(logged(warnings(), "Ошибка при"));
        }
        keeper.reset();
    }
}

// A full disk through the seam: the output copy fails, the diversion into E_Copy fails,
// or both. A session whose diversion fails stays whole in its slot and is retried; once
// space is back every session is in exactly one place; a stop before that keeps it in
// Archiv.xml.
TEST_F(file_faults, a_full_disk_loses_no_session_and_delivers_each_once)
{
    const QString out = base + QStringLiteral("out/");
    // The first file of each put fails, so a failed put leaves nothing in out.
    const file_fault output_full = lasting(file_op::create, "out/a1.bin", ENOSPC);
    const file_fault output_full2 = lasting(file_op::create, "out/a2.bin", ENOSPC);
    const file_fault errors_full = lasting(file_op::rename, "E_Copy/s1.xml", ENOSPC);
    const file_fault errors_full2 = lasting(file_op::rename, "E_Copy/s2.xml", ENOSPC);
    struct row {
        const char* name;
        std::vector<file_fault> faults;
        const char* place;  // where both sessions end
        bool stop_while_full;
    };
    const std::vector<row> rows = {
        {"the output is full", {output_full, output_full2}, "errors/E_Copy/", false},
        {"the error directory is full", {errors_full, errors_full2}, "out/", false},
        {"both are full, then space returns", {output_full, output_full2, errors_full, errors_full2},
         "errors/E_Copy/", false},
        {"both are full until the stop", {output_full, output_full2, errors_full, errors_full2},
         "root/Archiv/", true},
    };
    process_as_queue_::queue_rule_options ro;
    ro.name = QStringLiteral("all");
    ro.xpath = ro.xpath_vorstin = QStringLiteral("/IE/content_IE/document/@doc_id");
    ro.output_type = 1;
    ro.directory = QStringLiteral("out");
    const process_as_queue_::queue_rule rule(std::move(ro));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        auto k = make_keeper();
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = out;
        o.name = QStringLiteral("out");
        output_seans_keeper_::output_seans_keeper ok(messages, std::move(o));
        std::vector<file_map> sessions;
        {
            scoped_file_faults faults(r.faults);
            for (int i = 1; i <= 2; ++i) {
                const QString n = QString::number(i);
                const QByteArray fsi = two_document_fsi()
                                           .replace("a.bin", "a" + n.toUtf8() + ".bin")
                                           .replace("sub/b.bin", "sub/b" + n.toUtf8() + ".bin");
                const file_map one = {{"s" + n + ".xml", fsi},
                                      {"a" + n + ".bin", "aaaaa"},
                                      {"sub/b" + n + ".bin", "bbbbb"}};
                sessions.push_back(one);
                write_session(slot(0), one);
                auto s = std::make_shared<seans_as_file_::seans_as_file>(
                    slot(0) + "s" + n + ".xml", 0, QString(), &queue);
                s->next_queues = {&queue};
                QString folder;
                ASSERT_EQ(k->archive_dir()->reserve(folder), 0);  // the session's slot
                s->load();
                pugi::xpath_node_set nodes = s->get_fsi_doc()->select_nodes(rule.xpath_8.c_str());
                // What the sorting thread does with a put's outcome.
                if (ok.put(s, rule, nodes) == 0)
                    k->put_to_delete(s);
                else
                    k->divert_or_keep(outputs[1], s, seans_keeper_::after_divert::release);
            }
            // Nothing needs diverting while the output has space.
            EXPECT_EQ(faults.failed() > 0, std::string(r.place) != "out/");
            if (r.stop_while_full) {
                EXPECT_EQ(k->held_diversions(), 2u);
                k->stop();
            }
        }
        if (!r.stop_while_full) {
            EXPECT_TRUE(wait_until([&] {
                return k->held_diversions() == 0 && k->stat_deleted.load() == k->stat_to_delete.load();
            }));
            k->stop();
        }
        for (const file_map& one : sessions) {
            const std::string place = one_place(base, one);
            EXPECT_EQ(place.rfind(r.place, 0), 0u) << place;
        }
        EXPECT_EQ(strays(base, sessions).size(), r.stop_while_full ? 1u : 0u);  // Archiv.xml
        if (r.stop_while_full) {
            const QByteArray listed = read_all(root + QStringLiteral("/Archiv.xml"));
            EXPECT_TRUE(listed.contains("fsiname=\"s1.xml\"")) << listed.constData();
            EXPECT_TRUE(listed.contains("fsiname=\"s2.xml\"")) << listed.constData();
        }
        keeper.reset();
    }
}

// Session n of the two-document form: sn.xml lists an.bin and sub/bn.bin.
file_map numbered_session(int n)
{
    const QByteArray k = QByteArray::number(n);
    const QByteArray fsi =
        two_document_fsi().replace("a.bin", "a" + k + ".bin").replace("sub/b.bin", "sub/b" + k + ".bin");
    return {{"s" + QString::number(n) + ".xml", fsi},
            {"a" + QString::number(n) + ".bin", "aaaaa"},
            {"sub/b" + QString::number(n) + ".bin", "bbbbb"}};
}

// A session that no queue takes (its first queue null, its route empty) goes into
// E_Separator. While that directory is full it keeps its slot and is tried again; a stop
// before space returns lists it in Archiv.xml, and the next start diverts it again.
TEST_F(file_faults, a_session_no_queue_takes_keeps_its_slot_until_e_separator_takes_it)
{
    struct row {
        const char* name;
        bool empty_route;
        bool stop_while_full;
    };
    const std::vector<row> rows = {
        {"null queue, space returns", false, false},
        {"empty route, space returns", true, false},
        {"null queue, full until the stop", false, true},
        {"empty route, full until the stop", true, true},
    };
    const file_map one = numbered_session(1);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        const QString in = base + QStringLiteral("in/");
        write_session(in, one);
        auto k = make_keeper();
        {
            scoped_file_faults faults{lasting(file_op::rename, "E_Separator/s1.xml", ENOSPC)};
            auto s = std::make_shared<seans_as_file_::seans_as_file>(in + QStringLiteral("s1.xml"), -1,
                                                                     QString(), nullptr);
            if (r.empty_route)
                s->next_queues.clear();
            k->add_seans(s);
            ASSERT_TRUE(wait_until([&] { return k->held_diversions() == 1; }));
            EXPECT_GE(faults.failed(), 1);
            EXPECT_EQ(one_place(base, one), "root/Archiv/00000/");
            EXPECT_EQ(k->archive_dir()->get_records()[0].used, 1);
            if (r.stop_while_full)
                k->stop();
        }
        if (r.stop_while_full) {
            const QByteArray listed = read_all(root + QStringLiteral("/Archiv.xml"));
            EXPECT_TRUE(listed.contains("fsiname=\"s1.xml\"")) << listed.constData();
            EXPECT_EQ(one_place(base, one), "root/Archiv/00000/");
            keeper.reset();
            k = make_keeper();  // space is back
        }
        EXPECT_TRUE(wait_until([&] { return k->held_diversions() == 0; }));
        EXPECT_EQ(one_place(base, one), "errors/E_Separator/");
        EXPECT_EQ(k->archive_dir()->get_records()[0].used, 0);
        k->stop();
        EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Archiv.xml")));
        EXPECT_EQ(queue.count(), 0u);
        keeper.reset();
    }
}

// Sessions of the last run that the start diverts: an Archiv.xml entry naming no
// configured queue (E_Separator), one without queue (E_FirstQueue), one whose document is
// missing (E_Integrity), and one that Archiv.xml does not list after an unclean end
// (E_FirstQueue). While their directories are full none is lost: each is held in its slot
// and tried again, a stop lists it in Archiv.xml, and once space is back each lies in its
// directory exactly once.
TEST_F(file_faults, sessions_the_start_diverts_stay_in_the_archive_while_their_directory_is_full)
{
    const file_map unknown_queue = numbered_session(1);
    const file_map without_queue = numbered_session(2);
    file_map missing_document = numbered_session(3);
    missing_document.erase(QStringLiteral("a3.bin"));
    const file_map unlisted = numbered_session(4);
    const QByteArray archiv_xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Archiv><SubArchiv NickName=\"00003\">"
        "<FSIObject fsiname=\"s1.xml\" prty=\"0\" prev_queue=\"\"><next_queue name=\"gone\"/></FSIObject>"
        "<FSIObject fsiname=\"s2.xml\" prty=\"0\" prev_queue=\"\"/>"
        "<FSIObject fsiname=\"s3.xml\" prty=\"0\" prev_queue=\"\"><next_queue name=\"q\"/></FSIObject>"
        "</SubArchiv></Archiv>";
    struct expected {
        const file_map* session;
        const char* place;
    };
    const std::vector<expected> places = {{&unknown_queue, "errors/E_Separator/"},
                                          {&without_queue, "errors/E_FirstQueue/"},
                                          {&missing_document, "errors/E_Integrity/"},
                                          {&unlisted, "errors/E_FirstQueue/"}};
    const std::vector<file_fault> full = {lasting(file_op::rename, "E_Separator/s1.xml", ENOSPC),
                                          lasting(file_op::rename, "E_FirstQueue/s2.xml", ENOSPC),
                                          lasting(file_op::rename, "E_Integrity/s3.xml", ENOSPC),
                                          lasting(file_op::rename, "E_FirstQueue/s4.xml", ENOSPC)};
    for (const bool stop_while_full : {false, true}) {
        SCOPED_TRACE(stop_while_full ? "full until the stop" : "space returns while running");
        QDir(base).removeRecursively();
        for (const expected& e : places)
            write_session(slot(3), *e.session);
        write_file(root + QStringLiteral("/Archiv.xml"), archiv_xml);
        write_file(root + QStringLiteral("/.Archiv.running"), "pid=1\n");
        warnings();
        {
            scoped_file_faults faults(full);
            auto k = make_keeper();
            EXPECT_GE(faults.failed(), 4);
            // Each is held in the slot it lies in, which the collector leaves alone.
            EXPECT_EQ(k->held_diversions(), 4u);
            EXPECT_EQ(k->archive_dir()->get_records().at(3).used, 4);
            EXPECT_TRUE(logged(warnings(), "оставлен в архиве до следующей попытки"));
            for (const expected& e : places)
                EXPECT_EQ(one_place(base, *e.session), "root/Archiv/00003/");
            if (stop_while_full)
                k->stop();
        }
        if (stop_while_full) {
            // Listed, each so that the next start diverts it again.
            const QByteArray listed = read_all(root + QStringLiteral("/Archiv.xml"));
            for (const char* fsi : {"s1.xml", "s2.xml", "s3.xml", "s4.xml"})
                EXPECT_TRUE(listed.contains(QByteArray("fsiname=\"") + fsi + "\"")) << listed.constData();
            keeper.reset();
            make_keeper();  // space is back
        }
        EXPECT_TRUE(wait_until([&] { return keeper->held_diversions() == 0; }));
        keeper->stop();
        for (const expected& e : places)
            EXPECT_EQ(one_place(base, *e.session), e.place);
        EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Archiv.xml")));
        EXPECT_EQ(queue.count(), 0u);
        keeper.reset();
    }
}

// At the stop nothing is tried again: a session from the input queue that can be neither
// moved into a slot nor diverted stays whole where it came from, and that is reported.
TEST_F(file_faults, a_session_the_stop_can_neither_keep_nor_divert_stays_whole_where_it_came_from)
{
    const file_fault slot_fails = lasting(file_op::rename, "Archiv/00000/s1.xml", EIO);
    const file_fault copy_full = lasting(file_op::rename, "E_Copy/s1.xml", ENOSPC);
    struct row {
        const char* name;
        std::vector<file_fault> faults;
        const char* place;
    };
    const std::vector<row> rows = {
        {"the slot fails, E_Copy takes it", {slot_fails}, "errors/E_Copy/"},
        {"the slot fails and E_Copy is full", {slot_fails, copy_full}, "in/"},
    };
    const file_map one = numbered_session(1);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        const QString in = base + QStringLiteral("in/");
        write_session(in, one);
        auto k = make_keeper();
        warnings();
        {
            scoped_file_faults faults(r.faults);
            k->add_seans(std::make_shared<seans_as_file_::seans_as_file>(
                in + QStringLiteral("s1.xml"), -1, QString(), &queue));
            k->stop();
            EXPECT_GE(faults.failed(), 1);
        }
        const bool kept = std::string(r.place) == "in/";
        EXPECT_EQ(logged(warnings(), "при остановке и оставлен на прежнем месте"), kept);
        EXPECT_EQ(one_place(base, one).rfind(r.place, 0), 0u) << one_place(base, one);
        EXPECT_EQ(strays(base, {one}), std::vector<QString>{});
        EXPECT_EQ(queue.count(), 0u);
        keeper.reset();
    }
}

// ---- Archiv.xml ----

TEST_F(file_faults, a_failed_archiv_xml_write_keeps_the_old_file_and_the_sessions_in_their_slots)
{
    const std::vector<fault_row> rows = {
        {"temporary file cannot be created", {{file_op::create, "Archiv.xml.tmp", 1, EACCES, 1}}, nullptr, 1},
        {"disk full", {{file_op::write, "Archiv.xml.tmp", 1, ENOSPC, 1}}, nullptr, 1},
        {"sync", {{file_op::sync, "Archiv.xml.tmp", 1, EIO, 1}}, nullptr, 1},
        {"rename over the old file", {{file_op::rename, "/Archiv.xml", 1, EIO, 1}}, nullptr, 1},
    };
    const file_map first = {{"f1.xml", "<IE/>"}};
    for (const fault_row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        auto k = make_keeper();
        write_file(root + QStringLiteral("/Archiv.xml"), "keep me");
        write_file(slot(0) + QStringLiteral("f1.xml"), "<IE/>");
        auto s = std::make_shared<seans_as_file_::seans_as_file>(slot(0) + QStringLiteral("f1.xml"), 0,
                                                                 QString(), &queue);
        s->next_queues = {&queue};
        k->put_unprocessed(s);
        warnings();
        {
            scoped_file_faults faults(r.faults);
            k->stop();
            EXPECT_EQ(faults.failed(), r.failed);
        }
        const std::vector<QString> log = warnings();
        EXPECT_TRUE(logged(log, "Ошибка записи файла информации о необработанных сеансах"));
        EXPECT_TRUE(logged(log, "Не сохранено сеансов: 1"));
        EXPECT_EQ(read_all(root + QStringLiteral("/Archiv.xml")), "keep me");
        EXPECT_EQ(one_place(base, first), "root/Archiv/00000/");
        // The mark of a running archive stays: the next start moves the session it finds.
        EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/.Archiv.running")));
        EXPECT_EQ(strays(base, {first, {{"Archiv.xml", "keep me"}, {".Archiv.running", ""}}}),
                  std::vector<QString>{});
        keeper.reset();
    }
}

TEST_F(file_faults, an_unreadable_archiv_xml_is_put_aside_where_no_links_can_be_made)
{
    write_file(root + QStringLiteral("/Archiv.xml"), "<broken");
    {
        scoped_file_faults faults{{file_op::rename, "/Archiv.xml", 1, EINVAL, 1},
                                  {file_op::link, "/Archiv.xml", 1, EPERM, 1}};
        make_keeper();
        EXPECT_EQ(faults.failed(), 2);
    }
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Archiv.xml")));
    EXPECT_EQ(read_all(root + QStringLiteral("/Archiv.xml.bad")), "<broken");
    EXPECT_TRUE(logged(warnings(), "Файл сохранен под именем"));
}

// ---- the library update ----

TEST_F(file_faults, a_failed_library_copy_leaves_the_old_library_aside_and_no_temporary_file)
{
    using process_as_queue_::handler_library_update;
    const QString manager_dir = base + QStringLiteral("manager");
    const QString module_dir = base + QStringLiteral("module");
    const QString library = module_dir + QStringLiteral("/QRTData_1.dll");
    const QString pattern = library + QStringLiteral(".old.%1");
    const char* const target = "module/QRTData_1.dll";
    const std::vector<fault_row> rows = {
        {"source cannot be opened", {{file_op::open, "x64/QRTData_1.dll", 3, EACCES, 1}}, nullptr, 1},
        {"temporary file cannot be created", {{file_op::create, target, 1, ENOSPC, 1}}, nullptr, 1},
        {"disk full", {{file_op::write, target, 1, ENOSPC, 1}}, nullptr, 1},
        {"sync", {{file_op::sync, target, 1, EIO, 1}}, nullptr, 1},
        {"rename into place", {{file_op::rename, target, 2, EIO, 1}}, nullptr, 1},
    };
    for (const fault_row& r : rows) {
        SCOPED_TRACE(r.name);
        QDir(base).removeRecursively();
        write_file(handler_library_update::source_path(manager_dir, true), "library v2");
        QByteArray elf("\x7f" "ELF\x02", 5);
        elf.append(QByteArray(59, '\0'));
        write_file(module_dir + QStringLiteral("/handler"), elf);
        write_file(library, "library v1");
        handler_library_update update(messages);
        handler_library_update::outcome result;
        {
            scoped_file_faults faults(r.faults);
            result = update.run(module_dir + QStringLiteral("/handler"), manager_dir, library, pattern);
            EXPECT_EQ(faults.failed(), r.failed);
        }
        EXPECT_FALSE(result.copied);
        EXPECT_TRUE(logged(warnings(), "Библиотека QRTData не обновлена"));
        EXPECT_EQ(files_under(module_dir),
                  (file_map{{"handler", elf}, {"QRTData_1.dll.old.000", "library v1"}}));
    }
}

}  // namespace
