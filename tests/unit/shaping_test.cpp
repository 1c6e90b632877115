#include "app/shaping_decision.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

const char* const on_physical =
    "Включен режим шейпинга сеансов на входе менеджера. Причина: недостаточно оперативной памяти";
const char* const on_virtual =
    "Включен режим шейпинга сеансов на входе менеджера. Причина: недостаточно оперативной памяти "
    "(виртуальной)";
const char* const on_archive =
    "Включен режим шейпинга сеансов на входе менеджера. Причина: недостаточно места в архиве";
const char* const off_text = "Выключен режим шейпинга сеансов на входе менеджера";

shaping_percentages known(std::uint32_t physical, std::uint32_t virtual_, std::uint32_t archive)
{
    shaping_percentages p;
    p.physical = physical;
    p.virtual_ = virtual_;
    p.archive = archive;
    p.physical_known = p.virtual_known = p.archive_known = true;
    return p;
}

shaping_thresholds thresholds(std::array<std::uint32_t, 6> values)
{
    return shaping_thresholds::from_array(values);
}

resource_figures figures(std::uint32_t physical_used, std::uint32_t archive_used)
{
    resource_figures f;
    f.physical_measured = f.virtual_measured = true;
    f.physical_total_mb = 1000;
    f.physical_used_mb = physical_used;
    f.virtual_total_mb = 1000;
    f.virtual_used_mb = 0;
    disk_usage other;
    other.name = QStringLiteral("/data");
    other.total_mb = 100;
    other.used_mb = 99;
    other.measured = true;
    disk_usage archive;
    archive.name = QStringLiteral("/");
    archive.total_mb = 1000;
    archive.used_mb = archive_used;
    archive.archive = true;
    archive.measured = true;
    f.disks = {other, archive};
    return f;
}

}  // namespace

TEST(shaping_decision, decision_table)
{
    const shaping_thresholds standard = thresholds({85, 80, 85, 80, 85, 80});
    const shaping_thresholds archive_only = thresholds({0, 0, 0, 0, 85, 80});
    struct row {
        const char* what;
        shaping_thresholds t;
        bool shaping;
        shaping_percentages p;
        bool after;
        const char* message;  // nullptr: nothing logged
    };
    const row rows[] = {
        {"physical at the on-threshold", standard, false, known(85, 0, 0), false, nullptr},
        {"physical one above", standard, false, known(86, 0, 0), true, on_physical},
        {"virtual one above", standard, false, known(0, 86, 0), true, on_virtual},
        {"archive one above", standard, false, known(0, 0, 86), true, on_archive},
        {"all above: physical named", standard, false, known(90, 90, 90), true, on_physical},
        {"virtual and archive above: virtual named", standard, false, known(10, 90, 90), true,
         on_virtual},
        {"all at the on-threshold", standard, false, known(85, 85, 85), false, nullptr},
        {"on, physical at the off-threshold", standard, true, known(80, 0, 0), true, nullptr},
        {"on, all one below", standard, true, known(79, 79, 79), false, off_text},
        {"on, archive at the off-threshold", standard, true, known(79, 79, 80), true, nullptr},
        {"on, virtual between the thresholds", standard, true, known(0, 83, 0), true, nullptr},
        {"on, still above", standard, true, known(99, 99, 99), true, nullptr},
        {"disabled physical never switches on", archive_only, false, known(100, 100, 85), false,
         nullptr},
        {"archive above with physical disabled", archive_only, false, known(100, 100, 86), true,
         on_archive},
        {"disabled physical does not hold shaping", archive_only, true, known(100, 100, 79),
         false, off_text},
        {"all disabled: on ends", thresholds({0, 0, 0, 0, 0, 0}), true, known(100, 100, 100),
         false, off_text},
        {"all disabled: off stays", thresholds({0, 0, 0, 0, 0, 0}), false, known(100, 100, 100),
         false, nullptr},
    };
    for (const row& r : rows) {
        const shaping_step step = shaping_decision(r.t).decide(r.p, r.shaping);
        EXPECT_EQ(step.shaping, r.after) << r.what;
        EXPECT_FALSE(step.skipped) << r.what;
        EXPECT_EQ(step.switched_on, !r.shaping && r.after) << r.what;
        EXPECT_EQ(step.switched_off, r.shaping && !r.after) << r.what;
        EXPECT_EQ(step.message, r.message ? QString::fromUtf8(r.message) : QString()) << r.what;
    }
}

TEST(shaping_decision, unmeasured_enabled_resource_skips_the_cycle)
{
    const shaping_decision d(thresholds({85, 80, 85, 80, 85, 80}));
    shaping_percentages p = known(0, 0, 0);
    p.physical_known = false;  // failed read: 0 % must not release shaping
    shaping_step step = d.decide(p, true);
    EXPECT_TRUE(step.skipped);
    EXPECT_TRUE(step.shaping);
    EXPECT_FALSE(step.switched_off);
    EXPECT_TRUE(step.message.isEmpty());

    p = known(0, 0, 95);
    p.virtual_known = false;
    step = d.decide(p, false);
    EXPECT_TRUE(step.skipped);
    EXPECT_FALSE(step.shaping);

    // An unmeasured resource that is disabled does not matter.
    const shaping_decision no_physical(thresholds({0, 0, 85, 80, 85, 80}));
    p = known(0, 0, 0);
    p.physical_known = false;
    step = no_physical.decide(p, true);
    EXPECT_FALSE(step.skipped);
    EXPECT_TRUE(step.switched_off);
}

TEST(shaping_decision, off_threshold_of_zero_still_releases_at_zero)
{
    const shaping_decision d(thresholds({85, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(d.decide(known(1, 0, 0), true).shaping);
    EXPECT_TRUE(d.decide(known(0, 0, 0), true).switched_off);
}

TEST(shaping_decision, percentages_from_figures)
{
    resource_figures f = figures(667, 855);
    shaping_percentages p = shaping_decision::percentages(f);
    EXPECT_TRUE(p.physical_known && p.virtual_known && p.archive_known);
    EXPECT_EQ(p.physical, 66u);   // truncated
    EXPECT_EQ(p.virtual_, 0u);
    EXPECT_EQ(p.archive, 85u);    // the marked row, not the fuller first one

    f.disks[1].measured = false;  // failed size query of the archive's disk
    EXPECT_FALSE(shaping_decision::percentages(f).archive_known);

    f.disks.clear();              // archive not on a disk filesystem: 0 %
    p = shaping_decision::percentages(f);
    EXPECT_TRUE(p.archive_known);
    EXPECT_EQ(p.archive, 0u);

    f.physical_total_mb = 0;
    EXPECT_EQ(shaping_decision::percentages(f).physical, 0u);
    f.physical_measured = false;
    EXPECT_FALSE(shaping_decision::percentages(f).physical_known);

    EXPECT_EQ(shaping_decision::percent(1, 0), 0u);
    EXPECT_EQ(shaping_decision::percent(3, 3), 100u);
}

TEST(shaping_decision, cycles_log_switches_and_count_them)
{
    auto messages = std::make_shared<message_keeper_::message_keeper>();
    const shaping_decision d(thresholds({0, 0, 0, 0, 85, 80}));
    std::atomic<std::int32_t> pipeline_flag{0};
    std::atomic<bool> archive_flag{false};
    std::atomic<std::uint32_t> switched_on{0};

    // Archive fill per cycle (per mille of 1000 MB), physical memory full throughout.
    const std::uint32_t archive_fill[] = {800, 851, 860, 900, 800, 799, 850, 861, 700};
    const bool expected[] = {false, false, true, true, true, false, false, true, false};
    for (std::size_t i = 0; i < std::size(archive_fill); ++i) {
        const shaping_step step = d.check(figures(1000, archive_fill[i]), pipeline_flag != 0,
                                          messages.get());
        shaping_decision::apply(step, pipeline_flag, archive_flag, switched_on);
        EXPECT_EQ(pipeline_flag != 0, expected[i]) << i;
        EXPECT_EQ(archive_flag.load(), expected[i]) << i;
    }
    EXPECT_EQ(switched_on.load(), 2u);

    const char* const logged[] = {on_archive, off_text, on_archive, off_text};
    for (const char* text : logged) {
        std::int32_t source = 0, type = 0;
        QStringList lines;
        ASSERT_TRUE(messages->take(source, type, lines));
        EXPECT_EQ(source, manager_source);
        EXPECT_EQ(type, mt_warning);
        EXPECT_EQ(lines, QStringList{QString::fromUtf8(text)});
    }
    EXPECT_TRUE(messages->empty());
}
