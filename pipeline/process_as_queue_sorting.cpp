// The sorting thread's work on returned sessions and the rule check.
#include "pipeline/process_as_queue.h"

#include "io/output_seans_keeper.h"
#include "pipeline/module_return_code.h"
#include "platform/clock.h"
#include "core/net_seans_sender_basic.h"
#include "core/output_seans_keeper_basic.h"
#include "sessions/seans_as_memory.h"
#include "sessions/seans_keeper.h"

#include <exception>

namespace process_as_queue_ {

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Bit of DOC::doc_flags: the document was selected by the last rule check.
constexpr std::uint32_t doc_selected = 4;

// Results of check_rule(). A mismatch lets apply_rules() go on to the next rule, while a failure
// ends the run and sends the session to an error directory.
constexpr std::int32_t rule_matched = 0;
constexpr std::int32_t rule_not_matched = 3;
constexpr std::int32_t rule_failed = 4;

// Positions in special_outputs, resolved through special_output().
constexpr std::size_t copy_index = E_Copy;
constexpr std::size_t force_dir_index = E_ForceDir;
constexpr std::size_t xml_index = E_XML;
constexpr std::size_t separator_index = E_Separator;

// Throws a QString when there is no archive. Callers fetch the reference before they set handed,
// so a throw still counts as a session not yet given away.
seans_keeper_::seans_keeper& archive_of(const std::shared_ptr<seans_keeper_::seans_keeper>& a) {
    if (!a) throw text("архив не задан");
    return *a;
}

}  // namespace

// ---- batches -------------------------------------------------------------

// Works the processed list while it holds sessions and the queue is open. Between
// batches the hand-over list moves on and the modules are checked when due.
void process_as_queue::sort_processed() {
    std::vector<seans_ptr> batch;
    batch.reserve(sort_batch_size);
    // check_rule() leaves the nodes it matched here, and apply_rules() passes them on to the
    // directory keeper for the same session.
    pugi::xpath_node_set nodes;
    while (!closing) {
        hand_over_released();
        const std::size_t n = take_batch(batch);
        if (n == 0) break;
        for (seans_ptr& s : batch) {
            sort_guarded(s, nodes);
            // Drops the batch's reference as soon as the session is sorted, not only when the
            // whole batch is done.
            s.reset();
        }
        batch.clear();
        check_modules_when_due();
    }
    nodes = pugi::xpath_node_set();
}

void process_as_queue::check_modules_when_due() {
    if (closing) return;
    // The exchange clears the request before the check runs, so a request made during the check is
    // still there for the next call.
    const bool requested = check_requested.exchange(0) != 0;
    if (requested || platform::tick_ms() - last_check_tick.load() > check_period_ms)
        check_modules();
}

// Expects an empty batch: the whole batch size is subtracted from input_size, so entries left from
// an earlier call would be taken off twice. The lock covers only the moves out of the list. A
// result of 0 means that the list was empty.
std::size_t process_as_queue::take_batch(std::vector<seans_ptr>& batch) {
    {
        std::lock_guard<std::mutex> g(processed_lock);
        while (batch.size() < sort_batch_size && !processed_list.empty()) {
            batch.push_back(std::move(processed_list.front()));
            processed_list.pop_front();
        }
    }
    input_size -= static_cast<std::int32_t>(batch.size());
    return batch.size();
}

// An exception while one session is sorted diverts that session alone.
void process_as_queue::sort_guarded(const seans_ptr& s, pugi::xpath_node_set& nodes) {
    // Turns true just before the session is given to another owner. After that point an exception
    // must not divert it, or two places would hold it; before that point the session is still here
    // and goes to an error directory below.
    bool handed = false;
    try {
        sort_one(s, nodes, handed);
        return;
    } catch (...) {
        log_exception("Исключение в потоке сортировки очереди %1. Описание: %2",
                      "Неизвестное исключение в потоке сортировки очереди %1");
    }
    if (handed || !s) return;
    try {
        divert_by_flags(s, handed);
    } catch (...) {
        log_exception("Исключение в потоке сортировки очереди %1. Описание: %2",
                      "Неизвестное исключение в потоке сортировки очереди %1");
    }
}

// ---- one session ---------------------------------------------------------

void process_as_queue::sort_one(const seans_ptr& s, pugi::xpath_node_set& nodes, bool& handed) {
    require(s);
    s->prev_queue = name_;
    // On false, reload() has already sent the session away, so nothing more may be done with it.
    if (!reload(s, handed)) return;

    const std::int32_t code = s->return_code;
    switch (code) {
    case rc_processed:
    case rc_pass: {
        rules_outcome outcome;
        // With rc_pass no rule is tried and the session just follows its route. The route still
        // begins with the entry that follow_route() removes, so a size of 1 means that no further
        // queue will take the session. If a send failed but another rule added a queue, the size
        // is 2 and the session moves on.
        if (!apply_rules(s, code == rc_processed, nodes, outcome)) {
            divert_by_flags(s, handed);
        } else if (outcome.network_failed && !outcome.delivered && s->next_queues.size() <= 1) {
            // Nothing else took it: deleting it would lose what the receiver never got.
            s->set_error_flag(seans_::EF_COPY);
            divert_by_flags(s, handed);
        } else {
            follow_route(s, handed);
        }
        return;
    }
    case rc_reject: {
        count_time(*s);
        const output_ptr& out = special_output(static_cast<std::size_t>(own_error_index));
        seans_keeper_::seans_keeper& a = archive_of(archive);
        handed = true;
        a.divert_or_keep(out, s, seans_keeper_::after_divert::release);
        return;
    }
    case rc_deferred:
        handed = true;
        put_multipart(s);
        return;
    case rc_delete: {
        count_time(*s);
        seans_keeper_::seans_keeper& a = archive_of(archive);
        handed = true;
        a.put_to_delete(s);
        return;
    }
    case rc_return:
        handed = true;
        before(s, true);
        return;
    case rc_release: {
        count_time(*s);
        seans_keeper_::seans_keeper& a = archive_of(archive);
        handed = true;
        a.release_subdir(s);
        return;
    }
    // Goes to the same directory as an unknown code, but without the warning.
    case rc_config_error:
        break;
    default:
        log(mt_warning, text("Неизвестный код возврата QRT: %1 сеанс %2")
                            .arg(QString::number(code), s->get_fsi_path()));
        break;
    }
    count_time(*s);
    const output_ptr& out = special_output(separator_index);
    seans_keeper_::seans_keeper& a = archive_of(archive);
    handed = true;
    a.divert_or_keep(out, s, seans_keeper_::after_divert::release);
}

// False when the FSI could not be reloaded; the session is then done with.
bool process_as_queue::reload(const seans_ptr& s, bool& handed) {
    // The flag spares a single load: it is cleared here, so the next pass reads the FSI again
    // unless the flag has been set anew.
    if (s->fsi_current || s->return_code == rc_release) {
        s->fsi_current = false;
        return true;
    }
    try {
        // Only a QString is handled here. Any other exception goes up to sort_guarded(), which
        // diverts the session by its flags.
        s->load();
        return true;
    } catch (const QString& t) {
        log(mt_warning, text("Ошибка при загрузке ФСИ. Объект: %1. Действие: проверка сеанса "
                             "после выхода обработчика. Описание: %2")
                            .arg(s->get_fsi_path(), t));
    }
    count_time(*s);
    seans_keeper_::seans_keeper& a = archive_of(archive);
    const pugi::xml_parse_status status = s->parse_result.status;
    // With the file gone the session goes to deletion rather than to an error directory.
    if (status == pugi::status_file_not_found) {
        handed = true;
        a.put_to_delete(s);
        return false;
    }
    // A parse status of ok means that the load failed for some reason other than parsing, so the
    // copy directory is chosen; a parse error selects the XML one.
    const output_ptr& out = special_output(status == pugi::status_ok ? copy_index : xml_index);
    handed = true;
    a.divert_or_keep(out, s, seans_keeper_::after_divert::remove);
    return false;
}

// False when an error occurred: a rule check failed or a directory refused the session.
bool process_as_queue::apply_rules(const seans_ptr& s, bool apply, pugi::xpath_node_set& nodes,
                                   rules_outcome& outcome) {
    // Rules act in list order until a match without continue_. If A has it set, B has not, and A,
    // B and C would all match, then A and B act and C is never checked.
    for (std::size_t i = 0; i < rules.size() && apply; ++i) {
        const queue_rule& rule = rules[i];
        const std::int32_t checked = check_rule(s, rule, nodes);
        if (checked == rule_not_matched) continue;
        if (checked != rule_matched) return false;
        switch (rule.output_type) {
        case output_process:
            // A rule without a target queue still counts as a match and can end the run.
            if (rule.target_queue) s->next_queues.push_back(rule.target_queue.get());
            break;
        case output_directory:
            if (!rule.keeper || rule.keeper->put(s, rule, nodes) != output_done) return false;
            outcome.delivered = true;
            break;
        case output_network:
            // Not sent: as if the rule had not matched.
            if (!rule.sender || rule.sender->send(s) != output_done) {
                // The continue also skips the statistics and the continue_ test, so a failed send
                // cannot keep later rules from being tried.
                outcome.network_failed = true;
                continue;
            }
            outcome.delivered = true;
            break;
        default:
            break;
        }
        // Guards against a statistics list shorter than the rule list.
        if (i < rule_stats.size()) ++rule_stats[i].count;
        if (!rule.continue_) apply = false;
    }
    return true;
}

void process_as_queue::follow_route(const seans_ptr& s, bool& handed) {
    // Takes this queue's own entry off the route. A route of this queue and B becomes B alone; a
    // route of this queue alone becomes empty, and the session is finished.
    if (!s->next_queues.empty()) s->next_queues.pop_front();
    if (s->next_queues.empty()) {
        count_time(*s);
        seans_keeper_::seans_keeper& a = archive_of(archive);
        handed = true;
        a.put_to_delete(s);
        return;
    }
    // Thrown while handed is still false, so sort_guarded() diverts the session.
    if (!s->next_queues.front()) throw text("следующая очередь не задана");
    handed = true;
    if (closing) {
        // Kept in the processed list with the shortened route; the close saves it.
        after(s);
        return;
    }
    // The module's collector still has it on its in-work list: it waits aside, and
    // the sessions behind it are sorted meanwhile.
    if (s->in_module) {
        park_for_handover(s);
        return;
    }
    hand_over(s);
}

// Needs a route whose front entry exists and is not null. follow_route() checks this, also for
// sessions that are parked first and come here later.
void process_as_queue::hand_over(const seans_ptr& s) {
    count_time(*s);
    seans_::queue_ptr next = s->next_queues.front();
    if (auto* queue = dynamic_cast<process_as_queue*>(next))
        queue->in_first2(s);
    else
        next->in_first(s);
}

void process_as_queue::park_for_handover(const seans_ptr& s) {
    // take_batch() has already taken the session off input_size, so it is added back while it
    // waits: 10 falls to 9 on the take, returns to 10 here and ends at 9 in hand_over_released().
    ++input_size;
    handover_waiting = true;
    handover_list.push_back(s);
}

void process_as_queue::hand_over_released() {
    // Cleared before the scan, so a flag raised while the scan runs is kept for the next one.
    handover_due = false;
    for (auto it = handover_list.begin(); it != handover_list.end() && !closing;) {
        if ((*it)->in_module) {
            ++it;
            continue;
        }
        // Moved out and erased before hand_over(), so the list holds no emptied entry if that call
        // throws. Sessions still in a module keep their place and can be overtaken by later ones.
        const seans_ptr s = std::move(*it);
        it = handover_list.erase(it);
        --input_size;
        hand_over(s);
    }
    handover_waiting = !handover_list.empty();
}

void process_as_queue::divert_by_flags(const seans_ptr& s, bool& handed) {
    count_time(*s);
    // The order of the tests matters: EF_SUBDIR wins over EF_COPY when both are set, and a session
    // with neither flag ends in the XML directory.
    const std::uint32_t flags = s->error_flags.load();
    const std::size_t index = (flags & seans_::EF_SUBDIR) ? force_dir_index
                              : (flags & seans_::EF_COPY) ? copy_index
                                                          : xml_index;
    const output_ptr& out = special_output(index);
    seans_keeper_::seans_keeper& a = archive_of(archive);
    handed = true;
    a.divert_or_keep(out, s, seans_keeper_::after_divert::release);
}

// Throws instead of returning an empty pointer, so callers can pass the result on without a test.
// They call it before setting handed.
const process_as_queue::output_ptr& process_as_queue::special_output(std::size_t index) const {
    if (index >= special_outputs.size() || !special_outputs[index])
        throw text("нет каталога ошибок с номером %1").arg(static_cast<qulonglong>(index));
    return special_outputs[index];
}

// ---- rule check ----------------------------------------------------------

const pugi::xpath_query& process_as_queue::rule_query(const std::string& expression) {
    // Queries are compiled once per expression text, and rules with the same text share one. The
    // map owns them through unique_ptr, so a returned reference stays valid when more are added.
    // If compiling throws, nothing is stored and check_rule() reports the rule as failed.
    auto found = rule_queries.find(expression);
    if (found != rule_queries.end()) return *found->second;
    auto query = std::make_unique<pugi::xpath_query>(expression.c_str());
    return *rule_queries.emplace(expression, std::move(query)).first->second;
}

void process_as_queue::mark_documents(seans_as_memory_::seans_as_memory& m,
                                      const pugi::xpath_node_set& nodes,
                                      const char* missing_text, const char* context_text) {
    // The caller has to make sure that docs holds at least doc_array_size entries; this size is
    // the only bound tested before docs is indexed.
    const std::size_t size = m.doc_array_size;
    for (std::size_t i = 0; i < nodes.size() && i < size; ++i) {
        // The expression has to select attributes: a selected element gives an empty attribute
        // here and the first warning. The value counts from 1. With a size of 3, the value 3 marks
        // docs[2], 0 gives the first warning and 4 the second.
        const pugi::xml_attribute attr = nodes[i].attribute();
        const unsigned int v = attr ? attr.as_uint() : 0;
        if (!attr || attr.value()[0] == '\0' || v == 0)
            log(mt_warning, text(missing_text));
        else if (v > size)
            log(mt_warning, text(context_text));
        else
            m.docs[v - 1].doc_flags |= doc_selected;
    }
}

std::int32_t process_as_queue::check_rule(const seans_ptr& s, const queue_rule& rule,
                                          pugi::xpath_node_set& nodes) {
    QString description;
    bool described = true;
    try {
        if (!s) throw QStringLiteral("s_");
        const std::shared_ptr<pugi::xml_document> doc = s->get_fsi_doc();
        if (!doc) throw QStringLiteral("fsi_doc");
        const std::string& expression = s->dialect ? rule.xpath_vorstin_8 : rule.xpath_8;
        nodes = doc->select_nodes(rule_query(expression));
        if (nodes.empty()) return rule_not_matched;
        // Marks are kept per document only for in-memory sessions; for other kinds the match alone
        // is the result.
        auto* m = s->kind == seans_::SK_MEMORY
                      ? dynamic_cast<seans_as_memory_::seans_as_memory*>(s.get())
                      : nullptr;
        if (!m) return rule_matched;
        if (m->docs.size() < m->doc_array_size) {
            log(mt_warning, text("Неверная структура сеанса. Объект: IN_MEMORY. Действие: "
                                 "проверка правила сортировки, контекст: 1"));
            return rule_matched;
        }
        // Marks left by the previous rule would otherwise add its documents to those of this one.
        for (auto& d : m->docs) d.doc_flags &= ~doc_selected;
        mark_documents(*m, nodes,
                       "Неверная структура ФСИ: не найден атрибут doc_id. Объект: IN_MEMORY. "
                       "Действие: проверка правила сортировки",
                       "Неверная структура сеанса. Объект: IN_MEMORY. Действие: проверка "
                       "правила сортировки, контекст: 2");
        if (!rule.addxpath_8.empty()) {
            // Kept in its own set so that nodes still holds the main match for the caller. The
            // rule has matched already, so this expression can only mark further documents;
            // finding none changes nothing.
            const pugi::xpath_node_set more = doc->select_nodes(rule_query(rule.addxpath_8));
            mark_documents(*m, more,
                           "Неверная структура ФСИ: не найден атрибут doc_id. Объект: "
                           "IN_MEMORY. Действие: проверка дополнительного правила сортировки",
                           "Неверная структура сеанса. Объект: IN_MEMORY. Действие: проверка "
                           "правила сортировки, контекст: 3");
        }
        return rule_matched;
    } catch (const QString& t) {
        description = t;
    } catch (const std::exception& e) {
        description = QString::fromUtf8(e.what());
    } catch (...) {
        described = false;
    }
    const QString object = s ? s->get_fsi_path() : QString();
    if (!described)
        log(mt_warning,
            text("Неизвестное исключение при проверке правила %1. Объект: %2").arg(rule.name, object));
    else
        log(mt_warning, text("Исключение при проверке правила %1. Объект: %2. Описание: %3")
                            .arg(rule.name, object, description));
    // The failure is recorded on the session itself; apply_rules() then returns false and
    // sort_one() diverts it.
    if (s) s->set_error_flag(seans_::EF_XML);
    return rule_failed;
}

}  // namespace process_as_queue_
