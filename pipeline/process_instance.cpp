#include "pipeline/process_instance.h"

#include "pipeline/process_as_queue.h"
#include "platform/clock.h"

#include <QFileInfo>

#include <utility>

namespace process_as_queue_ {

process_instance::process_instance(message_keeper_::message_keeper_ptr messages_,
                                   QString queue_name_, std::uint16_t imageindex_,
                                   std::uint16_t keepalive_, std::uint16_t buffersize_,
                                   std::uint16_t countconnections_, QString exefile_,
                                   QString parameters_, QString tempprogramsdir_,
                                   std::uint32_t instance_number_,
                                   std::weak_ptr<process_as_queue> queue_,
                                   std::shared_ptr<seans_keeper_::seans_keeper> archive_,
                                   QString /*config_path*/)
    : messages(std::move(messages_)),
      queue_name(std::move(queue_name_)),
      imageindex(imageindex_),
      keepalive(keepalive_),
      buffersize(buffersize_),
      countconnections(countconnections_),
      exefile(std::move(exefile_)),
      parameters(std::move(parameters_)),
      tempprogramsdir(std::move(tempprogramsdir_)),
      instance_number(instance_number_),
      queue(std::move(queue_)),
      archive(std::move(archive_)) {}

process_instance::~process_instance() { stop(ier_restart); }

bool process_instance::start(bool /*update_library*/) {
    if (running || starting) {
        last_error = QString::fromUtf8("Модуль обработки '%1' уже запущен")
                         .arg(QLatin1Char('"') + exefile + QLatin1String("\" ") + parameters);
        return false;
    }
    if (!QFileInfo::exists(exefile)) {
        last_error =
            QString::fromUtf8(
                "Ошибка запуска модуля обработки '%1': исполняемый файл не существует")
                .arg(exefile);
        return false;
    }
    last_error = QString::fromUtf8("Ошибка запуска модуля обработки '%1': запуск недоступен")
                     .arg(exefile);
    return false;
}

void process_instance::first_step() {
    if (!stopping) close_sent = true;
}

void process_instance::stop(std::int32_t reason) {
    if (stopping.exchange(true)) return;
    input_stop = true;
    const bool had_process = running.exchange(false);
    finished = true;
    if (!had_process) return;
    if (auto q = queue.lock())
        q->instance_exit(static_cast<std::int32_t>(instance_number), q.get(),
                         closed_confirmed ? ier_stopped : reason);
}

void process_instance::fill_conn_stat(const conn_stat_ptr& row) const {
    if (!row) return;
    row->pid = pid();
    row->seconds_since_keepalive = keepalive == 0 ? -1 : 0;
}

std::uint64_t process_instance::ms_since_start() const {
    const std::uint64_t t = start_tick.load();
    return t == 0 ? 0 : platform::tick_ms() - t;
}

std::int32_t process_instance::pid() const { return running ? process_id.load() : 0; }

QString process_instance::error_text() const { return last_error; }

}  // namespace process_as_queue_
