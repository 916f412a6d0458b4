// The per-process files over hand-made processes: the command texts, the
// ctl words and signal names with tracing and reparenting, the status
// line, the command line of a kernel process, the note files and the map
// layouts with the buffer's growth and its limit.  The superuser model is
// the production one.

#include <gtest/gtest.h>

#include "fs/procfs/procfs.h"

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/proc_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/signalvar.h"
#include "sys/tty.h"
#include "sys/uio.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_prot.h"

namespace {

// A kernel-space transfer of text (a write) or into a buffer (a read).
struct xfer {
    std::string data;
    struct iovec iov{};
    struct uio uio{};

    xfer(enum uio_rw rw, std::string text, off_t off = 0, size_t readlen = 0) : data(std::move(text)) {
        if (rw == UIO_READ) data.assign(readlen, '\xee');
        iov.iov_base = data.data();
        iov.iov_len = data.size();
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = data.size();
        uio.uio_rw = rw;
        uio_setup_sysspace(&uio);
    }
    std::string got() const { return data.substr(0, data.size() - uio.uio_resid); }
};

void production_models() {
    kauth_test::scopes_up();
    if (secmodel_lookup(SECMODEL_SUSER_ID) == nullptr) {
        ASSERT_EQ(suser_modcmd(MODULE_CMD_INIT, nullptr), 0);
    }
}

// Three processes: the target (pid 61) with one thread, its parent (60)
// and the caller (62), whose thread acts as the given user.  All share a
// group and a session led by the parent.
struct world {
    struct proc parent{}, target{}, caller{};
    struct lwp tl{}, cl{};
    struct pgrp grp{};
    struct session sess{};
    struct pstats stats{};
    kmutex_t lwplock;
    struct procfs_node node{};

    explicit world(uid_t as = kauth_test::kRoot, enum pfstype kind = PFSctl) {
        production_models();
        if (proc_lock == nullptr) proc_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        host::signals_posted.clear();
        mutex_init(&lwplock, MUTEX_SPIN, SPL_SCHED);
        sess.s_sid = 60;
        sess.s_leader = &parent;
        grp.pg_session = &sess;
        grp.pg_id = 60;
        grp.pg_jobc = 1;
        const pid_t_k pids[] = {60, 61, 62};
        int i = 0;
        for (struct proc* q : {&parent, &target, &caller}) {
            q->p_pid = pids[i++];
            q->p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
            mutex_init(&q->p_stmutex, MUTEX_SPIN, SPL_HIGH);
            q->p_stat = SACTIVE;
            q->p_pgrp = &grp;
            q->p_stats = &stats;
            q->p_cred = kauth_test::cred_of(kauth_test::kUser);
            q->p_nice = NZERO;
        }
        target.p_pptr = &parent;
        target.p_ppid = 60;
        parent.p_children = &target;
        target.p_sibling.le_prev = &parent.p_children;
        (void)strlcpy(target.p_comm, "target", sizeof target.p_comm);
        tl.l_proc = &target;
        tl.l_lid = 1;
        tl.l_stat = LSONPROC;
        tl.l_cpu = curcpu();
        tl.l_mutex = &lwplock;
        tl.l_refcnt = 1;
        tl.l_priority = 100;
        target.p_lwps = &tl;
        target.p_nlwps = target.p_nrlwps = 1;
        cl.l_proc = &caller;
        cl.l_cred = kauth_test::cred_of(as);
        node.pfs_type = kind;
        node.pfs_pid = 61;
        node.pfs_fd = -1;
    }
    ~world() {
        for (struct proc* q : {&parent, &target, &caller}) {
            kauth_cred_free(q->p_cred);
            mutex_obj_free(q->p_lock);
        }
        kauth_cred_free(cl.l_cred);
        mutex_destroy(&lwplock);
        host::signals_posted.clear();
    }
    world(const world&) = delete;
    world& operator=(const world&) = delete;

    int ctl(const std::string& text, off_t off = 0) {
        xfer x(UIO_WRITE, text, off);
        return procfs_doctl(&cl, &tl, &node, &x.uio);
    }
    // Traced through procfs by the caller, as after an attach.
    void traced_by_caller() {
        target.p_slflag |= PSL_TRACED | PSL_FSTRACE;
        target.p_opptr = &parent;
        parent.p_children = nullptr;
        target.p_sibling.le_prev = &caller.p_children;
        caller.p_children = &target;
        target.p_pptr = &caller;
        target.p_ppid = 62;
    }
    // Stopped; reported to the parent when waited.
    void stopped(bool waited) {
        target.p_stat = SSTOP;
        target.p_waited = waited ? 1 : 0;
        if (!waited) target.p_pptr->p_nstopchild++;
        tl.l_stat = LSSTOP;
        target.p_nrlwps = 0;
    }
    // The signals posted to the target, in order (the host records them).
    std::vector<int> posted() {
        std::vector<int> v;
        for (const auto& s : host::signals_posted)
            if (s.p == &target) v.push_back(s.sig);
        return v;
    }
};

TEST(procfs_text, short_commands_are_whole_writes_at_offset_zero) {
    const struct {
        std::string text;
        off_t off;
        int cap;
        int error;
        std::string got;
    } cases[] = {
        {"kill\n", 0, 8, 0, "kill"},
        {"run", 0, 8, 0, "run"},
        {"stop\n\n", 0, 8, 0, "stop\n"},  // one newline only
        {"detach\n", 0, 8, 0, "detach"},
        {"12345678", 0, 8, 0, "12345678"},
        {"123456789", 0, 8, EMSGSIZE, ""},
        {"kill", 1, 8, EINVAL, ""},
        {"", 0, 8, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        xfer x(UIO_WRITE, c.text, c.off);
        char bf[9];
        int len = c.cap;
        ASSERT_EQ(vfs_getuserstr(&x.uio, bf, &len), c.error);
        if (c.error != 0) continue;
        EXPECT_EQ(std::string(bf, static_cast<size_t>(len)), c.got);
        EXPECT_EQ(x.uio.uio_offset, 0);  // the next write is a command of its own
    }
}

TEST(procfs_text, names_match_whole_words_only) {
    static const vfs_namemap table[] = {{"int", 2}, {"io", 23}, {nullptr, 0}};
    EXPECT_EQ(vfs_findname(table, "io", 2)->nm_val, 23);
    EXPECT_EQ(vfs_findname(table, "int", 3)->nm_val, 2);
    EXPECT_EQ(vfs_findname(table, "in", 2), nullptr);
    EXPECT_EQ(vfs_findname(table, "i", 1), nullptr);
}

// Every row on a fresh world: the caller (root unless said) writes text to
// the target's ctl after the preparation.
TEST(procfs_ctl, command_table) {
    enum prep { none, traced, traced_running, traced_stopped_unwaited, traced_stopped, other_tracer, self };
    const struct {
        const char* what;
        prep how;
        uid_t as;
        std::string text;
        int error;
    } cases[] = {
        {"kil", none, 0, "kil", EOPNOTSUPP},
        {"nine bytes", none, 0, "killkillk", EMSGSIZE},
        {"kill with nine bytes and newline", none, 0, "killkill\n", EMSGSIZE},
        {"unknown word", none, 0, "halt", EOPNOTSUPP},
        {"upper case", none, 0, "KILL", EOPNOTSUPP},
        {"attach self", self, 0, "attach", EINVAL},
        {"attach traced", traced, 0, "attach", EBUSY},
        {"attach as a user", none, kauth_test::kUser, "attach", EPERM},
        {"detach untraced", none, 0, "detach", EPERM},
        {"wait untraced", none, 0, "wait", EPERM},
        {"run untraced", none, 0, "run", EPERM},
        {"step untraced", none, 0, "step", EPERM},
        {"run not stopped", traced_running, 0, "run", EBUSY},
        {"step not stopped", traced_running, 0, "step", EBUSY},
        {"run before the stop is waited for", traced_stopped_unwaited, 0, "run", EBUSY},
        {"step stopped", traced_stopped, 0, "step", EOPNOTSUPP},
        {"run with another tracer", other_tracer, 0, "run", EBUSY},
        {"detach with another tracer", other_tracer, 0, "detach", EBUSY},
        {"wait with another tracer", other_tracer, 0, "wait", EBUSY},
        {"wait stopped", traced_stopped, 0, "wait", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world w(c.as);
        struct lwp* l = &w.tl;
        if (c.how == traced || c.how == traced_running) w.traced_by_caller();
        if (c.how == traced_stopped || c.how == traced_stopped_unwaited) {
            w.traced_by_caller();
            w.stopped(c.how == traced_stopped);
        }
        if (c.how == other_tracer) {
            w.target.p_slflag |= PSL_TRACED | PSL_FSTRACE;
            w.stopped(true);
        }
        if (c.how == self) {
            w.cl.l_proc = &w.target;
            l = &w.tl;
        }
        xfer x(UIO_WRITE, c.text);
        EXPECT_EQ(procfs_doctl(&w.cl, l, &w.node, &x.uio), c.error);
        if (c.error != 0 && c.how == none) {
            EXPECT_EQ(w.target.p_slflag & (PSL_TRACED | PSL_FSTRACE), 0);
        }
    }
}

TEST(procfs_ctl, reads_and_later_offsets_are_refused) {
    world w;
    xfer r(UIO_READ, "", 0, 16);
    EXPECT_EQ(procfs_doctl(&w.cl, &w.tl, &w.node, &r.uio), EOPNOTSUPP);
    EXPECT_EQ(w.ctl("kill", 1), EINVAL);
    EXPECT_TRUE(w.posted().empty());
}

TEST(procfs_ctl, signal_names_post_their_signal) {
    const struct {
        std::string text;
        int signo;
    } cases[] = {{"kill\n", SIGKILL}, {"hup", SIGHUP}, {"iot", SIGABRT}, {"abrt", SIGABRT}, {"usr2", SIGUSR2},
                 {"vtalrm", SIGVTALRM}, {"info", SIGINFO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        world w;
        ASSERT_EQ(w.ctl(c.text), 0);
        EXPECT_EQ(w.posted(), std::vector<int>{c.signo});
    }
}

// Who may send a signal through ctl is decided as for kill, at the write:
// the superuser may, another user may not, even with the file open.
TEST(procfs_ctl, signals_need_the_right_to_signal) {
    world root(kauth_test::kRoot);
    EXPECT_EQ(root.ctl("usr1"), 0);
    EXPECT_EQ(root.posted(), std::vector<int>{SIGUSR1});

    world other(2000);
    EXPECT_EQ(other.ctl("usr1"), EPERM);
    EXPECT_TRUE(other.posted().empty());
}

// attach takes the target from its parent and resumes its stop with
// "stop" as the status; run lets it go once the stop was waited for;
// detach gives it back.
TEST(procfs_ctl, attach_run_detach_reparent_and_restore) {
    world w;
    w.stopped(true);
    ASSERT_EQ(w.ctl("attach\n"), 0);
    EXPECT_EQ(w.target.p_slflag & (PSL_TRACED | PSL_FSTRACE), PSL_TRACED | PSL_FSTRACE);
    EXPECT_EQ(w.target.p_pptr, &w.caller);
    EXPECT_EQ(w.caller.p_children, &w.target);
    EXPECT_EQ(w.parent.p_children, nullptr);
    EXPECT_EQ(w.target.p_opptr, &w.parent);
    EXPECT_NE(w.parent.p_slflag & PSL_CHTRACED, 0);
    EXPECT_EQ(w.target.p_xstat, SIGSTOP);
    EXPECT_TRUE(w.posted().empty());  // handed over as the stop status, not posted

    // Running again (the host's stop machinery is a double that does not
    // restart threads): not stopped, so no run.
    w.target.p_stat = SACTIVE;
    w.tl.l_stat = LSONPROC;
    EXPECT_EQ(w.ctl("run"), EBUSY);
    w.stopped(true);
    w.target.p_xstat = SIGSTOP;
    ASSERT_EQ(w.ctl("run"), 0);
    EXPECT_EQ(w.target.p_xstat, 0);  // resumed without a signal
    EXPECT_TRUE(w.posted().empty());

    w.stopped(true);
    ASSERT_EQ(w.ctl("detach"), 0);
    EXPECT_EQ(w.target.p_slflag & (PSL_TRACED | PSL_FSTRACE), 0);
    EXPECT_EQ(w.target.p_pptr, &w.parent);
    EXPECT_EQ(w.parent.p_children, &w.target);
    EXPECT_EQ(w.caller.p_children, nullptr);
    EXPECT_EQ(w.target.p_opptr, nullptr);
    EXPECT_EQ(w.target.p_waited, 0u);
    EXPECT_EQ(w.ctl("detach"), EPERM);
}

// A running target is sent "stop" by attach; a parent that attaches keeps
// its child without being marked.
TEST(procfs_ctl, attach_by_the_parent_posts_stop) {
    world w;
    w.cl.l_proc = &w.parent;
    ASSERT_EQ(w.ctl("attach"), 0);
    EXPECT_EQ(w.target.p_pptr, &w.parent);
    EXPECT_EQ(w.target.p_opptr, &w.parent);
    EXPECT_EQ(w.parent.p_slflag & PSL_CHTRACED, 0);
    EXPECT_EQ(w.posted(), std::vector<int>{SIGSTOP});
    // Detach without an earlier parent recorded elsewhere: stays.
    ASSERT_EQ(w.ctl("detach"), 0);
    EXPECT_EQ(w.target.p_pptr, &w.parent);
}

// The parent recorded at attach has gone: detach gives the target to init.
TEST(procfs_ctl, detach_without_a_previous_parent_goes_to_init) {
    world w;
    struct proc* const saved = initproc;
    initproc = &w.parent;
    w.traced_by_caller();
    w.target.p_opptr = nullptr;
    ASSERT_EQ(w.ctl("detach"), 0);
    EXPECT_EQ(w.target.p_pptr, &w.parent);
    initproc = saved;
}

TEST(procfs_ctl, wait_returns_at_once_for_a_finished_process) {
    for (char st : {SDYING, SZOMB, SDEAD}) {
        world w;
        w.traced_by_caller();
        w.target.p_stat = st;
        EXPECT_EQ(w.ctl("wait"), 0);
        w.target.p_stat = SACTIVE;
    }
}

TEST(procfs_note, a_note_is_read_then_refused) {
    world w(kauth_test::kRoot, PFSnote);
    const struct {
        std::string text;
        int error;
    } cases[] = {{std::string(64, 'n'), EOPNOTSUPP}, {std::string(65, 'n'), EMSGSIZE}, {"hup\n", EOPNOTSUPP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        xfer x(UIO_WRITE, c.text);
        EXPECT_EQ(procfs_donote(&w.cl, &w.target, &w.node, &x.uio), c.error);
    }
    xfer r(UIO_READ, "", 0, 8);
    EXPECT_EQ(procfs_donote(&w.cl, &w.target, &w.node, &r.uio), EINVAL);
    xfer late(UIO_WRITE, "hup", 2);
    EXPECT_EQ(procfs_donote(&w.cl, &w.target, &w.node, &late.uio), EINVAL);
}

std::string status_of(world& w, off_t off = 0) {
    xfer r(UIO_READ, "", off, 512);
    EXPECT_EQ(procfs_dostatus(&w.cl, &w.tl, &w.node, &r.uio), 0);
    return r.got();
}

// The run times as the status line must show them.
std::string times_of(world& w) {
    struct timeval ut, st;
    calcru(&w.target, &ut, &st, nullptr, nullptr);
    char bf[80];
    (void)kern::snprintf(bf, sizeof bf, " %lld,%ld %lld,%ld", static_cast<long long>(ut.tv_sec),
                         static_cast<long>(ut.tv_usec), static_cast<long long>(st.tv_sec),
                         static_cast<long>(st.tv_usec));
    return bf;
}

TEST(procfs_status, line_by_terminal_and_leadership) {
    static struct tty tty;
    tty.device = 0x700503;  // major 5; minor 3 with 7 above bit 20
    const struct {
        const char* what;
        bool controlt, ttyvp, leader, sleeping;
        const char* terminal;  // from the terminal field to the start time
        const char* wait;
    } cases[] = {
        {"plain", false, false, false, false, "-1,-1 noflags", "nochan"},
        {"terminal, leader", true, true, true, true, "5,1795 ctty,sldr", "ttyin"},
        {"terminal vnode only", false, true, false, false, "-1,-1 ctty", "nochan"},
        {"leader only", false, false, true, true, "-1,-1 sldr", "ttyin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        world w(kauth_test::kRoot, PFSstatus);
        w.stats.p_start = {1234, 5678};
        w.target.p_rtime.sec = 4;
        w.target.p_uticks = 3;
        w.target.p_sticks = 1;
        if (c.controlt) w.target.p_lflag |= PL_CONTROLT;
        w.sess.s_ttyp = &tty;
        if (c.ttyvp) w.sess.s_ttyvp = reinterpret_cast<struct vnode*>(&tty);  // only tested for presence
        if (c.leader) w.sess.s_leader = &w.target;
        if (c.sleeping) {
            w.tl.l_wchan = &tty;
            w.tl.l_wmesg = "ttyin";
        }
        const gid_t groups[] = {1000, 5, 20};
        ASSERT_EQ(kauth_cred_setgroups(w.target.p_cred, groups, 3, 0, UIO_SYSSPACE), 0);
        kauth_cred_seteuid(w.target.p_cred, 1001);
        kauth_cred_setegid(w.target.p_cred, 1002);
        const std::string want = std::string("target 61 60 60 60 ") + c.terminal + " 1234,5678" + times_of(w) + " " +
                                 c.wait + " 1001 1002,1000,5,20\n";
        EXPECT_EQ(status_of(w), want);
        EXPECT_EQ(status_of(w, 7), want.substr(7));
        w.sess.s_ttyvp = nullptr;
    }
}

TEST(procfs_status, writes_are_refused_and_an_orphan_shows_parent_zero) {
    world w(kauth_test::kRoot, PFSstatus);
    xfer x(UIO_WRITE, "x");
    EXPECT_EQ(procfs_dostatus(&w.cl, &w.tl, &w.node, &x.uio), EOPNOTSUPP);
    w.target.p_pptr = nullptr;
    EXPECT_EQ(status_of(w).rfind("target 61 0 60 60 ", 0), 0u);
    w.target.p_pptr = &w.parent;
}

// Without arguments to read: a kernel process and a dying one show their
// name in parentheses with a NUL.
TEST(procfs_cmdline, kernel_and_dying_processes_show_their_name) {
    world w(kauth_test::kRoot, PFScmdline);
    (void)strlcpy(w.target.p_comm, "pagedaemon", sizeof w.target.p_comm);
    w.target.p_flag |= PK_SYSTEM;
    const struct {
        off_t off;
        size_t len;
        std::string got;
    } cases[] = {
        {0, 64, std::string("(pagedaemon)\0", 13)},
        {5, 64, std::string("daemon)\0", 8)},
        {0, 3, "(pa"},
        {13, 64, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.off);
        xfer r(UIO_READ, "", c.off, c.len);
        ASSERT_EQ(procfs_docmdline(&w.cl, &w.target, &w.node, &r.uio), 0);
        EXPECT_EQ(r.got(), c.got);
    }
    w.target.p_flag &= ~PK_SYSTEM;
    w.target.p_stat = SDYING;
    xfer r(UIO_READ, "", 0, 64);
    ASSERT_EQ(procfs_docmdline(&w.cl, &w.target, &w.node, &r.uio), 0);
    EXPECT_EQ(r.got(), std::string("(pagedaemon)\0", 13));
    w.target.p_stat = SACTIVE;
    xfer x(UIO_WRITE, "a");
    EXPECT_EQ(procfs_docmdline(&w.cl, &w.target, &w.node, &x.uio), EOPNOTSUPP);
}

// An address space of n anonymous entries, each a page.
struct space {
    struct vmspace vm{};
    std::vector<struct vm_map_entry> entries;

    explicit space(size_t n, vaddr_t base = 0x10000000) : entries(n) {
        struct vm_map* const map = &vm.vm_map;
        rw_init(&map->lock);
        mutex_init(&map->misc_lock, MUTEX_DEFAULT, SPL_NONE);
        vm.vm_refcnt = 1;
        struct vm_map_entry* prev = &map->header;
        for (size_t i = 0; i < n; i++) {
            struct vm_map_entry* e = &entries[i];
            e->start = base + i * 0x1000;
            e->end = e->start + 0x1000;
            e->protection = VM_PROT_READ | VM_PROT_WRITE;
            e->max_protection = VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE;
            e->etype = VMET_COPYONWRITE | VMET_NEEDSCOPY;
            e->inheritance = 1;
            e->prev = prev;
            prev->next = e;
            prev = e;
        }
        prev->next = &map->header;
        map->header.prev = prev;
        map->nentries = static_cast<int>(n);
    }
};

int read_map(world& w, space& s, int linuxmode, xfer& r) {
    w.target.p_vmspace = &s.vm;
    const int error = procfs_domap(&w.cl, &w.target, &w.node, &r.uio, linuxmode);
    EXPECT_EQ(s.vm.vm_refcnt, 1);  // the reference taken is given back
    w.target.p_vmspace = nullptr;
    return error;
}

TEST(procfs_map, both_layouts_of_two_entries) {
    world w(kauth_test::kRoot, PFSmap);
    space s(2, 0x1000);
    struct vm_map_entry& text = s.entries[1];
    text.start = 0x8000;
    text.end = 0x20000;
    text.offset = 0x3000;
    text.protection = VM_PROT_READ | VM_PROT_EXECUTE;
    text.max_protection = VM_PROT_READ | VM_PROT_EXECUTE;
    text.etype = 0;
    text.inheritance = 0;
    text.wired_count = 2;
    text.advice = 1;
    xfer native(UIO_READ, "", 0, 4096);
    ASSERT_EQ(read_map(w, s, 0, native), 0);
    EXPECT_EQ(native.got(), "0x1000 0x2000 rw- rwx COW NC 1 0 0\n"
                            "0x8000 0x20000 r-x r-x NCOW NNC 0 2 1\n");
    xfer lin(UIO_READ, "", 0, 4096);
    ASSERT_EQ(read_map(w, s, 1, lin), 0);
    const std::string pad = "0        " + std::string(25, ' ') + " \n";
    EXPECT_EQ(lin.got(), "00001000-00002000 rw-p 00000000 00:00 " + pad + "00008000-00020000 r-xs 00003000 00:00 " + pad);
}

TEST(procfs_map, later_offsets_give_nothing_and_writes_are_refused) {
    world w(kauth_test::kRoot, PFSmap);
    space s(2);
    xfer r(UIO_READ, "", 1, 64);
    ASSERT_EQ(read_map(w, s, 0, r), 0);
    EXPECT_EQ(r.got(), "");
    xfer x(UIO_WRITE, "0x1000");
    EXPECT_EQ(read_map(w, s, 0, x), EOPNOTSUPP);
}

// A native line here is 44 bytes: 2000 lines need the second buffer, 5000
// the third; 7000 do not fit in 256 KiB.  A short read gets the start.
TEST(procfs_map, the_buffer_grows_twice_then_gives_up) {
    constexpr size_t line = sizeof "0x10000000 0x10001000 rw- rwx COW NC 1 0 0\n" - 1;
    const struct {
        size_t n;
        int error;
    } cases[] = {{2000, 0}, {5000, 0}, {7000, ENOMEM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        world w(kauth_test::kRoot, PFSmap);
        space s(c.n);
        xfer r(UIO_READ, "", 0, 300 * 1024);
        ASSERT_EQ(read_map(w, s, 0, r), c.error);
        if (c.error == 0) {
            EXPECT_EQ(r.got().size(), c.n * line);
            const unsigned long last = 0x10000000 + (c.n - 1) * 0x1000;
            char want[64];
            (void)kern::snprintf(want, sizeof want, "%#lx %#lx rw- rwx COW NC 1 0 0\n", last, last + 0x1000);
            EXPECT_EQ(r.got().substr(r.got().size() - line), want);
        }
    }
    world w(kauth_test::kRoot, PFSmap);
    space s(2000);
    xfer r(UIO_READ, "", 0, 10);
    ASSERT_EQ(read_map(w, s, 0, r), 0);
    EXPECT_EQ(r.got(), "0x10000000");
}

TEST(procfs_emul, the_emulation_name_from_the_offset) {
    world w(kauth_test::kRoot, PFSemul);
    struct emul e{};
    e.e_name = "sorvik";
    w.target.p_emul = &e;
    xfer r(UIO_READ, "", 2, 64);
    ASSERT_EQ(procfs_doemul(&w.cl, &w.target, &w.node, &r.uio), 0);
    EXPECT_EQ(r.got(), "rvik");
    xfer x(UIO_WRITE, "linux");
    EXPECT_EQ(procfs_doemul(&w.cl, &w.target, &w.node, &x.uio), EOPNOTSUPP);
    EXPECT_STREQ(e.e_name, "sorvik");
}


// A descriptor's own operations see a copy of its offset, and the file's
// offset stays where it was; the caller's credential goes with them.
struct offset_seen {
    off_t at = -1;
    kauth_cred_t cred = nullptr;
    int calls = 0;
} fd_seen;

int note_op(off_t* off, struct uio* uio, kauth_cred_t cred) {
    fd_seen.at = *off;
    fd_seen.cred = cred;
    fd_seen.calls++;
    char bytes[] = "pipe";  // what a read gets; a write's bytes land here and go
    const size_t n = uio->uio_resid < 4 ? uio->uio_resid : 4;
    *off += static_cast<off_t>(n);  // as a file's own operation may
    return uiomove(bytes, n, uio);
}
int seen_read(struct file*, off_t* off, struct uio* uio, kauth_cred_t cred, int) { return note_op(off, uio, cred); }
int seen_write(struct file*, off_t* off, struct uio* uio, kauth_cred_t cred, int) { return note_op(off, uio, cred); }
int seen_close(struct file*) { return 0; }
const struct fileops seen_ops = {seen_read,   seen_write, fbadop_ioctl,     fnullop_fcntl, fnullop_poll,
                                 fbadop_stat, seen_close, fnullop_kqfilter, nullptr,       nullptr};

TEST(procfs_fd, descriptors_go_through_their_file_at_a_private_offset) {
    production_models();
    fd_test::test_process t;
    t.start(4343);
    struct file* fp = nullptr;
    int fd = -1;
    ASSERT_EQ(fd_allocfile(&fp, &fd), 0);
    fp->f_fileops = &seen_ops;
    fp->f_filetype = FTYPE_PIPE;
    fp->f_openflags = FREAD | FWRITE;
    fp->f_offset = 100;
    fd_affix(&t.tp, fp, static_cast<unsigned>(fd));
    kauth_cred_t const reader = kauth_test::cred_of(kauth_test::kUser);
    struct lwp caller{};
    caller.l_cred = reader;
    caller.l_proc = &t.tp;
    struct procfs_node node{};
    node.pfs_type = PFSfd;
    node.pfs_pid = 4343;
    node.pfs_fd = fd;

    fd_seen = {};
    xfer r(UIO_READ, "", 0, 16);
    ASSERT_EQ(procfs_dofd(&caller, &t.tp, &node, &r.uio), 0);
    EXPECT_EQ(r.got(), "pipe");
    EXPECT_EQ(fd_seen.at, 100);
    EXPECT_EQ(fd_seen.cred, reader);
    xfer w(UIO_WRITE, "ab");
    ASSERT_EQ(procfs_dofd(&caller, &t.tp, &node, &w.uio), 0);
    EXPECT_EQ(fd_seen.at, 100);
    EXPECT_EQ(fp->f_offset, 100);
    EXPECT_EQ(fp->f_refs, 1u);  // the reference taken is given back

    node.pfs_fd = fd + 1;
    xfer none(UIO_READ, "", 0, 16);
    EXPECT_EQ(procfs_dofd(&caller, &t.tp, &node, &none.uio), EBADF);
    EXPECT_EQ(fd_seen.calls, 2);
    kauth_cred_free(reader);
    t.finish();
}


// The read and write entry over the target in the process table: the
// node's process and its first live thread are found and held for the
// generator and given back after it, whatever the outcome.
struct rw_world : world {
    proc_test::pid_slot slot{&target};
    struct vnode vn{};
    kauth_cred_t saved_cred = curlwp->l_cred;

    explicit rw_world(enum pfstype kind, uid_t as = kauth_test::kRoot) : world(as, kind) {
        rw_init(&target.p_reflock);
        vn.v_data = &node;
        curlwp->l_cred = cl.l_cred;  // the entry acts for the calling thread
    }
    ~rw_world() {
        curlwp->l_cred = saved_cred;
        rw_destroy(&target.p_reflock);
    }
    int rw(xfer& x) {
        struct vop_read_args a{};
        a.a_vp = &vn;
        a.a_uio = &x.uio;
        a.a_cred = cl.l_cred;
        return procfs_rw(&a);
    }
    // Nothing of the target is held any more.
    bool released() {
        if (tl.l_refcnt != 1) return false;
        if (!rw_tryenter(&target.p_reflock, RW_WRITER)) return false;
        rw_exit(&target.p_reflock);
        return true;
    }
};

int deny_procfs_cb(kauth_cred_t, kauth_action_t action, void*, void*, void*, void* req, void*) {
    return action == KAUTH_PROCESS_PROCFS && reinterpret_cast<intptr_t>(req) == KAUTH_REQ_PROCESS_PROCFS_READ
               ? KA_DENY
               : KA_DEFER;
}

TEST(procfs_rw, finds_holds_dispatches_and_releases) {
    {
        rw_world w(PFSstatus);
        xfer r(UIO_READ, "", 0, 512);
        ASSERT_EQ(w.rw(r), 0);
        EXPECT_EQ(r.got().rfind("target 61 60 ", 0), 0u);
        EXPECT_TRUE(w.released());
        xfer neg(UIO_READ, "", -1, 16);
        EXPECT_EQ(w.rw(neg), EINVAL);
    }
    {
        rw_world w(PFSctl);  // writes reach the thread-level generators
        xfer x(UIO_WRITE, "hup\n");
        ASSERT_EQ(w.rw(x), 0);
        EXPECT_EQ(w.posted(), std::vector<int>{SIGHUP});
        EXPECT_TRUE(w.released());
    }
    {
        rw_world w(PFSproc);  // a directory has no data
        xfer r(UIO_READ, "", 0, 16);
        EXPECT_EQ(w.rw(r), EOPNOTSUPP);
        EXPECT_TRUE(w.released());
    }
}

TEST(procfs_rw, missing_busy_threadless_and_refused_targets) {
    {
        rw_world w(PFSstatus);
        w.node.pfs_pid = 99;  // nobody
        xfer r(UIO_READ, "", 0, 16);
        EXPECT_EQ(w.rw(r), ESRCH);
    }
    {
        rw_world w(PFSstatus);
        w.tl.l_stat = LSZOMB;
        xfer r(UIO_READ, "", 0, 16);
        EXPECT_EQ(w.rw(r), ESRCH);
        EXPECT_TRUE(w.released());
    }
    {
        rw_world w(PFSstatus);
        rw_enter(&w.target.p_reflock, RW_WRITER);  // exiting
        xfer r(UIO_READ, "", 0, 16);
        EXPECT_EQ(w.rw(r), EBUSY);
        rw_exit(&w.target.p_reflock);
    }
    {
        rw_world w(PFSstatus);
        kauth_listener_t deny = kauth_listen_scope(KAUTH_SCOPE_PROCESS, deny_procfs_cb, nullptr);
        ASSERT_NE(deny, nullptr);
        xfer r(UIO_READ, "", 0, 16);
        EXPECT_EQ(w.rw(r), EPERM);
        EXPECT_EQ(r.got(), "");
        EXPECT_TRUE(w.released());
        xfer x(UIO_WRITE, "x");  // a write asks with its own request
        EXPECT_EQ(w.rw(x), EOPNOTSUPP);
        kauth_unlisten_scope(deny);
    }
}

}  // namespace
