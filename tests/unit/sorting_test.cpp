// The sorting thread of a queue on real file sessions and real output directories:
// return codes, FSI reload, rules, the route, error diversion and the rule check.
#include "pipeline/process_as_queue.h"

#include "io/output_seans_keeper.h"
#include "pipeline/module_return_code.h"
#include "core/net_seans_sender_basic.h"
#include "core/output_seans_keeper_basic.h"
#include "platform/clock.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"
#include "sessions/seans_keeper.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using process_as_queue_::process_as_queue;
using process_as_queue_::queue_rule;
using seans_::seans_ptr;

namespace {

QString u(const char* s) { return QString::fromUtf8(s); }

// Frees slots and keeps what a closing queue hands back; deletions stay queued.
class fake_archive : public seans_keeper_::seans_keeper {
public:
    void put_unprocessed(const seans_ptr& s) override {
        std::lock_guard<std::mutex> g(lock);
        kept.push_back(s);
    }
    void release_subdir(const seans_ptr& s) override {
        std::lock_guard<std::mutex> g(lock);
        released.push_back(s);
    }
    std::size_t released_count() {
        std::lock_guard<std::mutex> g(lock);
        return released.size();
    }
    std::mutex lock;
    std::vector<seans_ptr> kept;
    std::vector<seans_ptr> released;
};

// A directory output that fails and sets the given error bits.
class failing_keeper : public process_as_queue_::output_seans_keeper_basic {
public:
    explicit failing_keeper(std::uint32_t bits_) : bits(bits_) {}
    process_as_queue_::output_status put(const seans_ptr& s, const queue_rule&,
                                         pugi::xpath_node_set&) override {
        s->set_error_flag(bits);
        return process_as_queue_::output_not_done;
    }
    std::uint32_t bits;
};

class fake_sender : public process_as_queue_::net_seans_sender_basic {
public:
    explicit fake_sender(process_as_queue_::output_status result_) : result(result_) {}
    process_as_queue_::output_status send(const seans_ptr&) override {
        ++sent;
        return result;
    }
    process_as_queue_::output_status result;
    int sent = 0;
};

// A file session whose reload can be made to fail in chosen ways.
class scripted_file : public seans_as_file_::seans_as_file {
public:
    explicit scripted_file(const seans_::seans_file_info& info) : seans_as_file(info) {}
    void load() override {
        ++loads;
        if (throw_runtime) throw std::runtime_error("broken on purpose");
        if (fail_parsed) {
            parse_result.status = pugi::status_ok;
            throw u("Ошибка после разбора");
        }
        seans_as_file::load();
    }
    int loads = 0;
    bool throw_runtime = false;
    bool fail_parsed = false;
};

std::vector<QString> drain(message_keeper_::message_keeper& m) {
    std::vector<QString> out;
    std::int32_t source = 0, type = 0;
    QStringList lines;
    while (m.take(source, type, lines)) out.push_back(lines.join(QLatin1Char('\n')));
    return out;
}

int count_containing(const std::vector<QString>& lines, const QString& fragment) {
    int n = 0;
    for (const auto& l : lines)
        if (l.contains(fragment)) ++n;
    return n;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms = 20000) {
    const std::uint64_t end = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (!done()) {
        if (platform::tick_ms() > end) return false;
        platform::sleep_ms(5);
    }
    return true;
}

// Files named name anywhere below dir.
int files_named(const QString& dir, const QString& name) {
    int n = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        if (QFileInfo(it.next()).fileName() == name) ++n;
    return n;
}

const char* const ie_fsi =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<IE uie=\"%1\" prty=\"3\" kind=\"отчёт\"><content_IE>"
    "<document doc_id=\"1\"><body size=\"4\" external=\"1\" filename=\"%1_a.bin\"/></document>"
    "</content_IE></IE>\n";

const char* const vorstin_fsi =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ie uie=\"%1\" prty=\"3\"><pasp><svc name=\"приём\"/></pasp><cont>"
    "<doc id=\"1\"><body s=\"4\" ext=\"1\" fn=\"%1_a.bin\"/></doc></cont></ie>\n";

const char* const error_names[] = {"E_Integrity", "E_Copy",      "E_MaxPut",    "E_ForceDir",
                                   "E_XML",       "E_Separator", "E_FirstQueue"};

// Three queues over one archive and real error directories in a fresh directory;
// Q1 sorts, Q2 and Q3 only collect what they are given.
class road {
public:
    road() {
        EXPECT_TRUE(tmp.isValid());
        slot_dir = tmp.path() + "/archive/7/";
        QDir().mkpath(slot_dir);
        for (const char* n : error_names) outputs.push_back(make_output(n));
        outputs.push_back(make_output("Q1"));  // the queue's own error directory
        q1 = make_queue("Q1");
        q2 = make_queue("Q2");
        q3 = make_queue("Q3");
    }
    ~road() {
        for (auto& q : {q1, q2, q3}) q->close();
    }

    output_seans_keeper_::output_seans_keeper_ptr make_output(const QString& name) {
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = tmp.path() + "/errors/" + name;
        o.name = name;
        o.dir_text = name;
        o.subdir_count = 4;
        o.seans_per_subdir = 100;
        return std::make_shared<output_seans_keeper_::output_seans_keeper>(messages, std::move(o));
    }

    std::shared_ptr<process_as_queue> make_queue(const QString& name) {
        process_as_queue_::process_as_queue_options o;
        o.name = name;
        o.imageindex = 1;
        o.buffersize = 4;
        o.countconnections = 1;
        o.exefile = "/opt/h/Handler";
        o.max_return_count = 2;
        o.config_path = "cfg.xml";
        auto q = std::make_shared<process_as_queue>(messages, std::move(o));
        q->set_archive(archive);
        q->set_special_outputs({outputs.begin(), outputs.end()});
        q->set_own_error_index(7);
        return q;
    }

    // A session's files in the archive slot, as a handler gives it back to Q1.
    std::shared_ptr<scripted_file> make_session(const QString& uie, std::int32_t code,
                                                const char* fsi = ie_fsi) {
        QFile f(slot_dir + uie + ".xml");
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(u(fsi).arg(uie).toUtf8());
        f.close();
        QFile d(slot_dir + uie + "_a.bin");
        EXPECT_TRUE(d.open(QIODevice::WriteOnly));
        d.write("data");
        d.close();
        seans_::seans_file_info info;
        info.fsi_path = (slot_dir + uie + ".xml").toStdString();
        info.queue = q1.get();
        auto s = std::make_shared<scripted_file>(info);
        s->subdir = 7;
        s->return_code = code;
        s->tick = platform::tick_ms() - 50;
        return s;
    }

    // Hands sessions back to Q1 as its modules would, then lets Q1 sort them.
    void sort(const std::vector<seans_ptr>& sessions) {
        for (const auto& s : sessions) q1->after(s);
        ASSERT_TRUE(q1->start_sorting_threads());
    }
    std::size_t deleted() const { return archive->deletion_queue_size(); }
    QString error_dir(const char* name) const { return tmp.path() + "/errors/" + name; }
    bool in_slot(const QString& uie) const { return QFile::exists(slot_dir + uie + ".xml"); }
    // A session taken by the sorting thread has been placed when this holds.
    bool placed(std::size_t expected) {
        return q1->processed_length() == 0 &&
               deleted() + archive->released_count() + q1->input_length() +
                       q1->multipart_length() + q2->input_length() + q3->input_length() >=
                   expected;
    }

    queue_rule process_rule(const char* name, const char* xpath,
                            const std::shared_ptr<process_as_queue>& target, bool continue_) {
        process_as_queue_::queue_rule_options o;
        o.name = u(name);
        o.xpath = u(xpath);
        o.continue_ = continue_;
        o.output_type = process_as_queue_::output_process;
        o.process = target->name();
        queue_rule r(std::move(o));
        r.target_queue = target;
        return r;
    }
    queue_rule rule_of_type(const char* name, const char* xpath, const char* vorstin,
                            std::int32_t type, bool continue_) {
        process_as_queue_::queue_rule_options o;
        o.name = u(name);
        o.xpath = u(xpath);
        o.xpath_vorstin = u(vorstin);
        o.continue_ = continue_;
        o.output_type = type;
        o.directory = "out";
        o.address = "127.0.0.1";
        o.port = "1";
        return queue_rule(std::move(o));
    }

    QTemporaryDir tmp;
    QString slot_dir;
    std::shared_ptr<message_keeper_::message_keeper> messages =
        std::make_shared<message_keeper_::message_keeper>();
    std::shared_ptr<fake_archive> archive = std::make_shared<fake_archive>();
    std::vector<output_seans_keeper_::output_seans_keeper_ptr> outputs;
    std::shared_ptr<process_as_queue> q1, q2, q3;
};

}  // namespace

// ---- return codes ----------------------------------------------------------

TEST(sorting, every_return_code_sends_the_session_where_it_belongs) {
    enum place { deleted, next_queue, own_errors, multipart, separator, input, max_put, released };
    struct row {
        const char* what;
        std::int32_t code;
        bool routed_on;      // route Q1, Q2 instead of Q1
        int return_count;    // before the return
        bool fsi_removed;    // the FSI is gone before sorting
        place where;
        bool counted;        // the wait time is counted
        bool released_slot;
        bool reloaded;
    };
    const row rows[] = {
        {"processed, route ends", 0, false, 0, false, deleted, true, false, true},
        {"processed, route goes on", 0, true, 0, false, next_queue, true, false, true},
        {"reject", 1, false, 0, false, own_errors, true, true, true},
        {"deferred", 2, false, 0, false, multipart, false, false, true},
        {"configuration error", 3, false, 0, false, separator, true, true, true},
        {"delete", 4, false, 0, false, deleted, true, false, true},
        {"pass", 5, true, 0, false, next_queue, true, false, true},
        {"return", 6, false, 0, false, input, false, false, true},
        {"return past the limit", 6, false, 2, false, max_put, false, true, true},
        {"release, FSI gone", 10, false, 0, true, released, true, true, false},
        {"unknown code", 7, false, 0, false, separator, true, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        road w;
        auto s = w.make_session("s1", r.code);
        if (r.routed_on) s->next_queues.push_back(w.q2.get());
        s->return_count = r.return_count;
        if (r.fsi_removed) QFile::remove(w.slot_dir + "s1.xml");
        w.sort({s});
        ASSERT_TRUE(wait_for([&] { return w.placed(1); }));
        const std::size_t in_multipart = w.q1->multipart_length();
        const std::size_t in_input = w.q1->input_length();
        w.q1->close();

        EXPECT_EQ(s->loads, r.reloaded ? 1 : 0);
        EXPECT_EQ(s->prev_queue, "Q1");
        EXPECT_EQ(w.deleted(), r.where == deleted ? 1u : 0u);
        EXPECT_EQ(w.q2->input_length(), r.where == next_queue ? 1u : 0u);
        EXPECT_EQ(in_multipart, r.where == multipart ? 1u : 0u);
        EXPECT_EQ(in_input, r.where == input ? 1u : 0u);
        EXPECT_EQ(w.archive->released.size(), r.released_slot ? 1u : 0u);
        EXPECT_EQ(files_named(w.error_dir("Q1"), "s1.xml"), r.where == own_errors ? 1 : 0);
        EXPECT_EQ(files_named(w.error_dir("E_Separator"), "s1.xml"), r.where == separator ? 1 : 0);
        EXPECT_EQ(files_named(w.error_dir("E_MaxPut"), "s1.xml"), r.where == max_put ? 1 : 0);
        // Sessions still in Q1's lists went to the archive at the close.
        EXPECT_EQ(w.archive->kept.size(), r.where == multipart || r.where == input ? 1u : 0u);
        const bool moved = r.where == own_errors || r.where == separator || r.where == max_put;
        EXPECT_EQ(w.in_slot("s1"), !moved && !r.fsi_removed);
        EXPECT_EQ(w.q1->total_wait_ms.load() >= 50, r.counted) << w.q1->total_wait_ms.load();
        EXPECT_EQ(count_containing(drain(*w.messages), u("Неизвестный код возврата QRT: 7 сеанс ") +
                                                           w.slot_dir + "s1.xml"),
                  r.code == 7 ? 1 : 0);
    }
}

TEST(sorting, a_failed_reload_diverts_by_parse_status_and_deletes) {
    struct row {
        const char* what;
        const char* fsi;  // nullptr: the FSI file is removed; empty: the good one
        bool fail_parsed;
        const char* error_dir;
    };
    const row rows[] = {
        {"unparsable FSI", "<IE uie=", false, "E_XML"},
        {"FSI file gone", nullptr, false, nullptr},
        {"parsed, then failed", "", true, "E_Copy"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        road w;
        auto s = w.make_session("s2", process_as_queue_::rc_processed);
        if (!r.fsi) {
            QFile::remove(w.slot_dir + "s2.xml");
        } else if (*r.fsi) {
            QFile f(w.slot_dir + "s2.xml");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(r.fsi);
        }
        s->fail_parsed = r.fail_parsed;
        w.sort({s});
        ASSERT_TRUE(wait_for([&] { return w.placed(1); }));
        w.q1->close();
        EXPECT_EQ(w.deleted(), 1u);
        EXPECT_EQ(w.archive->released.size(), 0u);
        for (const char* n : {"E_XML", "E_Copy"})
            EXPECT_EQ(files_named(w.error_dir(n), "s2.xml"),
                      r.error_dir && QString(n) == r.error_dir ? 1 : 0)
                << n;
        EXPECT_EQ(count_containing(drain(*w.messages),
                                   u("Ошибка при загрузке ФСИ. Объект: ") + w.slot_dir +
                                       u("s2.xml. Действие: проверка сеанса после выхода "
                                         "обработчика. Описание: ")),
                  1);
        EXPECT_GE(w.q1->total_wait_ms.load(), 50u);
    }
}

// ---- rules ---------------------------------------------------------------------

TEST(sorting, continue_decides_whether_the_next_matching_rule_applies) {
    for (bool continue_first : {true, false}) {
        SCOPED_TRACE(continue_first);
        road w;
        w.q1->add_rule(w.process_rule("to_q2", "/IE", w.q2, continue_first));
        w.q1->add_rule(w.process_rule("to_q3", "/IE/@uie", w.q3, false));
        auto s = w.make_session("s3", process_as_queue_::rc_processed);
        w.sort({s});
        ASSERT_TRUE(wait_for([&] { return w.placed(1); }));
        w.q1->close();
        ASSERT_EQ(w.q2->input_length(), 1u);
        const std::list<seans_::queue_ptr> expected =
            continue_first ? std::list<seans_::queue_ptr>{w.q2.get(), w.q3.get()}
                           : std::list<seans_::queue_ptr>{w.q2.get()};
        EXPECT_EQ(s->next_queues, expected);
        EXPECT_EQ(w.q1->get_rule_stats()[0].count, 1);
        EXPECT_EQ(w.q1->get_rule_stats()[1].count, continue_first ? 1 : 0);
    }
}

TEST(sorting, a_process_rule_appends_its_queue_at_the_end_of_the_route) {
    road w;
    w.q1->add_rule(w.process_rule("to_q2", "/IE", w.q2, false));
    auto s = w.make_session("s4", process_as_queue_::rc_processed);
    s->next_queues.push_back(w.q3.get());
    w.sort({s});
    ASSERT_TRUE(wait_for([&] { return w.placed(1); }));
    EXPECT_EQ(w.q3->input_length(), 1u);
    EXPECT_EQ(w.q2->input_length(), 0u);
    EXPECT_EQ(s->next_queues, (std::list<seans_::queue_ptr>{w.q3.get(), w.q2.get()}));
}

TEST(sorting, a_network_rule_that_cannot_send_counts_as_no_match) {
    enum class after { process, nothing, directory };
    struct row {
        const char* what;
        process_as_queue_::output_status send_result;
        bool has_sender;
        after next_rule;
        int network_count;
        const char* ends_in;  // "q2", "deleted", "out" or an error directory
    };
    const row rows[] = {
        {"sent", 0, true, after::process, 1, "deleted"},
        {"not connected", 4, true, after::process, 0, "q2"},
        {"no sender", 0, false, after::process, 0, "q2"},
        // nothing else takes it: kept, not deleted
        {"not connected, alone", 4, true, after::nothing, 0, "E_Copy"},
        {"sent, alone", 0, true, after::nothing, 1, "deleted"},
        {"not connected, a directory rule after it", 4, true, after::directory, 0, "out"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        road w;
        auto net = w.rule_of_type("net", "/IE", "/ie", process_as_queue_::output_network, false);
        auto sender = std::make_shared<fake_sender>(r.send_result);
        if (r.has_sender) net.sender = sender;
        w.q1->add_rule(net);
        if (r.next_rule == after::process)
            w.q1->add_rule(w.process_rule("to_q2", "/IE", w.q2, false));
        if (r.next_rule == after::directory) {
            auto dir = w.rule_of_type("fallback", "/IE", "/ie", process_as_queue_::output_directory,
                                      false);
            output_seans_keeper_::output_seans_keeper_options o;
            o.path = w.tmp.path() + "/out";
            o.name = "out";
            o.dir_text = "out";
            o.seans_per_subdir = 100;
            dir.keeper =
                std::make_shared<output_seans_keeper_::output_seans_keeper>(w.messages, std::move(o));
            w.q1->add_rule(dir);
        }
        auto s = w.make_session("s5", process_as_queue_::rc_processed);
        w.sort({s});
        ASSERT_TRUE(wait_for([&] { return w.placed(1); }));
        w.q1->close();
        const QString ends_in = u(r.ends_in);
        EXPECT_EQ(sender->sent, r.has_sender ? 1 : 0);
        EXPECT_EQ(w.q1->get_rule_stats()[0].count, r.network_count);
        if (r.next_rule != after::nothing) {
            EXPECT_EQ(w.q1->get_rule_stats()[1].count, r.network_count == 0 ? 1 : 0);
        }
        EXPECT_EQ(w.q2->input_length(), ends_in == "q2" ? 1u : 0u);
        EXPECT_EQ(w.deleted(), ends_in == "deleted" || ends_in == "out" ? 1u : 0u);
        EXPECT_EQ(files_named(w.tmp.path() + "/out", "s5.xml"), ends_in == "out" ? 1 : 0);
        EXPECT_EQ(files_named(w.error_dir("E_Copy"), "s5.xml"), ends_in == "E_Copy" ? 1 : 0);
        EXPECT_EQ(files_named(w.error_dir("E_Copy"), "s5_a.bin"), ends_in == "E_Copy" ? 1 : 0);
        EXPECT_EQ((s->error_flags.load() & seans_::EF_COPY) != 0, ends_in == "E_Copy");
        EXPECT_EQ(w.archive->released.size(), ends_in == "E_Copy" ? 1u : 0u);
    }
}

TEST(sorting, a_directory_rule_copies_the_selection_and_the_route_then_deletes) {
    road w;
    output_seans_keeper_::output_seans_keeper_options o;
    o.path = w.tmp.path() + "/out";
    o.name = "out";
    o.dir_text = "out";
    o.seans_per_subdir = 100;
    auto out = std::make_shared<output_seans_keeper_::output_seans_keeper>(w.messages, std::move(o));
    // A Cyrillic literal in the expression must match the UTF-8 document.
    auto rule = w.rule_of_type("reports", "/IE[@kind='отчёт']/content_IE/document/@doc_id",
                               "/ie/cont/doc/@id", process_as_queue_::output_directory, false);
    rule.keeper = out;
    auto other = w.rule_of_type("letters", "/IE[@kind='письмо']/content_IE/document/@doc_id",
                                "", process_as_queue_::output_directory, true);
    other.keeper = out;
    w.q1->add_rule(other);
    w.q1->add_rule(rule);
    auto s = w.make_session("s6", process_as_queue_::rc_processed);
    w.sort({s});
    ASSERT_TRUE(wait_for([&] { return w.placed(1); }));
    w.q1->close();
    EXPECT_EQ(w.q1->get_rule_stats()[0].count, 0);
    EXPECT_EQ(w.q1->get_rule_stats()[1].count, 1);
    EXPECT_EQ(files_named(w.tmp.path() + "/out", "s6.xml"), 1);
    EXPECT_EQ(files_named(w.tmp.path() + "/out", "s6_a.bin"), 1);
    EXPECT_EQ(w.deleted(), 1u);
}

TEST(sorting, a_failed_rule_or_output_diverts_by_the_error_bits) {
    struct row {
        const char* what;
        const char* fsi;
        const char* xpath;
        const char* vorstin;
        std::uint32_t output_bits;  // 0: a rule check fails instead
        const char* error_dir;
        std::uint32_t flags;
    };
    const row rows[] = {
        {"output failed on a subdirectory", ie_fsi, "/IE", "/ie", seans_::EF_SUBDIR, "E_ForceDir",
         seans_::EF_SUBDIR},
        {"output failed to copy", ie_fsi, "/IE", "/ie", seans_::EF_COPY, "E_Copy", seans_::EF_COPY},
        {"output failed without a bit", ie_fsi, "/IE", "/ie", 0x100, "E_XML", 0x100},
        {"bad expression", ie_fsi, "/IE[", "/ie", 0, "E_XML", seans_::EF_XML},
        {"VORSTIN session, no VORSTIN expression", vorstin_fsi, "/IE", "", 0, "E_XML",
         seans_::EF_XML},
        {"not a node set", ie_fsi, "count(/IE)", "", 0, "E_XML", seans_::EF_XML},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        road w;
        auto rule = w.rule_of_type("broken", r.xpath, r.vorstin,
                                   process_as_queue_::output_directory, true);
        rule.keeper = std::make_shared<failing_keeper>(r.output_bits);
        w.q1->add_rule(rule);
        w.q1->add_rule(w.process_rule("to_q2", "/IE", w.q2, false));
        auto s = w.make_session("s7", process_as_queue_::rc_processed, r.fsi);
        w.sort({s});
        ASSERT_TRUE(wait_for([&] { return w.placed(1); }));
        w.q1->close();
        EXPECT_EQ(s->error_flags.load(), r.flags);
        for (const char* n : {"E_ForceDir", "E_Copy", "E_XML"}) {
            const int expected = QString(n) == r.error_dir ? 1 : 0;
            EXPECT_EQ(files_named(w.error_dir(n), "s7.xml"), expected) << n;
            EXPECT_EQ(files_named(w.error_dir(n), "s7_a.bin"), expected) << n;
        }
        EXPECT_EQ(w.archive->released.size(), 1u);
        EXPECT_EQ(w.deleted(), 0u);
        EXPECT_EQ(w.q2->input_length(), 0u);
        EXPECT_EQ(w.q1->get_rule_stats()[0].count, 0);
        const auto lines = drain(*w.messages);
        EXPECT_EQ(count_containing(lines, u("Исключение при проверке правила broken. Объект: ") +
                                              w.slot_dir + "s7.xml. Описание: "),
                  r.output_bits == 0 ? 1 : 0);
    }
}

// ---- batches -------------------------------------------------------------------

TEST(sorting, an_exception_inside_a_batch_diverts_only_that_session) {
    road w;
    auto a = w.make_session("b1", process_as_queue_::rc_processed);
    auto b = w.make_session("b2", process_as_queue_::rc_processed);
    auto c = w.make_session("b3", process_as_queue_::rc_processed);
    b->throw_runtime = true;
    w.sort({a, b, c});
    ASSERT_TRUE(wait_for([&] { return w.placed(3); }));
    w.q1->close();
    EXPECT_EQ(w.deleted(), 2u);
    ASSERT_EQ(w.archive->released.size(), 1u);
    EXPECT_EQ(w.archive->released[0], b);
    EXPECT_EQ(files_named(w.error_dir("E_XML"), "b2.xml"), 1);
    EXPECT_EQ(count_containing(drain(*w.messages),
                               u("Исключение в потоке сортировки очереди Q1. Описание: broken "
                                 "on purpose")),
              1);
}

TEST(sorting, a_deferred_session_does_not_hold_up_the_others) {
    road w;
    std::vector<seans_ptr> sessions{w.make_session("d0", process_as_queue_::rc_deferred)};
    for (const char* n : {"d1", "d2", "d3", "d4"})
        sessions.push_back(w.make_session(n, process_as_queue_::rc_processed));
    w.q1->enabled = true;
    w.sort(sessions);
    ASSERT_TRUE(wait_for([&] { return w.placed(5); }));
    EXPECT_EQ(w.q1->multipart_length(), 1u);
    EXPECT_EQ(w.deleted(), 4u);
    EXPECT_EQ(w.q1->get_multipart("d0"), sessions[0]);
}

// ---- waiting for the module's collector ---------------------------------------

TEST(sorting, the_next_queue_gets_the_session_once_the_module_let_it_go) {
    road w;
    auto s = w.make_session("m1", process_as_queue_::rc_processed);
    s->next_queues.push_back(w.q2.get());
    s->in_module = true;
    w.sort({s});
    ASSERT_TRUE(wait_for([&] { return w.q1->processed_length() == 0; }));
    platform::sleep_ms(300);
    EXPECT_EQ(w.q2->input_length(), 0u);
    s->in_module = false;
    ASSERT_TRUE(wait_for([&] { return w.q2->input_length() == 1; }));
    EXPECT_EQ(s->next_queues, (std::list<seans_::queue_ptr>{w.q2.get()}));
}

// The collector has not let go of the first session yet: the ones behind it are sorted
// and the modules checked meanwhile; it follows once it is let go of.
TEST(sorting, a_session_its_module_still_has_holds_up_neither_the_others_nor_the_checks) {
    road w;
    auto held = w.make_session("h0", process_as_queue_::rc_processed);
    held->next_queues.push_back(w.q2.get());
    held->in_module = true;
    std::vector<seans_ptr> sessions{held};
    for (const char* n : {"h1", "h2", "h3", "h4"}) {
        auto s = w.make_session(n, process_as_queue_::rc_processed);
        s->next_queues.push_back(w.q3.get());
        sessions.push_back(s);
    }
    w.sort(sessions);
    ASSERT_TRUE(wait_for([&] { return w.q3->input_length() == 4; }));
    EXPECT_EQ(w.q2->input_length(), 0u);
    EXPECT_EQ(w.q1->input_size.load(), 1) << "the held one still counts as the queue's";
    const std::uint64_t checked = w.q1->last_check_tick.load();
    ASSERT_TRUE(wait_for([&] { return w.q1->last_check_tick.load() > checked; }));

    held->in_module = false;
    ASSERT_TRUE(wait_for([&] { return w.q2->input_length() == 1; }));
    EXPECT_EQ(held->next_queues, (std::list<seans_::queue_ptr>{w.q2.get()}));
    EXPECT_EQ(w.q1->input_size.load(), 0);
}

TEST(sorting, a_close_while_the_module_holds_the_session_keeps_the_shortened_route) {
    road w;
    auto s = w.make_session("m2", process_as_queue_::rc_processed);
    s->next_queues.push_back(w.q2.get());
    s->in_module = true;
    w.sort({s});
    ASSERT_TRUE(wait_for([&] { return w.q1->processed_length() == 0; }));
    w.q1->close();
    EXPECT_EQ(w.q2->input_length(), 0u);
    ASSERT_EQ(w.archive->kept.size(), 1u);
    EXPECT_EQ(w.archive->kept[0], s);
    EXPECT_EQ(s->next_queues, (std::list<seans_::queue_ptr>{w.q2.get()}));
    EXPECT_EQ(w.q1->input_size.load(), 0);
}

// ---- the rule check on in-memory sessions ----------------------------------------

namespace {

const char* const memory_fsi =
    "<IE uie=\"mem\" prty=\"1\"><content_IE>"
    "<document doc_id=\"1\" pick=\"1\"><body size=\"1\" external=\"1\"/></document>"
    "<document doc_id=\"2\"><body size=\"1\" external=\"1\"/></document>"
    "<document doc_id=\"3\" pick=\"1\" extra=\"1\"><body size=\"1\" external=\"1\"/></document>"
    "<document doc_id=\"0\" bad=\"1\"/><document doc_id=\"x\" bad=\"1\"/>"
    "<document doc_id=\"9\" far=\"1\"/>"
    "</content_IE></IE>";

std::shared_ptr<seans_as_memory_::seans_as_memory> memory_session(std::uint32_t all_bits) {
    auto doc = std::make_shared<pugi::xml_document>();
    EXPECT_TRUE(doc->load_string(memory_fsi));
    std::vector<seans_as_memory_::DOC> docs(3);
    for (auto& d : docs) d.doc_flags = all_bits;
    std::vector<mem_buf_list_::mem_buf_ptr> bufs(3);
    return std::make_shared<seans_as_memory_::seans_as_memory>(
        doc, seans_as_memory_::FF_TEXT | seans_as_memory_::FF_PARSED, nullptr, 3, docs, bufs,
        nullptr);
}

std::vector<bool> marks(const seans_as_memory_::seans_as_memory& m) {
    std::vector<bool> out;
    for (const auto& d : m.docs) out.push_back((d.doc_flags & 4) != 0);
    return out;
}

}  // namespace

TEST(sorting, the_rule_check_marks_the_selected_documents_of_a_memory_session) {
    const QString missing = u("Неверная структура ФСИ: не найден атрибут doc_id. Объект: "
                              "IN_MEMORY. Действие: проверка правила сортировки");
    const QString too_big = u("Неверная структура сеанса. Объект: IN_MEMORY. Действие: проверка "
                              "правила сортировки, контекст: 2");
    const QString add_missing = u("Неверная структура ФСИ: не найден атрибут doc_id. Объект: "
                                  "IN_MEMORY. Действие: проверка дополнительного правила "
                                  "сортировки");
    struct row {
        const char* what;
        const char* xpath;
        const char* addxpath;
        std::int32_t result;
        std::vector<bool> marked;
        int missing_lines;
        int too_big_lines;
        int add_missing_lines;
    };
    const std::vector<row> rows = {
        {"ids 1 and 3", "//document[@pick]/@doc_id", "", 0, {true, false, true}, 0, 0, 0},
        {"id 0 and a non-number", "//document[@bad]/@doc_id", "", 0, {false, false, false}, 2, 0,
         0},
        {"id beyond the documents", "//document[@far]/@doc_id", "", 0, {false, false, false}, 0,
         1, 0},
        {"elements, not attributes", "//document", "", 0, {false, false, false}, 3, 0, 0},
        {"additional expression marks more", "//document[@extra]/@doc_id",
         "//document[@doc_id='2']/@doc_id", 0, {false, true, true}, 0, 0, 0},
        {"additional expression on elements", "//document[@extra]/@doc_id", "//document[@bad]",
         0, {false, false, true}, 0, 0, 2},
        {"no match leaves the marks", "//nothing", "", 3, {true, true, true}, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        road w;
        auto m = memory_session(4);
        process_as_queue_::queue_rule_options o;
        o.name = u("mem");
        o.xpath = u(r.xpath);
        o.addxpath = u(r.addxpath);
        const queue_rule rule(std::move(o));
        pugi::xpath_node_set nodes;
        EXPECT_EQ(w.q1->check_rule(m, rule, nodes), r.result);
        EXPECT_EQ(marks(*m), r.marked);
        const auto lines = drain(*w.messages);
        EXPECT_EQ(count_containing(lines, missing), r.missing_lines);
        EXPECT_EQ(count_containing(lines, too_big), r.too_big_lines);
        EXPECT_EQ(count_containing(lines, add_missing), r.add_missing_lines);
    }
}

TEST(sorting, a_memory_session_with_too_few_entries_matches_without_marks) {
    road w;
    auto m = memory_session(4);
    m->docs.pop_back();
    process_as_queue_::queue_rule_options o;
    o.name = u("mem");
    o.xpath = u("//document[@pick]/@doc_id");
    const queue_rule rule(std::move(o));
    pugi::xpath_node_set nodes;
    EXPECT_EQ(w.q1->check_rule(m, rule, nodes), 0);
    EXPECT_EQ(marks(*m), (std::vector<bool>{true, true}));
    EXPECT_EQ(count_containing(drain(*w.messages),
                               u("Неверная структура сеанса. Объект: IN_MEMORY. Действие: "
                                 "проверка правила сортировки, контекст: 1")),
              1);
}
