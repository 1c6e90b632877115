/*
 * Negotiates over UDP which sessions move between managers on the local network. One thread
 * broadcasts offers for queues that are overloaded or unserved, waits briefly, and turns each
 * accepted confirmation into a request on that peer's connection object, within the counts it
 * offered. The other thread listens for peers' offers, tests the local queues and sends back the
 * counts it will take. The two directions meet in the per-queue look: growth_check reads and
 * replaces it for both, so growth means change since the last look by either side. Stop flags end
 * the loops, and the peer tables have their own locks.
 */
#include "exchange/exchange_codec.h"
#include "exchange/seans_exchanger.h"

#include "platform/clock.h"
#include "sessions/seans_keeper.h"

#include <algorithm>

namespace seans_exchanger_ {

namespace asio = boost::asio;
using asio::ip::udp;
using exchange_codec_::exchange_codec;

namespace {

// Longest single nap while there is nothing to offer. A full period is slept in such steps so that
// the stop flag is looked at between them.
constexpr std::uint64_t idle_step_ms = 300;
constexpr std::uint64_t retry_pause_ms = 100;
// Time left for peers to answer between sending the offer and the first read. Confirmations
// arriving meanwhile wait in the socket's receive buffer.
constexpr std::uint64_t confirm_wait_ms = 400;
constexpr std::uint64_t listen_poll_ms = 100;
constexpr std::uint64_t listen_retry_ms = 200;
constexpr int drain_limit = 256;  // datagrams read in one attempt

// The number is in host byte order, which is what address_v4 takes here and what to_uint() gives
// where datagrams are received, so no byte swapping belongs between them.
QString address_text(std::uint32_t address)
{
    return QString::fromStdString(asio::ip::address_v4(address).to_string());
}

QString utf8(const std::string& bytes)
{
    // The length is passed explicitly, so the text does not depend on a terminating zero.
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
}

QString what_text(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

// ---- shared rules ----

std::int64_t seans_exchanger::growth_check(process_as_queue_::process_as_queue_basic& q,
                                           std::size_t& length)
{
    // A zero tick means that no look was taken yet, so growth is reported as 0 and not as the
    // whole queue length. Otherwise both lengths are widened to signed first, because a shrinking
    // queue must give a negative number: 120 before and 90 now gives -30, not a huge unsigned
    // value.
    auto& look = q.exchange_look();
    length = q.input_length();
    const std::int64_t growth =
        look.tick.load() == 0 ? 0
                              : std::int64_t(length) - std::int64_t(look.input_length.load());
    // Must follow the subtraction, since it overwrites the old length. Calling growth_check twice
    // in a row therefore measures two separate intervals.
    snapshot_look(q);
    return growth;
}

void seans_exchanger::snapshot_look(process_as_queue_::process_as_queue_basic& q)
{
    auto& look = q.exchange_look();
    // The queue length is read again here, so the stored baseline may differ slightly from the
    // length growth_check hands to its caller if sessions arrive in between.
    look.input_length = static_cast<std::uint32_t>(q.input_length());
    look.given_out = q.given_out();
    look.tick = platform::tick_ms();
}

std::int64_t seans_exchanger::queue_named(const std::string& name) const
{
    // Names are compared as exact UTF-8 bytes, so case matters. The first match wins if two queues
    // share a name, and -1 means no such queue; callers must test for it before casting the result
    // to an index.
    for (std::size_t i = 0; i < queues.size(); ++i) {
        const QByteArray own = queues[i]->name().toUtf8();
        if (own.size() == static_cast<int>(name.size()) &&
            std::equal(name.begin(), name.end(), own.constData()))
            return static_cast<std::int64_t>(i);
    }
    return -1;
}

// ---- offering side ----

bool seans_exchanger::build_request(std::vector<std::uint8_t>& datagram, QString& text)
{
    datagram.clear();
    text.clear();
    // The allowance belongs to one offer. Clearing it here means a late confirmation of an earlier
    // offer is measured against the new counts, and a queue that is no longer offered gives
    // nothing away.
    offered.clear();
    for (std::size_t i = 0; i < queues.size(); ++i) {
        auto& q = *queues[i];
        std::size_t n = 0;
        // Called for each queue, offered or not, so the baseline also moves on for those skipped
        // below.
        const std::int64_t g = growth_check(q, n);
        // A long queue alone is not enough: it must also have grown since the last look. A long
        // but shrinking queue stays local, and so does one seen for the first time, whose growth
        // is 0.
        const bool overloaded = n > offer_limit && g > 0;
        // With no processing modules running nothing will empty the queue, so even one waiting
        // session is offered, whatever the growth.
        const bool unserved = n > 0 && q.get_amount() == 0;
        if (!overloaded && !unserved)
            continue;
        // The count travels as 16 bits, so offer_limit has to fit in that range. The cap also
        // bounds what all peers together can take from this queue in one cycle.
        const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(n, offer_limit));
        const bool first = datagram.empty();
        if (first && !exchange_codec::begin(datagram, exchange_codec_::request_signature,
                                            exchanger_id))
            return false;
        // If the first entry does not fit, the header written by begin is removed again. Otherwise
        // the final empty() test would take a bare header for a real offer, and the next queue
        // would not be treated as first.
        if (!exchange_codec::add_request_entry(datagram, q.name().toUtf8().toStdString(), count)) {
            if (first)
                datagram.clear();
            continue;
        }
        if (first)
            text = tr("Передан запрос на передачу сеансов (exchanger_id = %1): ")
                       .arg(exchange_domain);
        else
            text += QStringLiteral(", ");
        text += tr("%1: %2 сеансов").arg(q.name()).arg(count);
        offered[i] = count;
    }
    return !datagram.empty();
}

remote_md_connection_::remote_md_connection_ptr seans_exchanger::remote_for(std::uint32_t address)
{
    // Held from the search to the push_back, so two callers cannot both miss an address and create
    // two connections for it. Known peers are looked up before the limit is tested, so they keep
    // working when the list is full; a new address then gets a null pointer.
    std::lock_guard<std::mutex> guard(remotes_lock);
    for (const auto& r : remote_list)
        if (r->remote_address() == address)
            return r;
    if (remote_list.size() >= peer_limit) {
        log(mt_warning, tr("Отклонено подтверждение запроса на передачу сеансов: достигнуто "
                           "наибольшее число удаленных менеджеров (%1). Адрес удаленного "
                           "менеджера: %2")
                            .arg(peer_limit)
                            .arg(address_text(address)));
        return nullptr;
    }
    remote_md_connection_::remote_md_connection_options o;
    o.messages = messages;
    o.archive = archive;
    o.queues = queues;
    o.special_outputs = special_outputs;
    o.remote_address = address;
    o.countconnections = countconnections;
    o.periodsend = periodsend;
    o.senders = remote_senders;
    auto r = std::make_shared<remote_md_connection_::remote_md_connection>(std::move(o));
    remote_list.push_back(r);
    return r;
}

void seans_exchanger::take_confirmation(const std::uint8_t* data, std::size_t len,
                                        std::uint32_t source)
{
    // The cheap tests come first. No connection object is created until the sender is on a local
    // network, the datagram decodes and its exchanger_id equals ours, so stray traffic does not
    // use up places under peer_limit.
    if (!from_local_network(source))
        return;
    exchange_codec_::confirmation c;
    if (!exchange_codec::decode_confirmation(data, len, c))
        return;
    if (c.exchanger_id != exchanger_id) {
        log(mt_warning, tr("Отклонено подтверждение запроса на передачу сеансов с неизвестных "
                           "значением exchanger_id: %1. Адрес удаленного менеджера: %2")
                            .arg(utf8(c.exchanger_id))
                            .arg(address_text(source)));
        return;
    }
    const auto remote = remote_for(source);
    if (!remote)
        return;
    log(mt_detail, tr("Принято подтверждение запроса на передачу сеансов. Адрес удаленного "
                      "менеджера: %1")
                       .arg(address_text(source)));
    // Queues already served from this datagram. A queue repeated within one confirmation counts
    // once, while another peer's confirmation can still draw on what is left.
    std::set<std::size_t> taken;
    for (const auto& e : c.entries) {
        if (e.accepted == 0)
            continue;
        const std::int64_t found = queue_named(e.name);
        if (found < 0)
            continue;
        const auto index = static_cast<std::size_t>(found);
        // Only what this cycle offered, once per confirmation.
        const auto left = offered.find(index);
        if (left == offered.end() || left->second == 0 || !taken.insert(index).second)
            continue;
        // Several peers may answer the same broadcast, and together they must not get more than
        // was offered. With 500 offered, a first peer accepting 300 gets 300 and leaves 200; a
        // second accepting 300 gets 200; a third finds 0 and is skipped above.
        const auto count = static_cast<std::uint16_t>(std::min<std::uint32_t>(e.accepted,
                                                                              left->second));
        left->second -= count;
        remote->add_request(std::make_shared<remote_md_connection_::queue_for_exchange>(
            queues[index], count, e.queue_handle));
        log(mt_detail, tr("Начало обработки запроса на передачу сеансов. Очередь: %1, число "
                          "сеансов: %2")
                           .arg(queues[index]->name())
                           .arg(count));
    }
}

void seans_exchanger::send_udp_thread()
{
    std::vector<std::uint8_t> datagram;
    datagram.reserve(exchange_codec_::datagram_buffer);
    while (!sending_stopped) {
        try {
            // Exceptions are caught around a single cycle, so a failed one is logged and the
            // thread goes on with a fresh offer instead of ending.
            offer_cycle(datagram);
        } catch (const std::exception& e) {
            log(mt_warning, tr("Исключение в потоке отправки сеансов удаленному менеджеру. "
                               "Описание: %1")
                                .arg(what_text(e)));
        } catch (...) {
            log(mt_warning,
                tr("Неизвестное исключение в потоке отправки сеансов удаленному менеджеру"));
        }
    }
    log(mt_detail, tr("Завершение потока send_udp_thread"));
}

void seans_exchanger::offer_cycle(std::vector<std::uint8_t>& datagram)
{
    const std::uint64_t start = platform::tick_ms();
    QString text;
    if (!build_request(datagram, text)) {
        // periodsend is in seconds. The wait is counted from the start of the cycle, so time spent
        // looking at the queues is part of the period. With periodsend 1 and an instant look the
        // naps are 300, 300, 300 and 100 ms.
        const std::uint64_t period = std::uint64_t(periodsend) * 1000;
        while (!sending_stopped) {
            const std::uint64_t passed = platform::tick_ms() - start;
            if (passed >= period)
                break;
            wait_sending(std::min(idle_step_ms, period - passed));
        }
        return;
    }
    std::vector<udp::endpoint> own;
    std::vector<udp::endpoint> broadcast;
    // Both lists run in parallel: own[i] is the local address that belongs to broadcast[i], and
    // the error message below relies on this. With no address to send to, the cycle ends after a
    // short pause and the next one builds the offer anew.
    if (retrieve_udp_destinations())
        broadcast = broadcast_table(own);
    if (broadcast.empty()) {
        wait_sending(retry_pause_ms);
        return;
    }
    text += tr(". Адреса рассылки: ");
    bool last_sent = false;
    for (std::size_t i = 0; i < broadcast.size(); ++i) {
        boost::system::error_code error;
        offering_socket->send_to(asio::buffer(datagram), broadcast[i], 0, error);
        last_sent = !error;
        if (error)
            log(mt_warning, tr("Ошибка при передаче запроса на передачу сеансов. Адрес локального "
                               "менеджера: %1, адрес удаленного менеджера: %2. Код ошибки: %3, "
                               "описание: %4")
                                .arg(QString::fromStdString(own[i].address().to_string()))
                                .arg(QString::fromStdString(broadcast[i].address().to_string()))
                                .arg(error.value())
                                .arg(error_text(error.value())));
        if (i != 0)
            text += QStringLiteral(", ");
        text += QString::fromStdString(broadcast[i].address().to_string());
    }
    if (sending_stopped)
        return;
    if (last_sent)
        log(mt_detail, text);
    // A false result ends the cycle before any confirmation is read.
    if (!wait_sending(confirm_wait_ms))
        return;
    read_confirmations(broadcast);
}

void seans_exchanger::read_confirmations(const std::vector<udp::endpoint>& broadcast)
{
    std::vector<std::uint8_t> buffer(exchange_codec_::datagram_buffer);
    // Bounds the reading so that a steady stream of datagrams cannot hold the thread here. With
    // periodsend 3 and two networks there are 6 passes of 2 attempts, at most 12 x 256 = 3072
    // datagrams.
    const int passes = int(periodsend) * 2;
    for (int pass = 0; pass < passes; ++pass) {
        // One socket serves all networks, so the loop variable does not select what is read; it
        // only names an address in the error message.
        for (const auto& network : broadcast) {
            for (int k = 0; k < drain_limit && !sending_stopped; ++k) {
                udp::endpoint from;
                boost::system::error_code error;
                const std::size_t n =
                    offering_socket->receive_from(asio::buffer(buffer), from, 0, error);
                // The normal end of an attempt: nothing is waiting now. It is tested before the
                // general error branch so that an empty socket is not logged as a failure.
                if (error == asio::error::would_block)
                    break;
                if (error) {
                    log(mt_warning, tr("Ошибка при приеме подтверждения запроса на передачу "
                                       "сеансов. Адрес удаленного менеджера: %1. Код ошибки: %2, "
                                       "описание: %3")
                                        .arg(QString::fromStdString(network.address().to_string()))
                                        .arg(error.value())
                                        .arg(error_text(error.value())));
                    break;
                }
                // Short ones are dropped without a word, so they jam nothing.
                if (n < exchange_codec_::confirm_min || !from.address().is_v4())
                    continue;
                take_confirmation(buffer.data(), n, from.address().to_v4().to_uint());
            }
            if (sending_stopped)
                return;
        }
    }
}

// ---- listening side ----

request_answer seans_exchanger::answer_request(const std::uint8_t* data, std::size_t len,
                                               std::uint32_t source)
{
    request_answer answer;
    // A broadcast also reaches its sender, so our own offers are dropped here without a log entry.
    // An empty datagram in the returned answer means that nothing is sent.
    if (is_own_address(source) || !from_local_network(source))
        return answer;
    const QString from = address_text(source);
    exchange_codec_::request r;
    switch (exchange_codec::decode_request(data, len, r)) {
    case exchange_codec_::request_check::bad_signature:
        log(mt_warning, tr("Отклонен некорректный запрос на передачу сеансов (некорректная "
                           "сигнатура). Адрес удаленного менеджера: %1")
                            .arg(from));
        return answer;
    case exchange_codec_::request_check::bad_size:
        log(mt_warning, tr("Отклонен некорректный запрос на передачу сеансов (некорректный "
                           "размер). Адрес удаленного менеджера: %1")
                            .arg(from));
        return answer;
    case exchange_codec_::request_check::ok:
        break;
    }
    if (r.exchanger_id != exchanger_id) {
        log(mt_warning, tr("Отклонен запрос на передачу сеансов с неизвестных значением "
                           "exchanger_id: %1. Адрес удаленного менеджера: %2")
                            .arg(utf8(r.exchanger_id))
                            .arg(from));
        return answer;
    }
    QString text =
        tr("Получен запрос на передачу сеансов. Адрес удаленного менеджера: %1. ").arg(from);
    // Separates "we have none of these queues" from "we have one but refuse it". Each ends without
    // a reply, but they are logged differently.
    bool named_local = false;
    const bool shaping = archive && archive->shaping.load() != 0;
    std::vector<std::uint8_t>& out = answer.datagram;
    for (const auto& e : r.entries) {
        text += tr("Очередь: %1, число сеансов: %2").arg(utf8(e.name)).arg(e.count);
        if (e.count == 0)
            continue;
        const std::int64_t found = queue_named(e.name);
        if (found < 0)
            continue;
        named_local = true;
        auto& q = *queues[static_cast<std::size_t>(found)];
        // The promise is the smaller of the offer and the local limit: with maxresiveseans 50, an
        // offer of 200 is confirmed as 50 and an offer of 20 as 20.
        const auto accepted = std::min<std::uint16_t>(e.count, maxresiveseans);
        std::size_t n = 0;
        // Done before the refusal tests, so a refused queue gets a new baseline too and the next
        // request is judged by recent growth.
        const std::int64_t g = growth_check(q, n);
        if (n > offer_limit) {
            text += tr(". Отказ в приеме. В локальной очереди более 1000 сеансов");
        } else if (g > std::int64_t(maxresiveseans)) {
            text += tr(". Отказ в приеме. Локальная очередь увеличивается");
        } else if (q.get_amount() == 0) {
            text += tr(". Отказ в приеме. Нет запущенных модулей обработки");
        } else if (shaping) {
            text += tr(". Отказ в приеме. Включен режим шейпинга сеансов на входе менеджера");
        } else {
            const bool first = out.empty();
            if (first &&
                !exchange_codec::begin(out, exchange_codec_::confirm_signature, exchanger_id))
                continue;
            if (!exchange_codec::add_confirm_entry(out, e.name,
                                                   queue_handle(static_cast<std::size_t>(found)),
                                                   accepted)) {
                // As in build_request, a header without entries must not remain, or the non-empty
                // datagram would be sent as a confirmation.
                if (first)
                    out.clear();
                continue;
            }
            if (first)
                answer.text =
                    tr("Подтверждение запроса на передачу сеансов (exchanger_id = %1): ")
                        .arg(exchange_domain);
            else
                answer.text += QStringLiteral(", ");
            answer.text += tr("%1: %2 сеансов").arg(utf8(e.name)).arg(accepted);
        }
    }
    log(mt_detail, text);
    if (!named_local) {
        if (!r.entries.empty())
            log(mt_detail,
                tr("Очередь %1 в конвейере отсутствует").arg(utf8(r.entries.back().name)));
        answer.datagram.clear();
        return answer;
    }
    // Checked only when there is something to confirm, so a peer that was refused on all queues
    // takes no place in the table. The address is recorded before listen_loop sends the reply, so
    // peer_confirmed already answers true by the time the peer can react.
    if (!out.empty() && !note_confirmed_peer(source)) {
        log(mt_warning, tr("Отклонен запрос на передачу сеансов: достигнуто наибольшее число "
                           "удаленных менеджеров (%1). Адрес удаленного менеджера: %2")
                            .arg(peer_limit)
                            .arg(from));
        answer.datagram.clear();
        answer.text.clear();
    }
    return answer;
}

bool seans_exchanger::note_confirmed_peer(std::uint32_t address)
{
    // The membership test comes before the limit, so a full table still accepts peers it already
    // holds. Test and insert share one lock, which keeps the size within peer_limit.
    std::lock_guard<std::mutex> guard(peers_lock);
    if (confirmed_peers.count(address))
        return true;
    if (confirmed_peers.size() >= peer_limit)
        return false;
    confirmed_peers.insert(address);
    return true;
}

bool seans_exchanger::peer_confirmed(std::uint32_t address) const
{
    std::lock_guard<std::mutex> guard(peers_lock);
    return confirmed_peers.count(address) != 0;
}

void seans_exchanger::recv_udp_thread()
{
    std::vector<std::uint8_t> buffer(exchange_codec_::datagram_buffer);
    while (!receiving_stopped) {
        try {
            // Gives each queue a baseline before the first request is judged. It runs again after
            // an exception, so growth is then counted from the restart.
            for (const auto& q : queues)
                snapshot_look(*q);
            // Without known local networks answer_request would drop each datagram, so listening
            // starts once at least one network has been found.
            while (!receiving_stopped) {
                if (retrieve_udp_destinations() && from_any_network())
                    break;
                platform::sleep_ms(listen_retry_ms);
            }
            listen_loop(buffer);
        } catch (const std::exception& e) {
            log(mt_warning, tr("Исключение в потоке приема сеансов от удаленных менеджеров. "
                               "Описание: %1")
                                .arg(what_text(e)));
        } catch (...) {
            log(mt_warning,
                tr("Неизвестное исключение в потоке приема сеансов от удаленных менеджеров"));
        }
    }
}

bool seans_exchanger::from_any_network() const
{
    std::lock_guard<std::mutex> guard(destinations_lock);
    return !local_networks.empty();
}

void seans_exchanger::listen_loop(std::vector<std::uint8_t>& buffer)
{
    while (!receiving_stopped) {
        // The upkeep runs before each receive, on this same thread. When the socket is idle that
        // is about every listen_poll_ms; under load it is once per datagram, so slow work here
        // delays the answers.
        retrieve_udp_destinations();
        retry_receiving_parts();
        remove_emptied_staging();
        udp::endpoint from;
        boost::system::error_code error;
        const std::size_t n = listening_socket->receive_from(asio::buffer(buffer), from, 0, error);
        if (error == asio::error::would_block) {
            platform::sleep_ms(listen_poll_ms);
            continue;
        }
        if (error) {
            log(mt_warning, tr("Ошибка при приеме запроса на отправку сеансов. Код ошибки: %1, "
                               "описание: %2")
                                .arg(error.value())
                                .arg(error_text(error.value())));
            // The pause keeps a lasting socket error from turning the loop into a busy one that
            // floods the log.
            platform::sleep_ms(listen_poll_ms);
            continue;
        }
        // Peers are answered only while their sessions can be taken.
        if (!from.address().is_v4() || !receiving_ready())
            continue;
        const request_answer answer =
            answer_request(buffer.data(), n, from.address().to_v4().to_uint());
        // Building the answer can take a while, so the flag is read again: no confirmation should
        // go out once receiving is being stopped.
        if (receiving_stopped)
            break;
        if (!answer.datagram.empty())
            send_answer(answer, from);
    }
}

void seans_exchanger::send_answer(const request_answer& answer, const udp::endpoint& source)
{
    boost::system::error_code error;
    const std::size_t sent =
        listening_socket->send_to(asio::buffer(answer.datagram), source, 0, error);
    // A short send counts as a failure as well; the logged error code is then 0.
    if (error || sent != answer.datagram.size())
        log(mt_warning, tr("Ошибка при передаче подтверждения готовности принять сеансы от "
                           "удаленного менеджера. Адрес удаленного менеджера: %1. Код ошибки: "
                           "%2, описание: %3")
                            .arg(QString::fromStdString(source.address().to_string()))
                            .arg(error.value())
                            .arg(error_text(error.value())));
    log(mt_detail, answer.text);
}

}  // namespace seans_exchanger_
