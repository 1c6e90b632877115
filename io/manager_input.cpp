/*
 * Prepares one input directory and runs a file_detector over it. The constructor resolves and
 * creates the directory, start_input passes the resolved path and the mask to a new detector, and
 * stop ends that detector's thread but keeps the object.
 */
#include "io/manager_input.h"

#include "io/file_detector.h"
#include "platform/path_policy.h"

#include <QDir>

#include <utility>

namespace manager_input_ {

manager_input::manager_input(manager_input_options o)
    : name(std::move(o.name)),
      queuename(std::move(o.queuename)),
      extention(std::move(o.extention)),
      start(o.start),
      imageindex(o.imageindex)
{
    if (o.directory.isEmpty())
        throw QString::fromUtf8("Для входного каталога %1 не указана директория").arg(name);
    const QString path = platform::to_forward_slashes(o.directory);
    if (platform::is_drive_path(path))
        throw QString::fromUtf8("Некорректный файл настроек. Входной каталог '%1' содержит путь "
                                "с неизвестным локальным диском: %2")
            .arg(name, QString(platform::drive_letter(path)));
    directory = platform::join_configured(o.rootdir, o.directory);
    // The result is not checked here; the file_detector constructor tries again and throws when
    // the directory cannot be made.
    QDir().mkpath(directory);
}

manager_input::~manager_input()
{
    // Drops this object's share only: a caller still holding one from get_detector keeps the
    // detector running.
    detector.reset();
}

void manager_input::start_input(message_keeper_::message_keeper_ptr messages,
                                std::shared_ptr<seans_keeper_::seans_keeper> archive,
                                process_as_queue_::process_as_queue_basic* first_queue)
{
    file_detector_options o;
    o.input_name = name;
    o.queue_name = queuename;
    o.mask = extention;
    o.directory = directory;
    detector = std::make_shared<file_detector>(std::move(messages), std::move(archive),
                                               first_queue, std::move(o));
    // With start false the detector exists but stays stopped, and get_detector still returns it.
    if (start)
        detector->start();
}

void manager_input::stop()
{
    if (detector)
        detector->stop();
}

}  // namespace manager_input_
