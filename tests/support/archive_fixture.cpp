#include "support/archive_fixture.h"

#include "core/error_dirs.h"
#include "io/output_seans_keeper.h"
#include "sessions/dir_keeper.h"
#include "support/taken_messages.h"

#include <utility>

archive_fixture_options passing_archive()
{
    archive_fixture_options o;
    o.error_seans_per_subdir = 1000;
    o.countseansarchivsubdir = 1000;
    o.dont_save_on_exit = true;
    return o;
}

archive_fixture::archive_fixture(archive_fixture_options o) : settings(o) {}

void archive_fixture::SetUp()
{
    ASSERT_TRUE(tmp.isValid());
    root = tmp.path() + QStringLiteral("/root");
    for (const char* name : process_as_queue_::fixed_error_dir_names) {
        output_seans_keeper_::output_seans_keeper_options o;
        o.path = error_dir(name);
        o.name = QString::fromUtf8(name);
        o.dir_text = o.name;
        o.subdir_count = settings.error_subdir_count;
        o.seans_per_subdir = settings.error_seans_per_subdir;
        outputs.push_back(
            std::make_shared<output_seans_keeper_::output_seans_keeper>(messages, std::move(o)));
    }
}

void archive_fixture::TearDown()
{
    keeper.reset();
    seans_keeper_::seans_keeper::publish_buf_list(nullptr);
    seans_keeper_::seans_keeper::publish_messages(nullptr);
}

QString archive_fixture::error_dir(const char* name) const
{
    return tmp.path() + QStringLiteral("/errors/") + QString::fromUtf8(name) + QLatin1Char('/');
}

QString archive_fixture::slot_folder(const QString& rootdir, int n)
{
    return rootdir + QStringLiteral("/Archiv/") + dir_keeper_::dir_keeper::slot_name(n) +
           QLatin1Char('/');
}

seans_keeper_::seans_keeper_options archive_fixture::keeper_options(
    seans_keeper_::queue_directory queues, const QString& rootdir)
{
    seans_keeper_::seans_keeper_options o;
    o.queues = std::move(queues);
    o.rootdir = rootdir;
    o.countseansarchivsubdir = settings.countseansarchivsubdir;
    o.special_outputs = outputs;
    o.stopping = &stopping;
    o.dont_save_on_exit = settings.dont_save_on_exit;
    return o;
}

std::vector<QString> archive_fixture::texts()
{
    std::vector<QString> out;
    for (const taken_messages::message& m : taken_messages::take_all(messages))
        out.push_back(m.second);
    return out;
}

bool archive_fixture::logged(const std::vector<QString>& all, const char* fragment)
{
    for (const QString& t : all)
        if (t.contains(QString::fromUtf8(fragment)))
            return true;
    return false;
}
