#pragma once
#include "core/seans_fwd.h"

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace seans_ {

enum seans_kind : std::int32_t { SK_FILE = 1, SK_MEMORY = 2 };
enum seans_state : std::int32_t { SS_WAITING = 1, SS_PROCESSED = 4 };

// Bits of seans::error_flags.
enum seans_error_flag : std::uint32_t { EF_COPY = 2, EF_SUBDIR = 8, EF_XML = 16 };

// Built-in XPath expressions; each exists in an IE and a VORSTIN form.
enum xpath_pair : int {
    XP_DOC_LIST = 0,      // document set, evaluated on the FSI
    XP_BODY_SIZE,         // relative to a document element
    XP_BODY_EXTERNAL,     // relative to a document element
    XP_BODY_FILENAME,     // relative to a document element
    XP_DOC_TYPE,          // relative to a document element
    XP_UIE,               // evaluated on the FSI
    XP_PRTY,              // evaluated on the FSI
    xpath_pair_count
};

// Source text of a pair in a dialect (false = IE, true = VORSTIN), UTF-8.
const char* xpath_text(xpath_pair pair, bool dialect);
// The compiled form, built once and shared by every session.
const pugi::xpath_query& xpath(xpath_pair pair, bool dialect);
// "/ie/pasp/svc": selects a node only in a VORSTIN FSI.
const pugi::xpath_query& dialect_probe();
// Whether doc is in the VORSTIN dialect.
bool is_vorstin(const pugi::xml_document& doc);

// The absolute folder of a file path and its last component, as QFileInfo's absolutePath
// and fileName give them; a clean absolute path is cut at its last "/" without QFileInfo.
QString folder_of(const QString& path);
QString file_name_of(const QString& path);

// One document of the FSI's document list, with its relative pairs read.
struct seans_document {
    pugi::xml_node element;  // owner of the selected id attribute
    QString id;
    QString size;
    QString external;
    QString type;
    QString file_name;
    bool has_file_name = false;
};

// A session: one FSI and the documents it lists, with its route and bookkeeping.
class seans {
public:
    virtual ~seans();
    seans(const seans&) = delete;
    seans& operator=(const seans&) = delete;

    // Parses the FSI; sets dialect and parse_result. Throws the message text (QString).
    virtual void load() = 0;
    virtual QString get_fsi_path() const;
    virtual void set_fsi_path(const QString& path) = 0;
    // Session directory of an in-memory session; nothing for file sessions.
    virtual void set_dir(const QString& dir);
    virtual std::int32_t get_handler_pid() const;

    std::shared_ptr<pugi::xml_document> get_fsi_doc() const { return fsi_doc; }
    void set_error_flag(std::uint32_t bits) { error_flags.fetch_or(bits); }

    // Document list in the session's dialect, in document order.
    std::vector<seans_document> documents() const;
    // The file names of the listed documents that name one (body/@filename, body/@fn).
    std::vector<QString> document_file_names() const;
    // Documents whose file names are present and safe relative paths; false with
    // the reason (a faulty FSI) otherwise.
    bool checked_documents(std::vector<seans_document>& out, QString& error) const;
    // Value of a pair evaluated on the whole FSI (XP_UIE, XP_PRTY); false when missing.
    bool value(xpath_pair pair, QString& out) const;
    // Value of a relative pair on a document element; false when missing.
    bool doc_value(const pugi::xml_node& element, xpath_pair pair, QString& out) const;

    std::shared_ptr<pugi::xml_document> fsi_doc;
    QString fsi_path;
    QByteArray dir;
    std::int32_t subdir = -1;
    QString prev_queue;
    std::list<queue_ptr> next_queues;
    std::int32_t return_code = 0;
    bool processed = false;
    bool external = false;
    bool fsi_current = false;
    std::int32_t kind = 0;
    bool dialect = false;
    std::int32_t command_len = 0;
    std::int32_t handler_pid = 0;
    pugi::xml_parse_result parse_result;
    std::atomic<std::uint32_t> error_flags{0};
    std::atomic<std::int32_t> state{SS_WAITING};
    std::atomic<std::int32_t> return_count{0};
    std::int32_t prty = 0;
    std::atomic<std::uint64_t> tick{0};
    std::atomic<bool> in_module{false};
    // Files written as copies of this session: synced, with their folders, before its
    // archive files are removed.
    std::vector<QByteArray> copy_files;
    // Kept in the archive for E_FirstQueue: written into Archiv.xml without a queue, so
    // that the next load diverts it there again.
    bool kept_without_queue = false;

protected:
    seans();
    // Parses the FSI file at fsi_path into fsi_doc, read in one piece; sets parse_result
    // (status_file_not_found when it is missing, status_io_error when it cannot be read).
    void load_fsi_file();
    seans(const QString& fsi_path, std::int32_t subdir, const QString& prev_queue,
          std::int32_t return_code, queue_ptr first_queue);

    // Sets dialect from the parsed document.
    void detect_dialect();
};

// What a producer fills to make a file session. Texts are UTF-8; a text longer
// than its limit is refused by set_texts, never cut.
struct seans_file_info {
    static constexpr std::size_t fsi_path_max = 259;
    static constexpr std::size_t prev_queue_max = 39;

    std::string fsi_path;
    std::string prev_queue;
    std::int32_t return_code = 0;
    queue_ptr queue = nullptr;
    bool processed = false;
    bool external = false;

    // Stores both texts; false with a message when one does not fit.
    bool set_texts(const QString& path, const QString& queue_name, QString& error);
};

}  // namespace seans_
