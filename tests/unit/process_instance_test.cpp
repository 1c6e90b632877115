/*
 * Runs process_instance against real child processes and checks how it builds the command line,
 * hands out sessions, takes answers, closes a module and notices one that died or hangs. Most
 * tests start the test handler with --no-connect and play the module themselves: a session put
 * into the queue comes out as a command from take_outgoing_command, and an encoded reply goes
 * straight into on_command. The last group lets the handler talk over loopback sockets, with
 * module_pump moving bytes between it and the instance. The fixture holds the queue, the instance
 * and the message store; the queue has to exist before a session is added and has to outlive the
 * instance. Because the instance works on threads of its own, many checks poll with wait_until
 * instead of looking once.
 */
#include "pipeline/process_instance.h"

#include "io/output_seans_keeper.h"
#include "pipeline/handler_protocol.h"
#include "pipeline/process_as_queue.h"
#include "platform/clock.h"
#include "sessions/address_keeper.h"
#include "sessions/seans_keeper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using process_as_queue_::module_state;
using process_as_queue_::process_as_queue;
using process_as_queue_::process_instance;
using seans_::seans_ptr;

namespace pq = process_as_queue_;

namespace {

// The path is joined at compile time from the build directory macro; SetUp stops a test early if
// nothing exists there.
const QString handler_exe = QStringLiteral(TEST_BUILD_DIR "/test_handler");

// Session with nothing behind its path: load() reads nothing, so tests can use paths such as
// /x/a.fsi without creating a file.
class test_seans : public seans_::seans {
public:
    explicit test_seans(const QString& path) { fsi_path = path; }
    void load() override {}
    void set_fsi_path(const QString& path) override { fsi_path = path; }
};

class fake_archive : public seans_keeper_::seans_keeper {
public:
    void put_unprocessed(const seans_ptr& s) override {
        std::lock_guard<std::mutex> g(lock);
        kept.push_back(s);
    }
    void release_subdir(const seans_ptr&) override {}
    std::mutex lock;
    std::vector<seans_ptr> kept;
};

// Output that accepts a session, stores nothing and reports status 0, so the special outputs a
// queue is given never write sessions to disk.
class fake_output : public output_seans_keeper_::output_seans_keeper {
public:
    fake_output(const QString& dir, const QString& name_)
        : output_seans_keeper(nullptr, options(dir, name_)) {}
    // Static because it runs in the constructor's initializer list, before the base class it feeds
    // has been built.
    static output_seans_keeper_::output_seans_keeper_options options(const QString& dir,
                                                                     const QString& name_) {
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = dir;
        o.name = name_;
        o.dir_text = dir;
        o.subdir_count = 4;
        o.seans_per_subdir = 100;
        return o;
    }
    using output_seans_keeper::push_seans;
    // Without the using line above, this override would hide any other push_seans overload of the
    // base class.
    pq::output_status push_seans(const seans_ptr&) override { return 0; }
};

// Polls the condition about every 10 ms and gives up after the time-out. Callers rely on the
// condition being run repeatedly: some pass one with side effects, such as taking commands from
// the instance or running its collector.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    const std::uint64_t end = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (!done()) {
        // The deadline is looked at only after a failed check, so the condition runs at least once
        // and a result that arrives late but before the next check still counts.
        if (platform::tick_ms() > end) return false;
        platform::sleep_ms(10);
    }
    return true;
}

// Empties the message store into one string per record, a record's lines joined by a newline. When
// sources is given, sources[i] belongs to the i-th returned text, provided the vector came in
// empty, since it is appended to. Tests also call it just to throw away earlier records before
// counting new ones.
std::vector<QString> drain(message_keeper_::message_keeper& m, std::vector<int>* sources = nullptr) {
    std::vector<QString> out;
    std::int32_t source = 0, type = 0;
    QStringList lines;
    while (m.take(source, type, lines)) {
        out.push_back(lines.join(QLatin1Char('\n')));
        if (sources) sources->push_back(source);
    }
    return out;
}

// The fragment is read as UTF-8 because the expected log texts are partly Cyrillic; a match
// anywhere inside a record is enough.
bool contains(const std::vector<QString>& texts, const char* fragment) {
    for (const QString& t : texts)
        if (t.contains(QString::fromUtf8(fragment))) return true;
    return false;
}

// A file that can't be opened gives an empty string, so a caller can poll for a file that a child
// process has yet to create.
std::string file_text(const QString& path) {
    std::ifstream f(path.toStdString());
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Tells a running process from one that has ended but has not been reaped. Signal 0 delivers
// nothing and only tests that the pid exists, which is still true of a zombie, so the state letter
// in /proc decides.
bool process_alive(int pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain blanks or ')', so the search
    // starts from the end. In "12 (a) b) S 1" the last ')' is followed by a blank and then the
    // state, hence p + 2. If the process vanished since the kill call, the text is empty and the
    // answer is false.
    const auto p = all.rfind(')');
    return p != std::string::npos && p + 2 < all.size() && all[p + 2] != 'Z';
}

// ---- a module's two connections, played on our side -------------------------------
// Listens on two free loopback ports (given to the test handler as options), reads
// each hello, writes what the instance queues and hands every message to it.
class module_pump {
public:
    // Both sockets listen before the module is started, so parameters() already knows the ports
    // and a connection made early waits in the backlog until a thread accepts it.
    module_pump() {
        write_fd = listen_any(write_port);
        read_fd = listen_any(read_port);
    }
    // The threads have to be joined here at the latest, since destroying a joinable std::thread
    // terminates the program.
    ~module_pump() { close(); }

    // "write" and "read" are seen from this side: commands to the module leave through the write
    // port, its messages arrive on the read port.
    QString parameters() const {
        return QStringLiteral("--write-port=%1 --read-port=%2").arg(write_port).arg(read_port);
    }

    // The threads get only weak pointers, so the pump does not keep an instance alive that the
    // test has released. Call it once per pump: assigning to a thread that is still joinable
    // terminates the program.
    void attach(const std::shared_ptr<process_instance>& instance) {
        std::weak_ptr<process_instance> weak = instance;
        writer = std::thread([this, weak] { write_loop(weak); });
        reader = std::thread([this, weak] { read_loop(weak); });
    }

    // The order matters: the flag first, then the joins, and the descriptors last, because the
    // loops use them until they return. Closed descriptors are set back to -1, which makes the
    // destructor's second call harmless after an explicit one.
    void close() {
        stop = true;
        if (writer.joinable()) writer.join();
        if (reader.joinable()) reader.join();
        for (int* fd : {&write_fd, &read_fd, &write_conn, &read_conn})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    // Guards hellos and written_codes, which the two threads fill while the test may be reading
    // them.
    std::mutex lock;
    std::vector<std::string> hellos;
    // Noted before the bytes are sent, so a command whose send fails is listed as well.
    std::vector<std::uint32_t> written_codes;
    // Set whichever way the read loop ends: stop, a closed connection, an oversized length or no
    // connection at all.
    std::atomic<bool> reader_ended{false};

private:
    static int listen_any(std::uint16_t& port) {
        // Close-on-exec keeps a started module from inheriting the pump's own socket.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        // The address was bound with port 0, which lets the kernel pick a free port; getsockname
        // reads back the one chosen.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return fd;
    }

    // Waits in slices of 50 ms so that close() is noticed soon even when the module stays silent.
    // A slice that runs out or is interrupted by a signal goes round again. A hang-up also counts
    // as readable, and the following recv then reports it.
    bool wait_readable(int fd) {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }

    // TCP keeps no message borders, so 12 wanted bytes may arrive as 5 and then 7; the loop goes
    // on until it has them all. It fails on stop, on an error and when the peer closes. For n = 0
    // it succeeds without touching the socket, which a message without payload needs.
    bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            if (!wait_readable(fd)) return false;
            const ssize_t r = ::recv(fd, out + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    // Accepts one connection and reads its hello: four bytes of length, then that many bytes of
    // text. It returns -1 if no connection came. After a bad or cut-off hello it still returns the
    // descriptor, so that close() can release it, but records no text.
    int accept_with_hello(int listen_fd) {
        if (!wait_readable(listen_fd)) return -1;
        const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::uint8_t four[4];
        std::uint32_t length = 0;
        // The tests run left to right, so nothing is read from a failed accept and no length is
        // decoded from incomplete bytes.
        if (c < 0 || !read_exact(c, four, 4) || !pq::module_hello::decode_length(four, length))
            return c;
        std::string text(length, '\0');
        if (!read_exact(c, reinterpret_cast<std::uint8_t*>(&text[0]), length)) return c;
        std::lock_guard<std::mutex> g(lock);
        hellos.push_back(text);
        return c;
    }

    // Feeds the module: takes one queued command at a time from the instance and sends it whole,
    // sleeping 10 ms when there is none. Once the instance is gone it finds nothing more to send
    // and idles until stop.
    void write_loop(std::weak_ptr<process_instance> weak) {
        write_conn = accept_with_hello(write_fd);
        if (write_conn < 0) return;
        while (!stop) {
            pq::md_qrt_command_ptr c;
            // The strong pointer lives only for this statement, so the instance is not held during
            // the sleep or a blocking send.
            if (auto inst = weak.lock()) c = inst->take_outgoing_command();
            if (!c) {
                platform::sleep_ms(10);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                written_codes.push_back(c->code());
            }
            const auto& b = c->bytes();
            // MSG_NOSIGNAL turns a connection closed by the module into an error return; otherwise
            // SIGPIPE could end the whole test program.
            if (::send(write_conn, b.data(), b.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(b.size()))
                return;
        }
    }

    // Reads header and payload into one reused buffer, back to back, and passes them on in the
    // form deliver() also uses: a pointer to the header together with the length of the payload
    // alone.
    void read_loop(std::weak_ptr<process_instance> weak) {
        read_conn = accept_with_hello(read_fd);
        std::vector<std::uint8_t> buffer(pq::message_buffer_size);
        while (read_conn >= 0 && !stop) {
            if (!read_exact(read_conn, buffer.data(), pq::command_header_size)) break;
            const pq::command_header h = pq::command_header::read(buffer.data());
            // The length comes from the peer, so it is checked before any payload is written into
            // the buffer.
            if (h.length > pq::max_payload_size ||
                !read_exact(read_conn, buffer.data() + pq::command_header_size, h.length))
                break;
            // After the instance is released, messages are still read but dropped, so the module
            // does not get stuck on a full socket.
            if (auto inst = weak.lock()) inst->on_command(buffer.data(), h.length);
        }
        reader_ended = true;
    }

    std::atomic<bool> stop{false};
    std::uint16_t write_port = 0, read_port = 0;
    // -1 means not open. The loops store the two connection descriptors from their own threads,
    // and close() reads them only after the joins.
    int write_fd = -1, read_fd = -1, write_conn = -1, read_conn = -1;
    std::thread writer, reader;
};

// ---- fixture ------------------------------------------------------------------------

class instance_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(QFileInfo::exists(handler_exe)) << handler_exe.toStdString();
    }
    // The instance goes first because its destruction puts unanswered sessions back into the
    // queue, which has to be there to take them.
    void TearDown() override {
        instance.reset();
        queue.reset();
    }

    // Builds an enabled queue whose special outputs each get a folder name of their own below the
    // temporary directory. It only returns the queue; the caller has to store it in the queue
    // member, which add_session uses.
    std::shared_ptr<process_as_queue> make_queue(std::uint16_t keepalive = 0,
                                                 std::uint16_t buffersize = 4) {
        pq::process_as_queue_options o;
        o.name = QStringLiteral("Q1");
        o.imageindex = 5;
        o.keepalive = keepalive;
        o.buffersize = buffersize;
        o.countconnections = 1;
        o.exefile = handler_exe;
        o.max_return_count = 3;
        o.config_path = QStringLiteral("cfg.xml");
        auto q = std::make_shared<process_as_queue>(messages, std::move(o));
        q->set_archive(archive);
        std::vector<process_as_queue::output_ptr> outputs;
        for (const char* n : {"E_Integrity", "E_Copy", "E_MaxPut", "E_ForceDir", "E_XML",
                              "E_Separator", "E_FirstQueue"})
            outputs.push_back(std::make_shared<fake_output>(tmp.path() + "/" + n, n));
        q->set_special_outputs(outputs);
        q->enabled = true;
        return q;
    }

    // Creates the instance without starting it. A queue is made only if there is none, so a second
    // call with another keepalive or buffersize changes the instance but not the queue; a test
    // that wants both changed resets the queue first. An empty tempdir means a module without a
    // work directory.
    std::shared_ptr<process_instance> make_instance(const QString& parameters,
                                                    std::uint16_t keepalive = 0,
                                                    std::uint16_t buffersize = 4,
                                                    const QString& tempdir = QString()) {
        if (!queue) queue = make_queue(keepalive, buffersize);
        pq::process_instance_options o;
        o.queue_name = QStringLiteral("Q1");
        o.imageindex = 5;
        o.keepalive = keepalive;
        o.buffersize = buffersize;
        o.countconnections = 1;
        o.exefile = handler_exe;
        o.parameters = parameters;
        o.tempprogramsdir = tempdir;
        return std::make_shared<process_instance>(messages, queue, archive, std::move(o));
    }

    // Puts a session into the queue's input, not into the instance: a started instance with a free
    // place fetches it by itself. The queue must already exist, so make_instance or make_queue
    // comes first.
    seans_ptr add_session(const QString& path) {
        auto s = std::make_shared<test_seans>(path);
        s->kind = seans_::SK_FILE;
        queue->in_first(s);
        return s;
    }

    // The next queued command of the given code (the others are dropped).
    pq::md_qrt_command_ptr next_command(std::uint32_t code) {
        pq::md_qrt_command_ptr found;
        // Each poll empties the instance's outgoing commands up to the first match. If none turns
        // up before the time-out, found stays null.
        wait_until([&] {
            while (auto c = instance->take_outgoing_command())
                if (c->code() == code) {
                    found = c;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Reads back the handle under which the instance sent the session; an answer has to quote it.
    // The payload size is the whole command less its 12-byte header.
    std::uint64_t handle_of(const pq::md_qrt_command_ptr& c) {
        pq::file_command f;
        std::string error;
        EXPECT_TRUE(pq::parse_file_command(c->payload(), c->bytes().size() - 12, f, error));
        return f.handle;
    }

    // Plays the module's reply for one session. on_command runs on the test's own thread, so the
    // changes it makes itself can be checked right after this returns.
    void answer(std::uint64_t handle, std::int32_t rc) {
        pq::file_message m;
        m.handle = handle;
        m.return_code = rc;
        deliver(pq::encode_file_message(m));
    }

    // Copies the message into a buffer of full message size, as the real reader would, and gives
    // only the payload length: a message of 20 bytes with a 12-byte header is passed with length
    // 8.
    void deliver(const std::vector<std::uint8_t>& message) {
        std::vector<std::uint8_t> buffer(pq::message_buffer_size);
        std::memcpy(buffer.data(), message.data(), message.size());
        instance->on_command(buffer.data(),
                             static_cast<std::uint32_t>(message.size() - pq::command_header_size));
    }

    // Ends a module that never connects: the confirmation makes the stop short.
    void confirm_and_wait() {
        // A failed ASSERT inside a helper leaves just the helper, so the calling test carries on
        // after it.
        deliver(pq::encode_message(pq::msg_closed, {}));
        ASSERT_TRUE(wait_until([&] { return instance->is_finished(); }));
    }

    // Declared first and therefore destroyed last, when the directory is removed with what the
    // test left in it.
    QTemporaryDir tmp;
    message_keeper_::message_keeper_ptr messages = std::make_shared<message_keeper_::message_keeper>();
    std::shared_ptr<fake_archive> archive = std::make_shared<fake_archive>();
    std::shared_ptr<process_as_queue> queue;
    std::shared_ptr<process_instance> instance;
};

}  // namespace

// ---- command line ----------------------------------------------------------------------

TEST_F(instance_test, command_line_table) {
    // One row gives the parameter text, whether a work directory is asked for, and the arguments
    // the text should split into.
    struct row {
        const char* what;
        const char* parameters;
        bool workdir;
        std::vector<std::string> middle;  // parameters as split
    };
    // In the quoted row the quotes group words and then disappear: "--journal=/nonexistent dir/j"
    // becomes one argument that keeps its blank.
    const row cases[] = {
        {"plain", "--write-port=1 --connect-timeout=1", false,
         {"--write-port=1", "--connect-timeout=1"}},
        {"quoted group", "--write-port=1 \"--journal=" "/nonexistent dir/j\" --connect-timeout=1",
         false, {"--write-port=1", "--journal=/nonexistent dir/j", "--connect-timeout=1"}},
        {"work directory", "--write-port=1 --connect-timeout=1", true,
         {"--write-port=1", "--connect-timeout=1"}},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.what);
        // make_instance would keep the previous row's queue, so it is dropped for a fresh one.
        queue.reset();
        const QString temp = c.workdir ? tmp.path() + "/work" : QString();
        instance = make_instance(QString::fromUtf8(c.parameters), 7, 4, temp);
        ASSERT_TRUE(instance->start(false)) << instance->error_text().toStdString();

        const QString address = instance->connection_address();
        EXPECT_FALSE(address.isEmpty());
        // The address is lower-case hex without leading zeros, so its length varies; the length
        // test below has to allow for that.
        EXPECT_FALSE(address.startsWith('0'));
        EXPECT_EQ(address, address.toLower());
        // The text form keeps the quotes as they were typed and has two blanks before
        // /connectioncount. It also ends in a blank, to which /workdir= is added directly when
        // there is a work directory.
        QString expected = "\"" + handler_exe + "\" " + QString::fromUtf8(c.parameters) +
                           "  /connectioncount=1 /connectionaddress=" + address +
                           " /keepalivetime=7 /manager_pid=" + QString::number(::getpid()) + " ";
        // The argument list holds the same content as the text, but already split and unquoted,
        // with the program itself first.
        std::vector<std::string> args{handler_exe.toStdString()};
        args.insert(args.end(), c.middle.begin(), c.middle.end());
        for (const char* a : {"/connectioncount=1"}) args.push_back(a);
        args.push_back("/connectionaddress=" + address.toStdString());
        args.push_back("/keepalivetime=7");
        args.push_back("/manager_pid=" + std::to_string(::getpid()));
        if (c.workdir) {
            // The folder is named after the queue and the address, so two instances of one queue
            // get different folders.
            const QString dir = instance->get_work_dir();
            EXPECT_TRUE(dir.startsWith(temp + "/"));
            EXPECT_TRUE(dir.endsWith("_Q1_" + address));
            EXPECT_TRUE(QFileInfo(dir).isDir());
            expected += "/workdir=" + dir;
            args.push_back("/workdir=" + dir.toStdString());
        }
        EXPECT_EQ(instance->get_command_line(), expected);
        EXPECT_EQ(instance->get_arguments(), args);
        // Read before the reset, because the instance is gone when the removal of the folder is
        // checked.
        const QString dir = instance->get_work_dir();
        instance.reset();
        if (c.workdir) {
            EXPECT_TRUE(wait_until([&] { return !QFileInfo::exists(dir); }));
        }
    }
}

// Pins the limit to the byte: a line of 2047 bytes starts, one of 2048 is refused. The line is
// first measured with empty parameters, then filled up with 'x'. The fixed head has 43 bytes, so
// if the base were 200, the pads would be 2047 - 200 - 43 = 1804 and 1805.
TEST_F(instance_test, command_line_length_edge) {
    // The identity's hex text has no fixed width: take instances with a full 16-digit one.
    const auto full_width = [&](const QString& parameters) {
        // Builds instances, without starting them, until one has a 16-digit address. The measured
        // base holds for the later ones only if the parameters are the sole part that changes in
        // length.
        do
            instance = make_instance(parameters);
        while (instance->connection_address().size() != 16);
    };
    full_width(QString());
    ASSERT_TRUE(instance->start(false));
    // Counted in UTF-8 bytes, not characters, because the limit is in bytes.
    const int base = instance->get_command_line().toUtf8().size();  // empty parameters
    instance.reset();

    // "--write-port=1 --connect-timeout=1 --log=0:xxx..." padded to the wanted length.
    const QString head = QStringLiteral("--write-port=1 --connect-timeout=1 --log=0:");
    for (int total : {2047, 2048}) {
        SCOPED_TRACE(total);
        const int pad = total - base - head.toUtf8().size();
        full_width(head + QString(pad, 'x'));
        const bool started = instance->start(false);
        if (total == 2047) {
            EXPECT_TRUE(started) << instance->error_text().toStdString();
            EXPECT_EQ(instance->get_command_line().toUtf8().size(), 2047);
        } else {
            EXPECT_FALSE(started);
            EXPECT_EQ(instance->error_text(),
                      QString::fromUtf8("Ошибка запуска модуля обработки '%1': длина строки "
                                        "параметров превышает 2048Б")
                          .arg(handler_exe));
            // No pid shows that the refusal came before any process was created.
            EXPECT_EQ(instance->pid(), 0);
        }
        instance.reset();
    }
}

TEST_F(instance_test, refusals) {
    pq::process_instance_options o;
    o.queue_name = QStringLiteral("Q1");
    o.imageindex = 5;
    o.buffersize = 4;
    o.countconnections = 1;
    o.exefile = tmp.path() + "/missing";
    // An empty queue pointer is enough here, since the missing program is reported without needing
    // the queue.
    instance = std::make_shared<process_instance>(messages, std::weak_ptr<process_as_queue>(),
                                                  archive, std::move(o));
    EXPECT_FALSE(instance->start(false));
    EXPECT_EQ(instance->error_text(),
              QString::fromUtf8("Ошибка запуска модуля обработки '%1': исполняемый файл не "
                                "существует")
                  .arg(tmp.path() + "/missing"));

    instance = make_instance("--write-port=1 --connect-timeout=1");
    ASSERT_TRUE(instance->start(false));
    // The second start of a running instance has to fail and explain itself.
    EXPECT_FALSE(instance->start(false));
    EXPECT_TRUE(instance->error_text().contains(QString::fromUtf8("уже запущен")));
}

// The manager blocks its control signals and ignores SIGPIPE; a module must not inherit that.
TEST_F(instance_test, module_gets_default_signals) {
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&block, s);
    // A child inherits the signal mask of the thread that spawns it, and ignored signals stay
    // ignored across exec. The settings are therefore made on this thread just before start(), to
    // give the child something it has to get rid of.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ign {}, old_pipe{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);

    const QString out = tmp.path() + "/status";
    queue = make_queue();
    pq::process_instance_options o;
    o.queue_name = QStringLiteral("Q1");
    o.imageindex = 5;
    o.buffersize = 1;
    o.countconnections = 1;
    o.exefile = QStringLiteral("/bin/sh");
    // The quotes make the whole script one argument. With exec, grep takes the place of the shell,
    // so /proc/self/status describes the very process the instance started.
    o.parameters = "-c \"exec grep Sig /proc/self/status > " + out + "\"";
    instance = std::make_shared<process_instance>(messages, queue, archive, std::move(o));
    const bool started = instance->start(false);
    // Put back before the first ASSERT, so that a failure here does not leave the altered signal
    // settings to the tests that follow.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(started) << instance->error_text().toStdString();
    // SigCgt comes after SigBlk and SigIgn in the status file, so once it is there the two lines
    // needed below are complete.
    ASSERT_TRUE(wait_until([&] { return file_text(out).find("SigCgt") != std::string::npos; }));

    std::istringstream f(file_text(out));
    std::string line, blocked, ignored;
    while (std::getline(f, line)) {
        // Skips the seven characters of the label; the tab that remains is passed over by stoull.
        if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
        if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
    }
    ASSERT_FALSE(blocked.empty());
    // In these masks bit n - 1 stands for signal n, so an ignored SIGPIPE, number 13, would show
    // as 0x1000. The mask 0x7fffffff used for the ignored set keeps signals 1 to 31.
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;
    // Signals 32 and 33 belong to the C library, which ignores them in every spawned child.
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffull, 0u) << ignored;
}

// ---- a module played through on_command ------------------------------------------------

// Answers out of order, a session sent back into the queue before the collector ran,
// and answers that name nothing of ours.
TEST_F(instance_test, answers_out_of_order_and_foreign_handles) {
    // Room for three sessions, so all can be out at once. Each command is awaited before the next
    // session is added, which ties h1, h2 and h3 to s1, s2 and s3.
    instance = make_instance("--no-connect", 0, 3);
    ASSERT_TRUE(instance->start(false));
    auto s1 = add_session("/x/1.fsi");
    auto h1 = handle_of(next_command(pq::cmd_seans_as_file));
    auto s2 = add_session("/x/2.fsi");
    auto h2 = handle_of(next_command(pq::cmd_seans_as_file));
    auto s3 = add_session("/x/3.fsi");
    auto h3 = handle_of(next_command(pq::cmd_seans_as_file));
    EXPECT_EQ(instance->in_work_count(), 3);
    EXPECT_TRUE(s1->in_module && s2->in_module && s3->in_module);

    answer(h3, 0);
    EXPECT_EQ(instance->in_work_count(), 2);
    EXPECT_EQ(queue->processed_length(), 1u);
    // The answered session leaves the in-work list though those before it are held.
    instance->queue_collector();
    // in_work_count falls with the answer itself, while the list entry and in_module are cleared
    // by the collector.
    EXPECT_EQ(instance->in_work_list_size(), 2u);
    EXPECT_FALSE(s3->in_module);
    EXPECT_TRUE(s1->in_module && s2->in_module);

    answer(h2, 6);
    EXPECT_EQ(s2->return_code, 6);
    // Sorting an rc_return gives the session back to the input list, which marks it waiting
    // again while its entry is still in the in-work list.
    s2->state = seans_::SS_WAITING;

    // Clears older records, so that the three answers below account for exactly three warnings.
    drain(*messages);
    answer(h2, 0);                     // already answered
    answer(0x123456789ull, 0);         // unknown
    // h1 is a valid handle still in work, so only the kind of the message is wrong here; it must
    // neither finish s1 nor change its state.
    pq::memory_record rec;
    deliver(pq::encode_memory_message({h1}, {rec}));  // a file session answered as memory
    const auto warnings = drain(*messages);
    EXPECT_EQ(warnings.size(), 3u);
    EXPECT_EQ(instance->in_work_count(), 1) << "none of the three acted on";
    EXPECT_EQ(s1->state.load(), seans_::SS_WAITING);

    answer(h1, 2);
    // The condition runs the collector itself on each poll, so the entries clear without relying
    // on the instance's own thread.
    ASSERT_TRUE(wait_until([&] {
        instance->queue_collector();
        return !s1->in_module && !s2->in_module && !s3->in_module;
    }));
    // Three, not four: the repeated answer for h2 was not counted again.
    EXPECT_EQ(instance->returned_count(), 3u);
    confirm_and_wait();
    EXPECT_EQ(queue->restart_count.load(), 0) << "a confirmed close counts nothing";
}

TEST_F(instance_test, return_codes_set_module_state) {
    // With room for one session, each row's session has to be answered before the next one can go
    // out.
    instance = make_instance("--no-connect", 0, 1);
    ASSERT_TRUE(instance->start(false));
    const struct {
        std::int32_t rc;
        module_state state;
    } cases[] = {
        {0, module_state::seans_processed},  {5, module_state::seans_processed},
        {10, module_state::seans_processed}, {1, module_state::reject},
        {2, module_state::seans_deferred},   {3, module_state::config_error},
        {4, module_state::deleting_seans},   {6, module_state::seans_returned},
        {99, module_state::deleting_seans},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rc);
        auto s = add_session("/x/s.fsi");
        const auto h = handle_of(next_command(pq::cmd_seans_as_file));
        // The answer sets the state; the woken input thread may already have moved
        // it on to waiting for the next session.
        drain(*messages);
        answer(h, c.rc);
        // Read once into a variable, so that both comparisons judge the same value although the
        // input thread may change it in between.
        const module_state now = instance->get_module_state();
        EXPECT_TRUE(now == c.state || now == module_state::waiting_seans)
            << static_cast<int>(now);
        EXPECT_EQ(s->return_code, c.rc);
        const auto logged = drain(*messages);
        // Compared with c.rc == 99, this checks both ways: the warning has to appear for the
        // unknown code and must be absent for the eight known ones.
        EXPECT_EQ(contains(logged, "Неизвестный код возврата QRT: 99. Объект: /x/s.fsi. Очередь: Q1"),
                  c.rc == 99);
    }
    EXPECT_EQ(queue->processed_length(), 9u) << "an unknown code is handed back too";
    confirm_and_wait();
}

// Feeds messages to one instance in turn and checks the state and log records after each. The rows
// depend on their order: the ignored ones expect the starting state and have to come before the
// first that changes it, and the truncated one follows "status", whose state does not drift.
TEST_F(instance_test, messages_table) {
    instance = make_instance("--no-connect", 0, 1);
    ASSERT_TRUE(instance->start(false));
    ASSERT_TRUE(wait_until([&] { return instance->get_module_state() == module_state::connecting; }));
    drain(*messages);

    struct row {
        const char* what;
        std::vector<std::uint8_t> message;
        module_state state;
        std::size_t records;  // log records expected
        bool refused = false;
    };
    // Drops the last payload byte and then corrects the length in the header, so header and size
    // agree and the fault lies inside the payload. A message of 20 bytes becomes 19, and byte 8 is
    // set to 7; one byte is enough for a payload this short.
    std::vector<std::uint8_t> truncated = pq::encode_log_message(1, {"abc"});
    truncated.pop_back();
    truncated[8] = static_cast<std::uint8_t>(truncated.size() - 12);
    const row cases[] = {
        {"log level 4 ignored", pq::encode_log_message(4, {"a"}), module_state::connecting, 0},
        {"unknown code 6", pq::encode_message(6, {1, 2, 3}), module_state::connecting, 0},
        {"unknown code 12", pq::encode_message(12, {}), module_state::connecting, 0},
        {"log count 0", pq::encode_log_message(1, {}), module_state::message_received, 0},
        {"status", pq::encode_status_message("часть 1"), module_state::waiting_seans_part, 0},
        // Refused while the state is one the idle input thread leaves alone.
        {"truncated log", truncated, module_state::message_received, 1, true},  // the warning
        {"two log lines", pq::encode_log_message(2, {"один", "two"}), module_state::message_received, 2},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused message has no state of its own to expect, so the check needs the one from
        // before the delivery.
        const module_state before = instance->get_module_state();
        deliver(c.message);
        // A message that is refused leaves the state as it was. The idle input thread may
        // turn "message received" into "waiting" at any moment.
        const module_state after = instance->get_module_state();
        if (c.refused)
            EXPECT_EQ(after, before);
        else if (c.state == module_state::message_received && after == module_state::waiting_seans)
            SUCCEED();
        else
            EXPECT_EQ(after, c.state);
        std::vector<int> sources;
        const auto logged = drain(*messages, &sources);
        EXPECT_EQ(logged.size(), c.records);
        if (std::string(c.what) == "two log lines" && logged.size() == 2) {
            EXPECT_EQ(logged[0], QString::fromUtf8("один"));
            EXPECT_EQ(sources[0], 5) << "the queue's imageindex";
        }
        if (std::string(c.what) == "status") {
            EXPECT_EQ(instance->get_status_text(), QString::fromUtf8("часть 1"));
        }
    }
    // An idle input thread shows the module waiting, but keeps the status state.
    ASSERT_TRUE(wait_until(
        [&] { return instance->get_module_state() == module_state::waiting_seans; }));
    deliver(pq::encode_status_message("x"));
    // A plain sleep, because the check is that nothing changes: the idle input thread gets time to
    // run and must still leave the status state alone.
    platform::sleep_ms(700);
    EXPECT_EQ(instance->get_module_state(), module_state::waiting_seans_part);
    confirm_and_wait();
}

// Buffer addresses noted for the module's pid are sent to it as free commands of at most 512
// addresses, so 700 make one round of 512 and one of 188.
TEST_F(instance_test, free_buffers_in_rounds_of_512) {
    instance = make_instance("--no-connect", 0, 1);
    ASSERT_TRUE(instance->start(false));
    // The addresses are distinct and rising, from 0x1000 to 0x1000 * 700, so the first and last
    // received show that the order is kept.
    for (std::uint64_t i = 1; i <= 700; ++i)
        address_keeper::add(queue->get_address_map(), static_cast<std::uint32_t>(instance->pid()),
                            0x1000 * i);
    std::vector<std::size_t> rounds;
    std::vector<std::uint64_t> all;
    ASSERT_TRUE(wait_until([&] {
        while (auto c = instance->take_outgoing_command()) {
            // Other commands may be mixed in and are passed over.
            if (c->code() != pq::cmd_free_buffers) continue;
            std::vector<std::uint64_t> a;
            std::string error;
            EXPECT_TRUE(pq::parse_free_buffers(c->payload(), c->bytes().size() - 12, a, error));
            rounds.push_back(a.size());
            all.insert(all.end(), a.begin(), a.end());
        }
        return all.size() >= 700;
    }));
    EXPECT_EQ(rounds, (std::vector<std::size_t>{512, 188}));
    EXPECT_EQ(all.front(), 0x1000u);
    EXPECT_EQ(all.back(), 0x1000u * 700);
    confirm_and_wait();
}

// Checks what the destructor does with three unanswered sessions: they all return to the input,
// but the return counter rises only for the first. A restart is counted and no failure.
TEST_F(instance_test, destruction_gives_back_and_counts_first_only) {
    instance = make_instance("--no-connect", 0, 3);
    ASSERT_TRUE(instance->start(false));
    // A braced list is evaluated from left to right, so /x/a enters the queue first and is the one
    // whose return is counted.
    std::vector<seans_ptr> s{add_session("/x/a"), add_session("/x/b"), add_session("/x/c")};
    ASSERT_TRUE(wait_until([&] { return instance->in_work_count() == 3; }));
    deliver(pq::encode_message(pq::msg_closing, {}));  // ends it quickly, reason 0
    ASSERT_TRUE(wait_until([&] { return instance->is_finished(); }));
    // Finishing alone gives nothing back; the sessions return when the instance is destroyed.
    EXPECT_EQ(queue->input_length(), 0u);
    instance.reset();
    EXPECT_EQ(queue->input_length(), 3u);
    EXPECT_EQ(s[0]->return_count.load(), 1);
    EXPECT_EQ(s[1]->return_count.load(), 0);
    EXPECT_EQ(s[2]->return_count.load(), 0);
    EXPECT_EQ(queue->restart_count.load(), 1);
    EXPECT_EQ(queue->failure_count.load(), 0);
}

TEST_F(instance_test, work_directory_emptied_without_following_links) {
    const QString temp = tmp.path() + "/work";
    instance = make_instance("--write-port=1 --connect-timeout=1", 0, 1, temp);
    ASSERT_TRUE(instance->start(false));
    // The first instance serves to learn how the folder is named, and that it is removed with its
    // instance.
    const QString dir = instance->get_work_dir();
    instance.reset();
    ASSERT_TRUE(wait_until([&] { return !QFileInfo::exists(dir); }));

    // A directory left with the same name is emptied, not replaced; a link inside is
    // removed and its target kept.
    const QString outside = tmp.path() + "/outside";
    QDir().mkpath(outside + "/keep");
    QFile(outside + "/keep/file").open(QIODevice::WriteOnly);
    instance = make_instance("--write-port=1 --connect-timeout=1", 0, 1, temp);
    // Cuts the address off the old folder name and adds the new one: a name ending in _Q1_ab12 is
    // kept up to _Q1, then gets "_" and the next address. That way the folder can be filled before
    // the instance that will use it starts.
    const QString next = temp + "/" + QFileInfo(dir).fileName().section('_', 0, -2) + "_" +
                         instance->connection_address();
    QDir().mkpath(next + "/sub/.hidden");
    QFile(next + "/sub/.hidden/f").open(QIODevice::WriteOnly);
    // Hidden entries are planted at both levels, since a plain directory listing would leave them
    // out.
    QFile(next + "/.dot").open(QIODevice::WriteOnly);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/keep").constData(),
                        QFile::encodeName(next + "/link").constData()), 0);
    ASSERT_TRUE(instance->start(false));
    EXPECT_EQ(instance->get_work_dir(), next);
    EXPECT_TRUE(QFileInfo(next).isDir());
    EXPECT_TRUE(QDir(next).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                     QDir::NoDotAndDotDot).isEmpty());
    // The file behind the link has to survive the emptying at start and, checked again below, the
    // removal at the end.
    EXPECT_TRUE(QFileInfo::exists(outside + "/keep/file"));
    instance.reset();
    QStringList logged;
    for (const QString& t : drain(*messages)) logged << t;
    // The last holder may be the input thread in the middle of a pass.
    EXPECT_TRUE(wait_until([&] { return !QFileInfo::exists(next); })) << logged.join("|").toStdString();
    EXPECT_TRUE(QFileInfo::exists(outside + "/keep/file"));
}

// ---- the real test handler over loopback connections -----------------------------------

TEST_F(instance_test, file_round_trip_and_confirmed_close) {
    module_pump pump;
    const QString journal = tmp.path() + "/journal";
    // The module answers its first session with 0 and its second with 1, which shows below as the
    // return codes of a and b.
    instance = make_instance(pump.parameters() + " --rc-seq=0,1 --journal=" + journal, 3, 2);
    // Attached before the start, so the threads are there to take the module's connections and
    // read its hellos.
    pump.attach(instance);
    ASSERT_TRUE(instance->start(false));
    auto a = add_session("/x/a.fsi");
    auto b = add_session("/x/b.fsi");
    ASSERT_TRUE(wait_until([&] { return queue->processed_length() == 2; }));
    // A session counts as processed before the collector has cleared its in_module flag, so this
    // needs a wait of its own.
    ASSERT_TRUE(wait_until([&] { return !a->in_module && !b->in_module; }));
    EXPECT_EQ(a->return_code, 0);
    EXPECT_EQ(b->return_code, 1);
    EXPECT_EQ(instance->in_work_count(), 0);
    EXPECT_EQ(instance->sent_count(), 2u);
    {
        std::lock_guard<std::mutex> g(pump.lock);
        // One hello for each of the two connections; the text carries the address given on the
        // command line.
        ASSERT_EQ(pump.hellos.size(), 2u);
        EXPECT_EQ(QString::fromStdString(pump.hellos[0]), instance->connection_address());
    }
    const int pid = instance->pid();
    // stop() returns only after the module has confirmed and ended, so the checks that follow need
    // no polling.
    instance->stop(pq::ier_restart);
    EXPECT_TRUE(instance->closed_confirmed.load());
    EXPECT_EQ(instance->get_module_state(), module_state::disconnect_finished);
    EXPECT_EQ(queue->restart_count.load(), 0) << "reason 2 whatever the stop was called with";
    EXPECT_EQ(queue->failure_count.load(), 0);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(file_text(journal).find("close") != std::string::npos);
}

// Neither the close command nor SIGTERM ends it, and it has a child: both are ended
// after the waits; a process outside its tree survives.
TEST_F(instance_test, forced_close_ends_the_tree_only) {
    module_pump pump;
    const QString journal = tmp.path() + "/journal";
    instance = make_instance(pump.parameters() +
                                 " --ignore-close --ignore-sigterm --fork-child=0 --journal=" +
                                 journal,
                             0, 1);
    pump.attach(instance);
    // A child of the test but not of the module, moved into a session of its own. The fork happens
    // while the pump's threads run, so the child keeps to setsid and pause, which are allowed in
    // that situation.
    const pid_t unrelated = ::fork();
    if (unrelated == 0) {
        ::setsid();
        for (;;) ::pause();
    }
    ASSERT_TRUE(instance->start(false));
    ASSERT_TRUE(wait_until([&] { return file_text(journal).find("child pid=") != std::string::npos; }));
    const std::string j = file_text(journal);
    // "child pid=" has 10 characters, so the number starts right behind it, and atoi stops at the
    // first character that is no digit.
    const int child = std::atoi(j.c_str() + j.find("child pid=") + 10);
    const int pid = instance->pid();
    // A pid of 0 would make the kill in process_alive address the test's own process group.
    ASSERT_GT(child, 1);

    drain(*messages);
    const std::uint64_t begin = platform::tick_ms();
    instance->stop(pq::ier_stopped);
    EXPECT_GE(platform::tick_ms() - begin, 5000u) << "waited for the confirmation first";
    EXPECT_EQ(instance->get_module_state(), module_state::forced_close);
    // Polled because killed processes take a moment to go; one that is dead but not yet reaped
    // already counts as ended.
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid) && !process_alive(child); }));
    EXPECT_TRUE(process_alive(unrelated));
    EXPECT_TRUE(contains(drain(*messages), "Ожидание от обработчика подтверждения закрытия по "
                                           "команде менеджера данных"));
    ::kill(unrelated, SIGKILL);
    ::waitpid(unrelated, nullptr, 0);
}

// The module exits by itself with code 7 after 200 ms and nobody calls stop(). The instance has to
// notice, finish, and count one failure and one restart.
TEST_F(instance_test, watchdog_restarts_a_module_that_ended) {
    instance = make_instance("--no-connect --exit-after-ms=200 --exit-code=7", 0, 1);
    ASSERT_TRUE(instance->start(false));
    ASSERT_TRUE(wait_until([&] { return instance->is_finished(); }));
    EXPECT_EQ(queue->failure_count.load(), 1);
    EXPECT_EQ(queue->restart_count.load(), 1);
    EXPECT_TRUE(instance->error_text().contains(QString::fromUtf8("обнаружил некорректное завершение модуля")));
}

// A full module that hangs is still watched: keep-alive time-out with buffersize sessions held.
TEST_F(instance_test, keepalive_timeout_not_before_twice_the_period) {
    // A keep-alive period of one second and room for one session. The module sends nothing, so the
    // time-out may come after two periods, 2000 ms, but not sooner.
    instance = make_instance("--no-connect", 1, 1);
    const std::uint64_t begin = platform::tick_ms();
    ASSERT_TRUE(instance->start(false));
    // Fills the only place, so the instance has no further session to fetch while it has to keep
    // watching.
    add_session("/x/held.fsi");
    ASSERT_TRUE(wait_until([&] { return instance->in_work_count() == 1; }));
    // The error text is empty until the time-out is reported, which makes it the signal to wait
    // for.
    ASSERT_TRUE(wait_until([&] { return !instance->error_text().isEmpty(); }));
    EXPECT_GE(platform::tick_ms() - begin, 2000u);
    EXPECT_TRUE(instance->error_text().contains(QString::fromUtf8("не прислал сообщение 'keepalive'")));
    ASSERT_TRUE(wait_until([&] { return instance->is_finished(); }));
    EXPECT_EQ(queue->failure_count.load(), 1);
    instance.reset();
    EXPECT_EQ(queue->input_length(), 1u) << "the held session went back";
}
