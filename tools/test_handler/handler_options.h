#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What the test handler module does, from its command line.
struct handler_options {
    // Connection arguments added by the manager.
    int connection_count = 1;
    std::string connection_address;
    bool has_connection_address = false;
    std::uint32_t keepalive_time_s = 0;
    int manager_pid = 0;
    std::string workdir;

    // Own options.
    std::uint16_t write_port = 13766;
    std::uint16_t read_port = 13767;
    int connections = 0;             // 0: connection_count
    std::string hello;               // sent instead of connection_address when set
    bool has_hello = false;
    bool hello_big_endian = false;
    int connect_delay_ms = 0;
    int connect_timeout_ms = 30000;
    bool no_connect = false;
    bool no_keepalive = false;
    int keepalive_ms = -1;           // -1: a third of keepalive_time_s

    std::int32_t rc = 0;
    std::vector<std::int32_t> rc_seq;
    bool rc_cycle = false;
    int delay_ms = 0;
    int reverse = 0;                 // hold this many sessions, answer newest first
    int hold = 0;                    // never answer the session received as number N
    std::string hold_marker;         // hold only when this file could be made first

    bool ignore_close = false;
    bool ignore_sigterm = false;
    int close_exit_code = 0;
    int exit_after = 0;              // sessions answered
    int exit_after_ms = 0;
    int exit_code = 0;
    bool announce_exit = false;
    int fork_child_ms = -1;          // -1: no child; 0: lingers until killed

    std::vector<std::pair<std::uint32_t, std::string>> logs;
    std::string status;
    bool has_status = false;
    std::vector<std::string> new_files;
    std::vector<std::vector<std::string>> new_memory;  // FSI file, then document files
    std::int32_t new_rc = 0;
    bool memory_copy = false;        // answer memory sessions with copies in our memory
    bool touch_fsi = false;
    std::vector<std::pair<std::string, std::string>> fsi_replace;
    std::string journal;
    std::string dump_dir;

    bool help = false;
};

// Parses argv; false with error set on a bad option or value.
bool parse_handler_options(int argc, char** argv, handler_options& out, std::string& error);
const char* handler_usage();
