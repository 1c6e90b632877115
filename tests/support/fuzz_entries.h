#pragma once
// Entry points of the fuzz targets: each feeds one input to a parser of outside input,
// as the program would receive it. The fuzzers call them, and the suite replays every
// stored corpus file through them. A broken invariant aborts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_entries_ {

using entry = void (*)(const std::uint8_t* data, std::size_t size);

struct target {
    const char* name;  // also its corpus folder under tests/fuzz/corpus
    entry run;
};

const std::vector<target>& targets();
// nullptr for an unknown name.
const target* find(const std::string& name);

// Messages and commands of a handler connection, its hello first.
void handler_message(const std::uint8_t* data, std::size_t size);
// A handler's memory record taken into a session, then a second one as a returned session.
void memory_record(const std::uint8_t* data, std::size_t size);
// An FSI file loaded and its documents listed, in whichever dialect it has.
void fsi_load(const std::uint8_t* data, std::size_t size);
// Archiv.xml loaded by an archive at its start.
void archiv_xml(const std::uint8_t* data, std::size_t size);
// A session stream read by a network input's receiver.
void stream_frames(const std::uint8_t* data, std::size_t size);
// Exchange datagrams (request, confirmation) and transfer unit headers.
void exchange(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz_entries_
