// Kernel threads on the board: names and priorities, a thread never
// started, joins on either side of the exit barrier, the exit warning,
// and the one zombie proc0 keeps.

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/sched.h"

namespace {

struct run_note {
    int runs;
    int status;
};

void note_and_exit(void* arg) {
    auto* n = static_cast<run_note*>(arg);
    n->runs++;
    kthread_exit(n->status);
}

// How often the message buffer holds text since mark.
int logged_since(int32_t mark, const char* text) {
    const struct msgbuf* mb = msgbufp;
    const size_t len = libkern::strlen(text);
    char window[96];
    if (len >= sizeof window) return 0;
    size_t n = 0;
    int seen = 0;
    for (int32_t i = mark; i != mb->msg_bufx; i = (i + 1) % mb->msg_bufs) {
        if (n == sizeof window) {
            libkern::memmove(window, window + 1, --n);
        }
        window[n++] = mb->msg_bufc[i];
        if (n >= len && libkern::memcmp(window + n - len, text, len) == 0) seen++;
    }
    return seen;
}

// Gives the CPU away until done() holds.
template <class F>
bool wait_for(F done) {
    for (int i = 0; i < 10000 && !done(); i++) yield();
    return done();
}

}  // namespace

KTEST(kthread, names_are_cut_at_15_and_priorities_follow_the_class) {
    ktest_cpu::fixture f;
    const struct {
        int flags;
        int pri;
        int want_pri;
        int want_class;
    } cases[] = {
        {KTHREAD_TS, PRI_NONE, MAXPRI_USER, SCHED_OTHER},
        {0, PRI_NONE, PRI_KERNEL_LOCK, SCHED_RR},
        {KTHREAD_TS, 80, 80, SCHED_OTHER},
    };
    run_note note{};
    for (const auto& c : cases) {
        struct lwp* l = nullptr;
        KT_ASSERT_EQ(kthread_create(c.pri, c.flags | KTHREAD_IDLE | KTHREAD_MPSAFE, nullptr, note_and_exit, &note,
                                    &l, "%s-%d", "abcdefghijklmnopqrst", 7),
                     0);
        KT_EXPECT_STREQ(l->l_name, "abcdefghijklmno");
        KT_EXPECT_EQ(l->l_priority, c.want_pri);
        KT_EXPECT_EQ(l->l_class, c.want_class);
        KT_EXPECT_EQ(l->l_proc, &proc0);
        KT_EXPECT_TRUE(l->l_prflag & LPR_DETACHED);
        KT_EXPECT_EQ(l->l_stat, LSIDL);
        // Never started: destroying it leaves it proc0's zombie, unrun.
        kthread_destroy(l);
        KT_EXPECT_EQ(proc0.p_zomblwp, l);
        KT_EXPECT_EQ(proc0.p_nzlwps, 1);
    }
    for (int i = 0; i < 10; i++) yield();
    KT_EXPECT_EQ(note.runs, 0);
}

namespace {

struct join_case {
    run_note note;
    struct lwp* l;
};
join_case joined;

}  // namespace

// Joined while it still runs: the joiner waits at the barrier for it.
KTEST(kthread, join_waits_for_a_running_thread) {
    ktest_cpu::fixture f;
    joined = {};
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, note_and_exit, &joined.note,
                                &joined.l, "joinme"),
                 0);
    KT_EXPECT_TRUE(joined.l->l_pflag & LP_MUSTJOIN);
    KT_EXPECT_EQ(kthread_join(joined.l), 0);
    KT_EXPECT_EQ(joined.note.runs, 1);
}

// Joined after it reached the barrier: the join releases it and returns.
KTEST(kthread, join_releases_a_thread_waiting_at_its_barrier) {
    ktest_cpu::fixture f;
    joined = {};
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, note_and_exit, &joined.note,
                                &joined.l, "waiter"),
                 0);
    KT_EXPECT_TRUE(wait_for([] { return joined.note.runs == 1 && joined.l->l_stat == LSSLEEP; }));
    KT_EXPECT_EQ(kthread_join(joined.l), 0);
    KT_EXPECT_TRUE(wait_for([] { return proc0.p_zomblwp == joined.l; }));
    KT_EXPECT_EQ(proc0.p_zomblwp, joined.l);
}

namespace {
run_note exits[3];
}

// Each exit frees the zombie before it: proc0 keeps one, the last; a
// non-zero status is logged once with the thread's name and id.
namespace {
alignas(8) char log_area[2048];
}

KTEST(kthread, exits_keep_one_zombie_and_warn_on_status) {
    ktest_cpu::fixture f;
    // The console lines go to a message buffer of the test's own.
    struct msgbuf* const saved_p = msgbufp;
    const int saved_enabled = msgbufenabled;
    const int saved_mapped = msgbufmapped;
    libkern::memset(log_area, 0, sizeof log_area);
    initmsgbuf(log_area, sizeof log_area);
    const int32_t mark = msgbufp->msg_bufx;
    const int nlwps = proc0.p_nlwps - proc0.p_nzlwps;
    struct lwp* l[3];
    for (int i = 0; i < 3; i++) {
        exits[i] = {0, i == 2 ? 5 : 0};
        KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, note_and_exit, &exits[i], &l[i], "exit%d", i),
                     0);
    }
    KT_EXPECT_TRUE(wait_for([] { return exits[0].runs + exits[1].runs + exits[2].runs == 3; }));
    KT_EXPECT_TRUE(wait_for([&] { return proc0.p_zomblwp == l[2]; }));
    KT_EXPECT_EQ(proc0.p_nzlwps, 1);
    KT_EXPECT_EQ(proc0.p_nlwps - proc0.p_nzlwps, nlwps);
    KT_EXPECT_STREQ(l[2]->l_name, "(zombie)");
    char line[64];
    kern::snprintf(line, sizeof line, "WARNING: kthread `exit2' (%d) exits with status 5\n", static_cast<int>(l[2]->l_lid));
    const int warned = logged_since(mark, line);
    const int quiet = logged_since(mark, "kthread `exit0'") + logged_since(mark, "kthread `exit1'");
    msgbufp = saved_p;
    msgbufenabled = saved_enabled;
    msgbufmapped = saved_mapped;
    KT_EXPECT_EQ(warned, 1);
    KT_EXPECT_EQ(quiet, 0);
}
