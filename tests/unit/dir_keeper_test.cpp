#include "sessions/dir_keeper.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include <unistd.h>

using dir_keeper_::dir_keeper;

namespace {

struct logged {
    std::int32_t type;
    QString text;
};

// A fresh directory, a message keeper and a hand-driven clock.
class DirKeeperTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    message_keeper_::message_keeper_ptr messages = std::make_shared<message_keeper_::message_keeper>();
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1000);

    dir_keeper::clock_fn clock()
    {
        auto n = now;
        return [n] { return n->load(); };
    }
    QString dir(const QString& name = "keep") const { return tmp.path() + "/" + name; }
    std::unique_ptr<dir_keeper> make(bool archive, std::uint32_t count, std::int32_t per,
                                     const QString& path = QString(), bool replace = false, bool clear = false)
    {
        dir_keeper_::dir_keeper_options o;
        o.path = path.isEmpty() ? dir() : path;
        o.archive_mode = archive;
        o.subdir_count = count;
        o.seans_per_subdir = per;
        o.replace_symbols = replace;
        o.clear_at_start = clear;
        o.clock = clock();
        return std::make_unique<dir_keeper>(messages, std::move(o));
    }
    std::vector<logged> drain()
    {
        std::vector<logged> out;
        std::int32_t source = 0, type = 0;
        QStringList lines;
        while (messages->take(source, type, lines))
            out.push_back({type, lines.join("\n")});
        return out;
    }
    // The messages of one type that contain the fragment.
    static int count_of(const std::vector<logged>& log, std::int32_t type, const QString& fragment)
    {
        int n = 0;
        for (const auto& m : log)
            n += (m.type == type && m.text.contains(fragment)) ? 1 : 0;
        return n;
    }
    static void write_file(const QString& path, const QByteArray& data = "x")
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(data);
    }
};

TEST_F(DirKeeperTest, ClampsTable)
{
    struct row {
        std::uint32_t count;
        std::int32_t per;
        bool flat;
        std::uint32_t want_count;
        std::int32_t want_per;
    };
    const row rows[] = {
        {0, 100, true, dir_keeper::flat_subdir_count, 100},
        {1, 100, false, 10, 100},
        {5, 3, false, 10, 10},
        {9, -7, false, 10, 10},
        {10, 10, false, 10, 10},
        {11, 9999, false, 11, 9999},
        {65536, 20000, false, 65536, 9999},
        {70000, 5000, false, 65536, 5000},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.count);
        dir_keeper_::dir_keeper_options o;
        o.path = dir(QString::number(i++));
        o.archive_mode = true;
        o.subdir_count = r.count;
        o.seans_per_subdir = r.per;
        o.clock = clock();
        dir_keeper k(messages, std::move(o));
        EXPECT_EQ(k.is_flat(), r.flat);
        EXPECT_EQ(k.get_subdir_count(), r.want_count);
        EXPECT_EQ(k.get_seans_per_subdir(), r.want_per);
        EXPECT_EQ(k.get_records().size(), r.flat ? 0u : 1u);
    }
}

TEST_F(DirKeeperTest, FlatKeeperGivesTheDirectoryItself)
{
    auto k = make(false, 0, 10, dir("flat") + "/");
    EXPECT_EQ(k->get_path(), dir("flat"));
    for (int i = 0; i < 20; ++i) {
        QString slot = "old";
        EXPECT_EQ(k->reserve(slot), dir_keeper::flat_slot);
        EXPECT_EQ(slot, dir("flat") + "/");
    }
    k->release(dir_keeper::flat_slot);
    k->release(0);
    EXPECT_TRUE(QFileInfo(dir("flat")).isDir());
    EXPECT_TRUE(QDir(dir("flat")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(DirKeeperTest, RotatesAtCapacityInBothModes)
{
    for (const bool archive : {true, false}) {
        SCOPED_TRACE(archive);
        const QString path = dir(archive ? "a" : "o");
        auto k = make(archive, 65536, 10, path);
        EXPECT_TRUE(QFileInfo(path + "/00000").isDir());
        QString slot;
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(k->reserve(slot), 0);
            EXPECT_EQ(slot, path + "/00000/");
        }
        EXPECT_EQ(k->reserve(slot), 1);
        EXPECT_EQ(slot, path + "/00001/");
        EXPECT_TRUE(QFileInfo(path + "/00001").isDir());
        const auto records = k->get_records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].used, archive ? 10 : 0);  // an output slot counts only while current
        EXPECT_EQ(records[1].used, 1);
    }
}

TEST_F(DirKeeperTest, RotatesSixtySecondsAfterTheSlotBecameCurrent)
{
    struct row {
        bool archive;
        std::uint64_t after;
        std::int32_t want;
    };
    const row rows[] = {
        {true, 0, 0}, {true, 60000, 0}, {true, 60001, 1}, {false, 60000, 0}, {false, 60001, 1}, {false, 500000, 1},
    };
    int i = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.archive << " " << r.after);
        now->store(1000);
        auto k = make(r.archive, 100, 100, dir(QString::number(i++)));
        QString slot;
        ASSERT_EQ(k->reserve(slot), 0);  // the slot has room for 99 more
        now->store(1000 + r.after);
        EXPECT_EQ(k->reserve(slot), r.want);
    }
}

TEST_F(DirKeeperTest, ArchiveSlotStillFullAtItsTurnDoublesItsCapacity)
{
    auto k = make(true, 10, 10);
    QString slot;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(k->reserve(slot), i / 10);
    drain();
    for (int i = 0; i < 10; ++i)
        k->release(1);  // slot 1 is empty again when its turn comes

    EXPECT_EQ(k->reserve(slot), 0);
    EXPECT_EQ(slot, dir() + "/00000/");
    auto records = k->get_records();
    EXPECT_EQ(records[0].capacity, 20);
    EXPECT_EQ(records[0].used, 11);
    EXPECT_EQ(count_of(drain(), mt_error, QString::fromUtf8("Переполнение архива: все подкаталоги заполнены")), 1);

    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(k->reserve(slot), 0);  // room up to the doubled capacity
    EXPECT_EQ(k->reserve(slot), 1);
    records = k->get_records();
    EXPECT_EQ(records[1].capacity, 10);
    EXPECT_EQ(records[1].used, 1);
    EXPECT_EQ(count_of(drain(), mt_error, QString::fromUtf8("Переполнение")), 0);
}

TEST_F(DirKeeperTest, OutputModeWrapsWithoutDoublingAndNeverRemovesSlots)
{
    auto k = make(false, 10, 10);
    QString slot;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(k->reserve(slot), i / 10);
    write_file(dir() + "/00001/delivered.xml");
    now->store(10000000);  // far beyond every archive threshold
    // The wrap-around reuses slot 0 as it is: it stopped counting when it was left.
    EXPECT_EQ(k->reserve(slot), 0);
    EXPECT_EQ(k->get_records()[0].capacity, 10);
    EXPECT_EQ(k->get_records()[0].used, 1);
    for (int i = 0; i < 30; ++i) {
        k->reserve(slot);
        k->release(k->get_current());
        now->store(now->load() + 70000);
    }
    const auto log = drain();
    EXPECT_EQ(count_of(log, mt_error, QString::fromUtf8("Переполнение")), 0);
    EXPECT_EQ(count_of(log, mt_detail, QString::fromUtf8("Сборщик мусора")), 0);
    EXPECT_TRUE(QFile::exists(dir() + "/00001/delivered.xml"));
}

TEST_F(DirKeeperTest, ReleaseIgnoresIndexesThatNameNoSlot)
{
    auto k = make(true, 10, 10);
    QString slot;
    ASSERT_EQ(k->reserve(slot), 0);
    for (const std::int32_t index : {dir_keeper::flat_slot, dir_keeper::reserve_failed, 1, 9, 65535})
        k->release(index);
    EXPECT_EQ(k->get_records()[0].used, 1);
    k->release(0);
    k->release(0);
    EXPECT_EQ(k->get_records()[0].used, 0);
}

TEST_F(DirKeeperTest, ReserveFailureIsNotTheFlatAnswer)
{
    struct row {
        bool standard;
        const char* text;
    };
    const row rows[] = {
        {true, "Исключение при добавлении (резервировании) сеанса. Каталог: %1. Подкаталог: before. Описание: clock "
               "broke"},
        {false, "Неизвестное исключение при добавлении (резервировании) сеанса. Каталог: %1. Подкаталог: before"},
    };
    for (const auto& r : rows) {
        auto armed = std::make_shared<std::atomic<bool>>(false);
        const bool standard = r.standard;
        const dir_keeper::clock_fn failing = [armed, standard]() -> std::uint64_t {
            if (!armed->load())
                return 1000;
            if (standard)
                throw std::runtime_error("clock broke");
            throw 7;
        };
        dir_keeper_::dir_keeper_options o;
        o.path = dir();
        o.archive_mode = true;
        o.subdir_count = 10;
        o.seans_per_subdir = 10;
        o.clock = failing;
        dir_keeper k(messages, std::move(o));
        drain();
        armed->store(true);
        QString slot = "before";
        EXPECT_EQ(k.reserve(slot), dir_keeper::reserve_failed);
        EXPECT_EQ(slot, "before");
        const auto log = drain();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].type, mt_warning);
        EXPECT_EQ(log[0].text, QString::fromUtf8(r.text).arg(QDir(dir()).absolutePath()));
    }
}

// Garbage collector: slot 1 is the subject, created at time s; the collector runs
// `after` ms later from a release of slot 0.
TEST_F(DirKeeperTest, GarbageCollectorCases)
{
    struct row {
        const char* name;
        int files;
        bool sessions;  // also a session, an unreadable FSI with a file of its name, and a loose file
        int still_used;
        bool subject_current;
        std::uint64_t after;
        bool removed;
        const char* message;  // detail message about slot 1, empty for none
        const char* counted;  // what the removal message counts
    };
    const row rows[] = {
        {"removed", 2, false, 0, false, 65001, true, "", "ФСИ: 0, файлов вне сеансов: 2"},
        {"removed with sessions", 0, true, 0, false, 65001, true, "", "ФСИ: 2, файлов вне сеансов: 1"},
        {"empty stays", 0, false, 0, false, 65001, false, "", ""},
        {"used", 2, false, 1, false, 65001, false,
         "Сборщик мусора в архиве: подкаталог 00001 содержит 1 сеансов", ""},
        {"current", 2, false, 0, true, 65001, false,
         "Сборщик мусора в архиве: подкаталог 00001 является текущим и содержит 0 сеансов", ""},
        {"too recent", 2, false, 0, false, 65000, false,
         "Сборщик мусора в архиве: подкаталог 00001 содержит 0 сеансов", ""},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const QString path = dir(QString::number(n++));
        const std::uint64_t s = 100000;
        now->store(s - 60001);
        auto k = make(true, 10, 10, path);
        QString slot;
        now->store(s);
        ASSERT_EQ(k->reserve(slot), 1);  // rotates by age; the collector runs here, last at s
        for (int i = 0; i < r.files; ++i)
            write_file(slot + QString("doc%1.bin").arg(i));
        if (r.sessions) {
            write_file(slot + "a.xml", "<IE uie=\"a\"><content_IE><document doc_id=\"1\"><body "
                                       "size=\"1\" external=\"1\" filename=\"sub/a.bin\"/></document></content_IE></IE>");
            ASSERT_TRUE(QDir().mkpath(slot + "sub"));
            write_file(slot + "sub/a.bin");
            write_file(slot + "b.xml", "<IE uie=");
            write_file(slot + "b.bin");
            write_file(slot + "loose.bin");
        }
        int placed = 1;
        if (!r.subject_current) {
            for (; placed < 10; ++placed)
                ASSERT_EQ(k->reserve(slot), 1);
            ASSERT_EQ(k->reserve(slot), 2);  // full: slot 2 becomes current, no collector run yet
        }
        for (int i = 0; i < placed - r.still_used; ++i)
            k->release(1);
        drain();

        now->store(s + r.after);
        k->release(0);
        const auto log = drain();
        EXPECT_EQ(count_of(log, mt_detail, QString::fromUtf8("Сборщик мусора в архиве: начало работы")), 1);
        EXPECT_EQ(count_of(log, mt_detail, QString::fromUtf8("Сборщик мусора в архиве: окончание работы")), 1);
        EXPECT_EQ(QFileInfo(path + "/00001").isDir(), !r.removed);
        EXPECT_EQ(count_of(log, mt_information,
                           QString::fromUtf8("Сборщик мусора в архиве: удален подкаталог 00001. Подкаталог не содержал "
                                             "сеансов в обработке, но содержал ") +
                               QString::fromUtf8(r.counted)),
                  r.removed ? 1 : 0);
        if (*r.message) {
            EXPECT_EQ(count_of(log, mt_detail, QString::fromUtf8(r.message)), 1);
        }
        if (!r.removed) {
            EXPECT_EQ(QDir(path + "/00001").entryList(QDir::Files).size(), r.files);
        }
        // Slot 0 has been idle and empty since the start: it stays.
        EXPECT_TRUE(QFileInfo(path + "/00000").isDir());
    }
}

TEST_F(DirKeeperTest, GarbageCollectorRunsAtMostEveryTenSeconds)
{
    const std::uint64_t s = 100000;
    now->store(s - 60001);
    auto k = make(true, 10, 10);
    QString slot;
    now->store(s);
    ASSERT_EQ(k->reserve(slot), 1);
    write_file(slot + "left.bin");
    for (int i = 1; i < 10; ++i)
        k->reserve(slot);
    ASSERT_EQ(k->reserve(slot), 2);
    for (int i = 0; i < 9; ++i)
        k->release(1);  // one session still in slot 1

    now->store(s + 70000);
    k->release(0);  // runs: slot 1 still used
    EXPECT_TRUE(QFile::exists(dir() + "/00001/left.bin"));
    drain();

    now->store(s + 80000);
    k->release(1);  // slot 1 idle and free now, but the last run was only 10000 ms ago
    EXPECT_TRUE(QFile::exists(dir() + "/00001/left.bin"));
    EXPECT_EQ(count_of(drain(), mt_detail, QString::fromUtf8("начало работы")), 0);

    now->store(s + 80001);
    k->release(0);
    EXPECT_FALSE(QFileInfo(dir() + "/00001").exists());
    EXPECT_EQ(count_of(drain(), mt_detail, QString::fromUtf8("начало работы")), 1);
}

// A slot of an earlier run that holds a kept session is not collected until it is
// released; the rotation reaches it in its turn and counts the kept session.
TEST_F(DirKeeperTest, KeptSlotOfAnEarlierRunIsCollectedOnlyAfterItsRelease)
{
    const std::uint64_t s = 100000;
    now->store(s);
    auto k = make(true, 10, 10);
    ASSERT_TRUE(QDir().mkpath(dir() + "/00004"));
    write_file(dir() + "/00004/kept.xml");
    EXPECT_TRUE(k->keep(4));
    EXPECT_FALSE(k->keep(10));
    EXPECT_FALSE(k->keep(-1));
    ASSERT_EQ(k->get_records().size(), 5u);
    EXPECT_EQ(k->get_records()[4].used, 1);

    now->store(s + 70000);
    QString slot;
    ASSERT_EQ(k->reserve(slot), 1);  // by age; the collector runs
    EXPECT_TRUE(QFile::exists(dir() + "/00004/kept.xml"));
    for (int turn = 2; turn <= 4; ++turn) {
        now->store(s + 70000 + 60001 * std::uint64_t(turn - 1));
        ASSERT_EQ(k->reserve(slot), turn);
    }
    EXPECT_EQ(k->get_records()[4].used, 2);
    EXPECT_TRUE(QFile::exists(dir() + "/00004/kept.xml"));

    // The session placed there by the rotation leaves; the kept one stays.
    k->release(4);
    std::uint64_t t = s + 70000 + 60001 * 4;
    now->store(t);
    ASSERT_EQ(k->reserve(slot), 5);
    now->store(t += 65001);
    k->release(5);  // the collector runs: slot 4 idle but still used
    EXPECT_TRUE(QFile::exists(dir() + "/00004/kept.xml"));
    k->release(4);
    now->store(t += 10001);
    k->release(5);
    EXPECT_FALSE(QFileInfo(dir() + "/00004").exists());
}

TEST_F(DirKeeperTest, SlotFoundEmptyIsNotListedAgainUntilItIsCurrent)
{
    const std::uint64_t s = 100000;
    now->store(s - 60001);
    auto k = make(true, 10, 10);
    QString slot;
    now->store(s);
    ASSERT_EQ(k->reserve(slot), 1);
    for (int i = 1; i < 10; ++i)
        k->reserve(slot);
    ASSERT_EQ(k->reserve(slot), 2);
    for (int i = 0; i < 10; ++i)
        k->release(1);
    now->store(s + 70000);
    k->release(0);  // slot 1 found empty, stays
    ASSERT_TRUE(QFileInfo(dir() + "/00001").isDir());

    write_file(dir() + "/00001/later.bin");
    now->store(s + 90000);
    k->release(0);
    EXPECT_TRUE(QFile::exists(dir() + "/00001/later.bin"));

    // Walk round; slot 1 is not listed again on the way.
    while (k->get_current() != 0) {
        now->store(now->load() + 60001);
        k->release(k->reserve(slot));
        EXPECT_TRUE(QFile::exists(dir() + "/00001/later.bin"));
    }
    // Used again, then left: watched once more.
    now->store(now->load() + 60001);
    ASSERT_EQ(k->reserve(slot), 1);
    k->release(1);
    now->store(now->load() + 60001);
    ASSERT_EQ(k->reserve(slot), 2);
    EXPECT_TRUE(QFile::exists(dir() + "/00001/later.bin"));
    now->store(now->load() + 10001);
    k->release(0);
    EXPECT_FALSE(QFileInfo(dir() + "/00001").exists());
}

TEST_F(DirKeeperTest, LinkToAnOutsideDirectorySurvivesCollectorAndClear)
{
    const QString outside = tmp.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside + "/inner"));
    write_file(outside + "/keep.bin");
    write_file(outside + "/inner/deep.bin");
    const auto outside_intact = [&] {
        EXPECT_TRUE(QFile::exists(outside + "/keep.bin"));
        EXPECT_TRUE(QFile::exists(outside + "/inner/deep.bin"));
    };

    {  // collector
        const std::uint64_t s = 100000;
        now->store(s - 60001);
        auto k = make(true, 10, 10);
        QString slot;
        now->store(s);
        ASSERT_EQ(k->reserve(slot), 1);
        ASSERT_TRUE(QFile::link(outside, slot + "dirlink"));
        ASSERT_TRUE(QFile::link(outside + "/keep.bin", slot + "filelink"));
        ASSERT_TRUE(QFile::link(tmp.path() + "/nowhere", slot + "broken"));
        for (int i = 1; i < 10; ++i)
            k->reserve(slot);
        ASSERT_EQ(k->reserve(slot), 2);
        for (int i = 0; i < 10; ++i)
            k->release(1);
        now->store(s + 65001);
        k->release(0);
        EXPECT_FALSE(QFileInfo(dir() + "/00001").exists());
        outside_intact();
    }
    {  // clear at creation
        ASSERT_TRUE(QDir().mkpath(dir() + "/00003/sub"));
        ASSERT_TRUE(QFile::link(outside, dir() + "/00003/sub/dirlink"));
        ASSERT_TRUE(QFile::link(outside, dir() + "/toplink"));
        drain();
        auto k = make(true, 10, 10, dir(), false, true);
        EXPECT_EQ(count_of(drain(), mt_information, QString::fromUtf8("Очистка архива: ") + dir()), 1);
        EXPECT_EQ(QDir(dir()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"00000"});
        outside_intact();
    }
    {  // clear_dir and remove_dir called directly
        auto k = make(false, 10, 10, dir("direct"));
        ASSERT_TRUE(QFile::link(outside, dir("direct") + "/00000/dirlink"));
        write_file(dir("direct") + "/00000/.hidden");
        k->clear_dir(dir("direct") + "/00000");
        EXPECT_TRUE(QDir(dir("direct") + "/00000").entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                                             QDir::NoDotAndDotDot).isEmpty());
        ASSERT_TRUE(QFile::link(outside, dir("direct") + "/link"));
        k->remove_dir(dir("direct") + "/link");
        EXPECT_FALSE(QFileInfo(dir("direct") + "/link").exists());
        EXPECT_FALSE(QFileInfo(dir("direct") + "/link").isSymLink());
        k->remove_dir(dir("direct"));
        EXPECT_FALSE(QFileInfo(dir("direct")).exists());
        outside_intact();
    }
}

TEST_F(DirKeeperTest, LinkedArchiveRootKeepsItsLinkWhenCleared)
{
    const QString target = tmp.path() + "/target";
    ASSERT_TRUE(QDir().mkpath(target + "/00000"));
    write_file(target + "/00000/old.xml");
    ASSERT_TRUE(QFile::link(target, dir("Archiv")));
    auto k = make(true, 10, 10, dir("Archiv"), false, true);
    EXPECT_TRUE(QFileInfo(dir("Archiv")).isSymLink());
    EXPECT_FALSE(QFile::exists(target + "/00000/old.xml"));
    EXPECT_TRUE(QFileInfo(target + "/00000").isDir());
}

TEST(DirKeeperNames, ReplaceForbiddenAndEscape)
{
    EXPECT_EQ(dir_keeper::replace_forbidden(QString::fromUtf8("a:b*c?d\"e>f<g|h")),
              "a[col]b[ast]c[que]d[dqu]e[gre]f[les]g[vrt]h");
    EXPECT_EQ(dir_keeper::replace_forbidden("plain/name"), "plain/name");

    struct row {
        const char* in;
        const char* out;
    };
    const row rows[] = {
        {"abc/XYZ 09 z", "abc/XYZ 09 z"},
        {"А", "%0410"},
        {"{|}~", "%007b%007c%007d%007e"},
        {"a\tb", "a%0009b"},
        {"%", "%"},
        {"%0410", "%0410"},
        {"😀", "%d83d%de00"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(dir_keeper::escape_name(QString::fromUtf8(r.in)), QString::fromUtf8(r.out)) << r.in;
    EXPECT_EQ(dir_keeper::slot_name(0), "00000");
    EXPECT_EQ(dir_keeper::slot_name(65535), "65535");
}

TEST_F(DirKeeperTest, NameRepairWhenTheDirectoryCannotBeCreated)
{
    // Regular files stand in the way of each name in turn.
    const QString name = QString::fromUtf8("Аa:b");
    write_file(dir(name));
    {
        auto k = make(false, 10, 10, dir(name), true);
        EXPECT_EQ(k->get_path(), dir(QString::fromUtf8("Аa[col]b")));
        EXPECT_TRUE(QFileInfo(dir(QString::fromUtf8("Аa[col]b")) + "/00000").isDir());
        QString slot;
        k->reserve(slot);
        EXPECT_EQ(slot, dir(QString::fromUtf8("Аa[col]b")) + "/00000/");
    }
    ASSERT_TRUE(QDir(dir(QString::fromUtf8("Аa[col]b"))).removeRecursively());
    write_file(dir(QString::fromUtf8("Аa[col]b")));
    {
        auto k = make(false, 0, 10, dir(name), true);
        EXPECT_EQ(k->get_path(), dir("%0410a[col]b"));
        EXPECT_TRUE(QFileInfo(dir("%0410a[col]b")).isDir());
    }
    ASSERT_TRUE(QDir(dir("%0410a[col]b")).removeRecursively());
    write_file(dir("%0410a[col]b"));
    try {
        make(false, 10, 10, dir(name), true);
        ADD_FAILURE() << "no exception";
    } catch (const QString& text) {
        EXPECT_EQ(text, QString::fromUtf8("Ошибка при создании хранителя каталога. Путь: %1").arg(dir("%0410a[col]b")));
    }
    try {
        make(false, 10, 10, dir(name), false);
        ADD_FAILURE() << "no exception";
    } catch (const QString& text) {
        EXPECT_EQ(text, QString::fromUtf8("Ошибка при создании хранителя каталога. Путь: %1. Причина: имя каталога "
                                          "содержит один или несколько запрещенных символов (:*?\"<>|)")
                            .arg(dir(name)));
    }
}

TEST_F(DirKeeperTest, ColonIsAnOrdinaryCharacterWhereTheFileSystemTakesIt)
{
    auto k = make(false, 10, 10, dir("a:b"), true);
    EXPECT_EQ(k->get_path(), dir("a:b"));
    EXPECT_TRUE(QFileInfo(dir("a:b") + "/00000").isDir());
}

}  // namespace
