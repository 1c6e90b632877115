/*
 * Checks how a module's library is replaced by the manager's copy, using real files in a temporary
 * directory. The handler's ELF class selects the x64 or x32 source, the present library is renamed
 * to a numbered old name, the source is copied into its place, and stale numbered copies are
 * deleted. A subclass of the file operations counts moves and copies and can answer with a chosen
 * errno, so busy names and failed copies are repeatable. Warnings go to a message keeper, which
 * the fixture drains for comparison.
 */
#include "pipeline/handler_library_update.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

using process_as_queue_::handler_library_update;

namespace {

// Creates missing parent directories first. A failed ASSERT in this helper returns from the helper
// alone, so the calling test carries on with the failure recorded.
void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(data);
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    // The marker keeps an unreadable file distinct from an empty one in comparisons.
    if (!f.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return f.readAll();
}

QByteArray elf_header(char elf_class) {
    // The literal is split because a hex escape takes as many hex digits as follow, and the E of
    // ELF is one. Magic (4), class (1) and padding (59) add up to 64 bytes; class 1 means 32-bit
    // and 2 means 64-bit.
    QByteArray h("\x7f" "ELF", 4);
    h.append(elf_class);
    h.append(QByteArray(59, '\0'));
    return h;
}

// Moves and copies through the real file system unless a test says otherwise.
class scripted_files : public handler_library_update::file_operations {
public:
    // Receives the zero-based number of the attempt. A result of zero or more is returned as the
    // outcome of the move; a negative one passes the call on to the real file system.
    std::function<int(int n, const QString& from, const QString& to)> move;
    // Has no pass-through value, unlike the move script: once set, its result is the outcome and
    // nothing is copied.
    std::function<int()> copy;
    int moves = 0;
    int copies = 0;

    int move_replacing(const QString& from, const QString& to) override {
        // Counted before the script is asked, so scripted failures are included in the total.
        const int n = moves++;
        if (move) {
            const int r = move(n, from, to);
            if (r >= 0) return r;
        }
        return file_operations::move_replacing(from, to);
    }
    int copy_replacing(const QString& source, const QString& target) override {
        ++copies;
        if (copy) return copy();
        return file_operations::copy_replacing(source, target);
    }
};

// Starting state of each test: both sources present with different text, a 64-bit handler, and no
// library or old copies beside it. Tests add what they need before calling run(). The temporary
// directory is deleted together with the fixture.
class library_update : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        manager_dir = dir.path() + "/manager";
        module_dir = dir.path() + "/module dir";
        exe = module_dir + "/handler";
        library = module_dir + "/QRTData_1.dll";
        pattern = module_dir + "/QRTData_1.dll.old.%1";
        write_file(handler_library_update::source_path(manager_dir, true), "library x64 v2");
        write_file(handler_library_update::source_path(manager_dir, false), "library x32 v2");
        write_file(exe, elf_header(2));
        messages = std::make_shared<message_keeper_::message_keeper>();
        files = std::make_shared<scripted_files>();
    }

    QString old(int n) const { return handler_library_update::old_name(pattern, n); }
    bool exists(const QString& p) const { return QFileInfo::exists(p); }

    void make_old_copies(std::initializer_list<int> numbers) {
        for (int n : numbers) write_file(old(n), "old " + QByteArray::number(n));
    }

    handler_library_update::outcome run(std::uint64_t limit = 5000) {
        handler_library_update u(messages, files, limit);
        return u.run(exe, manager_dir, library, pattern);
    }

    // Empties the keeper, so a second call returns just what was logged in between. The lines of
    // one message are joined, which makes the list size equal the number of messages.
    QStringList warnings() {
        QStringList all;
        std::int32_t source = 0, type = 0;
        QStringList lines;
        while (messages->take(source, type, lines)) {
            EXPECT_EQ(type, mt_warning);
            EXPECT_EQ(source, manager_source);
            all << lines.join("\n");
        }
        return all;
    }

    QTemporaryDir dir;
    QString manager_dir, module_dir, exe, library, pattern;
    message_keeper_::message_keeper_ptr messages;
    std::shared_ptr<scripted_files> files;
};

}  // namespace

TEST(library_names, old_name_and_sources) {
    EXPECT_EQ(handler_library_update::old_name("/m/QRTData_1.dll.old.%1", 0),
              "/m/QRTData_1.dll.old.000");
    EXPECT_EQ(handler_library_update::old_name("/m/QRTData_1.dll.old.%1", 99),
              "/m/QRTData_1.dll.old.099");
    // Only the pattern's own placeholder is replaced, whatever the directory holds.
    EXPECT_EQ(handler_library_update::old_name("/a%0%1/QRTData_1.dll.old.%1", 7),
              "/a%0%1/QRTData_1.dll.old.007");
    EXPECT_EQ(handler_library_update::source_path("/opt/m", true),
              "/opt/m/conveer_updates/QRTData_v5/x64/QRTData_1.dll");
    EXPECT_EQ(handler_library_update::source_path("/opt/m", false),
              "/opt/m/conveer_updates/QRTData_v5/x32/QRTData_1.dll");
}

TEST_F(library_update, same_version_is_equal_size_and_bytes) {
    const QString a = dir.path() + "/a", b = dir.path() + "/b";
    struct row {
        QByteArray first, second;
        bool same;
    };
    // The rows separate a difference in content at equal length from a difference in length where
    // one file is a prefix of the other. Two empty files count as the same.
    for (const row& r : {row{"abc", "abc", true}, row{"", "", true}, row{"abc", "abd", false},
                         row{"abc", "abcd", false}}) {
        write_file(a, r.first);
        write_file(b, r.second);
        EXPECT_EQ(handler_library_update::same_dll_version(a, b), r.same)
            << r.first.constData() << "/" << r.second.constData();
    }
    EXPECT_FALSE(handler_library_update::same_dll_version(a, dir.path() + "/missing"));
    // A directory is not the same version even as itself, so the comparison needs readable plain
    // files.
    EXPECT_FALSE(handler_library_update::same_dll_version(dir.path(), dir.path()));
}

TEST_F(library_update, identical_library_is_left_and_stale_copies_go) {
    write_file(library, "library x64 v2");
    make_old_copies({0, 1, 50, 99});
    const auto out = run();
    EXPECT_TRUE(out.up_to_date);
    EXPECT_EQ(files->moves, 0);
    EXPECT_EQ(files->copies, 0);
    // With no move made the number stays 0, and cleanup removes the copies numbered above it: 1,
    // 50 and 99 go while 000 survives.
    EXPECT_EQ(out.last_number, 0);
    EXPECT_TRUE(exists(old(0)));
    for (int n : {1, 50, 99}) EXPECT_FALSE(exists(old(n))) << n;
    EXPECT_TRUE(warnings().isEmpty());
}

TEST_F(library_update, bitness_selects_the_source) {
    struct row {
        QByteArray exe;
        QByteArray expected;
        bool warned;
    };
    // Neither a script nor an empty file starts with the ELF magic, so both fall back to the
    // 32-bit source and add a warning.
    for (const row& r : {row{elf_header(2), "library x64 v2", false},
                         row{elf_header(1), "library x32 v2", false},
                         row{"#!/bin/sh\n", "library x32 v2", true},
                         row{"", "library x32 v2", true}}) {
        SCOPED_TRACE(r.expected.constData());
        // The last three rows expect the same text. If the library stayed in place, the later two
        // would pass without anything being copied.
        QFile::remove(library);
        write_file(exe, r.exe);
        run();
        EXPECT_EQ(read_file(library), r.expected);
        const QStringList w = warnings();
        if (r.warned) {
            ASSERT_EQ(w.size(), 1);
            EXPECT_EQ(w[0], QString::fromUtf8("Не удалось определить разрядность обработчика. "
                                              "По-умолчанию разрядность 32 бита. Обработчик: ") +
                                exe);
        } else {
            EXPECT_TRUE(w.isEmpty()) << w.join("|").toStdString();
        }
    }
}

TEST_F(library_update, missing_library_is_created) {
    make_old_copies({0, 1, 2});
    const auto out = run();
    EXPECT_EQ(out.last_number, 0);
    EXPECT_TRUE(out.copied);
    // One move is tried although there is no library to rename. Its failure ends the search at
    // number 0 without a warning, leaves the existing 000 untouched, and the copy still follows.
    EXPECT_EQ(files->moves, 1);
    EXPECT_EQ(read_file(library), "library x64 v2");
    EXPECT_EQ(read_file(old(0)), "old 0");
    EXPECT_FALSE(exists(old(1)));
    EXPECT_FALSE(exists(old(2)));
    EXPECT_TRUE(warnings().isEmpty());
    // No temporary file is left beside the library.
    EXPECT_EQ(QDir(module_dir).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

TEST_F(library_update, old_library_moves_to_the_first_free_name) {
    write_file(library, "library v1");
    make_old_copies({5});
    // Names 000 and 001 are taken by directories a plain file cannot replace.
    QDir().mkpath(old(0) + "/inside");
    QDir().mkpath(old(1));
    const auto out = run();
    // Attempts 0 and 1 fail on the directories, and 2 succeeds. Copy 5 lies above 2 and is
    // deleted, while the directories below it remain.
    EXPECT_EQ(out.last_number, 2);
    EXPECT_EQ(read_file(old(2)), "library v1");
    EXPECT_EQ(read_file(library), "library x64 v2");
    EXPECT_TRUE(QFileInfo(old(0)).isDir());
    EXPECT_TRUE(QFileInfo(old(1)).isDir());
    EXPECT_FALSE(exists(old(5)));
    EXPECT_TRUE(warnings().isEmpty());
}

TEST_F(library_update, busy_names_through_the_seam) {
    write_file(library, "library v1");
    make_old_copies({0, 1, 3, 70});
    files->move = [](int n, const QString&, const QString&) {
        // Both EACCES and EBUSY mean the name is taken and the next one is tried. The third
        // attempt gets -1 and renames for real, so the library ends up as 002.
        return n == 0 ? EACCES : n == 1 ? EBUSY : -1;
    };
    const auto out = run();
    EXPECT_EQ(out.last_number, 2);
    EXPECT_EQ(read_file(old(0)), "old 0");
    EXPECT_EQ(read_file(old(1)), "old 1");
    EXPECT_EQ(read_file(old(2)), "library v1");
    EXPECT_FALSE(exists(old(3)));
    EXPECT_FALSE(exists(old(70)));
    EXPECT_EQ(read_file(library), "library x64 v2");
    EXPECT_TRUE(warnings().isEmpty());
}

TEST_F(library_update, source_missing_keeps_the_library) {
    write_file(library, "library v1");
    make_old_copies({0, 1, 99});
    // Removing x64 alone is enough, because the fixture's handler is 64-bit. The x32 source still
    // exists and must not be used instead.
    QDir(manager_dir + "/conveer_updates/QRTData_v5/x64").removeRecursively();
    const auto out = run();
    EXPECT_EQ(files->moves, 0);
    EXPECT_EQ(files->copies, 0);
    EXPECT_EQ(read_file(library), "library v1");
    EXPECT_TRUE(exists(old(0)));
    // Cleanup runs even when there is nothing to install: 000 is kept, and the higher numbers are
    // removed.
    EXPECT_FALSE(exists(old(1)));
    EXPECT_FALSE(exists(old(99)));
    EXPECT_EQ(warnings(), QStringList{QString::fromUtf8("Библиотека QRTData не обновлена. "
                                                        "Причина: библиотека для обновления ") +
                                      out.source + QString::fromUtf8(" не существует")});
}

TEST_F(library_update, all_names_busy_still_copies_and_deletes_nothing) {
    write_file(library, "library v1");
    make_old_copies({50, 99});
    // A module that has the library open keeps reading the old bytes.
    const int held = ::open(library.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    files->move = [](int, const QString&, const QString&) { return EBUSY; };
    const auto out = run();
    // Numbers run from 0 to 99, so 100 means that no name was free. No copy is numbered above it,
    // which is why 50 and 99 survive.
    EXPECT_EQ(out.last_number, 100);
    EXPECT_EQ(files->moves, 100);
    EXPECT_TRUE(out.copied);
    EXPECT_EQ(read_file(library), "library x64 v2");
    char buf[32] = {0};
    // The descriptor opened earlier still yields the 10 bytes of the old text, not the 14 of the
    // new one. The copy therefore has to put a new file under the name instead of overwriting the
    // open one.
    EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 10);
    EXPECT_STREQ(buf, "library v1");
    ::close(held);
    EXPECT_TRUE(exists(old(50)));
    EXPECT_TRUE(exists(old(99)));
    const QStringList w = warnings();
    ASSERT_EQ(w.size(), 1);
    EXPECT_TRUE(w[0].startsWith(QString::fromUtf8("Библиотека QRTData не обновлена. Библиотека: ") +
                                library + QString::fromUtf8(". Код ошибки: ") +
                                QString::number(EBUSY)))
        << w[0].toStdString();
}

TEST_F(library_update, unexpected_move_error_and_failed_copy_are_logged) {
    write_file(library, "library v1");
    make_old_copies({1});
    // EIO is not a sign of a busy name, so the search stops after one attempt at number 0. The
    // copy is tried regardless, and copy 1 is still cleaned up.
    files->move = [](int, const QString&, const QString&) { return EIO; };
    files->copy = [] { return ENOSPC; };
    const auto out = run();
    EXPECT_EQ(out.last_number, 0);
    EXPECT_EQ(files->moves, 1);
    EXPECT_EQ(files->copies, 1);
    EXPECT_FALSE(out.copied);
    EXPECT_EQ(read_file(library), "library v1");
    EXPECT_FALSE(exists(old(1)));
    const QString prefix = QString::fromUtf8("Библиотека QRTData не обновлена. Библиотека модуля: ") +
                           library + QString::fromUtf8(". Библиотека для обновления: ") +
                           out.source + QString::fromUtf8(". Код ошибки: ");
    const QStringList w = warnings();
    // The failed move and the failed copy each log a warning, in that order, with the same prefix
    // and their own error code.
    ASSERT_EQ(w.size(), 2);
    EXPECT_TRUE(w[0].startsWith(prefix + QString::number(EIO) + ", ")) << w[0].toStdString();
    EXPECT_TRUE(w[1].startsWith(prefix + QString::number(ENOSPC) + ", ")) << w[1].toStdString();
}

TEST_F(library_update, rename_loop_ends_at_its_time_limit) {
    write_file(library, "library v1");
    make_old_copies({99});
    // At 20 ms a move, trying all hundred names would take at least 2 s. The limit of 100 cuts the
    // search short after some attempts.
    files->move = [](int, const QString&, const QString&) {
        platform::sleep_ms(20);
        return EBUSY;
    };
    const auto out = run(100);
    EXPECT_LT(out.last_number, 100);
    EXPECT_GT(out.last_number, 0);
    EXPECT_TRUE(out.copied);
    EXPECT_EQ(read_file(library), "library x64 v2");
    EXPECT_FALSE(exists(old(99)));
    // Running out of time is silent, whereas running out of names logs a warning. The copy is made
    // in both cases.
    EXPECT_TRUE(warnings().isEmpty());
}
