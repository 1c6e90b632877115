// Sessions that a handler module hands over itself, with the real manager and the test
// handler: a new memory session passes a second queue, whose module reads the manager's
// buffers, and is written out by a directory rule; a new file session reaches its output
// directory. Every buffer the modules lent comes back to them, nothing stays behind.
#include "support/conservation.h"
#include "support/e2e_harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;

namespace {

const std::string fixtures = std::string(TEST_FIXTURES_DIR) + "/handler_sessions";

void write_bytes(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string binary_document() {
    std::string d;
    for (int i = 0; i < 256; ++i) d.push_back(static_cast<char>(i));
    return d;
}

// An FSI text of the IE dialect listing the documents by name and size; padded past the
// 300 bytes a memory session's FSI text needs at least.
std::string fsi_text(const std::string& uie, const std::string& attributes,
                     const std::vector<std::pair<std::string, std::size_t>>& documents) {
    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IE uie=\"" << uie << "\" prty=\"3\" "
      << attributes << " note=\"" << std::string(200, 'n') << "\">\n  <content_IE>\n";
    int id = 0;
    for (const auto& d : documents)
        s << "    <document doc_id=\"" << ++id << "\"><body size=\"" << d.second
          << "\" external=\"1\" filename=\"" << d.first << "\"/></document>\n";
    s << "  </content_IE>\n</IE>\n";
    return s.str();
}

// Sum of a numeric field over the journal lines that start with the event.
long journal_sum(const std::string& journal, const std::string& event, const std::string& field) {
    long sum = 0;
    std::istringstream in(journal);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(event + " ", 0) != 0) continue;
        const std::size_t at = line.find(" " + field + "=");
        if (at != std::string::npos) sum += std::stol(line.substr(at + field.size() + 2));
    }
    return sum;
}

int journal_lines(const std::string& journal, const std::string& event) {
    int n = 0;
    std::istringstream in(journal);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(event + " ", 0) == 0 || line == event) ++n;
    return n;
}

bool wait_for(const std::function<bool()>& done, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

struct mode_case {
    const char* name;
    const char* reader_options;  // how the second queue's module answers memory sessions
    long reader_lends;           // buffers that module lends in its answer
};

class handler_sessions : public ::testing::TestWithParam<mode_case> {};

}  // namespace

TEST_P(handler_sessions, new_memory_and_file_sessions_reach_their_output_directories) {
    temp_root root(fixtures + "/rules");
    const std::string r = root.path();
    const std::string handler = std::string(TEST_BUILD_DIR) + "/test_handler";

    // The memory session's FSI and documents, held by the first module.
    const std::string doc1 = binary_document();
    const std::string doc2 = std::string("hello\0world\n", 12);
    const std::string mem_fsi =
        fsi_text("mem_one", "next='reader'", {{"mem_one_1.bin", doc1.size()}, {"mem_one_2.bin", doc2.size()}});
    write_bytes(r + "/src/mem_one.fsi", mem_fsi);
    write_bytes(r + "/src/mem_one_1", doc1);
    write_bytes(r + "/src/mem_one_2", doc2);
    // The file session lies in a folder of the module's own.
    const std::string file_fsi = fsi_text("file_one", "", {{"file_one_1.bin", 5}});
    write_bytes(r + "/made/file_one_1.bin", "12345");
    write_bytes(r + "/made/file_one.xml", file_fsi);

    const std::string maker = "--journal=" + r + "/maker.journal --new-memory=" + r +
                              "/src/mem_one.fsi," + r + "/src/mem_one_1," + r +
                              "/src/mem_one_2 --new-file=" + r + "/made/file_one.xml";
    const std::string reader = "--journal=" + r + "/reader.journal --dump-dir=" + r + "/dump " +
                               GetParam().reader_options;
    fs::create_directories(r + "/in");
    fs::create_directories(r + "/dump");
    const std::string cfg = root.write_fixture(
        "handler_sessions/manager_cfg.xml", "cfg/manager_cfg.xml",
        {{"@HANDLER@", handler}, {"@MAKER@", maker}, {"@READER@", reader}});

    conservation::places where = {
        {"out/memory", r + "/out/memory"},
        {"out/files", r + "/out/files"},
        {conservation::archive_place, r + "/data"},
        {"made", r + "/made"},
    };
    conservation::add_error_places(where, r + "/errors", {"maker", "reader"});

    manager_process m(root, {"-c", cfg});
    ASSERT_TRUE(m.wait_armed()) << m.output();

    const std::string out_mem = r + "/out/memory/";
    const std::string out_files = r + "/out/files/";
    const auto arrived = [&] {
        return fs::exists(out_mem + "mem_one.xml") && fs::exists(out_files + "file_one.xml");
    };
    EXPECT_TRUE(wait_for(arrived, 90)) << m.output() << read_text(r + "/log/manager.log");
    // Every state word lent to the manager comes back.
    const long reader_lends = GetParam().reader_lends;
    const auto all_free = [&] {
        return journal_sum(read_text(r + "/maker.journal"), "free", "known") >= 3 &&
               journal_sum(read_text(r + "/reader.journal"), "free", "known") >= reader_lends;
    };
    EXPECT_TRUE(wait_for(all_free, 30));

    m.send_signal(SIGINT);
    ASSERT_TRUE(m.wait_exit()) << m.output();
    EXPECT_EQ(m.exit_code(), 1) << m.output();

    // The memory session: FSI and documents with their exact bytes.
    EXPECT_EQ(read_text(out_mem + "mem_one.xml"), mem_fsi);
    EXPECT_EQ(read_text(out_mem + "mem_one_1.bin"), doc1);
    EXPECT_EQ(read_text(out_mem + "mem_one_2.bin"), doc2);
    // The second module read the same bytes out of the manager's buffers.
    EXPECT_EQ(read_text(r + "/dump/1_fsi"), mem_fsi);
    EXPECT_EQ(read_text(r + "/dump/1_doc0"), doc1);
    EXPECT_EQ(read_text(r + "/dump/1_doc1"), doc2);
    // The file session, moved out of the module's folder.
    EXPECT_EQ(read_text(out_files + "file_one.xml"), file_fsi);
    EXPECT_EQ(read_text(out_files + "file_one_1.bin"), "12345");
    EXPECT_FALSE(fs::exists(r + "/made/file_one.xml"));
    EXPECT_FALSE(fs::exists(r + "/made/file_one_1.bin"));

    const std::string maker_journal = read_text(r + "/maker.journal");
    const std::string reader_journal = read_text(r + "/reader.journal");
    EXPECT_EQ(journal_lines(maker_journal, "new_memory"), 1) << maker_journal;
    EXPECT_EQ(journal_lines(maker_journal, "new_file"), 1) << maker_journal;
    EXPECT_EQ(journal_sum(maker_journal, "free", "known"), 3) << maker_journal;
    EXPECT_EQ(journal_sum(maker_journal, "free", "unknown"), 0) << maker_journal;
    EXPECT_EQ(journal_lines(reader_journal, "memory"), 1) << reader_journal;
    EXPECT_EQ(journal_lines(reader_journal, "answer"), 1) << reader_journal;
    EXPECT_EQ(journal_sum(reader_journal, "free", "known"), reader_lends) << reader_journal;
    EXPECT_EQ(journal_sum(reader_journal, "free", "unknown"), 0) << reader_journal;
    EXPECT_NE(reader_journal.find(" fsi=ok docs=2 doc0=256:ok doc1=12:ok "), std::string::npos)
        << reader_journal;
    // The session's directory text is read out of the manager too: its archive slot.
    EXPECT_NE(reader_journal.find(" ie_dir=" + r + "/data/Archiv/"), std::string::npos)
        << reader_journal;

    // Nothing left in the archive, nothing twice.
    const conservation::census found = conservation::take_census(where);
    EXPECT_EQ(conservation::place_of(found, "mem_one"), "out/memory");
    EXPECT_EQ(conservation::place_of(found, "file_one"), "out/files");
    const auto faults =
        conservation::check(found, {"mem_one", "file_one"}, {}, {}, r + "/data");
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    EXPECT_TRUE(conservation::archiv_xml_sessions(r + "/data").empty());
}

INSTANTIATE_TEST_SUITE_P(memory_return, handler_sessions,
                         ::testing::Values(
                             // Leaves the manager's buffers: only the FSI state word is lent.
                             mode_case{"keep", "--memory-return=keep", 1},
                             // Hands back copies of the FSI and both documents.
                             mode_case{"copy", "--memory-return=copy", 3}),
                         [](const ::testing::TestParamInfo<mode_case>& i) {
                             return std::string(i.param.name);
                         });
