#include "io/manager_input.h"

#include "io/file_detector.h"
#include "platform/path_policy.h"

#include <QDir>

#include <utility>

namespace manager_input_ {

manager_input::manager_input(QString name_, QString queuename_, QString extention_, bool start_,
                             const QString& directory_, const QString& rootdir,
                             std::uint16_t imageindex_)
    : name(std::move(name_)),
      queuename(std::move(queuename_)),
      extention(std::move(extention_)),
      start(start_),
      imageindex(imageindex_)
{
    if (directory_.isEmpty())
        throw QString::fromUtf8("Для входного каталога %1 не указана директория").arg(name);
    const QString path = platform::to_forward_slashes(directory_);
    if (platform::is_drive_path(path))
        throw QString::fromUtf8("Некорректный файл настроек. Входной каталог '%1' содержит путь "
                                "с неизвестным локальным диском: %2")
            .arg(name, QString(platform::drive_letter(path)));
    directory = platform::join_configured(rootdir, directory_);
    QDir().mkpath(directory);
}

manager_input::~manager_input()
{
    detector.reset();
}

void manager_input::start_input(message_keeper_::message_keeper_ptr messages,
                                std::shared_ptr<seans_keeper_::seans_keeper> archive,
                                process_as_queue_::process_as_queue_basic* first_queue)
{
    detector = std::make_shared<file_detector>(std::move(messages), std::move(archive), name,
                                               queuename, first_queue, extention, directory);
    if (start)
        detector->start();
}

void manager_input::stop()
{
    if (detector)
        detector->stop();
}

}  // namespace manager_input_
