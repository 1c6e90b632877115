// The main road with the real manager, the test handler and real directories: sessions
// dropped into an input directory pass one or two queues and are sorted by their rules
// and by the return codes of the handlers into output and error directories.
#include "support/conservation.h"
#include "support/e2e_harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;

namespace {

const std::string fixtures = std::string(TEST_FIXTURES_DIR) + "/main_road";

struct session {
    std::string name;
    std::string dialect_template;  // ie_session.xml or vorstin_session.xml
    std::string attributes;
    std::string place;  // where it must end; empty: deleted
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Documents first, then the FSI under a name the input does not take, renamed at the end.
void drop_session(const std::string& in_dir, const session& s) {
    for (const char* n : {"_1.bin", "_2.bin"}) std::ofstream(in_dir + "/" + s.name + n) << "12345";
    std::string fsi = read_text(fixtures + "/" + s.dialect_template);
    fsi = replaced(replaced(fsi, "@NAME@", s.name), "@ATTRS@", s.attributes);
    const std::string temporary = in_dir + "/" + s.name + ".part";
    std::ofstream(temporary) << fsi;
    fs::rename(temporary, in_dir + "/" + s.name + ".xml");
}

int files_named(const std::string& dir, const std::string& name) {
    int n = 0;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == name) ++n;
    return n;
}

int lines_containing(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + 1))
        ++n;
    return n;
}

bool in_directory_empty(const std::string& dir) {
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

}  // namespace

TEST(main_road, every_session_ends_where_its_rules_and_return_code_send_it) {
    temp_root root(fixtures + "/rules");
    const std::string r = root.path();
    const std::string cfg = root.write_fixture(
        "main_road/manager_cfg.xml", "cfg/manager_cfg.xml",
        {{"@HANDLER@", std::string(TEST_BUILD_DIR) + "/test_handler"}});
    fs::create_directories(r + "/in");

    const std::vector<session> sessions = {
        {"plain", "ie_session.xml", "", "out/main"},
        {"report", "ie_session.xml", "kind='отчёт'", "out/reports"},
        {"v_plain", "vorstin_session.xml", "", "out/main"},
        {"v_report", "vorstin_session.xml", "kind='отчёт'", "out/reports"},
        {"two", "ie_session.xml", "next='second'", "out/second"},
        // The second queue has a rule without a VORSTIN expression.
        {"v_two", "vorstin_session.xml", "next='second'", "E_XML"},
        {"c1", "ie_session.xml", "code='1'", "rc1"},
        {"c2", "ie_session.xml", "code='2'", conservation::archive_place},
        {"c3", "ie_session.xml", "code='3'", "E_Separator"},
        {"c4", "ie_session.xml", "code='4'", ""},
        {"c5", "ie_session.xml", "code='5'", ""},
        {"c6", "ie_session.xml", "code='6'", "E_MaxPut"},
        {"c7", "ie_session.xml", "code='7'", "E_Separator"},
        {"c10", "ie_session.xml", "code='10'", conservation::archive_place},
        {"v_c3", "vorstin_session.xml", "code='3'", "E_Separator"},
    };
    conservation::places where = {
        {"out/main", r + "/out/main"},     {"out/reports", r + "/out/reports"},
        {"out/second", r + "/out/second"}, {"out/never", r + "/out/never"},
        {conservation::archive_place, r + "/data"},
    };
    conservation::add_error_places(where, r + "/errors",
                                   {"first", "second", "rc1", "rc2", "rc3", "rc4", "rc5", "rc6",
                                    "rc7", "rc10"});

    manager_process m(root, {"-c", cfg});
    ASSERT_TRUE(m.wait_armed()) << m.output();
    std::set<std::string> put_in, deleted;
    for (const session& s : sessions) {
        drop_session(r + "/in", s);
        put_in.insert(s.name);
        if (s.place.empty()) deleted.insert(s.name);
    }

    // Every session reaches its place (the deleted ones leave the archive).
    const auto arrived = [&] {
        if (!in_directory_empty(r + "/in")) return false;
        const conservation::census found = conservation::take_census(where);
        for (const session& s : sessions)
            if (conservation::place_of(found, s.name) != s.place) return false;
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!arrived() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    m.send_signal(SIGINT);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    EXPECT_EQ(m.exit_code(), 1) << m.output();

    const conservation::census found = conservation::take_census(where);
    for (const session& s : sessions) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(conservation::place_of(found, s.name), s.place);
        if (s.place.empty()) continue;
        // Documents travel with their FSI.
        std::string dir;
        for (const auto& p : where)
            if (p.first == s.place) dir = p.second;
        EXPECT_EQ(files_named(dir, s.name + "_1.bin"), 1);
        EXPECT_EQ(files_named(dir, s.name + "_2.bin"), 1);
    }
    // Deleted sessions took their documents with them.
    for (const std::string& name : deleted)
        for (const auto& p : where) EXPECT_EQ(files_named(p.second, name + "_1.bin"), 0) << name;
    // The multipart session is saved for the next start; the released one is left to the
    // archive's clean-up. Archiv.xml lists what it keeps once the archive writes it.
    std::set<std::string> released{"c10"};
    if (!fs::exists(r + "/data/Archiv.xml")) released.insert("c2");
    const auto faults = conservation::check(found, put_in, deleted, released, r + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);

    // A counted return goes back into its queue until the limit (3) is passed.
    EXPECT_EQ(lines_containing(read_text(r + "/rc6.journal"), "answer"), 4)
        << read_text(r + "/rc6.journal");
    const std::string log = read_text(r + "/log/manager.log");
    EXPECT_EQ(lines_containing(log, "Неизвестный код возврата QRT: 7 сеанс " + r + "/data/"), 1)
        << log;
    EXPECT_EQ(lines_containing(log, "Исключение при проверке правила ie_only. Объект: " + r +
                                        "/data/"),
              1)
        << log;
    EXPECT_EQ(files_named(r + "/out/never", "c5.xml"), 0);
}
