#include "exchange/exchange_codec.h"
#include "exchange/seans_exchanger.h"
#include "platform/clock.h"
#include "sessions/seans_keeper.h"
#include "support/inert_queue.h"
#include "support/netns.h"
#include "support/taken_messages.h"

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace seans_exchanger_;
using exchange_codec_::exchange_codec;

namespace {

using bytes = std::vector<std::uint8_t>;

// A queue whose length, modules and growth the test sets.
class fake_queue : public inert_queue {
public:
    explicit fake_queue(QString n) : inert_queue(std::move(n)) {}
    std::size_t input_length() const override { return length; }
    std::uint16_t get_amount() const override { return amount; }
    std::int32_t given_out() const override { return 0; }
    process_as_queue_::exchange_snapshot_record& exchange_look() override { return look; }

    // As if the exchange had last seen the queue at `before` sessions.
    void seen_at(std::size_t before)
    {
        look.tick = 1;
        look.input_length = static_cast<std::uint32_t>(before);
    }

    std::size_t length = 0;
    std::uint16_t amount = 1;
    process_as_queue_::exchange_snapshot_record look;
};

// An archive that takes nothing; its shaping flag is what the tests set.
class inert_keeper : public seans_keeper_::seans_keeper {
public:
    inert_keeper() : seans_keeper(nullptr) {}
};

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d;
}

const std::uint32_t own = ip(10, 1, 0, 1);
const std::uint32_t peer = ip(10, 1, 0, 7);

bytes request_of(const std::string& id, const std::vector<exchange_codec_::request_entry>& entries)
{
    bytes b;
    exchange_codec::begin(b, exchange_codec_::request_signature, id);
    for (const auto& e : entries)
        exchange_codec::add_request_entry(b, e.name, e.count);
    return b;
}

bytes confirmation_of(const std::string& id,
                      const std::vector<exchange_codec_::confirm_entry>& entries)
{
    bytes b;
    exchange_codec::begin(b, exchange_codec_::confirm_signature, id);
    for (const auto& e : entries)
        exchange_codec::add_confirm_entry(b, e.name, e.queue_handle, e.accepted);
    return b;
}

class exchanger_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        messages = std::make_shared<message_keeper_::message_keeper>();
        // Confirmed peers are connected to: nothing leaves a network of the test's own.
        std::string why;
        ASSERT_TRUE(netns::enter_private_network(&why)) << why;
    }

    void TearDown() override
    {
        exchanger.reset();
        if (listener >= 0)
            ::close(listener);
    }

    // Confirmed requests need a connection to the peer: in a network of the test's own the
    // peer's address listens on port 30101 (connections complete in its backlog).
    void listen_as_peer(std::uint32_t at = peer)
    {
        if (at == peer) {
            ASSERT_EQ(std::system("ip addr add 10.1.0.7/32 dev lo 2>/dev/null || "
                                  "ip addr show dev lo | grep -q 10.1.0.7"),
                      0);
        }
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(at);
        a.sin_port = htons(30101);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 64), 0);
    }

    // Texts of a type without the lines of the sending connections.
    std::vector<QString> texts_but_connections(int type)
    {
        std::vector<QString> out;
        for (const QString& t : texts(type))
            if (!t.startsWith(QStringLiteral("Установлено соединение для передачи")) &&
                !t.startsWith(QStringLiteral("Ошибка установления соединения для передачи")) &&
                !t.startsWith(QStringLiteral("Буфер отправки соединения для передачи")))
                out.push_back(t);
        return out;
    }

    std::shared_ptr<fake_queue> add_queue(const QString& name)
    {
        auto q = std::make_shared<fake_queue>(name);
        fakes.push_back(q);
        return q;
    }

    seans_exchanger& make(std::uint16_t maxresiveseans = 300, std::uint16_t periodsend = 10)
    {
        seans_exchanger_options o;
        o.messages = messages;
        o.archive = archive;
        o.queues.assign(fakes.begin(), fakes.end());
        o.rootdir = tmp.path();
        o.periodsend = periodsend;
        o.maxresiveseans = maxresiveseans;
        o.exchange_domain = domain;
        o.networks = [this](std::vector<platform::ipv4_network>& out) {
            out = networks;
            return 0;
        };
        o.remote_senders = false;
        exchanger = std::make_unique<seans_exchanger>(std::move(o));
        EXPECT_TRUE(exchanger->retrieve_udp_destinations());
        taken_messages::take_all(messages);
        return *exchanger;
    }

    std::vector<QString> texts(int type) { return taken_messages::take_texts(messages, type); }

    QTemporaryDir tmp;
    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<seans_keeper_::seans_keeper> archive;
    std::vector<std::shared_ptr<fake_queue>> fakes;
    std::vector<platform::ipv4_network> networks{{own, 0xffffff00u}};
    QString domain = QStringLiteral("домен-1");
    std::unique_ptr<seans_exchanger> exchanger;
    int listener = -1;
};

}  // namespace

TEST_F(exchanger_test, offers_follow_length_growth_and_modules)
{
    struct row {
        const char* what;
        std::size_t length;
        long seen;  // -1: never looked at
        std::uint16_t amount;
        int offered;  // -1: not offered
    };
    const std::vector<row> rows = {
        {"1500 grown", 1500, 1400, 1, 1000},
        {"1500 not grown", 1500, 1500, 1, -1},
        {"1500 shrinking", 1500, 1600, 1, -1},
        {"1500 first look", 1500, -1, 1, -1},
        {"1001 grown by one", 1001, 1000, 2, 1000},
        {"1000 grown", 1000, 10, 1, -1},
        {"3 without modules", 3, -1, 0, 3},
        {"1500 without modules", 1500, 1500, 0, 1000},
        {"empty without modules", 0, -1, 0, -1},
        {"5 with modules", 5, 0, 1, -1},
    };
    for (const row& r : rows) {
        auto q = add_queue(QStringLiteral("очередь %1").arg(fakes.size()));
        q->length = r.length;
        q->amount = r.amount;
        if (r.seen >= 0)
            q->seen_at(std::size_t(r.seen));
    }
    auto& x = make();
    bytes datagram;
    QString text;
    ASSERT_TRUE(x.build_request(datagram, text));
    exchange_codec_::request decoded;
    ASSERT_EQ(exchange_codec::decode_request(datagram.data(), datagram.size(), decoded),
              exchange_codec_::request_check::ok);
    EXPECT_EQ(decoded.exchanger_id, domain.toUtf8().toStdString());
    std::size_t next = 0;
    QString expected_text =
        QStringLiteral("Передан запрос на передачу сеансов (exchanger_id = %1): ").arg(domain);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        if (rows[i].offered < 0)
            continue;
        ASSERT_LT(next, decoded.entries.size());
        EXPECT_EQ(QString::fromStdString(decoded.entries[next].name), fakes[i]->name());
        EXPECT_EQ(decoded.entries[next].count, rows[i].offered);
        if (next != 0)
            expected_text += QStringLiteral(", ");
        expected_text += QStringLiteral("%1: %2 сеансов").arg(fakes[i]->name()).arg(rows[i].offered);
        ++next;
    }
    EXPECT_EQ(next, decoded.entries.size());
    EXPECT_EQ(text, expected_text);
    // Every queue was looked at: its snapshot holds the length now.
    for (const auto& q : fakes)
        EXPECT_EQ(q->look.input_length.load(), q->length);

    // Nothing grew since that look: only the queues without modules are offered again.
    ASSERT_TRUE(x.build_request(datagram, text));
    exchange_codec::decode_request(datagram.data(), datagram.size(), decoded);
    EXPECT_EQ(decoded.entries.size(), 2u);
}

TEST_F(exchanger_test, nothing_to_offer_builds_no_request)
{
    add_queue(QStringLiteral("q"))->length = 0;
    bytes datagram;
    QString text;
    EXPECT_FALSE(make().build_request(datagram, text));
    EXPECT_TRUE(datagram.empty());
}

TEST_F(exchanger_test, requests_are_accepted_or_refused_by_the_rules)
{
    archive = std::make_shared<inert_keeper>();
    struct row {
        const char* what;
        std::uint16_t count;
        std::size_t length;
        long grown;
        std::uint16_t amount;
        std::uint16_t maxresiveseans;
        bool shaping;
        int accepted;         // -1: refused
        const char* refusal;  // the text right behind the entry
    };
    const std::vector<row> rows = {
        {"500 offered, 300 at most", 500, 10, 0, 1, 300, false, 300, ""},
        {"fewer than the limit", 20, 10, 0, 1, 300, false, 20, ""},
        {"1000 waiting, not grown", 5, 1000, 0, 1, 300, false, 5, ""},
        {"1001 waiting", 5, 1001, 0, 1, 300, false, -1,
         ". Отказ в приеме. В локальной очереди более 1000 сеансов"},
        {"grown by the limit", 5, 400, 300, 1, 300, false, 5, ""},
        {"grown beyond the limit", 5, 400, 301, 1, 300, false, -1,
         ". Отказ в приеме. Локальная очередь увеличивается"},
        {"shrinking", 5, 100, -200, 1, 300, false, 5, ""},
        {"no modules", 5, 0, 0, 0, 300, false, -1,
         ". Отказ в приеме. Нет запущенных модулей обработки"},
        {"input shaping", 5, 0, 0, 1, 300, true, -1,
         ". Отказ в приеме. Включен режим шейпинга сеансов на входе менеджера"},
        {"maxresiveseans 1", 9, 0, 0, 1, 1, false, 1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fakes.clear();
        auto q = add_queue(QStringLiteral("приём"));
        q->length = r.length;
        q->amount = r.amount;
        q->seen_at(std::size_t(long(r.length) - r.grown));
        archive->shaping = r.shaping ? 1 : 0;
        auto& x = make(r.maxresiveseans);
        const bytes request = request_of(domain.toUtf8().toStdString(), {{"приём", r.count}});
        const request_answer answer = x.answer_request(request.data(), request.size(), peer);
        const QString head =
            QStringLiteral("Получен запрос на передачу сеансов. Адрес удаленного менеджера: "
                           "10.1.0.7. Очередь: приём, число сеансов: %1")
                .arg(r.count);
        const std::vector<QString> details = texts(mt_detail);
        ASSERT_EQ(details.size(), 1u);
        EXPECT_EQ(details[0], head + QString::fromUtf8(r.refusal));
        if (r.accepted < 0) {
            EXPECT_TRUE(answer.datagram.empty());
            continue;
        }
        exchange_codec_::confirmation c;
        ASSERT_TRUE(exchange_codec::decode_confirmation(answer.datagram.data(),
                                                        answer.datagram.size(), c));
        EXPECT_EQ(c.exchanger_id, domain.toUtf8().toStdString());
        ASSERT_EQ(c.entries.size(), 1u);
        EXPECT_EQ(c.entries[0].name, "приём");
        EXPECT_EQ(c.entries[0].accepted, r.accepted);
        EXPECT_EQ(x.queue_for_handle(c.entries[0].queue_handle), fakes[0].get());
        EXPECT_EQ(answer.text,
                  QStringLiteral("Подтверждение запроса на передачу сеансов (exchanger_id = "
                                 "%1): приём: %2 сеансов")
                      .arg(domain)
                      .arg(r.accepted));
    }
}

TEST_F(exchanger_test, rejected_requests_get_no_answer)
{
    add_queue(QStringLiteral("a"))->amount = 1;
    add_queue(QStringLiteral("b"))->amount = 1;
    auto& x = make();
    const std::string id = domain.toUtf8().toStdString();
    struct row {
        const char* what;
        bytes datagram;
        std::uint32_t source;
        int type;  // of the one message; -1: silence
        QString text;
    };
    bytes confirm_like = request_of(id, {{"a", 1}});
    confirm_like[0] = confirm_like[1] = 0xBB;
    const QString from = QStringLiteral("Адрес удаленного менеджера: 10.1.0.7");
    const std::vector<row> rows = {
        {"own request", request_of(id, {{"a", 1}}), own, -1, {}},
        {"outside the local networks", request_of(id, {{"a", 1}}), ip(10, 1, 1, 7), -1, {}},
        {"other domain", request_of("другой", {{"a", 1}}), peer, mt_warning,
         QStringLiteral("Отклонен запрос на передачу сеансов с неизвестных значением "
                        "exchanger_id: другой. ") + from},
        {"confirmation signature", confirm_like, peer, mt_warning,
         QStringLiteral("Отклонен некорректный запрос на передачу сеансов (некорректная "
                        "сигнатура). ") + from},
        {"six bytes", bytes{0xAA, 0xAA, 1, 0, 'x', 0}, peer, mt_warning,
         QStringLiteral("Отклонен некорректный запрос на передачу сеансов (некорректный "
                        "размер). ") + from},
        {"unknown queue", request_of(id, {{"нет", 4}}), peer, mt_detail,
         QStringLiteral("Очередь нет в конвейере отсутствует")},
        {"all counts 0", request_of(id, {{"a", 0}, {"b", 0}}), peer, mt_detail,
         QStringLiteral("Очередь b в конвейере отсутствует")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const request_answer answer = x.answer_request(r.datagram.data(), r.datagram.size(),
                                                       r.source);
        EXPECT_TRUE(answer.datagram.empty());
        const auto all = taken_messages::take_all(messages);
        if (r.type < 0) {
            EXPECT_TRUE(all.empty());
            continue;
        }
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().first, r.type);
        EXPECT_EQ(all.back().second, r.text);
    }
}

TEST_F(exchanger_test, a_request_cut_short_is_answered_for_its_whole_entries)
{
    add_queue(QStringLiteral("a"))->amount = 1;
    add_queue(QStringLiteral("b"))->amount = 1;
    auto& x = make();
    bytes request = request_of(domain.toUtf8().toStdString(), {{"a", 4}, {"b", 6}});
    request.pop_back();
    const request_answer answer = x.answer_request(request.data(), request.size(), peer);
    exchange_codec_::confirmation c;
    ASSERT_TRUE(exchange_codec::decode_confirmation(answer.datagram.data(), answer.datagram.size(),
                                                    c));
    ASSERT_EQ(c.entries.size(), 1u);
    EXPECT_EQ(c.entries[0].name, "a");
}

TEST_F(exchanger_test, handles_name_this_run_s_queues_only)
{
    add_queue(QStringLiteral("a"));
    add_queue(QStringLiteral("b"));
    auto& x = make();
    EXPECT_EQ(x.queue_for_handle(x.queue_handle(0)), fakes[0].get());
    EXPECT_EQ(x.queue_for_handle(x.queue_handle(1)), fakes[1].get());
    EXPECT_NE(x.queue_handle(0), x.queue_handle(1));
    EXPECT_EQ(x.queue_for_handle(x.queue_handle(2)), nullptr);
    EXPECT_EQ(x.queue_for_handle(x.queue_handle(0) & 0xffffffffu), nullptr);
    EXPECT_EQ(x.queue_for_handle(x.queue_handle(0) ^ (1ull << 40)), nullptr);
    EXPECT_EQ(x.queue_for_handle(x.queue_handle(0) - 1), nullptr);
    EXPECT_EQ(x.queue_for_handle(0), nullptr);
}

TEST_F(exchanger_test, confirmations_take_what_this_cycle_offered)
{
    auto a = add_queue(QStringLiteral("a"));
    a->length = 5;
    a->amount = 0;
    auto b = add_queue(QStringLiteral("b"));
    b->length = 1500;
    b->seen_at(1000);
    auto c = add_queue(QStringLiteral("c"));  // not offered
    c->length = 7;
    listen_as_peer();
    auto& x = make();
    bytes request;
    QString text;
    ASSERT_TRUE(x.build_request(request, text));
    const std::string id = domain.toUtf8().toStdString();
    const bytes first = confirmation_of(id, {{"c", 11, 5},
                                             {"a", 12, 9},     // more than offered: 5
                                             {"a", 13, 1},     // a second time: skipped
                                             {"b", 14, 0},     // none accepted: skipped
                                             {"нет", 15, 3},   // unknown
                                             {"b", 16, 300}});
    x.take_confirmation(first.data(), first.size(), peer);
    auto remotes = x.remote_managers();
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0]->remote_address(), peer);
    EXPECT_EQ(remotes[0]->pending_requests(), 2u);
    auto r = remotes[0]->take_request();
    EXPECT_EQ(r->q_.get(), a.get());
    EXPECT_EQ(r->count, 5);
    EXPECT_EQ(r->queue_handle, 12u);
    r = remotes[0]->take_request();
    EXPECT_EQ(r->q_.get(), b.get());
    EXPECT_EQ(r->count, 300);
    EXPECT_EQ(r->queue_handle, 16u);
    const std::vector<QString> details = texts_but_connections(mt_detail);
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(details[0], QStringLiteral("Принято подтверждение запроса на передачу сеансов. Адрес "
                                         "удаленного менеджера: 10.1.0.7"));
    EXPECT_EQ(details[1], QStringLiteral("Начало обработки запроса на передачу сеансов. Очередь: "
                                         "a, число сеансов: 5"));

    // The same peer once more: one object; a's offer is used up, b has 700 left.
    const bytes second = confirmation_of(id, {{"a", 12, 5}, {"b", 16, 900}});
    x.take_confirmation(second.data(), second.size(), peer);
    remotes = x.remote_managers();
    ASSERT_EQ(remotes.size(), 1u);
    ASSERT_EQ(remotes[0]->pending_requests(), 1u);
    EXPECT_EQ(remotes[0]->take_request()->count, 700);

    // A new cycle offers afresh.
    ASSERT_TRUE(x.build_request(request, text));
    x.take_confirmation(second.data(), second.size(), peer);
    EXPECT_EQ(remotes[0]->pending_requests(), 1u);  // b did not grow: a alone is offered
    EXPECT_EQ(remotes[0]->take_request()->q_.get(), a.get());
}

TEST_F(exchanger_test, confirmations_from_strangers_are_ignored)
{
    auto a = add_queue(QStringLiteral("a"));
    a->length = 5;
    a->amount = 0;
    listen_as_peer();
    auto& x = make();
    bytes request;
    QString text;
    ASSERT_TRUE(x.build_request(request, text));
    const bytes valid = confirmation_of(domain.toUtf8().toStdString(), {{"a", 1, 1}});

    x.take_confirmation(valid.data(), valid.size(), ip(10, 1, 1, 7));
    EXPECT_TRUE(x.remote_managers().empty());
    EXPECT_TRUE(taken_messages::take_all(messages).empty());

    const bytes foreign = confirmation_of("чужой", {{"a", 1, 1}});
    x.take_confirmation(foreign.data(), foreign.size(), peer);
    EXPECT_TRUE(x.remote_managers().empty());
    EXPECT_EQ(texts(mt_warning),
              std::vector<QString>{QStringLiteral(
                  "Отклонено подтверждение запроса на передачу сеансов с неизвестных значением "
                  "exchanger_id: чужой. Адрес удаленного менеджера: 10.1.0.7")});

    bytes cut = valid;
    cut.pop_back();
    x.take_confirmation(cut.data(), cut.size(), peer);
    ASSERT_EQ(x.remote_managers().size(), 1u);
    EXPECT_EQ(x.remote_managers()[0]->pending_requests(), 0u);
}

TEST_F(exchanger_test, at_most_32_peers)
{
    networks = {{own, 0xffff0000u}};
    auto a = add_queue(QStringLiteral("a"));
    a->length = 1000;
    a->amount = 0;
    auto& x = make();
    bytes request;
    QString text;
    ASSERT_TRUE(x.build_request(request, text));
    const bytes valid = confirmation_of(domain.toUtf8().toStdString(), {{"a", 1, 1}});
    for (std::uint32_t i = 0; i < 33; ++i)
        x.take_confirmation(valid.data(), valid.size(), ip(10, 1, 2, std::uint8_t(i + 1)));
    EXPECT_EQ(x.remote_managers().size(), peer_limit);
    EXPECT_EQ(texts_but_connections(mt_warning),
              std::vector<QString>{QStringLiteral(
                  "Отклонено подтверждение запроса на передачу сеансов: достигнуто наибольшее "
                  "число удаленных менеджеров (32). Адрес удаленного менеджера: 10.1.2.33")});

    // The listening side confirms to 32 addresses at most.
    const bytes offer = request_of(domain.toUtf8().toStdString(), {{"a", 1}});
    a->amount = 1;
    a->length = 0;
    for (std::uint32_t i = 0; i < 33; ++i) {
        const auto answer = x.answer_request(offer.data(), offer.size(),
                                             ip(10, 1, 3, std::uint8_t(i + 1)));
        EXPECT_EQ(answer.datagram.empty(), i == 32) << i;
    }
    const auto again = x.answer_request(offer.data(), offer.size(), ip(10, 1, 3, 1));
    EXPECT_FALSE(again.datagram.empty());
}

TEST_F(exchanger_test, the_refresh_period_and_exchange_dir)
{
    auto& x = make(300, 10);
    EXPECT_EQ(x.refresh_period_ms(), 50000u);
    EXPECT_EQ(x.exchange_dir(), tmp.path() + QStringLiteral("/Temp/ExchangeDir/"));
    EXPECT_TRUE(QFileInfo(x.exchange_dir()).isDir());
    exchanger.reset();
    EXPECT_EQ(make(300, 61).refresh_period_ms(), 300000u);
}

TEST_F(exchanger_test, local_networks_are_read_once_per_period)
{
    int calls = 0;
    int result = 0;
    seans_exchanger_options o;
    o.messages = messages;
    o.rootdir = tmp.path();
    o.exchange_domain = QStringLiteral("x");
    o.networks = [&](std::vector<platform::ipv4_network>& out) {
        ++calls;
        out.clear();
        if (result == 0)
            out = networks;
        return result;
    };
    result = 97;
    seans_exchanger x(std::move(o));
    EXPECT_FALSE(x.retrieve_udp_destinations());
    EXPECT_EQ(calls, 1);
    const auto warnings = texts(mt_warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].startsWith(
        QStringLiteral("Невозможно провести обмен сеансами между менеджерами данных. Причина: "
                       "ошибка вызова функции GetAdaptersInfo. Код ошибки: 97, описание ошибки: ")));
    result = 0;
    EXPECT_TRUE(x.retrieve_udp_destinations());  // within the period: tables kept
    EXPECT_EQ(calls, 1);
}

TEST_F(exchanger_test, the_default_domain_is_warned_of)
{
    domain = QStringLiteral("0");
    seans_exchanger_options o;
    o.messages = messages;
    o.rootdir = tmp.path();
    o.exchange_domain = domain;
    seans_exchanger x(std::move(o));
    const auto warnings = texts(mt_warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("('0')")));
}

// ---- the offering thread on real sockets ----

namespace {

int udp_socket(std::uint32_t address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_to(int fd, const bytes& b, std::uint32_t address, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000)
{
    const std::uint64_t end = platform::tick_ms() + std::uint64_t(timeout_ms);
    while (!done()) {
        if (platform::tick_ms() > end)
            return false;
        platform::sleep_ms(10);
    }
    return true;
}

}  // namespace

TEST_F(exchanger_test, a_short_datagram_does_not_jam_the_offering_socket)
{
    std::string why;
    ASSERT_TRUE(netns::enter_private_network(&why)) << why;
    networks = {{ip(127, 0, 0, 1), 0xff000000u}};
    auto a = add_queue(QStringLiteral("удалённая"));
    a->length = 4;
    a->amount = 0;
    const int udp_listener = udp_socket(INADDR_ANY, exchange_get_port);
    ASSERT_GE(udp_listener, 0);
    const int replier = udp_socket(ip(127, 0, 0, 2), 0);
    ASSERT_GE(replier, 0);
    listen_as_peer(ip(127, 0, 0, 2));
    auto& x = make(300, 1);
    ASSERT_TRUE(x.start_exchange_send());

    std::uint8_t buffer[65536];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(udp_listener, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GT(n, 0);
    exchange_codec_::request r;
    ASSERT_EQ(exchange_codec::decode_request(buffer, std::size_t(n), r),
              exchange_codec_::request_check::ok);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].count, 4);
    EXPECT_EQ(ntohs(from.sin_port), exchange_send_port);

    send_to(replier, bytes{1, 2, 3}, ip(127, 0, 0, 1), exchange_send_port);
    send_to(replier, confirmation_of(domain.toUtf8().toStdString(), {{"удалённая", 77, 2}}),
            ip(127, 0, 0, 1), exchange_send_port);
    ASSERT_TRUE(wait_until([&] {
        const auto remotes = x.remote_managers();
        return !remotes.empty() && remotes[0]->pending_requests() == 1;
    }));
    const auto request = x.remote_managers()[0]->take_request();
    EXPECT_EQ(request->count, 2);
    EXPECT_EQ(request->queue_handle, 77u);
    EXPECT_EQ(x.remote_managers()[0]->remote_address(), ip(127, 0, 0, 2));
    x.stop_exchange_send();
    EXPECT_TRUE(x.remote_managers().empty());
    ::close(udp_listener);
    ::close(replier);
}
