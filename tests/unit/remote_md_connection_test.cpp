// The sending side of the exchange on real sockets, in a network namespace of the test's
// own: a peer on 127.0.0.2:30101 takes the bytes that the connection writes.
#include "core/error_dirs.h"
#include "exchange/exchange_error.h"
#include "exchange/remote_md_connection.h"
#include "exchange/unit_builder.h"
#include "platform/clock.h"
#include "sessions/mem_buf_list.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"
#include "sessions/seans_keeper.h"
#include "support/inert_queue.h"
#include "support/netns.h"
#include "support/session_files.h"
#include "support/taken_messages.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

using namespace remote_md_connection_;
using session_files::write_file;

namespace {

constexpr std::uint32_t peer_ip = 0x7f000002;  // 127.0.0.2
constexpr std::uint64_t handle = 0x1122334455667788ull;

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000)
{
    const std::uint64_t end = platform::tick_ms() + std::uint64_t(timeout_ms);
    while (!done()) {
        if (platform::tick_ms() > end)
            return false;
        platform::sleep_ms(5);
    }
    return true;
}

// A queue of sessions for the exchange alone.
class list_queue : public inert_queue {
public:
    list_queue() : inert_queue(QStringLiteral("очередь")) {}
    void before_ext(const seans_::seans_ptr& s) override
    {
        std::lock_guard<std::mutex> guard(lock);
        list.push_back(s);
        ++given_back;
    }
    seans_::seans_ptr get_unprocessed_ext() override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (list.empty())
            return nullptr;
        seans_::seans_ptr s = list.front();
        list.pop_front();
        return s;
    }
    void count_exchange_sent() override { ++sent; }

    void add(const seans_::seans_ptr& s)
    {
        std::lock_guard<std::mutex> guard(lock);
        list.push_back(s);
    }
    std::size_t length() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return list.size();
    }

    std::atomic<int> sent{0};
    std::atomic<int> given_back{0};

private:
    mutable std::mutex lock;
    std::deque<seans_::seans_ptr> list;
};

// An error directory that notes what it takes.
class noting_output : public process_as_queue_::error_output_basic {
public:
    using output_status = process_as_queue_::output_status;
    output_status push_seans(const seans_::seans_ptr& s) override
    {
        std::lock_guard<std::mutex> guard(lock);
        if (full)
            return process_as_queue_::output_kept;
        taken.push_back(s);
        return output_status(0);
    }
    output_status push_seans(const QString&) override { return output_status(0); }
    output_status push_unreadable(const QString&, const std::vector<QString>&) override
    {
        return output_status(0);
    }
    output_status push_files(const QString&, const std::vector<QString>&) override
    {
        return output_status(0);
    }
    std::vector<seans_::seans_ptr> taken_now()
    {
        std::lock_guard<std::mutex> guard(lock);
        return taken;
    }
    // While set, a push moves nothing, as on a full disk.
    std::atomic<bool> full{false};

private:
    std::mutex lock;
    std::vector<seans_::seans_ptr> taken;
};

// The peer: accepts on 127.0.0.2:30101 and keeps the bytes of each connection; close_all
// resets the open ones.
class byte_peer {
public:
    byte_peer()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(peer_ip);
        a.sin_port = htons(30101);
        ok = ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::listen(listener, 16) == 0;
        thread = std::thread([this] { run(); });
    }
    ~byte_peer()
    {
        done = true;
        thread.join();
        for (int fd : open)
            ::close(fd);
        ::close(listener);
    }

    std::vector<QByteArray> connections()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<QByteArray> out;
        for (const auto& c : received)
            out.push_back(c.second);
        return out;
    }
    QByteArray all()
    {
        QByteArray b;
        for (const QByteArray& c : connections())
            b += c;
        return b;
    }
    std::size_t accepted()
    {
        std::lock_guard<std::mutex> guard(lock);
        return received.size();
    }
    // Resets every open connection.
    void reset_all()
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int fd : open) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(fd);
        }
        open.clear();
    }

    // Ends the sending half of every open connection, as a receiver does at its stop.
    void end_sending_all()
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int fd : open)
            ::shutdown(fd, SHUT_WR);
    }

    bool ok = false;
    // A connection that holds this many bytes is read no further (its sender's data waits).
    std::atomic<int> pause_after{1 << 30};

private:
    void run()
    {
        std::vector<char> chunk(1 << 16);
        while (!done) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> guard(lock);
                for (int fd : open)
                    if (received[index[fd]].size() < pause_after)
                        fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            std::lock_guard<std::mutex> guard(lock);
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    open.push_back(c);
                    received[next++];
                    index[c] = next - 1;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                const auto at = std::find(open.begin(), open.end(), fds[i].fd);
                if (at == open.end())
                    continue;
                const ssize_t n = ::recv(fds[i].fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (n > 0) {
                    received[index[fds[i].fd]].append(chunk.data(), int(n));
                } else if (n == 0) {
                    ::close(fds[i].fd);
                    open.erase(at);
                }
            }
        }
    }

    int listener = -1;
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<int> open;
    std::map<int, int> index;
    std::map<int, QByteArray> received;
    int next = 0;
    std::thread thread;
};

void put16(QByteArray& b, std::uint16_t v)
{
    b.append(char(v & 0xff));
    b.append(char(v >> 8));
}

void put64(QByteArray& b, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
}

// A unit as the wire holds it.
QByteArray unit_bytes(const QString& name, std::uint16_t kind, const QByteArray& data,
                      const QString& queue = QString())
{
    const QByteArray n = name.toUtf8();
    QByteArray b;
    put16(b, std::uint16_t(n.size()));
    b += n;
    put16(b, kind);
    put64(b, handle);
    put64(b, std::uint64_t(data.size()));
    if (kind == 1) {
        const QByteArray q = queue.toUtf8();
        put16(b, std::uint16_t(q.size()));
        b += q;
    }
    return b + data;
}

struct doc_spec {
    QString name;
    QString size;  // as written in the FSI
    QString external = QStringLiteral("1");
    bool has_name = true;
};

QByteArray ie_fsi(const QString& uie, const std::vector<doc_spec>& docs)
{
    QString t = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><IE uie=\"%1\"><content_IE>").arg(uie);
    int id = 1;
    for (const doc_spec& d : docs) {
        t += QStringLiteral("<document doc_id=\"%1\"><body size=\"%2\" external=\"%3\"")
                 .arg(id++)
                 .arg(d.size, d.external);
        if (d.has_name)
            t += QStringLiteral(" filename=\"%1\"").arg(d.name.toHtmlEscaped());
        t += QStringLiteral("/></document>");
    }
    return (t + QStringLiteral("</content_IE></IE>")).toUtf8();
}

QByteArray vorstin_fsi(const QString& uie, const QString& name, int size)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ie uie=\"%1\"><pasp><svc/></pasp>"
                          "<cont><doc id=\"1\"><body s=\"%2\" ext=\"1\" fn=\"%3\"/></doc></cont></ie>")
        .arg(uie)
        .arg(size)
        .arg(name)
        .toUtf8();
}

class remote_test : public ::testing::Test {
public:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(netns::enter_private_network(&why)) << why;
        ASSERT_TRUE(tmp.isValid());
        messages = std::make_shared<message_keeper_::message_keeper>();
        for (std::size_t i = 0; i < process_as_queue_::fixed_error_dir_count; ++i) {
            auto o = std::make_shared<noting_output>();
            noting.push_back(o);
            outputs.push_back(o);
        }
        queue = std::make_shared<list_queue>();
        seans_keeper_::seans_keeper_options k;
        k.rootdir = tmp.path() + QStringLiteral("/root");
        k.countseansarchivsubdir = 10;
        k.special_outputs = outputs;
        k.stopping = &stopping;
        k.pool_counts = mem_buf_list_::mem_buf_list::counts{{16, 16, 8, 4, 2, 2, 1}};
        archive = std::make_shared<seans_keeper_::seans_keeper>(messages, std::move(k));
        peer = std::make_unique<byte_peer>();
        ASSERT_TRUE(peer->ok);
    }

    void TearDown() override
    {
        remote.reset();
        peer.reset();
        if (archive)
            archive->stop();
    }

    remote_md_connection& make(std::uint16_t connections = 1)
    {
        remote_md_connection_options o;
        o.messages = messages;
        o.archive = archive;
        o.queues = {queue};
        o.special_outputs = outputs;
        o.remote_address = peer_ip;
        o.countconnections = connections;
        o.periodsend = 1;
        remote = std::make_unique<remote_md_connection>(std::move(o));
        return *remote;
    }

    void request(std::uint16_t count)
    {
        remote->add_request(std::make_shared<queue_for_exchange>(queue, count, handle));
    }

    // A file session in its own folder: the FSI and the files given.
    seans_::seans_ptr file_session(const QString& folder, const QString& fsi_name,
                                   const QByteArray& fsi,
                                   const std::vector<std::pair<QString, QByteArray>>& files)
    {
        const QString dir = tmp.path() + QLatin1Char('/') + folder + QLatin1Char('/');
        for (const auto& f : files)
            write_file(dir + f.first, f.second);
        write_file(dir + fsi_name, fsi);
        return std::make_shared<seans_as_file_::seans_as_file>(dir + fsi_name, -1, QString(), nullptr);
    }

    // A small good session.
    seans_::seans_ptr plain_session(int i)
    {
        const QString n = QStringLiteral("d%1.bin").arg(i);
        const QString uie = QStringLiteral("u%1").arg(i);
        return file_session(QStringLiteral("good%1").arg(i), QStringLiteral("s%1.xml").arg(i),
                            i % 2 ? vorstin_fsi(uie, n, 4) : ie_fsi(uie, {{n, QStringLiteral("4")}}),
                            {{n, QByteArray("data")}});
    }

    // A memory session: the FSI text and the entries (content, or a path when path is set).
    seans_::seans_ptr memory_session(const QByteArray& fsi,
                                     const std::vector<std::pair<QByteArray, bool>>& entries,
                                     std::uint32_t doc_array_size)
    {
        auto& pool = *seans_as_memory_::shared_buf_list;
        auto fsi_buf = pool.get(fsi.constData(), std::uint32_t(fsi.size()));
        std::vector<mem_buf_list_::mem_buf_ptr> bufs;
        std::vector<seans_as_memory_::DOC> docs;
        for (const auto& e : entries) {
            bufs.push_back(pool.get(e.first.constData(), std::uint32_t(e.first.size())));
            seans_as_memory_::DOC d;
            d.doc_flags = e.second ? 0u : std::uint32_t(seans_as_memory_::DF_CONTENT);
            d.doc_id_len = std::uint32_t(e.first.size());
            d.doc_id = reinterpret_cast<std::uintptr_t>(bufs.back()->data());
            docs.push_back(d);
        }
        auto s = std::make_shared<seans_as_memory_::seans_as_memory>(
            nullptr, seans_as_memory_::FF_TEXT, fsi_buf, doc_array_size, docs, bufs, nullptr);
        s->load();
        return s;
    }

    std::vector<QString> warnings() { return taken_messages::take_texts(messages, mt_warning); }

    QTemporaryDir tmp;
    message_keeper_::message_keeper_ptr messages;
    std::vector<std::shared_ptr<noting_output>> noting;
    process_as_queue_::error_output_list outputs;
    std::shared_ptr<list_queue> queue;
    std::atomic<bool> stopping{false};
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    std::unique_ptr<byte_peer> peer;  // made inside the test's network
    std::unique_ptr<remote_md_connection> remote;
};

}  // namespace

TEST_F(remote_test, sessions_go_out_as_their_units_byte_for_byte)
{
    const QByteArray first("первый");
    const QByteArray second(70000, 'x');
    const QByteArray fsi = ie_fsi(QStringLiteral("файловый"),
                                  {{QStringLiteral("документ.bin"), QString::number(first.size())},
                                   {QStringLiteral("skipped.bin"), QStringLiteral("3"), QStringLiteral("0")},
                                   {QStringLiteral("второй.dat"), QString::number(second.size())}});
    queue->add(file_session(QStringLiteral("f"), QStringLiteral("сеанс.xml"), fsi,
                            {{QStringLiteral("документ.bin"), first},
                             {QStringLiteral("skipped.bin"), QByteArray("abc")},
                             {QStringLiteral("второй.dat"), second}}));
    const QByteArray path_doc("по пути");
    const QString path = tmp.path() + QStringLiteral("/m/p.bin");
    write_file(path, path_doc);
    const QByteArray mem_fsi = ie_fsi(QStringLiteral("память"),
                                      {{QStringLiteral("a.txt"), QStringLiteral("5")},
                                       {QStringLiteral("p.bin"), QString::number(path_doc.size())}});
    queue->add(memory_session(mem_fsi, {{QByteArray("hello"), false}, {path.toUtf8(), true}}, 2));

    make();
    request(5);
    const QString q = queue->name();
    const QByteArray expected =
        unit_bytes(QStringLiteral("документ.bin"), 0, first) +
        unit_bytes(QStringLiteral("второй.dat"), 0, second) + unit_bytes(QStringLiteral("сеанс.xml"), 1, fsi, q) +
        unit_bytes(QStringLiteral("a.txt"), 0, "hello") + unit_bytes(QStringLiteral("p.bin"), 0, path_doc) +
        unit_bytes(QStringLiteral("память.xml"), 1, mem_fsi, q);
    ASSERT_TRUE(wait_until([&] { return queue->sent == 2; }, 3000))
        << [&] {
               std::string all;
               for (const QString& w : warnings())
                   all += w.toStdString() + "\n";
               return all;
           }();
    ASSERT_TRUE(wait_until([&] { return peer->all().size() >= expected.size(); }));
    EXPECT_EQ(peer->all(), expected);
    EXPECT_EQ(archive->stat_to_delete.load(), 2u);
    EXPECT_EQ(queue->given_back.load(), 0);
    const auto details = taken_messages::take_texts(messages, mt_detail);
    EXPECT_NE(std::find(details.begin(), details.end(),
                        QStringLiteral("Сеанс передан удаленному менеджеру: сеанс.xml")),
              details.end());
    EXPECT_NE(std::find(details.begin(), details.end(),
                        QStringLiteral("Сеанс передан удаленному менеджеру: память.xml.IN_MEMORY")),
              details.end());
}

TEST_F(remote_test, a_session_that_cannot_be_prepared_goes_to_its_error_directory)
{
    struct row {
        const char* what;
        std::function<seans_::seans_ptr(remote_test&)> make_session;
        std::size_t dir;
        const char* text;
    };
    const auto one = [](const QString& name, const QString& size, const QByteArray& data,
                        bool write = true, bool has_name = true) {
        return [=](remote_test& t) {
            doc_spec d{name, size};
            d.has_name = has_name;
            std::vector<std::pair<QString, QByteArray>> files;
            if (write)
                files.push_back({QStringLiteral("a.bin"), data});
            return t.file_session(QStringLiteral("bad"), QStringLiteral("bad.xml"),
                                  ie_fsi(QStringLiteral("b"), {d}), files);
        };
    };
    const std::vector<row> rows = {
        {"a missing document", one(QStringLiteral("a.bin"), QStringLiteral("4"), "data", false),
         process_as_queue_::E_Copy, "Нарушение целостности сеанса. Объект: "},
        {"a short file", one(QStringLiteral("a.bin"), QStringLiteral("9"), "data"),
         process_as_queue_::E_Copy, "Ошибка чтения файла. Объект: "},
        {"a size far above the file's", one(QStringLiteral("a.bin"), QStringLiteral("1099511627776"), "data"),
         process_as_queue_::E_Copy, "Ошибка чтения файла. Объект: "},
        {"no file name", one(QStringLiteral("a.bin"), QStringLiteral("4"), "data", true, false),
         process_as_queue_::E_XML, "Некорректный ФСИ. Объект: "},
        {"a size that is no number", one(QStringLiteral("a.bin"), QStringLiteral("4x"), "data"),
         process_as_queue_::E_XML, "Некорректный ФСИ. Объект: "},
        {"a size below the file's", one(QStringLiteral("a.bin"), QStringLiteral("2"), "data"),
         process_as_queue_::E_XML, "Некорректный ФСИ. Объект: "},
        {"a sub-path", one(QStringLiteral("sub/a.bin"), QStringLiteral("4"), "data"),
         process_as_queue_::E_XML, "Некорректный ФСИ. Объект: "},
        {"..", one(QStringLiteral(".."), QStringLiteral("4"), "data"), process_as_queue_::E_XML,
         "Некорректный ФСИ. Объект: "},
        {"a memory count mismatch",
         [](remote_test& t) {
             return t.memory_session(ie_fsi(QStringLiteral("m"), {{QStringLiteral("a"), QStringLiteral("1")},
                                                                   {QStringLiteral("b"), QStringLiteral("1")},
                                                                   {QStringLiteral("c"), QStringLiteral("1")}}),
                                     {{QByteArray("1"), false}, {QByteArray("2"), false}}, 2);
         },
         process_as_queue_::E_XML, "Ошибка при отправке сеанса удаленному менеджеру. Объект: "},
        {"a memory content size mismatch",
         [](remote_test& t) {
             return t.memory_session(ie_fsi(QStringLiteral("m"), {{QStringLiteral("a"), QStringLiteral("3")}}),
                                     {{QByteArray("1"), false}}, 1);
         },
         process_as_queue_::E_XML, "Ошибка при отправке сеанса удаленному менеджеру. Объект: "},
    };
    make();
    int good = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::size_t before = noting[r.dir]->taken_now().size();
        const seans_::seans_ptr bad = r.make_session(*this);
        queue->add(bad);
        queue->add(plain_session(good++));
        request(1);
        ASSERT_TRUE(wait_until([&] { return queue->sent == good; }));
        const auto taken = noting[r.dir]->taken_now();
        ASSERT_EQ(taken.size(), before + 1);
        EXPECT_EQ(taken.back(), bad);
        const auto w = warnings();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_TRUE(w[0].startsWith(QString::fromUtf8(r.text))) << w[0].toStdString();
        EXPECT_EQ(queue->length(), 0u);
        QDir(tmp.path() + QStringLiteral("/bad")).removeRecursively();
    }
    std::size_t diverted = 0;
    for (const auto& n : noting)
        diverted += n->taken_now().size();
    EXPECT_EQ(diverted, rows.size());
    EXPECT_EQ(archive->stat_to_delete.load(), rows.size());
}

// While its error directory takes nothing, a session that cannot be prepared stays in
// the archive and is tried again; once the directory has space it lies there once.
TEST_F(remote_test, a_session_its_full_error_directory_cannot_take_stays_in_the_archive)
{
    auto& xml = noting[process_as_queue_::E_XML];
    xml->full = true;
    make();
    const seans_::seans_ptr bad =
        memory_session(ie_fsi(QStringLiteral("m"), {{QStringLiteral("a"), QStringLiteral("3")}}),
                       {{QByteArray("1"), false}}, 1);
    queue->add(bad);
    queue->add(plain_session(0));
    request(1);
    ASSERT_TRUE(wait_until([&] { return queue->sent == 1; }));
    ASSERT_TRUE(wait_until([&] { return archive->held_diversions() == 1; }));
    EXPECT_TRUE(xml->taken_now().empty());

    xml->full = false;
    ASSERT_TRUE(wait_until([&] { return archive->held_diversions() == 0; }));
    EXPECT_EQ(xml->taken_now(), std::vector<seans_::seans_ptr>{bad});
    EXPECT_EQ(queue->length(), 0u);
}

TEST_F(remote_test, the_unit_buffers_shrink_after_a_session_above_16_mib)
{
    // Between sessions they hold no more than 16 MiB; a session that fits keeps them.
    struct row {
        const char* what;
        std::vector<int> document_mib;
        bool missing_last;  // the last document's file is missing
        bool shrinks;
    };
    const std::vector<row> rows = {
        {"one document of 15 MiB", {15}, false, false},
        {"two of 7 MiB after it, 22 MiB held", {7, 7}, false, true},
        {"one document of 17 MiB", {17}, false, true},
        {"three documents of 6 MiB", {6, 6, 6}, false, true},
        {"17 MiB read, then a missing document", {17, 1}, true, true},
    };
    unit_builder units(outputs);
    const std::atomic<bool> no_stop{false};
    const std::size_t at_start = units.capacity();
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<doc_spec> docs;
        std::vector<std::pair<QString, QByteArray>> files;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < r.document_mib.size(); ++i) {
            const QString name = QStringLiteral("d%1.bin").arg(i);
            const QByteArray data(r.document_mib[i] << 20, char('a' + i));
            docs.push_back({name, QString::number(data.size())});
            if (!(r.missing_last && i + 1 == r.document_mib.size()))
                files.push_back({name, data});
            bytes += std::size_t(data.size());
        }
        const QString folder = QStringLiteral("large%1").arg(n++);
        const seans_::seans_ptr s =
            file_session(folder, QStringLiteral("l.xml"), ie_fsi(QStringLiteral("l"), docs), files);
        if (r.missing_last) {
            EXPECT_THROW(units.build(s, handle, "q", no_stop), exchange_error);
        } else {
            ASSERT_TRUE(units.build(s, handle, "q", no_stop));
            EXPECT_GE(units.capacity(), bytes);
        }
        units.done();
        if (r.shrinks)
            EXPECT_LT(units.capacity(), at_start + (1u << 20)) << units.capacity();
        else
            EXPECT_GE(units.capacity(), bytes);  // kept for the next session
        QDir(tmp.path() + QLatin1Char('/') + folder).removeRecursively();
    }
}

TEST_F(remote_test, a_request_ends_when_its_queue_runs_empty)
{
    for (int i = 0; i < 120; ++i)
        queue->add(plain_session(i));
    make();
    request(300);
    ASSERT_TRUE(wait_until([&] { return queue->sent == 120; }));
    EXPECT_EQ(archive->stat_to_delete.load(), 120u);
    EXPECT_EQ(remote->pending_requests(), 0u);
    EXPECT_EQ(queue->given_back.load(), 0);
}

TEST_F(remote_test, two_connections_send_at_once_and_a_newer_request_replaces_a_pending_one)
{
    auto other = std::make_shared<list_queue>();
    const auto big = [&](const QString& tag, int i) {
        const QString n = QStringLiteral("%1%2.bin").arg(tag).arg(i);
        const QByteArray data(1 << 20, 'z');
        return file_session(tag + QString::number(i), n + QStringLiteral(".xml"),
                            ie_fsi(n, {{n, QString::number(data.size())}}), {{n, data}});
    };
    for (int i = 0; i < 30; ++i) {
        queue->add(big(QStringLiteral("a"), i));
        other->add(big(QStringLiteral("b"), i));
    }
    peer->pause_after = 2 << 20;
    make(2);
    request(30);
    remote->add_request(std::make_shared<queue_for_exchange>(other, 30, handle));
    EXPECT_EQ(remote->connected_slots(), 2u);
    // Both connections are busy while the peer reads no further.
    ASSERT_TRUE(wait_until([&] {
        const auto c = peer->connections();
        return c.size() == 2 && c[0].size() >= (2 << 20) && c[1].size() >= (2 << 20);
    }));
    // With both threads busy, requests of one queue replace each other.
    for (int i = 0; i < 5; ++i)
        request(std::uint16_t(30 + i));
    EXPECT_EQ(remote->pending_requests(), 1u);
    peer->pause_after = 1 << 30;
    ASSERT_TRUE(wait_until([&] { return queue->sent == 30 && other->sent == 30; }));
    EXPECT_EQ(archive->stat_to_delete.load(), 60u);
    EXPECT_EQ(remote->pending_requests(), 0u);
}

TEST_F(remote_test, a_reset_connection_gives_back_what_was_not_acknowledged)
{
    const int total = 40;
    for (int i = 0; i < total; ++i) {
        const QString n = QStringLiteral("big%1.bin").arg(i);
        const QByteArray data(1 << 20, char('a' + i % 26));
        queue->add(file_session(QStringLiteral("big%1").arg(i), QStringLiteral("b%1.xml").arg(i),
                                ie_fsi(QStringLiteral("b%1").arg(i), {{n, QString::number(data.size())}}),
                                {{n, data}}));
    }
    peer->pause_after = 4 << 20;
    make();
    request(total);
    ASSERT_TRUE(wait_until([&] { return peer->all().size() >= (4 << 20); }));
    platform::sleep_ms(200);
    peer->reset_all();
    peer->pause_after = 1 << 30;
    // Every session is sent and deleted, or back in its queue: none lost, none twice.
    ASSERT_TRUE(wait_until([&] {
        return queue->sent + int(queue->length()) == total && remote->connected_slots() == 0;
    }));
    EXPECT_EQ(archive->stat_to_delete.load(), std::uint32_t(queue->sent.load()));
    EXPECT_LT(queue->sent.load(), total);
    const auto w = warnings();
    EXPECT_FALSE(w.empty());
    // Later requests reconnect and send the rest.
    ASSERT_TRUE(wait_until([&] {
        request(total);
        return queue->sent == total;
    }));
    EXPECT_EQ(archive->stat_to_delete.load(), std::uint32_t(total));
}

namespace {

// FSI unit names of the sessions that arrived whole on each connection, in order.
std::vector<std::string> whole_sessions(const std::vector<QByteArray>& connections)
{
    std::vector<std::string> names;
    for (const QByteArray& c : connections) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.constData());
        const std::size_t size = std::size_t(c.size());
        std::size_t at = 0;
        const auto u16 = [&](std::size_t i) { return std::size_t(p[i] | (p[i + 1] << 8)); };
        const auto u64 = [&](std::size_t i) {
            std::uint64_t v = 0;
            for (int k = 7; k >= 0; --k)
                v = (v << 8) | p[i + std::size_t(k)];
            return v;
        };
        for (;;) {
            if (at + 2 > size)
                break;
            const std::size_t n = u16(at);
            std::size_t head = at + 2 + n + 18;
            if (head > size)
                break;
            const std::size_t kind = u16(at + 2 + n);
            const std::uint64_t s = u64(at + 2 + n + 10);
            if (kind == 1) {
                if (head + 2 > size)
                    break;
                head += 2 + u16(head);
            }
            if (head + s > size)
                break;
            if (kind == 1)
                names.emplace_back(c.constData() + at + 2, n);
            at = head + std::size_t(s);
        }
    }
    return names;
}

}  // namespace

TEST_F(remote_test, nothing_unacknowledged_is_deleted_and_it_comes_back_after_the_time_out)
{
    const int total = 40;
    for (int i = 0; i < total; ++i) {
        const QString n = QStringLiteral("cut%1.bin").arg(i);
        const QByteArray data(1 << 20, char('a' + i % 26));
        queue->add(file_session(QStringLiteral("cut%1").arg(i), QStringLiteral("c%1.xml").arg(i),
                                ie_fsi(QStringLiteral("c%1").arg(i), {{n, QString::number(data.size())}}),
                                {{n, data}}));
    }
    peer->pause_after = 4 << 20;
    make();
    request(total);
    ASSERT_TRUE(wait_until([&] { return peer->all().size() >= (4 << 20); }));
    platform::sleep_ms(300);  // the sender's buffer fills
    // The link is cut: nothing more is acknowledged.
    ASSERT_EQ(std::system("ip link set lo down"), 0);
    const std::uint32_t deleted_at_cut = archive->stat_to_delete.load();
    peer->pause_after = 1 << 30;  // what the peer already holds it reads now
    platform::sleep_ms(3000);
    EXPECT_EQ(archive->stat_to_delete.load(), deleted_at_cut);
    EXPECT_LT(queue->sent.load(), total);
    // After the user time-out every unacknowledged session is back in its queue.
    const bool back = wait_until(
        [&] { return queue->sent + int(queue->length()) == total && remote->connected_slots() == 0; },
        45000);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    ASSERT_TRUE(back) << queue->sent << " sent, " << queue->length() << " queued";
    EXPECT_EQ(archive->stat_to_delete.load(), std::uint32_t(queue->sent.load()));
    // With the link back the rest goes, and every session arrives whole. One the peer took
    // just before the cut may arrive twice: its acknowledgement was lost with the link.
    ASSERT_TRUE(wait_until([&] {
        request(total);
        return queue->sent == total;
    }, 30000));
    ASSERT_TRUE(wait_until([&] { return whole_sessions(peer->connections()).size() >= std::size_t(total); }));
    std::map<std::string, int> seen;
    for (const std::string& n : whole_sessions(peer->connections()))
        ++seen[n];
    EXPECT_EQ(seen.size(), std::size_t(total));
    std::string twice;
    for (const auto& s : seen)
        if (s.second > 1)
            twice += s.first + " ";
    EXPECT_LE(whole_sessions(peer->connections()).size(), std::size_t(total) + 2) << twice;
    if (!twice.empty())
        std::cout << "arrived twice: " << twice << std::endl;
}

TEST_F(remote_test, a_request_taken_before_a_break_goes_on_no_later_connection)
{
    // The peer may have restarted in between and would not know its handle.
    auto other = std::make_shared<list_queue>();
    const auto big = [&](const QString& tag, int i) {
        const QString n = QStringLiteral("%1%2.bin").arg(tag).arg(i);
        const QByteArray data(1 << 20, 'y');
        return file_session(tag + QString::number(i), n + QStringLiteral(".xml"),
                            ie_fsi(n, {{n, QString::number(data.size())}}), {{n, data}});
    };
    // More than the buffers hold: the sending thread is busy with its request.
    for (int i = 0; i < 30; ++i)
        queue->add(big(QStringLiteral("p"), i));
    for (int i = 0; i < 10; ++i)
        other->add(big(QStringLiteral("q"), i));
    peer->pause_after = 2 << 20;
    make();
    request(30);
    ASSERT_TRUE(wait_until([&] { return peer->all().size() >= (2 << 20); }));
    remote->add_request(std::make_shared<queue_for_exchange>(other, 10, handle));
    ASSERT_EQ(remote->pending_requests(), 1u);
    peer->reset_all();
    peer->pause_after = 1 << 30;
    ASSERT_TRUE(wait_until([&] { return remote->connected_slots() == 0; }));
    EXPECT_EQ(remote->pending_requests(), 0u);
    // A new request connects again and sends its own queue's sessions only.
    ASSERT_TRUE(wait_until([&] {
        request(30);
        return queue->sent == 30;
    }));
    EXPECT_EQ(other->sent.load(), 0);
    EXPECT_EQ(other->length(), 10u);
    ASSERT_EQ(peer->accepted(), 2u);
    for (const std::string& n : whole_sessions({peer->connections()[1]}))
        EXPECT_EQ(n.front(), 'p') << n;
    const auto details = taken_messages::take_texts(messages, mt_detail);
    EXPECT_NE(std::find(details.begin(), details.end(),
                        QStringLiteral("Заявка на отправку сеансов снята: соединение, открытое при ее "
                                       "приеме, разорвано. Адрес удаленного менеджера: 127.0.0.2. "
                                       "Очередь: очередь")),
              details.end())
        << [&] {
               std::string all;
               for (const QString& d : details)
                   all += d.toStdString() + "\n";
               for (const QString& w : warnings())
                   all += "W " + w.toStdString() + "\n";
               return all;
           }();
}

TEST_F(remote_test, a_peer_that_ends_its_side_gets_no_further_session_and_none_twice)
{
    const int total = 30;
    for (int i = 0; i < total; ++i) {
        const QString n = QStringLiteral("end%1.bin").arg(i);
        const QByteArray data(1 << 20, char('a' + i % 26));
        queue->add(file_session(QStringLiteral("end%1").arg(i), QStringLiteral("e%1.xml").arg(i),
                                ie_fsi(QStringLiteral("e%1").arg(i), {{n, QString::number(data.size())}}),
                                {{n, data}}));
    }
    peer->pause_after = 2 << 20;
    make();
    request(total);
    ASSERT_TRUE(wait_until([&] { return peer->all().size() >= (2 << 20); }));
    platform::sleep_ms(200);
    // The receiver stops: it ends its side and reads on what it was sent.
    peer->end_sending_all();
    peer->pause_after = 1 << 30;
    ASSERT_TRUE(wait_until([&] { return remote->connected_slots() == 0; }));
    EXPECT_LT(queue->sent.load(), total);
    EXPECT_EQ(queue->sent + int(queue->length()), total);
    // What the peer holds whole was counted sent; nothing it holds went back as well.
    const auto whole = whole_sessions(peer->connections());
    EXPECT_EQ(whole.size(), std::size_t(queue->sent.load()));
    EXPECT_EQ(archive->stat_to_delete.load(), std::uint32_t(queue->sent.load()));
}

TEST_F(remote_test, a_stop_deletes_what_the_peer_acknowledges_within_its_grace)
{
    const int total = 12;
    for (int i = 0; i < total; ++i) {
        const QString n = QStringLiteral("stop%1.bin").arg(i);
        const QByteArray data(1 << 20, char('a' + i));
        queue->add(file_session(QStringLiteral("stop%1").arg(i), QStringLiteral("t%1.xml").arg(i),
                                ie_fsi(QStringLiteral("t%1").arg(i), {{n, QString::number(data.size())}}),
                                {{n, data}}));
    }
    peer->pause_after = 2 << 20;
    make();
    request(total);
    ASSERT_TRUE(wait_until([&] { return peer->all().size() >= (2 << 20); }));
    platform::sleep_ms(300);  // the buffers fill, a write blocks
    const int sent_before = queue->sent;
    // The peer reads on shortly after the stop began.
    std::thread reader([&] {
        platform::sleep_ms(300);
        peer->pause_after = 1 << 30;
    });
    remote.reset();
    reader.join();
    // What was written whole is acknowledged within the grace and deleted; only the write
    // that the stop cut short comes back, with what was never taken.
    EXPECT_LE(queue->given_back.load(), 1);
    EXPECT_GT(queue->sent.load(), sent_before + 1);
    EXPECT_EQ(queue->sent + int(queue->length()), total);
    EXPECT_EQ(archive->stat_to_delete.load(), std::uint32_t(queue->sent.load()));
    // Acknowledged is in the peer's kernel; its reader may still be taking it.
    const auto sent = std::size_t(queue->sent.load());
    wait_until([&] { return whole_sessions(peer->connections()).size() >= sent; });
    EXPECT_EQ(whole_sessions(peer->connections()).size(), sent);
}

TEST_F(remote_test, a_peer_that_never_answers_holds_the_offering_thread_for_the_connect_deadline_only)
{
    // An address whose neighbour entry names a host that is not there: SYNs go unanswered.
    ASSERT_EQ(std::system("ip link add hole0 type veth peer name hole1 && "
                          "ip addr add 10.9.9.1/24 dev hole0 && ip link set hole0 up && "
                          "ip link set hole1 up && "
                          "ip neigh replace 10.9.9.9 lladdr 02:00:00:00:00:99 dev hole0 nud permanent"),
              0);
    remote_md_connection_options o;
    o.messages = messages;
    o.archive = archive;
    o.queues = {queue};
    o.special_outputs = outputs;
    o.remote_address = 0x0a090909;  // 10.9.9.9
    o.countconnections = 2;
    o.periodsend = 1;
    queue->add(plain_session(1));
    auto hole = std::make_unique<remote_md_connection>(std::move(o));
    const std::uint64_t start = platform::tick_ms();
    hole->add_request(std::make_shared<queue_for_exchange>(queue, 1, handle));
    const std::uint64_t took = platform::tick_ms() - start;
    EXPECT_GE(took, std::uint64_t(remote_md_connection::connect_timeout_ms) - 100);
    EXPECT_LT(took, std::uint64_t(remote_md_connection::connect_timeout_ms) * 2);
    // No slot connected: the request is not kept, the session stays where it was.
    EXPECT_EQ(hole->pending_requests(), 0u);
    EXPECT_EQ(hole->connected_slots(), 0u);
    EXPECT_EQ(queue->length(), 1u);
    const auto w = warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], QStringLiteral("Ошибка установления соединения для передачи сеансов. Адрес "
                                   "удаленного менеджера: 10.9.9.9. Код ошибки: 110"));
    // Within the period no slot is tried again.
    hole->add_request(std::make_shared<queue_for_exchange>(queue, 1, handle));
    EXPECT_TRUE(warnings().empty());
    hole.reset();
    std::system("ip link del hole0 2>/dev/null");
}
