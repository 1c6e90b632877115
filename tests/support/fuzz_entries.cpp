/*
 * Runs raw bytes through the program's own parsers and checks what they accept: sizes and offsets
 * must stay inside the input, and much of what was parsed must build back to the same value. A
 * QString thrown by session or archive code counts as an ordinary refusal and is swallowed, while
 * a failed require ends the process. The targets that build sessions or archives share one
 * process_state, created on first use. Those that need the process-wide pool and log publish them
 * before the first session is made. A caller looks a target up by name and hands it one input per
 * call.
 */
#include "support/fuzz_entries.h"

#include "core/process_as_queue_basic.h"
#include "exchange/exchange_codec.h"
#include "io/seans_receiver.h"
#include "pipeline/handler_protocol.h"
#include "sessions/dir_keeper.h"
#include "sessions/address_keeper.h"
#include "sessions/frame_listing.h"
#include "sessions/mem_buf_list.h"
#include "sessions/name_validator.h"
#include "sessions/seans_as_file.h"
#include "sessions/seans_as_memory.h"
#include "sessions/seans_keeper.h"
#include "support/inert_queue.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fuzz_entries_ {

namespace {

namespace pq = process_as_queue_;
using exchange_codec_::exchange_codec;

// A broken invariant is a finding: say which and abort, as a sanitizer would.
void require(bool ok, const char* what)
{
    if (ok)
        return;
    // Aborting instead of throwing keeps a finding out of reach of the catch blocks in the
    // targets.
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// What the targets share in one process: the log (drained after every input),
// the buffer pool of in-memory sessions and a scratch directory.
struct process_state {
    process_state()
    {
        messages = std::make_shared<message_keeper_::message_keeper>();
        // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
        // pointer to a literal.
        char pattern[] = "/tmp/manager-fuzz-XXXXXX";
        if (!::mkdtemp(pattern))
            require(false, "mkdtemp");
        scratch = QString::fromUtf8(pattern);
    }
    // Runs at a normal exit only; after an abort the scratch directory stays on disk.
    ~process_state() { QDir(scratch).removeRecursively(); }

    // The pool and log of in-memory sessions are process-wide: set them for this input.
    void publish()
    {
        // The pool is built once and kept by this member, so it survives archiv_xml setting the
        // published pointers to null; the next call here publishes the same pool again.
        if (!pool)
            pool = std::make_shared<mem_buf_list_::mem_buf_list>(
                mem_buf_list_::mem_buf_list::counts{{8, 8, 8, 4, 2, 2, 1}});
        seans_keeper_::seans_keeper::publish_buf_list(pool);
        seans_keeper_::seans_keeper::publish_messages(messages);
    }
    void drain()
    {
        std::int32_t source = 0;
        std::int32_t type = 0;
        QStringList lines;
        while (messages->take(source, type, lines)) {
        }
    }

    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<mem_buf_list_::mem_buf_list> pool;
    QString scratch;
};

process_state& state()
{
    // Built at the first call, so handler_message and exchange, which never ask for it, create no
    // scratch directory.
    static process_state s;
    return s;
}

bool write_file(const QString& path, const std::uint8_t* data, std::size_t size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // An empty input skips the write, as data may be null then, and still succeeds with an empty
    // file. A short or failed write gives false. The file is closed on return, before the caller
    // opens the path.
    const qint64 n = size ? f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) : 0;
    return n == static_cast<qint64>(size);
}

// A queue that takes whatever it is given and lets it go at once.
class sink_queue : public inert_queue {
public:
    explicit sink_queue(const char* name) : inert_queue(QString::fromUtf8(name)) {}
};

// A stopped archive without directory or threads: what it is given it drops.
class inert_archive : public seans_keeper_::seans_keeper {
public:
    explicit inert_archive(message_keeper_::message_keeper_ptr m) : seans_keeper(std::move(m)) {}
};

sink_queue& first_queue()
{
    // Static, so the address stays valid for sessions and for the archive that outlives a single
    // call.
    static sink_queue q("q1");
    return q;
}

// ---- handler connections ----

void handler_payload(std::uint32_t code, const std::uint8_t* p, std::size_t n)
{
    std::string error;
    switch (code) {
    case pq::msg_seans_as_file: {
        // The code does not tell a message from a command, so the payload goes through both
        // parsers. Their results are ignored: a refusal is fine here.
        pq::file_message m;
        pq::parse_file_message(p, n, m, error);
        pq::file_command c;
        pq::parse_file_command(p, n, c, error);
        break;
    }
    case pq::msg_seans_as_memory: {
        std::vector<pq::memory_message_entry> entries;
        pq::parse_memory_message(p, n, entries, error);
        for (const pq::memory_message_entry& e : entries) {
            // The offset is tested first so that the subtraction cannot wrap. With n = 100, an
            // entry at 90 of size 20 fails because 20 > 10.
            require(e.record_offset <= n && e.record_size <= n - e.record_offset,
                    "memory message entry lies inside the payload");
            require(e.record_size == pq::memory_record_size(e.record.docs.size()),
                    "memory message entry size");
            // A return code nobody knows is no finding, so known is not looked at; the lookup just
            // has to cope with every value.
            bool known = false;
            pq::module_state_for_return_code(e.record.return_code(), &known);
        }
        pq::memory_command c;
        pq::parse_memory_command(p, n, c, error);
        break;
    }
    case pq::msg_status: {
        std::string text;
        pq::parse_status_message(p, n, text, error);
        std::vector<std::uint64_t> addresses;
        if (pq::parse_free_buffers(p, n, addresses, error))
            require(addresses.size() <= pq::max_free_addresses, "free list bounded");
        break;
    }
    case pq::msg_log: {
        pq::log_message_body body;
        pq::parse_log_message(p, n, body, error);
        break;
    }
    default:
        pq::known_message_code(code);
        break;
    }
}

// ---- exchange ----

// The header of one transfer unit from the front of the bytes: false when it does not fit.
bool unit_header(const std::uint8_t* data, std::size_t size, std::size_t& used,
                 std::string& name, exchange_codec_::unit_fixed& unit, std::string& queue_name)
{
    // Layout: two bytes of name length, the name, the fixed part, and, when kind is not 0, two
    // more bytes of length and the queue name. A 5-byte name with kind 0 uses 7 + unit_fixed_size
    // bytes; a 3-byte queue name adds 5.
    std::size_t at = 0;
    if (size < 2)
        return false;
    const std::size_t n = exchange_codec::get_u16(data);
    at = 2;
    if (size - at < n + exchange_codec_::unit_fixed_size)
        return false;
    name.assign(reinterpret_cast<const char*>(data + at), n);
    at += n;
    unit = exchange_codec::decode_unit_fixed(data + at);
    at += exchange_codec_::unit_fixed_size;
    queue_name.clear();
    if (unit.kind != 0) {
        if (size - at < 2)
            return false;
        const std::size_t m = exchange_codec::get_u16(data + at);
        at += 2;
        if (size - at < m)
            return false;
        queue_name.assign(reinterpret_cast<const char*>(data + at), m);
        at += m;
    }
    // Set on success only. After false, name and unit may already hold parts of the unit that did
    // not fit.
    used = at;
    return true;
}

}  // namespace

void handler_message(const std::uint8_t* data, std::size_t size)
{
    // The first message of a connection: length and identity.
    if (size >= 4) {
        std::uint32_t length = 0;
        // A declared length beyond the bytes that arrived is skipped: with size 10, a length of 7
        // does not fit the 6 bytes left.
        if (pq::module_hello::decode_length(data, length) && length <= size - 4) {
            std::uint64_t identity = 0;
            if (pq::module_hello::parse_identity(data + 4, length, identity)) {
                const std::string text = pq::module_hello::identity_text(identity);
                std::uint64_t again = 0;
                require(pq::module_hello::parse_identity(
                            reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), again) &&
                            again == identity,
                        "identity text reads back");
            }
        }
    }
    // Then messages one after another, each given the bytes that arrived of it.
    std::size_t at = 0;
    // Reading starts at 0 again, so the bytes tried as a hello are also tried as a command header.
    // Since at never passes size, the subtraction cannot wrap.
    while (size - at >= pq::command_header_size) {
        pq::command_header header;
        std::string error;
        if (!pq::parse_header(data + at, size - at, header, error))
            break;
        at += pq::command_header_size;
        // A payload cut off by the end of the input is passed on short: a length of 100 with 30
        // bytes left gives 30, and the loop ends after it.
        const std::size_t n = std::min<std::size_t>(header.length, size - at);
        handler_payload(header.code, data + at, n);
        at += n;
    }
}

void memory_record(const std::uint8_t* data, std::size_t size)
{
    process_state& ps = state();
    ps.publish();
    pq::memory_record record;
    std::size_t used = 0;
    std::string error;
    // A refused record sets used to size, which turns off the second step below; the session
    // constructor still gets the whole input.
    if (pq::parse_memory_record(data, size, record, used, error))
        require(used <= size && used == pq::memory_record_size(record.docs.size()),
                "memory record size");
    else
        used = size;
    // Declared ahead of the session that receives its address, so it is destroyed after it.
    address_map map;
    try {
        // A new session of the module, then the record it answers with for it.
        auto s = std::make_shared<seans_as_memory_::seans_as_memory>(data, size, 4242,
                                                                     &first_queue(), &map);
        s->check_fsi_struct_soft();
        require(s->docs.size() == s->doc_array_size && s->doc_bufs.size() == s->docs.size(),
                "entries match the record");
        // Bytes behind the first record act as the returned one: an input of 300 with 200 used
        // passes on the last 100, under the new handle 4243.
        if (used < size) {
            s->set_handles(4243, &map);
            s->check_fsi_struct(data + used, size - used);
            s->check_fsi_struct_soft();
        }
    } catch (const QString&) {
    }
    ps.drain();
}

void fsi_load(const std::uint8_t* data, std::size_t size)
{
    process_state& ps = state();
    const QString path = ps.scratch + QStringLiteral("/fsi.xml");
    if (!write_file(path, data, size))
        return;
    try {
        auto s = std::make_shared<seans_as_file_::seans_as_file>(path, -1, QString(),
                                                                 &first_queue());
        std::vector<seans_::seans_document> docs;
        QString text;
        // Names are judged only once the session has accepted its list; a refused list is an
        // ordinary outcome.
        if (s->checked_documents(docs, text)) {
            for (const seans_::seans_document& d : docs)
                require(name_validator_::is_safe_relative_path(d.file_name), "checked name");
        }
        s->value(seans_::XP_UIE, text);
        s->value(seans_::XP_PRTY, text);
        // The listing works out the dialect on its own from the parsed document and must agree
        // with what the session found while loading.
        const frame_listing_::frame_listing listing = frame_listing_::list_frame(*s->get_fsi_doc());
        require(listing.dialect == s->dialect, "one dialect");
    } catch (const QString&) {
    }
    // The same bytes as an FSI text held in memory.
    pugi::xml_document doc;
    // This pass needs no file and also runs when the session above threw.
    if (frame_listing_::parse_fsi_text(doc, data, size)) {
        const frame_listing_::frame_listing listing = frame_listing_::list_frame(doc);
        if (!listing.size_missing) {
            // Entries count from 0, so an entry_count of 3 allows 0 to 2.
            for (const frame_listing_::listed_document& d : listing.documents)
                require(d.entry < listing.entry_count, "listed entry inside the session");
        }
    }
    QFile::remove(path);
}

void archiv_xml(const std::uint8_t* data, std::size_t size)
{
    process_state& ps = state();
    const QString root = ps.scratch + QStringLiteral("/root");
    // Leftovers of the previous input would change what this load finds, and a stored input would
    // then not replay the same way.
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    if (!write_file(root + QStringLiteral("/Archiv.xml"), data, size))
        return;
    // One session an entry may name: "good.xml" in slot 1, without documents.
    const QString slot = root + QStringLiteral("/Archiv/") + dir_keeper_::dir_keeper::slot_name(1);
    QDir().mkpath(slot);
    const char fsi[] = "<?xml version=\"1.0\"?><IE uie=\"good\"><content_IE/></IE>";
    // The size leaves out the terminating zero of the literal.
    write_file(slot + QStringLiteral("/good.xml"), reinterpret_cast<const std::uint8_t*>(fsi),
               sizeof fsi - 1);
    seans_keeper_::seans_keeper_options o;
    o.queues = {{&first_queue(), first_queue().name(), &first_queue().input_size}};
    o.rootdir = root;
    o.countseansarchivsubdir = 10;
    o.pool_counts = {{8, 8, 8, 4, 2, 2, 1}};
    try {
        // The load runs in the constructor; the destructor stops the archive.
        seans_keeper_::seans_keeper keeper(ps.messages, std::move(o));
    } catch (const QString&) {
    }
    // Withdraws whatever is published once the archive is gone, so the process-wide pointers keep
    // nothing of it alive. Targets that need them call publish() first.
    seans_keeper_::seans_keeper::publish_buf_list(nullptr);
    seans_keeper_::seans_keeper::publish_messages(nullptr);
    ps.drain();
}

void stream_frames(const std::uint8_t* data, std::size_t size)
{
    // A stream socket holds this much without a reader.
    constexpr std::size_t most = 65536;
    size = std::min(size, most);
    process_state& ps = state();
    ps.publish();
    // Made after the shared state, and so destroyed before it at exit.
    static auto archive = std::make_shared<inert_archive>(ps.messages);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    // The whole input is sent before anything reads, on this same thread, so a full buffer would
    // block for good. The request is for 4 * 65536 = 262144 bytes.
    const int sndbuf = static_cast<int>(4 * most);
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);

    boost::asio::io_context io;
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    boost::system::error_code error;
    // From here the socket object owns pair[0]. If the assignment fails, both ends are closed by
    // hand; otherwise only pair[1] is.
    socket->assign(boost::asio::ip::tcp::v4(), pair[0], error);
    if (error) {
        ::close(pair[0]);
        ::close(pair[1]);
        return;
    }
    // The receiver gets pointers to these locals, so they must outlive it; it is reset before the
    // function returns.
    std::atomic<bool> stopped{false};
    std::atomic<std::int32_t> connections{0};
    std::atomic<std::int32_t> sessions{0};
    seans_receiver::frame_budget budget;
    budget.cap = 16u << 20;  // a small input's cap keeps each input's buffers small
    bool finished = false;
    seans_receiver::options o;
    o.socket = socket;
    o.stopped = &stopped;
    o.connection_count = &connections;
    o.messages = ps.messages;
    o.archive = archive;
    o.first_queue = &first_queue();
    o.seans_count = &sessions;
    o.budget = &budget;
    o.peer = QStringLiteral("fuzz");
    o.finished = [&finished](const seans_receiver*) { finished = true; };
    auto receiver = std::make_shared<seans_receiver>(std::move(o));
    receiver->start();
    // Does all the receiver's work on this thread and returns when none is left. The write side
    // was shut down above, so the receiver meets the end of the stream instead of waiting for
    // more.
    io.run();
    require(finished, "the receiver finishes at the end of the stream");
    require(connections.load() == 0, "the connection is counted off");
    // Dropped before the budget is read, so that whatever is given back only on destruction counts
    // as well.
    receiver.reset();
    require(budget.used.load() == 0, "the budget is given back");
    ::close(pair[1]);
    ps.drain();
}

void exchange(const std::uint8_t* data, std::size_t size)
{
    size = std::min(size, exchange_codec_::datagram_buffer);
    exchange_codec_::request r;
    if (exchange_codec::decode_request(data, size, r) == exchange_codec_::request_check::ok) {
        std::vector<std::uint8_t> out;
        // Once a step fails, built stays false and the read-back is skipped; only a fully built
        // request has to decode again.
        bool built = exchange_codec::begin(out, exchange_codec_::request_signature, r.exchanger_id);
        for (const exchange_codec_::request_entry& e : r.entries)
            built = built && exchange_codec::add_request_entry(out, e.name, e.count);
        exchange_codec_::request again;
        // A request without entries is not sent: too short to read back.
        if (built && !r.entries.empty()) {
            require(exchange_codec::decode_request(out.data(), out.size(), again) ==
                            exchange_codec_::request_check::ok &&
                        again.entries.size() == r.entries.size() && !again.cut_short,
                    "a built request reads back");
        }
    }
    exchange_codec_::confirmation c;
    exchange_codec::decode_confirmation(data, size, c);
    for (const exchange_codec_::confirm_entry& e : c.entries)
        require(e.name.size() <= size, "confirmation name inside the datagram");

    // Transfer units one after another, as a connection reads their headers.
    std::size_t at = 0;
    std::string name;
    std::string queue_name;
    exchange_codec_::unit_fixed unit;
    std::size_t used = 0;
    while (at < size && unit_header(data + at, size - at, used, name, unit, queue_name)) {
        QString plain;
        name_validator_::is_received_plain_name(name.data(), name.size(), plain);
        std::vector<std::uint8_t> out;
        require(exchange_codec::encode_unit_header(out, name, unit.kind, unit.queue_handle,
                                                   unit.size, queue_name),
                "unit header builds");
        // The sizes are compared first, so equal never reads past the header in data.
        require(out.size() == used && std::equal(out.begin(), out.end(), data + at),
                "unit header reads back");
        at += used;
        // Skips the unit's body. The minimum is taken in 64 bits, so a huge declared size cannot
        // be truncated by the cast: 1000 with 40 left moves on by 40 and ends the loop.
        at += static_cast<std::size_t>(std::min<std::uint64_t>(unit.size, size - at));
    }
}

const std::vector<target>& targets()
{
    // find() sees only what has a row here, and the returned pointers stay valid because the table
    // is static.
    static const std::vector<target> all{
        {"handler_message", handler_message}, {"memory_record", memory_record},
        {"fsi_load", fsi_load},               {"archiv_xml", archiv_xml},
        {"stream_frames", stream_frames},     {"exchange", exchange},
    };
    return all;
}

const target* find(const std::string& name)
{
    for (const target& t : targets()) {
        if (name == t.name)
            return &t;
    }
    return nullptr;
}

}  // namespace fuzz_entries_
