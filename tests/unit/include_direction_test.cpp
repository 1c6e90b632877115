// Includes run one way: a folder includes only the folders below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Rank of each folder; io and exchange stand side by side and include neither the other.
const std::map<std::string, int> rank = {
    {"platform", 0}, {"core", 1}, {"sessions", 2}, {"io", 3},
    {"exchange", 3}, {"pipeline", 4}, {"app", 5},
};

struct include_line {
    std::string file;
    std::string target;
};

std::vector<include_line> project_includes(const fs::path& folder)
{
    // Captures the first path component of a quoted include: #include "core/x.h" gives core.
    // Angle-bracket includes and quoted names without a slash do not match, so they are not
    // counted.
    static const std::regex quoted(R"(^\s*#\s*include\s*"([a-z_]+)/[^"]+")");
    std::vector<include_line> found;
    // Not recursive: only files directly in the folder are read.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp")
            continue;
        std::ifstream in(entry.path());
        std::string line;
        std::smatch m;
        // The match points into line, so its text is copied into found before the next getline
        // overwrites it.
        while (std::getline(in, line))
            if (std::regex_search(line, m, quoted))
                found.push_back({entry.path().filename().string() + ": " + line, m[1]});
    }
    return found;
}

}  // namespace

TEST(include_direction, no_folder_includes_one_above_or_beside_it)
{
    const fs::path top = TEST_SOURCE_DIR;
    std::vector<std::string> upward;
    std::size_t seen = 0;
    for (const auto& [folder, own] : rank) {
        ASSERT_TRUE(fs::is_directory(top / folder)) << folder;
        for (const include_line& inc : project_includes(top / folder)) {
            ++seen;
            const auto target = rank.find(inc.target);
            if (target == rank.end() || inc.target == folder)
                continue;
            // Equal ranks are reported too: io and exchange are both 3, so neither may include the
            // other; core (1) including sessions (2) is caught as 2 >= 1.
            if (target->second >= own)
                upward.push_back(folder + "/" + inc.file);
        }
    }
    // With nothing read, upward would stay empty and the test would pass, so a minimum of matched
    // includes is required.
    EXPECT_GT(seen, 100u) << "the folders were not read";
    for (const std::string& u : upward)
        ADD_FAILURE() << "include runs up: " << u;
}
