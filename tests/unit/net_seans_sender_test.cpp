// The network output against a real receiver on 127.0.0.1: the exact frame bytes,
// refusals before any byte, breaks and reconnects, a receiver that stops reading.
#include "io/net_seans_sender.h"

#include "platform/clock.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"
#include "support/memory_pool_fixture.h"
#include "support/netns.h"
#include "support/session_files.h"
#include "support/taken_messages.h"
#include "support/waiting.h"

#include <QFile>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using net_seans_sender_::net_seans_sender;
using session_files::write_file;

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

bool wait_for(const std::function<bool()>& done, int timeout_ms = 10000)
{
    return waiting::wait_until(done, timeout_ms, 5);
}

// A receiver of the stream on 127.0.0.1, one thread, every connection kept apart.
class receiver {
public:
    enum class mode {
        read_all,
        echo_byte,         // one byte back once `k` bytes have come on a connection
        stop_reading,      // accepts and never reads
        close_first_after, // the first connection is closed after `k` bytes
        refuse,            // accepts and closes at once
    };

    explicit receiver(mode m, std::size_t k = 0) : mode_(m), k_(k)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~receiver()
    {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_)
            if (c.fd >= 0)
                ::close(c.fd);
        ::close(listener_);
    }

    QString port() const { return QString::number(port_); }

    std::size_t connections()
    {
        std::lock_guard<std::mutex> g(lock_);
        return conns_.size();
    }

    QByteArray bytes(std::size_t i)
    {
        std::lock_guard<std::mutex> g(lock_);
        // A deep copy: the reading thread appends to the shared one meanwhile.
        if (i >= conns_.size())
            return QByteArray();
        const QByteArray& d = conns_[i].data;
        return QByteArray(d.constData(), d.size());
    }

    bool wait_bytes(std::size_t i, int n, int timeout_ms = 10000)
    {
        return wait_for([&] { return bytes(i).size() >= n; }, timeout_ms);
    }

private:
    struct conn {
        int fd = -1;
        QByteArray data;
        bool echoed = false;
    };

    void run()
    {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            std::vector<std::size_t> index;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (mode_ != mode::stop_reading)
                    for (std::size_t i = 0; i < conns_.size(); ++i)
                        if (conns_[i].fd >= 0) {
                            fds.push_back({conns_[i].fd, POLLIN, 0});
                            index.push_back(i);
                        }
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                accept_one();
            for (std::size_t j = 1; j < fds.size(); ++j)
                if (fds[j].revents)
                    read_one(index[j - 1]);
        }
    }

    void accept_one()
    {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> g(lock_);
        conn c;
        c.fd = fd;
        if (mode_ == mode::refuse) {
            ::close(fd);
            c.fd = -1;
        }
        conns_.push_back(c);
    }

    void read_one(std::size_t i)
    {
        char chunk[65536];
        std::lock_guard<std::mutex> g(lock_);
        conn& c = conns_[i];
        std::size_t want = sizeof chunk;
        const bool limited = mode_ == mode::close_first_after && i == 0;
        if (limited)
            want = std::min<std::size_t>(want, k_ - static_cast<std::size_t>(c.data.size()));
        const ssize_t n = ::recv(c.fd, chunk, want, 0);
        if (n <= 0) {
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        c.data.append(chunk, static_cast<int>(n));
        if (limited && static_cast<std::size_t>(c.data.size()) >= k_) {
            ::close(c.fd);
            c.fd = -1;
        }
        if (mode_ == mode::echo_byte && !c.echoed && static_cast<std::size_t>(c.data.size()) >= k_) {
            c.echoed = true;
            ::send(c.fd, "\1", 1, MSG_NOSIGNAL);
        }
    }

    const mode mode_;
    const std::size_t k_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<conn> conns_;
    std::thread thread_;
};

// A port on which nobody listens.
QString closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return QString::number(ntohs(a.sin_port));
}

QByteArray frame(const QByteArray& fsi, const std::vector<QByteArray>& documents)
{
    QByteArray out;
    const auto n = static_cast<std::uint32_t>(fsi.size());
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(fsi);
    for (const QByteArray& d : documents)
        out.append(d);
    return out;
}

QByteArray pattern(int size, char seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>(seed + i * 7);
    return b;
}

// Documents 1 and 3 are listed; document 2 has size 0.
const char ie_text[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<IE uie=\"%1\"><content_IE>"
    "<document doc_id=\"1\"><body size=\"%2\" external=\"1\" filename=\"a.bin\"/></document>"
    "<document doc_id=\"2\"><body size=\"0\" external=\"1\" filename=\"empty.bin\"/></document>"
    "<document doc_id=\"3\"><body size=\"%3\" external=\"1\" filename=\"b.bin\"/></document>"
    "</content_IE></IE>\n";

const char vorstin_text[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ie uie=\"%1\"><pasp><svc name=\"приём\"/></pasp><cont>"
    "<doc id=\"1\"><body s=\"%2\" ext=\"1\" fn=\"a.bin\"/></doc>"
    "<doc id=\"2\"><body s=\"0\" ext=\"1\" fn=\"empty.bin\"/></doc>"
    "<doc id=\"3\"><body s=\"%3\" ext=\"1\" fn=\"b.bin\"/></doc>"
    "</cont></ie>\n";

QByteArray fsi_of(const char* text, const QString& uie, qint64 size_a, qint64 size_b)
{
    return u(text).arg(uie).arg(size_a).arg(size_b).toUtf8();
}

class net_sender : public memory_pool_fixture {
protected:
    static void SetUpTestSuite() { netns::enter_private_network(&namespace_fault); }

    void SetUp() override
    {
        ASSERT_TRUE(namespace_fault.empty()) << "no network namespace: " << namespace_fault;
        memory_pool_fixture::SetUp();
    }

    void TearDown() override
    {
        memory_pool_fixture::TearDown();
        service.stop();
    }

    std::unique_ptr<net_seans_sender> sender_to(const QString& port, std::int32_t mb = 0)
    {
        return std::make_unique<net_seans_sender>(messages, service, u("net"), u("127.0.0.1"),
                                                  port, mb);
    }

    bool connected(net_seans_sender& s) { return wait_for([&] { return s.connected(); }); }

    // A file session in its own directory: the FSI and the named files.
    seans_::seans_ptr file_session(const QString& name, const QByteArray& fsi,
                                   const std::map<QString, QByteArray>& files)
    {
        const QString dir = tmp.path() + "/" + name + "/";
        write_file(dir + name + ".xml", fsi);
        for (const auto& f : files)
            write_file(dir + f.first, f.second);
        seans_::seans_file_info info;
        QString error;
        EXPECT_TRUE(info.set_texts(dir + name + ".xml", QString(), error));
        return std::make_shared<seans_as_file_::seans_as_file>(info);
    }

    // One entry per document: content (DF_CONTENT) or, with a path, the path.
    struct entry {
        QByteArray bytes;
        bool is_path = false;
    };
    std::shared_ptr<seans_as_memory_::seans_as_memory> memory_session(
        const QByteArray& fsi, const std::vector<entry>& entries, bool fsi_as_path = false)
    {
        auto& pool = *seans_as_memory_::shared_buf_list;
        QByteArray fsi_field = fsi;
        if (fsi_as_path) {
            const QString path = tmp.path() + "/memory_fsi.xml";
            write_file(path, fsi);
            fsi_field = path.toUtf8();
        }
        auto fsi_buf = pool.get(fsi_field.constData(), static_cast<std::uint32_t>(fsi_field.size()));
        std::vector<mem_buf_list_::mem_buf_ptr> bufs;
        std::vector<seans_as_memory_::DOC> docs;
        for (const entry& e : entries) {
            bufs.push_back(pool.get(e.bytes.isEmpty() ? nullptr : e.bytes.constData(),
                                    static_cast<std::uint32_t>(e.bytes.size())));
            seans_as_memory_::DOC d;
            d.doc_flags = e.is_path ? 0u : static_cast<std::uint32_t>(seans_as_memory_::DF_CONTENT);
            d.doc_id_len = static_cast<std::uint32_t>(e.bytes.size());
            d.doc_id = reinterpret_cast<std::uintptr_t>(bufs.back()->data());
            docs.push_back(d);
        }
        return std::make_shared<seans_as_memory_::seans_as_memory>(
            std::make_shared<pugi::xml_document>(),
            fsi_as_path ? 0u : static_cast<std::uint32_t>(seans_as_memory_::FF_TEXT), fsi_buf,
            static_cast<std::uint32_t>(entries.size()), docs, bufs, nullptr);
    }

    // Messages collected so far, kept across calls.
    const std::vector<taken_messages::message>& log()
    {
        std::lock_guard<std::mutex> g(log_lock);
        for (auto& m : taken_messages::take_all(messages))
            seen.push_back(std::move(m));
        return seen;
    }
    int count(int type, const QString& fragment)
    {
        int n = 0;
        for (const auto& m : log())
            if (m.first == type && m.second.contains(fragment))
                ++n;
        return n;
    }
    bool wait_count(int type, const QString& fragment, int n, int timeout_ms = 10000)
    {
        return wait_for([&] { return count(type, fragment) >= n; }, timeout_ms);
    }
    void forget_log()
    {
        log();
        std::lock_guard<std::mutex> g(log_lock);
        seen.clear();
    }

    static std::string namespace_fault;
    boost::asio::io_context service;
    // as in the pipeline: the service does not run out of work between outputs
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(service);
    std::mutex log_lock;
    std::vector<taken_messages::message> seen;
};

std::string net_sender::namespace_fault;

const QString connected_text = u("Установлено соединение для передачи сеансов на 127.0.0.1:");
const QString broken_text = u("Разорвано соединение для передачи сеансов на 127.0.0.1:");
const QString open_error_text = u("Ошибка открытия сокета для передачи сеансов: ");

}  // namespace

// ---- construction ----------------------------------------------------------------

TEST_F(net_sender, host_and_port_must_be_plain_numbers)
{
    struct row {
        const char* host;
        const char* port;
        const char* thrown;  // empty: built
    };
    const row rows[] = {
        {"localhost", "5000", "Некорректный формат IP-адреса сетевого входа: localhost"},
        {"10.0.0", "5000", "Некорректный формат IP-адреса сетевого входа: 10.0.0"},
        {"", "5000", "Некорректный формат IP-адреса сетевого входа: "},
        {"127.0.0.1", "70000", "Некорректный формат порта сетевого входа: 70000"},
        {"127.0.0.1", "12ab", "Некорректный формат порта сетевого входа: 12ab"},
        {"127.0.0.1", "", "Некорректный формат порта сетевого входа: "},
        {"127.0.0.1", "-1", "Некорректный формат порта сетевого входа: -1"},
        {"255.255.255.255", "65535", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.host + std::string(":") + r.port);
        QString thrown;
        try {
            net_seans_sender s(messages, service, u("net"), u(r.host), u(r.port), 0);
        } catch (const QString& text) {
            thrown = text;
        }
        EXPECT_EQ(thrown.toStdString(), std::string(r.thrown));
    }
}

// ---- exact bytes -----------------------------------------------------------------

TEST_F(net_sender, sessions_arrive_byte_for_byte_in_both_dialects)
{
    receiver r(receiver::mode::read_all);
    auto sender = sender_to(r.port());
    ASSERT_TRUE(connected(*sender));

    // parts of exactly one block and one byte more; a document of size 0 sends nothing
    const QByteArray a = pattern(10241, 'a');
    const QByteArray b = pattern(10240, 'b');
    QByteArray expected;
    std::vector<seans_::seans_ptr> sessions;
    for (const char* text : {ie_text, vorstin_text}) {
        const QByteArray fsi = fsi_of(text, u("f%1").arg(sessions.size()), a.size(), b.size());
        sessions.push_back(file_session(u("f%1").arg(sessions.size()), fsi,
                                        {{"a.bin", a}, {"b.bin", b}, {"empty.bin", QByteArray()}}));
        expected += frame(fsi, {a, b});
    }
    // memory: content entries, a path entry, an empty entry; the FSI as text and as a path
    const QString path_doc = tmp.path() + "/path_doc.bin";
    write_file(path_doc, b);
    for (bool fsi_as_path : {false, true}) {
        const QByteArray fsi = fsi_of(ie_text, u("m"), a.size(), b.size());
        sessions.push_back(memory_session(
            fsi, {{a}, {QByteArray()}, {path_doc.toUtf8(), true}}, fsi_as_path));
        expected += frame(fsi, {a, b});
    }
    // no listed document: the frame ends after the FSI
    const QByteArray bare = u("<IE uie=\"bare\"><content_IE/></IE>").toUtf8();
    sessions.push_back(file_session(u("bare"), bare, {}));
    expected += frame(bare, {});

    for (const auto& s : sessions) {
        EXPECT_EQ(sender->send(s), 0);
        EXPECT_EQ(s->error_flags.load(), 0u);
    }
    ASSERT_TRUE(r.wait_bytes(0, expected.size()));
    EXPECT_TRUE(r.bytes(0) == expected);
    EXPECT_EQ(sender->seans_count(), static_cast<int>(sessions.size()));
    EXPECT_EQ(count(mt_warning, QString()), 0);
    EXPECT_EQ(r.connections(), 1u);
}

// The stream tool's own reading of the frames gives back the same files.
TEST_F(net_sender, the_stream_tool_reads_back_every_file)
{
    const QString out = tmp.path() + "/sink";
    const std::string command = std::string(TEST_BUILD_DIR) + "/stream_client sink 0 parse --out " +
                                out.toStdString() + " --count 3";
    FILE* sink = ::popen(command.c_str(), "r");
    ASSERT_NE(sink, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, sink), nullptr);
    const QString listening = QString::fromUtf8(line).trimmed();
    ASSERT_TRUE(listening.startsWith(u("listening 127.0.0.1:"))) << line;
    auto sender = sender_to(listening.section(QLatin1Char(':'), 1));
    ASSERT_TRUE(connected(*sender));

    const QByteArray a = pattern(20000, 'a');
    const QByteArray b = pattern(3, 'b');
    const QByteArray ie = fsi_of(ie_text, u("s1"), a.size(), b.size());
    const QByteArray vorstin = fsi_of(vorstin_text, u("s2"), a.size(), b.size());
    const std::map<QString, QByteArray> files{{"a.bin", a}, {"b.bin", b}, {"empty.bin", QByteArray()}};
    EXPECT_EQ(sender->send(file_session(u("s1"), ie, files)), 0);
    EXPECT_EQ(sender->send(file_session(u("s2"), vorstin, files)), 0);
    EXPECT_EQ(sender->send(memory_session(ie, {{a}, {QByteArray()}, {b}})), 0);
    std::string report;
    while (std::fgets(line, sizeof line, sink))
        report += line;
    EXPECT_EQ(::pclose(sink), 0) << report;
    const std::map<QString, QByteArray> expected{
        {"1.xml", ie},      {"1/a.bin", a}, {"1/b.bin", b}, {"2.xml", vorstin},
        {"2/a.bin", a},     {"2/b.bin", b}, {"3.xml", ie},  {"3/a.bin", a},
        {"3/b.bin", b}};
    EXPECT_TRUE(session_files::files_under(out) == expected) << report;
}

// ---- refusals before the first byte --------------------------------------------

TEST_F(net_sender, a_session_that_cannot_be_sent_whole_is_refused_and_the_connection_kept)
{
    receiver r(receiver::mode::read_all);
    auto sender = sender_to(r.port());
    ASSERT_TRUE(connected(*sender));
    const QByteArray a = pattern(5, 'a');
    const QByteArray b = pattern(7, 'b');
    const QByteArray good_fsi = fsi_of(ie_text, u("good"), a.size(), b.size());

    struct row {
        const char* what;
        std::function<seans_::seans_ptr()> make;
        const char* reason;
    };
    const row rows[] = {
        {"size differs from the file",
         [&] { return file_session(u("r1"), fsi_of(ie_text, u("r1"), 6, b.size()), {{"a.bin", a}, {"b.bin", b}}); },
         "не совпадает с размером документа с doc_id=1"},
        {"size 00 with a non-empty file",
         [&] {
             QByteArray fsi = fsi_of(ie_text, u("r2"), 0, b.size());
             fsi.replace("size=\"0\" external=\"1\" filename=\"a.bin\"", "size=\"00\" external=\"1\" filename=\"a.bin\"");
             return file_session(u("r2"), fsi, {{"a.bin", a}, {"b.bin", b}});
         },
         "не совпадает с размером документа с doc_id=1"},
        {"a sparse file of 1 GiB",
         [&] {
             auto s = file_session(u("r3"), fsi_of(ie_text, u("r3"), 1073741824, b.size()), {{"b.bin", b}});
             QFile big(tmp.path() + "/r3/a.bin");
             EXPECT_TRUE(big.open(QIODevice::WriteOnly));
             EXPECT_TRUE(big.resize(1073741824));
             return s;
         },
         "не менее 1073741824 байт"},
        {"a size beyond 32 bits",
         [&] { return file_session(u("r4"), fsi_of(ie_text, u("r4"), 4294967301LL, b.size()), {{"a.bin", a}, {"b.bin", b}}); },
         "не менее 1073741824 байт"},
        {"a missing file",
         [&] { return file_session(u("r5"), fsi_of(ie_text, u("r5"), a.size(), b.size()), {{"b.bin", b}}); },
         "Ошибка открытия файла"},
        {"a file name outside the directory",
         [&] {
             QByteArray fsi = fsi_of(ie_text, u("r6"), a.size(), b.size());
             fsi.replace("filename=\"a.bin\"", "filename=\"../r1/a.bin\"");
             return file_session(u("r6"), fsi, {{"b.bin", b}});
         },
         "недопустимое имя файла документа с doc_id=1"},
        {"a UTF-16 FSI",
         [&] {
             QTextCodec* codec = QTextCodec::codecForName("UTF-16LE");
             const QString text = u(ie_text).arg(u("r7")).arg(a.size()).arg(b.size())
                                      .replace(u("UTF-8"), u("UTF-16"));
             return file_session(u("r7"), QByteArray("\xff\xfe", 2) + codec->fromUnicode(text),
                                 {{"a.bin", a}, {"b.bin", b}});
         },
         "ФСИ не разбирается как текст UTF-8"},
        {"a duplicate id",
         [&] {
             QByteArray fsi = fsi_of(ie_text, u("r8"), a.size(), b.size());
             fsi.replace("doc_id=\"3\"", "doc_id=\"1\"");
             return file_session(u("r8"), fsi, {{"a.bin", a}, {"b.bin", b}});
         },
         "идентификаторы документов не являются различными целыми числами от 1 до 3"},
        {"an entry still in the handler's memory",
         [&] {
             auto m = memory_session(good_fsi, {{a}, {QByteArray()}, {b}});
             m->docs[2].doc_flags |= seans_as_memory_::DF_IN_HANDLER;
             return m;
         },
         "документ с doc_id=3 находится в памяти обработчика"},
        {"an entry whose buffer is free",
         [&] {
             auto m = memory_session(good_fsi, {{a}, {QByteArray()}, {b}});
             m->doc_bufs[2].reset();
             return m;
         },
         "буфер документа с doc_id=3 освобожден"},
        {"an entry outside the table",
         [&] { return memory_session(good_fsi, {{a}}); },
         "документ с doc_id=3 отсутствует в сеансе"},
        {"an empty path entry",
         [&] { return memory_session(good_fsi, {{a}, {QByteArray()}, {QByteArray(), true}}); },
         "путь к документу с doc_id=3 пуст"},
    };
    QByteArray expected;
    int sent = 0;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        forget_log();
        const auto s = c.make();
        EXPECT_EQ(sender->send(s), 4);
        EXPECT_EQ(s->error_flags.load(), static_cast<std::uint32_t>(seans_::EF_COPY));
        const auto lines = log();
        ASSERT_EQ(count(mt_warning, QString()), 1);
        EXPECT_EQ(count(mt_warning, u("Сеанс не передан по сети. Объект: ")), 1);
        EXPECT_EQ(count(mt_warning, u(c.reason)), 1) << lines.back().second.toStdString();
        EXPECT_EQ(count(mt_information, broken_text), 0);
        // the next session goes whole over the same connection
        const auto good = memory_session(good_fsi, {{a}, {QByteArray()}, {b}});
        EXPECT_EQ(sender->send(good), 0);
        expected += frame(good_fsi, {a, b});
        ++sent;
    }
    ASSERT_TRUE(r.wait_bytes(0, expected.size()));
    EXPECT_TRUE(r.bytes(0) == expected);
    EXPECT_EQ(r.connections(), 1u);
    EXPECT_EQ(sender->seans_count(), sent);
}

// ---- connections -----------------------------------------------------------------

TEST_F(net_sender, without_a_listener_every_attempt_fails_about_a_second_apart)
{
    auto sender = sender_to(closed_port());
    ASSERT_TRUE(wait_count(mt_warning, open_error_text, 1));
    const std::uint64_t first = platform::tick_ms();
    const auto s = file_session(u("n1"), fsi_of(ie_text, u("n1"), 1, 1), {});
    EXPECT_EQ(sender->send(s), 4);
    EXPECT_EQ(s->error_flags.load(), 0u);
    ASSERT_TRUE(wait_count(mt_warning, open_error_text, 3));
    // two waits of 5 x 200 ms lie between the first and the third attempt
    EXPECT_GE(platform::tick_ms() - first, 1600u);
    EXPECT_EQ(count(mt_warning, u("Код: 111. Адрес назначения: 127.0.0.1. Порт назначения: ")), 3);
    EXPECT_FALSE(sender->connected());
}

// A receiver whose backlog is full drops the handshake: the connect gives up after 10 s.
TEST_F(net_sender, a_connect_that_gets_no_answer_times_out)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // fills the queue of connections nobody accepts
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto sender = sender_to(QString::number(ntohs(a.sin_port)));
    EXPECT_TRUE(wait_count(mt_warning, u("Код: 110. Адрес назначения: 127.0.0.1."), 1, 20000)) << [&] {
        std::string all;
        for (const auto& m : log())
            all += m.second.toStdString() + "\n";
        return all;
    }();
    EXPECT_FALSE(sender->connected());
    sender.reset();
    ::close(filler);
    ::close(listener);
}

// The service goes on for the other output; the one destroyed in its wait tries no more.
TEST_F(net_sender, a_stop_during_the_wait_starts_no_further_connect)
{
    const QString gone = closed_port();
    receiver r(receiver::mode::read_all);
    auto other = sender_to(r.port());
    auto stopped = sender_to(gone);
    const QString attempt = u("Попытка соединения для передачи сеансов на 127.0.0.1:") + gone;
    ASSERT_TRUE(wait_count(mt_warning, open_error_text, 1));
    stopped.reset();
    const int attempts = count(mt_detail, attempt);
    platform::sleep_ms(1500);
    EXPECT_EQ(count(mt_detail, attempt), attempts);
    EXPECT_EQ(count(mt_warning, open_error_text), 1);
    ASSERT_TRUE(connected(*other));
    const QByteArray bare = u("<IE uie=\"bare\"><content_IE/></IE>").toUtf8();
    EXPECT_EQ(other->send(file_session(u("bare"), bare, {})), 0);
    ASSERT_TRUE(r.wait_bytes(0, frame(bare, {}).size()));
}

TEST_F(net_sender, a_receiver_that_closes_at_once_is_retried_and_sends_are_refused_quietly)
{
    receiver r(receiver::mode::refuse);
    auto sender = sender_to(r.port());
    ASSERT_TRUE(wait_count(mt_information, broken_text, 1));
    // within the wait before the next attempt
    std::vector<seans_::seans_ptr> refused;
    for (int i = 0; i < 3; ++i) {
        refused.push_back(file_session(u("q%1").arg(i), fsi_of(ie_text, u("q"), 1, 1), {}));
        EXPECT_EQ(sender->send(refused.back()), 4);
        EXPECT_EQ(refused.back()->error_flags.load(), 0u);
    }
    // one warning for the three, counting them
    EXPECT_EQ(count(mt_warning, u("Нет соединения для передачи сеансов на 127.0.0.1:")), 1);
    EXPECT_EQ(count(mt_warning, u("(не передано сеансов: 1)")), 1);
    ASSERT_TRUE(wait_for([&] { return r.connections() >= 3; }));
    EXPECT_EQ(sender->seans_count(), 0);
}

TEST_F(net_sender, a_byte_from_the_receiver_breaks_the_connection_once)
{
    const QByteArray a = pattern(100, 'a');
    const QByteArray b = pattern(200, 'b');
    const QByteArray fsi = fsi_of(ie_text, u("e"), a.size(), b.size());
    const QByteArray one = frame(fsi, {a, b});
    receiver r(receiver::mode::echo_byte, static_cast<std::size_t>(one.size()));
    auto sender = sender_to(r.port());
    ASSERT_TRUE(connected(*sender));
    EXPECT_EQ(sender->send(memory_session(fsi, {{a}, {QByteArray()}, {b}})), 0);
    ASSERT_TRUE(wait_for([&] { return r.connections() == 2; }));
    ASSERT_TRUE(wait_count(mt_information, connected_text, 2));
    ASSERT_TRUE(connected(*sender));
    EXPECT_EQ(sender->send(memory_session(fsi, {{a}, {QByteArray()}, {b}})), 0);
    ASSERT_TRUE(r.wait_bytes(1, one.size()));
    EXPECT_TRUE(r.bytes(0) == one);
    EXPECT_TRUE(r.bytes(1) == one);
    // the echo on the second connection breaks it as well; nothing else does
    ASSERT_TRUE(wait_for([&] { return r.connections() == 3; }));
    platform::sleep_ms(1500);
    EXPECT_EQ(r.connections(), 3u);
    EXPECT_EQ(count(mt_information, broken_text), 2);
    EXPECT_EQ(count(mt_warning, QString()), 0);
}

TEST_F(net_sender, a_receiver_that_closes_inside_a_session_fails_it_and_gets_the_next_whole)
{
    receiver r(receiver::mode::close_first_after, 100);
    auto sender = sender_to(r.port());
    ASSERT_TRUE(connected(*sender));
    const QByteArray big = pattern(16 << 20, 'z');
    const QByteArray fsi = fsi_of(ie_text, u("big"), big.size(), 1);
    const auto s = memory_session(fsi, {{big}, {QByteArray()}, {QByteArray("1")}});
    EXPECT_EQ(sender->send(s), 4);
    EXPECT_EQ(s->error_flags.load(), static_cast<std::uint32_t>(seans_::EF_COPY));
    EXPECT_EQ(count(mt_warning, u("Исключение при передаче сеанса по сети. Объект: IN_MEMORY. "
                                  "Адрес назначения: 127.0.0.1. Порт назначения: ") +
                                    r.port() + u(". Описание: Ошибка передачи данных по сети: ")),
              1);
    EXPECT_TRUE(sender->get_last_error().contains(u("Ошибка передачи данных по сети")));

    ASSERT_TRUE(connected(*sender));
    const QByteArray a = pattern(30, 'a');
    const QByteArray small_fsi = fsi_of(ie_text, u("next"), a.size(), a.size());
    EXPECT_EQ(sender->send(memory_session(small_fsi, {{a}, {QByteArray()}, {a}})), 0);
    const QByteArray expected = frame(small_fsi, {a, a});
    ASSERT_TRUE(r.wait_bytes(1, expected.size()));
    EXPECT_TRUE(r.bytes(1) == expected);
    EXPECT_EQ(r.bytes(0).size(), 100);
    // the failed send and the watch saw one break: one new connection
    platform::sleep_ms(1500);
    EXPECT_EQ(r.connections(), 2u);
    EXPECT_EQ(count(mt_information, broken_text), 1);
}

TEST_F(net_sender, a_receiver_that_stops_reading_fails_the_send_and_the_stop_is_prompt)
{
    receiver r(receiver::mode::stop_reading);
    auto sender = sender_to(r.port());
    sender->set_stall_limits(1000, 500);
    ASSERT_TRUE(connected(*sender));
    const QByteArray big = pattern(32 << 20, 's');
    const QByteArray fsi = fsi_of(ie_text, u("stall"), big.size(), 1);
    const auto s = memory_session(fsi, {{big}, {QByteArray()}, {QByteArray("1")}});
    EXPECT_EQ(sender->send(s), 4);
    EXPECT_EQ(s->error_flags.load(), static_cast<std::uint32_t>(seans_::EF_COPY));
    EXPECT_EQ(count(mt_warning, u("Описание: Ошибка передачи данных по сети: 110")), 1);
    const std::uint64_t before = platform::tick_ms();
    sender.reset();
    EXPECT_LT(platform::tick_ms() - before, 1500u);
}

TEST_F(net_sender, the_close_shortens_the_wait_of_a_stalled_send)
{
    receiver r(receiver::mode::stop_reading);
    auto sender = sender_to(r.port());
    ASSERT_TRUE(connected(*sender));
    const QByteArray big = pattern(32 << 20, 's');
    const QByteArray fsi = fsi_of(ie_text, u("stall"), big.size(), 1);
    const auto s = memory_session(fsi, {{big}, {QByteArray()}, {QByteArray("1")}});
    std::atomic<int> result{-1};
    std::thread t([&] { result = sender->send(s); });
    platform::sleep_ms(300);
    sender->begin_close();
    // the default limit is a minute; from the close on it is a second
    const bool ended = wait_for([&] { return result.load() != -1; }, 5000);
    if (!ended)
        sender.reset();
    t.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.load(), 4);
    const std::uint64_t before = platform::tick_ms();
    sender.reset();
    EXPECT_LT(platform::tick_ms() - before, 1500u);
}

TEST_F(net_sender, the_send_buffer_is_widened_and_a_refusal_is_reported)
{
    QFile max_file(u("/proc/sys/net/core/wmem_max"));
    ASSERT_TRUE(max_file.open(QIODevice::ReadOnly));
    const long long wmem_max = max_file.readAll().trimmed().toLongLong();
    struct row {
        std::int32_t mb;
        bool granted;
    };
    for (const row& c : {row{0, true}, row{1, wmem_max >= (1 << 20)}, row{64, wmem_max >= (64 << 20)}}) {
        SCOPED_TRACE(c.mb);
        forget_log();
        receiver r(receiver::mode::read_all);
        auto sender = sender_to(r.port(), c.mb);
        ASSERT_TRUE(connected(*sender));
        sender.reset();
        EXPECT_EQ(count(mt_detail, u("Размер буфера передающего сокета ")), c.mb == 0 ? 1 : 3);
        EXPECT_EQ(count(mt_detail, u("Размер буфера передающего сокета изменен на %1 байт")
                                       .arg(static_cast<long long>(c.mb) << 20)),
                  c.mb == 0 ? 0 : 1);
        EXPECT_EQ(count(mt_warning, u("/proc/sys/net/core/wmem_max")), c.granted ? 0 : 1);
    }
}
