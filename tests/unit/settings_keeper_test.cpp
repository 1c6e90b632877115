/*
 * Builds settings_keeper objects from XML written for each case and compares the fields, the
 * messages and the thrown QString texts with exact expectations. A fresh temporary directory holds
 * the configuration and two rules files, so a case can replace or remove one without touching the
 * fixtures. Construction does the loading: a fault that stops the start arrives as a thrown
 * QString, while milder ones leave entries in the shared message_keeper, which the tests read
 * afterwards. Rules files have to be changed before the settings object is made, since its
 * constructor reads them.
 */
#include "app/settings_keeper.h"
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
using settings_keeper_::rule_list;

namespace {

// The build supplies TEST_FIXTURES_DIR as a string literal, which the compiler joins with the
// suffix; without that definition the file does not compile.
const QString fixtures = QStringLiteral(TEST_FIXTURES_DIR "/config");

// Decodes as UTF-8 whatever the locale, so the Russian texts here compare equal to the ones the
// program produces.
QString u(const char* text) { return QString::fromUtf8(text); }

using taken_messages::message;

// A temporary directory with the rules files beside a configuration written per test.
class keeper_env {
public:
    // Copies the stock rules files into the new directory, so a test that says nothing about rules
    // starts with valid ones. QFile::copy refuses to overwrite, which is no obstacle here because
    // the directory is new.
    keeper_env()
    {
        // EXPECT rather than ASSERT, because the fatal gtest macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(dir_.isValid());
        QDir().mkpath(rules_dir());
        for (const char* name : {"manager_rules.xml", "manager_rules_subdir.xml"})
            EXPECT_TRUE(QFile::copy(fixtures + "/rules/" + name, rules_dir() + "/" + name));
    }

    QString rules_dir() const { return dir_.path() + "/bin"; }
    QString config_path() const { return dir_.path() + "/cfg.xml"; }

    void write(const QString& path, const std::string& text) const
    {
        session_files::write_file(path, QByteArray::fromStdString(text));
    }
    // Replaces one of the copied rules files. Call it before make() or fatal(), or the settings
    // object will already have read the stock text.
    void write_rules(const char* name, const std::string& text) const
    {
        write(rules_dir() + "/" + name, text);
    }

    // Overwrites cfg.xml on each call, so one environment can try several configurations in turn.
    // A QString thrown by the settings constructor passes through to the caller; fatal() turns it
    // into a return value.
    settings_keeper_ptr make(const std::string& config_text)
    {
        write(config_path(), config_text);
        // The rules directory is passed explicitly; the two-argument constructor would look beside
        // the test executable instead.
        return std::make_shared<settings_keeper>(keeper, config_path(), rules_dir());
    }

    // The text that stops the start; empty when the start goes on.
    QString fatal(const std::string& config_text)
    {
        // Catches QString alone, so an exception of another type still reaches gtest and fails the
        // test instead of passing for an expected text.
        try {
            make(config_text);
        } catch (const QString& text) {
            return text;
        }
        return QString();
    }

    std::vector<message> messages() { return taken_messages::take_all(keeper); }

    // Shared by the settings objects made from this environment, so their messages can still be
    // read through messages() once the object itself has gone. A test that counts messages
    // therefore uses a fresh environment per case.
    message_keeper_::message_keeper_ptr keeper = std::make_shared<message_keeper>();

private:
    QTemporaryDir dir_;
};

// Wraps the attributes and the child elements in an INI root. Both strings go in verbatim, without
// XML escaping, so the caller supplies the quotes and must keep the result well formed.
std::string cfg(const std::string& ini_attrs, const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<INI " + ini_attrs + ">" + body + "</INI>\n";
}

// A missing or empty rootdir stops the start, so tests about other settings add this attribute to
// get past that check.
const std::string root_attr = "rootdir=\"/srv/root\"";

// Writes the four sections even when their attributes are empty. That matters because an absent
// section logs one summary message, while a present but empty one logs a message for each missing
// key.
std::string all_sections(const std::string& common, const std::string& work = "",
                         const std::string& messages = "", const std::string& exchange = "")
{
    return "<COMMON " + common + "/><WORK " + work + "/><MESSAGES " + messages +
           "/><EXCHANGE " + exchange + "/>";
}

// Builds the expected text for one absent key. The two-string form of arg() fills both places in
// one pass, so a percent sign inside the key could not be taken for a marker.
QString missing_key(const char* key, const char* shown)
{
    return u("В файле конфигурации не задан параметр '%1'. Будет использовано значение "
             "по-умолчанию: %2")
        .arg(u(key), u(shown));
}

}  // namespace

// The fixture's values differ from the defaults for the flags and numbers listed below, so a key
// that was skipped would show up as its default instead of passing by chance.
TEST(settings_keeper, reads_every_key_of_a_full_configuration)
{
    keeper_env env;
    QFile full(fixtures + "/full_cfg.xml");
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    const settings_keeper_ptr s = env.make(full.readAll().toStdString());

    EXPECT_EQ(s->rootdir, "/srv/manager/archive");
    EXPECT_EQ(s->errordir, "/srv/manager/errors");
    EXPECT_EQ(s->logdir, "/var/log/manager");
    EXPECT_EQ(s->outputdir, "/srv/manager/out");
    EXPECT_EQ(s->programsdir, "/opt/handlers");
    EXPECT_EQ(s->tempprogramsdir, "/tmp/handlers");
    EXPECT_EQ(s->archive_drive, '/');

    // Pairs of member pointer and expected value let one loop check fields of one type. These
    // flags are the reverse of the defaults: dont_save_on_exit is false by default and the others
    // true.
    const std::pair<bool settings_keeper::*, bool> bools[] = {
        {&settings_keeper::integrity, false},
        {&settings_keeper::hasoutputsubdir, false},
        {&settings_keeper::replaceinsubdirsymbol, false},
        {&settings_keeper::dont_save_on_exit, true},
        {&settings_keeper::close_processes_on_start, false},
        {&settings_keeper::close_another_manager_on_start, false},
        {&settings_keeper::logfilemanager, false},
        {&settings_keeper::status0, false},
        {&settings_keeper::status3, false},
        {&settings_keeper::logfileprocesses, false},
        {&settings_keeper::autostartget, false},
        {&settings_keeper::autostartsend, false},
    };
    // On failure the row index is printed, since a member pointer has no readable name; count the
    // rows from 0 to find the field.
    for (std::size_t i = 0; i < sizeof bools / sizeof bools[0]; ++i)
        EXPECT_EQ((*s).*bools[i].first, bools[i].second) << "boolean row " << i;

    // WORK and EXCHANGE both have a key named countconnections. The fixture gives 3 for one and 4
    // for the other, so reading the wrong section would fail.
    const std::pair<std::uint16_t settings_keeper::*, int> numbers[] = {
        {&settings_keeper::countseansoutputsubdir, 500},
        {&settings_keeper::archive_count, 3},
        {&settings_keeper::countseansarchivsubdir, 200},
        {&settings_keeper::repaintconnect, 3},
        {&settings_keeper::repaintstatistic, 4},
        {&settings_keeper::repaintmonitoring, 5},
        {&settings_keeper::phisical_mem_shaping_on, 70},
        {&settings_keeper::phisical_mem_shaping_off, 60},
        {&settings_keeper::virtual_mem_shaping_on, 71},
        {&settings_keeper::virtual_mem_shaping_off, 61},
        {&settings_keeper::archive_shaping_on, 72},
        {&settings_keeper::archive_shaping_off, 62},
        {&settings_keeper::logstatperiod, 30},
        {&settings_keeper::countconnections, 3},
        {&settings_keeper::buffersizedefault, 50},
        {&settings_keeper::keepalivedefault, 20},
        {&settings_keeper::max_return_count, 7},
        {&settings_keeper::keepaliveport, 5999},
        {&settings_keeper::countlines, 400},
        {&settings_keeper::periodsend, 15},
        {&settings_keeper::maxresiveseans, 900},
        {&settings_keeper::exchange_countconnections, 4},
    };
    for (std::size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
        EXPECT_EQ((*s).*numbers[i].first, numbers[i].second) << "number row " << i;

    EXPECT_EQ(s->exchange_domain, u("домен-1"));
    EXPECT_EQ(s->given_config_path, env.config_path());
    // A fatal assertion, because the next check uses ini_element, which is of use only if the
    // document is kept.
    ASSERT_TRUE(s->config_document);
    EXPECT_TRUE(s->ini_element.child("PROCESSES"));
    // A complete configuration must be silent: no missing-key notice and no correction.
    EXPECT_TRUE(env.messages().empty());
}

// The cut comes before the range check, so an oversized number may land at the low end. For
// repaintmonitoring, 65537 becomes 1 and is then raised to the minimum 2, not lowered to a
// maximum.
TEST(settings_keeper, cuts_numbers_to_16_bits_then_applies_the_range)
{
    struct row {
        const char* section;
        const char* key;
        const char* value;
        std::uint16_t settings_keeper::*field;
        int expected;
    };
    // Text is read leniently: 0x20 is hexadecimal 32, 25abc stops at 25, leading blanks are
    // skipped and letters count as 0. A negative number does not wrap: -7 gives the minimum 10,
    // whereas 65529 would have given 9999. Keys without a range keep the bare 16-bit result, so
    // keepaliveport 70000 becomes 70000 - 65536 = 4464.
    const row rows[] = {
        {"COMMON", "countseansoutputsubdir", "5", &settings_keeper::countseansoutputsubdir, 10},
        {"COMMON", "countseansoutputsubdir", "12000", &settings_keeper::countseansoutputsubdir, 9999},
        {"COMMON", "countseansoutputsubdir", "65546", &settings_keeper::countseansoutputsubdir, 10},
        {"COMMON", "countseansoutputsubdir", "letters", &settings_keeper::countseansoutputsubdir, 10},
        {"COMMON", "countseansoutputsubdir", "-7", &settings_keeper::countseansoutputsubdir, 10},
        {"COMMON", "countseansoutputsubdir", "0x20", &settings_keeper::countseansoutputsubdir, 32},
        {"COMMON", "countseansoutputsubdir", "25abc", &settings_keeper::countseansoutputsubdir, 25},
        {"COMMON", "countseansoutputsubdir", "  77", &settings_keeper::countseansoutputsubdir, 77},
        {"COMMON", "countseansoutputsubdir", "99999999999", &settings_keeper::countseansoutputsubdir, 9999},
        {"COMMON", "archive_count", "11", &settings_keeper::archive_count, 10},
        {"COMMON", "countseansarchivsubdir", "9", &settings_keeper::countseansarchivsubdir, 10},
        {"COMMON", "repaintconnect", "1", &settings_keeper::repaintconnect, 2},
        {"COMMON", "repaintstatistic", "61", &settings_keeper::repaintstatistic, 60},
        {"COMMON", "repaintmonitoring", "65537", &settings_keeper::repaintmonitoring, 2},
        {"COMMON", "logstatperiod", "0", &settings_keeper::logstatperiod, 0},
        {"COMMON", "logstatperiod", "65535", &settings_keeper::logstatperiod, 65535},
        {"WORK", "countconnections", "0", &settings_keeper::countconnections, 1},
        {"WORK", "countconnections", "9", &settings_keeper::countconnections, 8},
        {"WORK", "buffersizedefault", "101", &settings_keeper::buffersizedefault, 100},
        {"WORK", "max_return_count", "0", &settings_keeper::max_return_count, 1},
        {"WORK", "max_return_count", "11", &settings_keeper::max_return_count, 10},
        {"WORK", "keepalivedefault", "9", &settings_keeper::keepalivedefault, 10},
        {"WORK", "keepalivedefault", "1001", &settings_keeper::keepalivedefault, 1000},
        {"WORK", "keepaliveport", "65536", &settings_keeper::keepaliveport, 0},
        {"WORK", "keepaliveport", "70000", &settings_keeper::keepaliveport, 4464},
        {"MESSAGES", "countlines", "0", &settings_keeper::countlines, 1},
        {"MESSAGES", "countlines", "1001", &settings_keeper::countlines, 1000},
        {"EXCHANGE", "periodsend", "4", &settings_keeper::periodsend, 5},
        {"EXCHANGE", "periodsend", "61", &settings_keeper::periodsend, 60},
        {"EXCHANGE", "maxresiveseans", "0", &settings_keeper::maxresiveseans, 1},
        {"EXCHANGE", "maxresiveseans", "10000", &settings_keeper::maxresiveseans, 9999},
        {"EXCHANGE", "countconnections", "0", &settings_keeper::exchange_countconnections, 1},
        {"EXCHANGE", "countconnections", "9", &settings_keeper::exchange_countconnections, 8},
    };
    for (const row& r : rows) {
        keeper_env env;
        // The section under test is the sole child of INI. The other three are absent and log
        // their summaries, which this test does not look at.
        const std::string body = std::string("<") + r.section + " " + r.key + "=\"" + r.value + "\"/>";
        const settings_keeper_ptr s = env.make(cfg(root_attr, body));
        EXPECT_EQ((*s).*r.field, r.expected) << r.section << "/" << r.key << "=" << r.value;
    }
}

// The first character decides, without skipping blanks: 1 is true but a blank followed by 1 is
// false. An empty value counts as given and means false, even for integrity, whose default is
// true.
TEST(settings_keeper, reads_booleans_by_their_first_character)
{
    struct row { const char* value; bool expected; };
    const row rows[] = {
        {"Yes", true}, {"y", true}, {"1", true}, {"true", true}, {"T", true},
        {"no", false}, {"false", false}, {"", false}, {"0", false}, {" 1", false},
    };
    for (const row& r : rows) {
        keeper_env env;
        const std::string v = std::string("\"") + r.value + "\"";
        // Uses one flag from COMMON that defaults to false and others that default to true.
        // Whichever result a row expects, at least one field would show a value that was ignored
        // in favour of its default.
        const settings_keeper_ptr s = env.make(cfg(
            root_attr, all_sections("dont_save_on_exit=" + v + " integrity=" + v, "",
                                    "logfilemanager=" + v, "autostartsend=" + v)));
        EXPECT_EQ(s->dont_save_on_exit, r.expected) << r.value;
        EXPECT_EQ(s->integrity, r.expected) << r.value;
        EXPECT_EQ(s->logfilemanager, r.expected) << r.value;
        EXPECT_EQ(s->autostartsend, r.expected) << r.value;
    }
}

// On is first limited to 95, without a message. If on is 0, off becomes 0 silently. Otherwise an
// off value of 0, or one not below on, is replaced by on - 5 but never less than 1, with one
// message. So 120/100 gives 95 and then 90, and 5/5 gives 5/1 because 5 - 5 would be 0.
TEST(settings_keeper, corrects_shaping_pairs_with_a_message)
{
    struct row {
        int on, off;
        int want_on, want_off;
        bool reported;
    };
    // The last column tells whether a message is due. 96/10 has on lowered to 95 yet reports
    // nothing, because only a corrected off value is announced.
    const row rows[] = {
        {90, 90, 90, 85, true},
        {120, 100, 95, 90, true},
        {0, 50, 0, 0, false},
        {50, 40, 50, 40, false},
        {96, 10, 95, 10, false},
        {6, 7, 6, 1, true},
        // on 5 or less: the off-threshold still lets shaping switch off
        {5, 5, 5, 1, true},
        {1, 3, 1, 1, true},
        // an off-threshold of 0 would hold shaping on for ever: corrected the same way
        {10, 0, 10, 5, true},
        {1, 0, 1, 1, true},
        {120, 0, 95, 90, true},
    };
    // Index p ties each pair of key names to the member pointers at the same place in fields, so
    // the two tables must keep the same order.
    const char* pairs[][2] = {
        {"phisical_mem_shaping_on", "phisical_mem_shaping_off"},
        {"virtual_mem_shaping_on", "virtual_mem_shaping_off"},
        {"archive_shaping_on", "archive_shaping_off"},
    };
    const std::pair<std::uint16_t settings_keeper::*, std::uint16_t settings_keeper::*> fields[] = {
        {&settings_keeper::phisical_mem_shaping_on, &settings_keeper::phisical_mem_shaping_off},
        {&settings_keeper::virtual_mem_shaping_on, &settings_keeper::virtual_mem_shaping_off},
        {&settings_keeper::archive_shaping_on, &settings_keeper::archive_shaping_off},
    };
    for (int p = 0; p < 3; ++p) {
        for (const row& r : rows) {
            // A new environment per row keeps earlier corrections out of the count of messages
            // below.
            keeper_env env;
            const std::string common = std::string(pairs[p][0]) + "=\"" + std::to_string(r.on) +
                                       "\" " + pairs[p][1] + "=\"" + std::to_string(r.off) + "\"";
            const settings_keeper_ptr s =
                env.make(cfg(root_attr, all_sections(common, "", "", "exchange_domain=\"\"")));
            const std::string at = std::string(pairs[p][0]) + " " + std::to_string(r.on) + "/" +
                                   std::to_string(r.off);
            EXPECT_EQ((*s).*fields[p].first, r.want_on) << at;
            EXPECT_EQ((*s).*fields[p].second, r.want_off) << at;

            // Zero has its own wording, which names just the off key. Elsewhere both keys are
            // named and the number moves to marker 3. The first arg() call fills the repeated
            // marker 1 in both places, leaving the number for the second call.
            const QString correction =
                r.off == 0 ? u("Значение параметра '%1' должно быть больше 0. Будет использовано "
                               "значение параметра '%1': %2")
                                 .arg(u(pairs[p][1]))
                                 .arg(r.want_off)
                           : u("Значение параметра '%1' должно не превышать значение параметра "
                               "'%2'. Будет использовано значение параметра '%1': %3")
                                 .arg(u(pairs[p][1]), u(pairs[p][0]))
                                 .arg(r.want_off);
            // The sections lack most keys, so missing-key notices are logged as well. They start
            // with other words, and the prefix test leaves just the corrections to be counted.
            int found = 0;
            for (const message& m : env.messages())
                if (m.second.startsWith(u("Значение параметра"))) {
                    EXPECT_EQ(m, message(mt_information, correction)) << at;
                    ++found;
                }
            // Exactly one message when a correction is due and none otherwise; without this count
            // a silent correction would pass, since the loop body would never run.
            EXPECT_EQ(found, r.reported ? 1 : 0) << at;
        }
    }
}

// One trailing separator is removed, but a lone slash stays. An absent errordir, logdir, outputdir
// or programsdir takes the cleaned rootdir, while an absent tempprogramsdir stays empty. A value
// given as empty is kept empty and does not fall back to rootdir. Only logdir may be relative; a
// drive letter is refused for all six.
TEST(settings_keeper, directories_follow_the_linux_path_policy)
{
    // The last two columns change meaning with fatal. When it is null, field names the directory
    // to check and value is its expected content. Otherwise field fills the marker in the error
    // text and value, if present, is appended as the drive.
    struct row {
        const char* attrs;
        const char* fatal;  // nullptr: the start goes on
        const char* field;  // checked field name
        const char* value;
    };
    const char* bad_abs = "Некорректный файл конфигурации. Атрибут '%1' должен содержать абсолютный путь";
    const char* bad_drive =
        "Некорректный файл конфигурации. Атрибут '%1' содержит путь с неизвестным локальным диском: ";
    // A double trailing slash loses just one, so /srv/root// becomes /srv/root/. The drive in an
    // error is shown in upper case: c:\work ends the text with C.
    const row rows[] = {
        {"rootdir=\"/srv/root/\"", nullptr, "rootdir", "/srv/root"},
        {"rootdir=\"/srv/root//\"", nullptr, "rootdir", "/srv/root/"},
        {"rootdir=\"/\"", nullptr, "rootdir", "/"},
        {"rootdir=\"/srv/root/\"", nullptr, "errordir", "/srv/root"},
        {"rootdir=\"/srv/root/\"", nullptr, "logdir", "/srv/root"},
        {"rootdir=\"/srv/root/\"", nullptr, "outputdir", "/srv/root"},
        {"rootdir=\"/srv/root/\"", nullptr, "programsdir", "/srv/root"},
        {"rootdir=\"/srv/root/\"", nullptr, "tempprogramsdir", ""},
        {"rootdir=\"/r\" errordir=\"\"", nullptr, "errordir", ""},
        {"rootdir=\"/r\" outputdir=\"\"", nullptr, "outputdir", ""},
        {"rootdir=\"/r\" programsdir=\"\"", nullptr, "programsdir", ""},
        {"rootdir=\"/r\" logdir=\"\"", nullptr, "logdir", ""},
        {"rootdir=\"/r\" logdir=\"x\"", nullptr, "logdir", "x"},
        {"rootdir=\"/r\" logdir=\"logs\\\"", nullptr, "logdir", "logs"},
        {"rootdir=\"/r\" errordir=\"/e/\"", nullptr, "errordir", "/e"},
        {"rootdir=\"/r\" tempprogramsdir=\"/tmp/h/\"", nullptr, "tempprogramsdir", "/tmp/h"},
        {"", "Некорректный файл конфигурации. Отсутствует атрибут 'rootdir'", nullptr, nullptr},
        {"rootdir=\"\"", "Некорректный файл конфигурации. Атрибут 'rootdir' не заполнен", nullptr, nullptr},
        {"rootdir=\"srv/root\"", bad_abs, "rootdir", nullptr},
        {"rootdir=\"c:\\work\"", bad_drive, "rootdir", "C"},
        {"rootdir=\"/r\" errordir=\"err\"", bad_abs, "errordir", nullptr},
        {"rootdir=\"/r\" errordir=\"e:/err\"", bad_drive, "errordir", "E"},
        {"rootdir=\"/r\" logdir=\"d:\\logs\"", bad_drive, "logdir", "D"},
        {"rootdir=\"/r\" outputdir=\"out\"", bad_abs, "outputdir", nullptr},
        {"rootdir=\"/r\" outputdir=\"Q:\"", bad_drive, "outputdir", "Q"},
        {"rootdir=\"/r\" programsdir=\"bin\"", bad_abs, "programsdir", nullptr},
        {"rootdir=\"/r\" programsdir=\"x:\\bin\"", bad_drive, "programsdir", "X"},
        {"rootdir=\"/r\" tempprogramsdir=\"tmp\"", bad_abs, "tempprogramsdir", nullptr},
        {"rootdir=\"/r\" tempprogramsdir=\"t:\\tmp\"", bad_drive, "tempprogramsdir", "T"},
        // A leading backslash is a path from the root of the current drive there: not
        // absolute, and no drive that the machine has.
        {"rootdir=\"\\srv\\root\\\"", bad_abs, "rootdir", nullptr},
        {"rootdir=\"\\\\share\\root\"", bad_abs, "rootdir", nullptr},
        {"rootdir=\"/r\" errordir=\"\\err\"", bad_abs, "errordir", nullptr},
        {"rootdir=\"/r\" outputdir=\"\\Reports\"", bad_abs, "outputdir", nullptr},
        {"rootdir=\"/r\" programsdir=\"\\bin\"", bad_abs, "programsdir", nullptr},
        {"rootdir=\"/r\" tempprogramsdir=\"\\tmp\"", bad_abs, "tempprogramsdir", nullptr},
        {"rootdir=\"/r\" logdir=\"\\logs\"", bad_drive, "logdir", "\\"},
    };
    for (const row& r : rows) {
        keeper_env env;
        const std::string text = cfg(r.attrs, "");
        if (r.fatal) {
            QString expected = u(r.fatal);
            // The two rootdir texts for a missing or empty attribute carry no marker, so their
            // null field must skip arg().
            if (r.field)
                expected = expected.arg(u(r.field));
            if (r.value)
                expected += u(r.value);
            EXPECT_EQ(env.fatal(text), expected) << r.attrs;
            continue;
        }
        const settings_keeper_ptr s = env.make(text);
        const std::pair<const char*, const QString*> dirs[] = {
            {"rootdir", &s->rootdir},         {"errordir", &s->errordir},
            {"logdir", &s->logdir},           {"outputdir", &s->outputdir},
            {"programsdir", &s->programsdir}, {"tempprogramsdir", &s->tempprogramsdir},
        };
        for (const auto& d : dirs) {
            // Rows that let the start go on must name a field, because comparing a std::string
            // with a null pointer is undefined.
            if (std::string(d.first) == r.field) {
                EXPECT_EQ(*d.second, u(r.value)) << r.attrs;
            }
        }
        // Holds even for rows that leave a directory empty or give a relative logdir.
        EXPECT_EQ(s->archive_drive, '/') << r.attrs;
    }
}

// The summaries come in the order COMMON, WORK, MESSAGES, EXCHANGE, and their wording is compared
// whole. A changed default has to be changed in the summary here, in the per-key notices of the
// next test and in the field checks.
TEST(settings_keeper, missing_sections_log_one_message_each_and_keep_defaults)
{
    keeper_env env;
    const settings_keeper_ptr s = env.make(cfg(root_attr, ""));
    const std::vector<message> expected = {
        {mt_information,
         u("Некорректный файл конфигурации: отсутствует узел 'INI/COMMON'. Будут использованы "
           "значения по-умолчанию: 'integrity': true, 'autostart': true, 'hasoutputsubdir': true, "
           "'countseansoutputsubdir': 1000, 'replaceinsubdirsymbol': true, 'archive_count': 0 "
           "(auto), 'countseansarchivsubdir': 300, 'repaintconnect': 2, 'repaintstatistic': 2, "
           "'repaintmonitoring': 2, 'phisical_mem_shaping_on': 85, 'phisical_mem_shaping_off': 80, "
           "'virtual_mem_shaping_on': 85, 'virtual_mem_shaping_off': 80, 'archive_shaping_on': 85, "
           "'archive_shaping_off': 80, 'dont_save_on_exit': 0, 'close_processes_on_start': 1, "
           "'close_another_manager_on_start': 1, 'logstatperiod': 180")},
        {mt_information,
         u("Некорректный файл конфигурации: отсутствует узел 'INI/WORK'. Будут использованы "
           "значения по-умолчанию: 'countconnections': 1, 'buffersizedefault': 100, "
           "'keepalivedefault': 60, 'max_return_count': 5, 'keepaliveport': 0")},
        {mt_information,
         u("Некорректный файл конфигурации: отсутствует узел 'INI/MESSAGES'. Будут использованы "
           "значения по-умолчанию: 'countlines': 250, 'logfilemanager': true, 'status0': true, "
           "'status3': true, 'logfileprocesses': true")},
        {mt_information,
         u("Некорректный файл конфигурации: отсутствует узел 'INI/EXCHANGE'. Будут использованы "
           "значения по-умолчанию: 'autostartget': true, 'autostartsend': true, 'periodsend': 10, "
           "'maxresiveseans': 300, 'countconnections': 2")},
    };
    EXPECT_EQ(env.messages(), expected);
    // With the whole section absent the domain stays empty; an EXCHANGE element that merely lacks
    // the key gives the text 0 instead, as the next test shows.
    EXPECT_TRUE(s->exchange_domain.isEmpty());
    EXPECT_EQ(s->exchange_countconnections, 2);
    EXPECT_EQ(s->countconnections, 1);
    EXPECT_EQ(s->keepalivedefault, 60);
    EXPECT_EQ(s->logstatperiod, 180);
    EXPECT_EQ(s->phisical_mem_shaping_on, 85);
    EXPECT_EQ(s->archive_shaping_off, 80);
    EXPECT_TRUE(s->close_another_manager_on_start);
    EXPECT_TRUE(s->logfilemanager);
}

// The list follows the order in which the keys are read, not the order of the summary message:
// dont_save_on_exit, for one, comes before the repaint keys here. Reordering the reads breaks this
// test even when the values stay right.
TEST(settings_keeper, empty_sections_log_each_missing_key_in_reading_order)
{
    keeper_env env;
    const settings_keeper_ptr s = env.make(cfg(root_attr, all_sections("", "", "", "")));
    const std::pair<const char*, const char*> keys[] = {
        {"integrity", "true"}, {"hasoutputsubdir", "true"}, {"replaceinsubdirsymbol", "true"},
        {"countseansoutputsubdir", "1000"}, {"archive_count", "0 (auto)"},
        {"countseansarchivsubdir", "300"}, {"dont_save_on_exit", "false"},
        {"repaintconnect", "2"}, {"repaintstatistic", "2"}, {"repaintmonitoring", "2"},
        {"phisical_mem_shaping_on", "85"}, {"phisical_mem_shaping_off", "80"},
        {"virtual_mem_shaping_on", "85"}, {"virtual_mem_shaping_off", "80"},
        {"archive_shaping_on", "85"}, {"archive_shaping_off", "80"},
        {"close_processes_on_start", "true"}, {"close_another_manager_on_start", "true"},
        {"logstatperiod", "180"},
        {"countconnections", "1"}, {"buffersizedefault", "100"}, {"max_return_count", "5"},
        {"keepalivedefault", "60"}, {"keepaliveport", "0"},
        {"countlines", "250"}, {"logfilemanager", "true"}, {"status0", "true"},
        {"status3", "true"}, {"logfileprocesses", "true"},
        {"autostartget", "true"}, {"autostartsend", "true"}, {"periodsend", "10"},
        {"maxresiveseans", "300"},
    };
    std::vector<message> expected;
    for (const auto& k : keys)
        expected.emplace_back(mt_information, missing_key(k.first, k.second));
    // The last two notices have their own wording, which names the exchange between managers. For
    // countconnections this tells it apart from the WORK key of the same name, whose default is 1
    // rather than 2.
    expected.emplace_back(mt_information,
                          u("В файле конфигурации не задан параметр 'countconnections' для "
                            "межменеджерного обмена. Будет использовано значение по-умолчанию: 2"));
    expected.emplace_back(mt_information,
                          u("В файле конфигурации не задан параметр 'exchange_domain' для "
                            "межменеджерного обмена. Будет использовано значение по-умолчанию: '0'"));
    EXPECT_EQ(env.messages(), expected);
    EXPECT_EQ(s->exchange_domain, "0");
    EXPECT_EQ(s->exchange_countconnections, 2);
}

// Giving either mask produces a notice, and the two come in a fixed order. The notices are picked
// out by a phrase, because the keys left out of the sections log messages too.
TEST(settings_keeper, affinity_masks_are_only_noticed)
{
    keeper_env env;
    env.make(cfg(root_attr, all_sections("cpu_affinity_mask=\"3\" cpu_affinity_mask_high=\"0\" "
                                         "logstatperiod=\"1\"")));
    std::vector<QString> notices;
    for (const message& m : env.messages())
        if (m.second.contains(u("не поддерживается")))
            notices.push_back(m.second);
    const std::vector<QString> expected = {
        u("Параметр 'cpu_affinity_mask' не поддерживается в ОС Windows"),
        u("Параметр 'cpu_affinity_mask_high' не поддерживается в ОС Windows"),
    };
    EXPECT_EQ(notices, expected);
}

// Broken XML, an empty file and a file that does not exist share one text with the path in it.
// Element names are case-sensitive, so a lower-case ini parses well but fails later for want of an
// INI node.
TEST(settings_keeper, configuration_that_cannot_be_read_stops_the_start)
{
    keeper_env env;
    const QString parse_failed = u("Ошибка XML-парсера при загрузке файла конфигурации %1");
    EXPECT_EQ(env.fatal("<INI rootdir=\"/r\">"), parse_failed.arg(env.config_path()));
    EXPECT_EQ(env.fatal(""), parse_failed.arg(env.config_path()));
    EXPECT_EQ(env.fatal("<ini rootdir=\"/r\"/>"),
              u("Некорректный файл конфигурации. Отсутствует узел 'INI'"));

    const QString missing = env.rules_dir() + "/none.xml";
    try {
        // Constructed directly because make() would first write the configuration, while this case
        // needs a path where no file exists.
        settings_keeper(env.keeper, missing, env.rules_dir());
        // Reached only if the constructor returned normally; without it a missing throw would go
        // unnoticed.
        ADD_FAILURE() << "no throw";
    } catch (const QString& text) {
        EXPECT_EQ(text, parse_failed.arg(missing));
    }
}

// The path is kept as given in config_path, not made absolute, while rules_path follows from the
// rules directory and does not depend on the current directory.
TEST(settings_keeper, relative_configuration_path_is_taken_from_the_current_directory)
{
    keeper_env env;
    env.write(env.config_path(), cfg("rootdir=\"/rel\"", ""));
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QFileInfo(env.config_path()).absolutePath()));
    // Declared outside the try block so that the object can be checked after the directory has
    // been restored.
    settings_keeper_ptr s;
    try {
        s = std::make_shared<settings_keeper>(env.keeper, QStringLiteral("cfg.xml"), env.rules_dir());
    } catch (const QString& text) {
        ADD_FAILURE() << text.toStdString();
    }
    // Comes before the next assertion on purpose: a failed ASSERT returns at once and would leave
    // the process in the temporary directory.
    QDir::setCurrent(saved);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rootdir, "/rel");
    EXPECT_EQ(s->config_path, "cfg.xml");
    EXPECT_EQ(s->rules_path, env.rules_dir() + "/manager_rules.xml");
}

// Passes whether or not rules files lie beside the test executable. If they load, the two paths
// are compared; if the sorting rules cannot be loaded, the error text must name the same expected
// path, which proves the same thing.
TEST(settings_keeper, production_rules_files_are_beside_the_executable)
{
    keeper_env env;
    env.write(env.config_path(), cfg(root_attr, ""));
    // On Linux /proc/self/exe links to the running program, which gives its directory whatever the
    // current directory or command line.
    const QString exe_dir = QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath();
    const QString rules = exe_dir + "/manager_rules.xml";
    try {
        settings_keeper s(env.keeper, env.config_path());
        EXPECT_EQ(s.rules_path, rules);
        EXPECT_EQ(s.subdir_rules_path, exe_dir + "/manager_rules_subdir.xml");
    } catch (const QString& text) {
        EXPECT_EQ(text, u("Ошибка парсера при загрузке файла правил сортировки %1").arg(rules));
    }
}

// Lists are compared with their order, so sorting the rules by name would fail: by_type comes
// before by_date in the last list.
TEST(settings_keeper, keeps_rule_texts_in_file_order)
{
    keeper_env env;
    const settings_keeper_ptr s = env.make(cfg(root_attr, ""));
    // Joins name and expression into one string, so that a mismatch in either shows in a single
    // readable comparison.
    auto names = [](const rule_list& list) {
        QStringList out;
        for (const auto& r : list)
            out << r.name + "=" + r.expression;
        return out;
    };
    EXPECT_EQ(names(s->rules), QStringList({u("all=/IE"), u("сводка=/IE[@type='сводка']")}));
    EXPECT_EQ(names(s->rules_vorstin), QStringList({u("all=/VORSTIN")}));
    EXPECT_EQ(names(s->subdir_rules), QStringList({u("by_type=/IE/@type")}));
    EXPECT_EQ(names(s->subdir_rules_vorstin),
              QStringList({u("by_type=/VORSTIN/@type"), u("by_date=/VORSTIN/@date")}));
}

namespace {

// These arrays serve as identities as well as names: a later test compares a row's file pointer
// with sort_file by address, so rows must use the constants and not repeat the literals.
const char sort_file[] = "manager_rules.xml";
const char subdir_file[] = "manager_rules_subdir.xml";

std::string rules_xml(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body;
}

}  // namespace

// In the sorting file an empty RULES or an empty RULES_VORSTIN stops the start, and so does a
// nameless rule in either. The subdirectory file is treated more mildly: both its lists may be
// empty, as a later test shows, but a missing INI or RULES node is still fatal.
TEST(settings_keeper, faulty_rules_files_stop_the_start_with_their_text)
{
    const char* sort = "Некорректный файл правил сортировки";
    const char* sub = "Некорректный файл правил формирования имен подкаталогов в выходных каталогах";
    struct row {
        const char* file;
        std::string text;
        QString expected;  // %1 the file's path where the text names it
    };
    const std::string good = "<RULES><XPATH name=\"a\">/IE</XPATH></RULES>";
    // An element other than XPATH does not count as a rule, so RULES holding just X is reported as
    // empty. In the next row the first rule is valid, which shows that the check goes on past it.
    const row rows[] = {
        {sort_file, "<INI><RULES>", u("Ошибка парсера при загрузке файла правил сортировки %1")},
        {sort_file, "<ROOT/>", u(sort) + u(", отсутствует узел 'INI'")},
        {sort_file, "<INI/>", u(sort) + u(", отсутствует узел 'INI/RULES'")},
        {sort_file, "<INI><RULES><X/></RULES></INI>", u(sort) + u(", узел 'INI/RULES' пуст")},
        {sort_file, "<INI><RULES><XPATH name=\"a\">/IE</XPATH><XPATH>/IE</XPATH></RULES></INI>",
         u(sort) + u(", в узле 'XPATH' отсутствует атрибут 'name'")},
        {sort_file, "<INI>" + good + "<RULES_VORSTIN/></INI>",
         u(sort) + u(", узел 'INI/RULES_VORSTIN' пуст")},
        {sort_file, "<INI>" + good + "<RULES_VORSTIN><XPATH>/V</XPATH></RULES_VORSTIN></INI>",
         u(sort) + u(", в узле 'XPATH' отсутствует атрибут 'name'")},
        {subdir_file, "<INI><RULES>",
         u("Ошибка парсера при загрузке файла правил формирования имен подкаталогов в выходных "
           "каталогах %1")},
        {subdir_file, "<RULES/>", u(sub) + u(", отсутствует узел 'INI'")},
        {subdir_file, "<INI><RULES_VORSTIN/></INI>", u(sub) + u(", отсутствует узел 'INI/RULES'")},
        {subdir_file, "<INI><RULES><XPATH/></RULES></INI>",
         u(sub) + u(", в узле 'XPATH' отсутствует атрибут 'name'")},
    };
    for (const row& r : rows) {
        keeper_env env;
        env.write_rules(r.file, rules_xml(r.text));
        // The path lies in this row's temporary directory and is not known when the table is
        // built, so it is filled in here, and just for texts that have a marker.
        QString expected = r.expected;
        if (expected.contains(QLatin1String("%1")))
            expected = expected.arg(env.rules_dir() + "/" + r.file);
        EXPECT_EQ(env.fatal(cfg(root_attr, "")), expected) << r.file << ": " << r.text;
    }
}

// A valid rule precedes the broken one in the first row, so the text must name the rule that
// failed and not simply the first in the list.
TEST(settings_keeper, bad_xpath_names_the_rule_and_the_parser_description)
{
    // Takes the description from pugixml itself by compiling the same broken expression, so the
    // expected texts hold whatever wording the library uses. The result is read either from the
    // query or from the exception, whichever the library delivers.
    pugi::xpath_parse_result parse;
    try {
        pugi::xpath_query q("/IE[");
        parse = q.result();
    } catch (const pugi::xpath_exception& e) {
        parse = e.result();
    }
    const QString description = QString::fromUtf8(parse.description());
    // An empty description would make the comparisons below pass without showing that the parser's
    // explanation was included.
    ASSERT_FALSE(description.isEmpty());

    struct row { const char* file; const char* body; QString expected; };
    // The two files word this error differently: the sorting text goes on after a comma, the
    // subdirectory text starts a new sentence.
    const row rows[] = {
        {sort_file, "<INI><RULES><XPATH name=\"ok\">/IE</XPATH><XPATH name=\"битое\">/IE[</XPATH></RULES></INI>",
         u("Некорректный файл правил сортировки, в правиле 'битое' некорректное XPATH-выражение. "
           "Описание: %1").arg(description)},
        {sort_file, "<INI><RULES><XPATH name=\"ok\">/IE</XPATH></RULES>"
                    "<RULES_VORSTIN><XPATH name=\"v\">/IE[</XPATH></RULES_VORSTIN></INI>",
         u("Некорректный файл правил сортировки, в правиле 'v' некорректное XPATH-выражение. "
           "Описание: %1").arg(description)},
        {subdir_file, "<INI><RULES><XPATH name=\"s\">/IE[</XPATH></RULES></INI>",
         u("Некорректный файл правил формирования имен подкаталогов в выходных каталогах. В "
           "правиле 's' некорректное XPATH-выражение. Описание: %1").arg(description)},
    };
    for (const row& r : rows) {
        keeper_env env;
        env.write_rules(r.file, rules_xml(r.body));
        EXPECT_EQ(env.fatal(cfg(root_attr, "")), r.expected) << r.body;
    }
}

// A missing subdirectory rules file, or a missing RULES_VORSTIN in either file, gives a warning
// and the start goes on. An empty RULES or RULES_VORSTIN in the subdirectory file passes without a
// warning.
TEST(settings_keeper, rules_files_warn_or_pass_silently_where_the_start_can_go_on)
{
    // The trailing space belongs to the expected text, and the subdirectory text has none; the
    // messages are compared exactly, so keep the difference.
    const QString no_vorstin_sort =
        u("В файле правил сортировки отсутствует узел 'INI/RULES_VORSTIN'. ФСИ в формате Ворстин "
          "не поддерживаются ");
    const QString no_vorstin_subdir =
        u("В файле правил формирования имен подкаталогов в выходных каталогах отсутствует узел "
          "'INI/RULES_VORSTIN'. ФСИ в формате Ворстин не поддерживаются");
    struct row {
        const char* file;
        const char* body;  // nullptr: the file is removed
        QString warning;   // empty: none
        std::size_t subdir_rules, subdir_vorstin;
    };
    // In the fourth row RULES_VORSTIN holds a nameless rule with a broken expression, yet nothing
    // is reported: once RULES is found empty, the second list is left unread. The first row
    // replaces just the sorting file, so its counts 1 and 2 come from the stock subdirectory file.
    const row rows[] = {
        {sort_file, "<INI><RULES><XPATH name=\"a\">/IE</XPATH></RULES></INI>", no_vorstin_sort, 1, 2},
        {subdir_file, nullptr,
         u("Не найден файл правил формирования имен подкаталогов в выходных каталогах %1"), 0, 0},
        {subdir_file, "<INI><RULES><XPATH name=\"s\">/IE</XPATH></RULES></INI>", no_vorstin_subdir, 1, 0},
        {subdir_file, "<INI><RULES/><RULES_VORSTIN><XPATH>/IE[</XPATH></RULES_VORSTIN></INI>",
         QString(), 0, 0},
        {subdir_file, "<INI><RULES><XPATH name=\"s\">/IE</XPATH></RULES><RULES_VORSTIN/></INI>",
         QString(), 1, 0},
    };
    for (const row& r : rows) {
        keeper_env env;
        const QString path = env.rules_dir() + "/" + r.file;
        if (r.body)
            env.write_rules(r.file, rules_xml(r.body));
        else
            ASSERT_TRUE(QFile::remove(path));
        settings_keeper_ptr s;
        try {
            s = env.make(cfg(root_attr, all_sections("", "", "", "")));
        } catch (const QString& text) {
            ADD_FAILURE() << text.toStdString();
            // Without a settings object the checks below would dereference a null pointer, so the
            // failure is recorded and the next row is tried.
            continue;
        }
        // The missing-key notices caused by the empty sections are of type mt_information, so
        // filtering by mt_warning leaves what the rules files gave rise to.
        std::vector<message> warnings;
        for (const message& m : env.messages())
            if (m.first == mt_warning)
                warnings.push_back(m);
        std::vector<message> expected;
        if (!r.warning.isEmpty())
            expected.emplace_back(mt_warning, r.warning.contains(QLatin1String("%1"))
                                                  ? r.warning.arg(path) : r.warning);
        EXPECT_EQ(warnings, expected) << (r.body ? r.body : "(no file)");
        EXPECT_EQ(s->subdir_rules.size(), r.subdir_rules) << (r.body ? r.body : "(no file)");
        EXPECT_EQ(s->subdir_rules_vorstin.size(), r.subdir_vorstin) << (r.body ? r.body : "(no file)");
        // Compares addresses, not text. A replaced sorting file in this table holds one rule; the
        // stock one holds two, so the count is 1 or 2.
        EXPECT_EQ(s->rules.size(), 1u + (r.file == sort_file ? 0u : 1u));
    }
}

// Both inputs are faulty: the rules lack their RULES node and the configuration lacks rootdir. The
// text that comes back shows which check runs first, so swapping the two loads would fail here.
TEST(settings_keeper, rules_are_checked_before_the_configuration)
{
    keeper_env env;
    env.write_rules(sort_file, rules_xml("<INI/>"));
    EXPECT_EQ(env.fatal(cfg("", "")),
              u("Некорректный файл правил сортировки, отсутствует узел 'INI/RULES'"));
}
