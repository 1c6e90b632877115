// The stream tool against itself and against small listeners on loopback.
#include "support/session_files.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int io_timeout_ms = 20000;  // upper bound against hangs only

const QString tool = QStringLiteral(TEST_BUILD_DIR "/stream_client");

struct run_result {
    int rc = -1;
    QString out;
};

run_result run_tool(const QStringList& args) {
    QProcess p;
    p.start(tool, args);
    run_result r;
    if (!p.waitForFinished(io_timeout_ms)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.rc = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    return r;
}

// A sink child; the port is taken from its first line.
class sink_process {
public:
    explicit sink_process(const QStringList& args) {
        process_.start(tool, QStringList{"sink", "0"} + args);
        while (!output_.contains('\n') && process_.waitForReadyRead(io_timeout_ms))
            output_ += process_.readAllStandardOutput();
        const QByteArray first = output_.left(output_.indexOf('\n'));
        if (first.startsWith("listening ")) port_ = first.mid(first.lastIndexOf(':') + 1);
    }
    ~sink_process() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(io_timeout_ms)) process_.kill();
            process_.waitForFinished();
        }
    }
    QString port() const { return QString::fromLatin1(port_); }

    // Waits for the sink to end by itself (--count) and gives everything it printed.
    QString finish() {
        process_.waitForFinished(io_timeout_ms);
        output_ += process_.readAllStandardOutput();
        return QString::fromUtf8(output_);
    }

    // SIGTERM; the exit code, -1 when it did not end normally.
    int stop() {
        process_.terminate();
        if (!process_.waitForFinished(io_timeout_ms)) return -1;
        output_ += process_.readAllStandardOutput();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    int exit_code() const { return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1; }
    QString output() const { return QString::fromUtf8(output_); }

    // Waits until the output past `from` holds the text; gives that part.
    QString wait_for(const QString& text, int from = 0) {
        while (!output().mid(from).contains(text) && process_.waitForReadyRead(io_timeout_ms))
            output_ += process_.readAllStandardOutput();
        return output().mid(from);
    }

private:
    QProcess process_;
    QByteArray output_;
    QByteArray port_;
};

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        return -1;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connect_to(const char* host, const QString& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(port.toUInt()));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_bytes(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads until the peer shuts its side, or until nothing came for quiet_ms.
std::string read_until_quiet(int fd, int quiet_ms, bool* eof = nullptr) {
    std::string bytes;
    char buf[65536];
    if (eof) *eof = false;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) != 1) return bytes;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (eof) *eof = n == 0;
            return bytes;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

std::string le32(std::uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return s;
}

std::uint32_t read_le32(const std::string& bytes, std::size_t at) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
    return n;
}

// ---- send -> sink parse ----

struct session_input {
    QString fsi_name;
    QByteArray fsi;
    std::map<QString, QByteArray> documents;  // by file name, as the FSI names them
    int listed = 0;                           // documents the frame carries
};

QByteArray filler(int size, char seed) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = static_cast<char>(seed + i % 61);
    return b;
}

std::vector<session_input> sample_sessions() {
    std::vector<session_input> s;
    s.push_back({"ie.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IE uie=\"ie-1\"><content_IE>"
                 "<document doc_id=\"1\"><body size=\"1\" external=\"1\" filename=\"one.bin\"/></document>"
                 "<document doc_id=\"2\"><body size=\"0\" external=\"1\" filename=\"zero.bin\"/></document>"
                 "<document doc_id=\"3\"><body size=\"5\" external=\"0\" filename=\"inline.bin\"/></document>"
                 "<document doc_id=\"4\"><body size=\"10240\" external=\"1\" filename=\"sub/block.bin\"/></document>"
                 "<document doc_id=\"5\"><body size=\"10241\" external=\"1\" filename=\"отчёт.dat\"/></document>"
                 "</content_IE></IE>\n",
                 {{"one.bin", "Z"}, {"sub/block.bin", filler(10240, 'a')}, {"отчёт.dat", filler(10241, 'A')}},
                 3});
    s.push_back({"vorstin.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ie uie=\"в-2\"><pasp><svc/></pasp><cont>"
                 "<doc id=\"1\"><body s=\"3\" ext=\"1\" fn=\"v.bin\"/></doc>"
                 "<doc id=\"2\"><body s=\"4\" ext=\"0\" fn=\"not.bin\"/></doc>"
                 "</cont></ie>\n",
                 {{"v.bin", "xyz"}},
                 1});
    s.push_back({"empty.xml", "<IE uie=\"empty\"><content_IE/></IE>", {}, 0});
    return s;
}

class stream_client_send : public ::testing::TestWithParam<QStringList> {
protected:
    void SetUp() override {
        ASSERT_TRUE(in_.isValid() && out_.isValid());
        sessions_ = sample_sessions();
        int n = 0;
        for (const session_input& s : sessions_) {
            // Each session in a directory of its own, so that names may repeat.
            const QString dir = in_.path() + "/" + QString::number(++n) + "/";
            session_files::write_file(dir + s.fsi_name, s.fsi);
            for (const auto& [name, bytes] : s.documents) session_files::write_file(dir + name, bytes);
            fsi_paths_ << dir + s.fsi_name;
        }
    }

    // What the sink must have written for the sessions sent in this order.
    std::map<QString, QByteArray> expected(int rounds) const {
        std::map<QString, QByteArray> files;
        int k = 0;
        for (int r = 0; r < rounds; ++r) {
            for (const session_input& s : sessions_) {
                ++k;
                files[QString::number(k) + ".xml"] = s.fsi;
                for (const auto& [name, bytes] : s.documents) files[QString::number(k) + "/" + name] = bytes;
            }
        }
        return files;
    }

    QTemporaryDir in_, out_;
    std::vector<session_input> sessions_;
    QStringList fsi_paths_;
};

TEST_P(stream_client_send, sink_parse_writes_byte_identical_sessions) {
    const int rounds = 2;
    const int count = rounds * static_cast<int>(sessions_.size());
    sink_process sink({"parse", "--out", out_.path(), "--count", QString::number(count)});
    ASSERT_FALSE(sink.port().isEmpty());
    for (int r = 0; r < rounds; ++r) {
        const run_result sent = run_tool(QStringList{"send", "127.0.0.1", sink.port()} + GetParam() + fsi_paths_);
        EXPECT_EQ(sent.rc, 0) << sent.out.toStdString();
    }
    const QString log = sink.finish();
    EXPECT_EQ(session_files::files_under(out_.path()), expected(rounds)) << log.toStdString();
    // One line per session, in the order sent, with the frame's document count.
    const QRegularExpression line("^session (\\d+) peer \\S+ fsi (\\d+) docs (\\d+) ",
                                  QRegularExpression::MultilineOption);
    int k = 0;
    for (auto m = line.globalMatch(log); m.hasNext();) {
        const QRegularExpressionMatch found = m.next();
        const session_input& s = sessions_[static_cast<std::size_t>(k) % sessions_.size()];
        EXPECT_EQ(found.captured(1).toInt(), ++k);
        EXPECT_EQ(found.captured(2).toInt(), s.fsi.size());
        EXPECT_EQ(found.captured(3).toInt(), s.listed);
    }
    EXPECT_EQ(k, count) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(writes, stream_client_send,
                         ::testing::Values(QStringList{}, QStringList{"--chunk", "1"},
                                           QStringList{"--chunk", "4097"}));

// The sender refuses a session it cannot frame as the FSI declares it.
TEST(stream_client, send_refuses_sessions_it_cannot_frame) {
    struct case_ {
        const char* what;
        QByteArray fsi;
        QByteArray document;  // written as d.bin when not empty
    };
    const std::vector<case_> cases = {
        {"document shorter than its size",
         "<IE uie=\"a\"><content_IE><document doc_id=\"1\"><body size=\"5\" external=\"1\" filename=\"d.bin\"/>"
         "</document></content_IE></IE>",
         "abc"},
        {"document file missing",
         "<IE uie=\"a\"><content_IE><document doc_id=\"1\"><body size=\"5\" external=\"1\" filename=\"gone.bin\"/>"
         "</document></content_IE></IE>",
         ""},
        {"no file name",
         "<IE uie=\"a\"><content_IE><document doc_id=\"1\"><body size=\"5\" external=\"1\"/>"
         "</document></content_IE></IE>",
         ""},
        {"FSI does not parse", "<IE uie=\"a\"><content_IE>", ""},
    };
    std::uint16_t port = 0;
    const int listener = listen_loopback(port);
    ASSERT_GE(listener, 0);
    for (const case_& c : cases) {
        QTemporaryDir dir;
        session_files::write_file(dir.path() + "/s.xml", c.fsi);
        if (!c.document.isEmpty()) session_files::write_file(dir.path() + "/d.bin", c.document);
        const run_result r = run_tool({"send", "127.0.0.1", QString::number(port), dir.path() + "/s.xml"});
        EXPECT_EQ(r.rc, 1) << c.what;
        pollfd p{listener, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 0) << c.what << ": nothing may connect";
    }
    ::close(listener);
}

TEST(stream_client, send_fails_when_the_peer_resets) {
    QTemporaryDir dir;
    session_files::write_file(dir.path() + "/s.xml", "<IE uie=\"a\"><content_IE/></IE>");
    std::uint16_t port = 0;
    const int listener = listen_loopback(port);
    ASSERT_GE(listener, 0);
    std::thread peer([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        read_until_quiet(fd, io_timeout_ms);  // up to the sender's shutdown
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    });
    const run_result r = run_tool({"send", "127.0.0.1", QString::number(port), dir.path() + "/s.xml"});
    peer.join();
    ::close(listener);
    EXPECT_EQ(r.rc, 1) << r.out.toStdString();
}

// ---- hostile ----

struct frame_view {
    std::uint32_t n = 0;
    std::string fsi;
    bool parses = false;
    std::vector<std::pair<std::string, std::string>> docs;  // doc_id, body size of every document
    std::size_t element_count = 0;
};

// Splits off the FSI of the frame at `at`; the document bytes are left to the caller.
frame_view frame_at(const std::string& bytes, std::size_t at) {
    frame_view f;
    if (bytes.size() < at + 4) return f;
    f.n = read_le32(bytes, at);
    f.fsi = bytes.substr(at + 4, f.n);
    pugi::xml_document doc;
    f.parses = static_cast<bool>(doc.load_buffer(f.fsi.data(), f.fsi.size()));
    for (pugi::xml_node d : doc.child("IE").child("content_IE").children("document")) {
        f.docs.emplace_back(d.attribute("doc_id").value(), d.child("body").attribute("size").value());
        ++f.element_count;
    }
    return f;
}

// The next frame after a refused one: one document of 4 bytes, "NEXT".
void expect_next_frame(const std::string& bytes, std::size_t at) {
    const frame_view next = frame_at(bytes, at);
    ASSERT_TRUE(next.parses);
    EXPECT_NE(next.fsi.find("uie=\"hostile-next\""), std::string::npos);
    ASSERT_EQ(next.docs.size(), 1u);
    EXPECT_EQ(next.docs[0], (std::pair<std::string, std::string>{"1", "4"}));
    EXPECT_EQ(bytes.substr(at + 4 + next.n), "NEXT");
}

struct hostile_expectation {
    const char* name;
    std::function<void(const std::string&)> check;
    bool shuts_sending_side;
};

void expect_one_document(const std::string& bytes, const char* size, std::size_t trailing) {
    const frame_view f = frame_at(bytes, 0);
    ASSERT_TRUE(f.parses) << f.fsi;
    ASSERT_EQ(f.n, f.fsi.size());
    ASSERT_EQ(f.docs.size(), 1u);
    EXPECT_EQ(f.docs[0].second, size);
    EXPECT_EQ(bytes.size(), 4 + f.n + trailing);
}

const std::vector<hostile_expectation>& hostile_table() {
    static const std::vector<hostile_expectation> table = {
        {"n-zero", [](const std::string& b) { EXPECT_EQ(b, le32(0)); }, false},
        {"n-2p30", [](const std::string& b) { EXPECT_EQ(b, le32(1u << 30)); }, false},
        {"n-max", [](const std::string& b) { EXPECT_EQ(b, le32(0xffffffffu)); }, false},
        {"size-2p30", [](const std::string& b) { expect_one_document(b, "1073741824", 0); }, false},
        {"size-overflow", [](const std::string& b) { expect_one_document(b, "99999999999", 0); }, false},
        {"close-in-doc", [](const std::string& b) { expect_one_document(b, "100", 40); }, true},
        {"bad-xml",
         [](const std::string& b) {
             const frame_view f = frame_at(b, 0);
             EXPECT_FALSE(f.parses);
             EXPECT_EQ(b.size(), 4 + f.n);
         },
         false},
        {"dup-id",
         [](const std::string& b) {
             const frame_view f = frame_at(b, 0);
             ASSERT_TRUE(f.parses);
             using doc = std::pair<std::string, std::string>;
             EXPECT_EQ(f.docs, (std::vector<doc>{{"1", "4"}, {"1", "4"}}));
             EXPECT_EQ(b.substr(4 + f.n, 8), "AAAABBBB");
             expect_next_frame(b, 4 + f.n + 8);
         },
         false},
        {"id-out-of-range",
         [](const std::string& b) {
             const frame_view f = frame_at(b, 0);
             ASSERT_TRUE(f.parses);
             ASSERT_EQ(f.element_count, 1u);
             EXPECT_EQ(f.docs[0], (std::pair<std::string, std::string>{"2", "4"}));
             EXPECT_EQ(b.substr(4 + f.n, 4), "AAAA");
             expect_next_frame(b, 4 + f.n + 4);
         },
         false},
    };
    return table;
}

TEST(stream_client, hostile_list_names_every_case) {
    const run_result r = run_tool({"hostile", "--list"});
    ASSERT_EQ(r.rc, 0);
    QStringList expected;
    for (const hostile_expectation& h : hostile_table()) expected << h.name;
    EXPECT_EQ(r.out.split('\n', Qt::SkipEmptyParts), expected);
}

// Each case sends the bytes it names and reports the listener's close.
TEST(stream_client, hostile_cases_send_what_they_name) {
    for (const hostile_expectation& h : hostile_table()) {
        SCOPED_TRACE(h.name);
        std::uint16_t port = 0;
        const int listener = listen_loopback(port);
        ASSERT_GE(listener, 0);
        std::string received;
        bool eof = false;
        std::thread peer([&] {
            const int fd = ::accept(listener, nullptr, nullptr);
            received = read_until_quiet(fd, h.shuts_sending_side ? io_timeout_ms : 300, &eof);
            ::close(fd);
        });
        const run_result r = run_tool({"hostile", "127.0.0.1", QString::number(port), h.name});
        peer.join();
        ::close(listener);
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out.startsWith("closed eof after ")) << r.out.toStdString();
        EXPECT_EQ(eof, h.shuts_sending_side);
        h.check(received);
    }
}

TEST(stream_client, hostile_reports_a_peer_that_stays_open) {
    std::uint16_t port = 0;
    const int listener = listen_loopback(port);
    ASSERT_GE(listener, 0);
    const run_result r = run_tool({"hostile", "127.0.0.1", QString::number(port), "--wait", "200", "n-zero"});
    ::close(listener);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.out.startsWith("open after ")) << r.out.toStdString();
}

TEST(stream_client, usage_and_bad_commands) {
    const run_result help = run_tool({"-h"});
    EXPECT_EQ(help.rc, 0);
    EXPECT_TRUE(help.out.contains("stream_client sink PORT MODE"));
    for (const QStringList& bad : {QStringList{"fly"}, QStringList{"hostile", "127.0.0.1", "1", "no-such"},
                                   QStringList{"send", "localhost", "1", "x.xml"},
                                   QStringList{"send", "127.0.0.1", "70000", "x.xml"},
                                   QStringList{"sink", "0", "close-after=x"}})
        EXPECT_EQ(run_tool(bad).rc, 2) << bad.join(' ').toStdString();
}

}  // namespace

// ---- sink modes ----

namespace {

std::string small_frame(const std::string& uie, const std::string& body) {
    const std::string fsi = "<IE uie=\"" + uie + "\"><content_IE><document doc_id=\"1\"><body size=\"" +
                            std::to_string(body.size()) +
                            "\" external=\"1\" filename=\"b.bin\"/></document></content_IE></IE>";
    return le32(static_cast<std::uint32_t>(fsi.size())) + fsi + body;
}

// Whether the peer ended the connection (EOF or reset) before the hangs bound.
bool peer_ends(int fd) {
    read_until_quiet(fd, io_timeout_ms);
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(stream_client_sink, echo_byte_answers_every_session_with_one_byte) {
    sink_process sink({"echo-byte"});
    ASSERT_FALSE(sink.port().isEmpty());
    const int fd = connect_to("127.0.0.1", sink.port());
    ASSERT_GE(fd, 0);
    send_bytes(fd, small_frame("e-1", "abc") + small_frame("e-2", "defg"));
    std::string answer;
    char buf[8];
    while (answer.size() < 2) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, io_timeout_ms) != 1) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer.size(), 2u);
    EXPECT_EQ(read_until_quiet(fd, 100), "") << "one byte per session";
    const QString log = sink.wait_for("uie e-2");
    EXPECT_TRUE(log.contains("session 1 ") && log.contains("session 2 ")) << log.toStdString();
    ::close(fd);
}

TEST(stream_client_sink, stop_reading_lets_the_sender_stall) {
    sink_process sink({"stop-reading"});
    ASSERT_FALSE(sink.port().isEmpty());
    const int fd = connect_to("127.0.0.1", sink.port());
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string block(65536, 'x');
    std::size_t sent = 0;
    const std::size_t bound = std::size_t(256) << 20;
    auto fill = [&] {
        while (sent < bound) {
            const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    };
    // Writes until the socket takes no more even after a pause; a reader would
    // keep making room until the bound.
    std::size_t before = 0;
    do {
        before = sent;
        fill();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (sent != before && sent < bound);
    EXPECT_LT(sent, bound) << "the sink reads";
    EXPECT_FALSE(sink.output().contains("session"));
    ::close(fd);
}

TEST(stream_client_sink, close_after_delivers_what_came_before_its_count) {
    const std::string first = small_frame("c-1", "abc");
    const std::string second = small_frame("c-2", "defg");
    const std::size_t k = first.size() + 3;
    sink_process sink({"close-after=" + QString::number(k)});
    ASSERT_FALSE(sink.port().isEmpty());
    const int fd = connect_to("127.0.0.1", sink.port());
    ASSERT_GE(fd, 0);
    send_bytes(fd, first + second);
    EXPECT_TRUE(peer_ends(fd));
    const QString log = sink.wait_for(" pending ");
    EXPECT_TRUE(log.contains("uie c-1")) << log.toStdString();
    EXPECT_FALSE(log.contains("uie c-2")) << log.toStdString();
    EXPECT_TRUE(log.contains(QString(" closed bytes %1 pending 3").arg(k))) << log.toStdString();
    ::close(fd);
}

TEST(stream_client_sink, refuse_closes_at_once_and_count_ends_the_sink) {
    sink_process sink({"refuse", "--count", "2"});
    ASSERT_FALSE(sink.port().isEmpty());
    for (int i = 0; i < 2; ++i) {
        const int fd = connect_to("127.0.0.1", sink.port());
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(peer_ends(fd));
        ::close(fd);
    }
    const QString log = sink.finish();
    EXPECT_EQ(sink.exit_code(), 0);
    EXPECT_EQ(log.count(" closed bytes 0 pending 0"), 2) << log.toStdString();
}

TEST(stream_client_sink, binds_the_given_address_and_stops_on_sigterm) {
    sink_process sink({"parse", "--bind", "127.0.0.2"});
    ASSERT_TRUE(sink.output().startsWith("listening 127.0.0.2:")) << sink.output().toStdString();
    const int fd = connect_to("127.0.0.2", sink.port());
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(connect_to("127.0.0.1", sink.port()), -1);
    EXPECT_EQ(sink.stop(), 0);
}

// The parsing sink ends a connection whose frame it cannot take, and says why.
TEST(stream_client_sink, parse_ends_connections_with_unusable_frames) {
    struct case_ {
        const char* name;
        const char* sink_says;  // empty: the frames are delivered and the connection stays open
    };
    const std::vector<case_> cases = {
        {"n-zero", "FSI does not parse"},
        {"n-2p30", "FSI length 1073741824"},
        {"n-max", "FSI length 4294967295"},
        {"size-2p30", "document 1 size '1073741824'"},
        {"size-overflow", "document 1 size '99999999999'"},
        {"bad-xml", "FSI does not parse"},
        {"close-in-doc", " eof bytes "},
        {"dup-id", ""},
        {"id-out-of-range", ""},
    };
    sink_process sink({"parse"});
    ASSERT_FALSE(sink.port().isEmpty());
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const int from = sink.output().size();
        const bool delivered = *c.sink_says == '\0';
        const run_result r =
            run_tool({"hostile", "127.0.0.1", sink.port(), "--wait", delivered ? "300" : "20000", c.name});
        EXPECT_TRUE(r.out.startsWith(delivered ? "open after " : "closed eof after ")) << r.out.toStdString();
        const QString log = sink.wait_for(delivered ? QString("uie hostile-next") : QString(c.sink_says), from);
        EXPECT_TRUE(log.contains(delivered ? QString("uie hostile-") + c.name : QString(c.sink_says)))
            << log.toStdString();
        sink.wait_for(" bytes ", from);  // the connection's end, before the next case
    }
}

}  // namespace
