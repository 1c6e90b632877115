/*
 * Decides when input shaping switches on or off, with a gap between the two thresholds to keep it
 * from toggling. A measurement is turned into percentages, compared with the thresholds, and
 * returned as a step; check() chains these and logs a switch. The object holds just the
 * thresholds: the current state comes in as an argument, and the caller carries the new one into
 * its flags through apply().
 */
#include "app/shaping_decision.h"

#include <algorithm>

shaping_thresholds shaping_thresholds::from_array(const std::array<std::uint32_t, 6>& values)
{
    shaping_thresholds t;
    t.physical_on = values[0];
    t.physical_off = values[1];
    t.virtual_on = values[2];
    t.virtual_off = values[3];
    t.archive_on = values[4];
    t.archive_off = values[5];
    return t;
}

shaping_decision::shaping_decision(const shaping_thresholds& thresholds)
    : thresholds_(thresholds)
{
}

// The result is truncated, so 2 of 3 gives 66. It is not capped at 100: 3 of 2 gives 150.
std::uint32_t shaping_decision::percent(std::uint64_t used, std::uint64_t total)
{
    if (total == 0)
        return 0;
    const double value = static_cast<double>(used) / static_cast<double>(total) * 100.0;
    // The negated comparison also catches NaN, which a plain value < 0.0 would let through.
    if (!(value >= 0.0))
        return 0;
    // Converting a double beyond the range of uint32 is undefined behaviour, so the value is
    // limited to the largest uint32 first.
    return static_cast<std::uint32_t>(std::min(value, 4294967295.0));
}

shaping_percentages shaping_decision::percentages(const resource_figures& figures)
{
    shaping_percentages p;
    p.physical_known = figures.physical_measured;
    if (p.physical_known)
        p.physical = percent(figures.physical_used_mb, figures.physical_total_mb);
    p.virtual_known = figures.virtual_measured;
    if (p.virtual_known)
        p.virtual_ = percent(figures.virtual_used_mb, figures.virtual_total_mb);

    // No archive row (its filesystem is not a disk): 0 %, known.
    p.archive_known = true;
    for (const disk_usage& disk : figures.disks) {
        if (!disk.archive)
            continue;
        // The first archive row settles the figure. If its size query failed, the archive counts
        // as unknown rather than 0 %, and decide() then skips when the archive threshold is
        // enabled.
        p.archive_known = disk.measured;
        if (disk.measured)
            p.archive = percent(disk.used_mb, disk.total_mb);
        break;
    }
    return p;
}

// An off-threshold of 0 could never be undercut; it releases at 0 % instead.
bool shaping_decision::may_switch_off(std::uint32_t on, std::uint32_t off,
                                      std::uint32_t value) const
{
    // A resource with on-threshold 0 is out of the decision, so it must not hold shaping on.
    if (on == 0)
        return true;
    // With off = 80, 79 releases and 80 does not. With off = 0 the limit becomes 1, so 0 releases
    // and 1 does not.
    return value < std::max<std::uint32_t>(off, 1);
}

shaping_step shaping_decision::decide(const shaping_percentages& figures, bool shaping) const
{
    const shaping_thresholds& t = thresholds_;
    shaping_step step;
    step.shaping = shaping;

    // A figure that was not measured must neither switch shaping on nor release it.
    if ((t.physical_on != 0 && !figures.physical_known) ||
        (t.virtual_on != 0 && !figures.virtual_known) ||
        (t.archive_on != 0 && !figures.archive_known)) {
        // step.shaping already carries the incoming state and the message stays empty, so check()
        // logs nothing.
        step.skipped = true;
        return step;
    }

    if (!shaping) {
        const char* reason = nullptr;
        // The first match supplies the reason when several resources are over. With physical_on =
        // 90, a use of 90.9 % is truncated to 90 and does not switch; 91 does.
        if (t.physical_on != 0 && figures.physical > t.physical_on)
            reason = "недостаточно оперативной памяти";
        else if (t.virtual_on != 0 && figures.virtual_ > t.virtual_on)
            reason = "недостаточно оперативной памяти (виртуальной)";
        else if (t.archive_on != 0 && figures.archive > t.archive_on)
            reason = "недостаточно места в архиве";
        if (reason) {
            step.shaping = true;
            step.switched_on = true;
            step.message =
                QString::fromUtf8("Включен режим шейпинга сеансов на входе менеджера. Причина: ") +
                QString::fromUtf8(reason);
        }
        return step;
    }

    // Each resource has to agree to the release. With on = 90 and off = 80, a figure of 85 neither
    // starts shaping nor ends it.
    if (may_switch_off(t.physical_on, t.physical_off, figures.physical) &&
        may_switch_off(t.virtual_on, t.virtual_off, figures.virtual_) &&
        may_switch_off(t.archive_on, t.archive_off, figures.archive)) {
        step.shaping = false;
        step.switched_off = true;
        step.message = QString::fromUtf8("Выключен режим шейпинга сеансов на входе менеджера");
    }
    return step;
}

shaping_step shaping_decision::check(const resource_figures& figures, bool shaping,
                                     message_keeper_::message_keeper* messages) const
{
    shaping_step step = decide(percentages(figures), shaping);
    // A null keeper just suppresses the logging; the step is returned either way.
    if (messages && !step.message.isEmpty())
        messages->add(log_message(manager_source, mt_warning, step.message));
    return step;
}
