// The start-up plan: which steps `main` runs, skips and stops at, on small
// tables whose shape shows each rule.

#include "kern/init_main_steps.h"
#include "sys/ktest.h"

namespace {

// Does nothing: the tests only build plans and compare them, so all that counts is that the
// pointer is not null. A step with nullptr in its place is a missing one.
void step_fn(void) {}

// One letter per step, so that a row of expected actions reads in the order of its table.
constexpr startup_action R = startup_action::run;
constexpr startup_action S = startup_action::skip;
constexpr startup_action X = startup_action::stop;

// N is deduced from the plan and from the braced list alike, so a list with too few or too many
// actions does not compile.
template <size_t N>
void expect_actions(const startup_plan<N>& p, const startup_action (&want)[N]) {
    for (size_t i = 0; i < N; i++) KT_EXPECT_EQ(p.sp_action[i], want[i]);
}

}  // namespace

KTEST(startup, skips_what_nothing_needs_and_stops_where_a_later_step_needs_it) {
    const startup_step steps[] = {
        {1, "one", step_fn, {}, {}},
        {2, "two", nullptr, {}, {}},  // nobody uses it
        {3, "three", step_fn, {1}, {}},
        {4, "four", nullptr, {}, {}},
        {5, "five", step_fn, {}, {}},
        {6, "six", step_fn, {3, 4}, {}},
        {7, "seven", step_fn, {}, {}},
    };
    startup_plan<7> p = startup_make_plan(steps);
    expect_actions(p, {R, S, R, X, X, X, X});
    // Needs are step numbers from 1, but the plan's fields are indices from 0: 3 is step 4, and 5
    // is step 6.
    KT_EXPECT_EQ(p.sp_stop, 3u);
    KT_EXPECT_EQ(p.sp_needed_by, 5u);
}

// Step 5 needs step 2, but step 3 stops the run before step 5 could: step
// 2 is only skipped, and the steps up to 3 still run.
KTEST(startup, a_need_beyond_the_stop_does_not_stop_earlier) {
    const startup_step steps[] = {
        {1, "one", step_fn, {}, {}},
        {2, "two", nullptr, {}, {}},
        {3, "three", nullptr, {}, {}},
        {4, "four", step_fn, {3}, {}},
        {5, "five", step_fn, {2}, {}},
    };
    startup_plan<5> p = startup_make_plan(steps);
    expect_actions(p, {R, S, X, X, X});
    KT_EXPECT_EQ(p.sp_stop, 2u);
    KT_EXPECT_EQ(p.sp_needed_by, 3u);
}

KTEST(startup, names_the_first_step_that_needs_the_missing_one) {
    // Step 3 names the missing step second in its list, after one that is present, so a plan that
    // looked only at first needs would blame step 4.
    const startup_step steps[] = {
        {1, "one", nullptr, {}, {}},
        {2, "two", step_fn, {}, {}},
        {3, "three", step_fn, {2, 1}, {}},
        {4, "four", step_fn, {1}, {}},
    };
    startup_plan<4> p = startup_make_plan(steps);
    expect_actions(p, {X, X, X, X});
    KT_EXPECT_EQ(p.sp_stop, 0u);
    KT_EXPECT_EQ(p.sp_needed_by, 2u);
}

KTEST(startup, a_need_served_by_a_stand_in_holds_nothing_back) {
    const startup_step steps[] = {
        {1, "one", nullptr, {}, {}},
        {2, "two", step_fn, {}, {1}},
        {3, "three", step_fn, {2}, {}},
    };
    startup_plan<3> p = startup_make_plan(steps);
    expect_actions(p, {S, R, R});
    // An index equal to the table's length, here 3, means none: no stop, and no step held back.
    KT_EXPECT_EQ(p.sp_stop, 3u);
    KT_EXPECT_EQ(p.sp_needed_by, 3u);
}

// The last step never returns: missing, it is where `main` stops, needed or
// not.
KTEST(startup, stops_at_a_missing_last_step_with_nobody_needing_it) {
    const startup_step steps[] = {
        {1, "one", step_fn, {}, {}},
        {2, "two", nullptr, {}, {}},
        {3, "three", nullptr, {}, {}},
    };
    startup_plan<3> p = startup_make_plan(steps);
    expect_actions(p, {R, S, X});
    KT_EXPECT_EQ(p.sp_stop, 2u);
    // Again the table's length, though there is a stop: no step needs the missing one.
    KT_EXPECT_EQ(p.sp_needed_by, 3u);
}

// Zero ends a list of needs, so {0, 1} has an entry past its end, and the case below step 1 uses
// -1.
KTEST(startup, table_checks) {
    struct {
        const char* what;
        startup_step second;  // after {1, "one", ...}
        bool valid;
    } cases[] = {
        {"good", {2, "two", step_fn, {1}, {}}, true},
        {"good, served by a stand-in", {2, "two", step_fn, {}, {1}}, true},
        {"numbered out of order", {3, "two", step_fn, {}, {}}, false},
        {"no name", {2, "", step_fn, {}, {}}, false},
        {"null name", {2, nullptr, step_fn, {}, {}}, false},
        {"needs itself", {2, "two", step_fn, {2}, {}}, false},
        {"needs a later step", {2, "two", step_fn, {3}, {}}, false},
        {"needs step 0 or below", {2, "two", step_fn, {-1}, {}}, false},
        {"a need after the end of the list", {2, "two", step_fn, {0, 1}, {}}, false},
        {"a need listed twice", {2, "two", step_fn, {1, 1}, {}}, false},
        {"a need in both lists", {2, "two", step_fn, {1}, {1}}, false},
    };
    for (const auto& c : cases) {
        // The first row is the same valid step each time, so the verdict turns on the second
        // alone.
        const startup_step steps[] = {{1, "one", step_fn, {}, {}}, c.second};
        if (startup_steps_valid(steps) != c.valid) {
            // No case bears this text, so the comparison fails whenever it is reached.
            KT_EXPECT_STREQ(c.what, "(judged wrongly)");  // names the case
        }
    }
}
