#include "core/queue_rule.h"

#include <utility>

namespace process_as_queue_ {

QString rule_target_text(std::int32_t output_type, const QString& process,
                         const QString& directory, const QString& address,
                         const QString& port) {
    switch (output_type) {
    case output_process: return process;
    case output_directory: return directory;
    default: return address + QLatin1Char(':') + port;
    }
}

queue_rule::queue_rule() { derive(); }

queue_rule::queue_rule(QString name_, QString xpath_, QString xpath_vorstin_, bool continue__,
                       std::int32_t output_type_, bool fsionly_, bool subdirectory_, bool type_,
                       bool subpriority_, QString process_, QString addrulename_,
                       QString addxpath_, QString directory_, QString address_, QString port_,
                       std::int32_t sock_buf_size_mb_, subdir_rules subdir_ie_,
                       subdir_rules subdir_vorstin_, std::int32_t watchtime_)
    : name(std::move(name_)),
      xpath(std::move(xpath_)),
      xpath_vorstin(std::move(xpath_vorstin_)),
      continue_(continue__),
      output_type(output_type_),
      fsionly(fsionly_),
      subdirectory(subdirectory_),
      type(type_),
      subpriority(subpriority_),
      process(std::move(process_)),
      addrulename(std::move(addrulename_)),
      addxpath(std::move(addxpath_)),
      directory(std::move(directory_)),
      address(std::move(address_)),
      port(std::move(port_)),
      sock_buf_size_mb(sock_buf_size_mb_),
      subdir_ie(std::move(subdir_ie_)),
      subdir_vorstin(std::move(subdir_vorstin_)),
      watchtime(watchtime_) {
    derive();
}

void queue_rule::derive() {
    target_text = rule_target_text(output_type, process, directory, address, port);
    xpath_8 = xpath.toStdString();
    addxpath_8 = addxpath.toStdString();
    xpath_vorstin_8 = xpath_vorstin.toStdString();
}

}  // namespace process_as_queue_
