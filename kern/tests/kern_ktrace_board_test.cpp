// Kernel tracing on the board, in a process of its own: the queue and its
// writer against a pipe-type file whose writes wait at a gate (blocking at
// 500 records, the timeout, the drops past 1000 and their report), write
// errors that stop tracing, one target shared by two opens of one file
// (the second open closed), the calls' errors, the user record's limits,
// and no switch records for lock waits.

#include <machine/armreg.h>
#include <machine/cpufunc.h>

#include "arch/arm/tests/exception_test_env.h"
#include "kern/kern_ktrace_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/msgbuf_capture.h"
#include "kern/tests/user_launch.h"
#include "arch/arm/tests/user_window.h"
#include "lib/libkern/libkern.h"
#include "sys/clock_intr.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/signalvar.h"
#include "sys/syncobj.h"
#include "sys/syscallargs_ktrace.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/wait.h"

namespace {

// ---- A file whose writes wait at a gate, keeping the first bytes.

struct gate_state {
    kmutex_t lock;
    kcondvar_t cv;
    bool open;
    int error;  // what every write returns, once past the gate
    int waiting;  // writes that found the gate shut
    int writes;
    size_t bytes;
    unsigned char head[1024];  // the first bytes written
};
gate_state gate;

int gate_write(struct file*, off_t* offset, struct uio* uio, kauth_cred_t, int flags) {
    mutex_enter(&gate.lock);
    if (!gate.open) gate.waiting++;
    while (!gate.open) cv_wait(&gate.cv, &gate.lock);
    gate.writes++;
    const int error = gate.error;
    mutex_exit(&gate.lock);
    if (error != 0) return error;
    const size_t n = uio->uio_resid;
    static unsigned char sink[256];
    while (uio->uio_resid > 0) {
        const size_t at = gate.bytes + (n - uio->uio_resid);
        unsigned char* dst = at < sizeof gate.head ? gate.head + at : sink;
        size_t room = at < sizeof gate.head ? sizeof gate.head - at : sizeof sink;
        if (room > uio->uio_resid) room = uio->uio_resid;
        if (uiomove(dst, room, uio) != 0) return EFAULT;
    }
    gate.bytes += n;
    if (flags & FILEIO_ADVANCE_OFFSET) *offset += static_cast<off_t>(n);
    return 0;
}

int gate_closes;
int gate_close(struct file*) {
    gate_closes++;
    return 0;
}

const struct fileops gate_ops = {fbadop_read, gate_write,       fbadop_ioctl,    fnullop_fcntl, fnullop_poll,
                                 fbadop_stat, gate_close,       fnullop_kqfilter, fnullop_restart, nullptr};

void gate_reset(bool open, int error) {
    static bool made;
    if (!made) {
        mutex_init(&gate.lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&gate.cv, "ktrgate");
        made = true;
    }
    mutex_enter(&gate.lock);
    gate.open = open;
    gate.error = error;
    gate.waiting = 0;
    gate.writes = 0;
    gate.bytes = 0;
    memset(gate.head, 0, sizeof gate.head);
    mutex_exit(&gate.lock);
}

void gate_release() {
    mutex_enter(&gate.lock);
    gate.open = true;
    cv_broadcast(&gate.cv);
    mutex_exit(&gate.lock);
}

// The gate file at a descriptor of the current process, opened with flag
// (FWRITE, FREAD); its type a pipe's, so the writer's wake-ups come soon.
int gate_open(uint32_t flag) {
    struct file* fp = nullptr;
    int fd = -1;
    if (fd_allocfile(&fp, &fd) != 0) return -1;
    fp->f_fileops = &gate_ops;
    fp->f_filetype = FTYPE_PIPE;
    fp->f_openflags = flag;
    fd_affix(curlwp->l_proc, fp, static_cast<unsigned>(fd));
    return fd;
}

// ---- What the tests read off the board.

using ktest_log::own_msgbuf;

// Waits (a tick at a time, at most limit ticks) until done() holds.
template <typename F>
bool wait_until(F done, int limit = 1000) {
    for (int i = 0; i < limit; i++) {
        if (done()) return true;
        (void)kpause("ktrtest", false, 1, nullptr);
    }
    return done();
}

// Strings and buffers user mode can read: a page of their own.
struct alignas(4096) user_page {
    char path[64];
    char label[64];
    unsigned char data[2100];
};
user_page upage;

// ---- A child process for each scenario.

// A user pmap maps the vector page kernel read-only (AP 0), which only
// the system-protection bit makes readable: the CPU as start-up's set-up
// leaves it, for the run (the child takes clock interrupts).
struct system_protection {
    const u_int saved = cpu_control(0, 0) & CPU_CONTROL_SYST_ENABLE;
    system_protection() { (void)cpu_control(CPU_CONTROL_SYST_ENABLE, CPU_CONTROL_SYST_ENABLE); }
    ~system_protection() { (void)cpu_control(CPU_CONTROL_SYST_ENABLE, saved); }
};

void (*scenario)();

void child_main(void*) {
    scenario();
    mutex_enter(curlwp->l_proc->p_lock);
    exit1(curlwp, W_EXITCODE(0, 0));
}

// Runs f in a forked child and reaps it; 0 or why not.
int in_child(void (*f)()) {
    exception_test_env_ready();
    running_clock clock;  // timeouts, callouts and kpause need the hard clock
    if (!clock.ok()) return ENXIO;
    system_protection protection;
    user_fork_ready();
    kauth_test::models_up();
    struct proc* const self = curlwp->l_proc;
    mutex_enter(self->p_lock);
    const int saved_flag = self->p_flag;
    self->p_flag &= ~(PK_NOCLDWAIT | PK_CLDSIGIGN);
    mutex_exit(self->p_lock);
    scenario = f;
    user_pid_one_ready();
    register_t rv[2] = {};
    int error = fork1(curlwp, 0, SIGCHLD_NUM, nullptr, 0, child_main, nullptr, rv, nullptr);
    if (error == 0) {
        int pid = static_cast<int>(rv[0]);
        int status = 0;
        error = do_sys_wait(&pid, &status, 0, nullptr);
    }
    mutex_enter(self->p_lock);
    self->p_flag = (self->p_flag & ~(PK_NOCLDWAIT | PK_CLDSIGIGN)) | (saved_flag & (PK_NOCLDWAIT | PK_CLDSIGIGN));
    mutex_exit(self->p_lock);
    return error;
}

int fktrace(int fd, int ops, int facs, int pid) {
    struct sys_fktrace_args a = {};
    SCARG(&a, fd) = fd;
    SCARG(&a, ops) = ops;
    SCARG(&a, facs) = facs;
    SCARG(&a, pid) = pid;
    register_t rv[2] = {};
    return sys_fktrace(curlwp, &a, rv);
}

int ktrace_path(const char* upath, int ops, int facs, int pid) {
    struct sys_ktrace_args a = {};
    SCARG(&a, fname) = upath;
    SCARG(&a, ops) = ops;
    SCARG(&a, facs) = facs;
    SCARG(&a, pid) = pid;
    register_t rv[2] = {};
    return sys_ktrace(curlwp, &a, rv);
}

int utrace(const char* label, const void* addr, size_t len) {
    struct sys_utrace_args a = {};
    SCARG(&a, label) = label;
    SCARG(&a, addr) = const_cast<void*>(addr);
    SCARG(&a, len) = len;
    register_t rv[2] = {};
    return sys_utrace(curlwp, &a, rv);
}

struct ktrace_target* target_of(struct proc* p) { return static_cast<struct ktrace_target*>(p->p_tracep); }

// The descriptor's file object, and whether only the table holds it (the
// target's writer has gone).
struct file* file_at(int fd) {
    struct file* fp = fd_getfile(static_cast<unsigned>(fd));
    if (fp != nullptr) fd_putfile(static_cast<unsigned>(fd));
    return fp;
}

// ---- Scenario: a target nobody reads.

constexpr int kProduced = 1300;
constexpr size_t kUserRecord = sizeof(struct ktr_header) + sizeof(struct ktr_user) + 4;

struct queue_seen {
    int set;
    int long_calls;      // producer calls that waited the whole timeout
    int queued_at_wait;  // the queue when the wait ended
    int timeouts_logged;
    int queued_full;     // the queue once every record was offered
    int dropped;         // the target's count of them
    int written;         // records the file got in the end
    int failed_logged;   // the writer's report, with that count
    bool writer_gone;
};
queue_seen qs;

void never_read_pipe() {
    qs = {};
    own_msgbuf log;
    gate_reset(false, 0);
    struct proc* const p = curlwp->l_proc;
    const int fd = gate_open(FWRITE);
    struct file* const fp = file_at(fd);
    qs.set = fktrace(fd, KTROP_SET | KTRFACv2, KTRFAC_USER, p->p_pid);
    struct ktrace_target* const ktd = target_of(p);
    if (qs.set != 0 || ktd == nullptr) return;
    // The writer takes a first record and waits at the gate with it, so
    // the queue fills from empty.
    int first = -1;
    ktr_kuser("queue", &first, sizeof first);
    if (!wait_until([] { return gate.waiting == 1; })) return;
    for (int i = 1; i < kProduced; i++) {
        const int t0 = hardclock_ticks;
        ktr_kuser("queue", &i, sizeof i);
        if (hardclock_ticks - t0 >= hz * ktd_timeout - 1) {
            if (qs.long_calls++ == 0) qs.queued_at_wait = ktd->queued;
        }
    }
    qs.timeouts_logged = log.count("ktrace timeout\n");
    qs.queued_full = ktd->queued;
    qs.dropped = ktd->error_count;
    gate_release();
    ktrderef(p);
    qs.writer_gone = wait_until([&] { return fp->f_refs == 1; });
    qs.written = static_cast<int>(gate.bytes / kUserRecord);
    char expect[96];
    snprintf(expect, sizeof expect, "ktrace failed, fp %p, error 0x%x, total %d\n", static_cast<void*>(fp), 2,
             kProduced - qs.written);
    qs.failed_logged = log.count(expect);
    (void)fd_getfile(static_cast<unsigned>(fd));
    (void)fd_close(static_cast<unsigned>(fd));
}

// ---- Scenario: write errors.

struct error_seen {
    int set;
    bool stopped;  // the process's tracing went
    int flags_after;
    int failed_lines;  // "ktrace write failed" lines of any errno
    int exact_lines;   // the expected line
    bool writer_gone;
};
error_seen es;
int es_error;

void failing_file() {
    es = {};
    own_msgbuf log;
    gate_reset(true, es_error);
    struct proc* const p = curlwp->l_proc;
    const int fd = gate_open(FWRITE);
    struct file* const fp = file_at(fd);
    es.set = fktrace(fd, KTROP_SET | KTRFACv1, KTRFAC_USER | KTRFAC_SYSCALL, p->p_pid);
    if (es.set != 0) return;
    ktr_kuser("err", &fd, sizeof fd);
    es.stopped = wait_until([&] { return p->p_tracep == nullptr; });
    es.flags_after = p->p_traceflag;
    es.writer_gone = wait_until([&] { return fp->f_refs == 1; });
    es.failed_lines = log.count("ktrace write failed");
    char expect[80];
    snprintf(expect, sizeof expect, "ktrace write failed, errno %d, tracing stopped\n", es_error);
    es.exact_lines = log.count(expect);
    (void)fd_getfile(static_cast<unsigned>(fd));
    (void)fd_close(static_cast<unsigned>(fd));
}

// ---- Scenario: one file, two opens.

struct share_seen {
    int made;
    int first, second, clear;
    bool same_target;
    int refs_after_second;
    int use_base, use_first, use_second, use_cleared;
    bool untraced;
};
share_seen ss;

void two_opens_of_one_file() {
    ss = {};
    struct proc* const p = curlwp->l_proc;
    ss.made = user_make_file("/ktrace-shared", "", 0, 0644);
    struct vnode* vp = nullptr;
    if (ss.made != 0 || namei_simple_kernel("/ktrace-shared", NSM_FOLLOW_NOEMULROOT, &vp) != 0) return;
    ktest_user::user_window w(&upage);
    strlcpy(upage.path, "/ktrace-shared", sizeof upage.path);
    ss.use_base = static_cast<int>(vp->v_usecount);
    ss.first = ktrace_path(upage.path, KTROP_SET | KTRFACv2, KTRFAC_USER, p->p_pid);
    struct ktrace_target* const ktd = target_of(p);
    ss.use_first = static_cast<int>(vp->v_usecount);
    // The second open finds the target the first made: the process keeps
    // it, and the new open is closed again.
    ss.second = ktrace_path(upage.path, KTROP_SET | KTRFACv2, KTRFAC_SYSCALL, p->p_pid);
    ss.same_target = ktd != nullptr && target_of(p) == ktd;
    ss.refs_after_second = ktd != nullptr ? ktd->refs : -1;
    ss.use_second = static_cast<int>(vp->v_usecount);
    ss.clear = ktrace_path(upage.path, KTROP_CLEARFILE, 0, 0);
    ss.untraced = p->p_tracep == nullptr && p->p_traceflag == 0;
    (void)wait_until([&] { return static_cast<int>(vp->v_usecount) == ss.use_base; });
    ss.use_cleared = static_cast<int>(vp->v_usecount);
    vrele(vp);
}

// ---- Scenario: the calls' answers.

struct calls_seen {
    int no_facilities;
    int no_group;
    int refused_everywhere;
    int read_only;
    int set_self;
    int too_long;
    int long_label;
    int written;
    char id[KTR_USER_MAXIDLEN + 1];
    unsigned char data[4];
};
calls_seen cs;

void call_answers() {
    cs = {};
    struct proc* const p = curlwp->l_proc;
    gate_reset(true, 0);
    const int fd = gate_open(FWRITE);
    const int rdfd = gate_open(FREAD);
    struct file* const fp = file_at(fd);
    cs.no_facilities = fktrace(fd, KTROP_SET | KTRFACv2, 0, p->p_pid);
    cs.no_group = fktrace(fd, KTROP_SET | KTRFACv2, KTRFAC_USER, -30000);
    {
        // An ordinary user may not trace a process of the superuser's.
        kauth_test::acting_as user(kauth_test::kUser);
        cs.refused_everywhere = fktrace(fd, KTROP_SET | KTRFACv2, KTRFAC_USER, p->p_pid);
    }
    cs.read_only = fktrace(rdfd, KTROP_SET | KTRFACv2, KTRFAC_USER, p->p_pid);
    (void)wait_until([&] { return fp->f_refs == 1; });
    cs.set_self = fktrace(fd, KTROP_SET | KTRFACv2, KTRFAC_USER, p->p_pid);
    {
        ktest_user::user_window w(&upage);
        strlcpy(upage.label, "abcdefghijklmnopqrstuvwxyz", sizeof upage.label);
        memcpy(upage.data, "\x01\x02\x03\x04", 4);
        cs.too_long = utrace(upage.label, upage.data, KTR_USER_MAXLEN + 1);
        cs.long_label = utrace(upage.label, upage.data, 4);
    }
    ktrderef(p);
    (void)wait_until([&] { return fp->f_refs == 1; });
    cs.written = static_cast<int>(gate.bytes);
    memcpy(cs.id, gate.head + sizeof(struct ktr_header), KTR_USER_MAXIDLEN);
    memcpy(cs.data, gate.head + sizeof(struct ktr_header) + KTR_USER_MAXIDLEN, 4);
    const int fds[] = {fd, rdfd};
    for (int d : fds) {
        (void)fd_getfile(static_cast<unsigned>(d));
        (void)fd_close(static_cast<unsigned>(d));
    }
}

// ---- Scenario: switches.

struct csw_seen {
    int set;
    int queued_after_locks;  // records of switches on a mutex or a rwlock
    int queued_after_sleep;  // and of one on a plain sleep
    int written;
    int out0, out1;
};
csw_seen ws;

void lock_switches() {
    ws = {};
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;
    gate_reset(false, 0);  // nothing leaves the queue until the end
    const int fd = gate_open(FWRITE);
    struct file* const fp = file_at(fd);
    ws.set = fktrace(fd, KTROP_SET | KTRFACv2, KTRFAC_CSW, p->p_pid);
    struct ktrace_target* const ktd = target_of(p);
    if (ws.set != 0 || ktd == nullptr) return;
    struct syncobj* const saved = l->l_syncobj;
    struct syncobj* const locks[] = {&mutex_syncobj, &rw_syncobj};
    for (struct syncobj* so : locks) {
        l->l_syncobj = so;
        ktr_csw(1, 0);
        ktr_csw(0, 0);
    }
    l->l_syncobj = saved;
    ws.queued_after_locks = ktd->queued;
    l->l_syncobj = &sleep_syncobj;
    ktr_csw(1, 1);
    ktr_csw(0, 0);
    l->l_syncobj = saved;
    ws.queued_after_sleep = ktd->queued;
    gate_release();
    ktrderef(p);
    (void)wait_until([&] { return fp->f_refs == 1; });
    ws.written = static_cast<int>(gate.bytes);
    const size_t rec = sizeof(struct ktr_header) + sizeof(struct ktr_csw);
    struct ktr_csw c0, c1;
    memcpy(&c0, gate.head + sizeof(struct ktr_header), sizeof c0);
    memcpy(&c1, gate.head + rec + sizeof(struct ktr_header), sizeof c1);
    ws.out0 = c0.out * 10 + c0.user;
    ws.out1 = c1.out * 10 + c1.user;
    (void)fd_getfile(static_cast<unsigned>(fd));
    (void)fd_close(static_cast<unsigned>(fd));
}

}  // namespace

KTEST_AT(ktrace, a_never_read_pipe_blocks_then_drops, KTEST_POINT_ROOT) {
    KT_ASSERT_EQ(in_child(never_read_pipe), 0);
    KT_ASSERT_EQ(qs.set, 0);
    // One producer waited the whole timeout, with 501 queued; the rest
    // went on without waiting.
    KT_EXPECT_EQ(qs.long_calls, 1);
    KT_EXPECT_EQ(qs.queued_at_wait, ktd_maxentry / 2 + 1);
    KT_EXPECT_EQ(qs.timeouts_logged, 1);
    // The queue stopped at 1001; what came after was dropped and counted.
    KT_EXPECT_EQ(qs.queued_full, ktd_maxentry + 1);
    KT_EXPECT_TRUE(qs.writer_gone);
    // The writer's first record and the 1001 queued.
    KT_EXPECT_EQ(qs.written, 1 + ktd_maxentry + 1);
    KT_EXPECT_EQ(qs.dropped, kProduced - qs.written);
    KT_EXPECT_EQ(qs.failed_logged, 1);
}

KTEST_AT(ktrace, write_errors_stop_tracing, KTEST_POINT_ROOT) {
    const struct {
        int error;
        int lines;  // "ktrace write failed" lines
    } cases[] = {{EPIPE, 0}, {EIO, 1}};
    for (const auto& c : cases) {
        es_error = c.error;
        KT_ASSERT_EQ(in_child(failing_file), 0);
        KT_ASSERT_EQ(es.set, 0);
        KT_EXPECT_TRUE(es.stopped);
        KT_EXPECT_EQ(es.flags_after, 0);
        KT_EXPECT_TRUE(es.writer_gone);
        KT_EXPECT_EQ(es.failed_lines, c.lines);
        KT_EXPECT_EQ(es.exact_lines, c.lines);
    }
}

KTEST_AT(ktrace, two_opens_of_one_file_share_a_target, KTEST_POINT_ROOT) {
    KT_ASSERT_EQ(in_child(two_opens_of_one_file), 0);
    KT_ASSERT_EQ(ss.made, 0);
    KT_EXPECT_EQ(ss.first, 0);
    KT_EXPECT_EQ(ss.second, 0);
    KT_EXPECT_TRUE(ss.same_target);
    KT_EXPECT_EQ(ss.refs_after_second, 1);
    // The target holds the first open; the second is closed, not leaked.
    KT_EXPECT_EQ(ss.use_first, ss.use_base + 1);
    KT_EXPECT_EQ(ss.use_second, ss.use_first);
    KT_EXPECT_EQ(ss.clear, 0);
    KT_EXPECT_TRUE(ss.untraced);
    KT_EXPECT_EQ(ss.use_cleared, ss.use_base);
}

KTEST_AT(ktrace, calls_answer_bad_requests, KTEST_POINT_ROOT) {
    KT_ASSERT_EQ(in_child(call_answers), 0);
    KT_EXPECT_EQ(cs.no_facilities, EINVAL);
    KT_EXPECT_EQ(cs.no_group, ESRCH);
    KT_EXPECT_EQ(cs.refused_everywhere, EPERM);
    KT_EXPECT_EQ(cs.read_only, EBADF);
    KT_EXPECT_EQ(cs.set_self, 0);
    KT_EXPECT_EQ(cs.too_long, ENOSPC);
    KT_EXPECT_EQ(cs.long_label, 0);
    // One user record: the label cut to 19 characters, then the data.
    KT_EXPECT_EQ(cs.written, static_cast<int>(sizeof(struct ktr_header) + KTR_USER_MAXIDLEN + 4));
    KT_EXPECT_STREQ(cs.id, "abcdefghijklmnopqrs");
    KT_EXPECT_EQ(memcmp(cs.data, "\x01\x02\x03\x04", 4), 0);
}

KTEST_AT(ktrace, no_switch_records_for_lock_waits, KTEST_POINT_ROOT) {
    KT_ASSERT_EQ(in_child(lock_switches), 0);
    KT_ASSERT_EQ(ws.set, 0);
    KT_EXPECT_EQ(ws.queued_after_locks, 0);
    KT_EXPECT_EQ(ws.queued_after_sleep, 2);
    KT_EXPECT_EQ(ws.written, static_cast<int>(2 * (sizeof(struct ktr_header) + sizeof(struct ktr_csw))));
    // The deferred out record (taken from user mode), then the in record.
    KT_EXPECT_EQ(ws.out0, 11);
    KT_EXPECT_EQ(ws.out1, 0);
}
