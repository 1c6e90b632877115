/*
 * Builds the session pipeline from the settings, holds its parts and takes them down in a fixed
 * order. The constructor loads inputs and queues, deals with other running processes, then creates
 * outputs, archive, connection factory, inputs, queue threads, exchange and keep-alive socket,
 * with later steps using what earlier ones left in the members. A stop request or a configuration
 * error leaves that sequence as an exception, and the constructor then undoes what exists so far.
 * close() is the regular stop and does its work once; the destructor releases what remains.
 */
#include "pipeline/conveer.h"

#include "exchange/seans_exchanger.h"

#include "core/error_dirs.h"

#include "io/manager_input.h"
#include "io/manager_input_net.h"
#include "io/net_seans_sender.h"
#include "io/output_seans_keeper.h"
#include "pipeline/process_as_queue.h"
#include "core/queue_rule.h"
#include "pipeline/tcp_connection_factory.h"
#include "platform/clock.h"
#include "platform/path_policy.h"
#include "platform/pinned_process.h"
#include "platform/process.h"
#include "core/conveer_stop_except.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include <boost/asio/ip/address_v4.hpp>

#include <csignal>
#include <cstring>
#include <map>
#include <string>

namespace conveer_ {

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }

constexpr std::int32_t error_subdir_count = 65536;
constexpr std::int32_t error_seans_per_subdir = 500;
// Slept after each queue whose amount is not 0, so three such queues add at least 3 seconds to the
// start.
constexpr std::uint64_t queue_start_pause_ms = 1000;
// One deadline shared by the managers that were asked, not a wait for each of them.
constexpr std::uint64_t another_manager_wait_ms = 30000;  // for its regular stop
constexpr int killed_wait_ms = 5000;                      // for its end after SIGKILL

// Lets queued signals through between the steps of the close.
void process_events()
{
    // Events are pumped only on the application's own thread; without an application object, or on
    // another thread, this does nothing.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
        QCoreApplication::processEvents();
}

// The path as /proc/<pid>/exe shows it: symbolic links resolved when the file exists.
std::string executable_key(const QString& path)
{
    // canonicalFilePath() is empty for a file that does not exist; the path is then used as given.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return (canonical.isEmpty() ? path : canonical).toStdString();
}

}  // namespace

keepalive_datagram make_keepalive_datagram()
{
    keepalive_datagram d{};
    static const char text[] = "BROVATEK_IS_ALIVE";
    // Copies the 17 characters without the terminating zero; the rest of the datagram keeps the
    // zeros from its initialisation.
    std::memcpy(d.data(), text, sizeof text - 1);
    return d;
}

// Returns true with path and key set, or false with only drive set when the directory starts with
// a drive letter. The key is the path with a closing slash, so "/data/out" and "/data/out/" count
// as one directory.
bool rule_directory(const QString& directory, const QString& base, QString& path, QString& key,
                    QChar& drive)
{
    // The converted copy serves the drive check alone; the join below gets the directory as
    // configured.
    const QString d = platform::to_forward_slashes(directory);
    if (platform::is_drive_path(d)) {
        drive = platform::drive_letter(d);
        return false;
    }
    path = platform::join_configured(base, directory);
    key = path;
    if (!key.endsWith(QLatin1Char('/')))
        key += QLatin1Char('/');
    return true;
}

conveer::conveer(message_keeper_::message_keeper_ptr messages_, settings_keeper_::settings_values_ptr settings_,
                 const std::atomic<bool>* stopping_, bool another_manager_running,
                 const QString& config_path_)
    : config_path(config_path_),
      messages(std::move(messages_)),
      settings(std::move(settings_)),
      stopping(stopping_)
{
    // Initial capacities, not limits.
    inputs.reserve(3);
    net_inputs.reserve(5);
    queues.reserve(30);
    // The destructor does not run for an object whose constructor throws, so the catch block has
    // to do the stopping itself. It calls close() only once the archive exists; before that no
    // input or queue thread has been started.
    try {
        build(another_manager_running);
    } catch (...) {
        // The outputs' threads end before the outputs go.
        senders_service.stop();
        // Sessions the archive resumed from the previous run go back into Archiv.xml.
        if (archive)
            close();
        release_targets();
        throw;
    }
}

conveer::~conveer()
{
    // The sender threads end first, so none of them is at work while the outputs and rule links
    // are released.
    senders_service.stop();
    release_targets();
    // Inputs hold a plain pointer to their first queue, so they are stopped and dropped before the
    // queues are cleared.
    for (auto& input : inputs)
        if (input)
            input->stop();
    inputs.clear();
    net_inputs.clear();
    exchange.reset();
    // The factory was given the address of the queues vector and therefore goes before that vector
    // is emptied.
    factory.reset();
    queues.clear();
    network_outputs.clear();
    rule_outputs.clear();
    archive.reset();
    special_outputs.clear();
    if (keepalive_socket) {
        boost::system::error_code ignored;
        // The overload with an error code keeps a failed close from throwing out of the
        // destructor.
        keepalive_socket->close(ignored);
        keepalive_socket.reset();
    }
    keepalive_service.stop();
}

void conveer::info(const QString& text) const
{
    if (messages)
        messages->add(mt_information, text);
}

// Called between the start steps. The exception passes through build() into the constructor's
// catch block, which undoes the partial start. A null stopping pointer means the start cannot be
// interrupted this way.
void conveer::check_stopping() const
{
    if (stopping && stopping->load())
        throw seans_keeper_::conveer_stop_except();
}

void conveer::build(bool another_manager_running)
{
    // Must come first: the process checks and the later steps read the queues filled here.
    settings->load_inputs_and_queues(inputs, net_inputs, queues);

    if (another_manager_running) {
        if (!settings->close_another_manager_on_start) {
            messages->add(mt_error, u("Менеджер данных уже запущен, одновременный запуск "
                                      "нескольких экземпляров программы не поддерживается (см. "
                                      "опцию 'close_another_manager_on_start')"));
            throw seans_keeper_::conveer_stop_except();
        }
        close_another_manager();
    }
    if (settings->close_processes_on_start)
        close_handlers();

    // Each entry holds the queue's address and that of its input_size. Both stay valid if the
    // vector moves its shared pointers, but not after the queue itself is gone.
    for (const auto& q : queues)
        queue_directory.push_back({q.get(), q->name(), &q->input_size});

    // The order matters from here on: the archive takes the special outputs and the queue
    // directory, the inputs take the archive, and the exchange takes all three of archive, queues
    // and special outputs.
    make_special_outputs();
    bind_rules();
    check_stopping();
    create_archive();
    create_connection_factory();
    start_inputs();
    start_queues();
    create_exchange();
    open_keepalive();
}

// ---- other processes ----

// The other manager is asked to stop regularly first, so that its waiting sessions go
// into Archiv.xml; only one that has not ended within the wait is ended at once.
void conveer::close_another_manager()
{
    const std::string own = executable_key(QCoreApplication::applicationFilePath());
    std::vector<platform::pinned_process> asked;
    for (int pid : platform::processes_running_executable(own)) {
        platform::pinned_process other = platform::pinned_process::open(pid, own);
        // A process that cannot be signalled is left out of the list, so it is neither waited for
        // nor killed later.
        if (!other.signal(SIGTERM))
            continue;
        info(u("Запрошено завершение работы менеджера, PID: %1").arg(pid));
        // The handle is kept, so the waits and a later SIGKILL use it instead of looking the PID
        // up again.
        asked.push_back(std::move(other));
    }
    // With two managers, if the first takes 25 seconds to end, the second has 5 left.
    const std::uint64_t until = platform::tick_ms() + another_manager_wait_ms;
    for (const platform::pinned_process& other : asked) {
        // Checks once without waiting, so a manager that ended while an earlier one was being
        // waited for is noticed even after the deadline.
        bool ended = other.wait_exit(0);
        // Waits in slices of 200 ms so that a stop of our own start is seen soon.
        while (!ended && platform::tick_ms() < until && !(stopping && stopping->load()))
            ended = other.wait_exit(200);
        if (ended) {
            info(u("Менеджер завершил работу, PID: %1").arg(other.pid()));
            continue;
        }
        // Our own start is being stopped: the other one goes on with its regular stop.
        if (stopping && stopping->load())
            return;
        if (other.signal(SIGKILL)) {
            info(u("Закрыт менеджер, PID: %1").arg(other.pid()));
            other.wait_exit(killed_wait_ms);
        }
    }
}

void conveer::close_handlers()
{
    // PIDs are collected for all queues before the first process is ended. Queues sharing an
    // executable list the same PID once each.
    std::vector<std::pair<int, QString>> found;
    std::map<QString, std::string> keys;
    for (const auto& q : queues) {
        if (q->get_exefile().isEmpty())
            continue;
        const std::string key = executable_key(q->get_exefile());
        keys[q->name()] = key;
        for (int pid : platform::processes_running_executable(key))
            found.emplace_back(pid, q->name());
    }
    for (const auto& record : found) {
        if (platform::terminate_process(record.first, keys[record.second]))
            info(u("Закрыт обработчик %1, PID: %2").arg(record.second).arg(record.first));
    }
}

// ---- outputs ----

void conveer::make_special_outputs()
{
    const QString base = settings->errordir.isEmpty() ? settings->rootdir : settings->errordir;
    // own_queue is false for the fixed directories and true for a queue's own one; it sets both
    // type and subdirectory.
    auto error_dir = [&](const QString& n, bool own_queue) {
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = platform::join_path(base, n);
        o.name = n;
        o.dir_text = n;
        o.subdir_count = error_subdir_count;
        o.seans_per_subdir = error_seans_per_subdir;
        o.type = own_queue;
        o.subdirectory = own_queue;
        return std::make_shared<output_seans_keeper_::output_seans_keeper>(messages,
                                                                           std::move(o));
    };
    // The fixed directories go in first and the queues' own follow in queue order. The index from
    // own_error_dir(i) depends on this layout, so the two must change together.
    for (const char* name : process_as_queue_::fixed_error_dir_names)
        special_outputs.push_back(error_dir(QString::fromLatin1(name), false));
    for (std::size_t i = 0; i < queues.size(); ++i) {
        special_outputs.push_back(error_dir(queues[i]->name(), true));
        // At this point the list holds the fixed directories and those of queues 0 to i.
        queues[i]->set_special_outputs(special_outputs);
        queues[i]->set_own_error_index(static_cast<std::int32_t>(process_as_queue_::own_error_dir(i)));
    }
}

void conveer::bind_rules()
{
    // Directory rules are handled together because several can share one keeper; bind_rule() then
    // takes the process and network rules and passes over the rest.
    bind_directory_rules();
    for (const auto& q : queues)
        for (auto& rule : q->get_rules())
            bind_rule(q, rule);
}

// One keeper per distinct directory, made in order of first use. Its watch time follows
// the rules in configuration order: a rule takes it over when the keeper has none yet
// or when the rule's is shorter.
void conveer::bind_directory_rules()
{
    const QString base = settings->outputdir.isEmpty() ? settings->rootdir : settings->outputdir;
    // What is gathered for one directory before its keeper is made. The rule pointers refer into
    // the queues' own rule lists, which must not grow or shrink meanwhile.
    struct planned {
        QString path;
        process_as_queue_::queue_rule* first = nullptr;
        std::int32_t watchtime = 0;
        std::vector<process_as_queue_::queue_rule*> rules;
    };
    // The map iterates by key, so the order of first use is kept separately.
    std::vector<QString> order;
    std::map<QString, planned> plan;
    for (const auto& q : queues) {
        for (auto& rule : q->get_rules()) {
            if (rule.output_type != process_as_queue_::output_directory)
                continue;
            QString path, key;
            QChar drive;
            // Configuration errors are thrown as a QString, not as a std::exception, so a handler
            // has to catch that type.
            if (!rule_directory(rule.directory, base, path, key, drive))
                throw u("Некорректный файл конфигурации. Правило '%1' очереди '%2' содержит путь "
                        "с неизвестным локальным диском: %3")
                    .arg(rule.name, q->name(), QString(drive));
            auto found = plan.find(key);
            if (found == plan.end()) {
                planned p;
                p.path = path;
                p.first = &rule;
                p.watchtime = rule.watchtime;
                found = plan.emplace(key, p).first;
                order.push_back(key);
            } else if (found->second.watchtime == 0 || rule.watchtime < found->second.watchtime) {
                // Watch times 0, 30, 10, 20 give 0, 30, 10, 10. A 0 also counts as shorter, so 10,
                // 0, 30 ends at 30.
                found->second.watchtime = rule.watchtime;
            }
            found->second.rules.push_back(&rule);
        }
    }
    // Keepers are made only after the whole plan is ready, since the final watch time goes into
    // their options.
    for (const QString& key : order) {
        const planned& p = plan[key];
        // Apart from the watch time, the rule-dependent options come from the first rule naming
        // the directory; differing values in later rules for it have no effect on the keeper.
        const process_as_queue_::queue_rule& r = *p.first;
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = p.path;
        o.name = platform::to_forward_slashes(r.directory);
        o.dir_text = r.directory;
        o.subdir_count = settings->hasoutputsubdir ? 65536 : 0;
        o.seans_per_subdir = settings->countseansoutputsubdir;
        o.type = r.type;
        o.subdirectory = r.subdirectory;
        o.subpriority = r.subpriority;
        o.fsionly = r.fsionly;
        o.watchtime = p.watchtime;
        o.replaceinsubdirsymbol = settings->replaceinsubdirsymbol;
        auto keeper = std::make_shared<output_seans_keeper_::output_seans_keeper>(messages,
                                                                                  std::move(o));
        rule_outputs.push_back(keeper);
        for (auto* rule : p.rules)
            rule->keeper = keeper;
    }
}

// Links a rule to its destination: a process rule to the first queue with the given name, a
// network rule to a new sender of its own, even when another rule has the same address and port.
// An unknown queue name aborts the start.
void conveer::bind_rule(const queue_ptr& queue, process_as_queue_::queue_rule& rule)
{
    switch (rule.output_type) {
    case process_as_queue_::output_process:
        for (const auto& target : queues) {
            if (target->name() == rule.process) {
                rule.target_queue = target;
                return;
            }
        }
        throw u("Некорректный файл конфигурации. Не найдена очередь обработки '%1' в правиле '%2' "
                "очереди '%3'")
            .arg(rule.process, rule.name, queue->name());
    case process_as_queue_::output_network: {
        auto sender = std::make_shared<net_seans_sender_::net_seans_sender>(
            messages, senders_service, rule.name, rule.address, rule.port, rule.sock_buf_size_mb);
        network_outputs.push_back(sender);
        rule.sender = sender;
        return;
    }
    default:
        return;
    }
}

// Queues point at one another through their rules; the links go before the queues do.
void conveer::release_targets()
{
    for (const auto& q : queues) {
        if (!q)
            continue;
        for (auto& rule : q->get_rules()) {
            rule.target_queue.reset();
            rule.keeper.reset();
            rule.sender.reset();
        }
    }
}

// ---- archive, factory, inputs, queues ----

void conveer::create_archive()
{
    seans_keeper_::seans_keeper_options o;
    o.queues = queue_directory;
    o.rootdir = settings->rootdir;
    o.countseansarchivsubdir = settings->countseansarchivsubdir;
    o.special_outputs = seans_keeper_::output_list(special_outputs.begin(), special_outputs.end());
    o.stopping = stopping;
    o.dont_save_on_exit = settings->dont_save_on_exit;
    archive = std::make_shared<seans_keeper_::seans_keeper>(messages, std::move(o));
    // Every queue gets the archive at once: a close from here on gives their sessions back.
    for (const auto& q : queues)
        q->set_archive(archive);
    // Checked only after the queues have the archive, because a throw here leads to close(), which
    // needs it to give sessions back.
    check_stopping();
}

// Listens on 13766 and 13767 for the handler modules of every queue.
void conveer::create_connection_factory()
{
    factory = std::make_shared<tcp_connection_factory_::tcp_connection_factory>(messages, &queues);
}

// Resolves each input's queue by name and starts it at once. If a later name is unknown, the
// inputs already running are stopped by the close() in the constructor's catch block.
void conveer::start_inputs()
{
    for (const auto& input : inputs) {
        process_as_queue_::process_as_queue* first = queue_named(input->queuename);
        if (!first)
            throw u("Некорректный файл конфигурации. Не найдена очередь обработки '%1' для "
                    "входного каталога '%2'")
                .arg(input->queuename, input->name);
        input->start_input(messages, archive, first);
    }
    for (const auto& input : net_inputs) {
        process_as_queue_::process_as_queue* first = queue_named(input->queuename);
        if (!first)
            throw u("Некорректный файл конфигурации. Не найдена очередь обработки '%1' для "
                    "сетевого входа '%2'")
                .arg(input->queuename, input->name);
        input->start(messages, archive, first);
    }
}

// Exact, case-sensitive match; the first queue wins and null means none. The pointer does not own
// the queue.
process_as_queue_::process_as_queue* conveer::queue_named(const QString& name) const
{
    for (const auto& q : queues) {
        if (q->name() == name)
            return q.get();
    }
    return nullptr;
}

void conveer::start_queues()
{
    for (const auto& q : queues) {
        check_stopping();
        // Set before the sorting threads start.
        q->set_logdir(settings->logdir);
        q->start_sorting_threads();
        if (q->get_amount() != 0)
            platform::sleep_ms(queue_start_pause_ms);
    }
    // Catches a stop requested during the last queue's pause.
    check_stopping();
}

void conveer::create_exchange()
{
    // With both flags off the exchange pointer stays empty, and close() skips that step.
    if (!settings->autostartget && !settings->autostartsend)
        return;
    seans_exchanger_::seans_exchanger_options o;
    o.messages = messages;
    o.archive = archive;
    o.queues.assign(queues.begin(), queues.end());
    o.special_outputs.assign(special_outputs.begin(), special_outputs.end());
    o.rootdir = settings->rootdir;
    o.periodsend = settings->periodsend;
    o.maxresiveseans = settings->maxresiveseans;
    o.countconnections = settings->exchange_countconnections;
    o.exchange_domain = settings->exchange_domain;
    exchange = std::make_shared<seans_exchanger_::seans_exchanger>(std::move(o));
    if (settings->autostartget)
        exchange->start_exchange_get();
    if (settings->autostartsend)
        exchange->start_exchange_send();
}

// ---- keep-alive ----

void conveer::open_keepalive()
{
    if (settings->keepaliveport == 0) {
        info(u("Сигнал активности передаваться не будет. Порт не указан либо равен 0 (параметр "
               "WORK/keepaliveport)"));
        return;
    }
    info(u("Сигнал активности будет передаваться на локальный порт %1 с периодом не более %2 с")
             .arg(settings->keepaliveport)
             .arg(settings->keepalivedefault));
    datagram = make_keepalive_datagram();
    keepalive_socket = std::make_shared<boost::asio::ip::udp::socket>(keepalive_service);
    // A failed open does not stop the start: the error is stored, the socket object stays, and
    // later sends report their own errors.
    keepalive_socket->open(boost::asio::ip::udp::v4(), keepalive_error);
    // The loopback address keeps the signal on this machine.
    keepalive_endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                        settings->keepaliveport);
}

void conveer::send_keepalive()
{
    messages->add(mt_detail, u("Вызов функции conveer::send_keepalive()"));
    if (!keepalive_socket)
        return;
    boost::system::error_code error;
    bytes_sent = keepalive_socket->send_to(boost::asio::buffer(datagram), keepalive_endpoint, 0,
                                           error);
    // Overwritten by each send, so a success clears an earlier error.
    keepalive_error = error;
    // A short send without an error is also reported, with code 0.
    if (error || bytes_sent != datagram.size())
        messages->add(mt_warning, u("Ошибка при передаче сигнала активности. Код: %1")
                                      .arg(error ? error.value() : 0));
}

// ---- close ----

void conveer::close()
{
    // The first caller does the work; a later or concurrent one returns at once, possibly before
    // the stop has finished.
    if (closed.exchange(true))
        return;
    auto step = [this](const QString& text) {
        info(text);
        process_events();
    };
    messages->add(mt_detail, u("Вызов функции conveer::close()"));
    closing = true;
    // All queues are marked before the first is closed, as closing one can take time while the
    // others still run.
    for (const auto& q : queues)
        q->closing = true;
    // a send to a receiver that stopped reading fails within a second from here on
    for (const auto& sender : network_outputs)
        sender->begin_close();
    // Sending ends before the queues close, after begin_close() has told the senders about it.
    senders_service.stop();

    for (const auto& q : queues) {
        step(u("Остановка очереди обработки %1 начата").arg(q->name()));
        q->close();
        step(u("Остановка очереди обработки %1 окончена").arg(q->name()));
    }
    if (exchange) {
        step(u("Остановка межменеджерного обмена начата"));
        exchange.reset();
        step(u("Остановка межменеджерного обмена окончена"));
    }
    if (!inputs.empty()) {
        step(u("Остановка входных каталогов начата"));
        for (const auto& input : inputs)
            input->stop();
        step(u("Остановка входных каталогов окончена"));
    }
    if (!net_inputs.empty()) {
        step(u("Остановка cетевых входов начата"));
        for (const auto& input : net_inputs)
            input->stop();
        step(u("Остановка cетевых входов окончена"));
    }
    step(u("Остановка архива сеансов начата"));
    // Stopped after the queues, exchange and inputs, which all work with the archive; the queues
    // have given their sessions back by then.
    if (archive)
        archive->stop();
    step(u("Остановка архива сеансов окончена"));
    step(u("Остановка фабрики сетевых соединений начата"));
    // The flag is set while the pointer is still held; the atomic store below then drops this
    // object's reference. A thread reading the member concurrently needs std::atomic_load.
    if (factory)
        factory->stopping = true;
    // the statistics thread may be collecting connections right now
    std::atomic_store(&factory, std::shared_ptr<tcp_connection_factory_::tcp_connection_factory>());
    step(u("Остановка фабрики сетевых соединений окончена"));
    messages->add(mt_detail, u("Возврат из функции conveer::close()"));
}

}  // namespace conveer_
