/*
 * Builds, starts and stops the pipeline and carries its messages to the log. The constructor
 * creates the message store first, then settings, log thread, console reader, pipeline and
 * statistics thread, since each later step uses earlier ones. Records go into messages_ from
 * several threads, and the log thread takes them out and writes them. Stopping runs the other way:
 * the pipeline is closed, the threads that use it are joined, and the log thread ends last so that
 * closing messages are still written.
 */
#include "app/manager.h"

#include "app/console_log.h"
#include "app/console_reader.h"
#include "pipeline/conveer.h"
#include "platform/clock.h"
#include "platform/control_signals.h"
#include "platform/instance_lock.h"
#include "platform/registry.h"
#include "core/conveer_stop_except.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <cstdio>
#include <ctime>
#include <exception>

std::shared_ptr<manager> manager_instance;

namespace {

const char* const single_instance_name = "MD-6F1C2A94-3B7E-4D52-9A0C-E81F5B3D7A26-ONLYONEINSTANCE";
// Library level by record type: types 0, 1, 2, 3 map to 0, 2, 1, 8. The size of the table is also
// the limit for accepted types in write_record.
constexpr std::array<int, 4> klog_levels{0, 2, 1, 8};
constexpr int log_idle_ms = 500;

class bad_allocation : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

// An allocation handler that returns makes operator new try again, so this one has to throw. The
// type derives from std::bad_alloc, and existing handlers for that still catch it.
void throw_bad_alloc()
{
    throw bad_allocation();
}

QString tr_manager(const char* text)
{
    return QCoreApplication::translate("manager", text);
}

// Adds the zone offset to UTC seconds, for example 10800 at UTC+3. uptime_text subtracts this
// start value from one made the same way, so both must keep the same formula.
std::int64_t local_seconds_now()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<std::int64_t>(now) + local.tm_gmtoff;
}

void print_line(const QString& text)
{
    QByteArray bytes = QByteArray::fromStdString(console_log::visible_text(text.toLocal8Bit().toStdString()));
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

new_handler_switch::new_handler_switch() : previous_(std::set_new_handler(throw_bad_alloc)) {}

new_handler_switch::~new_handler_switch()
{
    std::set_new_handler(previous_);
}

// Being a static object, it installs the handler before main runs and puts the previous one back
// at process exit.
static new_handler_switch new_handler_guard;

// When a constructor throws, the destructor does not run, and destroying a std::thread that is
// still joinable terminates the process. Each failure therefore goes through fail_construction,
// which joins the threads before it throws.
manager::manager(const QString& config_path, platform::control_signals* control)
    : config_path_(config_path), control_(control)
{
    start_time_ = local_seconds_now();
    try {
        init_registry();
        single_instance_mutex_ = std::make_unique<platform::instance_lock>(single_instance_name);
        another_manager_running = single_instance_mutex_->another_running();
        // Has to exist before create_settings: log drops text without it, and the settings report
        // their defaults through it. Records wait here until the log thread starts.
        messages_ = std::make_shared<message_keeper_::message_keeper>(
            &manager::on_message_added, reinterpret_cast<std::uintptr_t>(this));
        // Comes before init_logging, which takes the log directory from the settings.
        create_settings();
        init_logging();
        log(tr_manager("brovatek версия 1.4.0.2018-12-05"));
        log(tr_manager("PID: %1").arg(QCoreApplication::applicationPid()));
        for (const char* name : {"принято сообщение", "получение сеанса", "передача сеанса",
                                 "ожидание сеанса", "соединение", "закрытие модуля", "обработка",
                                 "сеанс отложен", "разъединение началось", "ошибка конфигурации",
                                 "ожидание части сеанса", "сеанс обработан",
                                 "сеанс возвращен в очередь", "принудительное закрытие модуля",
                                 "разъединение завершено", "брак", "удаление сеанса",
                                 "удаление сеанса"})
            connection_status_names.append(tr_manager(name));
        connection_collect_time_ = platform::tick_ms();
        keepalive_time_ = connection_collect_time_;
        // The shift multiplies by 512, so a setting of 60 gives 30720 ms.
        keepalive_interval_ms_ = static_cast<std::uint64_t>(settings_->keepalivedefault) << 9;
        start_console_reader();
        create_conveer();
        // Needs the pipeline for the table sizes and the shaping thresholds that create_conveer
        // fills in.
        create_statistics();
        last_dump_time_ = 0;
        // Last, because the thread uses the pipeline, the screens, the monitor and the decision
        // object without waiting for them.
        statistics_ = std::thread([this] { statistics_thread(); });
    } catch (const seans_keeper_::conveer_stop_except&) {
        fail_construction(tr_manager("Запуск программы прерван пользователем"));
    } catch (const QString& text) {
        fail_construction(text);
    } catch (const std::exception& e) {
        fail_construction(tr_manager("Исключение при создании конвейера. Описание: ")
                          + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        fail_construction(tr_manager("Неизвестное исключение при создании конвейера"));
    }
}

manager::~manager()
{
    // The early callback holds this, so it is removed before the members go. After a completed
    // stop the calls below find nothing left to join.
    if (control_)
        control_->note_early(nullptr);
    stop_console_reader();
    stop_statistics_thread();
    stop_log_thread();
}

void manager::on_message_added(std::uintptr_t argument)
{
    auto* self = reinterpret_cast<manager*>(argument);
    if (self)
        self->message_added_ = true;
}

void manager::init_registry()
{
    platform::ensure_registry_value(QStringLiteral("ManagerHost"), QStringLiteral("127.0.0.1"));
}

void manager::create_settings()
{
    // Logged before the load, so a file that fails to load is still named in the log.
    log(tr_manager("Файл настроек: %1").arg(config_path_));
    settings_ = std::make_shared<settings_keeper_::settings_keeper>(messages_, config_path_);
}

void manager::init_logging()
{
    QString host = QSysInfo::machineHostName().toUpper();
    if (host.isEmpty())
        host = QStringLiteral("NO_HOST_NAME");
    if (settings_ && !settings_->logdir.isEmpty())
        log_file_set_path(settings_->logdir.toUtf8().constData());
    vortena_start_console();
    vortena_set_klog_std_event(log_add_std);
    vortena_set_klog_std_event_utf8(log_add_std_utf8);
    vortena_set_debug();
    logging_started_ = true;
    log_stop_ = false;
    log_writer_ = std::thread([this] { log_thread(); });
}

void manager::log(const QString& text)
{
    if (!messages_)
        return;
    // In normal running, manager text is dropped unless logfilemanager is set. Errors and warnings
    // do not pass this filter, because they are given to messages_ directly.
    if (!has_pipeline_ || stopping_ || (settings_ && settings_->logfilemanager))
        messages_->add(log_message(manager_source, mt_information, text));
}

void manager::out_alt_line(const QString& text)
{
    con_out_alt_ln_utf8(text.toUtf8().constData());
}

void manager::out_log_line(const QString& text)
{
    klog_utf8(QStringLiteral("[manager] %1").arg(text).toUtf8().constData(), klog_levels[0]);
}

void manager::write_record(std::int32_t source, std::int32_t type, const QStringList& lines)
{
    // As unsigned, a negative type becomes a large number, so one comparison rejects both ends: -1
    // turns into 4294967295. A rejected record is replaced by a report of its type.
    const auto utype = static_cast<std::uint32_t>(type);
    if (utype >= klog_levels.size()) {
        QString text = tr_manager("[manager] Получено сообщение с неподдерживаемым типом: %1").arg(utype);
        klog_utf8(text.toUtf8().constData(), klog_levels[1]);
        return;
    }
    QString line = source == manager_source ? QStringLiteral("[manager] ")
                                            : QStringLiteral("[%1] ").arg(source);
    for (const QString& part : lines) {
        line += part;
        line += QLatin1Char(' ');
    }
    klog_utf8(line.toUtf8().constData(), klog_levels[utype]);
}

// Works in two phases: until the stop it writes records and sleeps while there are none, then it
// empties the store. An exception while writing becomes a new record, and write_one still returns
// true, so one bad record does not end the drain.
void manager::log_thread()
{
    std::int32_t source = 0, type = 0;
    QStringList lines;
    auto write_one = [&]() -> bool {
        try {
            if (!messages_->take(source, type, lines))
                return false;
            write_record(source, type, lines);
        } catch (const std::exception& e) {
            messages_->add(mt_error, tr_manager("Исключение в потоке записи в лог-файл. Описание: %1")
                                         .arg(QString::fromLocal8Bit(e.what())));
        } catch (...) {
            messages_->add(mt_error, tr_manager("Неизвестное исключение в потоке записи в лог-файл"));
        }
        return true;
    };
    while (!log_stop_) {
        if (messages_->empty()) {
            std::unique_lock<std::mutex> guard(wake_lock_);
            // A new record does not signal wake_, so it may wait up to 500 ms here; only a stop
            // ends the wait early.
            wake_.wait_for(guard, std::chrono::milliseconds(log_idle_ms), [this] { return log_stop_.load(); });
            continue;
        }
        write_one();
    }
    while (write_one()) {
    }
}

void manager::start_console_reader()
{
    console_reader_ = std::make_unique<ConsoleReader>();
    connect(console_reader_.get(), &ConsoleReader::KeyPressed, this, &manager::OnConsoleKeyPressed);
    console_reader_->start(QThread::InheritPriority);
}

void manager::create_conveer()
{
    // Set before the pipeline is built, because the pipeline gets the address of stopping_ and can
    // notice a control event during its own construction.
    if (control_)
        control_->note_early([this] { stopping_ = true; });
    try {
        pipeline_ = std::make_shared<conveer_::conveer>(messages_, settings_, &stopping_,
                                                        another_manager_running, config_path_);
    } catch (const QString& text) {
        messages_->add(mt_warning, text);
        platform::sleep_ms(500);
        // Passes the same text on to the constructor, which prints it and ends the construction.
        throw;
    }
    has_pipeline_ = true;
    // Seconds to milliseconds: 180 becomes 180000.
    dump_period_ms_ = static_cast<std::uint64_t>(settings_->logstatperiod) * 1000;
    shaping_thresholds_ = {settings_->phisical_mem_shaping_on, settings_->phisical_mem_shaping_off,
                           settings_->virtual_mem_shaping_on,  settings_->virtual_mem_shaping_off,
                           settings_->archive_shaping_on,      settings_->archive_shaping_off};
}

// The pipeline is closed first and released only after the statistics thread, which uses it, has
// been joined. The log is written out before the text is printed, so the reason stands last on the
// console.
void manager::fail_construction(const QString& text)
{
    stopping_ = true;
    if (pipeline_)
        pipeline_->close();
    if (control_)
        control_->note_early(nullptr);
    stop_statistics_thread();
    pipeline_.reset();
    has_pipeline_ = false;
    stop_console_reader();
    write_out_log();
    print_line(text);
    throw construction_failed();
}

// Every record stored so far reaches the console and the log file before the exit;
// without a running writer they are written here, to the library's default log.
void manager::write_out_log()
{
    // Still null when the failure came before the message store was made; there are no records to
    // write then.
    if (!messages_)
        return;
    if (!logging_started_) {
        vortena_start_console();
        vortena_set_klog_std_event(log_add_std);
        vortena_set_klog_std_event_utf8(log_add_std_utf8);
        vortena_set_debug();
        std::int32_t source = 0, type = 0;
        QStringList lines;
        while (messages_->take(source, type, lines))
            write_record(source, type, lines);
    } else {
        stop_log_thread();
    }
    console_log::flush(2000);
}

void manager::stop_log_thread()
{
    {
        // The flag changes under the lock the waiting threads use. Otherwise it could change
        // between their test and their sleep, and the notification would be lost. The log,
        // statistics and keep-alive threads share wake_, hence notify_all.
        std::lock_guard<std::mutex> guard(wake_lock_);
        log_stop_ = true;
    }
    wake_.notify_all();
    if (log_writer_.joinable())
        log_writer_.join();
}

void manager::stop_statistics_thread()
{
    {
        std::lock_guard<std::mutex> guard(wake_lock_);
        statistics_stop_ = true;
    }
    wake_.notify_all();
    if (statistics_.joinable())
        statistics_.join();
}

void manager::stop_console_reader()
{
    if (!console_reader_)
        return;
    // Asks first and then waits, since a QThread must not be destroyed while it runs. The object
    // is kept, so a second call is harmless.
    console_reader_->request_stop();
    console_reader_->wait();
}

// A stop during the start returns false without a message. Other exceptions are stored as errors,
// followed by advice to restart, and also return false.
bool manager::start()
{
    if (!has_pipeline_)
        return true;
    try {
        managerStart();
        return true;
    } catch (const seans_keeper_::conveer_stop_except&) {
        return false;
    } catch (const QString& text) {
        messages_->add(mt_error, text);
    } catch (const std::exception& e) {
        messages_->add(mt_error, tr_manager("Исключение при создании конвейера. Описание: %1")
                                     .arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        messages_->add(mt_error, tr_manager("Неизвестное исключение при создании конвейера"));
    }
    messages_->add(mt_information, tr_manager("Устраните проблему и перезапустите приложение"));
    platform::sleep_ms(1000);
    return false;
}

void manager::stop()
{
    // A second caller waits for a running stop and then leaves by the test below, because
    // statistics_stop_ marks the stop as done.
    std::lock_guard<std::mutex> guard(stop_lock_);
    if (statistics_stop_)
        return;
    stopping_ = true;
    if (pipeline_)
        pipeline_->close();
    stop_statistics_thread();
    pipeline_.reset();
    has_pipeline_ = false;
    stop_console_reader();
    // Passes the filter in log because stopping_ is set, and must come before the log thread is
    // stopped, or it would stay unwritten.
    log(tr_manager("Завершение работы программы"));
    stop_log_thread();
    console_log::flush(2000);
}

void manager::OnConsoleKeyPressed(char k)
{
    // Holds one key only: a second press before the statistics thread takes the first replaces it.
    pending_key_.store(static_cast<std::int32_t>(k));
}

void manager::managerStart()
{
    std::lock_guard<std::mutex> guard(start_lock_);
    if (!pipeline_) {
        log(tr_manager("Конвейер не создан"));
        return;
    }
    for (auto& queue : pipeline_->queues) {
        // Leaves the remaining queues disabled once the pipeline has begun to close.
        if (pipeline_->closing)
            break;
        queue->enabled = true;
    }
}

void manager::e_get_Change()
{
    std::lock_guard<std::mutex> guard(start_lock_);
    if (!pipeline_)
        log(tr_manager("Конвейер не создан"));
}

void manager::e_send_Change()
{
    std::lock_guard<std::mutex> guard(start_lock_);
    if (!pipeline_)
        log(tr_manager("Конвейер не создан"));
}
