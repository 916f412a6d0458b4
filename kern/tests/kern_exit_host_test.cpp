// Fork's refusals (the __clone flags, the process limits and their log
// line), and exit and wait over hand-made families: what exit1 leaves
// behind, the wait options and the status words.

#include <gtest/gtest.h>

#include "sys/signalvar.h"
#include "sys/wait.h"

#include <string>
#include <utility>
#include <vector>

#include "kern/kern_proc_internal.h"
#include "kern/kern_sig_standin.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "sys/condvar.h"
#include "sys/filedesc.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/syscallargs_fork.h"
#include "sys/uidinfo.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// maxproc set so that the next fork finds the table full.
class fork_limits : public ::testing::Test {
protected:
    // These member initialisers run when the fixture is constructed, before SetUp changes the
    // globals, so TearDown has the real values to put back.
    int saved_maxproc = maxproc;
    struct timeval saved_last = lasttfm;
    void SetUp() override {
        kauth_test::models_up();
        // With 5 processes the limit becomes 6, and the tests here expect fork1 to refuse at that
        // point. It is worked out from nprocs for each test, because earlier tests may have left a
        // different count.
        maxproc = static_cast<int>(nprocs) + 1;
        // Zeroing the time of the last log line makes the first refusal in a test count as long
        // overdue, whatever an earlier test logged.
        lasttfm = {};
        (void)host::console_take();
    }
    void TearDown() override {
        maxproc = saved_maxproc;
        lasttfm = saved_last;
    }
    // Returns fork1's error alone. The values in rv are not passed on, so a caller learns only
    // whether the fork was refused.
    int fork_once() {
        register_t rv[2] = {-1, -1};
        return fork1(curlwp, 0, SIGCHLD_NUM, nullptr, 0, nullptr, nullptr, rv, nullptr);
    }
};

constexpr const char* kFull = "proc: table is full - increase kern.maxproc or NPROC";

TEST_F(fork_limits, full_table_refuses_and_logs_once_per_ten_seconds) {
    kauth_test::acting_as user(kauth_test::kUser);
    // A refused fork must give back any slot it counted on the way, so nprocs has to end where it
    // began.
    const u_int before = nprocs;
    EXPECT_EQ(fork_once(), EAGAIN);
    EXPECT_EQ(nprocs, before);
    EXPECT_EQ(count_of(host::console_take(), kFull), 1u);
    // The error repeats on every refusal but the log line does not. The count of 0 relies on
    // console_take emptying the log as it reads it; otherwise the first line would be found again.
    EXPECT_EQ(fork_once(), EAGAIN);
    EXPECT_EQ(count_of(host::console_take(), kFull), 0u);
    // Eleven seconds later it is logged again.
    lasttfm.tv_sec -= 11;
    EXPECT_EQ(fork_once(), EAGAIN);
    EXPECT_EQ(count_of(host::console_take(), kFull), 1u);
}

TEST_F(fork_limits, per_user_limit_refuses_quietly_and_restores_both_counts) {
    // Puts the real table limit back, undoing SetUp, so that the user's own limit is what refuses
    // the fork.
    maxproc = saved_maxproc;
    // The user table is set up only if no earlier test has done it, so counts already kept there
    // survive.
    if (uihashtbl == nullptr) uid_init();
    // The process scope's own listener lets a fork below the last slots.
    kauth_listener_t const listener = kauth_listen_scope(KAUTH_SCOPE_PROCESS, proc_listener_cb, nullptr);
    kauth_test::acting_as user(kauth_test::kUser);
    struct plimit lim{};
    // lim starts zeroed, and a zero limit would refuse everything. Raising each one to infinity
    // leaves RLIMIT_NPROC, set below, as the one limit that can bite.
    for (struct rlimit& r : lim.pl_rlimit) r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    struct plimit* const saved = curlwp->l_proc->p_limit;
    // Changing the count by 0 is a way to read it. The limit is then set to that same number: a
    // user with 2 processes gets a limit of 2, and a third is one too many.
    const int mine = chgproccnt(kauth_test::kUser, 0);
    lim.pl_rlimit[RLIMIT_NPROC].rlim_cur = static_cast<rlim_t>(mine);
    curlwp->l_proc->p_limit = &lim;
    const u_int before = nprocs;
    EXPECT_EQ(fork_once(), EAGAIN);
    // lim lives on this stack frame, so the process must get its own limits back before the test
    // returns.
    curlwp->l_proc->p_limit = saved;
    EXPECT_EQ(nprocs, before);
    EXPECT_EQ(chgproccnt(kauth_test::kUser, 0), mine);
    EXPECT_EQ(count_of(host::console_take(), kFull), 0u);
    kauth_unlisten_scope(listener);
}

// Flags that __clone refuses come back EINVAL; the others reach fork1,
// which the full table then refuses.
TEST_F(fork_limits, clone_flags) {
    kauth_test::acting_as user(kauth_test::kUser);
    // The full table from SetUp lets accepted flags be tested without making a process: EAGAIN
    // means the flags passed and fork1 was reached. The pair with exit signals 64 and 63 differs
    // in nothing else, so it pins the highest signal accepted. It also shows that 0x800, refused
    // alone, is allowed along with 0x100.
    const struct {
        int flags;
        int error;
    } cases[] = {
        {0x1000 | 20, EINVAL},        // a shared pid
        {0x2000 | 20, EINVAL},        // traced
        {0x800 | 20, EINVAL},         // shared actions, private memory
        {0x100 | 0x800 | 64, EINVAL}, // exit signal 64
        {0x100 | 0x800 | 63, EAGAIN},
        {0x100 | 0x200 | 0x400 | 0x4000, EAGAIN},
        {20, EAGAIN},
    };
    for (const auto& c : cases) {
        struct sys___clone_args a{};
        a.flags.datum = c.flags;
        register_t rv[2] = {};
        EXPECT_EQ(sys___clone(curlwp, &a, rv), c.error) << std::hex << c.flags;
    }
}

// A family: the parent (pid 40), init (pid 1) and children made by hand,
// in the pid table and on the process lists.
class family : public ::testing::Test {
protected:
    struct proc zero{}, init{}, parent{};
    // kids[0] to kids[2] have pids 41 to 43 and belong to the parent. kids[3], pid 44, is the
    // child of kids[0] and so the parent's grandchild.
    struct proc kids[4]{};
    struct proc* saved_initproc = initproc;
    struct proc* saved_allproc = allproc_head;
    struct proc* saved_zombproc = zombproc_head;
    struct proc* saved_curproc = nullptr;
    struct pgrp grp{};
    // One record each: init takes 0, the parent 1 and the children 2 to 5.
    struct pstats stats[6]{};
    // One working-directory record, shared by them all (no directories):
    // exit drops each one's share, the fixture keeps its own.
    struct cwdinfo dirs{nullptr, nullptr, nullptr, {}, 022, 1};

    // Fills in what wait and exit use, and adds a share of dirs for this process: six calls take
    // the count from 1 to 7. The address space is not set here, so a test that runs exit1 must
    // supply p_vmspace first.
    void prepare(struct proc* p, pid_t_k pid, struct pstats* st) {
        p->p_cwdi = &dirs;
        dirs.share_count++;
        p->p_pid = pid;
        p->p_stat = SACTIVE;
        p->p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&p->p_stmutex, MUTEX_SPIN, SPL_HIGH);
        cv_init(&p->p_waitcv, "wait");
        p->p_cred = kauth_cred_alloc();
        p->p_stats = st;
        p->p_exitsig = SIGCHLD_NUM;
        p->p_pgrp = &grp;
        ilist<&proc::p_list>(allproc_head).insert_head(p);
    }
    // Sets both the parent pointer and the copied parent pid, which must agree. Children go in at
    // the head, so the parent's list reads 43, 42, 41. p must already have its pid.
    void adopt(struct proc* child, struct proc* p) {
        child->p_pptr = p;
        child->p_ppid = p->p_pid;
        ilist<&proc::p_sibling>(p->p_children).insert_head(child);
    }

    void SetUp() override {
        kauth_test::scopes_up();
        pid_table_setup(&zero);
        // The global lists start empty so that walks over them meet this family alone; TearDown
        // puts the saved heads back.
        allproc_head = nullptr;
        zombproc_head = nullptr;
        grp.pg_id = 40;
        prepare(&init, 1, &stats[0]);
        prepare(&parent, 40, &stats[1]);
        for (int i = 0; i < 4; i++) {
            prepare(&kids[i], 41 + i, &stats[2 + i]);
            adopt(&kids[i], i < 3 ? &parent : &kids[0]);
        }
        for (struct proc* p : {&init, &parent, &kids[0], &kids[1], &kids[2], &kids[3]}) {
            // A pid's slot is its low bits under the mask. The six pids must differ in those bits,
            // or a later one would overwrite an earlier slot.
            struct pid_table* pt = &pid_table[p->p_pid & pid_tbl_mask];
            pt->pt_slot = reinterpret_cast<uintptr_t>(p);
            pt->pt_pid = p->p_pid;
        }
        initproc = &init;
        saved_curproc = curlwp->l_proc;
        // wait works for the process of the calling thread, so the test thread acts as the parent
        // until TearDown.
        curlwp->l_proc = &parent;
    }
    void TearDown() override {
        // The globals are restored before anything is freed, because they point at members of this
        // fixture that are about to go away.
        curlwp->l_proc = saved_curproc;
        initproc = saved_initproc;
        allproc_head = saved_allproc;
        zombproc_head = saved_zombproc;
        for (struct proc* p : {&init, &parent, &kids[0], &kids[1], &kids[2], &kids[3]}) {
            kauth_cred_free(p->p_cred);
            cv_destroy(&p->p_waitcv);
            mutex_obj_free(p->p_lock);
        }
    }

    // Hand-made states: a zombie with its status, a stop not yet reported.
    void zombie(struct proc* p, int status) {
        // Only the state, the status and the parent's count change. Unlike a real exit, the
        // process stays on allproc and keeps its place among its siblings. adopt must have set
        // p_pptr.
        p->p_stat = SZOMB;
        p->p_xstat = static_cast<uint16_t>(status);
        p->p_pptr->p_nstopchild++;
    }
    void stopped(struct proc* p, int sig) {
        p->p_stat = SSTOP;
        p->p_xstat = static_cast<uint16_t>(sig);
        // Clearing p_waited marks the stop as unreported, and the parent's count must rise with
        // it: a_stop_is_reported_once expects the report to bring that count back to 0.
        p->p_waited = 0;
        p->p_pptr->p_nstopchild++;
    }

    struct wait_result {
        int error, pid, status;
    };
    // The pid goes in as the search key and comes back as the child found, or 0. A status still at
    // -1 shows that wait stored none.
    wait_result wait_for(int pid, int options) {
        int status = -1;
        const int error = do_sys_wait(&pid, &status, options, nullptr);
        return {error, pid, status};
    }
};

// Kernel callers ask for no reaping: these children are not pool objects.
constexpr int kPeek = WNOWAIT | WOPTSCHECKED;

TEST_F(family, wait_options_and_status_words) {
    zombie(&kids[1], W_EXITCODE(3, 0));
    stopped(&kids[2], 17);
    // kids[0] keeps running beside the zombie and the stop. The valid cases peek, so one leaves
    // the family unchanged for the next. W_EXITCODE(3, 0) is 3 << 8, or 0x300; the stop by 17
    // (0x11) is reported as 0x11 << 8 | 0x7f, or 0x117f. Group 41 fails although pid 41 exists,
    // since the whole family is in group 40.
    const struct {
        const char* what;
        int pid, options;
        wait_result want;
    } cases[] = {
        {"the zombie by pid: exit(3)", 42, kPeek, {0, 42, 0x300}},
        {"any: the zombie first", -1, kPeek, {0, 42, 0x300}},
        {"no zombies: running and unreported stops without WUNTRACED", -1, kPeek | WNOZOMBIE | WNOHANG,
         {0, 0, -1}},
        {"a stop with WUNTRACED", 43, kPeek | WUNTRACED, {0, 43, 0x117f}},
        {"a running child with WNOHANG", 41, kPeek | WNOHANG, {0, 0, -1}},
        {"a grandchild is not a child", 44, kPeek | WNOHANG, {ECHILD, 0, -1}},
        {"a process that does not exist", 77, kPeek | WNOHANG, {ECHILD, 0, -1}},
        {"only other exit signals: none matches", -1, kPeek | WALTSIG | WNOHANG, {ECHILD, 0, -1}},
        {"the caller's group", -40, kPeek, {0, 42, 0x300}},
        {"a group with no child in it", -41, kPeek | WNOHANG, {ECHILD, 0, -1}},
        {"a kernel option from a user", -1, WNOWAIT, {EINVAL, 0, -1}},
        {"an unknown option", -1, 0x100, {EINVAL, 0, -1}},
    };
    for (const auto& c : cases) {
        const wait_result r = wait_for(c.pid, c.options);
        EXPECT_EQ(r.error, c.want.error) << c.what;
        EXPECT_EQ(r.pid, c.want.pid) << c.what;
        EXPECT_EQ(r.status, c.want.status) << c.what;
    }
}

TEST_F(family, a_stop_is_reported_once) {
    stopped(&kids[2], 17);
    // WNOWAIT is left out on purpose, since peeking would not mark the stop as reported. No child
    // is a zombie here, so nothing can be reaped. The second call gives 0 and not an error because
    // the children still exist.
    EXPECT_EQ(wait_for(-1, WUNTRACED | WNOHANG).pid, 43);
    EXPECT_EQ(parent.p_nstopchild, 0u);
    EXPECT_EQ(wait_for(-1, WUNTRACED | WNOHANG).pid, 0);
}

TEST_F(family, exit_signal_filters) {
    kids[1].p_exitsig = 0;  // exits silently
    zombie(&kids[1], 0);
    // The silent zombie is passed over, but 41 and 43 still match, so the answer is 0 and not
    // ECHILD. WALTSIG picks children whose exit signal is not SIGCHLD, and WALLSIG takes both
    // sorts.
    EXPECT_EQ(wait_for(-1, kPeek | WNOHANG).pid, 0);
    EXPECT_EQ(wait_for(-1, kPeek | WALTSIG).pid, 42);
    EXPECT_EQ(wait_for(-1, kPeek | WALLSIG).pid, 42);
    // Named by pid, a filtered child ends the search.
    EXPECT_EQ(wait_for(42, kPeek | WNOHANG).error, ECHILD);
}

TEST_F(family, reparent_moves_the_stop_count_and_gives_init_sigchld) {
    kids[3].p_exitsig = 0;
    zombie(&kids[3], 0);
    // proc_reparent changes the family links of two parents at once, so it is called with
    // proc_lock held.
    mutex_enter(proc_lock);
    proc_reparent(&kids[3], &init);
    mutex_exit(proc_lock);
    EXPECT_EQ(kids[0].p_nstopchild, 0u);
    EXPECT_EQ(init.p_nstopchild, 1u);
    EXPECT_EQ(init.p_children, &kids[3]);
    EXPECT_EQ(kids[3].p_ppid, 1);
    // The child had exit signal 0, which a plain wait skips. Under init it must be SIGCHLD again,
    // or init would not find it.
    EXPECT_EQ(kids[3].p_exitsig, SIGCHLD_NUM);
    EXPECT_EQ(kids[0].p_children, nullptr);
}

TEST_F(family, exit_signal_record) {
    // Codes 1, 2 and 3 are exited, killed and dumped core. A stop word is not a death by signal,
    // so it also gets 1. An exit signal other than SIGCHLD is sent with code 0, unless the child
    // is traced, which turns it back into SIGCHLD.
    const struct {
        int xstat, slflag, exitsig;
        int signo, code;
    } cases[] = {
        {W_EXITCODE(3, 0), 0, SIGCHLD_NUM, SIGCHLD_NUM, 1},
        {W_STOPCODE(17), 0, SIGCHLD_NUM, SIGCHLD_NUM, 1},
        {9, 0, SIGCHLD_NUM, SIGCHLD_NUM, 2},
        {9 | WCOREFLAG, 0, SIGCHLD_NUM, SIGCHLD_NUM, 3},
        {0, 0, 30, 30, 0},
        {0, PSL_TRACED, 30, SIGCHLD_NUM, 1},
    };
    for (const auto& c : cases) {
        kids[1].p_xstat = static_cast<uint16_t>(c.xstat);
        kids[1].p_slflag = c.slflag;
        kids[1].p_exitsig = c.exitsig;
        ksiginfo_t ksi{};
        exit_psignal(&kids[1], &parent, &ksi);
        EXPECT_EQ(ksi.ksi_signo, c.signo) << c.xstat;
        EXPECT_EQ(ksi.ksi_code, c.code) << c.xstat;
        EXPECT_EQ(ksi.ksi_pid, 42);
        // The record carries the whole status word, not just the exit code or signal taken from
        // it.
        EXPECT_EQ(ksi.ksi_status, c.xstat);
    }
}

// exit1 run by a thread of kids[0] (whose child is kids[3]).
struct exiting {
    struct proc* p;
    int rv;
    // Head for the thread's l_list link, used in place of the global list. It sits in the test's
    // frame, so the test must run the thread before returning.
    struct lwp* lwps = nullptr;
};

// Makes the new thread the only one of e->p, with both thread counts at 1 to match. exit1 is
// entered with p_lock held and does not return, so there is no unlock here.
void run_exit(void* arg) {
    auto* e = static_cast<exiting*>(arg);
    struct lwp* l = curlwp;
    l->l_proc = e->p;
    ilist<&lwp::l_sibling>(e->p->p_lwps).insert_head(l);
    ilist<&lwp::l_list>(e->lwps).insert_head(l);
    e->p->p_nlwps = 1;
    e->p->p_nrlwps = 1;
    mutex_enter(e->p->p_lock);
    exit1(l, e->rv);
}

TEST_F(family, exit_hands_children_to_init_and_leaves_a_zombie_first_in_line) {
    kids[0].p_vmspace = &vmspace0;
    exiting e{&kids[0], W_EXITCODE(3, 0)};
    host::thread_start("exit", run_exit, &e, 40);
    host::run_ready();
    EXPECT_EQ(kids[0].p_stat, SZOMB);
    EXPECT_EQ(zombproc_head, &kids[0]);
    // kids[0] was last among its siblings (43, 42, 41). Exit moves it to the front, where a wait
    // for any child meets it first.
    EXPECT_EQ(parent.p_children, &kids[0]);
    EXPECT_EQ(parent.p_nstopchild, 1u);
    EXPECT_EQ(kids[3].p_pptr, &init);
    EXPECT_EQ(kids[3].p_ppid, 1);
    EXPECT_EQ(init.p_children, &kids[3]);
    EXPECT_EQ(wait_for(41, kPeek).status, 0x300);
    // Its thread is a zombie, off the CPU.
    EXPECT_EQ(kids[0].p_lwps->l_stat, LSZOMB);
}

TEST_F(family, a_parent_that_does_not_wait_hands_the_zombie_to_init) {
    kids[0].p_vmspace = &vmspace0;
    kids[3].p_pptr = nullptr;  // kids[0] childless here
    kids[0].p_children = nullptr;
    parent.p_flag |= PK_NOCLDWAIT;
    // With its siblings gone, kids[0] is the parent's last child. Once it passes to init the
    // parent has none left, so the final wait gives ECHILD; a remaining sibling would make it 0.
    ilist<&proc::p_sibling>::remove(&kids[1]);
    ilist<&proc::p_sibling>::remove(&kids[2]);
    exiting e{&kids[0], W_EXITCODE(0, 0)};
    host::thread_start("exit", run_exit, &e, 40);
    host::run_ready();
    EXPECT_EQ(kids[0].p_pptr, &init);
    EXPECT_EQ(init.p_nstopchild, 1u);
    EXPECT_EQ(parent.p_nstopchild, 0u);
    EXPECT_EQ(wait_for(-1, kPeek | WNOHANG).error, ECHILD);
}

// Notes on a process: each filter sees the hint once, even the one whose
// event routine takes its own note off the list.
std::vector<std::pair<int, long>> note_hints;
// Lets record_hint reach the list head, which is a local of the test.
struct klist* note_list = nullptr;

int record_hint(struct knote* kn, long hint) {
    note_hints.emplace_back(static_cast<int>(kn->kn_kevent.ident), hint);
    if (kn->kn_kevent.ident == 1) note_list->slh_first = kn->kn_selnext;  // unlinks itself (first on the list)
    return 0;
}
// Only the event routine is set. The attach and detach entries are null, so these notes can be
// posted to but not attached or detached.
const struct filterops recording_filtops = {0, nullptr, nullptr, record_hint};

TEST_F(family, exit_posts_the_exit_note_to_every_filter_on_the_process) {
    kids[0].p_vmspace = &vmspace0;
    struct knote first{}, second{};
    first.kn_kevent.ident = 1;
    second.kn_kevent.ident = 2;
    first.kn_fop = second.kn_fop = &recording_filtops;
    first.kn_selnext = &second;
    struct klist notes{&first};
    kids[0].p_klist = note_list = &notes;
    note_hints.clear();
    exiting e{&kids[0], W_EXITCODE(0, 0)};
    host::thread_start("exit", run_exit, &e, 40);
    host::run_ready();
    // Each note appears once and in list order, which shows that the walk got past the first
    // note's removal of itself.
    const std::vector<std::pair<int, long>> want{{1, static_cast<long>(NOTE_EXIT)}, {2, static_cast<long>(NOTE_EXIT)}};
    EXPECT_EQ(note_hints, want);
    EXPECT_EQ(notes.slh_first, &second);
}

}  // namespace
