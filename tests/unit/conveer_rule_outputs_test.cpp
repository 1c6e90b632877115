// Which output directory the pipeline gives each `directory` rule: relative paths and
// paths with a leading backslash lie below outputdir, and rules naming one directory
// share one keeper.
#include "pipeline/conveer.h"

#include "app/settings_keeper.h"
#include "support/config_fixture.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Kept outside the unnamed namespace, because gtest finds it by looking in the namespace of
// QString, the global one.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

const char rules_text[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<INI><RULES><XPATH name="all">/IE</XPATH></RULES>
<RULES_VORSTIN><XPATH name="all">/VORSTIN</XPATH></RULES_VORSTIN></INI>
)";

// The directory goes into the attribute unescaped, so it must not contain quotes, ampersands or
// other XML markup. A backslash needs no escaping there.
std::string rule(const std::string& directory)
{
    return R"(<XPATH name="all" continue="1" output_type="directory" directory=")" + directory +
           R"(" subdirectory="0" type="0" subpriority="0" fsionly="0"/>)";
}

// A failed assertion leaves only this helper, not the test that called it. The file is closed on
// return, so its content can be read straight away.
void write(const QString& path, const QString& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

}  // namespace

TEST(conveer_rule_outputs, leading_backslash_joins_outputdir_and_shares_the_keeper)
{
    std::string reason;
    // Done before the pipeline exists, so that any socket it opened would belong to the private
    // network.
    ASSERT_TRUE(netns::enter_private_network(&reason)) << reason;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();

    struct row {
        const char* directory;
        const char* keeper;  // @ROOT@: the temporary root
    };
    // The first three rows must end in the same keeper. In the fourth, which is \\share\daily once
    // C++ escapes are resolved, both leading backslashes go and the inner one becomes a slash. A
    // lone backslash means outputdir itself.
    const row rows[] = {
        {"Reports", "@ROOT@/out/Reports/"},
        {"\\Reports", "@ROOT@/out/Reports/"},
        {"\\Reports\\", "@ROOT@/out/Reports/"},
        {"\\\\share\\daily", "@ROOT@/out/share/daily/"},
        {"@ROOT@/abs", "@ROOT@/abs/"},
        {"\\", "@ROOT@/out/"},
    };
    std::string rules;
    std::vector<QString> expected;
    for (const row& r : rows) {
        rules += rule(r.directory);
        const QString keeper = QString::fromUtf8(r.keeper).replace(QStringLiteral("@ROOT@"), root);
        // Keeps the first appearance of each keeper, so the six rows give four names in rule
        // order.
        if (std::find(expected.begin(), expected.end(), keeper) == expected.end())
            expected.push_back(keeper);
    }
    const std::string config = config_fixture::manager_config(
        R"(rootdir="@ROOT@/data" logdir="" programsdir="@ROOT@" tempprogramsdir="" outputdir="@ROOT@/out" errordir="@ROOT@/err")",
        "  <PROCESSES>\n    <PROCESS name=\"q\" imageindex=\"1\" exefile=\"handler\" parameters=\"\" amount=\"0\">" +
            rules + "</PROCESS>\n  </PROCESSES>\n",
        {{"hasoutputsubdir", "0"}, {"dont_save_on_exit", "1"}});
    write(root + "/manager_rules.xml", QString::fromUtf8(rules_text));
    // One replacement over the finished text also fills in the root inside the rule with the
    // absolute path.
    write(root + "/manager_cfg.xml",
          QString::fromStdString(config).replace(QStringLiteral("@ROOT@"), root));

    auto messages = std::make_shared<message_keeper_::message_keeper>();
    auto settings = std::make_shared<settings_keeper_::settings_keeper>(
        messages, root + "/manager_cfg.xml", root);
    // The pipeline gets a pointer to this flag, so the flag is declared first and outlives it.
    std::atomic<bool> stopping{false};
    conveer_::conveer pipeline(messages, settings, &stopping, false, root + "/manager_cfg.xml");

    imageindex_name_list outputs;
    pipeline.list_outputs(outputs);
    std::vector<QString> names;
    for (const auto& item : outputs)
        names.push_back(item.name);
    // Compares order as well as content, and a keeper created twice would make the list too long.
    EXPECT_EQ(names, expected);
    pipeline.close();
}
