/*
 * Loads a session whose FSI is a file, turning each way the load can fail into one QString text.
 * One constructor loads at once, the other only records its data, so load must run before that
 * session's document is read.
 */
#include "sessions/seans_as_file.h"

#include <QCoreApplication>

#include <exception>

namespace seans_as_file_ {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("seans_as_file", text);
}

}  // namespace

seans_as_file::seans_as_file(const QString& fsi_path_, std::int32_t subdir_,
                             const QString& prev_queue_, seans_::queue_ptr first_queue)
    : seans(fsi_path_, subdir_, prev_queue_, 0, first_queue)
{
    kind = seans_::SK_FILE;
    fsi_current = true;
    // Comes last because it reads fsi_path; a throw here means no object is created.
    load();
}

seans_as_file::seans_as_file(const seans_::seans_file_info& info)
    : seans(QString::fromUtf8(info.fsi_path.c_str()), -1,
            QString::fromUtf8(info.prev_queue.c_str()), info.return_code, info.queue)
{
    kind = seans_::SK_FILE;
    processed = info.processed;
    external = info.external;
    fsi_current = true;
}

void seans_as_file::load()
{
    try {
        load_fsi_file();
        if (parse_result.status != pugi::status_ok)
            throw tr("Исключение при загрузке ФСИ. Контекст: 2. Описание: %1")
                .arg(QString::fromUtf8(parse_result.description()));
        detect_dialect();
    } catch (const QString&) {
        // Passed on as it is, or the catch-all below would replace the specific text.
        throw;
    } catch (const std::exception& e) {
        throw tr("Исключение при загрузке ФСИ. Контекст: 2. Описание: %1")
            .arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        throw tr("Неизвестное исключение при загрузке ФСИ. Контекст: 2");
    }
}

void seans_as_file::set_fsi_path(const QString& path)
{
    fsi_path = path;
}

}  // namespace seans_as_file_
