#include "pipeline/conveer.h"

#if __has_include("platform/process.h")
#include "platform/process.h"
#define HAVE_PROCESS_LAYER 1
#endif
#include "sessions/conveer_stop_except.h"

#include <QCoreApplication>

namespace conveer_ {

conveer::conveer(message_keeper_::message_keeper_ptr messages, settings_keeper_ptr settings,
                 const std::atomic<bool>* stopping, bool another_manager_running,
                 const QString& config_path)
    : messages_(std::move(messages)), settings_(std::move(settings)), stopping_(stopping),
      config_path_(config_path)
{
    if (another_manager_running) {
        if (!settings_->close_another_manager_on_start) {
            messages_->add(mt_error, QString::fromUtf8(
                "Менеджер данных уже запущен, одновременный запуск нескольких экземпляров "
                "программы не поддерживается (см. опцию 'close_another_manager_on_start')"));
            throw seans_keeper_::conveer_stop_except();
        }
        close_another_manager();
    }
}

conveer::~conveer() = default;

void conveer::close()
{
    messages_->add(mt_detail, QStringLiteral("Вызов функции conveer::close()"));
    closing = true;
    messages_->add(mt_detail, QStringLiteral("Возврат из функции conveer::close()"));
}

void conveer::close_another_manager()
{
#ifdef HAVE_PROCESS_LAYER
    const std::string own_path = QCoreApplication::applicationFilePath().toStdString();
    for (int pid : platform::processes_running_executable(own_path)) {
        if (platform::terminate_process(pid))
            messages_->add(mt_information, QString::fromUtf8("Закрыт менеджер, PID: %1").arg(pid));
    }
#endif
}

}  // namespace conveer_
