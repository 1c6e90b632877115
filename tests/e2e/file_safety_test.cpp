// Files with the real manager: what a producer's names and links can make it do. A copy
// never destroys a file already delivered, no name reaches through a link or moves a
// folder, and a name reused while the first session waits takes another archive slot.
#include "support/conservation.h"
#include "support/e2e_harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using e2e::manager_process;
using e2e::read_text;
using e2e::temp_root;

namespace {

const std::string fixtures = std::string(TEST_FIXTURES_DIR) + "/main_road";

struct document {
    std::string file_name;
    const char* size;
};

std::string fsi_text(const std::string& name, const std::vector<document>& docs,
                     const std::string& attributes = "")
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IE uie=\"" + name +
                       "\" prty=\"3\" " + attributes + "><content_IE>";
    int id = 0;
    for (const document& d : docs)
        text += "<document doc_id=\"" + std::to_string(++id) + "\"><body size=\"" + d.size +
                "\" external=\"1\" filename=\"" + d.file_name + "\"/></document>";
    return text + "</content_IE></IE>\n";
}

void write(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// The FSI under a name the input does not take, renamed when it is whole.
void drop_fsi(const std::string& in_dir, const std::string& name, const std::string& text)
{
    write(in_dir + "/" + name + ".part", text);
    fs::rename(in_dir + "/" + name + ".part", in_dir + "/" + name + ".xml");
}

// Every file under dir by path relative to dir, with its bytes; links are listed, not followed.
std::map<std::string, std::string> files_under(const std::string& dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink())
            out[fs::relative(it->path(), dir).string()] = "<link>";
        else if (it->is_regular_file())
            out[fs::relative(it->path(), dir).string()] = read_text(it->path().string());
    }
    return out;
}

// The files named name anywhere under dir, with their bytes.
std::vector<std::string> contents_named(const std::string& dir, const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& [path, bytes] : files_under(dir))
        if (fs::path(path).filename() == name)
            out.push_back(bytes);
    return out;
}

bool wait_for(const std::function<bool()>& done, int seconds = 60)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class file_safety : public ::testing::Test {
protected:
    void start(const std::map<std::string, std::string>& vars = {})
    {
        std::map<std::string, std::string> all = vars;
        all["@HANDLER@"] = std::string(TEST_BUILD_DIR) + "/test_handler";
        const std::string cfg = root.write_fixture("main_road/manager_cfg.xml", "cfg/manager_cfg.xml", all);
        fs::create_directories(r + "/in");
        manager = std::make_unique<manager_process>(root, std::vector<std::string>{"-c", cfg});
        ASSERT_TRUE(manager->wait_armed()) << manager->output();
        conservation::add_error_places(where, r + "/errors",
                                       {"first", "second", "rc1", "rc2", "rc3", "rc4", "rc5",
                                        "rc6", "rc7", "rc10"});
    }

    void drop(const std::string& name, const std::string& text)
    {
        drop_fsi(r + "/in", name, text);
        put_in.insert(name);
    }

    // Waits until the session lies in place (a name of where), and stays the one place.
    void expect_arrival(const std::string& name, const std::string& place)
    {
        EXPECT_TRUE(wait_for([&] {
            return conservation::place_of(conservation::take_census(where), name) == place;
        })) << name << " did not reach " << place << "\n"
            << read_text(r + "/log/manager.log");
    }

    void stop_and_check(const std::set<std::string>& deleted = {})
    {
        manager->send_signal(SIGINT);
        ASSERT_TRUE(manager->wait_exit()) << manager->output();
        const auto faults = conservation::check(conservation::take_census(where), put_in, deleted,
                                                {}, r + "/data");
        EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
    }

    temp_root root{fixtures + "/rules"};
    const std::string r = root.path();
    std::unique_ptr<manager_process> manager;
    conservation::places where = {
        {"out/main", r + "/out/main"},
        {"out/reports", r + "/out/reports"},
        {"out/second", r + "/out/second"},
        {"out/never", r + "/out/never"},
        {conservation::archive_place, r + "/data"},
    };
    std::set<std::string> put_in;
};

}  // namespace

TEST_F(file_safety, a_copy_never_destroys_a_file_already_delivered)
{
    start();
    const std::string in = r + "/in/";

    // An error directory: a later session lists the same name but lacks the file.
    write(in + "int_a.bin", "INT1A");
    drop("int1", fsi_text("int1", {{"int_a.bin", "5"}, {"int_gone.bin", "5"}}));
    expect_arrival("int1", "E_Integrity");
    drop("int2", fsi_text("int2", {{"int_a.bin", "5"}}));
    expect_arrival("int2", "E_Integrity");
    EXPECT_EQ(contents_named(r + "/errors/E_Integrity", "int_a.bin"), std::vector<std::string>{"INT1A"});

    // A flat output: a later session lists the delivered name with size 0 (never archived).
    write(in + "c.bin", "CCCCC");
    drop("c1", fsi_text("c1", {{"c.bin", "5"}}));
    expect_arrival("c1", "out/main");
    write(in + "c2_1.bin", "C2C2C");
    drop("c2", fsi_text("c2", {{"c2_1.bin", "5"}, {"c.bin", "0"}}));
    EXPECT_TRUE(wait_for([&] {
        return !conservation::place_of(conservation::take_census(where), "c2").empty() &&
               conservation::place_of(conservation::take_census(where), "c2") !=
                   conservation::archive_place;
    }));
    EXPECT_EQ(read_text(r + "/out/main/c.bin"), "CCCCC");

    // One file listed twice, and the FSI listed as its own document.
    write(in + "tw.bin", "TWTWT");
    drop("tw", fsi_text("tw", {{"tw.bin", "5"}, {"tw.bin", "5"}}));
    expect_arrival("tw", "E_Integrity");
    EXPECT_EQ(contents_named(r + "/errors/E_Integrity", "tw.bin"), std::vector<std::string>{"TWTWT"});

    write(in + "own_1.bin", "OWN11");
    const std::string own = fsi_text("own", {{"own_1.bin", "5"}, {"own.xml", "5"}});
    drop("own", own);
    EXPECT_TRUE(wait_for([&] {
        const std::string p = conservation::place_of(conservation::take_census(where), "own");
        return !p.empty() && p != conservation::archive_place;
    }));
    const std::string own_place = conservation::place_of(conservation::take_census(where), "own");
    std::string own_dir;
    for (const auto& [place, dir] : where)
        if (place == own_place)
            own_dir = dir;
    EXPECT_EQ(contents_named(own_dir, "own.xml"), std::vector<std::string>{own}) << own_place;
    EXPECT_EQ(contents_named(own_dir, "own_1.bin"), std::vector<std::string>{"OWN11"}) << own_place;

    stop_and_check();
}

TEST_F(file_safety, names_never_reach_through_links_and_folders_are_not_documents)
{
    const std::string victim = r + "/victim";
    const std::string victim2 = r + "/victim2";
    write(victim + "/x.bin", "VICTIM");
    write(victim + "/secret.txt", "SECRET");
    fs::create_directories(victim2);
    fs::create_directories(r + "/out/main");
    fs::create_symlink(victim2, r + "/out/main/lnk");
    const std::string in = r + "/in/";
    fs::create_directories(in);
    fs::create_symlink(victim, in + "sub");
    fs::create_symlink(victim + "/secret.txt", in + "ln_doc.bin");
    write(in + "lnk/y.bin", "YYYYY");
    write(in + "dd_dir/inner.bin", "INNER");
    start();

    // A folder link in the input, with a return code that deletes and with a rule that delivers.
    drop("ln_del", fsi_text("ln_del", {{"sub/x.bin", "6"}}, "code='4'"));
    drop("ln_out", fsi_text("ln_out", {{"sub/x.bin", "6"}}));
    // A document that is a link to a file outside.
    drop("ln_doc", fsi_text("ln_doc", {{"ln_doc.bin", "6"}}));
    // A folder link in the output directory.
    drop("ln_put", fsi_text("ln_put", {{"lnk/y.bin", "5"}}));
    // A folder listed as a document.
    drop("dd", fsi_text("dd", {{"dd_dir", "5"}}));

    expect_arrival("ln_del", "E_Integrity");
    expect_arrival("ln_out", "E_Integrity");
    expect_arrival("ln_doc", "E_Integrity");
    expect_arrival("ln_put", "E_Copy");
    expect_arrival("dd", "E_Integrity");
    stop_and_check();

    EXPECT_EQ(files_under(victim), (std::map<std::string, std::string>{{"x.bin", "VICTIM"},
                                                                        {"secret.txt", "SECRET"}}));
    EXPECT_TRUE(files_under(victim2).empty());
    // Nothing outside was copied in, no folder was moved into the archive.
    for (const std::string& dir : {r + "/out", r + "/errors", r + "/data"})
        for (const auto& [path, bytes] : files_under(dir)) {
            EXPECT_NE(bytes, "SECRET") << path;
            EXPECT_NE(bytes, "VICTIM") << path;
        }
    EXPECT_EQ(read_text(in + "dd_dir/inner.bin"), "INNER");
    EXPECT_EQ(contents_named(r + "/errors/E_Copy", "y.bin"), std::vector<std::string>{"YYYYY"});
}

// Documents that are no regular files, among good sessions: a FIFO (opening it to read
// would wait for a writer), a link to /dev/zero (reading it never ends) and a link to
// nothing. The queue keeps moving, nothing large is written anywhere, the stop is regular.
TEST_F(file_safety, special_files_listed_as_documents_hold_up_nothing_and_fill_no_disk)
{
    const std::string in = r + "/in/";
    fs::create_directories(in);
    ASSERT_EQ(::mkfifo((in + "fifo.bin").c_str(), 0666), 0);
    fs::create_symlink("/dev/zero", in + "zero.bin");
    fs::create_symlink(r + "/nowhere.bin", in + "dangling.bin");
    start();

    const auto good = [&](const std::string& name) {
        write(in + name + ".bin", "GOOD5");
        drop(name, fsi_text(name, {{name + ".bin", "5"}}));
    };
    good("g1");
    drop("fifo", fsi_text("fifo", {{"fifo.bin", "5"}}));
    good("g2");
    drop("zero", fsi_text("zero", {{"zero.bin", "6"}}));
    good("g3");
    drop("dangling", fsi_text("dangling", {{"dangling.bin", "5"}}));
    good("g4");

    for (const char* name : {"g1", "g2", "g3", "g4"})
        expect_arrival(name, "out/main");
    for (const char* name : {"fifo", "zero", "dangling"})
        EXPECT_TRUE(wait_for([&] {
            const std::string p = conservation::place_of(conservation::take_census(where), name);
            return p.rfind("E_", 0) == 0;
        })) << name << "\n" << read_text(r + "/log/manager.log");
    stop_and_check();
    EXPECT_EQ(manager->exit_code(), 1) << manager->output();

    // Nothing was read out of the special files into any folder.
    for (const std::string& dir : {r + "/out", r + "/errors", r + "/data"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file()) {
                EXPECT_LT(it->file_size(), 64u * 1024u) << it->path();
            }
        }
    }
}

TEST_F(file_safety, a_name_reused_while_the_first_session_waits_takes_another_slot)
{
    // A slow queue; the second session goes to another output by its kind.
    start({{"parameters=\"\">\n      <XPATH name=\"to_second\"",
            "parameters=\"--delay=1500\">\n      <XPATH name=\"to_second\""}});
    const std::string in = r + "/in/";
    write(in + "re_1.bin", "FIRST");
    write(in + "re_2.bin", "FIRST");
    drop_fsi(r + "/in", "re", fsi_text("re", {{"re_1.bin", "5"}, {"re_2.bin", "5"}}));
    ASSERT_TRUE(wait_for([&] { return !contents_named(r + "/data/Archiv", "re.xml").empty(); }))
        << read_text(r + "/log/manager.log");
    write(in + "re_1.bin", "AGAIN");
    write(in + "re_2.bin", "AGAIN");
    drop_fsi(r + "/in", "re",
             fsi_text("re", {{"re_1.bin", "5"}, {"re_2.bin", "5"}}, "kind='отчёт'"));
    // The first still waits in the slow queue when the second comes.
    EXPECT_EQ(contents_named(r + "/out", "re.xml").size(), 0u);

    EXPECT_TRUE(wait_for([&] { return contents_named(r + "/out", "re.xml").size() == 2; }))
        << read_text(r + "/log/manager.log");
    manager->send_signal(SIGINT);
    ASSERT_TRUE(manager->wait_exit()) << manager->output();

    EXPECT_EQ(files_under(r + "/out/main"),
              (std::map<std::string, std::string>{{"re_1.bin", "FIRST"}, {"re_2.bin", "FIRST"},
                                                  {"re.xml", read_text(r + "/out/main/re.xml")}}));
    EXPECT_EQ(contents_named(r + "/out/reports", "re_1.bin"), std::vector<std::string>{"AGAIN"});
    EXPECT_EQ(contents_named(r + "/out/reports", "re_2.bin"), std::vector<std::string>{"AGAIN"});
    EXPECT_TRUE(files_under(r + "/errors").empty());
    EXPECT_TRUE(files_under(r + "/in").empty());
}
