// A stop requested while the pipeline's archive resumes the sessions of the previous run:
// the construction ends, and every session is listed in Archiv.xml at a place it lies.
#include "app/settings_keeper.h"
#include "pipeline/conveer.h"
#include "core/conveer_stop_except.h"
#include "support/conservation.h"
#include "support/netns.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace {

const char* const error_names[] = {"E_Integrity", "E_Copy", "E_MaxPut", "E_ForceDir",
                                   "E_XML", "E_Separator", "E_FirstQueue", "remote"};

void write_file(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(content);
}

void write_session(const QString& folder, const QString& name)
{
    write_file(folder + name + QStringLiteral(".bin"), "12345");
    write_file(folder + name + QStringLiteral(".xml"),
               QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><IE uie=\"%1\"><content_IE>"
                              "<document doc_id=\"1\"><body size=\"5\" external=\"1\" "
                              "filename=\"%1.bin\"/></document></content_IE></IE>")
                   .arg(name)
                   .toUtf8());
}

QByteArray config(const QString& root)
{
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<INI rootdir=\"%1/data\" logdir=\"%1/log\" programsdir=\"%1/programs\" "
               "tempprogramsdir=\"\"><COMMON integrity=\"1\" hasoutputsubdir=\"1\" "
               "countseansoutputsubdir=\"1000\" archive_count=\"0\" countseansarchivsubdir=\"300\" "
               "dont_save_on_exit=\"0\" close_processes_on_start=\"0\" "
               "close_another_manager_on_start=\"0\"/><WORK keepaliveport=\"0\"/>"
               "<INPUTS/><PROCESSES><PROCESS name=\"remote\" imageindex=\"1\" is_remote=\"1\" "
               "parameters=\"\"/></PROCESSES></INI>")
        .arg(root)
        .toUtf8();
}

TEST(conveer_stop, a_stop_while_the_archive_resumes_sessions_loses_none)
{
    // Nothing here should listen, but a pipeline that got further must not take real ports.
    std::string reason;
    ASSERT_TRUE(netns::enter_private_network(&reason)) << reason;
    int argc = 1;
    char name[] = "unit_conveer_stop";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString root = tmp.path();
    const QString data = root + QStringLiteral("/data");
    write_session(data + QStringLiteral("/Archiv/00003/"), QStringLiteral("s1"));
    write_session(data + QStringLiteral("/Archiv/00003/"), QStringLiteral("s2"));
    write_session(data + QStringLiteral("/Archiv/00005/"), QStringLiteral("s3"));
    write_file(data + QStringLiteral("/Archiv.xml"),
               "<?xml version=\"1.0\"?><Archiv>"
               "<SubArchiv NickName=\"00003\">"
               "<FSIObject fsiname=\"s1.xml\" prty=\"0\" prev_queue=\"\"><next_queue name=\"remote\"/></FSIObject>"
               "<FSIObject fsiname=\"s2.xml\" prty=\"0\" prev_queue=\"\"><next_queue name=\"remote\"/></FSIObject>"
               "</SubArchiv><SubArchiv NickName=\"00005\">"
               "<FSIObject fsiname=\"s3.xml\" prty=\"0\" prev_queue=\"\"><next_queue name=\"remote\"/></FSIObject>"
               "</SubArchiv></Archiv>");
    const QString cfg = root + QStringLiteral("/manager_cfg.xml");
    write_file(cfg, config(root));

    auto messages = std::make_shared<message_keeper_::message_keeper>();
    std::shared_ptr<settings_keeper_::settings_keeper> settings;
    try {
        settings = std::make_shared<settings_keeper_::settings_keeper>(
            messages, cfg, QStringLiteral(TEST_FIXTURES_DIR "/shell"));
    } catch (const QString& text) {
        FAIL() << text.toStdString();
    }
    std::atomic<bool> stopping{false};
    // The load processes events between slots: the stop comes once the first slot's
    // sessions have been moved out of it and handed to their queue.
    QTimer stop_timer;
    QObject::connect(&stop_timer, &QTimer::timeout, [&] {
        if (!QFileInfo::exists(data + QStringLiteral("/Archiv/00003/s2.xml")))
            stopping = true;
    });
    stop_timer.start(0);

    EXPECT_THROW(conveer_::conveer(messages, settings, &stopping, false, cfg),
                 seans_keeper_::conveer_stop_except);
    ASSERT_TRUE(stopping.load()) << "the stop came too late";
    // The second slot was not reached: its entry stays where Archiv.xml had it.
    EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/Archiv/00005/s3.xml")));

    // Every session is listed once, at a path where its FSI lies.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(QFile::encodeName(data + QStringLiteral("/Archiv.xml")).constData()));
    std::map<std::string, int> listed;
    for (const pugi::xml_node& sub : doc.child("Archiv").children("SubArchiv"))
        for (const pugi::xml_node& e : sub.children("FSIObject")) {
            const QString fsi = data + QStringLiteral("/Archiv/") +
                                QString::fromUtf8(sub.attribute("NickName").value()) +
                                QLatin1Char('/') + QString::fromUtf8(e.attribute("fsiname").value());
            EXPECT_TRUE(QFileInfo::exists(fsi)) << fsi.toStdString();
            EXPECT_STREQ(e.child("next_queue").attribute("name").value(), "remote");
            ++listed[e.attribute("fsiname").value()];
        }
    EXPECT_EQ(listed, (std::map<std::string, int>{{"s1.xml", 1}, {"s2.xml", 1}, {"s3.xml", 1}}));

    conservation::places where{{conservation::archive_place, (data + QStringLiteral("/Archiv")).toStdString()}};
    for (const char* e : error_names)
        where.push_back({e, (data + QLatin1Char('/') + QString::fromUtf8(e)).toStdString()});
    const auto faults = conservation::check(conservation::take_census(where), {"s1", "s2", "s3"}, {},
                                            {}, data.toStdString());
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);
}

}  // namespace
