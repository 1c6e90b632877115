// Network input: real TCP on 127.0.0.1 in a network namespace of the test's own, a real
// archive with its error directories, and a first queue that records what it gets.
#include "io/manager_input_net.h"
#include "io/net_detector.h"
#include "platform/clock.h"
#include "sessions/seans_as_memory.h"
#include "sessions/seans_keeper.h"
#include "support/archive_fixture.h"
#include "support/netns.h"
#include "support/session_files.h"
#include "support/stand_in_queue.h"
#include "support/stream_frames.h"
#include "support/taken_messages.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <QDir>

#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using seans_::seans_ptr;
using seans_as_memory_::seans_as_memory;
using stream_frames::doc;

QString u(const char* text)
{
    return QString::fromUtf8(text);
}

// The first queue: keeps every session, each a memory session.
class recording_queue : public stand_in_queue {
public:
    recording_queue() : stand_in_queue(QStringLiteral("q")) {}
    std::shared_ptr<seans_as_memory> at(std::size_t i) const
    {
        return std::dynamic_pointer_cast<seans_as_memory>(taken().at(i));
    }
};

bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000)
{
    return waiting::wait_until(done, timeout_ms, 1);
}

// A producer's end of one connection.
class client {
public:
    explicit client(std::uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~client() { close(); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // chunk 0: one write; n: writes of n bytes.
    bool send(const QByteArray& bytes, int chunk = 0)
    {
        const int step = chunk > 0 ? chunk : std::max(1, static_cast<int>(bytes.size()));
        for (int at = 0; at < bytes.size();) {
            const int n = std::min(step, static_cast<int>(bytes.size()) - at);
            const ssize_t sent = ::send(fd, bytes.constData() + at, static_cast<std::size_t>(n),
                                        MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            at += static_cast<int>(sent);
        }
        return true;
    }
    void shut_write() { ::shutdown(fd, SHUT_WR); }
    // The manager's end closed (EOF or RST) within ms; nothing is ever sent back.
    bool closed_within(int ms)
    {
        const std::uint64_t end = platform::tick_ms() + static_cast<std::uint64_t>(ms);
        for (;;) {
            const std::uint64_t now = platform::tick_ms();
            if (now >= end)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(end - now)) <= 0)
                continue;
            char byte = 0;
            const ssize_t n = ::recv(fd, &byte, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n > 0)
                return false;
        }
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int fd = -1;
    bool connected = false;
};

int entries_in(const char* dir)
{
    return static_cast<int>(QDir(QString::fromUtf8(dir))
                                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                                .size());
}

QByteArray bytes(int n, char seed)
{
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>(seed + i * 7);
    return out;
}

class net_detector_test : public archive_fixture {
protected:
    net_detector_test() : archive_fixture(passing_archive()) {}
    static void SetUpTestSuite()
    {
        std::signal(SIGPIPE, SIG_IGN);
        netns::enter_private_network(&namespace_fault);
    }

    void SetUp() override
    {
        ASSERT_TRUE(namespace_fault.empty()) << "no network namespace: " << namespace_fault;
        archive_fixture::SetUp();
        if (HasFatalFailure())
            return;
        start_keeper({queue.entry()}, root);
    }

    void TearDown() override
    {
        if (detector)
            detector->stop();
        detector.reset();
        queue.clear();
        archive_fixture::TearDown();
    }

    QString errors(const char* name) const { return tmp.path() + "/errors/" + u(name); }

    std::shared_ptr<net_detector> make(const QString& address, const QString& port_text,
                                       std::int32_t mb = 0,
                                       std::uint64_t cap = std::uint64_t{2} << 30)
    {
        net_detector::options o;
        o.messages = messages;
        o.archive = keeper;
        o.input_name = QStringLiteral("net1");
        o.queue_name = queue.name();
        o.first_queue = &queue;
        o.address = address;
        o.port = port_text;
        o.sock_buf_size_mb = mb;
        o.frame_bytes_cap = cap;
        return std::make_shared<net_detector>(std::move(o));
    }

    void start(std::int32_t mb = 0, std::uint64_t cap = std::uint64_t{2} << 30)
    {
        detector = make(QStringLiteral("127.0.0.1"), QStringLiteral("0"), mb, cap);
        detector->start();
        port = detector->listen_port();
        ASSERT_NE(port, 0);
    }

    // Buffers of the pool handed out and not yet given back.
    std::size_t used_buffers() const
    {
        const auto& pool = *seans_as_memory_::shared_buf_list;
        std::size_t n = 0;
        for (int k = 0; k < mem_buf_list_::mem_buf_class_count; ++k)
            n += pool.buffer_count(k) - pool.free_count(k);
        return n;
    }

    std::vector<QString> warnings() { return taken_messages::take_texts(messages, mt_warning); }

    bool delivered(std::size_t n) { return wait_until([&] { return queue.count() >= n; }); }

    bool connections(std::int32_t n)
    {
        return wait_until([&] {
            return detector->connection_count.load() == n &&
                   detector->receiver_count() == static_cast<std::size_t>(n);
        });
    }

    recording_queue queue;
    std::shared_ptr<net_detector> detector;
    std::uint16_t port = 0;
    static std::string namespace_fault;
};

std::string net_detector_test::namespace_fault;

// What a producer sends for one session, and the entries the session must get: the index
// of the document in each entry, -1 for an empty one.
struct sent_session {
    sent_session(QString uie_, std::vector<doc> docs_, std::vector<int> entries_,
                 bool vorstin_ = false, QByteArray fsi_tail_ = QByteArray())
        : uie(std::move(uie_)),
          docs(std::move(docs_)),
          entries(std::move(entries_)),
          vorstin(vorstin_),
          fsi_tail(std::move(fsi_tail_))
    {
    }

    QString uie;
    std::vector<doc> docs;
    std::vector<int> entries;
    bool vorstin = false;
    QByteArray fsi_tail;  // bytes after a NUL, inside N

    QByteArray fsi_bytes() const
    {
        QByteArray text = stream_frames::fsi(uie, docs, vorstin);
        if (!fsi_tail.isEmpty())
            text += QByteArray(1, '\0') + fsi_tail;
        return text;
    }
    QByteArray frame() const { return stream_frames::frame(fsi_bytes(), docs); }
};

void expect_session(const seans_as_memory& m, const sent_session& sent)
{
    EXPECT_EQ(m.fsi_flags, 9u);
    EXPECT_EQ(m.dialect, sent.vorstin);
    EXPECT_FALSE(m.listed_order);
    ASSERT_TRUE(m.fsi_buf);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(m.fsi_buf->data()),
                         static_cast<int>(m.fsi_buf->size())),
              sent.fsi_bytes());
    QString uie;
    EXPECT_TRUE(m.value(seans_::XP_UIE, uie));
    EXPECT_EQ(uie, sent.uie);
    ASSERT_EQ(m.doc_array_size, sent.entries.size());
    ASSERT_EQ(m.docs.size(), sent.entries.size());
    ASSERT_EQ(m.doc_bufs.size(), sent.entries.size());
    for (std::size_t i = 0; i < sent.entries.size(); ++i) {
        const seans_as_memory_::DOC& e = m.docs[i];
        SCOPED_TRACE("entry " + std::to_string(i));
        if (sent.entries[i] < 0) {
            EXPECT_EQ(e.doc_id_len, 0u);
            EXPECT_EQ(e.doc_id, 0u);
            continue;
        }
        const QByteArray& content = sent.docs.at(static_cast<std::size_t>(sent.entries[i])).content;
        EXPECT_EQ(e.doc_flags, 1u);
        EXPECT_EQ(e.doc_id_state, 0u);
        ASSERT_EQ(e.doc_id_len, static_cast<std::uint32_t>(content.size()));
        ASSERT_TRUE(m.doc_bufs[i]);
        EXPECT_EQ(e.doc_id, reinterpret_cast<std::uintptr_t>(m.doc_bufs[i]->data()));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(m.doc_bufs[i]->data()),
                             static_cast<int>(m.doc_bufs[i]->size())),
                  content);
    }
}

}  // namespace

TEST_F(net_detector_test, valid_frames_become_sessions_with_entries_by_doc_id)
{
    struct valid_case {
        const char* name;
        std::vector<sent_session> sessions;
        int chunk;  // 0: all frames in one write
    };
    const sent_session three{u("three"), {{"1", bytes(1, 'a')}, {"2", bytes(10240, 'b')},
                                          {"3", bytes(10241, 'c')}}, {0, 1, 2}};
    const sent_session one{u("one"), {{"1", "hello"}}, {0}};
    const std::vector<valid_case> cases{
        {"no documents", {{u("none"), {}, {}}}, 0},
        {"one document", {one}, 0},
        {"sizes 1, 10240 and 10241", {three}, 0},
        {"VORSTIN", {{u("v"), {{"1", "abc"}, {"2", "defg"}}, {0, 1}, true}}, 0},
        {"size 0 and external 0 are not listed",
         {{u("gaps"), {{"1", "", true, "0"}, {"2", "xxxxx", false}, {"3", "abc"}}, {-1, -1, 2}}},
         0},
        {"inline doc 1, external doc 2", {{u("inl"), {{"1", "in", false}, {"2", "ext"}}, {-1, 1}}}, 0},
        {"ids against document order", {{u("rev"), {{"2", "bb"}, {"1", "a"}}, {1, 0}}}, 0},
        {"bytes after a NUL in the FSI", {{u("nul"), {{"1", "z"}}, {0}, false, "<junk"}}, 0},
        {"two frames in one write", {one, {u("two"), {{"1", "x"}}, {0}}}, 0},
        {"one frame byte by byte", {{u("slow"), {{"1", "ab"}, {"2", "cde"}}, {0, 1}}}, 1},
        {"three documents then one", {three, one}, 0},
    };
    start();
    std::size_t total = 0;
    for (const valid_case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings();
        client producer(port);
        ASSERT_TRUE(producer.connected);
        QByteArray stream;
        for (const sent_session& s : c.sessions)
            stream += s.frame();
        ASSERT_TRUE(producer.send(stream, c.chunk));
        ASSERT_TRUE(delivered(total + c.sessions.size())) << queue.count();
        EXPECT_EQ(detector->connection_count.load(), 1);
        for (std::size_t i = 0; i < c.sessions.size(); ++i)
            expect_session(*queue.at(total + i), c.sessions[i]);
        total += c.sessions.size();
        EXPECT_TRUE(wait_until([&] {
            return detector->seans_count.load() == static_cast<std::int32_t>(total);
        }));
        // The producer's close after complete frames: its end-of-file message, once.
        producer.close();
        ASSERT_TRUE(connections(0));
        EXPECT_EQ(warnings().size(), 1u);
        EXPECT_EQ(detector->frame_bytes(), 0u);
    }
    platform::sleep_ms(100);
    EXPECT_EQ(queue.count(), total);
}

TEST_F(net_detector_test, hostile_frame_ends_only_its_connection)
{
    struct hostile_case {
        const char* name;
        QByteArray stream;
        bool close_after = false;  // the producer closes after sending
    };
    const QByteArray cut = sent_session{u("cut"), {{"1", bytes(100, 'k')}}, {0}}.frame();
    const std::vector<hostile_case> cases{
        {"N = 0", stream_frames::le32(0)},
        {"N = 2^30", stream_frames::le32(0x40000000u)},
        {"N = 2^32 - 1", stream_frames::le32(0xffffffffu)},
        {"size 1073741824", stream_frames::session(u("big"), {{"1", "", true, "1073741824"}})},
        {"size 99999999999", stream_frames::session(u("huge"), {{"1", "", true, "99999999999"}})},
        {"close inside a document", cut.left(cut.size() - 50), true},
        {"bad XML", stream_frames::le32(12) + "<IE><broken>"},
    };
    start();
    std::size_t total = 0;
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        client other(port);
        ASSERT_TRUE(other.connected);
        ASSERT_TRUE(connections(1));
        const std::size_t baseline = used_buffers();
        warnings();

        client hostile(port);
        ASSERT_TRUE(hostile.connected);
        hostile.send(c.stream);
        if (c.close_after)
            hostile.shut_write();
        EXPECT_TRUE(hostile.closed_within(1000));
        ASSERT_TRUE(connections(1));
        EXPECT_EQ(warnings().size(), 1u);
        EXPECT_EQ(used_buffers(), baseline);
        EXPECT_EQ(detector->frame_bytes(), 0u);
        EXPECT_FALSE(detector->is_stopped());

        ASSERT_TRUE(other.send(stream_frames::session(u("after"), {{"1", "ok"}})));
        ASSERT_TRUE(delivered(++total));
        other.close();
        ASSERT_TRUE(connections(0));
    }
    EXPECT_EQ(detector->seans_count.load(), static_cast<std::int32_t>(total));
}

TEST_F(net_detector_test, faulty_ids_send_the_whole_session_to_e_xml_and_reading_goes_on)
{
    start();
    client producer(port);
    ASSERT_TRUE(producer.connected);
    const std::vector<doc> duplicate{{"1", "first", true, "", "a.bin"},
                                     {"1", "second", true, "", "b.bin"}};
    const std::vector<doc> out_of_range{{"1", "x1", true, "", "c.bin"},
                                        {"5", "y22", true, "", "d.bin"}};
    ASSERT_TRUE(producer.send(stream_frames::session(u("dup"), duplicate) +
                              stream_frames::session(u("range"), out_of_range) +
                              stream_frames::session(u("good"), {{"1", "fine"}})));
    ASSERT_TRUE(delivered(1));
    QString uie;
    queue.at(0)->value(seans_::XP_UIE, uie);
    EXPECT_EQ(uie, u("good"));

    // Every byte received lands in E_XML.
    ASSERT_TRUE(wait_until([&] {
        return session_files::files_under(errors("E_XML")).size() >= 6;
    }));
    std::multiset<QByteArray> contents;
    for (const auto& f : session_files::files_under(errors("E_XML")))
        contents.insert(f.second);
    for (const char* expected : {"first", "second", "x1", "y22"})
        EXPECT_EQ(contents.count(expected), 1u) << expected;
    EXPECT_EQ(contents.count(stream_frames::fsi(u("dup"), duplicate)), 1u);
    EXPECT_EQ(contents.count(stream_frames::fsi(u("range"), out_of_range)), 1u);

    const std::vector<QString> texts = warnings();
    int named = 0;
    for (const QString& t : texts)
        named += t.contains(u("127.0.0.1:")) && (t.contains(u("dup")) || t.contains(u("range")));
    EXPECT_EQ(named, 2);
    EXPECT_EQ(detector->connection_count.load(), 1);
    EXPECT_TRUE(wait_until([&] { return detector->seans_count.load() == 3; }));
    platform::sleep_ms(100);
    EXPECT_EQ(queue.count(), 1u);
}

TEST_F(net_detector_test, connect_close_cycles_leave_threads_and_descriptors_at_baseline)
{
    start();
    {
        // One connection first, so that lazily made resources exist before the baseline.
        client warm(port);
        ASSERT_TRUE(connections(1));
    }
    ASSERT_TRUE(connections(0));
    const int threads = entries_in("/proc/self/task");
    const int fds = entries_in("/proc/self/fd");
    const std::size_t buffers = used_buffers();
    for (int i = 0; i < 500; ++i) {
        // Each one accepted before it closes, so that the backlog never overflows.
        ASSERT_TRUE(connections(0)) << i;
        client c(port);
        ASSERT_TRUE(c.connected) << i;
        if (i % 2)
            c.send(stream_frames::le32(300) + "<IE uie=");  // broken off inside the FSI
        ASSERT_TRUE(wait_until([&] { return detector->connection_count.load() == 1; })) << i;
    }
    ASSERT_TRUE(connections(0));
    EXPECT_EQ(entries_in("/proc/self/task"), threads);
    EXPECT_EQ(entries_in("/proc/self/fd"), fds);
    EXPECT_EQ(used_buffers(), buffers);
    EXPECT_EQ(detector->frame_bytes(), 0u);
}

TEST_F(net_detector_test, start_refuses_bad_addresses_ports_and_a_taken_port)
{
    struct start_case {
        const char* name;
        const char* address;
        const char* port;
        const char* thrown;
    };
    const std::vector<start_case> cases{
        {"host name", "localhost", "5000", "Некорректный формат IP-адреса сетевого входа: localhost"},
        {"three parts", "127.1", "5000", "Некорректный формат IP-адреса сетевого входа: 127.1"},
        {"port 70000", "127.0.0.1", "70000", "Некорректный формат порта сетевого входа: 70000"},
        {"port with a letter", "127.0.0.1", "50a", "Некорректный формат порта сетевого входа: 50a"},
        {"port with a sign", "127.0.0.1", "+50", "Некорректный формат порта сетевого входа: +50"},
        {"empty address", "", "5000", "Для сетевого входа сеть не указан адрес"},
        {"empty port", "127.0.0.1", "", "Для сетевого входа сеть не указан порт"},
        {"both empty", "", "", "Для сетевого входа сеть не указан адрес"},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.name);
        QString thrown;
        try {
            manager_input_net_::manager_input_net input(u("сеть"), queue.name(), u(c.address),
                                                        u(c.port), 0, 1);
            input.start(messages, keeper, &queue);
        } catch (const QString& text) {
            thrown = text;
        }
        EXPECT_EQ(thrown, u(c.thrown));
    }

    // SO_REUSEADDR does not share a listening port.
    start();
    auto second = make(u("127.0.0.1"), QString::number(port));
    EXPECT_THROW(second->start(), boost::system::system_error);
    EXPECT_TRUE(second->is_stopped());
    client producer(port);
    ASSERT_TRUE(producer.send(stream_frames::session(u("still"), {{"1", "ok"}})));
    EXPECT_TRUE(delivered(1));
}

TEST_F(net_detector_test, receive_buffer_size_is_set_only_when_configured)
{
    EXPECT_EQ(net_detector::requested_buffer(0), 0);
    EXPECT_EQ(net_detector::requested_buffer(8), 8388608);
    EXPECT_EQ(net_detector::requested_buffer(2048), 2147483647);
    EXPECT_EQ(net_detector::requested_buffer(-1), 2147483647);

    for (const std::int32_t mb : {0, 1, 8}) {
        SCOPED_TRACE(mb);
        start(mb);
        taken_messages::take_all(messages);
        {
            client producer(port);
            ASSERT_TRUE(connections(1));
        }
        ASSERT_TRUE(connections(0));
        std::vector<QString> details, warnings_seen;
        for (const auto& m : taken_messages::take_all(messages)) {
            if (m.first == mt_detail)
                details.push_back(m.second);
            if (m.first == mt_warning)
                warnings_seen.push_back(m.second);
        }
        const auto has = [&](const QString& prefix) {
            return std::any_of(details.begin(), details.end(),
                               [&](const QString& t) { return t.startsWith(prefix); });
        };
        EXPECT_TRUE(has(u("Установлено соединение с удаленным менеджером 127.0.0.1:")));
        EXPECT_TRUE(has(u("Размер буфера приемного сокета ")));
        const int requested = mb << 20;
        EXPECT_EQ(has(u("Размер буфера приемного сокета изменен на %1 байт").arg(requested)), mb != 0);
        EXPECT_EQ(has(u("Размер буфера приемного сокета после настройки ")), mb != 0);
        // The hint only when the system grants less than asked for.
        bool ok = false;
        const int rmem_max =
            QString::fromLatin1(session_files::read_all(u("/proc/sys/net/core/rmem_max")))
                .trimmed()
                .toInt(&ok);
        ASSERT_TRUE(ok);
        const bool hinted = std::any_of(warnings_seen.begin(), warnings_seen.end(),
                                        [](const QString& t) {
                                            return t.startsWith(u("Возможно требуемый размер"));
                                        });
        EXPECT_EQ(hinted, mb != 0 && rmem_max < requested) << rmem_max;
        detector->stop();
    }
}

TEST_F(net_detector_test, stop_in_the_middle_of_a_frame_ends_at_once)
{
    start();
    const std::size_t baseline = used_buffers();
    client producer(port);
    const QByteArray frame =
        stream_frames::session(u("half"), {{"1", bytes(20000, 'h')}, {"2", "tail"}});
    ASSERT_TRUE(producer.send(frame.left(frame.size() / 2)));
    ASSERT_TRUE(wait_until([&] { return detector->frame_bytes() > 0; }));
    const std::uint64_t began = platform::tick_ms();
    detector->stop();
    EXPECT_LT(platform::tick_ms() - began, 1000u);
    EXPECT_TRUE(detector->is_stopped());
    EXPECT_TRUE(producer.closed_within(1000));
    EXPECT_EQ(detector->connection_count.load(), 0);
    EXPECT_EQ(detector->receiver_count(), 0u);
    EXPECT_EQ(detector->frame_bytes(), 0u);
    EXPECT_EQ(used_buffers(), baseline);
    EXPECT_EQ(queue.count(), 0u);
    detector->stop();  // twice is fine
}

TEST_F(net_detector_test, frames_in_progress_are_capped_per_input)
{
    const std::uint64_t cap = 64 * 1024;
    start(0, cap);
    std::vector<doc> tiny;
    for (int i = 1; i <= 100; ++i)
        tiny.emplace_back(std::to_string(i).c_str(), "x");
    struct capped_case {
        const char* name;
        QByteArray stream;
    };
    const std::vector<capped_case> cases{
        {"a document over the cap", stream_frames::session(u("big"), {{"1", bytes(70000, 'b')}})},
        // Each holds a buffer of the pool's smallest size while the frame is read.
        {"a hundred one-byte documents", stream_frames::session(u("tiny"), tiny)},
    };
    for (const capped_case& c : cases) {
        SCOPED_TRACE(c.name);
        warnings();
        client producer(port);
        producer.send(c.stream);
        EXPECT_TRUE(producer.closed_within(1000));
        ASSERT_TRUE(connections(0));
        const std::vector<QString> texts = warnings();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_TRUE(texts[0].contains(u("превышает допустимый объем"))) << texts[0].toStdString();
        EXPECT_EQ(detector->frame_bytes(), 0u);
    }

    // The cap is the input's: a second frame in progress that would pass it is refused,
    // and the first one is read to its end.
    const std::vector<doc> half{{"1", bytes(40000, 'h')}};
    const QByteArray frame = stream_frames::session(u("half"), half);
    const int head = frame.size() - 40000;
    client first(port);
    ASSERT_TRUE(first.send(frame.left(head)));
    ASSERT_TRUE(wait_until([&] { return detector->frame_bytes() >= 40000; }));
    client second(port);
    second.send(frame.left(head));
    EXPECT_TRUE(second.closed_within(1000));
    ASSERT_TRUE(first.send(frame.mid(head)));
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(queue.at(0)->doc_bufs.at(0)->size(), 40000u);
    first.close();
    ASSERT_TRUE(connections(0));
    EXPECT_EQ(detector->frame_bytes(), 0u);
}
