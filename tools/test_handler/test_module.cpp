/*
 * Plays the module side of the handler protocol, with its behaviour steered by handler_options.
 * run() opens the write and read connections, starts one reader thread per write connection and an
 * optional keepalive thread, then becomes the main loop. Readers push whole commands onto
 * commands_ under lock_; the main thread pops them, handles them and answers. Session state such
 * as owned_, held_ and the exit fields belongs to the main thread and needs no lock, while
 * send_lock_ keeps messages from the main and keepalive threads apart. stop_threads() takes lock_
 * itself, so it must be called without it.
 */
#include "tools/test_handler/test_module.h"

#include "pipeline/handler_protocol.h"
#include "platform/clock.h"
#include "platform/process_memory.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace process_as_queue_;

namespace {

constexpr std::uint32_t max_read_size = 104857600;  // largest buffer read from the manager

std::string hex(std::uint64_t v) { return module_hello::identity_text(v); }

// Reads exactly n bytes, looping because recv may return fewer. A peer that closes early gives
// false, even when part of the buffer is already filled.
bool recv_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an ordinary error return instead
// of SIGPIPE.
bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// Gives a pointer the fixed 64-bit form used in messages. The number has meaning only in this
// process's address space, so the buffer behind it must stay put while the manager may read it.
std::uint64_t address_of(const void* p) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

test_module::test_module(const handler_options& options) : options_(options) {
    if (!options_.journal.empty()) journal_.open(options_.journal, std::ios::app);
}

// Safe to repeat after run() has already stopped everything: joined threads are skipped and the
// descriptor lists are empty by then.
test_module::~test_module() { stop_threads(); }

// Called from the main, reader and keepalive threads, hence the lock around each line. Flushing
// every line keeps the journal complete if the process is killed, and leaves no buffered text for
// a forked child to inherit.
void test_module::journal(const std::string& line) {
    if (!journal_.is_open()) return;
    std::lock_guard<std::mutex> g(journal_lock_);
    journal_ << line << '\n';
    journal_.flush();
}

// Returns the process exit code: 3 when connecting fails, 2 when the write connections are gone,
// close_exit_code after a close command, and exit_code for a time or session limit.
int test_module::run() {
    // Signal settings come before the fork, so the child inherits them too; with ignore_sigterm it
    // also survives SIGTERM.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.ignore_sigterm) std::signal(SIGTERM, SIG_IGN);
    platform::allow_memory_readers();
    {
        std::ostringstream s;
        s << "start pid=" << ::getpid() << " connectioncount=" << options_.connection_count
          << " connectionaddress=" << options_.connection_address
          << " keepalivetime=" << options_.keepalive_time_s << " manager_pid=" << options_.manager_pid
          << " workdir=" << options_.workdir;
        journal(s.str());
    }
    // Forking here, before threads and sockets exist, means the child holds no copy of a
    // connection that would keep it open after this process ends. It leaves through _exit, so
    // neither the module's destructor nor the parent's code after the fork runs in it.
    if (options_.fork_child_ms >= 0) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (options_.fork_child_ms > 0) {
                platform::sleep_ms(static_cast<std::uint64_t>(options_.fork_child_ms));
            } else {
                for (;;) ::pause();
            }
            ::_exit(0);
        }
        journal(child > 0 ? "child pid=" + std::to_string(child) : "child_error");
    }

    const std::uint64_t start = platform::tick_ms();
    // The time limit counts from here, so connect delay and connecting use it up as well. Zero
    // stands for no limit, both here and in wait_until().
    end_tick_ = options_.exit_after_ms > 0 ? start + static_cast<std::uint64_t>(options_.exit_after_ms) : 0;
    const std::uint64_t end_tick = end_tick_;
    // Common way out. The closing message must go first because stop_threads() closes the sockets,
    // and it is left out for "close", where handle() has already sent msg_closed. Callers holding
    // lock_ must release it first: stop_threads() locks the same non-recursive mutex and would
    // deadlock.
    auto finish = [&](int code, const char* reason) {
        if (options_.announce_exit && !read_fds_.empty() && std::strcmp(reason, "close") != 0)
            send_message(encode_message(msg_closing, {}));
        stop_threads();
        journal("exit code=" + std::to_string(code) + " reason=" + reason);
        return code;
    };

    if (options_.connect_delay_ms > 0 &&
        !wait_until(start + static_cast<std::uint64_t>(options_.connect_delay_ms)))
        return finish(options_.exit_code, "time");
    if (options_.no_connect) {
        // This deadline is never reached in practice, so only the time limit ends the wait;
        // without one the process stays until it is killed.
        wait_until(~0ull);
        return finish(options_.exit_code, "time");
    }
    if (!connect_all()) return finish(3, "no_connection");
    journal("connected write=" + std::to_string(write_fds_.size()) +
            " read=" + std::to_string(read_fds_.size()));

    // Set before the first reader starts, since each reader decrements it when its connection
    // ends.
    open_writers_ = static_cast<int>(write_fds_.size());
    for (int fd : write_fds_) readers_.emplace_back([this, fd] { reader_loop(fd); });
    // A negative option derives the period from keepalive_time_s: 30 s gives 10000 ms, while an
    // hour and a day give 1200000 and, clamped, 3600000 ms. A keepalive time of 0 gives period 0,
    // which starts no thread. The 64-bit product keeps large second counts from overflowing.
    int period = options_.keepalive_ms;
    if (period < 0)
        period = options_.keepalive_time_s == 0
                     ? 0
                     : static_cast<int>(std::clamp<std::uint64_t>(
                           std::uint64_t(options_.keepalive_time_s) * 1000 / 3, 100, 3600000));
    if (!options_.no_keepalive && period > 0)
        keepalive_ = std::thread([this, period] { keepalive_loop(period); });

    send_own_messages();

    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        // Checked before the queue, so once a close or the session limit has asked for exit,
        // commands still waiting are dropped.
        if (exit_now_) {
            lk.unlock();
            return finish(exit_code_, exit_reason_.c_str());
        }
        if (!commands_.empty()) {
            command c = std::move(commands_.front());
            commands_.pop_front();
            // Handled without the lock, so readers can keep queueing while an answer is delayed or
            // manager memory is being read.
            lk.unlock();
            handle(c);
            lk.lock();
            continue;
        }
        // Comes after the queue check, so commands received before the connections closed are
        // still handled.
        if (open_writers_ == 0 && !options_.ignore_close) {
            lk.unlock();
            return finish(2, "disconnected");
        }
        if (end_tick && platform::tick_ms() >= end_tick) {
            lk.unlock();
            return finish(options_.exit_code, "time");
        }
        const std::uint64_t now = platform::tick_ms();
        // Sleeps until the time limit but at most one second: 300 ms left waits 300, 5000 ms left
        // waits 1000. The comparison keeps the unsigned subtraction from wrapping when the limit
        // has just passed.
        const std::uint64_t wait = end_tick ? (end_tick > now ? end_tick - now : 0) : 1000;
        wake_.wait_for(lk, std::chrono::milliseconds(std::min<std::uint64_t>(wait, 1000)));
    }
}

// Sleeps in steps of up to 100 ms until the deadline. Returns false when the time limit comes
// first; if both have passed, the time limit wins.
bool test_module::wait_until(std::uint64_t deadline) {
    for (;;) {
        const std::uint64_t now = platform::tick_ms();
        if (end_tick_ && now >= end_tick_) return false;
        if (now >= deadline) return true;
        std::uint64_t step = std::min<std::uint64_t>(deadline - now, 100);
        if (end_tick_) step = std::min<std::uint64_t>(step, end_tick_ - now);
        platform::sleep_ms(step);
    }
}

// Retries on loopback every 200 ms, so the module may start before the manager listens. The
// timeout is tested after a failed attempt, so at least one attempt is made even with a timeout of
// 0. Each attempt uses a fresh socket.
int test_module::connect_one(std::uint16_t port) {
    const std::uint64_t give_up = platform::tick_ms() + static_cast<std::uint64_t>(options_.connect_timeout_ms);
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        if (platform::tick_ms() >= give_up) return -1;
        platform::sleep_ms(200);
    }
}

// Opens n write connections, then n read connections, greeting on each before opening the next.
// With connections 0 and connection_count 4 that makes eight sockets. On failure the descriptors
// opened so far stay in the lists for stop_threads() to close.
bool test_module::connect_all() {
    const int n = options_.connections > 0 ? options_.connections : std::max(1, options_.connection_count);
    const std::string identity = options_.has_hello ? options_.hello : options_.connection_address;
    const std::vector<std::uint8_t> hello = module_hello::encode(identity, options_.hello_big_endian);
    for (int kind = 0; kind < 2; ++kind) {
        for (int i = 0; i < n; ++i) {
            const int fd = connect_one(kind == 0 ? options_.write_port : options_.read_port);
            if (fd < 0) return false;
            (kind == 0 ? write_fds_ : read_fds_).push_back(fd);
            if (!send_all(fd, hello.data(), hello.size())) return false;
        }
    }
    return true;
}

// Holds send_lock_ for the whole message, because a partial send followed by bytes from the other
// thread would break the framing. All messages leave on the first read connection, whichever
// connection the command came in on.
bool test_module::send_message(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(send_lock_);
    if (read_fds_.empty() || !send_all(read_fds_.front(), bytes.data(), bytes.size())) {
        journal("send_error errno=" + std::to_string(errno));
        return false;
    }
    return true;
}

// Blocks in recv without holding lock_ and takes it just to queue a complete command. A bad header
// ends this reader, since the start of the next command can no longer be found.
void test_module::reader_loop(int fd) {
    std::vector<std::uint8_t> head(command_header_size);
    for (;;) {
        if (!recv_all(fd, head.data(), head.size())) break;
        command_header h;
        std::string error;
        if (!parse_header(head.data(), head.size(), h, error)) {
            journal("bad_header error=" + error);
            break;
        }
        command c;
        c.code = h.code;
        c.payload.resize(h.length);
        if (h.length > 0 && !recv_all(fd, c.payload.data(), h.length)) break;
        std::lock_guard<std::mutex> g(lock_);
        commands_.push_back(std::move(c));
        // The keepalive thread waits on the same condition variable, so notify_one could wake it
        // instead of the main loop.
        wake_.notify_all();
    }
    std::lock_guard<std::mutex> g(lock_);
    // Reached on end of stream, error or bad header alike; the main loop exits as disconnected
    // once this count is zero, unless close is ignored.
    --open_writers_;
    wake_.notify_all();
}

// Sends the first keepalive at once, then one per period. lock_ is released around the send so
// that a slow socket doesn't stall the readers or the main loop.
void test_module::keepalive_loop(int period_ms) {
    const std::vector<std::uint8_t> ka = encode_message(msg_keepalive, {});
    std::unique_lock<std::mutex> lk(lock_);
    while (!stop_) {
        lk.unlock();
        send_message(ka);
        lk.lock();
        // The predicate sends wake-ups meant for queued commands back to sleep, so busy traffic
        // doesn't speed up the keepalives.
        wake_.wait_for(lk, std::chrono::milliseconds(period_ms), [this] { return stop_.load(); });
    }
}

// Sends the configured logs, status and new sessions once, before the main loop handles its first
// command. New sessions carry handle 0, as no command of the manager's stands behind them.
void test_module::send_own_messages() {
    for (const auto& l : options_.logs) send_message(encode_log_message(l.first, {l.second}));
    if (options_.has_status) send_message(encode_status_message(options_.status));
    for (const std::string& path : options_.new_files) {
        send_message(encode_file_message({0, options_.new_rc, path}));
        journal("new_file path=" + path);
    }
    for (const std::vector<std::string>& files : options_.new_memory) {
        std::vector<std::uint8_t> fsi;
        if (files.empty() || !read_file(files[0], fsi)) {
            journal("new_memory_error path=" + (files.empty() ? std::string() : files[0]));
            continue;
        }
        memory_record rec;
        // The return code sits in the upper 16 bits, so a new_rc of 1 gives 65536 + 3 = 65539.
        // Only its low 16 bits survive the shift.
        rec.fsi_flags = (static_cast<std::uint32_t>(options_.new_rc) << 16) | 3u;
        rec.fsi_id_len = static_cast<std::uint32_t>(fsi.size());
        // The length is taken before this move, which empties fsi. Addresses must be read from the
        // owned buffer, which stays alive after the local is gone.
        owned_buffer& fb = own(std::move(fsi));
        rec.fsi_id = address_of(fb.data.data());
        rec.fsi_id_state = address_of(&fb.state_word);
        bool ok = true;
        for (std::size_t i = 1; i < files.size() && ok; ++i) {
            std::vector<std::uint8_t> doc;
            ok = read_file(files[i], doc);
            memory_record_doc d;
            // An empty document gets flag 1 and address 0; one with data gets 3, the added bit
            // going with data held in our memory.
            d.doc_flags = doc.empty() ? 1u : 3u;
            d.doc_id_len = static_cast<std::uint32_t>(doc.size());
            owned_buffer& db = own(std::move(doc));
            d.doc_id = db.data.empty() ? 0 : address_of(db.data.data());
            d.doc_id_state = address_of(&db.state_word);
            rec.docs.push_back(d);
        }
        if (!ok) {
            journal("new_memory_error path=" + files[0]);
            continue;
        }
        send_message(encode_memory_message({0}, {rec}));
        journal("new_memory fsi=" + files[0] + " docs=" + std::to_string(rec.docs.size()));
    }
}

// Runs on the main thread without lock_.
void test_module::handle(const command& c) {
    switch (c.code) {
    case cmd_seans_as_file: on_file(c); break;
    case cmd_seans_as_memory: on_memory(c); break;
    case cmd_free_buffers: on_free(c); break;
    case cmd_close:
        journal("close");
        // An ignored close gets no reply; the main loop then also disregards closed connections,
        // leaving a time or session limit to end the run.
        if (options_.ignore_close) {
            journal("close_ignored");
            break;
        }
        send_message(encode_message(msg_closed, {}));
        journal("closed_sent");
        exit_now_ = true;
        exit_code_ = options_.close_exit_code;
        exit_reason_ = "close";
        break;
    default:
        journal("unknown_command code=" + std::to_string(c.code) +
                " length=" + std::to_string(c.payload.size()));
    }
}

// Each call uses up one place in the sequence. With rc_seq 1, 2, 3 the fifth session has index 4:
// cycling gives 4 % 3 = 1, so code 2, and without cycling it gets the plain rc.
std::int32_t test_module::next_rc() {
    const std::size_t i = rc_index_++;
    if (i < options_.rc_seq.size()) return options_.rc_seq[i];
    if (options_.rc_cycle && !options_.rc_seq.empty()) return options_.rc_seq[i % options_.rc_seq.size()];
    return options_.rc;
}

void test_module::on_file(const command& c) {
    file_command f;
    std::string error;
    if (!parse_file_command(c.payload.data(), c.payload.size(), f, error)) {
        journal("bad_command code=1 error=" + error);
        return;
    }
    journal("file handle=" + hex(f.handle) + " path=" + f.fsi_path);
    // The file is edited before the answer is queued, so the manager finds the final content when
    // the answer arrives.
    edit_fsi(f.fsi_path);
    pending_answer a;
    a.handle = f.handle;
    a.rc = next_rc();
    a.message = encode_file_message({f.handle, a.rc, ""});
    queue_answer(std::move(a));
}

// Applies the replacements in order, so a later pair also sees text put in by an earlier one.
void test_module::edit_fsi(const std::string& path) {
    if (!options_.fsi_replace.empty()) {
        std::vector<std::uint8_t> raw;
        if (!read_file(path, raw)) {
            journal("fsi_edit_error path=" + path);
        } else {
            std::string text(raw.begin(), raw.end());
            for (const auto& r : options_.fsi_replace) {
                // The search resumes behind the inserted text, so replacing "a" with "aa" handles
                // each original "a" once instead of looping forever.
                for (std::size_t at = text.find(r.first); at != std::string::npos;
                     at = text.find(r.first, at + r.second.size()))
                    text.replace(at, r.first.size(), r.second);
            }
            // Writes beside the original and renames over it, so a reader sees the old or the new
            // file and never a half-written one. On failure the temporary is removed and the
            // original stays.
            const std::string tmp = path + ".test_handler.tmp";
            if (!write_file(tmp, std::vector<std::uint8_t>(text.begin(), text.end())) ||
                std::rename(tmp.c_str(), path.c_str()) != 0) {
                std::remove(tmp.c_str());
                journal("fsi_edit_error path=" + path);
            }
        }
    }
    // A null time array sets access and modification time to now.
    if (options_.touch_fsi && ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0)
        journal("fsi_touch_error path=" + path);
}

// Copies a block out of the manager's process. A zero address or a size above max_read_size is
// refused before allocating; on failure the result is empty and ok is false.
std::vector<std::uint8_t> test_module::read_manager(std::uint64_t address, std::uint32_t size, bool& ok) {
    std::vector<std::uint8_t> data;
    ok = false;
    if (address == 0 || size > max_read_size) return data;
    data.resize(size);
    ok = platform::read_process_memory(options_.manager_pid, address, data.data(), size).ok();
    if (!ok) data.clear();
    return data;
}

// Keeps a buffer alive until on_free() names its state word or the module is destroyed. The heap
// object doesn't move when its unique_ptr enters the map, so the reference and the addresses taken
// from it stay valid.
test_module::owned_buffer& test_module::own(std::vector<std::uint8_t> data) {
    auto b = std::make_unique<owned_buffer>();
    b->data = std::move(data);
    owned_buffer& ref = *b;
    owned_[address_of(&ref.state_word)] = std::move(b);
    return ref;
}

void test_module::on_memory(const command& c) {
    memory_command m;
    std::string error;
    if (!parse_memory_command(c.payload.data(), c.payload.size(), m, error)) {
        journal("bad_command code=4 error=" + error);
        return;
    }
    const int n = ++memory_sessions_;
    std::ostringstream line;
    line << "memory handle=" << hex(m.handle) << " fsi_flags=" << m.fsi_flags << " fsi_len=" << m.fsi_id_len;
    bool fsi_ok = false;
    std::vector<std::uint8_t> fsi = read_manager(m.fsi_address, m.fsi_id_len, fsi_ok);
    line << " fsi=" << (fsi_ok ? "ok" : "fail") << " docs=" << m.docs.size();
    std::vector<std::vector<std::uint8_t>> docs(m.docs.size());
    std::vector<bool> doc_ok(m.docs.size(), false);
    for (std::size_t i = 0; i < m.docs.size(); ++i) {
        bool ok = false;
        // Empty documents are not read; their doc_ok stays false and the journal shows "-" rather
        // than "fail".
        if (m.docs[i].doc_id_len > 0) docs[i] = read_manager(m.docs[i].address, m.docs[i].doc_id_len, ok);
        doc_ok[i] = ok;
        line << " doc" << i << '=' << m.docs[i].doc_id_len << ':'
             << (m.docs[i].doc_id_len == 0 ? "-" : ok ? "ok" : "fail");
    }
    bool dir_ok = false;
    const std::vector<std::uint8_t> dir = read_manager(m.ie_dir_address, m.ie_dir_len, dir_ok);
    line << " ie_dir_len=" << m.ie_dir_len << " ie_dir=" << std::string(dir.begin(), dir.end());
    journal(line.str());

    // Must precede the answer below, which moves fsi and docs into owned buffers. Numbering starts
    // at 1, so the first session writes 1_fsi, 1_doc0 and so on.
    if (!options_.dump_dir.empty()) {
        const std::string base = options_.dump_dir + "/" + std::to_string(n);
        if (fsi_ok) write_file(base + "_fsi", fsi);
        for (std::size_t i = 0; i < docs.size(); ++i)
            if (doc_ok[i]) write_file(base + "_doc" + std::to_string(i), docs[i]);
    }

    pending_answer a;
    a.handle = m.handle;
    a.rc = next_rc();
    memory_record rec;
    const bool copy_fsi = options_.memory_copy && fsi_ok;
    // Code in the upper half, the manager's own lowest bit kept, and 2 added for a copy in our
    // memory. With rc 2, incoming flag 1 and a copy this is 131072 + 1 + 2 = 131075.
    rec.fsi_flags = (static_cast<std::uint32_t>(a.rc) << 16) | (m.fsi_flags & 1u) | (copy_fsi ? 2u : 0u);
    rec.fsi_id_len = m.fsi_id_len;
    // Without a copy an empty buffer is still registered, because the record needs a state word of
    // ours in either case.
    owned_buffer& fb = own(copy_fsi ? std::move(fsi) : std::vector<std::uint8_t>());
    rec.fsi_id = copy_fsi ? address_of(fb.data.data()) : (m.fsi_address ? m.fsi_address : address_of(&fb.state_word));
    rec.fsi_id_state = address_of(&fb.state_word);
    for (std::size_t i = 0; i < m.docs.size(); ++i) {
        // A document is copied only along with the FSI; if the FSI could not be read, the entries
        // point back at the manager's addresses.
        const bool copy_doc = copy_fsi && doc_ok[i];
        memory_record_doc d;
        d.doc_flags = (m.docs[i].doc_flags & 1u) | (copy_doc ? 2u : 0u);
        d.doc_id_len = m.docs[i].doc_id_len;
        d.doc_id = m.docs[i].address;
        // The manager reads document entries only with an FSI of ours: lend nothing else.
        if (copy_fsi) {
            owned_buffer& db = own(copy_doc ? std::move(docs[i]) : std::vector<std::uint8_t>());
            if (copy_doc) d.doc_id = address_of(db.data.data());
            d.doc_id_state = address_of(&db.state_word);
        }
        rec.docs.push_back(d);
    }
    a.message = encode_memory_message({m.handle}, {rec});
    queue_answer(std::move(a));
}

// Releases buffers by state-word address. Erasing also removes the entry, so a repeated address
// counts as unknown: A, A, B with both owned gives known=2 and unknown=1.
void test_module::on_free(const command& c) {
    std::vector<std::uint64_t> addresses;
    std::string error;
    if (!parse_free_buffers(c.payload.data(), c.payload.size(), addresses, error)) {
        journal("bad_command code=5 error=" + error);
        return;
    }
    std::size_t known = 0;
    for (std::uint64_t a : addresses) known += owned_.erase(a);
    journal("free count=" + std::to_string(addresses.size()) + " known=" + std::to_string(known) +
            " unknown=" + std::to_string(addresses.size() - known));
}

bool test_module::holds_next() {
    // Counts from 1, so the default hold of 0 never matches.
    if (++received_ != options_.hold) return false;
    if (options_.hold_marker.empty()) return true;
    // O_EXCL lets just one creator succeed, so among several processes sharing the marker, or
    // after a restart, the session is held once. Failing to create it means answering normally.
    const int fd = ::open(options_.hold_marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A session picked by holds_next() is dropped here, after its return code has been taken from the
// sequence. With reverse 3, sessions A and B wait until C arrives, then go out as C, B, A.
void test_module::queue_answer(pending_answer a) {
    if (holds_next()) {
        journal("hold handle=" + hex(a.handle));
        return;
    }
    if (options_.reverse <= 0) {
        answer(a);
        return;
    }
    held_.push_back(std::move(a));
    if (static_cast<int>(held_.size()) >= options_.reverse) flush_answers();
}

void test_module::flush_answers() {
    std::vector<pending_answer> held;
    held.swap(held_);
    for (auto it = held.rbegin(); it != held.rend(); ++it) answer(*it);
}

void test_module::answer(const pending_answer& a) {
    // Sleeps on the main thread, so later commands wait in the queue and a reversed batch pays the
    // delay once per answer.
    if (options_.delay_ms > 0) platform::sleep_ms(static_cast<std::uint64_t>(options_.delay_ms));
    send_message(a.message);
    journal("answer handle=" + hex(a.handle) + " rc=" + std::to_string(a.rc));
    ++answered_;
    // Only requests the exit; the main loop acts on it after the current command, so the rest of a
    // reversed batch is still sent. An exit already requested keeps its code and reason.
    if (options_.exit_after > 0 && answered_ >= options_.exit_after && !exit_now_) {
        exit_now_ = true;
        exit_code_ = options_.exit_code;
        exit_reason_ = "sessions";
    }
}

void test_module::stop_threads() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Set under lock_ so the keepalive thread can't miss the wake-up between testing its
        // predicate and starting to wait.
        stop_ = true;
        wake_.notify_all();
    }
    // Shutdown wakes readers blocked in recv. The descriptors are closed only after the joins,
    // since a closed number could be reused while a reader still holds it.
    for (int fd : write_fds_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : readers_)
        if (t.joinable()) t.join();
    readers_.clear();
    if (keepalive_.joinable()) keepalive_.join();
    std::lock_guard<std::mutex> g(send_lock_);
    for (int fd : write_fds_) ::close(fd);
    for (int fd : read_fds_) ::close(fd);
    write_fds_.clear();
    read_fds_.clear();
}
