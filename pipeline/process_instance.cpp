/*
 * Runs one handler process for a queue: builds its command line, launches it, reports its state
 * and removes its work directory at the end. start() prepares the directory and the arguments,
 * stores the command and leaves the launch to create_process(), which resets flags and timers and
 * starts the input thread. Failures come back as false, with the reason kept for error_text().
 * Texts are shared under text_lock, and the launch runs under instance_lock. A shared_ptr must own
 * the instance before start(), because the input thread receives a weak pointer to it.
 */
#include "pipeline/process_instance.h"

#include "pipeline/handler_library_update.h"
#include "pipeline/process_as_queue.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/file_ops.h"
#include "sessions/seans_keeper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <random>
#include <stdexcept>
#include <utility>

namespace process_as_queue_ {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

QString host_name() {
    // Zero-filled, and gethostname() is given one byte less than the size, so the name stays
    // terminated even if it is cut off.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        throw std::runtime_error(platform::error_text(errno).toStdString());
    const QString name = QString::fromLocal8Bit(buffer).toUpper();
    return name.isEmpty() ? QStringLiteral("NO_HOST_NAME") : name;
}

QString own_executable_dir() {
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    // Falls back to the current directory when the link cannot be read.
    return exe.isEmpty() ? QDir::currentPath() : QFileInfo(exe).absolutePath();
}

// Joins two 32-bit draws into one 64-bit value and draws again on 0, so an identity is never 0.
std::uint64_t random_identity() {
    std::random_device device;
    std::uint64_t value = 0;
    while (value == 0)
        value = (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
    return value;
}

// At most max bytes of UTF-8, never cutting a character.
std::string utf8_prefix(const QString& s, std::size_t max) {
    const QByteArray b = s.toUtf8();
    std::size_t n = static_cast<std::size_t>(b.size());
    if (n > max) {
        // If the first byte left out is a continuation byte, the cut lies inside a character and
        // moves back to that character's first byte. Cyrillic letters take two bytes each: with
        // six of them and a max of 5, n goes from 5 to 4 and two whole letters remain.
        n = max;
        while (n > 0 && (static_cast<unsigned char>(b[static_cast<int>(n)]) & 0xC0) == 0x80) --n;
    }
    return std::string(b.constData(), n);
}

}  // namespace

process_instance::process_instance(message_keeper_::message_keeper_ptr messages_,
                                   std::weak_ptr<process_as_queue> queue_,
                                   std::shared_ptr<seans_keeper_::seans_keeper> archive_,
                                   process_instance_options o)
    : messages(std::move(messages_)),
      manager_pid(static_cast<std::int32_t>(::getpid())),
      queue_name(std::move(o.queue_name)),
      imageindex(o.imageindex),
      keepalive_ms(static_cast<std::uint64_t>(o.keepalive) * 1000),
      buffersize(o.buffersize),
      countconnections(o.countconnections),
      exefile(std::move(o.exefile)),
      parameters(std::move(o.parameters)),
      instance_number(o.instance_number),
      queue(std::move(queue_)),
      archive(std::move(archive_)),
      identity_(random_identity()) {
    // The values moved out of o are read from the members from here on. The queue is held weakly,
    // so a module does not keep its queue alive, and the keepalive time is stored in milliseconds:
    // 30 becomes 30000.
    state_tick = platform::tick_ms();
    exe_dir = QFileInfo(exefile).absolutePath();
    manager_dir = own_executable_dir();
    library_path = exe_dir + QStringLiteral("/QRTData_1.dll");
    old_library_pattern = exe_dir + QStringLiteral("/QRTData_1.dll.old.%1");
    // Cut to the field's limit in bytes, not characters.
    file_record.prev_queue = utf8_prefix(queue_name, seans_::seans_file_info::prev_queue_max);
    if (auto q = queue.lock()) file_record.queue = q.get();
    file_record.processed = true;
    file_record.external = false;
    // Only a prefix of directory, host and queue name; prepare_work_dir() adds the connection
    // address. Without a base directory it stays empty and the module gets no work directory.
    // host_name() may throw, in which case no instance is created.
    if (!o.tempprogramsdir.isEmpty())
        work_dir_base = o.tempprogramsdir + QLatin1Char('/') + host_name() + QLatin1Char('_') +
                        queue_name + QLatin1Char('_');
}

process_instance::~process_instance() {
    // Stopping comes first, before the in-work sessions are given back, the connections dropped
    // and the work directory that the process was given removed.
    stop(ier_restart);
    give_back_in_work();
    {
        std::lock_guard<std::mutex> g(outgoing_lock);
        outgoing.clear();
    }
    remove_all_readers();
    remove_all_writers();
    const QString dir = get_work_dir();
    if (!dir.isEmpty() && QFileInfo::exists(dir)) remove_dir(dir);
    // A std::thread destroyed while still joinable ends the program, so the handle has to be
    // joined or detached before the members go.
    std::lock_guard<std::mutex> g(threads_lock);
    join_or_detach(input_thread);
}

// ---- start -----------------------------------------------------------------

bool process_instance::refuse_start(QString& error) {
    // Testing starting as well as running also refuses a second call made while the first is still
    // preparing. The error text is set only when the result is true.
    if (running || starting) {
        error = text("Модуль обработки '%1' уже запущен")
                    .arg(QLatin1Char('"') + exefile + QStringLiteral("\" ") + parameters);
        return true;
    }
    if (!QFileInfo::exists(exefile)) {
        error = text("Ошибка запуска модуля обработки '%1': исполняемый файл не существует")
                    .arg(exefile);
        return true;
    }
    return false;
}

void process_instance::prepare_work_dir(QString& final_argument) {
    // final_argument stays empty in this case, so no work directory is named on the command line.
    if (work_dir_base.isEmpty()) return;
    const QString dir = work_dir_base + connection_address();
    {
        std::lock_guard<std::mutex> g(text_lock);
        work_dir = dir;
    }
    const QFileInfo info(dir);
    // Only a real directory is emptied. A link to a directory is left with its contents, since
    // clearing through it would delete files elsewhere.
    if (info.isDir() && !info.isSymLink())
        clear_dir(dir);
    else
        QDir().mkpath(dir);
    final_argument = QStringLiteral("/workdir=") + dir;
}

bool process_instance::start(bool update_library) {
    try {
        QString error;
        // A refusal returns without touching starting, because that flag may belong to a start
        // still under way. Once it is set below, each failure path has to clear it, or later calls
        // would be refused for good.
        if (refuse_start(error)) {
            std::lock_guard<std::mutex> g(text_lock);
            last_error = error;
            return false;
        }
        starting = true;
        // Done before the launch, so the new process finds the library already updated.
        if (update_library)
            handler_library_update(messages).run(exefile, manager_dir, library_path,
                                                 old_library_pattern);

        // The keepalive time is converted back to whole seconds for the child: 30000 becomes 30.
        const QStringList fixed{
            QStringLiteral("/connectioncount=%1").arg(countconnections),
            QStringLiteral("/connectionaddress=%1").arg(connection_address()),
            QStringLiteral("/keepalivetime=%1").arg(keepalive_ms / 1000),
            QStringLiteral("/manager_pid=%1").arg(manager_pid)};
        QString final_argument;
        prepare_work_dir(final_argument);
        platform::command_line line =
            platform::make_command_line(exefile, parameters, fixed, final_argument);
        // Tested on the complete line with the work directory included, so the limit covers
        // everything passed to the child.
        if (!platform::command_line_fits(line.text, command_line_buffer)) {
            std::lock_guard<std::mutex> g(text_lock);
            last_error =
                text("Ошибка запуска модуля обработки '%1': длина строки параметров превышает %2Б")
                    .arg(exefile)
                    .arg(command_line_buffer);
            starting = false;
            return false;
        }
        // The child changes into the executable's directory before exec.
        line.arguments[0] = QFileInfo(exefile).absoluteFilePath().toStdString();
        {
            // create_process() and the getters read the stored copy, so the line shown is the one
            // used for the launch.
            std::lock_guard<std::mutex> g(text_lock);
            command = line;
        }
        return create_process();
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(text_lock);
        last_error = text("Исключение при попытке запустить модуль обработки. Очередь: %1. "
                          "Описание: %2")
                         .arg(queue_name, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        std::lock_guard<std::mutex> g(text_lock);
        last_error =
            text("Неизвестное исключение при попытке запустить модуль обработки. Очередь: %1")
                .arg(queue_name);
    }
    // Reached only after an exception; makes a new start possible.
    starting = false;
    return false;
}

bool process_instance::create_process() {
    std::lock_guard<std::mutex> g(instance_lock);
    tree.clear();
    platform::spawn_request request;
    {
        // Copied under the lock, so the launch below runs without holding text_lock.
        std::lock_guard<std::mutex> t(text_lock);
        request.arguments = command.arguments;
    }
    request.working_directory = exe_dir.toStdString();
    request.output_log = output_log.toStdString();
    const platform::spawn_result r = platform::start_process(request);
    // The text lock is released before the pause, so error_text() can be read during it, while
    // instance_lock stays held. The exit is reported only after the pause.
    if (!r.created()) {
        {
            std::lock_guard<std::mutex> t(text_lock);
            last_error = text("Ошибка запуска модуля обработки '%1' (функция CreateProcess). "
                              "Код ошибки %2, описание ошибки: %3")
                             .arg(command.text)
                             .arg(r.error_code)
                             .arg(system_error_text(r.error_code));
        }
        starting = false;
        platform::sleep_ms(failed_start_pause_ms);
        notify_exit(ier_failure);
        return false;
    }
    // A log file that could not be opened is only worth a warning, since the process is already
    // running.
    if (r.log_error != 0)
        log(mt_warning, text("Не удалось открыть файл вывода модуля обработки %1. Очередь: %2. "
                             "Код ошибки: %3, описание ошибки: %4")
                            .arg(output_log, queue_name)
                            .arg(r.log_error)
                            .arg(system_error_text(r.log_error)));
    // The pid and the cleared flags are stored before running is set, because pid() gives out
    // process_id as soon as running is true.
    process_id = r.pid;
    process_created = true;
    // One reading serves all timers, so none of them begins with a time from before this launch.
    const std::uint64_t now = platform::tick_ms();
    start_tick = now;
    stopping = false;
    input_stop = false;
    close_sent = false;
    closing_notified = false;
    closed_confirmed = false;
    running = true;
    starting = false;
    keepalive_tick = now;
    input_start_tick = now;
    watchdog_tick = now;
    collector_tick = now;
    std::lock_guard<std::mutex> t(threads_lock);
    // The thread gets a weak pointer: a shared one would keep the instance alive for as long as
    // the thread runs, and the destructor that ends the thread would never be reached.
    std::weak_ptr<process_instance> self = weak_from_this();
    input_thread = std::thread([self] { input_thread_body(self); });
    input_thread_id = input_thread.get_id();
    return true;
}

// ---- statistics and state --------------------------------------------------------

void process_instance::fill_conn_stat(const conn_stat_ptr& row) const {
    if (!row) return;
    const std::uint64_t now = platform::tick_ms();
    row->write_connections = writer_count.load();
    row->read_connections = reader_count.load();
    row->pid = pid();
    row->module_state = state_.load();
    const std::uint64_t since = state_tick.load();
    // The state may change after now was read. The test then gives 0 instead of letting the
    // unsigned difference wrap to a huge value.
    row->state_ms = now > since ? static_cast<std::uint32_t>(now - since) : 0;
    row->sent = static_cast<std::int32_t>(sent.load());
    row->returned = static_cast<std::int32_t>(returned.load());
    row->in_work = in_work.load();
    // The difference of two whole-second values, not a rounded duration: a start at 1999 ms read
    // at 2000 ms shows 1 second.
    row->seconds_since_start = static_cast<std::int32_t>(now / 1000 - start_tick.load() / 1000);
    // -1 marks a module with keepalive switched off, as distinct from 0 for one heard from just
    // now.
    row->seconds_since_keepalive =
        keepalive_ms == 0 ? -1 : static_cast<std::int32_t>((now - keepalive_tick.load()) / 1000);
}

std::uint64_t process_instance::ms_since_start() const {
    const std::uint64_t t = start_tick.load();
    // Gives 0 before the first launch, so a module not yet started cannot exceed the connection
    // timeout in connection_statistics().
    return t == 0 ? 0 : platform::tick_ms() - t;
}

// 0 stands for a module that is not running, even if process_id still holds an earlier value.
std::int32_t process_instance::pid() const { return running ? process_id.load() : 0; }

QString process_instance::pid_text() const { return QString::number(pid()); }

QString process_instance::error_text() const {
    std::lock_guard<std::mutex> g(text_lock);
    return last_error;
}

// The text form of identity_. It is passed to the child and also ends the work directory name, so
// the two belong together.
QString process_instance::connection_address() const {
    return QString::fromStdString(module_hello::identity_text(identity_));
}

QString process_instance::get_status_text() const {
    std::lock_guard<std::mutex> g(text_lock);
    return status_text;
}

QString process_instance::get_command_line() const {
    std::lock_guard<std::mutex> g(text_lock);
    return command.text;
}

std::vector<std::string> process_instance::get_arguments() const {
    std::lock_guard<std::mutex> g(text_lock);
    return command.arguments;
}

QString process_instance::get_work_dir() const {
    std::lock_guard<std::mutex> g(text_lock);
    return work_dir;
}

void process_instance::set_state(module_state s) {
    state_ = static_cast<std::int32_t>(s);
    // Setting the same state again also restarts the time that fill_conn_stat() reports for it.
    state_tick = platform::tick_ms();
}

// Gives null once the queue is gone, so callers have to test the result.
std::shared_ptr<process_as_queue> process_instance::lock_queue() const { return queue.lock(); }

void process_instance::join_or_detach(std::thread& t) {
    if (!t.joinable()) return;
    // A thread cannot join itself. This case arises when the last reference to the instance is
    // dropped on its own input thread, so that the destructor runs there.
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

void process_instance::log(std::int32_t type, const QString& message) const {
    if (messages) messages->add(type, message);
}

void process_instance::log_exception(const char* with_description,
                                     const char* without_description) const {
    try {
        // Rethrows the exception being handled to find out its type, so this may be called only
        // from a catch block; with no active exception the throw ends the program.
        throw;
    } catch (const QString& e) {
        // The texts take the queue as %1, the pid as %2 and the description as %3. Passing them in
        // one arg() call keeps a percent sign inside a description from being replaced.
        log(mt_warning, text(with_description).arg(queue_name, pid_text(), e));
    } catch (const std::exception& e) {
        log(mt_warning,
            text(with_description).arg(queue_name, pid_text(), QString::fromLocal8Bit(e.what())));
    } catch (...) {
        log(mt_warning, text(without_description).arg(queue_name, pid_text()));
    }
}

// ---- directories -------------------------------------------------------------------

void process_instance::clear_dir(const QString& directory) const {
    try {
        const QDir dir(directory);
        const QFileInfoList entries = dir.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // Works with remove_dir() in mutual recursion down the tree. The directory passed in
        // stays, and an exception is logged here rather than passed on.
        for (const QFileInfo& e : entries)
            if (e.isDir() && !e.isSymLink()) remove_dir(e.absoluteFilePath());
        for (const QFileInfo& e : entries)
            if (!e.isDir() || e.isSymLink())
                // A link goes itself; what it points at stays.
                platform::remove_file(QFile::encodeName(e.absoluteFilePath()).constData());
    } catch (const std::exception& e) {
        log(mt_warning, text("Исключение при очистке каталога %1. Описание: %2")
                            .arg(QFileInfo(directory).absoluteFilePath(),
                                 QString::fromLocal8Bit(e.what())));
    } catch (...) {
        log(mt_warning, text("Неизвестное исключение при очистке каталога %1")
                            .arg(QFileInfo(directory).absoluteFilePath()));
    }
}

void process_instance::remove_dir(const QString& directory) const {
    try {
        const QFileInfo info(directory);
        // Tested before isDir(), which follows links: a link to a directory would otherwise have
        // the contents of its target deleted.
        if (info.isSymLink()) {
            platform::remove_file(QFile::encodeName(directory).constData());
            return;
        }
        if (!info.isDir()) return;
        clear_dir(directory);
        // rmdir() takes only an empty directory, so an entry that clear_dir() could not remove
        // shows up here as a logged failure and the directory stays.
        if (::rmdir(QFile::encodeName(directory).constData()) != 0)
            log(mt_warning, text("Не удалось удалить каталог %1. Код ошибки: %2, описание ошибки: %3")
                                .arg(info.absoluteFilePath())
                                .arg(errno)
                                .arg(system_error_text(errno)));
    } catch (const std::exception& e) {
        log(mt_warning, text("Исключение при удалении каталога %1. Описание: %2")
                            .arg(QFileInfo(directory).absoluteFilePath(),
                                 QString::fromLocal8Bit(e.what())));
    } catch (...) {
        log(mt_warning, text("Неизвестное исключение при удалении каталога %1")
                            .arg(QFileInfo(directory).absoluteFilePath()));
    }
}

QString process_instance::system_error_text(int code) { return platform::error_text(code); }

}  // namespace process_as_queue_
