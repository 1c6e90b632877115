/*
 * Writes small XML configurations into a temporary root, loads them through settings_keeper and
 * checks the resulting inputs, queues and rules together with the logged messages. The helpers
 * build the XML, env::load() runs the load and returns the text of a fatal error, and
 * env::messages() then takes what was logged. A fault in one entry is logged and drops or adjusts
 * that entry, while a fatal one is thrown as a QString and ends the load. Taking messages removes
 * them from the keeper, so a test takes them once, after the load it checks.
 */
#include "app/settings_keeper.h"
#include "io/manager_input.h"
#include "io/manager_input_net.h"
#include "pipeline/process_as_queue.h"
#include "support/session_files.h"
#include "support/taken_messages.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <string>
#include <utility>
#include <vector>

using message_keeper_::message_keeper;
using process_as_queue_::process_as_queue;

namespace {

// The expected texts are UTF-8 and partly Cyrillic, so they are converted explicitly before being
// compared with a QString.
QString u(const char* text) { return QString::fromUtf8(text); }
QString u(const std::string& text) { return QString::fromStdString(text); }

using taken_messages::message;

// The names cover the lookup cases: "all" has an expression in both sections, "twice" is repeated
// within RULES to show which one wins, "ie_only" and "extra" are absent from RULES_VORSTIN, and
// "vorstin_extra" is absent from RULES. Changing a name here changes what the rule tests prove.
const char rules_text[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<INI>
  <RULES>
    <XPATH name="all">/IE</XPATH>
    <XPATH name="twice">/IE/first</XPATH>
    <XPATH name="twice">/IE/second</XPATH>
    <XPATH name="ie_only">/IE/x</XPATH>
    <XPATH name="extra">/IE/extra</XPATH>
  </RULES>
  <RULES_VORSTIN>
    <XPATH name="all">/VORSTIN</XPATH>
    <XPATH name="twice">/VORSTIN/first</XPATH>
    <XPATH name="vorstin_extra">/VORSTIN/extra</XPATH>
  </RULES_VORSTIN>
</INI>
)";

// "by_date" has no expression in RULES_VORSTIN, so a SUBDIR using it yields an entry for one
// format only. "by_type" yields one for both.
const char subdir_rules_text[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<INI>
  <RULES>
    <XPATH name="by_type">/IE/@type</XPATH>
    <XPATH name="by_date">/IE/@date</XPATH>
  </RULES>
  <RULES_VORSTIN>
    <XPATH name="by_type">/VORSTIN/@type</XPATH>
  </RULES_VORSTIN>
</INI>
)";

// A temporary root with the rules files and an executable handler in programs/.
class env {
public:
    env()
    {
        // EXPECT, not ASSERT: a fatal assertion returns from the function, which gtest does not
        // allow in a constructor.
        EXPECT_TRUE(dir_.isValid());
        QDir().mkpath(root() + "/bin");
        QDir().mkpath(root() + "/programs");
        write(root() + "/bin/manager_rules.xml", rules_text);
        write(root() + "/bin/manager_rules_subdir.xml", subdir_rules_text);
        write(root() + "/programs/handler", "#!/bin/sh\n");
        // The loader accepts an exefile only if it is executable, so handler needs the owner's
        // execute bit. plain.txt below exists without it and serves as the counter-example.
        QFile::setPermissions(root() + "/programs/handler",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        write(root() + "/programs/plain.txt", "text");
    }

    QString root() const { return dir_.path(); }

    static void write(const QString& path, const std::string& text)
    {
        session_files::write_file(path, QByteArray::fromStdString(text));
    }

    // Wraps body in an otherwise complete configuration. Relative input directories resolve below
    // root/archive and relative exefiles below root/programs. The defaults 60 and 100 are what a
    // queue gets when it has no usable keepalive or buffersize of its own.
    std::string config(const std::string& body) const
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<INI rootdir=\"" +
               root().toStdString() + "/archive\" programsdir=\"" + root().toStdString() +
               "/programs\" outputdir=\"" + root().toStdString() +
               "/out\"><COMMON/><WORK keepalivedefault=\"60\" buffersizedefault=\"100\"/>"
               "<MESSAGES/><EXCHANGE/>" +
               body + "</INI>\n";
    }

    // Loads the configuration; the fatal text, or empty.
    QString load(const std::string& body)
    {
        // The loader appends to the lists, so they are emptied to make each load() stand alone.
        // References a test took into them earlier do not survive this call.
        inputs.clear();
        net_inputs.clear();
        queues.clear();
        write(root() + "/cfg.xml", config(body));
        try {
            // Building the keeper is inside the try as well, so a fatal text thrown while the file
            // is read is returned in the same way as one from loading the entries.
            settings = std::make_shared<settings_keeper>(keeper, root() + "/cfg.xml",
                                                         root() + "/bin");
            // The result is discarded on purpose: messages from building the keeper, and any left
            // over from an earlier load(), would otherwise break the checks for an empty list. It
            // must stay between the two steps.
            messages();  // only what loading the inputs and queues says
            settings->load_inputs_and_queues(inputs, net_inputs, queues);
        } catch (const QString& text) {
            // Whatever was logged before the throw stays in the keeper and can still be taken by
            // the caller.
            return text;
        }
        return QString();
    }

    // A second call without a load in between does not give the same messages again, so callers
    // store the result.
    std::vector<message> messages() { return taken_messages::take_all(keeper); }

    // Names come in list order, which is the order in which the queues were accepted.
    QStringList queue_names() const
    {
        QStringList names;
        for (const auto& q : queues)
            names << q->name();
        return names;
    }

    // Shared by every settings_keeper this env builds, so messages of successive loads gather in
    // one place until they are taken.
    message_keeper_::message_keeper_ptr keeper = std::make_shared<message_keeper>();
    settings_keeper_ptr settings;
    std::vector<std::shared_ptr<manager_input_::manager_input>> inputs;
    std::vector<std::shared_ptr<manager_input_net_::manager_input_net>> net_inputs;
    std::vector<std::shared_ptr<process_as_queue>> queues;

private:
    QTemporaryDir dir_;
};

// A valid queue for tests that are about something else. It sets parameters and amount, though
// empty and zero, because leaving either out logs a message and the checks for an empty list would
// fail.
const std::string one_queue =
    R"(<PROCESSES><PROCESS name="q" imageindex="1" exefile="handler" parameters="" amount="0"/></PROCESSES>)";

// The queue is appended because a configuration without PROCESSES is fatal, which would hide the
// result for the inputs.
std::string inputs(const std::string& body) { return "<INPUTS>" + body + "</INPUTS>" + one_queue; }

std::string processes(const std::string& body) { return "<PROCESSES>" + body + "</PROCESSES>"; }

// A queue "q" with the given rules, and a queue "t" that accepts everything.
std::string with_rules(const std::string& rules)
{
    // Queue "t" keeps the load alive when the rules make "q" drop out, as a load with no accepted
    // queue is fatal. Being remote, it needs no exefile. Its image index differs from that of "q",
    // so the two do not collide.
    return processes(R"(<PROCESS name="q" imageindex="1" exefile="handler" parameters="" amount="0">)" + rules +
                     R"(</PROCESS><PROCESS name="t" imageindex="2" is_remote="1"/>)");
}

// Both the type and the whole text must match; other messages in the list are ignored.
bool has(const std::vector<message>& list, int type, const QString& text)
{
    for (const auto& m : list)
        if (m.first == type && m.second == text)
            return true;
    return false;
}

// Builds the text shown when a check fails, so that the messages actually logged can be compared
// with the expected one.
std::string join(const std::vector<message>& list)
{
    std::string out;
    for (const auto& m : list)
        out += std::to_string(m.first) + ": " + m.second.toStdString() + "\n";
    return out;
}

}  // namespace

// ---- inputs ----

struct input_case {
    const char* title;
    std::string input;
    int count;          // input directories made
    int type;           // of the expected message, -1: none expected
    const char* text;   // expected message
};

// Covers one INPUT per row: which faults drop it, which gaps are filled by a default, and which
// kind it becomes when both directory and address are given.
TEST(load_inputs, input_entries)
{
    // Dropped inputs log type 1 and defaults log type 0. Rows expecting silence set both extention
    // and start, since a missing one logs its default. The image index is cut to 16 bits before it
    // is tested: 65623 - 65536 = 87 is accepted, while 88 is over the limit.
    const std::vector<input_case> cases = {
        {"no name", R"(<INPUT queuename="q" imageindex="1" directory="in"/>)", 0, 1,
         "Некорректный файл конфигурации. В узле 'INPUT' отсутствует атрибут 'name'. Данный "
         "входной каталог игнорируется"},
        {"no queuename", R"(<INPUT name="a" imageindex="1" directory="in"/>)", 0, 1,
         "Некорректный файл конфигурации. Для входного каталога 'a' не задан атрибут "
         "'queuename'. Данный входной каталог игнорируется"},
        {"no imageindex", R"(<INPUT name="a" queuename="q" directory="in"/>)", 0, 1,
         "Некорректный файл конфигурации. Для входного каталога 'a' не задан атрибут "
         "'imageindex'. Данный входной каталог игнорируется"},
        {"imageindex 88", R"(<INPUT name="a" queuename="q" imageindex="88" directory="in"/>)", 0,
         1,
         "Некорректный файл конфигурации. Значение параметра 'imageindex' для входного каталога "
         "a: 88. Максимально допустимое значение: 87"},
        {"imageindex 87", R"(<INPUT name="a" queuename="q" imageindex="87" directory="in" extention="*.x" start="1"/>)",
         1, -1, ""},
        {"imageindex 65623 is 87", R"(<INPUT name="a" queuename="q" imageindex="65623" directory="in" extention="*.x" start="1"/>)",
         1, -1, ""},
        {"no extention",
         R"(<INPUT name="a" queuename="q" imageindex="1" directory="in" start="1"/>)", 1, 0,
         "В файле конфигурации не задан параметр 'extention' для входного каталога 'a'. Будет "
         "использовано значение по-умолчанию: .xml"},
        {"no start", R"(<INPUT name="a" queuename="q" imageindex="1" directory="in" extention=""/>)",
         1, 0,
         "В файле конфигурации не задан параметр 'start' для входного каталога 'a'. Будет "
         "использовано значение по-умолчанию: true"},
        {"address without port",
         R"(<INPUT name="n" queuename="q" imageindex="1" address="127.0.0.1" sock_buf_size_mb="4"/>)",
         0, 1,
         "Некорректный файл конфигурации. Для входа 'n' не задан атрибут 'port'. Данный входной "
         "каталог игнорируется"},
        {"neither directory nor address", R"(<INPUT name="n" queuename="q" imageindex="1"/>)", 0, 1,
         "Некорректный файл конфигурации. Для входа 'n' не задан ни атрибут 'directory', ни "
         "атрибуты 'address' и 'port'. Данный входной каталог игнорируется"},
        {"directory wins over address",
         R"(<INPUT name="a" queuename="q" imageindex="1" directory="in" address="x" extention="*.x" start="0"/>)",
         1, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh env per row keeps messages, lists and created directories from leaking into the
        // next case.
        env e;
        // A faulty input is not fatal: the load still succeeds, and only the count and the message
        // show that it was dropped.
        ASSERT_EQ(e.load(inputs(c.input)), QString());
        const auto list = e.messages();
        // Counts directory inputs only; network inputs go into net_inputs.
        EXPECT_EQ(static_cast<int>(e.inputs.size()), c.count);
        if (c.type >= 0)
            EXPECT_TRUE(has(list, c.type, u(c.text))) << join(list);
        else
            EXPECT_TRUE(list.empty()) << join(list);
    }
}

TEST(load_inputs, values_reach_the_input_directory)
{
    env e;
    // A leading backslash is a path below rootdir, not from the file-system root.
    const std::string backslashed = "\\abs\\dir";
    const std::string absolute = e.root().toStdString() + "/abs2";
    // Input a omits extention and start to get the defaults, b sets them to an empty text and 0,
    // and c uses a start value that is a word. The three directories cover a relative path, a
    // leading backslash and an absolute path.
    ASSERT_EQ(e.load(inputs(R"(<INPUT name="a" queuename="q" imageindex="65623" directory="in"/>)"
                            "<INPUT name=\"b\" queuename=\"q\" imageindex=\"5\" directory=\"" +
                            backslashed + "\" extention=\"\" start=\"0\"/>"
                            "<INPUT name=\"c\" queuename=\"q\" imageindex=\"5\" directory=\"" +
                            absolute + "\" extention=\"*.fsi.xml\" start=\"yes\"/>")),
              QString());
    ASSERT_EQ(e.inputs.size(), 3u);
    const auto& a = *e.inputs[0];
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.queuename, "q");
    // 65623 - 65536 = 87, the value left after the cut to 16 bits.
    EXPECT_EQ(a.imageindex, 87);
    EXPECT_EQ(a.extention, ".xml");
    EXPECT_TRUE(a.start);
    EXPECT_EQ(a.directory, e.root() + "/archive/in");
    // The env does not create archive/in, so its existence shows that loading creates the input
    // directory, missing parents included.
    EXPECT_TRUE(QFileInfo(a.directory).isDir());
    // Two inputs may share an image index.
    EXPECT_EQ(e.inputs[1]->directory, e.root() + "/archive/abs/dir");
    EXPECT_TRUE(QFileInfo(e.inputs[1]->directory).isDir());
    // An empty attribute is kept as it is. The default .xml applies only when the attribute is
    // missing, as for a above.
    EXPECT_EQ(e.inputs[1]->extention, "");
    EXPECT_FALSE(e.inputs[1]->start);
    // An absolute path is taken unchanged and not joined to rootdir.
    EXPECT_EQ(e.inputs[2]->directory, u(absolute));
    // "yes" counts as true, whereas "0" above gives false.
    EXPECT_TRUE(e.inputs[2]->start);
}

TEST(load_inputs, network_inputs_are_built_with_their_texts)
{
    env e;
    // The first input leaves out sock_buf_size_mb and the second has a port that is not a number.
    // Neither prevents it from being built.
    ASSERT_EQ(e.load(inputs(R"(<INPUT name="n1" queuename="q" imageindex="7" address="0.0.0.0" port="7010"/>)"
                            R"(<INPUT name="n2" queuename="q" imageindex="8" address="host" port="x" sock_buf_size_mb="8"/>)")),
              QString());
    ASSERT_EQ(e.net_inputs.size(), 2u);
    EXPECT_TRUE(e.inputs.empty());
    // The reference holds only until the next e.load(), which clears net_inputs. The same goes for
    // b, so the loads at the end come after their last use.
    const auto& a = *e.net_inputs[0];
    EXPECT_EQ(a.name, "n1");
    EXPECT_EQ(a.queuename, "q");
    EXPECT_EQ(a.address, "0.0.0.0");
    EXPECT_EQ(a.port, "7010");
    // A missing buffer size becomes 0 and the input is still accepted.
    EXPECT_EQ(a.sock_buf_size_mb, 0);
    EXPECT_EQ(a.imageindex, 7);
    // Kept as text: the format is checked when the input starts.
    const auto& b = *e.net_inputs[1];
    EXPECT_EQ(b.address, "host");
    EXPECT_EQ(b.port, "x");
    EXPECT_EQ(b.sock_buf_size_mb, 8);
    // Loading only builds the input; it does not give it a detector.
    EXPECT_FALSE(b.get_detector());

    // The constructor's text ends the load unchanged; the address is tested first.
    EXPECT_EQ(e.load(inputs(R"(<INPUT name="n" queuename="q" imageindex="1" address="" port=""/>)")),
              u("Для сетевого входа n не указан адрес"));
    // Present but empty differs from missing: an empty port is fatal, while an address with no
    // port attribute at all only logs a message and drops the input.
    EXPECT_EQ(e.load(inputs(R"(<INPUT name="n" queuename="q" imageindex="1" address="1.2.3.4" port=""/>)")),
              u("Для сетевого входа n не указан порт"));
}

TEST(load_inputs, fatal_input_texts_pass_unchanged)
{
    env e;
    // An empty directory is fatal, whereas an input with neither directory nor address is only
    // logged and skipped.
    EXPECT_EQ(e.load(inputs(R"(<INPUT name="a" queuename="q" imageindex="1" directory=""/>)")),
              u("Для входного каталога a не указана директория"));
    // The drive letter is reported in upper case: e:\in gives E. For a queue's exefile the same
    // kind of path is only logged and the queue is kept.
    EXPECT_EQ(e.load(inputs(R"(<INPUT name="a" queuename="q" imageindex="1" directory="e:\in"/>)")),
              u("Некорректный файл настроек. Входной каталог 'a' содержит путь с неизвестным "
                "локальным диском: E"));
}

// ---- queues ----

struct queue_case {
    const char* title;
    std::string body;
    const char* accepted;  // names of the accepted queues, comma-separated
    int type;
    const char* text;
};

// Separates faults that drop a queue from those that are logged while the queue is kept, such as
// an exefile that is missing, not executable or on an unknown drive.
TEST(load_queues, queue_entries)
{
    // Rows in which "a" is dropped carry a good "q", because a load without any accepted queue is
    // fatal. Image indexes must be unique among queues after the cut to 16 bits: 65540 - 65536 =
    // 4, so "c" collides with "a" just as "b" does. The remote row expects silence: its missing
    // exefile and unknown rule are not reported.
    const std::vector<queue_case> cases = {
        {"no name",
         R"(<PROCESS imageindex="3" exefile="handler"/><PROCESS name="q" imageindex="1" is_remote="1"/>)",
         "q", 1,
         "Некорректный файл конфигурации. В узле 'PROCESS' отсутствует атрибут 'name'. Данная "
         "очередь игнорируется"},
        {"no imageindex",
         R"(<PROCESS name="a" exefile="handler"/><PROCESS name="q" imageindex="1" is_remote="1"/>)",
         "q", 1,
         "Некорректный файл конфигурации. Для очереди 'a' не задан атрибут 'imageindex'. Данная "
         "очередь игнорируется"},
        {"imageindex 88",
         R"(<PROCESS name="a" imageindex="88" exefile="handler"/><PROCESS name="q" imageindex="87" is_remote="1"/>)",
         "q", 1,
         "Некорректный файл конфигурации. Значение параметра 'imageindex' для очереди a: 88. "
         "Максимально допустимое значение: 87"},
        {"same imageindex twice",
         R"(<PROCESS name="a" imageindex="4" is_remote="1"/><PROCESS name="b" imageindex="4" is_remote="1"/><PROCESS name="c" imageindex="65540" is_remote="1"/>)",
         "a", 1,
         "Некорректный файл конфигурации. Очередь 'a' и очередь 'c' имеют одинаковые значения "
         "атрибута 'imageindex'. Очередь 'c' игнорируется"},
        {"no exefile",
         R"(<PROCESS name="a" imageindex="2" parameters=""/><PROCESS name="q" imageindex="1" is_remote="1"/>)",
         "q", 1,
         "Некорректный файл конфигурации. Для очереди 'a' не задан атрибут 'exefile'. Данная "
         "очередь игнорируется"},
        {"no parameters", R"(<PROCESS name="a" imageindex="2" exefile="handler" amount="1"/>)", "a",
         0, "Возможно некорректный файл конфигурации. Для очереди 'a' не задан атрибут 'parameters'"},
        {"no amount", R"(<PROCESS name="a" imageindex="2" exefile="handler" parameters=""/>)", "a", 0,
         "В файле конфигурации не задан параметр 'amount' для очереди 'a'. Будет использовано "
         "значение по-умолчанию: 0"},
        {"exefile missing", R"(<PROCESS name="a" imageindex="2" exefile="nothing" parameters="" amount="0"/>)",
         "a", 1,
         "Некорректный файл конфигурации. Атрибут 'exefile' очереди 'a' содержит путь к "
         "несуществующему файлу"},
        {"exefile not executable",
         R"(<PROCESS name="a" imageindex="2" exefile="plain.txt" parameters="" amount="0"/>)", "a",
         1,
         "Некорректный файл конфигурации. Атрибут 'exefile' очереди 'a' содержит путь к "
         "несуществующему файлу"},
        {"exefile on a drive",
         R"(<PROCESS name="a" imageindex="2" exefile="d:\h\handler.exe" parameters="" amount="0"/>)",
         "a", 1,
         "Некорректный файл конфигурации. Атрибут 'exefile' очереди 'a' содержит путь с "
         "неизвестным локальным диском: D"},
        {"name escaping a directory",
         R"(<PROCESS name="../up" imageindex="2" is_remote="1"/><PROCESS name="q" imageindex="1" is_remote="1"/>)",
         "q", 1,
         "Некорректный файл конфигурации. Имя очереди '../up' не может быть использовано как имя "
         "каталога. Данная очередь игнорируется"},
        {"remote with faulty rules and no exefile",
         R"(<PROCESS name="r" imageindex="2" is_remote="1"><XPATH name="nothing"/></PROCESS>)", "r",
         -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        env e;
        ASSERT_EQ(e.load(processes(c.body)), QString());
        const auto list = e.messages();
        // Compares names and order at once, so a wrongly kept queue fails as surely as a wrongly
        // dropped one.
        EXPECT_EQ(e.queue_names().join(','), u(c.accepted));
        if (c.type >= 0)
            EXPECT_TRUE(has(list, c.type, u(c.text))) << join(list);
        else
            EXPECT_TRUE(list.empty()) << join(list);
    }
}

TEST(load_queues, cuts_clamps_and_defaults)
{
    env e;
    // Queue a tests the upper limit of amount and zeros, b values over 1000, c values beyond the
    // signed 16-bit range, d missing attributes, and r a remote queue whose own numbers are given
    // but must not count.
    ASSERT_EQ(e.load(processes(R"(
        <PROCESS name="a" imageindex="1" exefile="handler" parameters="-x" amount="150" keepalive="0" buffersize="0"/>
        <PROCESS name="b" imageindex="2" exefile="handler" parameters="" amount="3" keepalive="5000" buffersize="2000"/>
        <PROCESS name="c" imageindex="3" exefile="handler" parameters="" amount="0" keepalive="40000" buffersize="40000"/>
        <PROCESS name="d" imageindex="4" exefile="handler" parameters="" amount="0"/>
        <PROCESS name="r" imageindex="5" is_remote="1" amount="7" keepalive="9" buffersize="9" exefile="handler" parameters="p"/>)")),
              QString());
    ASSERT_EQ(e.queues.size(), 5u);
    struct expected {
        std::uint16_t amount, keepalive, buffersize;
    };
    // In order a, b, c, d, r. Amount 150 is cut to 100. Keepalive 0 stays 0, but buffersize 0
    // gives the default 100. 5000 and 2000 are cut to 1000, yet 40000 gives the defaults 60 and
    // 100, as do missing attributes. The remote queue gets 0, 0 and 1 whatever its attributes say.
    const expected values[] = {{100, 0, 100}, {3, 1000, 1000}, {0, 60, 100}, {0, 60, 100}, {0, 0, 1}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(e.queues[i]->name().toStdString());
        EXPECT_EQ(e.queues[i]->get_amount(), values[i].amount);
        EXPECT_EQ(e.queues[i]->get_keepalive(), values[i].keepalive);
        EXPECT_EQ(e.queues[i]->get_buffersize(), values[i].buffersize);
    }
    EXPECT_EQ(e.queues[0]->get_exefile(), e.root() + "/programs/handler");
    EXPECT_EQ(e.queues[0]->get_parameters(), "-x");
    EXPECT_TRUE(e.queues[4]->is_remote());
    // A remote queue drops its exefile but keeps its parameters.
    EXPECT_EQ(e.queues[4]->get_exefile(), "");
    EXPECT_EQ(e.queues[4]->get_parameters(), "p");
}

// Checks only how the path is put together. Files such as sub/handler do not exist, which logs a
// message but keeps the queue and its path.
TEST(load_queues, exefile_paths)
{
    struct exe_case {
        // Empty keeps the programsdir written by config(); otherwise this text replaces the whole
        // attribute. With programsdir="" the relative bin/handler becomes /bin/handler, because
        // the separator is still put in front.
        std::string programsdir_attr;
        std::string exefile;
        std::string expected;  // @R@: the root
    };
    const exe_case cases[] = {
        {"", "handler", "@R@/programs/handler"},
        {"", "sub\\handler", "@R@/programs/sub/handler"},
        {"", "@R@/programs/handler", "@R@/programs/handler"},
        // a leading backslash is a path below programsdir, not from the file-system root
        {"", "\\handler", "@R@/programs/handler"},
        {"", "\\sub\\handler", "@R@/programs/sub/handler"},
        {"programsdir=\"\"", "bin/handler", "/bin/handler"},
    };
    for (const auto& c : cases) {
        env e;
        // The root is known only once the env exists, so the table marks its place with @R@ and
        // this puts in the real path. The loop searches again after each replacement until no mark
        // is left; 3 is the length of the mark.
        auto fill = [&](std::string s) {
            const std::string root = e.root().toStdString();
            for (std::size_t at; (at = s.find("@R@")) != std::string::npos;)
                s.replace(at, 3, root);
            return s;
        };
        SCOPED_TRACE(fill(c.exefile));
        std::string cfg = e.config(processes("<PROCESS name=\"a\" imageindex=\"1\" exefile=\"" +
                                             fill(c.exefile) + "\" parameters=\"\" amount=\"0\"/>"));
        if (!c.programsdir_attr.empty()) {
            // Must match the attribute exactly as config() writes it. If it did not, find() would
            // return npos and replace() would throw std::out_of_range.
            const std::string from = "programsdir=\"" + e.root().toStdString() + "/programs\"";
            cfg.replace(cfg.find(from), from.size(), c.programsdir_attr);
        }
        // Written and loaded by hand because env::load() would build the text anew from config()
        // and lose the changed programsdir. The lists are still empty, as the env is new.
        env::write(e.root() + "/cfg.xml", cfg);
        auto settings = std::make_shared<settings_keeper>(e.keeper, e.root() + "/cfg.xml",
                                                          e.root() + "/bin");
        settings->load_inputs_and_queues(e.inputs, e.net_inputs, e.queues);
        ASSERT_EQ(e.queues.size(), 1u);
        EXPECT_EQ(e.queues[0]->get_exefile().toStdString(), fill(c.expected));
    }
}

// The three ways to end up without queues have texts of their own: no PROCESSES node, a node
// without any PROCESS in it, and PROCESS entries that were all dropped.
TEST(load_queues, fatal_texts)
{
    env e;
    EXPECT_EQ(e.load(""), u("Некорректный файл конфигурации. Отсутствует узел описания очередей "
                            "'INI/PROCESSES'"));
    EXPECT_EQ(e.load("<PROCESSES><OTHER/></PROCESSES>"),
              u("Некорректный файл конфигурации. Узел описания очередей 'INI/PROCESSES' пуст"));
    // The first entry lacks a name and the second an image index. Each is logged when dropped, and
    // the throw comes only after both have been looked at.
    EXPECT_EQ(e.load(processes(R"(<PROCESS imageindex="1"/><PROCESS name="b"/>)")),
              u("Некорректный файл конфигурации. Отсутствует корректное описание очередей "
                "обработки"));
    // Every fault was logged before the start stopped.
    const auto list = e.messages();
    // Messages of the two earlier loads are gone by now, since load() discards what is waiting
    // before it reads the entries.
    EXPECT_TRUE(has(list, 1, u("Некорректный файл конфигурации. В узле 'PROCESS' отсутствует "
                               "атрибут 'name'. Данная очередь игнорируется")));
    EXPECT_TRUE(has(list, 1, u("Некорректный файл конфигурации. Для очереди 'b' не задан атрибут "
                               "'imageindex'. Данная очередь игнорируется")));
}

TEST(load_queues, without_loaded_document)
{
    env e;
    ASSERT_EQ(e.load(one_queue), QString());
    // Takes the parsed document away from a keeper that loaded properly, so that the loader meets
    // the missing document itself and not a failed read.
    e.settings->config_document.reset();
    try {
        e.settings->load_inputs_and_queues(e.inputs, e.net_inputs, e.queues);
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        FAIL() << "no throw";
    } catch (const QString& text) {
        EXPECT_TRUE(text.startsWith(u("Не загружен файл конфигурации "))) << text.toStdString();
    }
}

// ---- rules ----

struct rule_case {
    const char* title;
    std::string rules;
    // Whether "q" survives; "t" is expected in every case.
    bool kept;
    int type;
    const char* text;
};

// A single faulty rule drops the whole queue, not just that rule. A missing RULES_VORSTIN
// expression is the milder case: it is logged as type 1 but the queue stays.
TEST(load_rules, rule_entries)
{
    // Draws no message of its own, so in the last row the only fault is the rule that follows it.
    // This shows that a good first rule does not save the queue.
    const char* ok_process = R"(<XPATH name="all" continue="0" output_type="process" process="t"/>)";
    // The directory rows leave out one attribute each and keep the others, so the message must
    // name exactly that one. Values of output_type are case-sensitive: "Process" is refused. An
    // additional rule is looked up in RULES, hence vorstin_extra is not found, while an empty
    // addrulename means there is none.
    const std::vector<rule_case> cases = {
        {"no rules", "", true, -1, ""},
        {"no name", R"(<XPATH continue="0" output_type="process" process="t"/>)", false, 1,
         "Некорректный файл конфигурации. В узле 'XPATH' очереди 'q' отсутствует атрибут 'name'. "
         "Данная очередь игнорируется"},
        {"unknown rule", R"(<XPATH name="none" continue="0" output_type="process" process="t"/>)",
         false, 1,
         "Некорректный файл конфигурации. В файле правил не задано выражение XPATH для правила "
         "'none' очереди 'q'. Данная очередь игнорируется"},
        {"no VORSTIN expression",
         R"(<XPATH name="ie_only" continue="0" output_type="process" process="t"/>)", true, 1,
         "Возможно некорректный файл конфигурации. В файле правил не задано выражение XPATH для "
         "правила 'ie_only' очереди 'q' для ФСИ в формате Ворстин"},
        {"no continue", R"(<XPATH name="all" output_type="process" process="t"/>)", false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует атрибут "
         "'continue'. Данная очередь игнорируется"},
        {"no output_type", R"(<XPATH name="all" continue="0" process="t"/>)", false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует атрибут "
         "'output_type=\"process|directory|network\". Данная очередь игнорируется"},
        {"output_type with a capital",
         R"(<XPATH name="all" continue="0" output_type="Process" process="t"/>)", false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' атрибут 'output_type' имеет "
         "некорректное значение. Допустимые значения: 'process', 'directory' или 'network'. "
         "Данная очередь игнорируется"},
        {"process without process", R"(<XPATH name="all" continue="0" output_type="process"/>)",
         false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует атрибут "
         "'process'. Данная очередь игнорируется"},
        {"directory without directory",
         R"(<XPATH name="all" continue="0" output_type="directory" subdirectory="0" type="0" subpriority="0" fsionly="0"/>)",
         false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует атрибут "
         "'directory'"},
        {"directory without subdirectory",
         R"(<XPATH name="all" continue="0" output_type="directory" directory="o" type="0" subpriority="0" fsionly="0"/>)",
         false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует атрибут "
         "'subdirectory'. Данная очередь игнорируется"},
        {"directory without type",
         R"(<XPATH name="all" continue="0" output_type="directory" directory="o" subdirectory="0" subpriority="0" fsionly="0"/>)",
         false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует атрибут 'type'. "
         "Данная очередь игнорируется"},
        {"directory without subpriority",
         R"(<XPATH name="all" continue="0" output_type="directory" directory="o" subdirectory="0" type="0" fsionly="0"/>)",
         false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует атрибут "
         "'subpriority'. Данная очередь игнорируется"},
        {"directory without fsionly",
         R"(<XPATH name="all" continue="0" output_type="directory" directory="o" subdirectory="0" type="0" subpriority="0"/>)",
         false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует атрибут "
         "'fsionly'. Данная очередь игнорируется"},
        {"network without port",
         R"(<XPATH name="all" continue="0" output_type="network" address="127.0.0.1"/>)", false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует один из "
         "атрибутов: 'address', 'port'. Данная очередь игнорируется"},
        {"additional rule only in VORSTIN",
         R"(<XPATH name="all" continue="0" output_type="process" process="t" addrulename="vorstin_extra"/>)",
         false, 1,
         "Некорректный файл конфигурации. В файле правил не задано выражение XPATH для "
         "дополнительного правила 'vorstin_extra' в правиле 'all' очереди 'q'. Данная очередь "
         "игнорируется"},
        {"empty additional rule", R"(<XPATH name="all" continue="0" output_type="process" process="t" addrulename=""/>)",
         true, -1, ""},
        {"fault after a good rule", std::string(ok_process) + R"(<XPATH name="all"/>)", false, 1,
         "Некорректный файл конфигурации. В правиле 'all' очереди 'q' отсутствует атрибут "
         "'continue'. Данная очередь игнорируется"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        env e;
        ASSERT_EQ(e.load(with_rules(c.rules)), QString());
        const auto list = e.messages();
        // "t" comes after "q" in the configuration, so its presence also shows that loading goes
        // on after a dropped queue.
        EXPECT_EQ(e.queue_names().join(','), c.kept ? QString("q,t") : QString("t"));
        if (c.type >= 0)
            EXPECT_TRUE(has(list, c.type, u(c.text))) << join(list);
        else
            EXPECT_TRUE(list.empty()) << join(list);
    }
}

TEST(load_rules, dropped_queue_frees_its_imageindex)
{
    env e;
    // Queue "a" has a valid image index but an unknown rule. Only accepted queues occupy an index,
    // so "b" may take 3 afterwards; if "a" still counted, no queue would be left and the load
    // would be fatal.
    ASSERT_EQ(e.load(processes(R"(<PROCESS name="a" imageindex="3" exefile="handler" parameters="" amount="0"><XPATH name="none" continue="0" output_type="process" process="b"/></PROCESS>
                                 <PROCESS name="b" imageindex="3" is_remote="1"/>)")),
              QString());
    EXPECT_EQ(e.queue_names().join(','), "b");
}

TEST(load_rules, rule_record_fields)
{
    env e;
    // One rule for each output type, plus a second network rule without a buffer size. The four
    // SUBDIR entries cover an expression in both formats, in one only, in none, and a missing
    // name.
    ASSERT_EQ(e.load(with_rules(R"(
        <XPATH name="twice" continue="1" output_type="process" process="t" watchtime="7"/>
        <XPATH name="all" continue="0" output_type="directory" directory="out\a" subdirectory="1" type="0" subpriority="1" fsionly="0" addrulename="extra">
          <SUBDIR name="by_type" default_value="none"/>
          <SUBDIR name="by_date"/>
          <SUBDIR name="unknown" default_value="x"/>
          <SUBDIR default_value="y"/>
        </XPATH>
        <XPATH name="all" continue="0" output_type="network" address="127.0.0.1" port="7000" sock_buf_size_mb="4"/>
        <XPATH name="all" continue="0" output_type="network" address="127.0.0.1" port="7001"/>)")),
              QString());
    const auto list = e.messages();
    // Both queues are there although two SUBDIR entries are unusable: such a fault drops the
    // entry, not the rule or the queue.
    ASSERT_EQ(e.queues.size(), 2u);
    const auto& rules = e.queues[0]->get_rules();
    ASSERT_EQ(rules.size(), 4u);

    EXPECT_EQ(rules[0].xpath, "/IE/first");  // the first pair of a name counts
    EXPECT_EQ(rules[0].xpath_vorstin, "/VORSTIN/first");
    EXPECT_TRUE(rules[0].continue_);
    // output_type is stored as a number: 0 for process, 1 for directory and 2 for network.
    EXPECT_EQ(rules[0].output_type, 0);
    EXPECT_EQ(rules[0].process, "t");
    EXPECT_EQ(rules[0].watchtime, 7);

    const auto& d = rules[1];
    EXPECT_EQ(d.output_type, 1);
    // Kept as written, backslash included, unlike input directories and exefiles, whose separators
    // are converted on loading.
    EXPECT_EQ(d.directory, "out\\a");
    EXPECT_TRUE(d.subdirectory);
    EXPECT_FALSE(d.type);
    EXPECT_TRUE(d.subpriority);
    EXPECT_EQ(d.addrulename, "extra");
    // The expression is looked up by addrulename in RULES and stored beside the name.
    EXPECT_EQ(d.addxpath, "/IE/extra");
    // by_type and by_date are left; the unknown and the unnamed entry are skipped. The VORSTIN
    // list below is filled separately and gets only by_type, so the same index in the two lists
    // need not mean the same SUBDIR.
    ASSERT_EQ(d.subdir_ie.size(), 2u);
    EXPECT_EQ(d.subdir_ie[0].xpath, "/IE/@type");
    EXPECT_EQ(d.subdir_ie[0].default_value, "none");
    EXPECT_EQ(d.subdir_ie[1].xpath, "/IE/@date");
    // A missing default_value becomes an empty text and logs a type 0 message, checked below.
    EXPECT_EQ(d.subdir_ie[1].default_value, "");
    ASSERT_EQ(d.subdir_vorstin.size(), 1u);
    EXPECT_EQ(d.subdir_vorstin[0].xpath, "/VORSTIN/@type");
    EXPECT_EQ(d.subdir_vorstin[0].default_value, "none");

    EXPECT_EQ(rules[2].output_type, 2);
    EXPECT_EQ(rules[2].address, "127.0.0.1");
    EXPECT_EQ(rules[2].port, "7000");
    EXPECT_EQ(rules[2].sock_buf_size_mb, 4);
    EXPECT_EQ(rules[3].port, "7001");
    // Missing sock_buf_size_mb gives 0, as for network inputs.
    EXPECT_EQ(rules[3].sock_buf_size_mb, 0);

    EXPECT_TRUE(has(list, 0, u("В правиле формирования выходных каталогов не задано значение "
                               "по-умолчанию. Очередь 'q', правило 'all', правило формирования "
                               "выходного каталога 'by_date'")))
        << join(list);
    // by_date logs twice, once for the missing default and once for the missing VORSTIN
    // expression. What is ignored is its VORSTIN half only: the entry in subdir_ie remains.
    EXPECT_TRUE(has(list, 1, u("Возможно некорректный файл конфигурации. В файле правил "
                               "формирования выходных каталогов не задано выражение XPATH в "
                               "формате Ворстин для 'by_date' в правиле 'all' очереди 'q'. Данное "
                               "правило формирования выходных каталогов игнорируется")));
    EXPECT_TRUE(has(list, 1, u("Некорректный файл конфигурации. В файле правил формирования "
                               "выходных каталогов не задано выражение XPATH для 'unknown' в "
                               "правиле 'all' очереди 'q'. Данное правило формирования выходных "
                               "каталогов игнорируется")));
    // Without a name there is nothing to look up, so the entry is skipped even though it has a
    // default value.
    EXPECT_TRUE(has(list, 1, u("Некорректный файл конфигурации. В правиле формирования выходных "
                               "каталогов не задан атрибут 'name'. Очередь 'q', правило 'all'. "
                               "Данное правило формирования выходных каталогов игнорируется")));
}

TEST(load_rules, lists_are_appended_to)
{
    env e;
    // A complete queue, so the first load logs nothing and the message checked below can only come
    // from the second.
    ASSERT_EQ(e.load(one_queue), QString());
    ASSERT_EQ(e.queues.size(), 1u);
    // A second load appends, and the image index of the queue already there counts.
    e.settings->load_inputs_and_queues(e.inputs, e.net_inputs, e.queues);
    // Still one: the second "q" was refused because image index 1 was already taken by the first.
    // env::load() would not show this, as it clears the lists.
    EXPECT_EQ(e.queues.size(), 1u);
    const auto list = e.messages();
    // The text names the queue already in the list first and the refused one second; here both are
    // called "q".
    EXPECT_TRUE(has(list, 1, u("Некорректный файл конфигурации. Очередь 'q' и очередь 'q' имеют "
                               "одинаковые значения атрибута 'imageindex'. Очередь 'q' "
                               "игнорируется")));
}
