// The process table's id sequence and growth, the lookups, group entry
// and the orphaned-group signals.

#include <string.h>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "kern/kern_proc_internal.h"
#include "kern/kern_sig_standin.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "lib/libkern/libkern.h"
#include "tests/host/host_kernel.h"
#include "uvm/uvm_map.h"

using host::signals_posted;

namespace {

class proc_table : public ::testing::Test {
protected:
    struct proc zero{};
    std::vector<std::unique_ptr<struct proc>> procs;

    void SetUp() override {
        zero.p_pid = 0;
        zero.p_stat = SACTIVE;
        pid_table_setup(&zero);
        signals_posted.clear();
    }

    struct proc* make(char stat = SACTIVE) {
        procs.push_back(std::make_unique<struct proc>());
        struct proc* p = procs.back().get();
        p->p_pid = -1;
        p->p_stat = stat;
        proc_alloc_pid(p);
        return p;
    }

    void release(struct proc* p) {
        mutex_enter(proc_lock);
        proc_free_pid(p->p_pid);
        mutex_exit(proc_lock);
    }
};

TEST_F(proc_table, first_ids_count_up_from_one) {
    for (pid_t_k want = 1; want <= 5; want++) EXPECT_EQ(make()->p_pid, want);
}

// 29 processes and slot 0 fill the 30 that the first table hands out; the
// next one doubles the table first and every live process stays findable.
TEST_F(proc_table, grows_at_thirty_used_slots_and_keeps_processes) {
    for (int i = 0; i < 29; i++) make();
    EXPECT_EQ(pid_tbl_mask, 31u);
    EXPECT_EQ(pid_alloc_cnt, 30u);
    struct proc* p = make();
    EXPECT_EQ(pid_tbl_mask, 63u);
    EXPECT_EQ(pid_alloc_lim, 60u);
    // The new upper half heads the free list, with ids above all before.
    EXPECT_EQ(p->p_pid, 96);
    for (auto& q : procs) EXPECT_EQ(proc_find_raw(q->p_pid), q.get()) << q->p_pid;
    EXPECT_EQ(proc_find_raw(0), &zero);
}

// Ids rise until pid_max, then wrap to the low range, never onto a slot in
// use.
TEST_F(proc_table, ids_wrap_past_pid_max_skipping_live_slots) {
    struct proc* keep = make();  // id 1 stays live
    pid_t_k last = keep->p_pid;
    pid_t_k wrapped = -1;
    struct proc scratch{};
    for (int n = 0; n < 40000 && wrapped < 0; n++) {
        scratch.p_pid = -1;
        scratch.p_stat = SACTIVE;
        pid_t_k id = proc_alloc_pid(&scratch);
        ASSERT_NE(id, keep->p_pid);
        ASSERT_LE(id, 30000);
        if (id < last) wrapped = id;
        last = id;
        release(&scratch);
    }
    ASSERT_GE(wrapped, 0) << "no wrap";
    EXPECT_LT(wrapped, 32);
    EXPECT_GT(last, 0);
    EXPECT_EQ(pid_tbl_mask, 31u);  // one process at a time never grows it
}

// At 32768 slots the mask passes 30000: pid_max follows the table and the
// limit is ORed with itself shifted, not doubled.  A group that outlives
// its process keeps its slot through every doubling.
TEST_F(proc_table, growth_to_32768_slots_raises_pid_max) {
    struct proc* leader = make();
    struct proc member{};
    struct pgrp pg{};
    pg.pg_id = leader->p_pid;
    pg.pg_members.lh_first = &member;
    pid_table[pg.pg_id & pid_tbl_mask].pt_pgrp = &pg;
    const pid_t_k gid = pg.pg_id;
    release(leader);

    u_int lim_before = 0;
    while (pid_tbl_mask < 32767) {
        if (pid_tbl_mask == 16383) lim_before = pid_alloc_lim;
        make();
    }
    EXPECT_EQ(lim_before, 15360u);
    EXPECT_EQ(pid_max, 65535);
    EXPECT_EQ(pid_alloc_lim, lim_before | (lim_before << 1));
    EXPECT_EQ(pgrp_find(gid), &pg);
    EXPECT_EQ(proc_find_raw(gid), nullptr);
    for (auto& q : procs) {
        if (q.get() == leader) continue;
        ASSERT_EQ(proc_find_raw(q->p_pid), q.get()) << q->p_pid;
        ASSERT_NE(q->p_pid, gid);
    }
    pid_table[gid & pid_tbl_mask].pt_pgrp = nullptr;
}

TEST_F(proc_table, proc_find_misses_embryonic_and_zombie_processes) {
    const struct {
        char stat;
        bool found;
    } cases[] = {{SIDL, false}, {SACTIVE, true}, {SSTOP, true}, {SDYING, false}, {SZOMB, false}, {SDEAD, false}};
    for (const auto& c : cases) {
        struct proc* p = make(c.stat);
        EXPECT_EQ(proc_find_raw(p->p_pid), p) << int(c.stat);
        EXPECT_EQ(proc_find(p->p_pid) != nullptr, c.found) << int(c.stat);
    }
    EXPECT_EQ(proc_find(77), nullptr);
}

// A small session tree: z (pid 0) in a boot group and session; l made a
// session leader by setsid; p a child of l in l's group; c an exec'd child
// of p.
class proc_groups : public proc_table {
protected:
    struct session boot_sess{};
    struct pgrp boot_pg{};
    struct proc *l, *p, *c;

    void adopt(struct proc* child, struct proc* parent, struct pgrp* pg) {
        child->p_pptr = parent;
        child->p_sibling.le_next = parent->p_children;
        parent->p_children = child;
        mutex_enter(proc_lock);
        ilist<&proc::p_pglist>(pg->pg_members).insert_head(child);
        child->p_pgrp = pg;
        fixjobc(child, pg, 1);
        mutex_exit(proc_lock);
    }

    void SetUp() override {
        proc_table::SetUp();
        boot_sess.s_count = 100;  // never released here
        boot_pg.pg_session = &boot_sess;
        boot_pg.pg_id = 0;
        pid_table[0].pt_pgrp = &boot_pg;
        ilist<&proc::p_pglist>(boot_pg.pg_members).insert_head(&zero);
        zero.p_pgrp = &boot_pg;
        l = make();
        adopt(l, &zero, &boot_pg);
        ASSERT_EQ(proc_enterpgrp(l, l->p_pid, l->p_pid, true), 0);
        p = make();
        adopt(p, l, l->p_pgrp);
        c = make();
        adopt(c, p, p->p_pgrp);
        c->p_flag |= PK_EXEC;
    }
};

TEST_F(proc_groups, setsid_made_a_session_led_by_its_caller) {
    struct session* s = l->p_pgrp->pg_session;
    EXPECT_NE(s, &boot_sess);
    EXPECT_EQ(s->s_leader, l);
    EXPECT_EQ(s->s_sid, l->p_pid);
    EXPECT_EQ(l->p_pgrp->pg_id, l->p_pid);
    EXPECT_EQ(pgrp_find(l->p_pid), l->p_pgrp);
    EXPECT_EQ(pgid_in_session(p, l->p_pid), 0);
    EXPECT_EQ(pgid_in_session(p, 0), EPERM);
    EXPECT_EQ(pgid_in_session(p, 999), EINVAL);
}

TEST_F(proc_groups, enterpgrp_refusals_in_order) {
    // p leads a group of its own first.
    ASSERT_EQ(proc_enterpgrp(p, p->p_pid, p->p_pid, false), 0);
    EXPECT_EQ(p->p_pgrp->pg_id, p->p_pid);
    const struct {
        const char* what;
        struct proc* caller;
        struct proc* target;
        pid_t_k pgid;
        bool mksess;
        int error;
    } cases[] = {
        {"group leader's setsid", p, p, p->p_pid, true, EPERM},
        {"exec'd child", p, c, c->p_pid, false, EACCES},
        {"non-descendant", p, l, p->p_pid, false, ESRCH},
        {"no such process", p, nullptr, p->p_pid, false, ESRCH},
        {"session for another", l, p, p->p_pid, true, EPERM},
        {"new group not named by its process", l, p, c->p_pid, false, EPERM},
        {"leader into its own group", l, l, l->p_pid, false, 0},
        {"leader into another group", l, l, p->p_pid, false, EPERM},
    };
    for (const auto& k : cases) {
        struct pgrp* before = k.target != nullptr ? k.target->p_pgrp : nullptr;
        pid_t_k pid = k.target != nullptr ? k.target->p_pid : 4321;
        EXPECT_EQ(proc_enterpgrp(k.caller, pid, k.pgid, k.mksess), k.error) << k.what;
        if (k.target != nullptr) {
            EXPECT_EQ(k.target->p_pgrp, before) << k.what;
        }
    }
}

// l's child a leads a group whose only link to another group of the
// session is a itself; its stopped member b is a's child.  When l leaves
// (as exit does), the group is orphaned: b gets SIGHUP then SIGCONT, once,
// and the running member nothing.
TEST_F(proc_groups, orphaned_group_signals_stopped_members_once) {
    struct proc* a = make();
    adopt(a, l, l->p_pgrp);
    ASSERT_EQ(proc_enterpgrp(a, a->p_pid, a->p_pid, false), 0);
    struct pgrp* g = a->p_pgrp;
    EXPECT_EQ(g->pg_jobc, 1);
    struct proc* b = make(SSTOP);
    adopt(b, a, g);
    EXPECT_EQ(g->pg_jobc, 1);  // b's parent is in g itself
    mutex_enter(proc_lock);
    fixjobc(l, l->p_pgrp, 0);
    mutex_exit(proc_lock);
    EXPECT_EQ(g->pg_jobc, 0);
    const std::vector<host::posted_signal> want = {{b, SIGHUP}, {b, SIGCONT}};
    EXPECT_EQ(signals_posted, want);
    EXPECT_TRUE(b->p_lflag & PL_ORPHANPG);
    EXPECT_FALSE(a->p_lflag & PL_ORPHANPG);
}

// A group emptied by its last member's move goes, and its slot is free for
// a later id.
TEST_F(proc_groups, emptied_group_is_deleted) {
    struct proc* a = make();
    adopt(a, l, l->p_pgrp);
    pid_t_k gid = a->p_pid;
    ASSERT_EQ(proc_enterpgrp(a, gid, gid, false), 0);
    ASSERT_NE(pgrp_find(gid), nullptr);
    ASSERT_EQ(proc_enterpgrp(l, gid, l->p_pid, false), 0);
    EXPECT_EQ(a->p_pgrp, l->p_pgrp);
    EXPECT_EQ(pid_table[gid & pid_tbl_mask].pt_pgrp, nullptr);
}

// The dump shows slots that hold a process or a group, the group's
// session and members, and a slot a group keeps after its process went.
TEST_F(proc_groups, table_dump_lists_processes_groups_and_kept_slots) {
    struct proc* a = make();
    adopt(a, l, l->p_pgrp);
    ASSERT_EQ(proc_enterpgrp(a, a->p_pid, a->p_pid, false), 0);
    struct proc* b = make();
    adopt(b, a, a->p_pgrp);
    // a goes as reaping would take it; its group stays with b in it.
    mutex_enter(proc_lock);
    ilist<&proc::p_pglist>::remove(a);
    proc_free_pid(a->p_pid);
    mutex_exit(proc_lock);
    libkern::strlcpy(zero.p_comm, "system", sizeof zero.p_comm);
    libkern::strlcpy(l->p_comm, "login", sizeof l->p_comm);
    host::console_take();
    pidtbl_dump();
    const std::string out = host::console_take();
    char want[512];
    snprintf(want, sizeof want, "pid table %p size 20, next %x, last 1f\n", static_cast<void*>(pid_table),
             next_free_pt);
    EXPECT_EQ(out.find(want), 0u) << out;
    struct session* s = l->p_pgrp->pg_session;
    snprintf(want, sizeof want,
             "  id 1: slotpid 1 proc %p id 1 (0x1) login\n"
             "\tsession %p, sid 1, count 2, login \n"
             "\tpgrp %p, pg_id 1, pg_jobc 0, members %p\n",
             static_cast<void*>(l), static_cast<void*>(s), static_cast<void*>(l->p_pgrp),
             static_cast<void*>(l->p_pgrp->pg_members.lh_first));
    EXPECT_NE(out.find(want), std::string::npos) << out;
    snprintf(want, sizeof want,
             "  id 4: next 0 use 0\n"
             "\tsession %p, sid 1, count 2, login \n"
             "\tpgrp %p, pg_id 4, pg_jobc 1, members %p\n"
             "\t\tpid 5 addr %p pgrp %p \n",
             static_cast<void*>(s), static_cast<void*>(b->p_pgrp), static_cast<void*>(b),
             static_cast<void*>(b), static_cast<void*>(b->p_pgrp));
    EXPECT_NE(out.find(want), std::string::npos) << out;
}

struct walk_state {
    std::vector<pid_t_k> seen;
    pid_t_k stop_at;
};

int walk_cb(struct proc* p, void* arg) {
    auto* w = static_cast<walk_state*>(arg);
    w->seen.push_back(p->p_pid);
    // The callback may drop proc_lock, as a sleeping one would.
    mutex_exit(proc_lock);
    mutex_enter(proc_lock);
    return p->p_pid == w->stop_at ? 7 : 0;
}

TEST(proc_list, walk_skips_other_markers_and_stops_at_a_result) {
    pid_table_setup(nullptr);
    struct proc a{}, b{}, marker{}, c{};
    a.p_pid = 1;
    b.p_pid = 2;
    c.p_pid = 3;
    marker.p_flag = PK_MARKER;
    struct proc* head = nullptr;
    auto list = ilist<&proc::p_list>(head);
    list.insert_head(&c);
    list.insert_head(&marker);
    list.insert_head(&b);
    list.insert_head(&a);
    walk_state all{{}, -1};
    EXPECT_EQ(proclist_foreach_call(&head, walk_cb, &all), 0);
    EXPECT_EQ(all.seen, (std::vector<pid_t_k>{1, 2, 3}));
    walk_state some{{}, 2};
    EXPECT_EQ(proclist_foreach_call(&head, walk_cb, &some), 7);
    EXPECT_EQ(some.seen, (std::vector<pid_t_k>{1, 2}));
    EXPECT_EQ(head, &a);
    EXPECT_EQ(b.p_list.le_next, &marker);  // our own marker is gone again
}

}  // namespace

namespace {

// The built-in process-scope decisions that need no credential: which
// views are open to all, and the five process slots kept back from fork.
TEST(proc_listener, fork_keeps_five_slots_and_views_open_to_all) {
    const int saved = maxproc;
    maxproc = 532;
    struct proc target{};
    const struct {
        int action;
        intptr_t arg1;
        int result;
    } cases[] = {
        {KAUTH_PROCESS_FORK, 0, KAUTH_RESULT_ALLOW},
        {KAUTH_PROCESS_FORK, 526, KAUTH_RESULT_ALLOW},
        {KAUTH_PROCESS_FORK, 527, KAUTH_RESULT_DEFER},
        {KAUTH_PROCESS_FORK, 600, KAUTH_RESULT_DEFER},
        {KAUTH_PROCESS_CANSEE, KAUTH_REQ_PROCESS_CANSEE_ARGS, KAUTH_RESULT_ALLOW},
        {KAUTH_PROCESS_CANSEE, KAUTH_REQ_PROCESS_CANSEE_ENTRY, KAUTH_RESULT_ALLOW},
        {KAUTH_PROCESS_CANSEE, KAUTH_REQ_PROCESS_CANSEE_OPENFILES, KAUTH_RESULT_ALLOW},
        {KAUTH_PROCESS_CANSEE, 99, KAUTH_RESULT_DEFER},
        {KAUTH_PROCESS_NICE, 0, KAUTH_RESULT_DEFER},
        {KAUTH_PROCESS_SIGNAL, 9, KAUTH_RESULT_DEFER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proc_listener_cb(nullptr, c.action, nullptr, &target, reinterpret_cast<void*>(c.arg1), nullptr,
                                   nullptr),
                  c.result)
            << c.action << " " << c.arg1;
    maxproc = saved;
}

}  // namespace

namespace {

// A reference to another process's address space is refused while that
// process exits or once the space has no reference left; the caller's
// own exiting process still gets one.
TEST(proc_vmspace, getref_refuses_an_exiting_other_process) {
    struct vmspace vs;
    memset(&vs, 0, sizeof vs);
    mutex_init(&vs.vm_map.misc_lock, MUTEX_DEFAULT, SPL_NONE);
    struct proc other{};
    other.p_vmspace = &vs;
    const struct {
        struct proc* p;
        int sflag;
        int refcnt;
        int error;
    } cases[] = {
        {&other, 0, 1, 0},
        {&other, PS_WEXIT, 1, EFAULT},
        {&other, 0, 0, EFAULT},
        {curlwp->l_proc, PS_WEXIT, 1, 0},
    };
    for (const auto& c : cases) {
        struct vmspace* saved = c.p->p_vmspace;
        int saved_sflag = c.p->p_sflag;
        c.p->p_vmspace = &vs;
        c.p->p_sflag = c.sflag;
        vs.vm_refcnt = c.refcnt;
        struct vmspace* got = nullptr;
        EXPECT_EQ(proc_vmspace_getref(c.p, &got), c.error);
        EXPECT_EQ(vs.vm_refcnt, c.refcnt + (c.error == 0));
        EXPECT_EQ(got, c.error == 0 ? &vs : nullptr);
        c.p->p_vmspace = saved;
        c.p->p_sflag = saved_sflag;
    }
    mutex_destroy(&vs.vm_map.misc_lock);
}

}  // namespace
