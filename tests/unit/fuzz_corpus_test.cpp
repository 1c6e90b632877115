// Every stored input of the fuzz targets, once more through the same entry points:
// an input that once broke a parser keeps being fed to it.
#include "support/fuzz_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // Stream-buffer iterators hand over raw bytes without skipping blanks. A file that cannot be
    // opened yields an empty vector, not an error.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class fuzz_corpus : public ::testing::TestWithParam<fuzz_entries_::target> {};

TEST_P(fuzz_corpus, every_stored_input_passes)
{
    const fuzz_entries_::target t = GetParam();
    const fs::path folder = fs::path(TEST_SOURCE_DIR) / "tests/fuzz/corpus" / t.name;
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    std::vector<fs::path> inputs;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        if (e.is_regular_file())
            inputs.push_back(e.path());
    }
    // Directory iteration has no fixed order; sorting makes repeated runs feed the inputs in the
    // same sequence.
    std::sort(inputs.begin(), inputs.end());
    // Without this check an empty folder would pass, since the loop below would run zero times.
    ASSERT_FALSE(inputs.empty()) << folder;
    for (const fs::path& p : inputs) {
        SCOPED_TRACE(p.filename().string());
        const std::vector<std::uint8_t> bytes = read_all(p);
        t.run(bytes.data(), bytes.size());
    }
}

INSTANTIATE_TEST_SUITE_P(targets, fuzz_corpus, ::testing::ValuesIn(fuzz_entries_::targets()),
                         [](const ::testing::TestParamInfo<fuzz_entries_::target>& p) {
                             // GoogleTest accepts only unique suffixes of letters, digits and
                             // underscores, so a target's name must satisfy that as well as match
                             // its corpus folder.
                             return std::string(p.param.name);
                         });

}  // namespace
