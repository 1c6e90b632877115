// The receiving side of the exchange on real sockets, in a network namespace of the
// test's own: a fake peer on 127.0.0.2 sends units to the exchanger on 127.0.0.1.
#include "exchange/seans_exchanger.h"
#include "platform/clock.h"
#include "sessions/seans.h"
#include "sessions/seans_keeper.h"
#include "support/archive_fixture.h"
#include "support/netns.h"
#include "support/session_files.h"
#include "support/stand_in_queue.h"
#include "support/taken_messages.h"
#include "support/waiting.h"
#include "tools/exchange_peer/peer_client.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

using namespace seans_exchanger_;
using exchange_peer::bytes;
using exchange_peer::peer_client;
using exchange_peer::unit;
using waiting::wait_until;

namespace {

constexpr std::uint32_t manager_ip = 0x7f000001;  // 127.0.0.1
constexpr std::uint32_t peer_ip = 0x7f000002;
constexpr std::uint32_t stranger_ip = 0x7f000003;

bytes as_bytes(const QByteArray& b) { return bytes(b.begin(), b.end()); }

// The count includes "." and "..", and for /proc/self/fd also the descriptor that opendir itself
// holds. These extras are the same on each call, so only the difference between two counts means
// something. A directory that cannot be opened counts as 0.
std::size_t entries_in(const char* dir)
{
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// Gives each test a running exchanger with a confirmed and connected peer. Units sent through peer
// are gathered under exchange_dir(), and a finished session shows up in queue; the keeper, the
// messages and the folders come from the base fixture.
class receive_test : public archive_fixture {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(netns::enter_private_network(&why)) << why;
        archive_fixture::SetUp();
        // An ASSERT inside the base SetUp returns only from that function, so its failure has to
        // be looked for before its members are used.
        if (HasFatalFailure())
            return;
        queue = std::make_shared<stand_in_queue>(QStringLiteral("приём"), 1);
        start_keeper({queue->entry()}, root);
        seans_exchanger_options o;
        o.messages = messages;
        o.archive = keeper;
        o.queues = {queue};
        o.special_outputs = outputs;
        o.rootdir = root;
        o.periodsend = 5;
        o.exchange_domain = QStringLiteral("д");
        o.networks = [](std::vector<platform::ipv4_network>& out) {
            out = {{manager_ip, 0xff000000u}};
            return 0;
        };
        exchanger = std::make_unique<seans_exchanger>(std::move(o));
        ASSERT_TRUE(exchanger->start_exchange_get());
        // The confirmation comes first because it supplies the handle for the units, and because a
        // TCP connection from an address not yet confirmed is closed.
        ASSERT_TRUE(confirm(peer));
        ASSERT_TRUE(peer.connect_tcp(manager_ip)) << peer.error();
    }

    void TearDown() override
    {
        // The exchanger goes first, as it was given the keeper as its archive and may still use
        // it. The keeper can be null here: TearDown also runs after a SetUp that failed early.
        exchanger.reset();
        if (keeper)
            keeper->stop();
        archive_fixture::TearDown();
    }

    // The exchanger confirms an offer of this peer; the handle lands in handle.
    bool confirm(peer_client& p)
    {
        exchange_codec_::confirmation c;
        if (!p.request(manager_ip, "д", {{"приём", 5}}, c, 5000) || c.entries.size() != 1)
            return false;
        handle = c.entries[0].queue_handle;
        return true;
    }

    // Sends a session of the given documents; the FSI is named fsi.
    bool send_session(peer_client& p, const std::vector<std::pair<std::string, QByteArray>>& docs,
                      const std::string& fsi, std::uint64_t with_handle = 0)
    {
        // The FSI lists each document with its byte size, so the list is gathered while the
        // documents go out. The FSI is sent last, as the unit of kind 1 that completes the
        // session.
        std::vector<std::pair<QString, qint64>> listed;
        for (const auto& d : docs) {
            listed.emplace_back(QString::fromStdString(d.first), d.second.size());
            // A with_handle of 0 stands for the fixture's handle, so handle 0 itself cannot be
            // sent this way.
            if (!p.send_unit({d.first, 0, with_handle ? with_handle : handle, as_bytes(d.second), std::string()}))
                return false;
        }
        unit f{fsi, 1, with_handle ? with_handle : handle, as_bytes(session_files::ie_fsi(listed)), "их"};
        return p.send_unit(f);
    }

    // Waits for the nth session to reach the queue and returns its folder.
    QString arrived(std::size_t n)
    {
        // n counts from 1. An empty result means the wait ran out, which callers check before they
        // build paths from it.
        if (!wait_until([&] { return queue->taken().size() >= n; }))
            return QString();
        return QFileInfo(queue->taken()[n - 1]->get_fsi_path()).absolutePath() + QLatin1Char('/');
    }

    // Takes the warnings out of messages, so each call gives only those since the last one.
    std::vector<QString> warnings() { return taken_messages::take_texts(messages, mt_warning); }

    bool exchange_dir_empty()
    {
        // Polls, since the folders may go a moment after the session reaches the queue.
        // Directories and hidden entries count too, so an empty session folder left behind fails
        // the check.
        return wait_until([&] {
            return QDir(exchanger->exchange_dir())
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                .isEmpty();
        });
    }

    std::shared_ptr<stand_in_queue> queue;
    std::unique_ptr<seans_exchanger> exchanger;
    peer_client peer{peer_ip};
    std::uint64_t handle = 0;
};

}  // namespace

TEST_F(receive_test, a_session_arrives_after_its_fsi_with_the_handle_s_queue)
{
    const QByteArray a = "первый документ";
    const QByteArray b(3000000, 'b');  // several pieces
    ASSERT_TRUE(send_session(peer, {{"a.bin", a}, {"б.dat", b}}, "сеанс.xml"));
    const QString folder = arrived(1);
    ASSERT_FALSE(folder.isEmpty());
    const auto s = queue->taken()[0];
    EXPECT_TRUE(s->external);
    EXPECT_FALSE(s->processed);
    EXPECT_EQ(s->return_code, 0);
    EXPECT_TRUE(s->prev_queue.isEmpty());
    EXPECT_EQ(session_files::read_all(folder + QStringLiteral("a.bin")), a);
    EXPECT_EQ(session_files::read_all(folder + QStringLiteral("б.dat")), b);
    EXPECT_TRUE(QFileInfo(s->get_fsi_path()).fileName() == QStringLiteral("сеанс.xml"));
    EXPECT_TRUE(exchange_dir_empty());
}

TEST_F(receive_test, sessions_of_equal_names_on_two_connections_stay_apart)
{
    peer_client other(peer_ip);
    ASSERT_TRUE(other.connect_tcp(manager_ip));
    // Interleaved: both documents are written before either FSI arrives.
    ASSERT_TRUE(peer.send_unit({"a.bin", 0, handle, bytes(7, '1'), std::string()}));
    ASSERT_TRUE(other.send_unit({"a.bin", 0, handle, bytes(5, '2'), std::string()}));
    // Two files present at once under the same name show that the connections do not share a
    // folder, even before an FSI arrives.
    ASSERT_TRUE(wait_until([&] {
        return session_files::file_names_under(exchanger->exchange_dir()).size() == 2;
    }));
    const auto listed = session_files::ie_fsi({{QStringLiteral("a.bin"), 7}});
    ASSERT_TRUE(peer.send_unit({"s.xml", 1, handle, as_bytes(listed), "их"}));
    const QString folder = arrived(1);
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(session_files::read_all(folder + QStringLiteral("a.bin")), QByteArray(7, '1'));
    const auto shorter = session_files::ie_fsi({{QStringLiteral("a.bin"), 5}});
    ASSERT_TRUE(other.send_unit({"s.xml", 1, handle, as_bytes(shorter), "их"}));
    const QString second = arrived(2);
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second, folder);
    EXPECT_EQ(session_files::read_all(second + QStringLiteral("a.bin")), QByteArray(5, '2'));
    EXPECT_EQ(session_files::read_all(folder + QStringLiteral("a.bin")), QByteArray(7, '1'));
    EXPECT_TRUE(exchange_dir_empty());
}

TEST_F(receive_test, hostile_units_are_dropped_and_the_stream_stays_in_step)
{
    // The limit applies to the whole path in UTF-8 bytes. With an exchange_dir() of 60 bytes,
    // dir_bytes is 69: a name of 191 bytes makes 260 and is refused, one of 190 makes 259 and
    // passes. The subtractions below are unsigned, so the temporary folder's path must be short
    // enough to leave room for a name.
    const std::size_t dir_bytes = exchanger->exchange_dir().toUtf8().size() + 9;  // "<id>/"
    struct row {
        const char* what;
        std::string name;
        int code;
    };
    const std::vector<row> rows = {
        {"backslash climb", "..\\x", 22},
        {"subdirectory", "a/b", 22},
        {"dot dot", "..", 22},
        {"empty", "", 22},
        {"drive", "C:x", 22},
        {"NUL", std::string("a\0b", 3), 22},
        {"invalid UTF-8", "\xff\xfe.bin", 22},
        {"N 65535", std::string(65535, 'n'), 36},
        {"260-byte path", std::string(260 - dir_bytes, 'p'), 36},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The 5 body bytes must be read off the stream although the name is refused. Otherwise the
        // next header would be parsed from the x bytes, and the good session sent over the same
        // connection could not arrive.
        ASSERT_TRUE(peer.send_unit({r.name, 0, handle, bytes(5, 'x'), std::string()}));
        const std::string doc = "ok" + std::to_string(n) + ".bin";
        const QByteArray content = QByteArray("содержимое ") + QByteArray::number(n);
        ASSERT_TRUE(send_session(peer, {{doc, content}}, "ok" + std::to_string(n) + ".xml"));
        const QString folder = arrived(std::size_t(++n));
        ASSERT_FALSE(folder.isEmpty());
        EXPECT_EQ(session_files::read_all(folder + QString::fromStdString(doc)), content);
        const auto w = warnings();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_TRUE(w[0].startsWith(
            QStringLiteral("Ошибка сохранения сеанса, принятого от удаленного менеджера. Файл: ")));
        EXPECT_TRUE(w[0].endsWith(QStringLiteral(". Код ошибки: %1, контекст: 1").arg(r.code)))
            << w[0].toStdString();
    }
    // A path of 259 bytes still fits.
    const std::string longest(259 - dir_bytes, 'l');
    ASSERT_TRUE(send_session(peer, {{"d.bin", "d"}}, longest));
    ASSERT_FALSE(arrived(std::size_t(++n)).isEmpty());
    EXPECT_TRUE(warnings().empty());

    // Looks through the whole temporary folder, so a file written outside the archive and the
    // exchange folder through one of the names above would show up here.
    for (const auto& f : session_files::file_names_under(tmp.path()))
        EXPECT_TRUE(f.startsWith(QStringLiteral("root/Archiv/")) ||
                    f.startsWith(QStringLiteral("root/Temp/ExchangeDir/")) ||
                    f == QStringLiteral("root/.Archiv.running"))
            << f.toStdString();
    EXPECT_TRUE(exchange_dir_empty());
}

TEST_F(receive_test, a_repeated_name_leaves_exactly_the_received_bytes)
{
    ASSERT_TRUE(peer.send_unit({"same.bin", 0, handle, bytes(100, 'L'), std::string()}));
    // No FSI came between the two units, so both fall in the same session. Were the file only
    // overwritten from its start, 95 bytes of L would follow "short".
    ASSERT_TRUE(send_session(peer, {{"same.bin", "short"}}, "s.xml"));
    const QString folder = arrived(1);
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(session_files::read_all(folder + QStringLiteral("same.bin")), QByteArray("short"));
}

TEST_F(receive_test, an_unknown_handle_ends_in_e_separator)
{
    // Flips bits 32 to 39, so the handle differs from the confirmed one whatever its value was.
    ASSERT_TRUE(send_session(peer, {{"a.bin", "a"}}, "lost.xml", handle ^ 0xff00000000ull));
    const QString separator = tmp.path() + QStringLiteral("/errors/E_Separator");
    ASSERT_TRUE(wait_until([&] {
        for (const auto& f : session_files::file_names_under(separator))
            if (f.endsWith(QStringLiteral("lost.xml")))
                return true;
        return false;
    }));
    EXPECT_TRUE(queue->taken().empty());
}

TEST_F(receive_test, a_size_beyond_the_free_space_closes_the_connection)
{
    // The last field overrides the size stated in the header: 2^63 bytes are announced and 10 are
    // sent. A body that long cannot be skipped to reach the next header, so unlike a bad name it
    // costs the connection.
    ASSERT_TRUE(peer.send_unit({"huge.bin", 0, handle, bytes(10, 'h'), std::string(), 1ull << 63}));
    EXPECT_TRUE(peer.wait_closed(10000));
    const auto w = warnings();
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(w[0].contains(QStringLiteral("соединение закрыто"))) << w[0].toStdString();
    peer_client again(peer_ip);
    ASSERT_TRUE(again.connect_tcp(manager_ip));
    ASSERT_TRUE(send_session(again, {{"a.bin", "intact"}}, "after.xml"));
    const QString folder = arrived(1);
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(session_files::read_all(folder + QStringLiteral("a.bin")), QByteArray("intact"));
    EXPECT_TRUE(exchange_dir_empty());
}

TEST_F(receive_test, a_session_without_its_fsi_is_removed_when_its_connection_ends)
{
    ASSERT_TRUE(peer.send_unit({"orphan.bin", 0, handle, bytes(10, 'o'), std::string()}));
    // Without this wait, the check for an empty folder below could pass before the document had
    // even arrived.
    ASSERT_TRUE(wait_until([&] {
        return !session_files::file_names_under(exchanger->exchange_dir()).empty();
    }));
    peer.close_tcp();
    ASSERT_TRUE(wait_until([&] {
        return session_files::file_names_under(exchanger->exchange_dir()).empty();
    }));
    const auto w = warnings();
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(w.back().startsWith(QStringLiteral("Удален неполный сеанс"))) << w.back().toStdString();
    EXPECT_TRUE(exchange_dir_empty());
    EXPECT_TRUE(queue->taken().empty());
}

TEST_F(receive_test, connections_from_unconfirmed_addresses_are_closed_at_once)
{
    peer_client stranger(stranger_ip);
    // Connecting succeeds even so, as the kernel completes the handshake before the exchanger sees
    // the address; the refusal shows only as a close.
    ASSERT_TRUE(stranger.connect_tcp(manager_ip));
    EXPECT_TRUE(stranger.wait_closed(10000));
    // Once confirmed, the same address is served.
    ASSERT_TRUE(confirm(stranger));
    ASSERT_TRUE(stranger.connect_tcp(manager_ip));
    ASSERT_TRUE(send_session(stranger, {{"a.bin", "a"}}, "s.xml"));
    EXPECT_FALSE(arrived(1).isEmpty());
}

TEST_F(receive_test, a_stop_mid_unit_ends_silently_and_adds_nothing)
{
    bytes header;
    // Announces 1000 bytes, of which 10 follow, so the receiver is still short of 990 when the
    // stop comes.
    exchange_codec_::exchange_codec::encode_unit_header(header, "part.xml", 1, handle, 1000, "q");
    header.insert(header.end(), 10, 'x');
    ASSERT_TRUE(peer.send_bytes(header));
    ASSERT_TRUE(wait_until([&] {
        return !session_files::file_names_under(exchanger->exchange_dir()).empty();
    }));
    // Discards what has gathered so far, so the check below sees only warnings from the stop.
    warnings();
    const std::uint64_t start = platform::tick_ms();
    exchanger->stop_exchange_get();
    EXPECT_LT(platform::tick_ms() - start, 5000u);
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(session_files::file_names_under(exchanger->exchange_dir()).empty());
    // That nothing is added cannot be awaited as a condition, so a late hand-over is given 300 ms
    // to show itself.
    platform::sleep_ms(300);
    EXPECT_EQ(keeper->stat_added.load(), 0u);
}

TEST_F(receive_test, a_stop_keeps_every_session_whose_bytes_have_arrived)
{
    // The system acknowledged them to the peer, which counts them as delivered.
    const int total = 20;
    // 8,000,000 bytes of documents in all. A TCP send returns once the system has taken the bytes,
    // so part of them may still lie in socket buffers when the stop begins, and it has to read
    // them out before it ends.
    for (int i = 0; i < total; ++i)
        ASSERT_TRUE(send_session(peer, {{"d" + std::to_string(i) + ".bin", QByteArray(400000, char('a' + i))}},
                                 "s" + std::to_string(i) + ".xml"));
    exchanger->stop_exchange_get();
    EXPECT_TRUE(wait_until([&] { return queue->taken().size() == std::size_t(total); }))
        << queue->taken().size();
    EXPECT_TRUE(session_files::file_names_under(exchanger->exchange_dir()).empty());
}

TEST_F(receive_test, connect_close_cycles_leave_descriptors_and_threads_bounded)
{
    peer.close_tcp();
    // The baseline is taken with no receive thread left; the connection from SetUp would otherwise
    // raise it and could hide a leak.
    ASSERT_TRUE(wait_until([&] { return exchanger->receive_thread_count() == 0; }));
    const std::size_t fds = entries_in("/proc/self/fd");
    const std::size_t tasks = entries_in("/proc/self/task");
    peer_client stranger(stranger_ip);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(peer.connect_tcp(manager_ip)) << peer.error();
        peer.close_tcp();
        ASSERT_TRUE(stranger.connect_tcp(manager_ip)) << stranger.error();
        stranger.close_tcp();
        if (i % 100 == 0)
            taken_messages::take_all(messages);
    }
    ASSERT_TRUE(wait_until([&] { return exchanger->receive_thread_count() == 0; }));
    // Ended threads are reaped at the next accept.
    ASSERT_TRUE(peer.connect_tcp(manager_ip));
    ASSERT_TRUE(send_session(peer, {{"a.bin", "a"}}, "s.xml"));
    ASSERT_FALSE(arrived(1).isEmpty());
    // The last connections' threads may still be ending: wait for the counts to settle.
    const bool settled = wait_until([&] {
        // The slack of 8 and 4 is far below what a leak would give: one descriptor or thread per
        // connection would add 2000.
        return entries_in("/proc/self/fd") <= fds + 8 && entries_in("/proc/self/task") <= tasks + 4;
    }, 5000);
    EXPECT_TRUE(settled) << "descriptors " << entries_in("/proc/self/fd") << " from " << fds
                         << ", threads " << entries_in("/proc/self/task") << " from " << tasks;
}

TEST(exchange_readiness, requests_are_answered_only_while_sessions_can_be_taken)
{
    std::string why;
    ASSERT_TRUE(netns::enter_private_network(&why)) << why;
    QTemporaryDir tmp;
    auto messages = std::make_shared<message_keeper_::message_keeper>();
    // Something else holds the TCP port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address means any local address, so the port is taken wherever the exchanger
    // tries to bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(exchange_get_port);
    const int on = 1;  // earlier tests leave connections of the port in TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening is needed: on Linux, two sockets with SO_REUSEADDR may bind the same port as long
    // as neither listens.
    ASSERT_EQ(::listen(fd, 1), 0);

    auto queue = std::make_shared<stand_in_queue>(QStringLiteral("приём"), 1);
    seans_exchanger_options o;
    o.messages = messages;
    o.queues = {queue};
    o.rootdir = tmp.path();
    o.periodsend = 1;  // the parts are tried again every 5 s
    o.exchange_domain = QStringLiteral("д");
    o.networks = [](std::vector<platform::ipv4_network>& out) {
        out = {{manager_ip, 0xff000000u}};
        return 0;
    };
    seans_exchanger x(std::move(o));
    // A failed start leaves the object alive and trying: the same x becomes ready below, once the
    // port is free.
    EXPECT_FALSE(x.start_exchange_get());
    const auto w = taken_messages::take_texts(messages, mt_warning);
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(w.back().startsWith(QStringLiteral(
        "Ошибка создания приемного сокета для межменеджерного обмена. Код ошибки: 98")))
        << w.back().toStdString();
    EXPECT_FALSE(x.receiving_ready());

    peer_client p(peer_ip);
    exchange_codec_::confirmation c;
    EXPECT_FALSE(p.request(manager_ip, "д", {{"приём", 5}}, c, 1000));

    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return x.receiving_ready(); }, 20000));
    EXPECT_TRUE(p.request(manager_ip, "д", {{"приём", 5}}, c, 5000)) << p.error();
}
