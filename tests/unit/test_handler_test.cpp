// The test handler module against a fake manager side on loopback.
#include "pipeline/handler_protocol.h"
#include "platform/process_memory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace process_as_queue_;

namespace {

// Bounds each single poll, so a message arriving in pieces may take longer in total. wait_exit
// uses it as its whole budget instead.
constexpr int io_timeout_ms = 20000;  // upper bound against hangs only

// The port stays 0 in the zeroed address, so the kernel picks a free one and tests running side by
// side do not collide. Returns -1 on failure, which SetUp turns into a failed test.
int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        return -1;
    // The chosen port is known only after bind, so it is read back from the socket and converted
    // from network order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Also true when the peer has closed, because a hangup wakes poll; the recv that follows then
// tells data from end of stream. A timeout or a poll error gives false.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, io_timeout_ms) == 1;
}

// TCP may split a message anywhere, so this loops until all n bytes are there. End of stream, an
// error or a timeout gives false, even if part of the bytes have already been stored.
bool recv_exact(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (!wait_readable(fd)) return false;
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

struct message {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> payload;
};

// A file that cannot be opened gives an empty string, so a missing journal shows up as a failed
// search in the test and not as an error here.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Plays the manager side for one module process. The order is start, accept_all, then send and
// next, and at the end wait_exit or close_and_confirm. Commands go out on writers_, the module's
// messages come in on readers_.
class test_handler : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/test_handler_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        journal_ = dir_ + "/journal.txt";
        // Both listeners exist before the module is started, so its connections wait in the
        // backlog even if accept_all runs later.
        write_listener_ = listen_loopback(write_port_);
        read_listener_ = listen_loopback(read_port_);
        ASSERT_GE(write_listener_, 0);
        ASSERT_GE(read_listener_, 0);
    }

    void TearDown() override {
        // pid_ is positive only while a started module has not been reaped. The check matters:
        // kill with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : writers_) ::close(fd);
        for (int fd : readers_) ::close(fd);
        ::close(write_listener_);
        ::close(read_listener_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Starts the module with its own options, then the connection arguments.
    void start(std::vector<std::string> own, int connection_count = 1, int keepalive_s = 1) {
        const std::string exe = std::string(TEST_BUILD_DIR) + "/test_handler";
        ASSERT_EQ(::access(exe.c_str(), X_OK), 0) << "build the test_handler target first";
        // The journal path is the same for each start within a test, so a second process is given
        // the first one's journal.
        std::vector<std::string> args = {exe,
                                         "--write-port=" + std::to_string(write_port_),
                                         "--read-port=" + std::to_string(read_port_),
                                         "--journal=" + journal_};
        args.insert(args.end(), own.begin(), own.end());
        args.push_back("/connectioncount=" + std::to_string(connection_count));
        args.push_back("/connectionaddress=" + identity_);
        args.push_back("/keepalivetime=" + std::to_string(keepalive_s));
        // The test process is the manager here, so the addresses in a memory command refer to this
        // very process.
        args.push_back("/manager_pid=" + std::to_string(::getpid()));
        // The pointers lead into the strings of args, so args must not change from here until
        // execv. The closing null is how execv finds the end.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // If execv fails, the child leaves through _exit, which skips the exit handlers and
        // buffered output inherited from the test. wait_exit would then report 127.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid_, 0);
    }

    // Accepts n connections of each kind and checks their hello.
    void accept_all(int n = 1, bool big_endian = false) {
        // All write connections are taken first, then all read ones. The module may connect in
        // another order, since the other listener's backlog keeps what has not been accepted yet.
        // A second call appends, so the connections of a second process start at index 1.
        for (int kind = 0; kind < 2; ++kind) {
            for (int i = 0; i < n; ++i) {
                const int listener = kind == 0 ? write_listener_ : read_listener_;
                ASSERT_TRUE(wait_readable(listener)) << "no connection";
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                ASSERT_GE(fd, 0);
                (kind == 0 ? writers_ : readers_).push_back(fd);
                std::uint8_t len[4];
                ASSERT_TRUE(recv_exact(fd, len, 4));
                std::uint32_t n_text = 0;
                ASSERT_TRUE(module_hello::decode_length(len, n_text));
                // The length of "1f2e" is 4, found in the first byte in little-endian order and in
                // the last in big-endian. decode_length has to accept both, so the raw byte is
                // what proves the order.
                EXPECT_EQ(len[big_endian ? 3 : 0], identity_.size());
                std::vector<std::uint8_t> text(n_text);
                ASSERT_TRUE(recv_exact(fd, text.data(), n_text));
                std::uint64_t id = 0;
                ASSERT_TRUE(module_hello::parse_identity(text.data(), text.size(), id));
                // The identity is hexadecimal text: "1f2e" must come out as 7982.
                EXPECT_EQ(id, 0x1f2eu);
            }
        }
    }

    // MSG_NOSIGNAL turns a connection closed by the module into a failed check, where SIGPIPE
    // would end the whole test program. The command must go out in one call; a short count fails
    // too.
    void send(const md_qrt_command_ptr& c, std::size_t writer = 0) {
        const auto& b = c->bytes();
        ASSERT_EQ(::send(writers_.at(writer), b.data(), b.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(b.size()));
    }

    // Returns the next message that is not a keepalive, or simply the next one if skip_keepalive
    // is false. On a read failure the result has code 0 or a damaged payload and the test is
    // marked failed; ASSERT cannot be used, as it needs a function returning void.
    message next(bool skip_keepalive = true, std::size_t reader = 0) {
        for (;;) {
            message m;
            std::uint8_t head[command_header_size];
            if (!recv_exact(readers_.at(reader), head, sizeof head)) {
                ADD_FAILURE() << "no message";
                return m;
            }
            command_header h;
            std::string err;
            EXPECT_TRUE(parse_header(head, sizeof head, h, err)) << err;
            EXPECT_EQ(h.magic, command_magic);
            m.code = h.code;
            // A message may consist of its header alone; then the payload stays empty and no
            // second read is made.
            m.payload.resize(h.length);
            if (h.length && !recv_exact(readers_.at(reader), m.payload.data(), h.length))
                ADD_FAILURE() << "payload cut";
            if (m.code == msg_keepalive) ++keepalives_;
            if (m.code != msg_keepalive || !skip_keepalive) return m;
        }
    }

    // The checks do not stop the test, so after a wrong code the returned fields may hold defaults
    // and cause further failures.
    file_message next_file() {
        const message m = next();
        EXPECT_EQ(m.code, msg_seans_as_file);
        file_message f;
        std::string err;
        EXPECT_TRUE(parse_file_message(m.payload.data(), m.payload.size(), f, err)) << err;
        return f;
    }

    // Polls 2000 times with 10 ms between, about 20 s, so a module that hangs fails the test
    // without blocking it.
    int wait_exit() {
        for (int i = 0; i < io_timeout_ms / 10; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process is reaped and its number may be reused, so TearDown must no longer
                // signal it.
                pid_ = -1;
                // Exit codes reach 255 at most, so adding 1000 keeps death by signal apart:
                // SIGKILL gives 1009.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "module did not end";
        return -1;
    }

    // Uses the first connection of each kind and expects the confirmation as the next message, so
    // the test must have read all earlier answers.
    void close_and_confirm() {
        send(make_close_command());
        EXPECT_EQ(next().code, msg_closed);
        EXPECT_EQ(wait_exit(), 0);
    }

    std::string dir_, journal_;
    std::string identity_ = "1f2e";
    std::uint16_t write_port_ = 0, read_port_ = 0;
    int write_listener_ = -1, read_listener_ = -1;
    std::vector<int> writers_, readers_;
    pid_t pid_ = -1;
    int keepalives_ = 0;
};

}  // namespace

TEST_F(test_handler, file_session_answered_with_chosen_code_and_close_confirmed)
{
    const std::string fsi = dir_ + "/seans.xml";
    std::ofstream(fsi) << "<ie><uie>1</uie></ie>";
    // The replacement is written as old text=new text. The module edits the file in place, so the
    // 1 written above is read back as 2.
    start({"--rc=5", "--fsi-replace=<uie>1<=<uie>2<"});
    accept_all();
    EXPECT_EQ(next(false).code, msg_keepalive);  // keepalivetime 1 s: sent at once and every 333 ms

    send(make_file_command({0x1234, fsi}));
    const file_message f = next_file();
    EXPECT_EQ(f.handle, 0x1234u);
    EXPECT_EQ(f.return_code, 5);
    EXPECT_EQ(read_text(fsi), "<ie><uie>2</uie></ie>");
    close_and_confirm();

    // Read only after the module has ended, so that its last entry, the exit reason, is there.
    const std::string j = read_text(journal_);
    EXPECT_NE(j.find("connectionaddress=1f2e keepalivetime=1 manager_pid=" + std::to_string(::getpid())),
              std::string::npos) << j;
    EXPECT_NE(j.find("file handle=1234 path=" + fsi), std::string::npos) << j;
    EXPECT_NE(j.find("exit code=0 reason=close"), std::string::npos) << j;
}

TEST_F(test_handler, memory_session_read_from_the_manager_and_answered_with_copies)
{
    // The module fetches the texts straight out of this process, so access is opened before it
    // gets any address.
    platform::allow_memory_readers();
    // The command carries only addresses and lengths, so these strings must stay alive and
    // unchanged until the answer has arrived.
    const std::string fsi_text = "<?xml version=\"1.0\"?><ie>" + std::string(300, 'x') + "</ie>";
    const std::string doc0 = "hello", doc2 = "world!", ie_dir = "/archive/000/001";
    memory_command c;
    c.handle = 0xabcdef;
    c.fsi_flags = 1;
    c.fsi_id_len = static_cast<std::uint32_t>(fsi_text.size());
    c.fsi_address = reinterpret_cast<std::uintptr_t>(fsi_text.data());
    // Each entry is flags, length and address. The middle document is empty, with no address to
    // read, and the journal shows it as "0:-" where the others say ok.
    c.docs = {{1, 5, reinterpret_cast<std::uintptr_t>(doc0.data())},
              {1, 0, 0},
              {1, 6, reinterpret_cast<std::uintptr_t>(doc2.data())}};
    c.ie_dir_len = static_cast<std::uint32_t>(ie_dir.size());
    c.ie_dir_address = reinterpret_cast<std::uintptr_t>(ie_dir.data());

    start({"--rc=6", "--memory-return=copy", "--no-keepalive", "--dump-dir=" + dir_});
    accept_all();
    send(make_memory_command(c));
    const message m = next();
    ASSERT_EQ(m.code, msg_seans_as_memory);
    std::vector<memory_message_entry> entries;
    std::string err;
    ASSERT_TRUE(parse_memory_message(m.payload.data(), m.payload.size(), entries, err)) << err;
    ASSERT_EQ(entries.size(), 1u);
    const memory_record& r = entries[0].record;
    EXPECT_EQ(entries[0].handle, 0xabcdefu);
    EXPECT_EQ(r.return_code(), 6);
    EXPECT_EQ(r.fsi_flags & 0xffffu, 3u);  // text, in the module's memory
    EXPECT_EQ(r.fsi_id_len, fsi_text.size());
    ASSERT_EQ(r.docs.size(), 3u);
    // A document with content is answered with flags 3, like the FSI; the empty one keeps the 1 it
    // was sent with.
    EXPECT_EQ(r.docs[0].doc_flags, 3u);
    EXPECT_EQ(r.docs[1].doc_flags, 1u);
    EXPECT_EQ(r.docs[1].doc_id_len, 0u);

    // The copies lie in the module's memory.
    std::string copy(fsi_text.size(), '\0');
    // This needs the module still running with its buffers in place, so it comes before the free
    // and close commands.
    ASSERT_TRUE(platform::read_process_memory(pid_, r.fsi_id, copy.data(), copy.size()).ok());
    EXPECT_EQ(copy, fsi_text);
    std::string d2(6, '\0');
    ASSERT_TRUE(platform::read_process_memory(pid_, r.docs[2].doc_id, d2.data(), 6).ok());
    EXPECT_EQ(d2, doc2);

    // 0x10 stands for no buffer of the module. With the FSI and three documents, the empty one
    // included, five states are sent, of which four are known and one is not.
    std::vector<std::uint64_t> states = {r.fsi_id_state, 0x10};
    for (const memory_record_doc& d : r.docs) {
        EXPECT_NE(d.doc_id_state, 0u);
        states.push_back(d.doc_id_state);
    }
    send(make_free_buffers_command(states));
    close_and_confirm();

    const std::string j = read_text(journal_);
    EXPECT_NE(j.find("memory handle=abcdef fsi_flags=1 fsi_len=" + std::to_string(fsi_text.size()) +
                     " fsi=ok docs=3 doc0=5:ok doc1=0:- doc2=6:ok ie_dir_len=16 ie_dir=/archive/000/001"),
              std::string::npos) << j;
    EXPECT_NE(j.find("free count=5 known=4 unknown=1"), std::string::npos) << j;
    // The dumps show what the module read from here, independently of the copies it sent back.
    EXPECT_EQ(read_text(dir_ + "/1_fsi"), fsi_text);
    EXPECT_EQ(read_text(dir_ + "/1_doc0"), doc0);
}

TEST_F(test_handler, return_code_sequence_answered_newest_first)
{
    // Codes are given out on arrival, answers are held until two sessions are there and then go
    // out newest first. So handle 2 comes first but carries 2, the second code.
    start({"--rc-seq=1,2", "--rc=9", "--reverse=2", "--no-keepalive"});
    accept_all();
    send(make_file_command({1, "/a.xml"}));
    send(make_file_command({2, "/b.xml"}));
    file_message f = next_file();
    EXPECT_EQ(f.handle, 2u);
    EXPECT_EQ(f.return_code, 2);
    f = next_file();
    EXPECT_EQ(f.handle, 1u);
    EXPECT_EQ(f.return_code, 1);
    // The sequence is used up: the default follows.
    send(make_file_command({3, "/c.xml"}));
    // Two sessions are needed again, because a single one would wait for its pair.
    send(make_file_command({4, "/d.xml"}));
    f = next_file();
    EXPECT_EQ(f.handle, 4u);
    EXPECT_EQ(f.return_code, 9);
    EXPECT_EQ(next_file().handle, 3u);
    close_and_confirm();
}

TEST_F(test_handler, holds_the_chosen_session_once_among_processes_sharing_a_marker)
{
    // The second session is left unanswered, and the marker file makes this happen once across all
    // processes given the same path.
    const std::vector<std::string> options = {"--hold=2", "--hold-marker=" + dir_ + "/held",
                                              "--no-keepalive"};
    start(options);
    accept_all();
    for (std::uint64_t h : {1, 2, 3}) send(make_file_command({h, "/a.xml"}));
    EXPECT_EQ(next_file().handle, 1u);
    EXPECT_EQ(next_file().handle, 3u);
    close_and_confirm();
    EXPECT_NE(read_text(journal_).find("hold handle=2\n"), std::string::npos) << read_text(journal_);

    // The marker is taken: a second process answers its second session too.
    start(options);
    accept_all();
    // The first process's sockets are still at index 0, so this one is reached through index 1.
    // close_and_confirm uses index 0 and does not fit here.
    for (std::uint64_t h : {4, 5}) send(make_file_command({h, "/a.xml"}), 1);
    EXPECT_EQ(next(true, 1).code, msg_seans_as_file);
    EXPECT_EQ(next(true, 1).code, msg_seans_as_file);
    send(make_close_command(), 1);
    EXPECT_EQ(next(true, 1).code, msg_closed);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(read_text(journal_).find("hold handle=5"), std::string::npos);
}

TEST_F(test_handler, own_texts_and_sessions_on_several_connections)
{
    const std::string fsi = dir_ + "/new.xml";
    const std::string doc = dir_ + "/doc.bin";
    std::ofstream(fsi) << "<ie/>";
    std::ofstream(doc) << "DOC";
    start({"--log=1:привет", "--status=часть", "--new-file=" + fsi, "--new-memory=" + fsi + "," + doc,
           "--new-rc=3", "--hello-big-endian", "--no-keepalive"},
          2);
    accept_all(2, true);

    // The module sends all of this unasked on the first read connection, in a fixed order: log,
    // status, file session, memory session.
    message m = next();
    ASSERT_EQ(m.code, msg_log);
    log_message_body log;
    std::string err;
    ASSERT_TRUE(parse_log_message(m.payload.data(), m.payload.size(), log, err));
    EXPECT_EQ(log.level, 1u);
    EXPECT_EQ(log.lines, std::vector<std::string>{"привет"});

    m = next();
    ASSERT_EQ(m.code, msg_status);
    std::string status;
    ASSERT_TRUE(parse_status_message(m.payload.data(), m.payload.size(), status, err));
    EXPECT_EQ(status, "часть");

    const file_message f = next_file();
    // Handle 0 marks a session the module started itself, since there is no command whose handle
    // it could repeat.
    EXPECT_EQ(f.handle, 0u);
    EXPECT_EQ(f.return_code, 3);
    EXPECT_EQ(f.fsi_path, fsi);

    m = next();
    ASSERT_EQ(m.code, msg_seans_as_memory);
    std::vector<memory_message_entry> entries;
    ASSERT_TRUE(parse_memory_message(m.payload.data(), m.payload.size(), entries, err)) << err;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].handle, 0u);
    EXPECT_EQ(entries[0].record.return_code(), 3);
    ASSERT_EQ(entries[0].record.docs.size(), 1u);
    std::string content(3, '\0');
    ASSERT_TRUE(platform::read_process_memory(pid_, entries[0].record.docs[0].doc_id, content.data(), 3).ok());
    EXPECT_EQ(content, "DOC");

    // Commands are taken from any write connection.
    send(make_file_command({7, "/x.xml"}), 1);
    EXPECT_EQ(next_file().handle, 7u);
    send(make_close_command(), 1);
    EXPECT_EQ(next().code, msg_closed);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(test_handler, ends_after_its_sessions_announcing_it)
{
    start({"--exit-after=1", "--announce-exit", "--exit-code=7", "--no-keepalive"});
    accept_all();
    send(make_file_command({5, "/a.xml"}));
    EXPECT_EQ(next_file().handle, 5u);
    // The module ends unasked after its first session, so it announces msg_closing; msg_closed is
    // the reply to a close command.
    EXPECT_EQ(next().code, msg_closing);
    EXPECT_EQ(wait_exit(), 7);
}

TEST_F(test_handler, ends_when_the_manager_closes_the_connections)
{
    start({"--no-keepalive"});
    accept_all();
    ::close(writers_[0]);
    // Without this, TearDown would close the same descriptor number again, which may belong to
    // something else by then.
    writers_.clear();
    // Losing the write connection is enough, although the read one stays open. Code 2 sets this
    // apart from a confirmed close, which gives 0.
    EXPECT_EQ(wait_exit(), 2);
}

TEST_F(test_handler, survives_sigterm_and_leaves_a_lingering_child)
{
    start({"--ignore-sigterm", "--fork-child=0", "--no-keepalive"});
    accept_all();
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    // Had the signal ended the module, wait_exit would return 1015 and not 0.
    close_and_confirm();

    const std::string j = read_text(journal_);
    const auto at = j.find("child pid=");
    ASSERT_NE(at, std::string::npos) << j;
    // The 10 skips the length of "child pid="; atoi stops at the first character that is not a
    // digit.
    const pid_t child = std::atoi(j.c_str() + at + 10);
    // atoi gives 0 if no number follows, and kill with 0 would signal the test's own process
    // group.
    ASSERT_GT(child, 1);
    // Signal 0 delivers nothing and only checks that the process exists. The child has outlived
    // the module, and TearDown knows only pid_, so the test ends it itself.
    EXPECT_EQ(::kill(child, 0), 0) << "child gone";
    ::kill(child, SIGKILL);
}
