/*
 * Sorts the files of a folder tree into sessions, unreadable FSIs with the files that go with
 * them, and loose files. The tree is first walked into a listing, then every candidate is parsed,
 * and the sorting comes last, because a candidate may prove to be a document of another. The sets
 * of listed and claimed names carry the result of one step to the next, and a later step passes
 * over the names in them, so the order of the steps matters.
 */
#include "sessions/slot_contents.h"

#include "sessions/name_validator.h"
#include "sessions/seans_as_file.h"

#include <QFile>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace slot_contents_ {

namespace fs = std::filesystem;

namespace {

struct listing {
    std::vector<QString> top_files;  // names in the folder itself, sorted
    std::set<QString> candidates;    // those that may be FSIs
    std::set<QString> all_files;     // every file, relative to the folder
    std::set<QString> links;         // those of all_files that are links
};

QString decoded(const fs::path& p)
{
    return QFile::decodeName(QByteArray::fromStdString(p.string()));
}

bool is_file(const fs::file_status& st)
{
    return fs::is_regular_file(st) || fs::is_symlink(st);
}

// Every file below dir, links not followed; names relative to the folder.
void list_below(const fs::path& dir, const QString& prefix, listing& out)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An error ends the walk of this folder without a throw: what was found so far is kept, and a
    // folder that cannot be opened adds nothing.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code st_ec;
        // This is the status of the link itself, so a link to a folder is listed as a file and not
        // entered.
        const fs::file_status st = it->symlink_status(st_ec);
        if (st_ec)
            continue;
        const QString name = prefix + decoded(it->path().filename());
        if (fs::is_directory(st)) {
            list_below(it->path(), name + QLatin1Char('/'), out);
            continue;
        }
        if (!is_file(st))
            continue;
        out.all_files.insert(name);
        if (fs::is_symlink(st))
            out.links.insert(name);
        // Files in subfolders can be documents or loose, but neither an FSI nor a companion of an
        // unreadable one.
        if (!prefix.isEmpty())
            continue;
        out.top_files.push_back(name);
        if (fs::is_regular_file(st) && name.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive))
            out.candidates.insert(name);
    }
}

QString stem_of(const QString& name)
{
    // "a.1.xml" gives "a"; ".xml" gives an empty stem, with which read() claims no files.
    return name.section(QLatin1Char('.'), 0, 0);
}

}  // namespace

slot_contents slot_contents::read(const QString& folder)
{
    QString base = folder;
    while (base.size() > 1 && base.endsWith(QLatin1Char('/')))
        base.chop(1);
    listing found;
    list_below(fs::path(QFile::encodeName(base).toStdString()), QString(), found);
    std::sort(found.top_files.begin(), found.top_files.end());

    // Every candidate is parsed first: what one FSI lists is no FSI of its own.
    std::map<QString, std::vector<QString>> parsed;
    std::map<QString, QString> failed;
    std::set<QString> listed;
    for (const QString& name : found.candidates) {
        try {
            seans_as_file_::seans_as_file s(base + QLatin1Char('/') + name, -1, QString(), nullptr);
            std::vector<QString>& docs = parsed[name];
            for (const seans_::seans_document& d : s.documents()) {
                if (d.has_file_name && name_validator_::is_safe_relative_path(d.file_name)) {
                    docs.push_back(d.file_name);
                    listed.insert(d.file_name);
                }
            }
        } catch (const QString& text) {
            failed[name] = text;
        } catch (const std::exception& e) {
            failed[name] = QString::fromLocal8Bit(e.what());
        }
    }

    slot_contents out;
    // If a.xml lists b.xml and both parse, b.xml is a document and a.xml the one session.
    for (const auto& p : parsed) {
        if (!listed.count(p.first))
            out.sessions.push_back({p.first, p.second});
    }
    std::set<QString> claimed;
    for (const auto& f : failed) {
        if (listed.count(f.first))
            continue;
        unreadable_fsi u{f.first, f.second, {}};
        const QString stem = stem_of(f.first);
        for (const QString& name : found.top_files) {
            // A file goes to the first unreadable FSI that matches, in name order: if a.1.xml and
            // a.2.xml both fail beside a.pdf, all have the stem "a", a.1.xml gets a.pdf and
            // a.2.xml gets nothing. Neither FSI claims the other, as both are candidates.
            if (stem.isEmpty() || name == f.first || found.candidates.count(name) ||
                listed.count(name) || claimed.count(name) || stem_of(name) != stem)
                continue;
            u.files.push_back(name);
            claimed.insert(name);
        }
        out.unreadable.push_back(std::move(u));
    }
    for (const QString& name : found.all_files) {
        const bool fsi = found.candidates.count(name) && !listed.count(name);
        if (fsi || listed.count(name) || claimed.count(name))
            continue;
        ++out.loose;
        if (!found.links.count(name))
            out.loose_files.push_back(name);
    }
    return out;
}

}  // namespace slot_contents_
