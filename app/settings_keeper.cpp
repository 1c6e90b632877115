/*
 * Loads two rule files and the XML configuration into the fields of one settings object. Both
 * constructors lead to start, which loads the sorting rules, the subdirectory rules and then the
 * configuration. A bad directory or an unreadable configuration ends the load with a thrown
 * QString, while a missing section or key is only reported and leaves the field's value in place.
 * Numbers are mostly forced into a range after reading, so users of the fields get corrected
 * values.
 */
#include "app/settings_keeper.h"

#include "platform/error_text.h"
#include "platform/path_policy.h"

#include <QFileInfo>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <limits.h>
#include <unistd.h>

namespace settings_keeper_ {

namespace {

const char root_name[] = "INI";

// The directory of the running executable, from /proc/self/exe.
QString executable_directory()
{
    std::vector<char> buffer(PATH_MAX + 1);
    // readlink adds no terminator and cuts a long path silently. A result that fills the whole
    // offered length is therefore treated as too long, and the text below is built from the
    // returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size() - 1) {
        // errno is taken before the text is built, because later calls may change it.
        const int code = length < 0 ? errno : ENAMETOOLONG;
        throw QCoreApplication::translate(
                  "settings_keeper",
                  "Ошибка функции GetModuleFileNameA в конструкторе класса settings_keeper. "
                  "Код ошибки: %1, описание ошибки: %2")
            .arg(code)
            .arg(platform::error_text(code));
    }
    const QString path = QString::fromLocal8Bit(buffer.data(), static_cast<int>(length));
    // Drops the file name: "/opt/app/manager" gives "/opt/app".
    return QFileInfo(path).absolutePath();
}

// Returns the nearest limit for a value outside the range; both limits are allowed values. With 10
// and 9999, 5 becomes 10 and 20000 becomes 9999.
std::uint16_t clamp_u16(std::uint16_t value, std::uint16_t low, std::uint16_t high)
{
    if (value < low)
        return low;
    if (value > high)
        return high;
    return value;
}

// Removes one trailing separator; the root "/" itself stays.
QString strip_separator(QString path)
{
    // "/data/" becomes "/data", and "/data//" loses only its last separator. The size test is what
    // keeps "/" from becoming empty.
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Runs one load; a thrown text passes as it is, any other exception leaves as a text.
template <typename Load>
void load_reporting(Load load, const char* exception_text, const char* unknown_text)
{
    try {
        load();
    } catch (const QString&) {
        // Rethrown first and unchanged, since it is already a complete message. Callers of the
        // constructor thus have one type to expect from all three loads.
        throw;
    } catch (const std::exception& e) {
        throw settings_keeper::tr(exception_text).arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        throw settings_keeper::tr(unknown_text);
    }
}

// The information given for a key the section does not set.
QString default_used(const char* key, const char* shown)
{
    // Both strings go in with one arg call, so a percent mark inside the first is not taken for a
    // place to fill.
    return settings_keeper::tr("В файле конфигурации не задан параметр '%1'. Будет использовано "
                               "значение по-умолчанию: %2")
        .arg(QLatin1String(key), QString::fromUtf8(shown));
}

// The information given for a section absent from the configuration.
QString missing_section(const char* section, const QString& defaults)
{
    return settings_keeper::tr("Некорректный файл конфигурации: отсутствует узел 'INI/%1'. Будут "
                               "использованы значения по-умолчанию: %2")
        .arg(QLatin1String(section), defaults);
}

}  // namespace

settings_keeper::settings_keeper(message_keeper_::message_keeper_ptr messages,
                                 const QString& config_path_)
    : messages_(std::move(messages))
{
    given_config_path = config_path_;
    config_path = config_path_;
    // The rule files are looked for beside the executable; the other constructor takes their
    // directory from the caller. The configuration path is independent of both.
    start(executable_directory());
}

settings_keeper::settings_keeper(message_keeper_::message_keeper_ptr messages,
                                 const QString& config_path_, const QString& rules_dir)
    : messages_(std::move(messages))
{
    given_config_path = config_path_;
    config_path = config_path_;
    start(rules_dir);
}

// The order decides which error is seen first: a rule file that fails stops the load before the
// configuration is opened. The exception leaves the constructor, so no half-filled object reaches
// the caller.
void settings_keeper::start(const QString& rules_dir)
{
    rules_path = rules_dir + QStringLiteral("/manager_rules.xml");
    subdir_rules_path = rules_dir + QStringLiteral("/manager_rules_subdir.xml");
    load_rules();
    load_subdir_rules();
    load_config();
}

void settings_keeper::info(const QString& text)
{
    // Without a message store the text is dropped and the load goes on.
    if (messages_)
        messages_->add(mt_information, text);
}

void settings_keeper::warning(const QString& text)
{
    if (messages_)
        messages_->add(mt_warning, text);
}

// ---------------------------------------------------------------- loads

void settings_keeper::load_rules()
{
    load_reporting([this] { load_rules_body(); },
                   "Исключение при загрузке файла правил сортировки. Описание: %1",
                   "Неизвестное исключение при загрузке файла правил сортировки");
}

void settings_keeper::load_subdir_rules()
{
    load_reporting([this] { load_subdir_rules_body(); },
                   "Исключение при загрузке файла правил сортировки выходных данных. Описание: %1",
                   "Неизвестное исключение при загрузке файла правил сортировки выходных данных");
}

void settings_keeper::load_config()
{
    load_reporting([this] { load_config_body(); }, "Исключение при загрузке файла настроек: %1",
                   "Неизвестное исключение при загрузке файла настроек");
}

// ---------------------------------------------------------------- configuration

void settings_keeper::load_config_body()
{
    // Kept as a member because pugixml nodes are only handles into their document; ini_element
    // would dangle if the document were destroyed.
    config_document = std::make_shared<pugi::xml_document>();
    const QByteArray path = config_path.toLocal8Bit();
    // The result converts to false for a file that cannot be opened as well as for malformed XML,
    // so both give this text.
    if (!config_document->load_file(path.constData()))
        throw tr("Ошибка XML-парсера при загрузке файла конфигурации %1").arg(config_path);

    ini_element = config_document->child(root_name);
    if (!ini_element || QLatin1String(ini_element.name()) != QLatin1String(root_name))
        throw tr("Некорректный файл конфигурации. Отсутствует узел 'INI'");

    // Directories come first, as their errors are fatal. The sections after them are optional: an
    // absent child comes back as a null node, which the readers test for.
    read_directories();
    read_common(ini_element.child("COMMON"));
    read_work(ini_element.child("WORK"));
    read_messages(ini_element.child("MESSAGES"));
    read_exchange(ini_element.child("EXCHANGE"));
}

// Brings a configured directory into the Linux form: '/' separators, one trailing
// separator removed; a drive path is refused, and so is a relative path where an
// absolute one is needed. A leading backslash names no root here: refused as not
// absolute, or, where no absolute path is needed, as a path on an unknown drive.
QString settings_keeper::check_directory(const QString& value, const char* name,
                                         bool need_absolute)
{
    // Works on a converted copy, while the tests for a leading backslash below need the original
    // value: "\data" becomes "/data" here and would pass as absolute.
    const QString path = strip_separator(platform::to_forward_slashes(value));
    const auto unknown_drive = [&](const QString& letter) {
        return tr("Некорректный файл конфигурации. Атрибут '%1' содержит путь с неизвестным "
                  "локальным диском: %2")
            .arg(QLatin1String(name), letter);
    };
    // Tested before the absolute-path rule, so "C:\logs" is reported as an unknown drive C and not
    // as a path that is not absolute.
    if (platform::is_drive_path(path))
        throw unknown_drive(QString(platform::drive_letter(path)));
    if (!need_absolute && platform::starts_with_backslash(value))
        throw unknown_drive(QStringLiteral("\\"));
    if (need_absolute && (platform::starts_with_backslash(value) || !platform::is_absolute_path(path)))
        throw tr("Некорректный файл конфигурации. Атрибут '%1' должен содержать абсолютный путь")
            .arg(QLatin1String(name));
    return path;
}

void settings_keeper::read_directories()
{
    const pugi::xml_attribute root = ini_element.attribute("rootdir");
    if (!root)
        throw tr("Некорректный файл конфигурации. Отсутствует атрибут 'rootdir'");
    const QString root_value = QString::fromUtf8(root.value());
    if (root_value.isEmpty())
        throw tr("Некорректный файл конфигурации. Атрибут 'rootdir' не заполнен");
    // Read before the other directories, because several of them copy it when their own attribute
    // is absent.
    rootdir = check_directory(root_value, "rootdir", true);
    // The first character of the checked path: for "/data" that is '/'. The path cannot be empty
    // here, since an empty value was refused above and stripping leaves at least one character.
    archive_drive = rootdir.at(0).toUpper().toLatin1();

    // Absent: a copy of rootdir; empty: kept empty without a check.
    auto optional_dir = [this](const char* name, const QString& absent, bool need_absolute) {
        const pugi::xml_attribute attr = ini_element.attribute(name);
        if (!attr)
            return absent;
        const QString value = QString::fromUtf8(attr.value());
        if (value.isEmpty())
            return value;
        return check_directory(value, name, need_absolute);
    };

    errordir = optional_dir("errordir", rootdir, true);

    const pugi::xml_attribute log_attr = ini_element.attribute("logdir");
    if (!log_attr) {
        logdir = rootdir;
    } else {
        const QString value = QString::fromUtf8(log_attr.value());
        // A value of one character or none skips the check, so "." and "/" are kept as they are.
        // Longer values may be relative, unlike the other directories. An empty result makes the
        // manager leave the log path unset.
        logdir = value.size() < 2 ? platform::to_forward_slashes(value)
                                  : check_directory(value, "logdir", false);
    }

    outputdir = optional_dir("outputdir", rootdir, true);
    programsdir = optional_dir("programsdir", rootdir, true);
    // Unlike the others, this one stays empty when absent and does not fall back to rootdir.
    tempprogramsdir = optional_dir("tempprogramsdir", QString(), true);
}

// With the key absent, value keeps what it held before the call. shown is only the text for the
// message, so it has to be kept equal to the field's initial value by hand.
bool settings_keeper::read_bool(pugi::xml_node section, const char* key, bool& value,
                                const char* shown)
{
    const pugi::xml_attribute attr = section.attribute(key);
    if (!attr) {
        info(default_used(key, shown));
        return false;
    }
    // pugixml judges by the first character: '1', 't', 'T', 'y' or 'Y' means true, anything else
    // false. A key that is present but empty therefore turns the setting off.
    value = attr.as_bool();
    return true;
}

bool settings_keeper::read_u16(pugi::xml_node section, const char* key, std::uint16_t& value,
                               const char* shown)
{
    const pugi::xml_attribute attr = section.attribute(key);
    if (!attr) {
        info(default_used(key, shown));
        return false;
    }
    // Keeps the low 16 bits, so 65546 becomes 10; a text that is no number gives 0. Range limits
    // are applied by the caller afterwards, to this result.
    value = static_cast<std::uint16_t>(attr.as_uint());
    return true;
}

void settings_keeper::read_common(pugi::xml_node section)
{
    // One message stands for all keys of the section. The early return leaves the fields at their
    // initial values, without the range limits below.
    if (!section) {
        info(missing_section("COMMON",
                             QStringLiteral("'integrity': true, 'autostart': true, "
                                            "'hasoutputsubdir': true, 'countseansoutputsubdir': "
                                            "1000, 'replaceinsubdirsymbol': true, 'archive_count': "
                                            "0 (auto), 'countseansarchivsubdir': 300, "
                                            "'repaintconnect': 2, 'repaintstatistic': 2, "
                                            "'repaintmonitoring': 2, 'phisical_mem_shaping_on': "
                                            "85, 'phisical_mem_shaping_off': 80, "
                                            "'virtual_mem_shaping_on': 85, "
                                            "'virtual_mem_shaping_off': 80, 'archive_shaping_on': "
                                            "85, 'archive_shaping_off': 80, 'dont_save_on_exit': "
                                            "0, 'close_processes_on_start': 1, "
                                            "'close_another_manager_on_start': 1, "
                                            "'logstatperiod': 180")));
        return;
    }

    read_bool(section, "integrity", integrity, "true");
    read_bool(section, "hasoutputsubdir", hasoutputsubdir, "true");
    read_bool(section, "replaceinsubdirsymbol", replaceinsubdirsymbol, "true");
    read_u16(section, "countseansoutputsubdir", countseansoutputsubdir, "1000");
    // Runs whether or not the key was present, so the field lies within its range from here on.
    countseansoutputsubdir = clamp_u16(countseansoutputsubdir, 10, 9999);
    read_u16(section, "archive_count", archive_count, "0 (auto)");
    // The lower limit of 0 keeps the automatic choice available; 12 becomes 10.
    archive_count = clamp_u16(archive_count, 0, 10);
    read_u16(section, "countseansarchivsubdir", countseansarchivsubdir, "300");
    countseansarchivsubdir = clamp_u16(countseansarchivsubdir, 10, 9999);
    read_bool(section, "dont_save_on_exit", dont_save_on_exit, "false");
    read_u16(section, "repaintconnect", repaintconnect, "2");
    // A repaint value of 1 becomes 2 and 90 becomes 60; the two settings that follow use the same
    // range.
    repaintconnect = clamp_u16(repaintconnect, 2, 60);
    read_u16(section, "repaintstatistic", repaintstatistic, "2");
    repaintstatistic = clamp_u16(repaintstatistic, 2, 60);
    read_u16(section, "repaintmonitoring", repaintmonitoring, "2");
    repaintmonitoring = clamp_u16(repaintmonitoring, 2, 60);

    read_u16(section, "phisical_mem_shaping_on", phisical_mem_shaping_on, "85");
    read_u16(section, "phisical_mem_shaping_off", phisical_mem_shaping_off, "80");
    read_u16(section, "virtual_mem_shaping_on", virtual_mem_shaping_on, "85");
    read_u16(section, "virtual_mem_shaping_off", virtual_mem_shaping_off, "80");
    read_u16(section, "archive_shaping_on", archive_shaping_on, "85");
    read_u16(section, "archive_shaping_off", archive_shaping_off, "80");
    // Both thresholds of a pair must be read before this call, because the off value is judged
    // against the on value. The names go in the opposite order to the values, off first.
    correct_shaping(phisical_mem_shaping_on, phisical_mem_shaping_off, "phisical_mem_shaping_off",
                    "phisical_mem_shaping_on");
    correct_shaping(virtual_mem_shaping_on, virtual_mem_shaping_off, "virtual_mem_shaping_off",
                    "virtual_mem_shaping_on");
    correct_shaping(archive_shaping_on, archive_shaping_off, "archive_shaping_off",
                    "archive_shaping_on");

    read_bool(section, "close_processes_on_start", close_processes_on_start, "true");
    read_bool(section, "close_another_manager_on_start", close_another_manager_on_start, "true");
    // No range is applied. The manager multiplies it by 1000, and 0 makes the statistics dump
    // follow nearly every cycle.
    read_u16(section, "logstatperiod", logstatperiod, "180");

    // Processor affinity is not configurable here; the keys are only noticed.
    if (section.attribute("cpu_affinity_mask"))
        info(tr("Параметр 'cpu_affinity_mask' не поддерживается в ОС Windows"));
    if (section.attribute("cpu_affinity_mask_high"))
        info(tr("Параметр 'cpu_affinity_mask_high' не поддерживается в ОС Windows"));
}

// An on-threshold of 0 disables the measure; otherwise the on-threshold is at most 95
// and the off-threshold lies below it, but never below 1, so that the measure can
// still release shaping. An off-threshold of 0 is corrected the same way.
void settings_keeper::correct_shaping(std::uint16_t& on, std::uint16_t& off,
                                      const char* off_name, const char* on_name)
{
    if (on == 0) {
        // Clears the off value too, so a disabled measure has both at 0 and a configured off value
        // is dropped without a message.
        off = 0;
        return;
    }
    if (on > 95)
        on = 95;
    if (off == 0) {
        // Five below the on value where there is room: 85 gives 80. From 5 downwards it is 1,
        // which also avoids an unsigned result below zero.
        off = on > 5 ? static_cast<std::uint16_t>(on - 5) : 1;
        info(tr("Значение параметра '%1' должно быть больше 0. Будет использовано значение "
                "параметра '%1': %2")
                 .arg(QLatin1String(off_name))
                 .arg(off));
        return;
    }
    // Equal values are corrected as well, since shaping needs a gap between switching on and off:
    // 85 with 90 or with 85 gives 80. This uses the on value after its cut to 95, so 99 with 97
    // ends as 95 with 90.
    if (off >= on) {
        off = on > 5 ? static_cast<std::uint16_t>(on - 5) : 1;
        info(tr("Значение параметра '%1' должно не превышать значение параметра '%2'. Будет "
                "использовано значение параметра '%1': %3")
                 .arg(QLatin1String(off_name), QLatin1String(on_name))
                 .arg(off));
    }
}

void settings_keeper::read_work(pugi::xml_node section)
{
    if (!section) {
        info(missing_section("WORK",
                             QStringLiteral("'countconnections': 1, 'buffersizedefault': 100, "
                                            "'keepalivedefault': 60, 'max_return_count': 5, "
                                            "'keepaliveport': 0")));
        return;
    }
    read_u16(section, "countconnections", countconnections, "1");
    // Belongs to the WORK section; the EXCHANGE section has a key of the same name that goes into
    // a field of its own.
    countconnections = clamp_u16(countconnections, 1, 8);
    read_u16(section, "buffersizedefault", buffersizedefault, "100");
    buffersizedefault = clamp_u16(buffersizedefault, 1, 100);
    read_u16(section, "max_return_count", max_return_count, "5");
    max_return_count = clamp_u16(max_return_count, 1, 10);
    read_u16(section, "keepalivedefault", keepalivedefault, "60");
    // The manager multiplies this by 512 to get milliseconds, so the range gives intervals from
    // 5120 to 512000 ms.
    keepalivedefault = clamp_u16(keepalivedefault, 10, 1000);
    // Taken as read, with 0 as the stated default and no range.
    read_u16(section, "keepaliveport", keepaliveport, "0");
}

void settings_keeper::read_messages(pugi::xml_node section)
{
    if (!section) {
        info(missing_section("MESSAGES",
                             QStringLiteral("'countlines': 250, 'logfilemanager': true, 'status0': "
                                            "true, 'status3': true, 'logfileprocesses': true")));
        return;
    }
    read_u16(section, "countlines", countlines, "250");
    countlines = clamp_u16(countlines, 1, 1000);
    // Decides whether the manager's own informational text is logged during normal running; start
    // and stop text is logged either way.
    read_bool(section, "logfilemanager", logfilemanager, "true");
    read_bool(section, "status0", status0, "true");
    read_bool(section, "status3", status3, "true");
    read_bool(section, "logfileprocesses", logfileprocesses, "true");
}

void settings_keeper::read_exchange(pugi::xml_node section)
{
    if (!section) {
        info(missing_section("EXCHANGE",
                             QStringLiteral("'autostartget': true, 'autostartsend': true, "
                                            "'periodsend': 10, 'maxresiveseans': 300, "
                                            "'countconnections': 2")));
        return;
    }
    read_bool(section, "autostartget", autostartget, "true");
    read_bool(section, "autostartsend", autostartsend, "true");
    read_u16(section, "periodsend", periodsend, "10");
    periodsend = clamp_u16(periodsend, 5, 60);
    read_u16(section, "maxresiveseans", maxresiveseans, "300");
    maxresiveseans = clamp_u16(maxresiveseans, 1, 9999);

    // Read here by hand because its message has to say which of the two countconnections keys is
    // missing; read_u16 would name only the key.
    const pugi::xml_attribute connections = section.attribute("countconnections");
    if (connections)
        exchange_countconnections = static_cast<std::uint16_t>(connections.as_uint());
    else
        info(tr("В файле конфигурации не задан параметр 'countconnections' для межменеджерного "
                "обмена. Будет использовано значение по-умолчанию: 2"));
    // Applied after both branches, so a value of 0 becomes 1 and 20 becomes 8.
    exchange_countconnections = clamp_u16(exchange_countconnections, 1, 8);

    const pugi::xml_attribute domain = section.attribute("exchange_domain");
    if (domain) {
        // A key that is present but empty gives an empty domain; only an absent key leads to "0".
        exchange_domain = QString::fromUtf8(domain.value());
    } else {
        info(tr("В файле конфигурации не задан параметр 'exchange_domain' для межменеджерного "
                "обмена. Будет использовано значение по-умолчанию: '0'"));
        exchange_domain = QStringLiteral("0");
    }
}

}  // namespace settings_keeper_
