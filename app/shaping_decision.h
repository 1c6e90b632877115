#pragma once
#include "core/message_keeper.h"
#include "app/system_monitor.h"

#include <QString>

#include <array>
#include <cstdint>

// The six shaping thresholds in percent; an on-threshold of 0 takes its resource out.
struct shaping_thresholds {
    std::uint32_t physical_on = 0;
    std::uint32_t physical_off = 0;
    std::uint32_t virtual_on = 0;
    std::uint32_t virtual_off = 0;
    std::uint32_t archive_on = 0;
    std::uint32_t archive_off = 0;

    // In the configuration's order: physical on/off, virtual on/off, archive on/off.
    static shaping_thresholds from_array(const std::array<std::uint32_t, 6>& values);
};

// Percentages the decision looks at; a figure that could not be measured is not known.
struct shaping_percentages {
    std::uint32_t physical = 0;
    std::uint32_t virtual_ = 0;
    std::uint32_t archive = 0;
    bool physical_known = false;
    bool virtual_known = false;
    bool archive_known = false;
};

// Outcome of one decision.
struct shaping_step {
    bool shaping = false;       // the state after the decision
    bool switched_on = false;   // the caller sets both shaping flags and counts the switch
    bool switched_off = false;  // the caller clears both shaping flags
    bool skipped = false;       // an enabled resource was not measured: nothing changed
    QString message;            // empty unless the state changed
};

// Input shaping: on when physical memory, virtual memory or the archive disk (tested in
// that order) is used above its on-threshold; off when every enabled resource is below
// its off-threshold. Comparisons are strict.
class shaping_decision {
public:
    explicit shaping_decision(const shaping_thresholds& thresholds);

    static std::uint32_t percent(std::uint64_t used, std::uint64_t total);
    static shaping_percentages percentages(const resource_figures& figures);

    // Pure decision from the percentages and the current state.
    shaping_step decide(const shaping_percentages& figures, bool shaping) const;

    // Decision from a measurement; a switch is logged at type 1 into `messages`.
    shaping_step check(const resource_figures& figures, bool shaping,
                       message_keeper_::message_keeper* messages) const;

    // Carries a step into the pipeline's and the archive's flags and the switch counter
    // (atomics of the caller's types).
    template <class Flag1, class Flag2, class Counter>
    static void apply(const shaping_step& step, Flag1& pipeline_flag, Flag2& archive_flag,
                      Counter& switched_on_count)
    {
        if (step.switched_on) {
            pipeline_flag.exchange(1);
            archive_flag.exchange(1);
            ++switched_on_count;
        } else if (step.switched_off) {
            pipeline_flag.exchange(0);
            archive_flag.exchange(0);
        }
    }

    const shaping_thresholds& thresholds() const { return thresholds_; }

private:
    bool may_switch_off(std::uint32_t on, std::uint32_t off, std::uint32_t value) const;

    shaping_thresholds thresholds_;
};
