/*
 * Turns the INPUTS and PROCESSES sections of the parsed configuration into directory inputs,
 * network inputs and queues, appended to the caller's lists. A short-lived reader walks the nodes
 * and takes limits, defaults, base directories and the named XPath expressions from the keeper, so
 * these must be loaded first. Faults have three weights: a bad input or subdirectory entry is
 * logged and skipped, a bad queue or rule drops its whole queue, and a configuration with no
 * usable queue ends the load. The last kind travels as a thrown QString, the queue kind as a
 * separate exception type caught in the queue loop.
 */
#include "app/settings_keeper.h"

#include "io/manager_input.h"
#include "io/manager_input_net.h"
#include "pipeline/process_as_queue.h"
#include "core/queue_rule.h"
#include "platform/path_policy.h"
#include "sessions/name_validator.h"

#include <QFileInfo>

#include <exception>
#include <utility>

namespace settings_keeper_ {

namespace {

using process_as_queue_::process_as_queue;
using process_as_queue_::queue_rule;
using process_as_queue_::subdir_rules;

// The message literals are Cyrillic, so they have to reach the compiler's output as UTF-8 bytes
// for this conversion to give the right text.
QString u(const char* text) { return QString::fromUtf8(text); }

// A null attribute handle yields an empty string, so a caller that must tell a missing attribute
// from an empty one tests the handle itself.
QString text_of(const pugi::xml_attribute& a) { return QString::fromUtf8(a.value()); }

// A missing or non-numeric attribute gives 0, which is why the callers test for presence before
// converting.
std::uint16_t u16_of(const pugi::xml_attribute& a)
{
    return static_cast<std::uint16_t>(a.as_uint());
}

// The expression of the first rule of that name; false when there is none.
bool find_rule(const rule_list& list, const QString& name, QString& expression)
{
    for (const rule_text& r : list) {
        if (r.name == name) {
            expression = r.expression;
            return true;
        }
    }
    return false;
}

// Thrown inside a queue's reading: the queue is left out (the text is logged).
struct queue_fault {
    QString text;
};

// Reads INPUTS and PROCESSES of one configuration into the three lists.
class inputs_reader {
public:
    // Stores references to the keeper and the three lists, so all four must outlive the reader.
    // The lists are appended to and not cleared, so entries already present stay.
    inputs_reader(settings_keeper& keeper, message_keeper_::message_keeper_ptr messages,
                  std::vector<std::shared_ptr<manager_input_::manager_input>>& inputs,
                  std::vector<std::shared_ptr<manager_input_net_::manager_input_net>>& net_inputs,
                  std::vector<std::shared_ptr<process_as_queue>>& queues)
        : keeper_(keeper),
          messages_(std::move(messages)),
          inputs_(inputs),
          net_inputs_(net_inputs),
          queues_(queues)
    {
    }

    void read_inputs();
    void read_queues();

private:
    void read_input(const pugi::xml_node& node);
    void read_queue(const pugi::xml_node& node);
    QString resolve_exefile(const QString& queue, const QString& value);
    void read_rule(process_as_queue& queue, const pugi::xml_node& node);
    void read_subdirs(const QString& queue, const QString& rule, const pugi::xml_node& node,
                      subdir_rules& ie, subdir_rules& vorstin);

    // Without a message keeper the text is dropped and reading goes on, so logging has no
    // influence on which entries are accepted.
    void info(const QString& text) const
    {
        if (messages_)
            messages_->add(mt_information, text);
    }
    void warning(const QString& text) const
    {
        if (messages_)
            messages_->add(mt_warning, text);
    }

    // Not const, because reading a rule writes its output type back into the keeper.
    settings_keeper& keeper_;
    message_keeper_::message_keeper_ptr messages_;
    std::vector<std::shared_ptr<manager_input_::manager_input>>& inputs_;
    std::vector<std::shared_ptr<manager_input_net_::manager_input_net>>& net_inputs_;
    std::vector<std::shared_ptr<process_as_queue>>& queues_;
};

// ---- inputs ----

void inputs_reader::read_inputs()
{
    const pugi::xml_node section = keeper_.ini_element.child("INPUTS");
    if (!section)
        return;
    for (const pugi::xpath_node& x : section.select_nodes("./INPUT"))
        read_input(x.node());
}

// Each early return leaves out just this one input. The checks test whether an attribute is
// present, not whether it has text, so name="" passes. The queue name is handed on without being
// matched to a queue, since the queues are read after the inputs.
void inputs_reader::read_input(const pugi::xml_node& node)
{
    const pugi::xml_attribute name_attr = node.attribute("name");
    if (!name_attr) {
        warning(u("Некорректный файл конфигурации. В узле 'INPUT' отсутствует атрибут 'name'. "
                  "Данный входной каталог игнорируется"));
        return;
    }
    const QString name = text_of(name_attr);
    const pugi::xml_attribute queue_attr = node.attribute("queuename");
    if (!queue_attr) {
        warning(u("Некорректный файл конфигурации. Для входного каталога '%1' не задан атрибут "
                  "'queuename'. Данный входной каталог игнорируется")
                    .arg(name));
        return;
    }
    const pugi::xml_attribute index_attr = node.attribute("imageindex");
    if (!index_attr) {
        warning(u("Некорректный файл конфигурации. Для входного каталога '%1' не задан атрибут "
                  "'imageindex'. Данный входной каталог игнорируется")
                    .arg(name));
        return;
    }
    const std::uint16_t imageindex = u16_of(index_attr);
    // The limit itself is allowed: with the initial maximum of 87, an index of 87 passes and 88 is
    // refused. Inputs may share an index here; uniqueness is enforced for queues alone.
    if (imageindex > keeper_.max_imageindex) {
        warning(u("Некорректный файл конфигурации. Значение параметра 'imageindex' для входного "
                  "каталога %1: %2. Максимально допустимое значение: %3")
                    .arg(name)
                    .arg(imageindex)
                    .arg(keeper_.max_imageindex));
        return;
    }

    // The directory attribute decides the kind of input and takes precedence: a node with both
    // directory and address becomes a directory input and its address is not looked at.
    if (const pugi::xml_attribute dir_attr = node.attribute("directory")) {
        // The default holds only while the attribute is absent. An attribute that is present but
        // empty replaces .xml with an empty extension, and no information message is written.
        QString extention = QStringLiteral(".xml");
        if (const pugi::xml_attribute a = node.attribute("extention"))
            extention = text_of(a);
        else
            info(u("В файле конфигурации не задан параметр 'extention' для входного каталога "
                   "'%1'. Будет использовано значение по-умолчанию: .xml")
                     .arg(name));
        bool start = true;
        // pugixml decides by the first character: 1, t, T, y and Y give true, anything else false.
        // So start="no" and start="" both switch it off, while a missing attribute leaves it on.
        if (const pugi::xml_attribute a = node.attribute("start"))
            start = a.as_bool();
        else
            info(u("В файле конфигурации не задан параметр 'start' для входного каталога '%1'. "
                   "Будет использовано значение по-умолчанию: true")
                     .arg(name));
        manager_input_::manager_input_options o;
        o.name = name;
        o.queuename = text_of(queue_attr);
        o.extention = extention;
        o.start = start;
        o.directory = text_of(dir_attr);
        o.rootdir = keeper_.rootdir;
        o.imageindex = imageindex;
        inputs_.push_back(std::make_shared<manager_input_::manager_input>(std::move(o)));
        return;
    }

    if (node.attribute("address")) {
        if (!node.attribute("port")) {
            warning(u("Некорректный файл конфигурации. Для входа '%1' не задан атрибут 'port'. "
                      "Данный входной каталог игнорируется")
                        .arg(name));
            return;
        }
        // Zero is passed on when the attribute is absent, and no message is logged for it.
        std::int32_t sock_buf_size_mb = 0;
        if (const pugi::xml_attribute a = node.attribute("sock_buf_size_mb"))
            sock_buf_size_mb = static_cast<std::int32_t>(a.as_uint());
        net_inputs_.push_back(std::make_shared<manager_input_net_::manager_input_net>(
            name, text_of(queue_attr), text_of(node.attribute("address")),
            text_of(node.attribute("port")), sock_buf_size_mb, imageindex));
        return;
    }

    warning(u("Некорректный файл конфигурации. Для входа '%1' не задан ни атрибут 'directory', "
              "ни атрибуты 'address' и 'port'. Данный входной каталог игнорируется")
                .arg(name));
}

// ---- queues ----

void inputs_reader::read_queues()
{
    const pugi::xml_node section = keeper_.ini_element.child("PROCESSES");
    if (!section)
        throw u("Некорректный файл конфигурации. Отсутствует узел описания очередей "
                "'INI/PROCESSES'");
    const pugi::xpath_node_set nodes = section.select_nodes("./PROCESS");
    if (nodes.empty())
        throw u("Некорректный файл конфигурации. Узел описания очередей 'INI/PROCESSES' пуст");
    for (const pugi::xpath_node& x : nodes) {
        // The try block sits inside the loop so that one faulty queue costs only itself; placed
        // around the loop, it would also lose the queues that follow.
        try {
            read_queue(x.node());
        } catch (const queue_fault& fault) {
            warning(fault.text);
        }
    }
    if (queues_.empty())
        throw u("Некорректный файл конфигурации. Отсутствует корректное описание очередей "
                "обработки");
}

// Builds one queue completely before it joins the list. Any queue_fault thrown on the way,
// including one from a rule, therefore leaves the list as it was, and the half-built queue is
// released with its shared pointer.
void inputs_reader::read_queue(const pugi::xml_node& node)
{
    const pugi::xml_attribute name_attr = node.attribute("name");
    if (!name_attr)
        throw queue_fault{u("Некорректный файл конфигурации. В узле 'PROCESS' отсутствует "
                            "атрибут 'name'. Данная очередь игнорируется")};
    const QString name = text_of(name_attr);
    // The name becomes a folder of the error and work directories.
    if (!name_validator_::is_plain_name(name))
        throw queue_fault{u("Некорректный файл конфигурации. Имя очереди '%1' не может быть "
                            "использовано как имя каталога. Данная очередь игнорируется")
                              .arg(name)};

    const pugi::xml_attribute index_attr = node.attribute("imageindex");
    if (!index_attr)
        throw queue_fault{u("Некорректный файл конфигурации. Для очереди '%1' не задан атрибут "
                            "'imageindex'. Данная очередь игнорируется")
                              .arg(name)};
    const std::uint16_t imageindex = u16_of(index_attr);
    if (imageindex > keeper_.max_imageindex)
        throw queue_fault{u("Некорректный файл конфигурации. Значение параметра 'imageindex' для "
                            "очереди %1: %2. Максимально допустимое значение: %3")
                              .arg(name)
                              .arg(imageindex)
                              .arg(keeper_.max_imageindex)};
    // Compares with accepted queues only, so the first queue in reading order keeps the index. A
    // queue dropped earlier does not reserve its index, and a later one may use it. Remote queues
    // take part in the comparison as well.
    for (const auto& q : queues_) {
        if (q->get_imageindex() == imageindex)
            throw queue_fault{u("Некорректный файл конфигурации. Очередь '%1' и очередь '%2' "
                                "имеют одинаковые значения атрибута 'imageindex'. Очередь '%2' "
                                "игнорируется")
                                  .arg(q->name(), name)};
    }

    // A missing is_remote means a local queue. A remote one keeps the initial values below (amount
    // 0, keepalive 0, buffersize 1, no executable), needs no exefile, and its XPATH children are
    // not read; its parameters are still taken over.
    const bool remote = node.attribute("is_remote").as_bool(false);
    std::uint16_t amount = 0;
    std::uint16_t keepalive = 0;
    std::uint16_t buffersize = 1;
    QString exefile;
    QString parameters = text_of(node.attribute("parameters"));
    if (!remote) {
        if (const pugi::xml_attribute a = node.attribute("amount")) {
            // Capped silently: amount="250" becomes 100. Zero is accepted, and it is also what a
            // missing attribute gives.
            amount = std::min<std::uint16_t>(u16_of(a), 100);
        } else {
            info(u("В файле конфигурации не задан параметр 'amount' для очереди '%1'. Будет "
                   "использовано значение по-умолчанию: 0")
                     .arg(name));
        }
        keepalive = keeper_.keepalivedefault;
        if (const pugi::xml_attribute a = node.attribute("keepalive")) {
            // The signed view makes values from 32768 up negative, so they fail the test and the
            // default stays. For example, 40000 becomes -25536 and is ignored, 5000 is cut to
            // 1000, and 0 is accepted as a real setting.
            const auto value = static_cast<std::int16_t>(u16_of(a));
            if (value >= 0)
                keepalive = static_cast<std::uint16_t>(std::min<std::int16_t>(value, 1000));
        }
        buffersize = keeper_.buffersizedefault;
        if (const pugi::xml_attribute a = node.attribute("buffersize")) {
            // Same scheme as keepalive, except that the lower bound is 1: buffersize="0" leaves
            // the configured default in force, and 5000 becomes 1000.
            const auto value = static_cast<std::int16_t>(u16_of(a));
            if (value >= 1)
                buffersize = static_cast<std::uint16_t>(std::min<std::int16_t>(value, 1000));
        }
        const pugi::xml_attribute exe_attr = node.attribute("exefile");
        if (!exe_attr)
            throw queue_fault{u("Некорректный файл конфигурации. Для очереди '%1' не задан атрибут "
                                "'exefile'. Данная очередь игнорируется")
                                  .arg(name)};
        exefile = resolve_exefile(name, text_of(exe_attr));
        // The text was already read above, empty if the attribute is absent, so this is only a
        // notice and the queue goes on with empty parameters.
        if (!node.attribute("parameters"))
            info(u("Возможно некорректный файл конфигурации. Для очереди '%1' не задан атрибут "
                   "'parameters'")
                     .arg(name));
    }

    process_as_queue_::process_as_queue_options o;
    o.name = name;
    o.imageindex = imageindex;
    o.amount = amount;
    o.keepalive = keepalive;
    o.buffersize = buffersize;
    o.countconnections = keeper_.countconnections;
    o.exefile = exefile;
    o.parameters = parameters;
    o.tempprogramsdir = keeper_.tempprogramsdir;
    o.max_return_count = keeper_.max_return_count;
    // Passes the path as the constructor received it, not the keeper's config_path, which holds
    // the file in use.
    o.config_path = keeper_.given_config_path;
    auto queue = std::make_shared<process_as_queue>(messages_, std::move(o));
    // Rules are added to the finished queue object, because read_rule needs its name for messages
    // and add_rule to store the result.
    if (!remote) {
        for (const pugi::xpath_node& x : node.select_nodes("./XPATH"))
            read_rule(*queue, x.node());
    }
    // Must stay after the rule loop: pushing earlier would leave a queue with an incomplete rule
    // set in the list when a later rule fails.
    queues_.push_back(std::move(queue));
}

// A drive path is reported and kept as written; a relative path is taken below
// programsdir. A path naming no executable file is reported; the queue is kept.
QString inputs_reader::resolve_exefile(const QString& queue, const QString& value)
{
    // The slash-normalised copy serves the drive test and the drive branch; the relative branch
    // hands the original text to join_configured.
    const QString path = platform::to_forward_slashes(value);
    QString resolved;
    if (platform::is_drive_path(path)) {
        warning(u("Некорректный файл конфигурации. Атрибут 'exefile' очереди '%1' содержит путь с "
                  "неизвестным локальным диском: %2")
                    .arg(queue, QString(platform::drive_letter(path))));
        resolved = path;
    } else {
        resolved = platform::join_configured(keeper_.programsdir, value);
    }
    const QFileInfo file(resolved);
    // Both a missing file and one without execute permission lead to the same warning. Neither
    // throws, so the returned path may name something that cannot be started.
    if (!file.isFile() || !file.isExecutable())
        warning(u("Некорректный файл конфигурации. Атрибут 'exefile' очереди '%1' содержит путь к "
                  "несуществующему файлу")
                    .arg(queue));
    return resolved;
}

// ---- rules ----

void inputs_reader::read_rule(process_as_queue& queue, const pugi::xml_node& node)
{
    const QString queue_name = queue.name();
    const pugi::xml_attribute name_attr = node.attribute("name");
    if (!name_attr)
        throw queue_fault{u("Некорректный файл конфигурации. В узле 'XPATH' очереди '%1' "
                            "отсутствует атрибут 'name'. Данная очередь игнорируется")
                              .arg(queue_name)};
    const QString rule = text_of(name_attr);
    // Builds the fault but does not throw it; the callers do. Texts passed in must use %1 for the
    // rule and %2 for the queue.
    auto drop = [&](const char* text) {
        return queue_fault{u(text).arg(rule, queue_name)};
    };

    QString xpath;
    if (!find_rule(keeper_.rules, rule, xpath))
        throw drop("Некорректный файл конфигурации. В файле правил не задано выражение XPATH для "
                   "правила '%1' очереди '%2'. Данная очередь игнорируется");
    QString xpath_vorstin;
    // The main expression is mandatory, but this one is optional: without it the rule is kept with
    // an empty expression and a warning.
    if (!find_rule(keeper_.rules_vorstin, rule, xpath_vorstin)) {
        warning(u("Возможно некорректный файл конфигурации. В файле правил не задано выражение "
                  "XPATH для правила '%1' очереди '%2' для ФСИ в формате Ворстин")
                    .arg(rule, queue_name));
        xpath_vorstin.clear();
    }
    if (!node.attribute("continue"))
        throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' отсутствует "
                   "атрибут 'continue'. Данная очередь игнорируется");
    const pugi::xml_attribute type_attr = node.attribute("output_type");
    if (!type_attr)
        throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' отсутствует "
                   "атрибут 'output_type=\"process|directory|network\". Данная очередь "
                   "игнорируется");
    // The comparison is exact, so "Process" or a value with a trailing space is refused.
    const std::string type_text = type_attr.value();
    if (type_text == "process")
        keeper_.rule_output_type = process_as_queue_::output_process;
    else if (type_text == "directory")
        keeper_.rule_output_type = process_as_queue_::output_directory;
    else if (type_text == "network")
        keeper_.rule_output_type = process_as_queue_::output_network;
    else
        throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' атрибут "
                   "'output_type' имеет некорректное значение. Допустимые значения: 'process', "
                   "'directory' или 'network'. Данная очередь игнорируется");

    QString process, directory, address, port;
    std::int32_t sock_buf_size_mb = 0;
    subdir_rules subdir_ie, subdir_vorstin;
    // The output type picks which attributes are mandatory. The chain above lets through just
    // three values, so the default branch is the network case; a new output type needs its own
    // case here, or it would be read as network.
    switch (keeper_.rule_output_type) {
    case process_as_queue_::output_directory:
        if (!node.attribute("directory"))
            throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' отсутствует "
                       "атрибут 'directory'");
        directory = text_of(node.attribute("directory"));
        if (!node.attribute("subdirectory"))
            throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' отсутствует "
                       "атрибут 'subdirectory'. Данная очередь игнорируется");
        if (!node.attribute("type"))
            throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' отсутствует "
                       "атрибут 'type'. Данная очередь игнорируется");
        if (!node.attribute("subpriority"))
            throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' отсутствует "
                       "атрибут 'subpriority'. Данная очередь игнорируется");
        if (!node.attribute("fsionly"))
            throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' отсутствует "
                       "атрибут 'fsionly'. Данная очередь игнорируется");
        // Subdirectory entries are read for directory output alone; for the other types both lists
        // stay empty.
        read_subdirs(queue_name, rule, node, subdir_ie, subdir_vorstin);
        break;
    case process_as_queue_::output_process:
        if (!node.attribute("process"))
            throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' отсутствует "
                       "атрибут 'process'. Данная очередь игнорируется");
        process = text_of(node.attribute("process"));
        break;
    default:
        if (!node.attribute("address") || !node.attribute("port"))
            throw drop("Некорректный файл конфигурации. В правиле '%1' очереди '%2' отсутствует "
                       "один из атрибутов: 'address', 'port'. Данная очередь игнорируется");
        address = text_of(node.attribute("address"));
        port = text_of(node.attribute("port"));
        if (const pugi::xml_attribute a = node.attribute("sock_buf_size_mb"))
            sock_buf_size_mb = static_cast<std::int32_t>(a.as_uint());
        break;
    }

    // A missing and an empty addrulename both mean no additional rule. A non-empty one must exist
    // in the main rule list, otherwise the queue is dropped; the Vorstin list is not consulted for
    // it.
    const QString addrulename = text_of(node.attribute("addrulename"));
    QString addxpath;
    if (!addrulename.isEmpty() && !find_rule(keeper_.rules, addrulename, addxpath))
        throw queue_fault{u("Некорректный файл конфигурации. В файле правил не задано выражение "
                            "XPATH для дополнительного правила '%1' в правиле '%2' очереди '%3'. "
                            "Данная очередь игнорируется")
                              .arg(addrulename, rule, queue_name)};

    process_as_queue_::queue_rule_options o;
    o.name = rule;
    o.xpath = xpath;
    o.xpath_vorstin = xpath_vorstin;
    o.continue_ = node.attribute("continue").as_bool();
    o.output_type = keeper_.rule_output_type;
    // These flags are read for every output type, though only directory output requires them.
    // Elsewhere a missing attribute simply gives false.
    o.fsionly = node.attribute("fsionly").as_bool();
    o.subdirectory = node.attribute("subdirectory").as_bool();
    o.type = node.attribute("type").as_bool();
    o.subpriority = node.attribute("subpriority").as_bool();
    o.process = process;
    o.addrulename = addrulename;
    o.addxpath = addxpath;
    o.directory = directory;
    o.address = address;
    o.port = port;
    o.sock_buf_size_mb = sock_buf_size_mb;
    o.subdir_ie = std::move(subdir_ie);
    o.subdir_vorstin = std::move(subdir_vorstin);
    // A missing watchtime gives 0 without a message.
    o.watchtime = static_cast<std::int32_t>(node.attribute("watchtime").as_uint(0));
    queue.add_rule(queue_rule(std::move(o)));
}

// Faults here skip a single SUBDIR entry and leave the rule and its queue in place, which is why
// this method warns and continues instead of throwing.
void inputs_reader::read_subdirs(const QString& queue, const QString& rule,
                                 const pugi::xml_node& node, subdir_rules& ie,
                                 subdir_rules& vorstin)
{
    for (const pugi::xpath_node& x : node.select_nodes("./SUBDIR")) {
        const pugi::xml_node sub = x.node();
        const pugi::xml_attribute name_attr = sub.attribute("name");
        if (!name_attr) {
            warning(u("Некорректный файл конфигурации. В правиле формирования выходных каталогов "
                      "не задан атрибут 'name'. Очередь '%1', правило '%2'. Данное правило "
                      "формирования выходных каталогов игнорируется")
                        .arg(queue, rule));
            continue;
        }
        const QString name = text_of(name_attr);
        QString expression;
        if (!find_rule(keeper_.subdir_rules, name, expression)) {
            warning(u("Некорректный файл конфигурации. В файле правил формирования выходных "
                      "каталогов не задано выражение XPATH для '%1' в правиле '%2' очереди '%3'. "
                      "Данное правило формирования выходных каталогов игнорируется")
                        .arg(name, rule, queue));
            continue;
        }
        QString default_value;
        // Without the attribute the entry is still added, with an empty default value.
        if (const pugi::xml_attribute a = sub.attribute("default_value"))
            default_value = text_of(a);
        else
            info(u("В правиле формирования выходных каталогов не задано значение по-умолчанию. "
                   "Очередь '%1', правило '%2', правило формирования выходного каталога '%3'")
                     .arg(queue, rule, name));
        // Added before the Vorstin lookup, so a failed lookup below keeps this entry. The two
        // lists can then differ in length: of three entries with the second lacking a Vorstin
        // expression, ie gets three and vorstin two, and equal positions no longer match.
        ie.push_back({expression, default_value});
        QString expression_vorstin;
        if (!find_rule(keeper_.subdir_rules_vorstin, name, expression_vorstin)) {
            warning(u("Возможно некорректный файл конфигурации. В файле правил формирования "
                      "выходных каталогов не задано выражение XPATH в формате Ворстин для '%1' в "
                      "правиле '%2' очереди '%3'. Данное правило формирования выходных каталогов "
                      "игнорируется")
                        .arg(name, rule, queue));
            continue;
        }
        vorstin.push_back({expression_vorstin, default_value});
    }
}

}  // namespace

// Inputs are appended before the queues are checked, so when this throws, the caller's lists may
// already hold some entries.
std::int32_t settings_keeper::load_inputs_and_queues(
    std::vector<std::shared_ptr<manager_input_::manager_input>>& inputs,
    std::vector<std::shared_ptr<manager_input_net_::manager_input_net>>& net_inputs,
    std::vector<std::shared_ptr<process_as_queue_::process_as_queue>>& queues)
{
    try {
        // ini_element is a non-owning handle into config_document, so the document has to stay
        // alive for as long as the node is used.
        if (!config_document || !ini_element)
            throw u("Не загружен файл конфигурации %1").arg(given_config_path);
        inputs_reader reader(*this, messages_, inputs, net_inputs, queues);
        reader.read_inputs();
        reader.read_queues();
        return 0;
    } catch (const QString&) {
        // Passes the finished message on unchanged. Without this clause the catch-all below would
        // replace it with the generic text, since QString is not a std::exception.
        throw;
    } catch (const std::exception& e) {
        throw u("Исключение при загрузке файла конфигурации. Описание: %1")
            .arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        throw u("Неизвестное исключение при загрузке файла конфигурации");
    }
}

}  // namespace settings_keeper_
