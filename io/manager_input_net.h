#pragma once
#include "core/message_keeper.h"
#include "core/process_as_queue_basic.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

class net_detector;
namespace seans_keeper_ {
class seans_keeper;
}

namespace manager_input_net_ {

// A network input: a TCP port on which producers send session streams.
class manager_input_net {
public:
    // Throws the finished text for an empty address or port.
    manager_input_net(QString name, QString queuename, QString address, QString port,
                      std::int32_t sock_buf_size_mb, std::uint16_t imageindex);
    ~manager_input_net();
    manager_input_net(const manager_input_net&) = delete;
    manager_input_net& operator=(const manager_input_net&) = delete;

    // Creates the detector and starts it. Throws the detector's address or port text, or
    // the socket library's error when the port cannot be opened.
    void start(message_keeper_::message_keeper_ptr messages,
               std::shared_ptr<seans_keeper_::seans_keeper> archive,
               process_as_queue_::process_as_queue_basic* first_queue);
    // Stops the detector, if any.
    void stop();

    std::shared_ptr<net_detector> get_detector() const { return std::atomic_load(&detector); }

    QString name;
    QString queuename;
    QString address;
    QString port;
    std::int32_t sock_buf_size_mb;
    std::uint16_t imageindex;

private:
    std::shared_ptr<net_detector> detector;
};

using manager_input_net_ptr = std::shared_ptr<manager_input_net>;

}  // namespace manager_input_net_
