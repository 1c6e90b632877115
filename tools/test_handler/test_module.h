#pragma once
#include "tools/test_handler/handler_options.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The module's side of the handler connections: connects, greets, reads
// commands on its write connections and answers on its first read connection.
class test_module {
public:
    explicit test_module(const handler_options& options);
    ~test_module();
    test_module(const test_module&) = delete;
    test_module& operator=(const test_module&) = delete;

    int run();  // exit code

private:
    struct command {
        std::uint32_t code = 0;
        std::vector<std::uint8_t> payload;
    };
    struct pending_answer {
        std::vector<std::uint8_t> message;
        std::uint64_t handle = 0;
        std::int32_t rc = 0;
    };
    // A buffer handed to the manager; its state word comes back in cmd_free_buffers.
    struct owned_buffer {
        std::vector<std::uint8_t> data;
        std::uint32_t state_word = 0;
    };

    bool connect_all();
    int connect_one(std::uint16_t port);
    bool send_message(const std::vector<std::uint8_t>& bytes);
    void reader_loop(int fd);
    void keepalive_loop(int period_ms);
    void send_own_messages();
    void handle(const command& c);
    void on_file(const command& c);
    void on_memory(const command& c);
    void on_free(const command& c);
    void queue_answer(pending_answer a);
    // True when this session is the one to hold.
    bool holds_next();
    void flush_answers();
    void answer(const pending_answer& a);
    std::int32_t next_rc();
    void edit_fsi(const std::string& path);
    std::vector<std::uint8_t> read_manager(std::uint64_t address, std::uint32_t size, bool& ok);
    owned_buffer& own(std::vector<std::uint8_t> data);
    void journal(const std::string& line);
    void stop_threads();
    bool wait_until(std::uint64_t deadline_tick);

    handler_options options_;
    std::ofstream journal_;
    std::mutex journal_lock_;

    std::vector<int> write_fds_;  // manager writes commands here
    std::vector<int> read_fds_;   // manager reads our messages here
    std::mutex send_lock_;
    std::vector<std::thread> readers_;
    std::thread keepalive_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<command> commands_;
    int open_writers_ = 0;
    std::atomic<bool> stop_{false};

    std::vector<pending_answer> held_;
    std::size_t rc_index_ = 0;
    int answered_ = 0;
    int received_ = 0;
    int memory_sessions_ = 0;
    std::map<std::uint64_t, std::unique_ptr<owned_buffer>> owned_;  // by state-word address
    std::uint64_t end_tick_ = 0;  // 0: no time limit
    bool exit_now_ = false;
    int exit_code_ = 0;
    std::string exit_reason_;
};
