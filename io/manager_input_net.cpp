/*
 * Runs one net_detector for a configured address and port. The constructor only refuses empty
 * settings; start copies them into the detector's options. The shared pointer is read and replaced
 * with atomic calls, so get_detector may be called from another thread meanwhile.
 */
#include "io/manager_input_net.h"

#include "io/net_detector.h"

#include <QCoreApplication>

#include <utility>

namespace manager_input_net_ {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("manager_input_net", text);
}

}  // namespace

manager_input_net::manager_input_net(QString name_, QString queuename_, QString address_,
                                     QString port_, std::int32_t sock_buf_size_mb_,
                                     std::uint16_t imageindex_)
    : name(std::move(name_)),
      queuename(std::move(queuename_)),
      address(std::move(address_)),
      port(std::move(port_)),
      sock_buf_size_mb(sock_buf_size_mb_),
      imageindex(imageindex_)
{
    // The text uses the member, since name_ has been moved from.
    if (address.isEmpty())
        throw tr("Для сетевого входа %1 не указан адрес").arg(name);
    if (port.isEmpty())
        throw tr("Для сетевого входа %1 не указан порт").arg(name);
}

manager_input_net::~manager_input_net()
{
    std::atomic_store(&detector, std::shared_ptr<net_detector>());
}

void manager_input_net::start(message_keeper_::message_keeper_ptr messages,
                              std::shared_ptr<seans_keeper_::seans_keeper> archive,
                              process_as_queue_::process_as_queue_basic* first_queue)
{
    net_detector::options o;
    o.messages = std::move(messages);
    o.archive = std::move(archive);
    o.input_name = name;
    o.queue_name = queuename;
    o.first_queue = first_queue;
    o.address = address;
    o.port = port;
    o.sock_buf_size_mb = sock_buf_size_mb;
    auto d = std::make_shared<net_detector>(std::move(o));
    // Stored before it is started, so stop can reach the detector during start, and it stays
    // stored if start throws.
    std::atomic_store(&detector, d);
    d->start();
}

void manager_input_net::stop()
{
    // The local copy keeps the detector alive until its stop returns, even if the member is
    // replaced meanwhile.
    if (const std::shared_ptr<net_detector> d = get_detector())
        d->stop();
}

}  // namespace manager_input_net_
