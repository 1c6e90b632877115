#pragma once
// The receiving end of the session stream, in one of several behaviours.
#include <cstdint>
#include <string>

namespace sink {

enum class sink_mode { parse, echo_byte, stop_reading, close_after, refuse };

struct sink_options {
    sink_mode mode = sink_mode::parse;
    std::uint64_t close_after = 0;  // bytes read per connection before closing it
    std::string bind = "127.0.0.1";
    std::string port;
    std::string out_dir;            // empty: sessions are only reported
    std::uint64_t count = 0;        // 0: until SIGTERM
};

// False with the reason when the mode text is unknown.
bool parse_mode(const std::string& text, sink_options& options, std::string& error);

// Runs until SIGTERM/SIGINT or the count is reached; the process exit code.
int run(const sink_options& options);

}  // namespace sink
