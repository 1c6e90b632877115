// Resident memory of one typed put of a deeply nested FSI: the output keeper re-saves
// the FSI, which must stay about the size of the FSI itself whatever the depth.
//
//   bench_deep_fsi [--dir DIR] [--depths 20000,100000]
//   prints per depth: fsi bytes, saved bytes, growth of the peak resident set in kB
#include "core/queue_rule.h"
#include "io/output_seans_keeper.h"
#include "sessions/seans_as_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A status figure of this process in kB ("VmHWM", "VmRSS"); 0 when unreadable.
long status_kb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

// Lets the peak resident set start again from the current one.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::vector<int> parse_depths(const char* text)
{
    std::vector<int> depths;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (const int d = std::atoi(item.c_str()); d > 0)
            depths.push_back(d);
    return depths;
}

bool write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString base;
    std::vector<int> depths{20000, 100000};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0)
            base = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::strcmp(argv[i], "--depths") == 0)
            depths = parse_depths(argv[i + 1]);
    }
    QTemporaryDir tmp(base.isEmpty() ? QDir::tempPath() + "/bench-deep-XXXXXX"
                                     : base + "/bench-deep-XXXXXX");
    if (!tmp.isValid()) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    auto messages = std::make_shared<message_keeper_::message_keeper>();
    process_as_queue_::queue_rule_options r;
    r.name = QStringLiteral("all");
    r.xpath = r.xpath_vorstin = QStringLiteral("/IE/content_IE/document/@doc_id");
    r.output_type = 1;
    r.type = true;
    r.directory = QStringLiteral("out");
    const process_as_queue_::queue_rule rule(std::move(r));

    std::printf("%10s %14s %14s %20s\n", "depth", "fsi bytes", "saved bytes", "peak RSS growth kB");
    for (const int depth : depths) {
        const QString src = tmp.path() + "/src" + QString::number(depth) + "/";
        const QString out = tmp.path() + "/out" + QString::number(depth) + "/";
        QDir().mkpath(src);
        QByteArray fsi = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><IE uie=\"deep\"><content_IE>"
                         "<document doc_id=\"1\"><body size=\"4\" external=\"1\" filename=\"d.tif\"/>"
                         "<char_set><char_group name=\"info\"><char name=\"type\" value=\"pdf\"/>"
                         "</char_group></char_set></document></content_IE>";
        fsi.reserve(fsi.size() + depth * 7 + 16);
        for (int i = 0; i < depth; ++i)
            fsi += "<n>";
        for (int i = 0; i < depth; ++i)
            fsi += "</n>";
        fsi += "</IE>";
        if (!write(src + "deep.xml", fsi) || !write(src + "d.tif", "data")) {
            std::fprintf(stderr, "cannot write the session\n");
            return 1;
        }
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = out;
        o.name = o.dir_text = QStringLiteral("out");
        o.type = true;
        auto keeper = std::make_shared<output_seans_keeper_::output_seans_keeper>(messages, o);

        reset_peak();
        const long before = status_kb("VmHWM");
        auto s = std::make_shared<seans_as_file_::seans_as_file>(src + "deep.xml", -1, QString(),
                                                                nullptr);
        pugi::xpath_node_set nodes = s->get_fsi_doc()->select_nodes(rule.xpath_8.c_str());
        const int result = keeper->put(s, rule, nodes);
        const long after = status_kb("VmHWM");
        const qint64 saved = QFile(out + "deep.fsi.xml").size();
        std::printf("%10d %14lld %14lld %20ld%s\n", depth, static_cast<long long>(fsi.size()),
                    static_cast<long long>(saved), after - before,
                    result == 0 ? "" : "  (put failed)");
    }
    return 0;
}
