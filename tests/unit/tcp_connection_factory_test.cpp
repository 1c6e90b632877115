#include "pipeline/tcp_connection_factory.h"

#include "core/message_keeper.h"
#include "pipeline/handler_protocol.h"
#include "pipeline/process_as_queue.h"
#include "pipeline/process_instance.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QStringList>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace tcp_connection_factory_;
namespace pq = process_as_queue_;

constexpr int hang_guard_ms = 20000;

bool wait_until(const std::function<bool()>& done, int timeout_ms = hang_guard_ms)
{
    const std::uint64_t end = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
    while (!done()) {
        if (platform::tick_ms() > end) return false;
        platform::sleep_ms(20);
    }
    return true;
}

// Waits for amount() to reach target; fails only when it stops growing for stall_ms, so a
// slow (sanitized, loaded) run is not taken for a hang.
bool wait_while_growing(const std::function<std::size_t()>& amount, std::size_t target,
                        int stall_ms = hang_guard_ms)
{
    std::size_t last = amount();
    std::uint64_t moved = platform::tick_ms();
    while (last < target) {
        if (platform::tick_ms() > moved + static_cast<std::uint64_t>(stall_ms)) return false;
        platform::sleep_ms(20);
        const std::size_t now = amount();
        if (now > last) moved = platform::tick_ms();
        last = now;
    }
    return true;
}

// A module's end of one connection, spoken byte by byte.
class raw_client {
public:
    explicit raw_client(std::uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 5000);
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        connected = err == 0;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    ~raw_client() { close(); }
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;

    void send(const std::vector<std::uint8_t>& bytes) const
    {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void send_hello(const std::string& text, bool big_endian = false) const
    {
        send(pq::module_hello::encode(text, big_endian));
    }
    // True when the manager closed its end within the time-out (data is skipped).
    bool closed_by_peer(int timeout_ms = hang_guard_ms) const
    {
        const std::uint64_t end = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
        std::uint8_t scratch[4096];
        for (;;) {
            const std::uint64_t now = platform::tick_ms();
            if (now >= end) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(end - now)) <= 0) continue;
            const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
            if (n <= 0) return true;
        }
    }
    // True when the manager has closed its end by now (nothing is ever sent to it).
    bool closed_now() const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        std::uint8_t scratch[64];
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    }
    // Exactly size bytes, or fewer on a time-out or close.
    std::vector<std::uint8_t> receive(std::size_t size, int timeout_ms = hang_guard_ms) const
    {
        std::vector<std::uint8_t> out;
        const std::uint64_t end = platform::tick_ms() + static_cast<std::uint64_t>(timeout_ms);
        while (out.size() < size) {
            const std::uint64_t now = platform::tick_ms();
            if (now >= end) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(end - now)) <= 0) continue;
            std::uint8_t b[4096];
            const ssize_t n = ::recv(fd, b, std::min(sizeof b, size - out.size()), 0);
            if (n <= 0) break;
            out.insert(out.end(), b, b + n);
        }
        return out;
    }
    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int fd = -1;
    bool connected = false;
};

// Collects every log record the code under test writes.
class log_reader {
public:
    explicit log_reader(message_keeper_::message_keeper_ptr keeper_) : keeper(std::move(keeper_)) {}

    struct record {
        std::int32_t source;
        std::int32_t type;
        QString text;
    };

    const std::vector<record>& all()
    {
        std::int32_t source = 0, type = 0;
        QStringList lines;
        while (keeper->take(source, type, lines)) seen.push_back({source, type, lines.join("\n")});
        return seen;
    }
    int count(const QString& fragment, std::int32_t type = -1)
    {
        int n = 0;
        for (const auto& r : all())
            if (r.text.contains(fragment) && (type < 0 || r.type == type)) ++n;
        return n;
    }
    bool wait_for(const QString& fragment, std::int32_t type = -1)
    {
        return wait_until([&] { return count(fragment, type) > 0; });
    }

private:
    message_keeper_::message_keeper_ptr keeper;
    std::vector<record> seen;
};

// Threads of this process.
std::size_t thread_count()
{
    std::size_t n = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* e = ::readdir(tasks))
        if (e->d_name[0] != '.') ++n;
    ::closedir(tasks);
    return n;
}

// Descriptors of this process that are the factory's end of a handler port, listening
// or accepted; the test's own clients have ports of their own.
std::size_t handler_port_descriptors()
{
    std::size_t n = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return 0;
    while (const dirent* e = ::readdir(fds)) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (e->d_name[0] == '.' ||
            ::getsockname(std::atoi(e->d_name), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            a.sin_family != AF_INET)
            continue;
        const std::uint16_t port = ntohs(a.sin_port);
        if (port == pq::module_write_port || port == pq::module_read_port) ++n;
    }
    ::closedir(fds);
    return n;
}

const QString unknown_instance_text =
    QString::fromUtf8("Модуль обработки пытается соединиться с неизвестным экземпляром process_instance");
const QString bad_hello_text =
    QString::fromUtf8("Модуль обработки прислал недопустимую длину первого сообщения");

class factory_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        if (!netns::enter_private_network(&why)) namespace_fault = why;
    }

    void SetUp() override
    {
        ASSERT_TRUE(namespace_fault.empty()) << "no network namespace: " << namespace_fault;
        messages = std::make_shared<message_keeper_::message_keeper>();
        log = std::make_unique<log_reader>(messages);
    }

    void TearDown() override
    {
        // The pipeline's order: queues first (their instances drop their
        // connections), the factory last.
        for (auto& q : queues)
            if (q) q->close();
        factory.reset();
        queues.clear();
        // The close ends every module it started.
        for (int pid : module_pids)
            EXPECT_NE(platform::exit_status(pid).state, platform::exit_state::running)
                << "module " << pid << " still runs";
    }

    // A queue of the test handler with these options. The factory reads the
    // queue list from its threads: queues are added before it is made.
    std::shared_ptr<pq::process_as_queue> add_queue(const QString& options,
                                                    const QString& queue_name = QStringLiteral("Q1"))
    {
        const QString exe = QString::fromUtf8(TEST_BUILD_DIR "/test_handler");
        pq::process_as_queue_options o;
        o.name = queue_name;
        o.imageindex = 5;
        o.buffersize = 4;
        o.countconnections = 1;
        o.exefile = exe;
        o.parameters = options;
        o.max_return_count = 3;
        auto q = std::make_shared<pq::process_as_queue>(messages, std::move(o));
        queues.push_back(q);
        return q;
    }

    // One module of the queue started; its live instance.
    pq::process_instance_ptr start_module(const std::shared_ptr<pq::process_as_queue>& q)
    {
        if (!q->start_module(false)) return nullptr;
        std::vector<pq::process_instance_ptr> live;
        q->list_running_instances(live);
        if (live.empty()) return nullptr;
        module_pids.push_back(live.front()->pid());
        return live.front();
    }

    pq::process_instance_ptr start_handler(const QString& options,
                                           const QString& queue_name = QStringLiteral("Q1"))
    {
        return start_module(add_queue(options, queue_name));
    }

    // A queue whose module never connects: the test plays the module.
    pq::process_instance_ptr start_silent_module(const QString& queue_name = QStringLiteral("Q1"))
    {
        return start_handler(QStringLiteral("--no-connect"), queue_name);
    }

    void make_factory(std::uint64_t hello_timeout_ms = basic_session::default_hello_timeout_ms)
    {
        factory = std::make_unique<tcp_connection_factory>(messages, &queues);
        factory->set_hello_timeout_ms(hello_timeout_ms);
    }

    static std::string hello_of(const pq::process_instance_ptr& p)
    {
        return p->connection_address().toStdString();
    }

    static std::string namespace_fault;
    message_keeper_::message_keeper_ptr messages;
    std::unique_ptr<log_reader> log;
    queue_list queues;
    std::unique_ptr<tcp_connection_factory> factory;
    std::vector<int> module_pids;
};

std::string factory_test::namespace_fault;

TEST_F(factory_test, real_handler_registers_both_connections_and_closes_on_command)
{
    auto q = add_queue(QString());
    make_factory();
    auto p = start_module(q);
    ASSERT_TRUE(p);
    ASSERT_TRUE(wait_until([&] { return p->connections_registered(); }));
    EXPECT_EQ(factory->registered_write_count(), 1u);
    EXPECT_EQ(factory->registered_read_count(), 1u);
    // One session of each side is waiting for the next accept.
    EXPECT_EQ(factory->write_sessions_count(), 2u);
    EXPECT_EQ(factory->read_sessions_count(), 2u);

    // The close command goes out on the write connection; the module confirms
    // on the read connection, which then closes.
    p->first_step();
    ASSERT_TRUE(wait_until([&] { return factory->registered_read_count() == 0; }));
    EXPECT_TRUE(p->closed_confirmed.load());
    queues.front()->close();
    ASSERT_TRUE(wait_until([&] {
        factory->connections_collect_once();
        return factory->write_sessions_count() == 1 && factory->read_sessions_count() == 1;
    }));
}

TEST_F(factory_test, silent_client_does_not_delay_a_real_module)
{
    auto q = add_queue(QString());
    make_factory(600000);
    // Sent nothing, and half a hello: both wait on their own threads.
    raw_client silent_w(pq::module_write_port);
    raw_client silent_r(pq::module_read_port);
    raw_client partial(pq::module_write_port);
    ASSERT_TRUE(silent_w.connected && silent_r.connected && partial.connected);
    partial.send({8, 0, 0, 0, 'a', 'b'});
    ASSERT_TRUE(wait_until([&] { return factory->write_sessions_count() == 3; }));

    auto p = start_module(q);
    ASSERT_TRUE(p);
    ASSERT_TRUE(wait_until([&] { return p->connections_registered(); }));
    // The silent ones are still open and waiting.
    EXPECT_FALSE(silent_w.closed_by_peer(50));
    EXPECT_FALSE(partial.closed_by_peer(50));
    EXPECT_EQ(factory->registered_write_count(), 1u);
    // The factory's end does not wait for them.
}

TEST_F(factory_test, hello_is_read_in_either_byte_order)
{
    auto p = start_silent_module();
    ASSERT_TRUE(p);
    make_factory();
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        const std::size_t before = factory->registered_write_count();
        raw_client c(pq::module_write_port);
        c.send_hello(hello_of(p), big_endian);
        ASSERT_TRUE(wait_until([&] { return factory->registered_write_count() == before + 1; }));
        c.close();  // the write thread notices at its next write; stays registered until then
    }
    EXPECT_EQ(log->count(unknown_instance_text), 0);
}

TEST_F(factory_test, silent_client_times_out_with_a_detail)
{
    make_factory(300);
    raw_client silent(pq::module_read_port);
    ASSERT_TRUE(silent.closed_by_peer());
    EXPECT_TRUE(log->wait_for(QString::fromUtf8("Контекст 5. Код ошибки: %1").arg(ETIMEDOUT), mt_detail));
}

struct refusal_case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // what the module sends
    bool unknown_warning;
    bool limit_warning;
};

TEST_F(factory_test, bad_hellos_close_the_connection_one_refusal_a_pause)
{
    auto p = start_silent_module();
    ASSERT_TRUE(p);
    make_factory();
    const std::vector<refusal_case> cases = {
        {"empty text", {0, 0, 0, 0}, false, false},
        {"not hexadecimal", {3, 0, 0, 0, 'x', 'y', 'z'}, false, false},
        {"unknown identity", pq::module_hello::encode("123abc"), true, false},
        {"too many digits", pq::module_hello::encode("12345678901234567"), false, false},
        {"length beyond the limit", {0x70, 0x11, 0x01, 0x00}, false, true},
    };
    std::uint64_t last_refusal = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int unknown_before = log->count(unknown_instance_text, mt_warning);
        const int limit_before = log->count(bad_hello_text, mt_warning);
        raw_client bad(pq::module_write_port);
        bad.send(c.bytes);
        ASSERT_TRUE(bad.closed_by_peer());
        // Refusals on one port come at most one a pause.
        const std::uint64_t refused_at = platform::tick_ms();
        if (last_refusal != 0) {
            EXPECT_GE(refused_at - last_refusal, 400u);
        }
        last_refusal = refused_at;

        // The accepts go on.
        raw_client good(pq::module_write_port);
        const std::size_t before = factory->registered_write_count();
        good.send_hello(hello_of(p));
        ASSERT_TRUE(wait_until([&] { return factory->registered_write_count() == before + 1; }));

        EXPECT_EQ(log->count(unknown_instance_text, mt_warning) - unknown_before,
                  c.unknown_warning ? 1 : 0);
        EXPECT_EQ(log->count(bad_hello_text, mt_warning) - limit_before, c.limit_warning ? 1 : 0);
    }
    EXPECT_EQ(log->count(QString::fromUtf8("(write connection): 0x0000000000123abc")), 1);
}

TEST_F(factory_test, a_refusal_waiting_out_its_pause_holds_up_nothing_else)
{
    auto p = start_silent_module();
    ASSERT_TRUE(p);
    make_factory(300);
    factory->set_refusal_pause_ms(600000);
    raw_client first(pq::module_write_port);
    first.send_hello("123abc");
    ASSERT_TRUE(first.closed_by_peer());
    // The port's next refusal waits out the pause.
    raw_client second(pq::module_write_port);
    second.send_hello("123abd");
    ASSERT_TRUE(log->wait_for(QString::fromUtf8("(write connection): 0x0000000000123abd")));

    // Meanwhile connections that never finish their hello are closed at once, without
    // a pause: silent ones, one with half a hello, one that closes before its hello.
    std::vector<std::unique_ptr<raw_client>> unfinished;
    for (int i = 0; i < 20; ++i)
        unfinished.push_back(std::make_unique<raw_client>(i % 2 ? pq::module_read_port
                                                                : pq::module_write_port));
    unfinished.push_back(std::make_unique<raw_client>(pq::module_write_port));
    unfinished.back()->send({8, 0, 0, 0, 'a', 'b'});
    {
        raw_client gone(pq::module_write_port);
        gone.send({8, 0});
    }
    for (const auto& c : unfinished) ASSERT_TRUE(c->connected && c->closed_by_peer());
    // The other port keeps its own pace.
    raw_client other(pq::module_read_port);
    other.send_hello("123abe");
    EXPECT_TRUE(other.closed_by_peer());
    // A module registers on both ports.
    raw_client w(pq::module_write_port);
    raw_client r(pq::module_read_port);
    w.send_hello(hello_of(p));
    r.send_hello(hello_of(p));
    ASSERT_TRUE(wait_until([&] { return p->connections_registered(); }));
    EXPECT_FALSE(second.closed_by_peer(50));
    // The factory's end cuts the pause short.
    factory.reset();
    EXPECT_TRUE(second.closed_by_peer());
}

TEST_F(factory_test, silent_connections_leave_a_restarted_module_to_register_at_once)
{
    auto q = add_queue(QString());
    make_factory(300);
    auto p = start_module(q);
    ASSERT_TRUE(p);
    ASSERT_TRUE(wait_until([&] { return p->connections_registered(); }));
    std::vector<std::unique_ptr<raw_client>> silent;
    for (int i = 0; i < 150; ++i)
        silent.push_back(std::make_unique<raw_client>(i % 2 ? pq::module_read_port
                                                            : pq::module_write_port));
    for (const auto& c : silent) ASSERT_TRUE(c->connected && c->closed_by_peer());

    // The module ends and its successor connects: 150 refusal pauses in a row would
    // keep it waiting for over a minute.
    p->stop(pq::ier_restart);
    auto next = start_module(q);
    ASSERT_TRUE(next);
    EXPECT_TRUE(wait_until([&] { return next->connections_registered(); }));
    EXPECT_EQ(log->count(unknown_instance_text), 0);
}

struct flood_case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // what each connection sends, then it stays open
};

void PrintTo(const flood_case& c, std::ostream* out) { *out << c.name; }

class flood_test : public factory_test, public ::testing::WithParamInterface<flood_case> {};

TEST_P(flood_test, unfinished_connections_hold_bounded_threads_and_descriptors)
{
    const flood_case& c = GetParam();
    const std::size_t bound = 2 * tcp_connection_factory::pending_limit;
    // What a sample taken during the flood may still see of connections being closed.
    const std::size_t slack = 100;
    const std::size_t count = 5000;
    auto q = add_queue(QString());
    make_factory(600000);  // no hello times out meanwhile
    auto p = start_module(q);
    ASSERT_TRUE(p);
    ASSERT_TRUE(wait_until([&] { return p->connections_registered(); }));
    const std::size_t threads_before = thread_count();
    const std::size_t descriptors_before = handler_port_descriptors();
    std::size_t peak_threads = 0;
    std::size_t peak_descriptors = 0;
    std::vector<std::unique_ptr<raw_client>> flood;
    for (std::size_t i = 0; i < count; ++i) {
        flood.push_back(
            std::make_unique<raw_client>(i % 2 ? pq::module_read_port : pq::module_write_port));
        ASSERT_TRUE(flood.back()->connected) << i;
        if (!c.bytes.empty()) flood.back()->send(c.bytes);
        if (i % 500 == 0) {
            peak_threads = std::max(peak_threads, thread_count());
            peak_descriptors = std::max(peak_descriptors, handler_port_descriptors());
        }
    }
    auto closed = [&] {
        std::size_t n = 0;
        for (const auto& f : flood)
            if (f->closed_now()) ++n;
        return n;
    };
    EXPECT_LE(peak_threads, threads_before + bound + slack);
    EXPECT_LE(peak_descriptors, descriptors_before + bound + slack);
    // Closing thousands takes a while in a sanitized build: waited for while it moves.
    ASSERT_TRUE(wait_while_growing(closed, count - bound)) << closed();
    // The closed ones' threads end and their descriptors go soon after the close.
    const int flood_guard_ms = 3 * hang_guard_ms;
    EXPECT_TRUE(wait_until([&] {
        return thread_count() <= threads_before + bound &&
               handler_port_descriptors() <= descriptors_before + bound;
    }, flood_guard_ms)) << thread_count() << " threads, " << handler_port_descriptors() << " descriptors";
    if (c.bytes.empty()) {
        // Oldest first: the newest of each port still wait.
        for (std::size_t i = count - bound; i < count; ++i)
            EXPECT_FALSE(flood[i]->closed_now()) << i;
    }
    // One word a port, no message for each connection closed.
    EXPECT_GE(log->count(QString::fromUtf8("самые старые закрываются"), mt_warning), 2);
    EXPECT_EQ(log->count(QString::fromUtf8("при подключении модуля обработки")), 0);
    EXPECT_EQ(factory->registered_write_count(), 1u);

    // The module ends and its successor registers at once among the waiting ones.
    p->stop(pq::ier_restart);
    auto next = start_module(q);
    ASSERT_TRUE(next);
    EXPECT_TRUE(wait_until([&] { return next->connections_registered(); }));
}

INSTANTIATE_TEST_SUITE_P(
    factory, flood_test,
    ::testing::Values(flood_case{"silent", {}},
                      flood_case{"half_a_hello", {8, 0, 0, 0, 'a', 'b'}},
                      flood_case{"refused_waiting_out_its_pause", pq::module_hello::encode("123abc")}),
    [](const ::testing::TestParamInfo<flood_case>& param) { return std::string(param.param.name); });

TEST_F(factory_test, commands_go_out_and_messages_come_in)
{
    auto p = start_silent_module();
    ASSERT_TRUE(p);
    make_factory();
    raw_client w(pq::module_write_port);
    raw_client r(pq::module_read_port);
    w.send_hello(hello_of(p));
    r.send_hello(hello_of(p));
    ASSERT_TRUE(wait_until([&] { return p->connections_registered(); }));

    r.send(pq::encode_status_message("part 1"));
    // A code the manager does not act on is read whole and skipped.
    r.send(pq::encode_message(9, std::vector<std::uint8_t>(300, 0x5a)));
    r.send(pq::encode_status_message("part 2"));
    ASSERT_TRUE(wait_until([&] { return p->get_status_text() == QStringLiteral("part 2"); }));

    p->first_step();
    const std::vector<std::uint8_t> close_bytes = {0xAA, 0xAA, 0xAA, 0xAA, 3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(w.receive(close_bytes.size()), close_bytes);
}

TEST_F(factory_test, oversized_payload_and_a_closed_read_connection_end_that_connection)
{
    auto p = start_silent_module();
    ASSERT_TRUE(p);
    make_factory();
    raw_client w(pq::module_write_port);
    raw_client r1(pq::module_read_port);
    raw_client r2(pq::module_read_port);
    for (auto* c : {&w, &r1, &r2}) c->send_hello(hello_of(p));
    ASSERT_TRUE(wait_until([&] { return factory->registered_read_count() == 2; }));

    // A header announcing more than the buffer holds: the connection is closed
    // without reading on.
    std::vector<std::uint8_t> header(12);
    pq::command_header h;
    h.code = pq::msg_log;
    h.length = 70000;
    h.write(header.data());
    r1.send(header);
    EXPECT_TRUE(r1.closed_by_peer());
    EXPECT_TRUE(log->wait_for(QString::fromUtf8("длиной 70000 байт"), mt_warning));

    // The module closes the other read connection itself.
    r2.close();
    EXPECT_TRUE(log->wait_for(
        QString::fromUtf8("Ошибка сетевого соединения при приеме команды от модуля обработки"),
        mt_detail));
    ASSERT_TRUE(wait_until([&] { return factory->registered_read_count() == 0; }));
    ASSERT_TRUE(wait_until([&] {
        factory->connections_collect_once();
        return factory->read_sessions_count() == 1;
    }));
    EXPECT_EQ(factory->registered_write_count(), 1u);
    EXPECT_EQ(factory->write_sessions_count(), 2u);
}

TEST_F(factory_test, factory_ends_with_connections_still_registered)
{
    auto p = start_silent_module();
    ASSERT_TRUE(p);
    make_factory();
    raw_client w(pq::module_write_port);
    raw_client r(pq::module_read_port);
    raw_client silent(pq::module_write_port);
    w.send_hello(hello_of(p));
    r.send_hello(hello_of(p));
    ASSERT_TRUE(wait_until([&] { return p->connections_registered(); }));
    factory.reset();
    // Every connection was closed and unregistered from the live instance.
    EXPECT_TRUE(w.closed_by_peer());
    EXPECT_TRUE(r.closed_by_peer());
    EXPECT_TRUE(silent.closed_by_peer());
}

TEST_F(factory_test, every_queue_is_searched_and_only_live_instances_match)
{
    auto first = start_silent_module(QStringLiteral("Q1"));
    auto second = start_silent_module(QStringLiteral("Q2"));
    ASSERT_TRUE(first && second);
    make_factory();
    raw_client w(pq::module_write_port);
    raw_client r(pq::module_read_port);
    w.send_hello(hello_of(second));
    r.send_hello(hello_of(second));
    ASSERT_TRUE(wait_until([&] { return second->connections_registered(); }));
    EXPECT_FALSE(first->connections_registered());

    // Once its close command is out, an instance takes no more connections.
    first->first_step();
    raw_client late(pq::module_write_port);
    late.send_hello(hello_of(first));
    EXPECT_TRUE(late.closed_by_peer());
    EXPECT_TRUE(log->wait_for(unknown_instance_text, mt_warning));
}

TEST_F(factory_test, a_port_in_use_fails_the_construction)
{
    make_factory();
    EXPECT_THROW(tcp_connection_factory(messages, &queues), boost::system::system_error);
    // The first factory still accepts.
    raw_client c(pq::module_write_port);
    c.send_hello("zz");
    EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(factory_test, collecting_empty_lists_does_nothing)
{
    make_factory();
    factory->connections_collect_once();
    EXPECT_EQ(factory->write_sessions_count(), 1u);
    EXPECT_EQ(factory->read_sessions_count(), 1u);
}

}  // namespace
