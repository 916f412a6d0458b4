// The start-up steps of `main` as data, and the plan it follows through
// them while the system is incomplete: run every step whose service is
// built, skip a missing one that nothing run after it uses, and stop at
// the first missing one that a step still to run uses.  Private to
// kern/init_main.cpp and its tests.
#pragma once

#include <stddef.h>

// The most steps one step may name as needed (either kind).
#define STARTUP_MAX_NEEDS 8

struct startup_step {
    int ss_number;        // its place in the order: 1, 2, 3, ...
    const char* ss_name;  // the call(s) it makes, for the console
    void (*ss_run)(void);  // nullptr: its service is not built yet
    // Earlier steps whose services this one uses; 0 ends the list.
    int ss_needs[STARTUP_MAX_NEEDS];
    // Earlier steps whose services this one uses through a stand-in that
    // works without them (docs/STARTUP.md names them).  They do
    // not hold the step back; when the stand-in goes, move the step
    // number to ss_needs.
    int ss_standin[STARTUP_MAX_NEEDS];
};

enum class startup_action : unsigned char { run, skip, stop };

template <size_t N>
struct startup_plan {
    startup_action sp_action[N];
    size_t sp_stop;       // index of the step it stops at; N when it stops at none
    size_t sp_needed_by;  // index of the first step to run after sp_stop that needs it; N when none
};

constexpr bool startup_step_needs(const startup_step& s, int number) {
    for (int n : s.ss_needs)
        if (n == number) return true;
    return false;
}

// Where `main` stops and which steps it runs before that.  A missing step
// stops it when a built step after it would run and needs it; walking
// from the end makes "would run" exact: a step past a later stop never
// runs, so its needs do not stop anything earlier.  The last step never
// returns (thread 0 becomes the swapper), so `main` also stops there when
// that step is missing, with nobody naming it.
template <size_t N>
constexpr startup_plan<N> startup_make_plan(const startup_step (&steps)[N]) {
    startup_plan<N> p{};
    p.sp_stop = N;
    p.sp_needed_by = N;
    if (N > 0 && steps[N - 1].ss_run == nullptr) p.sp_stop = N - 1;
    for (size_t i = p.sp_stop; i-- > 0;) {
        if (steps[i].ss_run != nullptr) continue;
        for (size_t j = i + 1; j < p.sp_stop; j++) {
            if (steps[j].ss_run != nullptr && startup_step_needs(steps[j], steps[i].ss_number)) {
                p.sp_stop = i;
                p.sp_needed_by = j;
                break;
            }
        }
    }
    for (size_t i = 0; i < N; i++) {
        if (i < p.sp_stop)
            p.sp_action[i] = steps[i].ss_run != nullptr ? startup_action::run : startup_action::skip;
        else
            p.sp_action[i] = startup_action::stop;  // the stop itself and everything it cuts off
    }
    return p;
}

// What the table must satisfy: numbered 1, 2, 3, ... in order, named, and
// needing only earlier steps, each need listed once.
template <size_t N>
constexpr bool startup_steps_valid(const startup_step (&steps)[N]) {
    for (size_t i = 0; i < N; i++) {
        const startup_step& s = steps[i];
        if (s.ss_number != static_cast<int>(i) + 1 || s.ss_name == nullptr || s.ss_name[0] == '\0') return false;
        bool ended[2] = {false, false};
        const int* lists[2] = {s.ss_needs, s.ss_standin};
        for (int l = 0; l < 2; l++) {
            for (int k = 0; k < STARTUP_MAX_NEEDS; k++) {
                int n = lists[l][k];
                if (n == 0) {
                    ended[l] = true;
                    continue;
                }
                if (ended[l] || n < 1 || n >= s.ss_number) return false;
                for (int l2 = 0; l2 < 2; l2++)
                    for (int k2 = 0; k2 < STARTUP_MAX_NEEDS; k2++)
                        if ((l2 != l || k2 != k) && lists[l2][k2] == n) return false;
            }
        }
    }
    return true;
}
