// A run that ends without its regular stop leaves sessions in the archive slots that
// Archiv.xml does not list; the next start moves them into the error directories
// before anything else uses the slots. A regular end moves nothing.
#include "sessions/seans_keeper.h"

#include "sessions/seans_as_file.h"
#include "support/archive_fixture.h"
#include "support/conservation.h"
#include "support/file_faults.h"
#include "support/session_files.h"
#include "support/stand_in_queue.h"
#include "support/taken_messages.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using seans_keeper_::seans_keeper;
using session_files::write_file;

namespace {

// An IE FSI with one external document.
QByteArray fsi_of(const QString& doc)
{
    return session_files::ie_fsi({{doc, 5}});
}

QByteArray archiv_xml_listing(const char* nick, const char* fsiname)
{
    return QStringLiteral("<?xml version=\"1.0\"?><Archiv><SubArchiv NickName=\"%1\"><FSIObject "
                          "fsiname=\"%2\" prty=\"0\" prev_queue=\"\"><next_queue name=\"A\"/>"
                          "</FSIObject></SubArchiv></Archiv>")
        .arg(QString::fromUtf8(nick), QString::fromUtf8(fsiname))
        .toUtf8();
}

class archive_recovery : public archive_fixture {
protected:
    archive_recovery() : archive_fixture(numbered_error_dirs()) {}
    static archive_fixture_options numbered_error_dirs()
    {
        archive_fixture_options o;
        o.error_subdir_count = 65536;
        return o;
    }

    QString mark() const { return root + QLatin1Char('/') + QLatin1String(seans_keeper::running_mark_name); }
    void end_uncleanly() const { write_file(mark(), "pid=1\n"); }

    // A session of FSI and one document in slot n; doc defaults to <base>.bin.
    void session_in_slot(int n, const QString& base, const QString& doc = QString())
    {
        const QString d = doc.isEmpty() ? base + QStringLiteral(".bin") : doc;
        write_file(slot(n) + base + QStringLiteral(".xml"), fsi_of(d));
        write_file(slot(n) + d, "fffff");
    }

    void make_keeper() { start_keeper({a.entry()}, root); }

    std::vector<taken_messages::message> typed_texts() { return taken_messages::take_all(messages); }
    static int count_of(const std::vector<taken_messages::message>& log, std::int32_t type,
                        const char* fragment)
    {
        int n = 0;
        for (const auto& m : log)
            n += m.first == type && m.second.contains(QString::fromUtf8(fragment)) ? 1 : 0;
        return n;
    }

    // Files below an error directory, by name, each in the slot folder it lies in.
    std::map<QString, QString> placed_in(const char* name) const
    {
        std::map<QString, QString> out;
        for (const QString& f : session_files::file_names_under(error_dir(name))) {
            const int slash = f.indexOf(QLatin1Char('/'));
            out[f.mid(slash + 1)] = f.left(slash);
        }
        return out;
    }

    stand_in_queue a{QStringLiteral("A")};
};

// The killed run had resumed "gone" from slot 7 into slot 0 before its end, so the older
// Archiv.xml lists it where it no longer lies.
TEST_F(archive_recovery, a_start_after_an_unclean_end_moves_what_archiv_xml_does_not_list)
{
    session_in_slot(3, QStringLiteral("listed"));
    session_in_slot(3, QStringLiteral("lost1"));
    session_in_slot(3, QStringLiteral("lost2"), QStringLiteral("d/lost2.bin"));
    session_in_slot(7, QStringLiteral("lost3"));
    session_in_slot(0, QStringLiteral("gone"));
    write_file(slot(3) + QStringLiteral("broken.xml"), "<IE uie=");
    write_file(slot(3) + QStringLiteral("broken.bin"), "b");
    write_file(slot(3) + QStringLiteral("broken.2.bin"), "b2");
    write_file(slot(3) + QStringLiteral("loose.bin"), "l");
    write_file(root + QStringLiteral("/Archiv.xml"),
               "<?xml version=\"1.0\"?><Archiv><SubArchiv NickName=\"00003\"><FSIObject "
               "fsiname=\"listed.xml\" prty=\"0\" prev_queue=\"\"><next_queue name=\"A\"/></FSIObject>"
               "</SubArchiv><SubArchiv NickName=\"00007\"><FSIObject fsiname=\"gone.xml\" prty=\"0\" "
               "prev_queue=\"\"><next_queue name=\"A\"/></FSIObject></SubArchiv></Archiv>");
    end_uncleanly();

    make_keeper();
    const auto log = typed_texts();

    // The listed session is resumed as before.
    ASSERT_EQ(a.taken().size(), 1u);
    EXPECT_EQ(a.taken()[0]->get_fsi_path(), slot(0) + QStringLiteral("listed.xml"));
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Archiv.xml")));

    // Every other session lies in E_FirstQueue with its documents beside its FSI.
    const std::map<QString, QString> first = placed_in("E_FirstQueue");
    const std::vector<std::pair<const char*, const char*>> moved = {
        {"lost1.xml", "lost1.bin"}, {"lost2.xml", "d/lost2.bin"}, {"lost3.xml", "lost3.bin"},
        {"gone.xml", "gone.bin"}};
    EXPECT_EQ(first.size(), 2 * moved.size());
    for (const auto& m : moved) {
        SCOPED_TRACE(m.first);
        ASSERT_EQ(first.count(QString::fromUtf8(m.first)), 1u);
        EXPECT_EQ(first.at(QString::fromUtf8(m.first)), first.at(QString::fromUtf8(m.second)));
    }
    // The FSI that does not parse goes to E_XML with the files of its name.
    const std::map<QString, QString> xml = placed_in("E_XML");
    ASSERT_EQ(xml.size(), 3u);
    EXPECT_EQ(xml.at(QStringLiteral("broken.bin")), xml.at(QStringLiteral("broken.xml")));
    EXPECT_EQ(xml.at(QStringLiteral("broken.2.bin")), xml.at(QStringLiteral("broken.xml")));
    // What no FSI lists goes to E_Integrity instead of the collector.
    EXPECT_EQ(placed_in("E_Integrity").count(QStringLiteral("loose.bin")), 1u);
    EXPECT_EQ(session_files::file_names_under(slot(3)), std::set<QString>{});

    EXPECT_EQ(count_of(log, mt_warning, "Предыдущая работа не была завершена штатно"), 1);
    EXPECT_EQ(count_of(log, mt_warning,
                       "в E_FirstQueue сеансов: 4, в E_XML ФСИ, которые не удалось разобрать: 1; "
                       "не удалось переместить: 0; будет продолжена обработка записанных в "
                       "Archiv.xml: 1; файлов вне сеансов перемещено в E_Integrity: 1"),
              1);
    EXPECT_EQ(count_of(log, mt_information, "Подкаталог архива 00000: перемещено в E_FirstQueue "
                                            "сеансов: 1, в E_XML ФСИ: 0; не удалось переместить: 0; "
                                            "записано в Archiv.xml: 0"),
              1);
    EXPECT_EQ(count_of(log, mt_information, "Подкаталог архива 00003: перемещено в E_FirstQueue "
                                            "сеансов: 2, в E_XML ФСИ: 1; не удалось переместить: 0; "
                                            "записано в Archiv.xml: 1"),
              1);
    EXPECT_EQ(count_of(log, mt_information, "Подкаталог архива 00007: перемещено в E_FirstQueue "
                                            "сеансов: 1"),
              1);
    EXPECT_EQ(count_of(log, mt_information, "Подкаталог архива "), 3);

    // Each session once: the resumed one in the archive, the rest in the error directories.
    const conservation::census found = conservation::take_census(
        {{conservation::archive_place, (root + QStringLiteral("/Archiv")).toStdString()},
         {"E_FirstQueue", error_dir("E_FirstQueue").toStdString()},
         {"E_XML", error_dir("E_XML").toStdString()}});
    const auto faults = conservation::check(
        found, {"listed", "lost1", "lost2", "lost3", "gone", "broken"}, {}, {"listed"},
        root.toStdString());
    EXPECT_TRUE(faults.empty()) << conservation::describe(faults);

    EXPECT_TRUE(QFileInfo::exists(mark()));
    keeper->stop();
    EXPECT_FALSE(QFileInfo::exists(mark()));
}

// Killed between moving a session's documents into a slot and moving its FSI: the next
// start puts the documents into E_Integrity, and the integrity check of the FSI, still in
// the input directory, sends it beside them. Nothing is left for the collector.
TEST_F(archive_recovery, documents_whose_fsi_a_kill_left_behind_meet_it_in_e_integrity)
{
    const QString in = tmp.path() + QStringLiteral("/in/");
    write_file(in + QStringLiteral("cut.xml"), fsi_of(QStringLiteral("d/cut.bin")));
    write_file(slot(0) + QStringLiteral("d/cut.bin"), "fffff");
    end_uncleanly();

    make_keeper();
    EXPECT_EQ(count_of(typed_texts(), mt_warning, "файлов вне сеансов перемещено в E_Integrity: 1"), 1);
    EXPECT_FALSE(keeper->add_seans_sync(in + QStringLiteral("cut.xml"), QString(), &a));
    EXPECT_TRUE(a.taken().empty());

    const std::map<QString, QString> integrity = placed_in("E_Integrity");
    EXPECT_EQ(integrity.size(), 2u);
    ASSERT_EQ(integrity.count(QStringLiteral("cut.xml")), 1u);
    EXPECT_EQ(integrity.at(QStringLiteral("d/cut.bin")), integrity.at(QStringLiteral("cut.xml")));
    EXPECT_EQ(session_files::read_all(error_dir("E_Integrity") + integrity.at(QStringLiteral("cut.xml")) +
                                      QStringLiteral("/d/cut.bin")),
              "fffff");
    EXPECT_TRUE(session_files::file_names_under(root + QStringLiteral("/Archiv")).empty());
    EXPECT_TRUE(session_files::file_names_under(in).empty());
    keeper->stop();
}

TEST_F(archive_recovery, a_regular_end_moves_nothing_and_the_mark_lives_while_the_archive_runs)
{
    session_in_slot(3, QStringLiteral("listed"));
    session_in_slot(3, QStringLiteral("done"));  // finished, its deletion cut short by the stop
    write_file(root + QStringLiteral("/Archiv.xml"), archiv_xml_listing("00003", "listed.xml"));

    make_keeper();
    EXPECT_TRUE(QFileInfo::exists(mark()));
    EXPECT_EQ(count_of(typed_texts(), mt_warning, "не была завершена штатно"), 0);
    ASSERT_EQ(a.taken().size(), 1u);
    EXPECT_EQ(session_files::file_names_under(slot(3)),
              (std::set<QString>{QStringLiteral("done.xml"), QStringLiteral("done.bin")}));
    EXPECT_TRUE(session_files::file_names_under(tmp.path() + QStringLiteral("/errors")).empty());

    // The queue gives the session back: written into Archiv.xml, then the mark goes.
    keeper->put_unprocessed(a.taken()[0]);
    keeper->stop();
    EXPECT_EQ(conservation::archiv_xml_sessions(root.toStdString()), (std::set<std::string>{"listed"}));
    EXPECT_FALSE(QFileInfo::exists(mark()));
    keeper.reset();

    // The next start resumes it, again without moving anything.
    make_keeper();
    EXPECT_EQ(count_of(typed_texts(), mt_warning, "не была завершена штатно"), 0);
    EXPECT_EQ(a.taken().size(), 2u);
    EXPECT_TRUE(session_files::file_names_under(tmp.path() + QStringLiteral("/errors")).empty());
}

// Archiv.xml cannot be written: the mark stays, and the next start finds the sessions
// the stop meant to list.
TEST_F(archive_recovery, a_stop_that_cannot_write_archiv_xml_keeps_the_mark)
{
    make_keeper();
    session_in_slot(0, QStringLiteral("waiting"));
    keeper->put_unprocessed(std::make_shared<seans_as_file_::seans_as_file>(
        slot(0) + QStringLiteral("waiting.xml"), 0, QString(), &a));
    {
        scoped_file_faults faults{{platform::file_op::write, "Archiv.xml.tmp", 1, EIO, 1}};
        keeper->stop();
        EXPECT_EQ(faults.failed(), 1);
    }
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Archiv.xml")));
    EXPECT_TRUE(QFileInfo::exists(mark()));
    keeper.reset();

    make_keeper();
    EXPECT_EQ(count_of(typed_texts(), mt_warning, "в E_FirstQueue сеансов: 1,"), 1);
    const std::map<QString, QString> first = placed_in("E_FirstQueue");
    EXPECT_EQ(first.count(QStringLiteral("waiting.xml")), 1u);
    EXPECT_EQ(first.count(QStringLiteral("waiting.bin")), 1u);
}

TEST_F(archive_recovery, a_recovery_cut_short_by_a_stop_is_finished_at_the_next_start)
{
    session_in_slot(2, QStringLiteral("s"));
    end_uncleanly();
    stopping = true;
    make_keeper();
    EXPECT_EQ(count_of(typed_texts(), mt_warning, "прервано остановкой"), 1);
    keeper->stop();
    EXPECT_TRUE(QFileInfo::exists(mark()));
    EXPECT_TRUE(QFileInfo::exists(slot(2) + QStringLiteral("s.xml")));
    keeper.reset();

    stopping = false;
    make_keeper();
    EXPECT_EQ(placed_in("E_FirstQueue").count(QStringLiteral("s.xml")), 1u);
    keeper->stop();
    EXPECT_FALSE(QFileInfo::exists(mark()));
}

TEST_F(archive_recovery, a_mark_that_cannot_be_written_is_reported)
{
    scoped_file_faults faults{{platform::file_op::write, ".Archiv.running.tmp", 1, EIO, 1}};
    make_keeper();
    EXPECT_EQ(faults.failed(), 1);
    EXPECT_EQ(count_of(typed_texts(), mt_error, "Ошибка записи признака работы архива"), 1);
    EXPECT_FALSE(QFileInfo::exists(mark()));
}

}  // namespace
