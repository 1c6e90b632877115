#pragma once
// The archive on real directories: a temporary folder that holds the archive's root
// and the seven error directories, each behind an output keeper, and the seans_keeper
// a test starts on them. Suites derive from it and add their queues.
#include "core/message_keeper.h"
#include "sessions/seans_keeper.h"

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct archive_fixture_options {
    std::int32_t error_subdir_count = 0;  // numbered slots in each error directory; 0: flat
    std::int32_t error_seans_per_subdir = 10;
    std::uint32_t countseansarchivsubdir = 10;
    bool dont_save_on_exit = false;
};

// For the inputs' tests, where sessions only pass through the archive: slots of a
// thousand sessions, and no Archiv.xml at the end.
archive_fixture_options passing_archive();

class archive_fixture : public ::testing::Test {
protected:
    explicit archive_fixture(archive_fixture_options o = {});
    void SetUp() override;
    void TearDown() override;

    // <tmp>/errors/<name>/
    QString error_dir(const char* name) const;
    // Slot n of the archive under root, and under another rootdir.
    QString slot(int n) const { return slot_folder(root, n); }
    static QString slot_folder(const QString& rootdir, int n);

    // Starts the archive on rootdir over the queues; it is kept in keeper.
    template <typename K = seans_keeper_::seans_keeper>
    std::shared_ptr<K> start_keeper(seans_keeper_::queue_directory queues, const QString& rootdir)
    {
        auto k = std::make_shared<K>(messages, keeper_options(std::move(queues), rootdir));
        keeper = k;
        return k;
    }
    seans_keeper_::seans_keeper_options keeper_options(seans_keeper_::queue_directory queues,
                                                       const QString& rootdir);

    // The texts of every message taken so far, oldest first.
    std::vector<QString> texts();
    static bool logged(const std::vector<QString>& all, const char* fragment);

    QTemporaryDir tmp;
    QString root;  // <tmp>/root
    message_keeper_::message_keeper_ptr messages = std::make_shared<message_keeper_::message_keeper>();
    seans_keeper_::output_list outputs;  // by process_as_queue_::error_dir
    std::atomic<bool> stopping{false};
    std::shared_ptr<seans_keeper_::seans_keeper> keeper;

private:
    archive_fixture_options settings;
};
