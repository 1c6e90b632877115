/*
 * Loads two XML rule files into lists of name and expression pairs, one list from INI/RULES and
 * one from INI/RULES_VORSTIN. The two load bodies each supply a path, target lists and a table of
 * message texts, while load_rules_file walks the document and read_rule_texts checks and stores
 * the XPATH entries. A fatal problem leaves as a thrown message text, and a tolerated one as a
 * warning or a plain return. Lists are filled as the walk proceeds, so a throw can leave them
 * partly filled.
 */
#include "app/settings_keeper.h"

#include <QFileInfo>

namespace settings_keeper_ {

// The texts of one rules file; a null text where that case ends the load silently.
struct settings_keeper::rules_texts {
    // Only rules_empty and vorstin_empty are tested for null before use. The other texts go
    // straight to tr() and have to be set.
    const char* load_failed;
    const char* no_root;
    const char* no_rules;
    const char* rules_empty;
    const char* no_name;
    const char* bad_expression;
    const char* no_vorstin;
    const char* vorstin_empty;
};

void settings_keeper::load_rules_body()
{
    // The initialiser is positional, so its order must follow the members of rules_texts. In
    // load_failed %1 takes the path; in bad_expression %1 takes the rule name and %2 the parser's
    // description.
    static const rules_texts texts = {
        "Ошибка парсера при загрузке файла правил сортировки %1",
        "Некорректный файл правил сортировки, отсутствует узел 'INI'",
        "Некорректный файл правил сортировки, отсутствует узел 'INI/RULES'",
        "Некорректный файл правил сортировки, узел 'INI/RULES' пуст",
        "Некорректный файл правил сортировки, в узле 'XPATH' отсутствует атрибут 'name'",
        "Некорректный файл правил сортировки, в правиле '%1' некорректное XPATH-выражение. "
        "Описание: %2",
        "В файле правил сортировки отсутствует узел 'INI/RULES_VORSTIN'. ФСИ в формате Ворстин "
        "не поддерживаются ",
        "Некорректный файл правил сортировки, узел 'INI/RULES_VORSTIN' пуст",
    };
    // read_rule_texts appends, so without clearing, a second load would repeat the rules. The old
    // rules are gone even if the load then throws.
    rules.clear();
    rules_vorstin.clear();
    load_rules_file(rules_path, texts, rules, rules_vorstin);
}

void settings_keeper::load_subdir_rules_body()
{
    // The two null entries make a RULES or RULES_VORSTIN node without XPATH children acceptable
    // here, where the sorting rules would throw.
    static const rules_texts texts = {
        "Ошибка парсера при загрузке файла правил формирования имен подкаталогов в выходных "
        "каталогах %1",
        "Некорректный файл правил формирования имен подкаталогов в выходных каталогах, "
        "отсутствует узел 'INI'",
        "Некорректный файл правил формирования имен подкаталогов в выходных каталогах, "
        "отсутствует узел 'INI/RULES'",
        nullptr,
        "Некорректный файл правил формирования имен подкаталогов в выходных каталогах, в узле "
        "'XPATH' отсутствует атрибут 'name'",
        "Некорректный файл правил формирования имен подкаталогов в выходных каталогах. В правиле "
        "'%1' некорректное XPATH-выражение. Описание: %2",
        "В файле правил формирования имен подкаталогов в выходных каталогах отсутствует узел "
        "'INI/RULES_VORSTIN'. ФСИ в формате Ворстин не поддерживаются",
        nullptr,
    };
    // A missing file is tolerated with a warning and leaves both lists untouched. A file that
    // exists but fails to parse still throws.
    if (!QFileInfo::exists(subdir_rules_path)) {
        warning(tr("Не найден файл правил формирования имен подкаталогов в выходных каталогах %1")
                    .arg(subdir_rules_path));
        return;
    }
    load_rules_file(subdir_rules_path, texts, subdir_rules, subdir_rules_vorstin);
}

void settings_keeper::load_rules_file(const QString& path, const rules_texts& texts,
                                      rule_list& ie_list, rule_list& vorstin_list)
{
    pugi::xml_document document;
    const QByteArray local_path = path.toLocal8Bit();
    // The result converts to false both when the file cannot be opened and when its XML is
    // malformed, so one text covers both cases.
    if (!document.load_file(local_path.constData()))
        throw tr(texts.load_failed).arg(path);

    const pugi::xml_node root = document.child("INI");
    if (!root)
        throw tr(texts.no_root);

    const pugi::xml_node rules_node = root.child("RULES");
    if (!rules_node)
        throw tr(texts.no_rules);
    // This return comes before RULES_VORSTIN is looked at, so with a null text an empty RULES node
    // also skips the second list.
    if (!rules_node.child("XPATH")) {
        if (texts.rules_empty)
            throw tr(texts.rules_empty);
        return;
    }
    read_rule_texts(rules_node, texts, ie_list);

    const pugi::xml_node vorstin_node = root.child("RULES_VORSTIN");
    // ie_list is already filled at this point, so a file without this node still delivers its
    // ordinary rules.
    if (!vorstin_node) {
        warning(tr(texts.no_vorstin));
        return;
    }
    if (!vorstin_node.child("XPATH")) {
        if (texts.vorstin_empty)
            throw tr(texts.vorstin_empty);
        return;
    }
    read_rule_texts(vorstin_node, texts, vorstin_list);
}

// Each rule is compiled once only to prove it valid; the text is what is kept.
void settings_keeper::read_rule_texts(pugi::xml_node list_node, const rules_texts& texts,
                                      rule_list& list)
{
    for (pugi::xml_node xpath : list_node.children("XPATH")) {
        const pugi::xml_attribute name = xpath.attribute("name");
        // This tests for the attribute itself; name="" passes and gives a rule with an empty name.
        if (!name)
            throw tr(texts.no_name);
        const char* expression = xpath.first_child().value();
        const QString rule_name = QString::fromUtf8(name.value());
        // Can point at the description after the query or exception is destroyed, because
        // pugixml's XPath error descriptions are static strings.
        const char* error = nullptr;
        try {
            const pugi::xpath_query query(expression);
            if (!query)
                error = query.result().description();
        } catch (const pugi::xpath_exception& e) {
            error = e.result().description();
        }
        // The two-argument arg() substitutes both values in one pass, so a rule name that contains
        // "%2" is not itself expanded.
        if (error)
            throw tr(texts.bad_expression).arg(rule_name, QString::fromUtf8(error));
        list.push_back({rule_name, QString::fromUtf8(expression)});
    }
}

}  // namespace settings_keeper_
