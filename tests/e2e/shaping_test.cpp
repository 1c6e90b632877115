// Input shaping against the real binary: the archive on a small tmpfs of its own, in a
// private mount namespace. Filled past the on-threshold, a new session is deleted and
// counted as dropped; freed below the off-threshold, sessions reach the archive again.
#include "support/config_fixture.h"
#include "support/e2e_harness.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string config_text()
{
    return config_fixture::manager_config(
        R"(rootdir="@ROOT@/data" logdir="@ROOT@/log" tempprogramsdir="")",
        R"(  <INPUTS>
    <INPUT name="in" queuename="work" imageindex="1" directory="@ROOT@/in" extention="" start="1"/>
  </INPUTS>
  <PROCESSES>
    <PROCESS name="work" imageindex="2" is_remote="1" parameters=""/>
  </PROCESSES>
)",
        {{"archive_shaping_on", "50"}, {"archive_shaping_off", "40"}, {"logstatperiod", "1"}});
}

const std::string switched_on =
    "Включен режим шейпинга сеансов на входе менеджера. Причина: недостаточно места в архиве";
const std::string switched_off = "Выключен режим шейпинга сеансов на входе менеджера";

void write_bytes(const std::string& path, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block(64 * 1024, 'x');
    for (std::size_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
}

// One session: its document first, then the FSI under its final name.
void drop_session(const std::string& dir, const std::string& name)
{
    write_bytes(dir + "/" + name + ".bin", 5);
    const std::string fsi = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IE uie=\"" + name +
                            "\"><content_IE><document doc_id=\"1\"><body size=\"5\" external=\"1\" "
                            "filename=\"" + name + ".bin\"/></document></content_IE></IE>\n";
    {
        std::ofstream out(dir + "/" + name + ".tmp", std::ios::binary);
        out << fsi;
    }
    fs::rename(dir + "/" + name + ".tmp", dir + "/" + name + ".fsi.xml");
}

bool wait_gone(const std::string& path, int timeout_ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int count_named(const std::string& dir, const std::string& file_name)
{
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().filename() == file_name)
            ++n;
    return n;
}

// The archive line of the last statistics dump in the log.
std::string last_archive_line(const std::string& log)
{
    const std::size_t at = log.rfind("    Архив           :");
    if (at == std::string::npos)
        return {};
    return log.substr(at, log.find('\n', at) - at);
}

// The statistics dump after the given log offset shows the archive line.
bool wait_archive_line(const std::string& log_path, const std::string& fragment, int timeout_ms = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (last_archive_line(e2e::read_text(log_path)).find(fragment) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

}  // namespace

TEST(shaping, full_archive_drops_new_sessions_until_freed)
{
    // A mount namespace of this test process; the manager inherits it.
    std::string reason;
    ASSERT_TRUE(netns::enter_private_mounts(&reason)) << reason;

    e2e::temp_root root;
    const std::string data = root.path() + "/data";
    const std::string in = root.path() + "/in";
    fs::create_directories(data);
    fs::create_directories(in);
    ASSERT_EQ(mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    const std::string filler = data + "/filler";
    write_bytes(filler, 3 * 1024 * 1024);  // 75 %
    const std::string log = root.path() + "/log/manager.log";

    {
        e2e::manager_process m(root, {"-c", root.write_file("cfg/manager_cfg.xml", config_text())});
        ASSERT_TRUE(e2e::wait_file_contains(log, switched_on)) << m.output();

        // Shaping on: the new session is deleted and counted, nothing reaches the archive.
        drop_session(in, "s1");
        EXPECT_TRUE(wait_gone(in + "/s1.fsi.xml")) << m.output();
        EXPECT_TRUE(wait_gone(in + "/s1.bin"));
        EXPECT_TRUE(wait_archive_line(log, "{          1/   1}")) << last_archive_line(e2e::read_text(log));
        EXPECT_EQ(count_named(data, "s1.fsi.xml"), 0);

        // Freed below the off-threshold: sessions flow into the archive again.
        fs::remove(filler);
        EXPECT_TRUE(e2e::wait_file_contains(log, switched_off)) << m.output();
        drop_session(in, "s2");
        EXPECT_TRUE(wait_gone(in + "/s2.fsi.xml")) << m.output();
        EXPECT_EQ(count_named(data, "s2.fsi.xml"), 1);
        // Switched on once, dropped once.
        EXPECT_NE(last_archive_line(e2e::read_text(log)).find("{          1/   1}"), std::string::npos);

        ASSERT_TRUE(m.wait_armed());
        m.send_signal(SIGINT);
        ASSERT_TRUE(m.wait_exit()) << m.output();
        EXPECT_EQ(m.exit_code(), 1);
    }
    umount2(data.c_str(), MNT_DETACH);
}
