#include "io/file_detector.h"
#include "io/manager_input.h"
#include "platform/clock.h"
#include "sessions/seans_keeper.h"
#include "support/archive_fixture.h"
#include "support/session_files.h"
#include "support/stand_in_queue.h"
#include "support/waiting.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using seans_::seans_ptr;
using session_files::write_file;

// The first queue: records every session handed to it.
class recording_queue : public stand_in_queue {
public:
    recording_queue() : stand_in_queue(QStringLiteral("q")) {}
    void in_first(const seans_ptr& s) override
    {
        const QFileInfo fsi(s->get_fsi_path());
        qint64 bytes = 0;
        for (const auto& d : s->documents())
            bytes += QFileInfo(fsi.path() + "/" + d.file_name).size();
        {
            std::lock_guard<std::mutex> guard(lock);
            ++counts[fsi.fileName()];
            document_bytes[fsi.fileName()] = bytes;
        }
        stand_in_queue::in_first(s);
    }

    std::map<QString, int> snapshot() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return counts;
    }
    // Bytes of a session's documents when it was handed over; -1 when not taken.
    qint64 bytes_of(const QString& fsi_name) const
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = document_bytes.find(fsi_name);
        return it == document_bytes.end() ? -1 : it->second;
    }
    int total() const
    {
        int n = 0;
        for (const auto& t : snapshot())
            n += t.second;
        return n;
    }

private:
    mutable std::mutex lock;
    std::map<QString, int> counts;
    std::map<QString, qint64> document_bytes;
};

bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000)
{
    return waiting::wait_until(done, timeout_ms, 10);
}

QByteArray fsi_for(const QString& document)
{
    return session_files::ie_fsi({{document, 5}});
}

class detector_test : public archive_fixture {
protected:
    detector_test() : archive_fixture(passing_archive()) {}

    void SetUp() override
    {
        archive_fixture::SetUp();
        in = tmp.path() + "/in";
        QDir().mkpath(in);
    }
    void TearDown() override
    {
        detector.reset();
        archive_fixture::TearDown();
    }

    // with_errors false: no error directories, so a faulty session cannot leave the input.
    void make(const QString& mask, bool with_errors = true)
    {
        seans_keeper_::seans_keeper_options o = keeper_options({queue.entry()}, root);
        if (!with_errors)
            o.special_outputs.clear();
        keeper = std::make_shared<seans_keeper_::seans_keeper>(messages, std::move(o));
        file_detector_options d;
        d.input_name = QStringLiteral("in1");
        d.queue_name = queue.name();
        d.mask = mask;
        d.directory = in;
        detector = std::make_shared<file_detector>(messages, keeper, &queue, std::move(d));
    }

    // A session: its document first, then the FSI.
    void drop(const QString& fsi_name)
    {
        const QString doc = fsi_name + ".bin";
        write_file(in + "/" + doc, "12345");
        write_file(in + "/" + fsi_name, fsi_for(doc));
    }

    int files_in(const QString& dir) const
    {
        return QDir(dir).entryList(QDir::Files | QDir::Hidden).size();
    }

    QString in;
    recording_queue queue;
    std::shared_ptr<file_detector> detector;
};

}  // namespace

TEST(file_detector_mask, pattern_for_extention)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "*.fsi.xml"}, {".xml", "*.xml"}, {"*.fsi.xml", "*.fsi.xml"},
        {"*.x?l", "*.x?l"}, {"s_*.xml", "s_*.xml"}, {".[a-z]ml", ".[a-z]ml"}};
    for (const auto& c : cases)
        EXPECT_EQ(file_detector::mask_for(QString::fromUtf8(c.first)), QString::fromUtf8(c.second))
            << c.first;
}

TEST_F(detector_test, files_present_before_start_are_taken_by_mask)
{
    drop("a.fsi.xml");
    drop("B.FSI.XML");
    drop("c.xml");
    drop(".hidden.fsi.xml");
    make(QString());  // empty: *.fsi.xml
    EXPECT_TRUE(detector->is_stopped());
    detector->start();
    EXPECT_FALSE(detector->is_stopped());
    ASSERT_TRUE(wait_until([&] { return queue.total() >= 2; }));
    platform::sleep_ms(1500);
    const std::map<QString, int> expected{{"a.fsi.xml", 1}, {"B.FSI.XML", 1}};
    EXPECT_EQ(queue.snapshot(), expected);
    EXPECT_EQ(detector->seans_count.load(), 2);
    // What the mask leaves stays: c.xml with its document, the hidden session.
    EXPECT_TRUE(QFile::exists(in + "/c.xml"));
    EXPECT_TRUE(QFile::exists(in + "/c.xml.bin"));
    EXPECT_TRUE(QFile::exists(in + "/.hidden.fsi.xml"));
    EXPECT_FALSE(QFile::exists(in + "/a.fsi.xml.bin"));
    detector->stop();
    EXPECT_TRUE(detector->is_stopped());
    detector->stop();  // twice is fine
}

// Of the names that match, regular files are offered and links to them; a folder, a
// pipe and a dangling link stay where they are.
TEST_F(detector_test, only_regular_files_are_offered)
{
    drop("a.fsi.xml");
    const QString elsewhere = tmp.path() + "/elsewhere/l.fsi.xml";
    write_file(elsewhere, fsi_for("l.fsi.xml.bin"));
    write_file(in + "/l.fsi.xml.bin", "12345");
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(in + "/l.fsi.xml").constData()), 0);
    ASSERT_TRUE(QDir().mkpath(in + "/d.fsi.xml"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(in + "/f.fsi.xml").constData(), 0600), 0);
    ASSERT_EQ(::symlink("/nonexistent/g.fsi.xml", QFile::encodeName(in + "/g.fsi.xml").constData()), 0);
    make(QString());
    detector->start();
    ASSERT_TRUE(wait_until([&] { return queue.total() >= 2; }));
    platform::sleep_ms(1500);
    const std::map<QString, int> expected{{"a.fsi.xml", 1}, {"l.fsi.xml", 1}};
    EXPECT_EQ(queue.snapshot(), expected);
    EXPECT_EQ(detector->seans_count.load(), 2);
    detector->stop();
    EXPECT_TRUE(QFileInfo(in + "/d.fsi.xml").isDir());
    EXPECT_TRUE(QFileInfo(in + "/f.fsi.xml").exists());
    EXPECT_TRUE(QFileInfo(in + "/g.fsi.xml").isSymLink());
}

TEST_F(detector_test, burst_of_files_each_taken_once)
{
    make(QStringLiteral(".xml"));  // a bare extension: every *.xml
    detector->start();
    platform::sleep_ms(200);
    const int count = 200;
    for (int i = 0; i < count; ++i)
        drop(QStringLiteral("s%1.xml").arg(i));
    ASSERT_TRUE(wait_until([&] { return queue.total() >= count; })) << queue.total();
    platform::sleep_ms(1500);
    const auto taken = queue.snapshot();
    EXPECT_EQ(static_cast<int>(taken.size()), count);
    for (const auto& t : taken)
        EXPECT_EQ(t.second, 1) << t.first.toStdString();
    EXPECT_EQ(detector->seans_count.load(), count);
    EXPECT_EQ(files_in(in), 0);
}

TEST_F(detector_test, session_is_taken_while_the_directory_never_goes_still)
{
    make(QStringLiteral("*.fsi.xml"));
    detector->start();
    platform::sleep_ms(300);
    // Another file is written to every few milliseconds, so the directory never goes still.
    std::atomic<bool> done{false};
    std::thread noise([&] {
        QFile f(in + "/noise.log");
        if (!f.open(QIODevice::WriteOnly))
            return;
        while (!done.load()) {
            f.write("x");
            f.flush();
            platform::sleep_ms(2);
        }
    });
    drop(QStringLiteral("busy.fsi.xml"));
    const bool taken = wait_until([&] { return queue.total() >= 1; });
    done = true;
    noise.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(queue.snapshot().count(QStringLiteral("busy.fsi.xml")), 1u);
}

TEST_F(detector_test, file_written_slowly_is_taken_once_complete)
{
    make(QStringLiteral("*.fsi.xml"));
    detector->start();
    platform::sleep_ms(300);
    write_file(in + "/slow.bin", "12345");
    const QByteArray text = fsi_for(QStringLiteral("slow.bin"));
    {
        QFile f(in + "/slow.fsi.xml");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.left(text.size() / 2));
        f.flush();
        // Let several periods pass while the file is half written; touch another file so
        // that scans do run meanwhile.
        platform::sleep_ms(1200);
        write_file(in + "/other.txt", "x");
        platform::sleep_ms(1500);
        EXPECT_EQ(queue.total(), 0);
        f.write(text.mid(text.size() / 2));
    }
    ASSERT_TRUE(wait_until([&] { return queue.total() >= 1; }));
    platform::sleep_ms(1200);
    EXPECT_EQ(queue.snapshot().at("slow.fsi.xml"), 1);
    EXPECT_EQ(files_in(tmp.path() + "/errors/E_XML"), 0);
}

TEST_F(detector_test, document_written_after_its_fsi_waits_until_closed)
{
    make(QStringLiteral("*.fsi.xml"));
    detector->start();
    platform::sleep_ms(300);
    const QByteArray chunk(64 * 1024, 'd');
    const int chunks = 6;
    {
        QFile doc(in + "/slow.bin");
        ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
        doc.write(chunk);
        doc.flush();
        write_file(in + "/slow.fsi.xml", fsi_for(QStringLiteral("slow.bin")));
        // Several periods pass while the document grows; another session meanwhile is
        // taken at once.
        for (int i = 1; i < chunks; ++i) {
            platform::sleep_ms(500);
            if (i == 1)
                drop(QStringLiteral("quick.fsi.xml"));
            doc.write(chunk);
            doc.flush();
        }
        ASSERT_TRUE(wait_until([&] { return queue.bytes_of("quick.fsi.xml") == 5; }));
        EXPECT_EQ(queue.bytes_of("slow.fsi.xml"), -1);
        EXPECT_TRUE(QFile::exists(in + "/slow.fsi.xml"));
    }
    ASSERT_TRUE(wait_until([&] { return queue.total() >= 2; }));
    EXPECT_EQ(queue.bytes_of("slow.fsi.xml"), chunk.size() * chunks);
    EXPECT_EQ(files_in(in), 0);
    for (const char* error : {"E_Integrity", "E_Copy", "E_XML"})
        EXPECT_EQ(files_in(tmp.path() + "/errors/" + error), 0) << error;
}

TEST_F(detector_test, refused_file_waits_for_the_next_change)
{
    make(QStringLiteral("*.fsi.xml"), false);
    write_file(in + "/late.fsi.xml", fsi_for(QStringLiteral("late.bin")));  // no document yet
    detector->start();
    ASSERT_TRUE(wait_until([&] { return detector->seans_count.load() >= 1; }));
    platform::sleep_ms(2500);
    EXPECT_EQ(detector->seans_count.load(), 1);  // not offered again without a change
    EXPECT_TRUE(QFile::exists(in + "/late.fsi.xml"));
    EXPECT_EQ(queue.total(), 0);

    write_file(in + "/late.bin", "12345");
    ASSERT_TRUE(wait_until([&] { return queue.total() >= 1; }));
    EXPECT_EQ(detector->seans_count.load(), 2);
    EXPECT_FALSE(QFile::exists(in + "/late.fsi.xml"));
}

TEST_F(detector_test, stop_under_load_loses_nothing)
{
    const int count = 300;
    for (int i = 0; i < count; ++i)
        drop(QStringLiteral("s%1.fsi.xml").arg(i));
    make(QString());
    detector->start();
    ASSERT_TRUE(wait_until([&] { return queue.total() >= 5; }));
    const std::uint64_t begin = platform::tick_ms();
    detector->stop();
    EXPECT_LT(platform::tick_ms() - begin, 20000u);  // generous bound against a hang
    const int taken = queue.total();
    const int left = QDir(in).entryList({"*.fsi.xml"}, QDir::Files).size();
    EXPECT_EQ(taken + left, count);
    for (const auto& t : queue.snapshot())
        EXPECT_EQ(t.second, 1);
}

TEST_F(detector_test, directory_is_made_and_failure_is_thrown)
{
    make(QString());
    auto options = [](const char* input_name, const QString& directory) {
        file_detector_options o;
        o.input_name = input_name;
        o.queue_name = "q";
        o.directory = directory;
        return o;
    };
    const QString deep = tmp.path() + "/a/b/c";
    file_detector made(messages, keeper, &queue, options("in2", deep));
    EXPECT_TRUE(QFileInfo(deep).isDir());

    write_file(tmp.path() + "/plain", "x");
    try {
        file_detector bad(messages, keeper, &queue, options("in3", tmp.path() + "/plain/sub"));
        FAIL() << "no throw";
    } catch (const QString& text) {
        EXPECT_EQ(text, QString::fromUtf8("Ошибка создания каталога %1. Объект: in3")
                            .arg(tmp.path() + "/plain/sub"));
    }
}

TEST(manager_input, directory_rules)
{
    QTemporaryDir tmp;
    const QString root = tmp.path() + "/root";
    auto options = [&](const char* name, bool start, const QString& dir) {
        manager_input_::manager_input_options o;
        o.name = name;
        o.queuename = "q";
        o.extention = ".xml";
        o.start = start;
        o.directory = dir;
        o.rootdir = root;
        o.imageindex = 3;
        return o;
    };
    manager_input_::manager_input rel(options("a", true, "in"));
    EXPECT_EQ(rel.directory, root + "/in");
    EXPECT_TRUE(QFileInfo(rel.directory).isDir());
    manager_input_::manager_input back(options("b", true, "sub\\in"));
    EXPECT_EQ(back.directory, root + "/sub/in");
    const QString abs = tmp.path() + "/abs";
    manager_input_::manager_input absolute(options("c", false, abs));
    EXPECT_EQ(absolute.directory, abs);

    auto thrown = [&](const QString& dir) {
        try {
            manager_input_::manager_input m(options("d", true, dir));
        } catch (const QString& text) {
            return text;
        }
        return QString();
    };
    EXPECT_EQ(thrown(""), QString::fromUtf8("Для входного каталога d не указана директория"));
    EXPECT_EQ(thrown("e:\\in"), QString::fromUtf8("Некорректный файл настроек. Входной каталог 'd' "
                                                  "содержит путь с неизвестным локальным диском: E"));
}
