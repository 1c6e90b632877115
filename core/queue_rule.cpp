/*
 * Builds a sorting rule from its configured options and derives from them the target text and the
 * UTF-8 expressions. Both constructors end in derive and nothing else calls it, so the derived
 * fields do not follow a later change to xpath, directory or the other sources.
 */
#include "core/queue_rule.h"

#include <utility>

namespace process_as_queue_ {

QString rule_target_text(std::int32_t output_type, const QString& process,
                         const QString& directory, const QString& address,
                         const QString& port) {
    // Any type other than the first two takes the network form, such as host:80 for address host
    // and port 80.
    switch (output_type) {
    case output_process: return process;
    case output_directory: return directory;
    default: return address + QLatin1Char(':') + port;
    }
}

queue_rule::queue_rule() { derive(); }

queue_rule::queue_rule(queue_rule_options o)
    : name(std::move(o.name)),
      xpath(std::move(o.xpath)),
      xpath_vorstin(std::move(o.xpath_vorstin)),
      continue_(o.continue_),
      output_type(o.output_type),
      fsionly(o.fsionly),
      subdirectory(o.subdirectory),
      type(o.type),
      subpriority(o.subpriority),
      process(std::move(o.process)),
      addrulename(std::move(o.addrulename)),
      addxpath(std::move(o.addxpath)),
      directory(std::move(o.directory)),
      address(std::move(o.address)),
      port(std::move(o.port)),
      sock_buf_size_mb(o.sock_buf_size_mb),
      subdir_ie(std::move(o.subdir_ie)),
      subdir_vorstin(std::move(o.subdir_vorstin)),
      watchtime(o.watchtime) {
    // Works on the members, not on o, whose strings have been moved from by now.
    derive();
}

void queue_rule::derive() {
    target_text = rule_target_text(output_type, process, directory, address, port);
    xpath_8 = xpath.toStdString();
    addxpath_8 = addxpath.toStdString();
    xpath_vorstin_8 = xpath_vorstin.toStdString();
}

}  // namespace process_as_queue_
