// After a run that did not stop regularly (killed, out of memory, power cut): the
// sessions it left in the archive slots unlisted in Archiv.xml go to the error
// directories before the slots are reused or collected.
#include "sessions/seans_keeper.h"

#include "platform/error_text.h"
#include "platform/file_ops.h"
#include "sessions/dir_keeper.h"
#include "sessions/slot_contents.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace seans_keeper_ {

namespace fs = std::filesystem;

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

void process_events()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

QString dir_name(std::size_t index)
{
    return QString::fromLatin1(process_as_queue_::fixed_error_dir_names[index]);
}

// Names of the slot folders below archive_dir, in slot order.
QStringList slot_folders(const QString& archive_dir)
{
    QStringList out;
    std::error_code ec;
    fs::directory_iterator it(fs::path(native(archive_dir).toStdString()), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code st_ec;
        if (!fs::is_directory(it->status(st_ec)) || st_ec)
            continue;
        const QString name = QFile::decodeName(QByteArray::fromStdString(it->path().filename().string()));
        bool number = false;
        const int n = name.toInt(&number);
        if (number && n >= 0 && n < static_cast<int>(seans_keeper::archive_subdir_count) &&
            dir_keeper_::dir_keeper::slot_name(n) == name)
            out.push_back(name);
    }
    out.sort();
    return out;
}

}  // namespace

struct seans_keeper::recovery_counts {
    std::size_t sessions = 0;    // into E_FirstQueue
    std::size_t unreadable = 0;  // FSIs that do not parse, into E_XML
    std::size_t failed = 0;      // could not be moved; they stay in their slot
    std::size_t listed = 0;      // Archiv.xml lists them: resumed by the load
    std::size_t loose = 0;       // files of no session, into E_Integrity

    void add(const recovery_counts& o)
    {
        sessions += o.sessions;
        unreadable += o.unreadable;
        failed += o.failed;
        listed += o.listed;
        loose += o.loose;
    }
    bool any() const { return sessions + unreadable + failed + listed + loose > 0; }
};

QString seans_keeper::running_mark_path() const
{
    return rootdir + QLatin1Char('/') + QLatin1String(running_mark_name);
}

bool seans_keeper::running_mark_found() const
{
    struct stat st;
    return ::lstat(native(running_mark_path()).constData(), &st) == 0;
}

// Written and synced before any session enters the archive.
void seans_keeper::write_running_mark()
{
    const QString path = running_mark_path();
    const QByteArray text = QByteArrayLiteral("pid=") + QByteArray::number(::getpid()) + '\n';
    const int e = platform::write_replacing(native(path).constData(),
                                            native(path + QStringLiteral(".tmp")).constData(),
                                            text.constData(), static_cast<std::size_t>(text.size()),
                                            0644);
    if (e == 0)
        return;
    log(mt_error, tr("Ошибка записи признака работы архива. Файл: %1. Код ошибки: %2, описание "
                     "ошибки: %3. После аварийного завершения сеансы, оставшиеся в архиве, не "
                     "будут перемещены в каталоги ошибок")
                      .arg(path)
                      .arg(e)
                      .arg(platform::error_text(e)));
}

// After Archiv.xml was written (and synced): the run ends regularly.
void seans_keeper::remove_running_mark()
{
    const QString path = running_mark_path();
    int e = platform::remove_file(native(path).constData());
    if (e == ENOENT)
        return;
    if (e == 0)
        e = platform::sync_directory(native(rootdir).constData());
    if (e == 0)
        return;
    log(mt_error, tr("Ошибка удаления признака работы архива. Файл: %1. Код ошибки: %2, "
                     "описание ошибки: %3")
                      .arg(path)
                      .arg(e)
                      .arg(platform::error_text(e)));
}

// "NickName/fsiname" of every entry of Archiv.xml; none when it is missing or unreadable.
std::set<QString> seans_keeper::archiv_xml_entries() const
{
    std::set<QString> out;
    pugi::xml_document doc;
    if (!doc.load_file(native(archive_file_path()).constData()))
        return out;
    for (const pugi::xml_node& sub : doc.child("Archiv").children("SubArchiv")) {
        const pugi::xml_attribute nick = sub.attribute("NickName");
        if (!nick)
            continue;
        for (const pugi::xml_node& entry : sub.children("FSIObject")) {
            const pugi::xml_attribute name = entry.attribute("fsiname");
            if (name)
                out.insert(QString::fromUtf8(nick.value()) + QLatin1Char('/') +
                           QString::fromUtf8(name.value()));
        }
    }
    return out;
}

bool seans_keeper::push_unreadable_to(std::size_t index, const QString& fsi_path,
                                      const std::vector<QString>& files)
{
    const output_ptr out = output_at(index);
    if (!out) {
        log(mt_error, tr("Каталог ошибок не задан: сеанс не перемещен. Объект: %1").arg(fsi_path));
        return false;
    }
    return out->push_unreadable(fsi_path, files) == process_as_queue_::output_done;
}

void seans_keeper::recover_slot(const QString& nick, const std::set<QString>& listed,
                                recovery_counts& slot)
{
    const QString folder = rootdir + QStringLiteral("/Archiv/") + nick + QLatin1Char('/');
    const slot_contents_::slot_contents found = slot_contents_::slot_contents::read(folder);
    for (const slot_contents_::slot_session& s : found.sessions) {
        if (stop_requested()) {
            recovery_incomplete = true;
            return;
        }
        if (listed.count(nick + QLatin1Char('/') + s.fsi_name)) {
            ++slot.listed;
            continue;
        }
        // One that cannot be moved now is held in a slot of this run and tried again.
        if (divert_found(process_as_queue_::E_FirstQueue, folder + s.fsi_name) ==
            found_outcome::pushed)
            ++slot.sessions;
        else
            ++slot.failed;
    }
    for (const slot_contents_::unreadable_fsi& u : found.unreadable) {
        if (stop_requested()) {
            recovery_incomplete = true;
            return;
        }
        if (listed.count(nick + QLatin1Char('/') + u.fsi_name)) {
            ++slot.listed;
            continue;
        }
        std::vector<QString> files;
        for (const QString& f : u.files)
            files.push_back(folder + f);
        if (push_unreadable_to(process_as_queue_::E_XML, folder + u.fsi_name, files))
            ++slot.unreadable;
        else
            ++slot.failed;
    }
    // Documents whose FSI the end left behind (killed between the two moves) wait for it
    // in E_Integrity, where the integrity check of their FSI sends it, instead of being
    // collected with the slot.
    if (!found.loose_files.empty()) {
        const output_ptr out = output_at(process_as_queue_::E_Integrity);
        if (out && out->push_files(folder, found.loose_files) == process_as_queue_::output_done)
            slot.loose += found.loose_files.size();
    }
}

// One line per slot as it is done, then the counts in one warning.
void seans_keeper::recover_unclean_end()
{
    log(mt_information, tr("Предыдущая работа не была завершена штатно. Сеансы, оставшиеся в "
                           "архиве и не записанные в Archiv.xml, перемещаются в каталоги ошибок"));
    const std::set<QString> listed = archiv_xml_entries();
    recovery_counts total;
    for (const QString& nick : slot_folders(rootdir + QStringLiteral("/Archiv"))) {
        if (stop_requested()) {
            recovery_incomplete = true;
            break;
        }
        process_events();
        recovery_counts slot;
        recover_slot(nick, listed, slot);
        total.add(slot);
        if (slot.any())
            log(mt_information,
                tr("Подкаталог архива %1: перемещено в %2 сеансов: %3, в %4 ФСИ: %5; не удалось "
                   "переместить: %6; записано в Archiv.xml: %7; файлов вне сеансов в %8: %9")
                    .arg(nick, dir_name(process_as_queue_::E_FirstQueue))
                    .arg(slot.sessions)
                    .arg(dir_name(process_as_queue_::E_XML))
                    .arg(slot.unreadable)
                    .arg(slot.failed)
                    .arg(slot.listed)
                    .arg(dir_name(process_as_queue_::E_Integrity))
                    .arg(slot.loose));
        if (recovery_incomplete)
            break;
    }
    log(mt_warning,
        tr("Предыдущая работа не была завершена штатно. Сеансы, оставшиеся в архиве и не "
           "записанные в Archiv.xml, перемещены в каталоги ошибок: в %1 сеансов: %2, в %3 ФСИ, "
           "которые не удалось разобрать: %4; не удалось переместить: %5; будет продолжена "
           "обработка записанных в Archiv.xml: %6; файлов вне сеансов перемещено в %7: %8")
            .arg(dir_name(process_as_queue_::E_FirstQueue))
            .arg(total.sessions)
            .arg(dir_name(process_as_queue_::E_XML))
            .arg(total.unreadable)
            .arg(total.failed)
            .arg(total.listed)
            .arg(dir_name(process_as_queue_::E_Integrity))
            .arg(total.loose));
    if (recovery_incomplete)
        log(mt_warning, tr("Перемещение сеансов из архива прервано остановкой и будет продолжено "
                           "при следующем запуске"));
}

}  // namespace seans_keeper_
