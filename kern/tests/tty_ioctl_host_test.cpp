// The terminal control requests over a loopback line and hand-made
// sessions: mode switches with pending input, window-size signals,
// attribute and discipline changes that fail, hang-up on speed 0,
// flushing, the status line, the background rule, simulated input, the
// owner and group requests, the queue size, and poll and event readiness.

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/frame.h>
#include <machine/pmap.h>

#include <limits.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kern/kern_proc_internal.h"
#include "lib/libkern/libkern.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/tty_test_support.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/tty.h"
#include "sys/vnode.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "uvm/uvm_map.h"

extern "C" int (*sleepq_signal_hook)(struct lwp* l);

namespace {

// The signals sent, as the terminal code sends them: to groups through
// the support's double, to single processes through psignal's
// (host::signals_posted).
using tty_test::group_signal;
using tty_test::group_signals;
// The (thread, signal) pairs that count as ignored or blocked.
std::set<std::pair<const struct lwp*, int>> masked;

}  // namespace

extern "C" bool sigismasked(struct lwp* l, int sig) { return masked.count({l, sig}) != 0; }

namespace {

// A process with one LWP, linked into its group and planted in the
// process table so the lookups by id find it.
struct job {
    struct proc p{};
    struct lwp l{};
    struct pstats stats{};
    struct sigacts acts{};

    void setup(pid_t_k pid, struct pgrp* grp, kmutex_t* lwplock) {
        p.p_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        mutex_init(&p.p_stmutex, MUTEX_SPIN, SPL_HIGH);
        p.p_stat = SACTIVE;
        p.p_pid = pid;
        p.p_pgrp = grp;
        p.p_stats = &stats;
        p.p_cred = kauth_cred_alloc();
        p.p_sigacts = &acts;
        libkern::strlcpy(p.p_comm, "sh", sizeof p.p_comm);
        l.l_proc = &p;
        l.l_lid = 1;
        l.l_stat = LSONPROC;
        l.l_cpu = curcpu();
        l.l_mutex = lwplock;
        l.l_refcnt = 1;
        l.l_cred = p.p_cred;
        p.p_lwps = &l;
        p.p_nlwps = p.p_nrlwps = 1;
        p.p_pglist.le_next = grp->pg_members.lh_first;
        grp->pg_members.lh_first = &p;
        pid_table[pid & pid_tbl_mask].pt_slot = reinterpret_cast<uintptr_t>(&p);
        pid_table[pid & pid_tbl_mask].pt_pid = pid;
    }
    void teardown() {
        kauth_cred_free(p.p_cred);
        mutex_obj_free(p.p_lock);
        mutex_destroy(&p.p_stmutex);
    }
};

void plant_group(struct pgrp* g, pid_t_k id, struct session* s) {
    g->pg_id = id;
    g->pg_session = s;
    g->pg_jobc = 1;
    s->s_count++;
    pid_table[id & pid_tbl_mask].pt_pgrp = g;
}

// Simulated input is allowed only while `grant` is set.
bool grant_sti;
int sti_cb(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    return action == KAUTH_DEVICE_TTY3 && grant_sti ? KA_ALLOW : KA_DEFER;
}

// One session with its leader (pid 10, the foreground group) and a
// background member (pid 11, group 11) that has the line as controlling
// terminal, and a stranger leading a session of its own (pid 12).  The
// leader makes the line its controlling terminal.
struct world {
    kmutex_t lwplock;
    struct session sess{}, other_sess{};
    struct pgrp fg{}, bg{}, other{};
    job leader, back, stranger;
    tty_test::loopback line;

    world() : line((tty_test::setup(), kauth_test::scopes_up(), true)) {
        pid_table_setup(nullptr);
        group_signals.clear();
        host::signals_posted.clear();
        masked.clear();
        mutex_init(&lwplock, MUTEX_SPIN, SPL_SCHED);
        plant_group(&fg, 10, &sess);
        plant_group(&bg, 11, &sess);
        plant_group(&other, 12, &other_sess);
        leader.setup(10, &fg, &lwplock);
        back.setup(11, &bg, &lwplock);
        stranger.setup(12, &other, &lwplock);
        sess.s_leader = &leader.p;
        sess.s_sid = 10;
        other_sess.s_leader = &stranger.p;
        other_sess.s_sid = 12;
        back.p.p_lflag |= PL_CONTROLT;
        EXPECT_EQ(ioctl(leader, TIOCSCTTY, nullptr), 0);
    }
    ~world() {
        for (job* j : {&leader, &back, &stranger}) j->teardown();
        mutex_destroy(&lwplock);
        curcpu()->ci_astpending = 0;
    }
    world(const world&) = delete;
    world& operator=(const world&) = delete;

    struct tty* tp() { return line.tp; }
    int ioctl(job& j, unsigned long cmd, void* data, int flag = FREAD | FWRITE) {
        return ttioctl(line.tp, cmd, data, flag, &j.l);
    }
    int ioctl_int(job& j, unsigned long cmd, int v, int flag = FREAD | FWRITE) { return ioctl(j, cmd, &v, flag); }
    struct termios termios() {
        struct termios t;
        EXPECT_EQ(ioctl(leader, TIOCGETA, &t), 0);
        return t;
    }
    // Puts s straight on a queue, as received input would be.
    void queue(struct clist* q, const std::string& s) {
        mutex_spin_enter(&tty_lock);
        for (char c : s) putc(static_cast<uint8_t>(c), q);
        mutex_spin_exit(&tty_lock);
    }
    static std::string contents(struct clist* q) {
        std::string s;
        mutex_spin_enter(&tty_lock);
        int c;
        for (uint8_t* cp = firstc(q, &c); cp != nullptr; cp = nextc(q, cp, &c)) s.push_back(static_cast<char>(c & 0xff));
        mutex_spin_exit(&tty_lock);
        return s;
    }
};

// ---- Attributes.

// Raw input pending when canonical mode comes on stays raw until the next
// input or read edits it into lines; canonical lines and a partial line
// pending when it goes off become raw input at once, old lines first.
TEST(TtyAttributes, PendingInputFollowsTheModeSwitch) {
    world w;
    struct termios t = w.termios();
    t.c_lflag = 0;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    w.queue(&w.tp()->raw_queue, "abc");

    t.c_lflag = ICANON | IEXTEN;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    EXPECT_NE(w.tp()->termios.c_lflag & LREPROCESS, 0u);
    EXPECT_NE(w.termios().c_lflag & LREPROCESS, 0u);
    EXPECT_EQ(world::contents(&w.tp()->raw_queue), "abc");
    EXPECT_EQ(world::contents(&w.tp()->can_queue), "");

    w.queue(&w.tp()->can_queue, "xy\n");
    t.c_lflag = 0;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    EXPECT_EQ(world::contents(&w.tp()->raw_queue), "xy\nabc");
    EXPECT_EQ(world::contents(&w.tp()->can_queue), "");
    EXPECT_EQ(w.tp()->termios.c_lflag & LREPROCESS, 0u);
    int n = 0;
    ASSERT_EQ(w.ioctl(w.leader, FIONREAD, &n), 0);
    EXPECT_EQ(n, 6);
}

// The same through the discipline: abc typed in raw mode is edited by an
// erase once canonical mode is on, and a partial line typed in canonical
// mode is readable at once in raw mode.
TEST(TtyAttributes, TypedInputAcrossTheModeSwitch) {
    world w;
    struct termios t = w.termios();
    t.c_lflag = 0;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    for (char c : std::string("abc")) w.line.inject(c);
    t.c_lflag = ICANON | IEXTEN;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    w.line.inject(t.c_cc[VERASE]);
    w.line.inject('\n');
    std::string got;
    ASSERT_EQ(w.line.read(&got, 10, IO_NDELAY), 0);
    EXPECT_EQ(got, "ab\n");

    for (char c : std::string("de")) w.line.inject(c);
    int n = -1;
    ASSERT_EQ(w.ioctl(w.leader, FIONREAD, &n), 0);
    EXPECT_EQ(n, 0);  // no line yet
    t.c_lflag = 0;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    ASSERT_EQ(w.ioctl(w.leader, FIONREAD, &n), 0);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(w.line.read(&got, 10, IO_NDELAY), 0);
    EXPECT_EQ(got, "de");
}

// The driver's refusal leaves every field as it was; with CKEEPHW the
// driver is not asked and the control word and speeds stay, while the
// other words change.
TEST(TtyAttributes, RefusedOrKeptHardwareSettings) {
    world w;
    const struct termios before = w.termios();
    struct termios t = before;
    t.c_iflag ^= ICRNL;
    t.c_oflag ^= OPOST;
    t.c_lflag ^= ECHO;
    t.c_cflag |= HUPCL;
    t.c_cc[VINTR] = 0x01;
    t.in_speed = t.out_speed = 19200;

    w.line.params_error = EINVAL;
    EXPECT_EQ(w.ioctl(w.leader, TIOCSETA, &t), EINVAL);
    EXPECT_EQ(w.line.params_seen.size(), 1u);
    const struct termios after = w.termios();
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);

    w.line.params_error = 0;
    t.c_cflag |= CKEEPHW;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    EXPECT_EQ(w.line.params_seen.size(), 1u);
    const struct termios kept = w.termios();
    EXPECT_EQ(kept.c_cflag, before.c_cflag);
    EXPECT_EQ(kept.out_speed, before.out_speed);
    EXPECT_EQ(kept.c_iflag, t.c_iflag);
    EXPECT_EQ(kept.c_oflag, t.c_oflag);
    EXPECT_EQ(kept.c_lflag, t.c_lflag);
    EXPECT_EQ(kept.c_cc[VINTR], 0x01);
}

// Of the three set requests only the flushing one discards pending input.
TEST(TtyAttributes, DrainAndFlushVariants) {
    const struct {
        unsigned long cmd;
        bool input_kept;
    } cases[] = {{TIOCSETA, true}, {TIOCSETAW, true}, {TIOCSETAF, false}};
    for (const auto& c : cases) {
        world w;
        struct termios t = w.termios();
        t.c_lflag = 0;
        ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
        w.queue(&w.tp()->raw_queue, "in");
        ASSERT_EQ(w.ioctl(w.leader, c.cmd, &t), 0);
        EXPECT_EQ(w.tp()->raw_queue.cl_count != 0, c.input_kept) << std::hex << c.cmd;
    }
}

// LEXTERNAL cannot be set or cleared through a set request.
TEST(TtyAttributes, ExternalEditingFlagIsReadOnly) {
    world w;
    struct termios t = w.termios();
    t.c_lflag |= LEXTERNAL;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    EXPECT_EQ(w.termios().c_lflag & LEXTERNAL, 0u);
    w.tp()->termios.c_lflag |= LEXTERNAL;
    t.c_lflag &= ~LEXTERNAL;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    EXPECT_NE(w.termios().c_lflag & LEXTERNAL, 0u);
}

// Output speed 0 hangs up the session leader, and only it.
TEST(TtyAttributes, SpeedZeroHangsUpTheLeader) {
    world w;
    struct termios t = w.termios();
    t.out_speed = 9600;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    host::softints_run();
    EXPECT_TRUE(host::signals_posted.empty());
    t.out_speed = 0;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    host::softints_run();
    EXPECT_EQ(host::signals_posted, (std::vector<host::posted_signal>{{&w.leader.p, SIGHUP}}));
    EXPECT_TRUE(group_signals.empty());
}

// ---- Window size.

TEST(TtyWindow, OneSignalPerNewSize) {
    world w;
    struct winsize ws = {24, 80, 0, 0};
    const struct {
        uint16_t rows;
        bool signalled;
    } steps[] = {{24, true}, {24, false}, {25, true}};
    for (const auto& s : steps) {
        ws.ws_row = s.rows;
        ASSERT_EQ(w.ioctl(w.leader, TIOCSWINSZ, &ws), 0);
        host::softints_run();
        const std::vector<group_signal> want =
            s.signalled ? std::vector<group_signal>{{&w.fg, SIGWINCH, 1}} : std::vector<group_signal>{};
        EXPECT_EQ(group_signals, want) << s.rows;
        group_signals.clear();
        struct winsize got{};
        ASSERT_EQ(w.ioctl(w.leader, TIOCGWINSZ, &got), 0);
        EXPECT_EQ(got.ws_row, s.rows);
        EXPECT_EQ(got.ws_col, 80);
    }
}

// ---- The background rule.

int interrupted(struct lwp*) { return EINTR; }

// A background member's group is sent the background-write signal and
// the caller waits; the signal ends its wait (the hook stands for it
// reaching the sleeper).  Ignoring or blocking the signal, or an orphaned
// group, lets the request through at once.
TEST(TtyBackground, SetWindowSizeStopsTheBackground) {
    const struct {
        const char* how;
        int result;
    } cases[] = {{"caught", EINTR}, {"ignored", 0}, {"blocked", 0}, {"orphaned", 0}, {"foreground", 0}};
    for (const auto& c : cases) {
        world w;
        const std::string how = c.how;
        job& caller = how == "foreground" ? w.leader : w.back;
        if (how == "ignored" || how == "blocked") masked.insert({&w.back.l, SIGTTOU});
        if (how == "orphaned") w.bg.pg_jobc = 0;
        sleepq_signal_hook = interrupted;
        curlwp->l_flag |= LW_PENDSIG;
        struct winsize ws = {30, 100, 0, 0};
        EXPECT_EQ(w.ioctl(caller, TIOCSWINSZ, &ws), c.result) << c.how;
        curlwp->l_flag &= ~LW_PENDSIG;
        sleepq_signal_hook = nullptr;
        const std::vector<group_signal> want =
            c.result != 0 ? std::vector<group_signal>{{&w.bg, SIGTTOU, 1}} : std::vector<group_signal>{};
        EXPECT_EQ(group_signals, want) << c.how;
        struct winsize got{};
        ASSERT_EQ(w.ioctl(w.leader, TIOCGWINSZ, &got), 0);
        EXPECT_EQ(got.ws_row, c.result == 0 ? 30 : 0) << c.how;
    }
}

// The requests only passed on wait the same way before they go on.
TEST(TtyBackground, PassedOnRequestsWaitToo) {
    world w;
    sleepq_signal_hook = interrupted;
    curlwp->l_flag |= LW_PENDSIG;
    EXPECT_EQ(w.ioctl(w.back, 0x2000747aUL, nullptr), EINTR);
    EXPECT_EQ(w.ioctl(w.leader, 0x2000747aUL, nullptr), TTY_PASSTHROUGH);
    curlwp->l_flag &= ~LW_PENDSIG;
    sleepq_signal_hook = nullptr;
    EXPECT_EQ(group_signals, (std::vector<group_signal>{{&w.bg, SIGTTOU, 1}}));
}

// ---- Output control.

TEST(TtyOutput, StopAndStart) {
    world w;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSTOP, nullptr), 0);
    EXPECT_NE(w.tp()->state & TTY_STOPPED, 0u);
    const int calls = w.line.start_calls;
    w.tp()->termios.c_lflag |= LDISCARDING;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSTART, nullptr), 0);
    EXPECT_EQ(w.tp()->state & TTY_STOPPED, 0u);
    EXPECT_EQ(w.tp()->termios.c_lflag & LDISCARDING, 0u);
    EXPECT_EQ(w.line.start_calls, calls + 1);
    // Nothing stopped: nothing to start.
    ASSERT_EQ(w.ioctl(w.leader, TIOCSTART, nullptr), 0);
    EXPECT_EQ(w.line.start_calls, calls + 1);
}

TEST(TtyOutput, ExclusiveAndHangUpOnClose) {
    world w;
    ASSERT_EQ(w.ioctl(w.leader, TIOCEXCL, nullptr), 0);
    EXPECT_NE(w.tp()->state & TTY_EXCL, 0u);
    ASSERT_EQ(w.ioctl(w.leader, TIOCNXCL, nullptr), 0);
    EXPECT_EQ(w.tp()->state & TTY_EXCL, 0u);
    ASSERT_EQ(w.ioctl(w.leader, TIOCHPCL, nullptr), 0);
    EXPECT_NE(w.termios().c_cflag & HUPCL, 0u);
    ASSERT_EQ(w.ioctl_int(w.leader, FIOASYNC, 1), 0);
    EXPECT_NE(w.tp()->state & TTY_ASYNC, 0u);
    ASSERT_EQ(w.ioctl_int(w.leader, FIOASYNC, 0), 0);
    EXPECT_EQ(w.tp()->state & TTY_ASYNC, 0u);
}

// ---- Flushing.

TEST(TtyFlush, ZeroFlushesBothDirections) {
    const struct {
        int which;
        bool input_left, output_left;
    } cases[] = {{0, false, false}, {FREAD_DIR, false, true}, {FWRITE_DIR, true, false}};
    for (const auto& c : cases) {
        world w;
        w.line.hold = true;
        ASSERT_EQ(w.line.write("out"), 0);
        w.queue(&w.tp()->raw_queue, "in");
        w.queue(&w.tp()->can_queue, "line\n");
        ASSERT_EQ(w.ioctl_int(w.leader, TIOCFLUSH, c.which), 0);
        EXPECT_EQ(w.tp()->raw_queue.cl_count + w.tp()->can_queue.cl_count != 0, c.input_left) << c.which;
        EXPECT_EQ(w.tp()->out_queue.cl_count != 0, c.output_left) << c.which;
    }
}

// ---- Disciplines.

int rec_opens, rec_closes;
int rec_open(dev_t, struct tty*) {
    rec_opens++;
    return 0;
}
int rec_close(struct tty*, int) {
    rec_closes++;
    return 0;
}
int failing_open(dev_t, struct tty*) { return EIO; }
// A serial-line discipline's close: the default goes back in and the
// terminal's reference is dropped here.
int falling_back_close(struct tty* tp, int) {
    rec_closes++;
    ttyldisc_release(tp->disc);
    mutex_enter(&tty_lock);
    tp->disc = ttyldisc_default();
    mutex_exit(&tty_lock);
    return 0;
}
std::string rec_input;
int rec_rint(int c, struct tty*) {
    rec_input.push_back(static_cast<char>(c));
    return 0;
}

// Numbers are given by the registry.
struct linedisc recording_disc = {"recording", {}, 0, 0, rec_open, rec_close, nullptr, nullptr,
                                   ttynullioctl, rec_rint, nullptr, nullptr, ttyerrpoll};
struct linedisc failing_disc = {"failing", {}, 0, 0, failing_open, rec_close, nullptr, nullptr,
                                 ttynullioctl, rec_rint, nullptr, nullptr, ttyerrpoll};
struct linedisc falling_back_disc = {"fallback", {}, 0, 0, rec_open, falling_back_close, nullptr, nullptr,
                                     ttynullioctl, rec_rint, nullptr, nullptr, ttyerrpoll};

// The two test disciplines registered for one test.
struct discs {
    discs() {
        tty_test::setup();
        EXPECT_EQ(ttyldisc_attach(&recording_disc), 0);
        EXPECT_EQ(ttyldisc_attach(&failing_disc), 0);
        EXPECT_EQ(ttyldisc_attach(&falling_back_disc), 0);
        rec_input.clear();
    }
    ~discs() {
        EXPECT_EQ(ttyldisc_detach(&falling_back_disc), 0);
        EXPECT_EQ(ttyldisc_detach(&failing_disc), 0);
        EXPECT_EQ(ttyldisc_detach(&recording_disc), 0);
    }
};

TEST(TtyDiscipline, ChangeByNameAndNumber) {
    discs d;
    world w;
    char name[TTLINEDNAMELEN];
    memset(name, 'x', sizeof name);  // no terminator: cut at 31
    memcpy(name, "recording", 10);
    ASSERT_EQ(w.ioctl(w.leader, TIOCSLINED, name), 0);
    int num = -1;
    ASSERT_EQ(w.ioctl(w.leader, TIOCGETD, &num), 0);
    EXPECT_EQ(num, recording_disc.ld_number);
    // The current one again changes nothing and keeps the count.
    const int refs = recording_disc.ld_refs;
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, recording_disc.ld_number), 0);
    EXPECT_EQ(recording_disc.ld_refs, refs);
    EXPECT_EQ(w.ioctl_int(w.leader, TIOCSETD, 4242), ENXIO);
    memset(name, 'x', sizeof name);
    EXPECT_EQ(w.ioctl(w.leader, TIOCSLINED, name), ENXIO);
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, termios_disc.ld_number), 0);
    ASSERT_EQ(w.ioctl(w.leader, TIOCGLINED, name), 0);
    EXPECT_STREQ(name, "termios");
}

// A discipline whose open fails leaves the old one in place, closed and
// reopened, and the new one's reference is given back.
TEST(TtyDiscipline, FailedOpenKeepsTheOldOne) {
    discs d;
    world w;
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, recording_disc.ld_number), 0);
    rec_opens = rec_closes = 0;
    const int refs = failing_disc.ld_refs;
    EXPECT_EQ(w.ioctl_int(w.leader, TIOCSETD, failing_disc.ld_number), EIO);
    EXPECT_EQ(w.tp()->disc, &recording_disc);
    EXPECT_EQ(failing_disc.ld_refs, refs);
    EXPECT_EQ(rec_closes, 1);
    EXPECT_EQ(rec_opens, 1);
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, termios_disc.ld_number), 0);
    EXPECT_EQ(rec_closes, 2);
}

// A discipline that falls back to the default at its own close is
// released once, and a failed open after it reopens the default.
TEST(TtyDiscipline, CloseThatFallsBackIsReleasedOnce) {
    discs d;
    world w;
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, falling_back_disc.ld_number), 0);
    EXPECT_EQ(falling_back_disc.ld_refs, 1);
    rec_opens = rec_closes = 0;
    EXPECT_EQ(w.ioctl_int(w.leader, TIOCSETD, failing_disc.ld_number), EIO);
    EXPECT_EQ(w.tp()->disc, &termios_disc);
    EXPECT_EQ(falling_back_disc.ld_refs, 0);
    EXPECT_EQ(rec_closes, 1);
    EXPECT_EQ(rec_opens, 0);
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, falling_back_disc.ld_number), 0);
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, recording_disc.ld_number), 0);
    EXPECT_EQ(falling_back_disc.ld_refs, 0);
    EXPECT_EQ(w.tp()->disc, &recording_disc);
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, termios_disc.ld_number), 0);
}

// ---- Simulated input.

TEST(TtySimulatedInput, AuthorisationOrControllingTerminal) {
    discs d;
    world w;
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, recording_disc.ld_number), 0);
    // A model present, so that a request nobody allows is refused, and an
    // ordinary user for the stranger.
    kauth_test::models_up();
    kauth_cred_free(w.stranger.p.p_cred);
    w.stranger.p.p_cred = w.stranger.l.l_cred = kauth_test::cred_of(kauth_test::kUser);
    kauth_listener_t listener = kauth_listen_scope(KAUTH_SCOPE_DEVICE, sti_cb, nullptr);
    const struct {
        bool authorised;
        bool stranger;
        int flag;
        int result;
    } cases[] = {
        {false, true, FREAD, EACCES}, {false, true, FWRITE, EPERM}, {false, false, FREAD, 0},
        {true, true, FWRITE, 0},
    };
    for (const auto& c : cases) {
        grant_sti = c.authorised;
        rec_input.clear();
        uint8_t byte = 'q';
        EXPECT_EQ(w.ioctl(c.stranger ? w.stranger : w.leader, TIOCSTI, &byte, c.flag), c.result)
            << c.authorised << c.stranger << c.flag;
        EXPECT_EQ(rec_input, c.result == 0 ? "q" : "");
    }
    grant_sti = false;
    kauth_unlisten_scope(listener);
    kauth_test::models_down();
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSETD, termios_disc.ld_number), 0);
}

// ---- Owner, group and session.

TEST(TtyOwner, RequestsAndTheirErrors) {
    world w;
    const struct {
        const char* what;
        job world::*who;
        unsigned long cmd;
        int value;
        int result;
    } cases[] = {
        {"getown by a stranger", &world::stranger, FIOGETOWN, 0, ENOTTY},
        {"setown by a stranger", &world::stranger, FIOSETOWN, -10, ENOTTY},
        {"setown to no process", &world::leader, FIOSETOWN, 25, ESRCH},
        {"setown to no group", &world::leader, FIOSETOWN, -25, EINVAL},
        {"setown to the lowest int", &world::leader, FIOSETOWN, INT_MIN, EINVAL},
        {"setown to another session", &world::leader, FIOSETOWN, 12, EPERM},
        {"getpgrp by a stranger", &world::stranger, TIOCGPGRP, 0, ENOTTY},
        {"setpgrp to -1", &world::leader, TIOCSPGRP, -1, EINVAL},
        {"setpgrp to no group", &world::leader, TIOCSPGRP, 25, EPERM},
        {"setpgrp to another session", &world::leader, TIOCSPGRP, 12, EPERM},
        {"setpgrp by a stranger", &world::stranger, TIOCSPGRP, 10, ENOTTY},
        {"getsid by a stranger", &world::stranger, TIOCGSID, 0, ENOTTY},
        {"sctty by a non-leader", &world::back, TIOCSCTTY, 0, EPERM},
        {"sctty by another leader", &world::stranger, TIOCSCTTY, 0, EPERM},
    };
    for (const auto& c : cases) {
        int v = c.value;
        EXPECT_EQ(w.ioctl(w.*(c.who), c.cmd, &v), c.result) << c.what;
        EXPECT_EQ(w.tp()->fg_group, &w.fg) << c.what;
        EXPECT_EQ(w.tp()->session, &w.sess) << c.what;
    }

    int v = 0;
    ASSERT_EQ(w.ioctl(w.leader, TIOCGSID, &v), 0);
    EXPECT_EQ(v, 10);
    ASSERT_EQ(w.ioctl(w.leader, FIOGETOWN, &v), 0);
    EXPECT_EQ(v, -10);
    ASSERT_EQ(w.ioctl_int(w.leader, FIOSETOWN, 11), 0);  // process 11's group
    EXPECT_EQ(w.tp()->fg_group, &w.bg);
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSPGRP, 10), 0);
    ASSERT_EQ(w.ioctl(w.leader, TIOCGPGRP, &v), 0);
    EXPECT_EQ(v, 10);
    w.tp()->fg_group = nullptr;
    ASSERT_EQ(w.ioctl(w.leader, TIOCGPGRP, &v), 0);
    EXPECT_EQ(v, -1);
    ASSERT_EQ(w.ioctl(w.leader, FIOGETOWN, &v), 0);
    EXPECT_EQ(v, 0);
}

// Becoming the controlling terminal again is allowed for the owner
// session's leader and takes no second session reference.
TEST(TtyOwner, ControllingTerminalAgainKeepsOneReference) {
    world w;
    const int count = w.sess.s_count;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSCTTY, nullptr), 0);
    EXPECT_EQ(w.sess.s_count, count);
    EXPECT_EQ(w.sess.s_ttyp, w.tp());
    EXPECT_NE(w.leader.p.p_lflag & PL_CONTROLT, 0);
}

// ---- Queue size and counts.

TEST(TtyQueues, QueueSizeAndCounts) {
    world w;
    int v = 0;
    ASSERT_EQ(w.ioctl(w.leader, TIOCGQSIZE, &v), 0);
    EXPECT_EQ(v, 1024);
    EXPECT_EQ(w.ioctl_int(w.leader, TIOCSQSIZE, 100), EINVAL);
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSQSIZE, 5000), 0);
    ASSERT_EQ(w.ioctl(w.leader, TIOCGQSIZE, &v), 0);
    EXPECT_EQ(v, 4096);

    w.line.hold = true;
    ASSERT_EQ(w.line.write("abc"), 0);
    EXPECT_EQ(w.ioctl_int(w.leader, TIOCSQSIZE, 2048), EBUSY);
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCSQSIZE, 4096), 0);  // the same size: nothing to do
    const struct {
        unsigned long cmd;
        int want;
    } counts[] = {{TIOCOUTQ, 3}, {FIONWRITE, 3}, {FIONSPACE, 4096 - 3}};
    for (const auto& c : counts) {
        ASSERT_EQ(w.ioctl(w.leader, c.cmd, &v), 0);
        EXPECT_EQ(v, c.want) << std::hex << c.cmd;
    }
}

// ---- Status line.

struct status_fixture {
    world w;
    struct lwp extra[3]{};
    struct trapframe tf[2]{};

    // Four threads for the leader: running, runnable, asleep on the raw
    // queue, and asleep without a channel.
    status_fixture() {
        tf[0].tf_pc = 0x1000;
        tf[1].tf_pc = 0x2000;
        struct lwp* l0 = &w.leader.l;
        l0->l_stat = LSONPROC;
        l0->l_md.md_tf = &tf[0];
        extra[0].l_stat = LSRUN;
        extra[0].l_md.md_tf = &tf[1];
        extra[1].l_stat = LSSLEEP;
        extra[1].l_wchan = &w.tp()->raw_cv;
        extra[1].l_wmesg = "ttyraw";
        extra[2].l_stat = LSSLEEP;
        struct lwp** link = &l0->l_sibling.le_next;
        for (struct lwp& e : extra) {
            e.l_proc = &w.leader.p;
            e.l_mutex = &w.lwplock;
            e.l_cpu = curcpu();
            *link = &e;
            link = &e.l_sibling.le_next;
        }
        w.leader.p.p_nlwps = 4;
        averunnable.ldavg[0] = 3072;  // 1.50
        w.leader.p.p_rtime.sec = 2;   // 1.5 s user, 0.5 s system
        w.leader.p.p_uticks = 3;
        w.leader.p.p_sticks = 1;
        w.leader.p.p_pctcpu = 1024;  // 50%
    }
    ~status_fixture() { averunnable.ldavg[0] = 0; }
    std::string info(int fromsig = 0) {
        char buf[TTY_STATUS_BUFSIZE];
        memset(buf, '#', sizeof buf);
        mutex_enter(proc_lock);
        ttygetinfo(w.tp(), fromsig, buf, sizeof buf);
        mutex_exit(proc_lock);
        return buf;
    }
};

TEST(TtyStatus, LineForAShellWaitingForInput) {
    status_fixture f;
    EXPECT_EQ(f.info(), "load: 1.50  cmd: sh 10 [0x1000/0 0x2000 ttyraw iowait] 1.50u 0.50s 50% 0k");

    // Only the sleeper: the shape of the shell at its prompt, with the
    // resident size from its pmap.
    f.w.leader.l.l_sibling.le_next = nullptr;
    f.w.leader.l.l_stat = LSSLEEP;
    f.w.leader.l.l_wchan = &f.w.tp()->raw_cv;
    f.w.leader.l.l_wmesg = "ttyraw";
    struct pmap pm{};
    pm.pm_stats.resident_count = 3;
    struct vmspace vm{};
    vm.vm_map.pmap = &pm;
    f.w.leader.p.p_vmspace = &vm;
    EXPECT_EQ(f.info(), "load: 1.50  cmd: sh 10 [ttyraw] 1.50u 0.50s 50% 12k");
    f.w.leader.p.p_vmspace = nullptr;
}

TEST(TtyStatus, MessagesAndTheNoStatusFlag) {
    status_fixture f;
    SIGACTION(&f.w.leader.p, SIGINFO).sa_flags |= SA_NOKERNINFO;
    EXPECT_EQ(f.info(1), "");
    EXPECT_NE(f.info(0), "");

    f.w.tp()->fg_group = nullptr;
    EXPECT_EQ(f.info(), "no foreground process group\n");
    f.w.tp()->session = nullptr;
    EXPECT_EQ(f.info(), "not a controlling terminal\n");
    f.w.tp()->session = &f.w.sess;
    f.w.tp()->fg_group = &f.w.fg;
}

// The status request prints the line on the terminal and makes the next
// erase retype the input line.
TEST(TtyStatus, RequestPrintsTheLine) {
    status_fixture f;
    f.w.tp()->echo_count = 5;
    int zero = 0;
    ASSERT_EQ(f.w.ioctl(f.w.leader, TIOCSTAT, &zero), 0);
    EXPECT_NE(f.w.line.drained.find("load: 1.50  cmd: sh 10 ["), std::string::npos) << f.w.line.drained;
    EXPECT_EQ(f.w.line.drained.back(), '\n');
    EXPECT_EQ(f.w.tp()->echo_count, 0);
}

// A full output queue gets no status line.
TEST(TtyStatus, NoRoomNoLine) {
    status_fixture f;
    ASSERT_EQ(f.w.ioctl_int(f.w.leader, TIOCSQSIZE, 4096), 0);  // room above the mark
    f.w.line.hold = true;
    const int fill = f.w.tp()->hi_water + 201;
    f.w.queue(&f.w.tp()->out_queue, std::string(fill, 'o'));
    int zero = 0;
    ASSERT_EQ(f.w.ioctl(f.w.leader, TIOCSTAT, &zero), 0);
    EXPECT_EQ(f.w.tp()->out_queue.cl_count, fill);
}

// ---- Readiness.

TEST(TtyPoll, Readiness) {
    const struct {
        const char* what;
        std::string input;
        int output;  // characters held in the output queue
        bool connected;
        int events;
        int revents;
    } cases[] = {
        {"idle", "", 0, true, POLLIN | POLLRDNORM | POLLOUT | POLLHUP, POLLOUT},
        {"input", "ab", 0, true, POLLIN | POLLRDNORM, POLLIN | POLLRDNORM},
        {"input, normal only", "ab", 0, true, POLLRDNORM, POLLRDNORM},
        {"at the low-water mark", "", 256, true, POLLOUT, POLLOUT},
        {"above it", "", 257, true, POLLOUT, 0},
        {"hung up", "", 0, false, POLLHUP | POLLIN, POLLHUP},
        {"hung up, not asked", "", 0, false, POLLIN, 0},
    };
    for (const auto& c : cases) {
        world w;
        struct termios t = w.termios();
        t.c_lflag = 0;
        ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
        ASSERT_EQ(w.tp()->lo_water, 256);
        w.queue(&w.tp()->raw_queue, c.input);
        w.queue(&w.tp()->out_queue, std::string(c.output, 'o'));
        if (!c.connected) w.tp()->termios.c_cflag &= ~CLOCAL;
        EXPECT_EQ(ttpoll(w.tp(), c.events, curlwp), c.revents) << c.what;
        w.tp()->termios.c_cflag |= CLOCAL;
    }
}

struct tty* test_line;
struct tty* test_tty(dev_t) { return test_line; }
const struct cdevsw test_cdevsw = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   test_tty, nullptr, nullptr, ttykqfilter, nullptr, 0};

// The device whose terminal is test_line.
dev_t test_device() {
    static int cmajor = -1;
    if (cmajor < 0) { EXPECT_EQ(devsw_attach("ttytest", nullptr, nullptr, &test_cdevsw, &cmajor), 0); }
    return devsw_makedev(0, static_cast<uint32_t>(cmajor));
}

TEST(TtyKqueue, FiltersAndTheirData) {
    world w;
    const dev_t dev = test_device();
    struct termios t = w.termios();
    t.c_lflag = 0;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);

    test_line = nullptr;
    struct knote rd{}, wr{}, bad{};
    rd.kn_kevent.filter = EVFILT_READ;
    wr.kn_kevent.filter = EVFILT_WRITE;
    bad.kn_kevent.filter = 2;
    EXPECT_EQ(ttykqfilter(dev, &rd), ENXIO);
    test_line = w.tp();
    EXPECT_EQ(ttykqfilter(dev, &bad), EINVAL);
    ASSERT_EQ(ttykqfilter(dev, &rd), 0);
    ASSERT_EQ(ttykqfilter(dev, &wr), 0);
    EXPECT_EQ(w.tp()->read_sel.sel_klist.slh_first, &rd);
    EXPECT_EQ(w.tp()->write_sel.sel_klist.slh_first, &wr);

    EXPECT_FALSE(rd.kn_fop->f_event(&rd, 0));
    EXPECT_EQ(rd.kn_kevent.data, 0);
    w.queue(&w.tp()->raw_queue, "abc");
    EXPECT_TRUE(rd.kn_fop->f_event(&rd, 0));
    EXPECT_EQ(rd.kn_kevent.data, 3);
    // The already locked hint: the filter must not take the lock again.
    mutex_spin_enter(&tty_lock);
    EXPECT_TRUE(rd.kn_fop->f_event(&rd, NOTE_SUBMIT_LOCKED));
    mutex_spin_exit(&tty_lock);

    EXPECT_TRUE(wr.kn_fop->f_event(&wr, 0));
    EXPECT_EQ(wr.kn_kevent.data, 1024);
    w.queue(&w.tp()->out_queue, std::string(300, 'o'));
    EXPECT_FALSE(wr.kn_fop->f_event(&wr, 0));
    EXPECT_EQ(wr.kn_kevent.data, 1024 - 300);
    mutex_spin_enter(&tty_lock);  // emptied without telling the notes: no queue here
    ndflush(&w.tp()->out_queue, w.tp()->out_queue.cl_count);
    mutex_spin_exit(&tty_lock);
    w.tp()->termios.c_cflag &= ~CLOCAL;
    EXPECT_FALSE(wr.kn_fop->f_event(&wr, 0));  // room, but not connected
    w.tp()->termios.c_cflag |= CLOCAL;

    rd.kn_fop->f_detach(&rd);
    wr.kn_fop->f_detach(&wr);
    EXPECT_EQ(w.tp()->read_sel.sel_klist.slh_first, nullptr);
    EXPECT_EQ(w.tp()->write_sel.sel_klist.slh_first, nullptr);
    test_line = nullptr;
}

// A read note evaluated while canonical mode comes on must not edit the
// pending raw input under the old settings: the line typed in raw mode is
// a complete line afterwards.
TEST(TtyKqueue, ReadNoteAtTheSwitchToCanonical) {
    world w;
    struct kqueue kq{};
    mutex_init(&kq.kq_mutex, MUTEX_SPIN, SPL_SCHED);
    cv_init(&kq.kq_waitcv, "kqueue");
    selinit(&kq.kq_selinfo);
    kq.kq_queue.tqh_last = &kq.kq_queue.tqh_first;
    struct knote rd{};
    rd.kn_kq = &kq;
    rd.kn_kevent.filter = EVFILT_READ;
    test_line = w.tp();
    ASSERT_EQ(ttykqfilter(test_device(), &rd), 0);

    struct termios t = w.termios();
    t.c_lflag = 0;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    for (char c : std::string("ab\n")) w.line.inject(c);
    t.c_lflag = ICANON | IEXTEN;
    ASSERT_EQ(w.ioctl(w.leader, TIOCSETA, &t), 0);
    int n = -1;
    ASSERT_EQ(w.ioctl(w.leader, FIONREAD, &n), 0);
    EXPECT_EQ(n, 3);
    std::string got;
    ASSERT_EQ(w.line.read(&got, 10, IO_NDELAY), 0);
    EXPECT_EQ(got, "ab\n");

    rd.kn_fop->f_detach(&rd);
    test_line = nullptr;
    seldestroy(&kq.kq_selinfo);
    cv_destroy(&kq.kq_waitcv);
    mutex_destroy(&kq.kq_mutex);
}

// ---- Console redirection.

// Another open terminal with carrier keeps the redirection; turning it off
// from a terminal that is not the target changes nothing.
TEST(TtyConsole, BusyElsewhereAndDropping) {
    world w;
    tty_test::loopback other;
    other.tp->state |= TTY_CARRIER;
    struct tty* const saved = constty;
    constty = other.tp;
    EXPECT_EQ(w.ioctl_int(w.leader, TIOCCONS, 1), EBUSY);
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCCONS, 0), 0);
    EXPECT_EQ(constty, other.tp);
    constty = w.tp();
    ASSERT_EQ(w.ioctl_int(w.leader, TIOCCONS, 0), 0);
    EXPECT_EQ(constty, nullptr);
    constty = saved;
}

// ---- Pass-through.

int compat_calls;
int compat_routine(struct tty*, unsigned long cmd, void* data, int, struct lwp*) {
    compat_calls++;
    return cmd == 0x4004745aUL ? 0 : TTY_PASSTHROUGH;
}

// An unknown request is not handled here, so the caller tries the driver;
// an installed compatibility routine is asked first.
TEST(TtyCompat, UnknownRequestsGoToTheCompatibilityRoutine) {
    world w;
    int v = 0;
    EXPECT_EQ(w.ioctl(w.leader, 0x4004745aUL, &v), TTY_PASSTHROUGH);
    rw_enter(&ttcompat_lock, RW_WRITER);
    ttcompatvec = compat_routine;
    rw_exit(&ttcompat_lock);
    compat_calls = 0;
    EXPECT_EQ(w.ioctl(w.leader, 0x4004745aUL, &v), 0);
    EXPECT_EQ(w.ioctl(w.leader, 0x4004745bUL, &v), TTY_PASSTHROUGH);
    EXPECT_EQ(compat_calls, 2);
    rw_enter(&ttcompat_lock, RW_WRITER);
    ttcompatvec = nullptr;
    rw_exit(&ttcompat_lock);
}

}  // namespace
