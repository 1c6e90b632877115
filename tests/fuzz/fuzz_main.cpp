// One libFuzzer target: the entry point named by FUZZ_TARGET.
#include "support/fuzz_entries.h"

#include <cstdio>
#include <cstdlib>

namespace {

fuzz_entries_::entry chosen()
{
    const fuzz_entries_::target* t = fuzz_entries_::find(FUZZ_TARGET);
    if (!t) {
        std::fprintf(stderr, "unknown fuzz target %s\n", FUZZ_TARGET);
        std::abort();
    }
    return t->run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzz_entries_::entry run = chosen();
    run(data, size);
    return 0;
}
