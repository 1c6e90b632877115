// Holds an FSI and its documents in its own memory, as a handler module does,
// and prints the memory record for them. Prints one line:
//   <record hex> <fsi state> <doc state>...
// then waits: a line "quit" (or end of input) ends it.
#include "sessions/seans_as_memory.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string make_fsi()
{
    std::string fsi =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ie uie=\"helper-session\" prty=\"0\"><pasp><svc name=\"helper\"/></pasp><cont>"
        "<doc id=\"1\"><body s=\"5\" ext=\"0\"/><file><inf t=\"txt\"/></file></doc>"
        "<doc id=\"2\"><body s=\"0\" ext=\"0\"/></doc>"
        "<doc id=\"3\"><body s=\"12\" ext=\"0\"/><file><inf t=\"bin\"/></file></doc>"
        "</cont>";
    // Pad to a realistic FSI size (the manager refuses under 300 bytes).
    fsi += "<!--";
    fsi.append(320, 'x');
    fsi += "--></ie>";
    return fsi;
}

}  // namespace

int main()
{
    using seans_as_memory_::DOC;
    using seans_as_memory_::FSI;

    static std::string fsi_text = make_fsi();
    static std::string doc1 = "hello";
    static std::string doc3 = "twelve bytes";
    static std::vector<std::uint32_t> state_words(4, 1);

    auto addr = [](const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); };

    FSI record;
    record.fsi_flags = seans_as_memory_::FF_TEXT | seans_as_memory_::FF_IN_HANDLER | (3u << 16);
    record.fsi_id_len = static_cast<std::uint32_t>(fsi_text.size());
    record.fsi_id = addr(fsi_text.data());
    record.fsi_id_state = addr(&state_words[0]);
    const std::uint32_t content_in_handler = seans_as_memory_::DF_CONTENT | seans_as_memory_::DF_IN_HANDLER;
    record.docs.push_back(DOC{content_in_handler, static_cast<std::uint32_t>(doc1.size()),
                              addr(doc1.data()), addr(&state_words[1])});
    record.docs.push_back(DOC{content_in_handler, 0, addr(doc1.data()), addr(&state_words[2])});
    record.docs.push_back(DOC{content_in_handler, static_cast<std::uint32_t>(doc3.size()),
                              addr(doc3.data()), addr(&state_words[3])});

    const QByteArray bytes = record.encode();
    std::cout << bytes.toHex().constData();
    for (std::size_t i = 0; i < state_words.size(); ++i)
        std::cout << ' ' << addr(&state_words[i]);
    std::cout << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit")
            break;
    }
    return 0;
}
