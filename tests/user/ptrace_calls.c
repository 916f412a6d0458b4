// ptrace from a program: a tracer and its traced children, all forks of
// this program, so that every address the tracer names is the child's too.
// argv[1] picks the part:
//   trip      the round trip: stop, registers out, r4 and pc changed, in
//             again, continue; the child reports what it sees
//   table     the requests' errors and the transfers (memory, PT_IO, the
//             restartable sequence, core, LWP information, system-call
//             stops and skips, the fork event)
//   hidden    argv[2] the pid of a process the caller may not see: ESRCH
//   system    argv[2] the pid of a system process: EPERM
//   detach    a sibling traces a child and gives it back to its parent
//   orphan    the same after the parent has gone: to init, pid argv[2]
//   forkorphan a traced fork whose parent ends before the grandchild is
//             reaped: the grandchild goes to init
//   exitwait  a traced child's exit goes to the tracer first, then to the
//             parent
//   setid     argv[2] the path of a set-group-id copy of this program: a
//             child of the same user that changed ids is refused, one that
//             did not is traced
//   idle      (the set-id copy's part) waits for signals until killed
// The exit status is the count of failed checks.

#include "ptrace_user.h"
#include "sorvik_user.h"

int getppid(void);
int rasctl(void* addr, size_t len, int op);
int execve(const char* path, char* const* argv, char* const* envp);
int open(const char* path, int flags, ...);


#define WNOHANG 1
#define W_STOPPED(s) (((s) & 0xff) == 0x7f)
#define W_STOPSIG(s) (((s) >> 8) & 0xff)
#define W_EXITED(s) (((s) & 0x7f) == 0)
#define W_EXITCODE(s) (((s) >> 8) & 0xff)
#define W_TERMSIG(s) ((s) & 0x7f)

// A call expected to fail with err.
#define FAILS(call, err)                                                                              \
    do {                                                                                              \
        errno = 0;                                                                                    \
        long r_ = (long)(call);                                                                       \
        if (!(r_ == -1 && errno == (err))) {                                                          \
            printf("check failed: %s gave %ld errno %d, not %d (line %d)\n", #call, r_, errno, err, \
                   __LINE__);                                                                         \
            failures++;                                                                               \
        }                                                                                             \
    } while (0)

static int wait_for(int pid, int options) {
    int status = -1;
    const int got = __wait450(pid, &status, options, NULL);
    return got == pid ? status : -1000 - errno;
}

// A child's end: not the runtime's exit, which reports for the whole
// program.
static void child_exit(int code) __attribute__((noreturn));
static void child_exit(int code) {
    register int r0 __asm("r0") = code;
    __asm volatile("swi 1" : : "r"(r0) : "memory");
    for (;;) {
    }
}

int sched_yield(void);

static int memcmp_(const void* a, const void* b, size_t n) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
#define memcmp memcmp_

static int strcmp_(const char* a, const char* b) {
    while (*a != 0 && *a == *b) a++, b++;
    return (unsigned char)*a - (unsigned char)*b;
}
#define strcmp strcmp_

// The child's wait for signals, forever; a tracer's requests find it
// stopped in it.
static void idle(void) {
    sigset_t none;
    sigemptyset(&none);
    for (;;) sigsuspend(&none);
}

// A child that waits for signals; its tracer attaches to it.
static int fork_idle(void) {
    const int pid = fork();
    if (pid == 0) idle();
    return pid;
}

// A page shared by this process and every child forked after it.
static volatile uint32_t* shared;

// ---- The round trip.

// Where the tracer sends the child: r4 as the tracer set it, the stack
// realigned for the call.
void trip_landed(uint32_t r4) __attribute__((used));
extern char trip_other[];
__asm__(
    "\t.text\n\t.arm\n\t.balign 4\n"
    "\t.global trip_other\n\t.type trip_other, %function\n"
    "trip_other:\n"
    "\tbic sp, sp, #7\n"
    "\tmov r0, r4\n"
    "\tbl trip_landed\n"
    "\t.size trip_other, . - trip_other\n");

#define TRIP_R4 0x5eed1234u

void trip_landed(uint32_t r4) {
    printf("ptrace trip: child in the other function, r4 0x%08x\n", (unsigned)r4);
    child_exit(r4 == TRIP_R4 ? 42 : 1);
}

static void part_trip(void) {
    const int pid = fork();
    if (pid == 0) {
        CHECK(ptrace(PT_TRACE_ME, 0, NULL, 0) == 0);
        raise(SIGSTOP);
        // Only without the tracer's change of pc.
        printf("ptrace trip: child back where it stopped\n");
        child_exit(2);
    }
    const int st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
    struct reg r;
    memset(&r, 0xa5, sizeof r);
    CHECK(ptrace(PT_GETREGS, pid, &r, 0) == 0);
    // Stopped at the way out of kill: user mode, pc in this program.
    CHECK((r.r_cpsr & 0x1f) == 0x10);
    CHECK(r.r_pc > 0x1000 && r.r_sp != 0xa5a5a5a5u);
    r.r[4] = TRIP_R4;
    r.r_pc = (uint32_t)(uintptr_t)trip_other;
    CHECK(ptrace(PT_SETREGS, pid, &r, 0) == 0);
    struct reg back;
    CHECK(ptrace(PT_GETREGS, pid, &back, 0) == 0);
    CHECK(back.r[4] == TRIP_R4 && back.r_pc == (uint32_t)(uintptr_t)trip_other);
    // The floating-point record: zeros, and a write changes nothing.
    uint8_t fp[280];
    memset(fp, 0xff, sizeof fp);
    CHECK(ptrace(PT_GETFPREGS, pid, fp, 0) == 0);
    int nonzero = 0;
    for (unsigned i = 0; i < sizeof fp; i++) nonzero += fp[i] != 0;
    CHECK(nonzero == 0);
    CHECK(ptrace(PT_SETFPREGS, pid, fp, 0) == 0);
    CHECK(ptrace(PT_CONTINUE, pid, (void*)1, 0) == 0);
    const int end = wait_for(pid, 0);
    CHECK(W_EXITED(end) && W_EXITCODE(end) == 42);
    printf("ptrace trip: child exit %d\n", W_EXITCODE(end));
}

// ---- The table.

// A restartable sequence of the traced child (the tracer names the same
// addresses) and data the tracer reads and writes.
extern char pt_ras_start[], pt_ras_mid[], pt_ras_end[];
__asm__(
    "\t.text\n\t.arm\n\t.balign 4\n"
    "\t.global pt_ras_start\npt_ras_start:\n"
    "\tldr r1, [r0]\n"
    "\t.global pt_ras_mid\npt_ras_mid:\n"
    "\tadd r1, r1, #1\n"
    "\tstr r1, [r0]\n"
    "\t.global pt_ras_end\npt_ras_end:\n"
    "\tmov pc, lr\n");

static volatile uint32_t data_word = 0x11111111;
static char buffer[100];
// A descriptor the kernel can read but not write back.
static char io_scratch[16];

static void fill(char* b, size_t n, char base) {
    for (size_t i = 0; i < n; i++) b[i] = (char)(base + (char)(i % 26));
}

static void check_attach_rows(void) {
    FAILS(ptrace(PT_ATTACH, getpid(), NULL, 0), EINVAL);
    FAILS(ptrace(PT_ATTACH, 999999, NULL, 0), ESRCH);
    FAILS(ptrace(3, getpid(), NULL, 0), EINVAL);
    const int pid = fork_idle();
    // Not traced yet.
    FAILS(ptrace(PT_CONTINUE, pid, (void*)1, 0), EPERM);
    CHECK(ptrace(PT_ATTACH, pid, NULL, 0) == 0);
    int st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
    FAILS(ptrace(PT_ATTACH, pid, NULL, 0), EBUSY);
    static const int bad_requests[] = {3, 6, 19, 32, 35, 36, 39, 1000, -1};
    for (unsigned i = 0; i < sizeof bad_requests / sizeof bad_requests[0]; i++)
        FAILS(ptrace(bad_requests[i], pid, NULL, 0), EINVAL);
    FAILS(ptrace(PT_CONTINUE, pid, (void*)1, 64), EINVAL);
    FAILS(ptrace(PT_CONTINUE, pid, (void*)1, -99), ESRCH);
    FAILS(ptrace(PT_DETACH, pid, (void*)1, -1), EINVAL);
    FAILS(ptrace(PT_GETREGS, pid, NULL, 0), EFAULT);
    struct reg before;
    CHECK(ptrace(PT_GETREGS, pid, &before, 0) == 0);
    // Address 1: the pc stays; the child waits on, so the next signal
    // finds it at the same call.
    CHECK(ptrace(PT_CONTINUE, pid, (void*)1, 0) == 0);
    FAILS(ptrace(PT_CONTINUE, pid, (void*)1, 0), EBUSY);
    FAILS(ptrace(PT_GETREGS, pid, &before, 0), EBUSY);
    CHECK(kill(pid, SIGUSR1) == 0);
    st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGUSR1);
    struct reg after;
    CHECK(ptrace(PT_GETREGS, pid, &after, 0) == 0);
    CHECK(after.r_pc == before.r_pc);
    // A register write needs the LWP stopped; and a kill ends it.
    CHECK(ptrace(PT_KILL, pid, NULL, 0) == 0);
    st = wait_for(pid, 0);
    CHECK(!W_STOPPED(st) && W_TERMSIG(st) == SIGKILL);
}

static void check_memory_rows(void) {
    const int pid = fork();
    if (pid == 0) {
        CHECK(rasctl(pt_ras_start, (size_t)(pt_ras_end - pt_ras_start), 0) == 0);
        fill(buffer, sizeof buffer, 'a');
        CHECK(ptrace(PT_TRACE_ME, 0, NULL, 0) == 0);
        raise(SIGSTOP);
        // What the tracer wrote.
        char want[sizeof buffer];
        fill(want, sizeof want, 'A');
        int same = 1;
        for (unsigned i = 0; i < sizeof buffer; i++) same &= buffer[i] == want[i];
        child_exit(data_word == 0x22222222 && same ? 7 : 1);
    }
    int st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);

    // Words.
    errno = 0;
    CHECK((uint32_t)ptrace(PT_READ_D, pid, (void*)&data_word, 0) == 0x11111111 && errno == 0);
    const uint32_t insn = *(const uint32_t*)pt_ras_mid;
    errno = 0;
    CHECK((uint32_t)ptrace(PT_READ_I, pid, pt_ras_mid, 0) == insn && errno == 0);
    CHECK(ptrace(PT_WRITE_D, pid, (void*)&data_word, 0x22222222) == 0);
    // Above user space there is no word to read or write.
    FAILS(ptrace(PT_READ_D, pid, (void*)0xf0000000u, 0), EFAULT);
    FAILS(ptrace(PT_WRITE_D, pid, (void*)0xf0000000u, 0), EFAULT);
    FAILS(ptrace(PT_READ_I, pid, (void*)0xeffffffeu, 0), EFAULT);
    // Inside the child's restartable sequence: refused both ways.
    FAILS(ptrace(PT_WRITE_I, pid, pt_ras_mid, 0), EACCES);
    FAILS(ptrace(PT_WRITE_D, pid, pt_ras_mid, 0), EACCES);
    struct ptrace_io_desc io = {PIOD_WRITE_D, (uint32_t)(uintptr_t)pt_ras_mid, (uint32_t)(uintptr_t)&insn, 4};
    FAILS(ptrace(PT_IO, pid, &io, 0), EACCES);
    // Its first word is not inside (the sequence restarts there).
    errno = 0;
    CHECK((uint32_t)ptrace(PT_READ_I, pid, pt_ras_start, 0) == *(const uint32_t*)pt_ras_start);

    // Blocks.
    char got[sizeof buffer];
    memset(got, 0, sizeof got);
    io = (struct ptrace_io_desc){PIOD_READ_D, (uint32_t)(uintptr_t)buffer, (uint32_t)(uintptr_t)got, sizeof got};
    CHECK(ptrace(PT_IO, pid, &io, 0) == 0);
    CHECK(io.io_length == sizeof got);
    char want[sizeof buffer];
    fill(want, sizeof want, 'a');
    CHECK(memcmp(got, want, sizeof got) == 0);
    fill(want, sizeof want, 'A');
    io = (struct ptrace_io_desc){PIOD_WRITE_D, (uint32_t)(uintptr_t)buffer, (uint32_t)(uintptr_t)want, sizeof want};
    CHECK(ptrace(PT_IO, pid, &io, 0) == 0);
    CHECK(io.io_length == sizeof want);
    io = (struct ptrace_io_desc){PIOD_READ_I, (uint32_t)(uintptr_t)pt_ras_mid, (uint32_t)(uintptr_t)got, 4};
    CHECK(ptrace(PT_IO, pid, &io, 0) == 0);
    CHECK(io.io_length == 4 && memcmp(got, &insn, 4) == 0);
    io = (struct ptrace_io_desc){7, (uint32_t)(uintptr_t)buffer, (uint32_t)(uintptr_t)got, 4};
    FAILS(ptrace(PT_IO, pid, &io, 0), EINVAL);
    FAILS(ptrace(PT_IO, pid, NULL, 0), EFAULT);
    // The descriptor cannot be written back: the tracer must not take the
    // transfer for done in full.
    struct ptrace_io_desc* ro = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0, 0);
    *ro = (struct ptrace_io_desc){PIOD_READ_D, (uint32_t)(uintptr_t)buffer, (uint32_t)(uintptr_t)io_scratch, 16};
    CHECK(mprotect(ro, 4096, PROT_READ) == 0);
    FAILS(ptrace(PT_IO, pid, ro, 0), EFAULT);
    // The transfer itself was made.
    CHECK(memcmp(io_scratch, want, 16) == 0);

    // LWP information: the one LWP, then the end.
    struct ptrace_lwpinfo pl = {0, -1};
    FAILS(ptrace(PT_LWPINFO, pid, &pl, 7), EINVAL);
    CHECK(ptrace(PT_LWPINFO, pid, &pl, sizeof pl) == 0);
    CHECK(pl.pl_lwpid == 1);
    CHECK(ptrace(PT_LWPINFO, pid, &pl, sizeof pl) == 0);
    CHECK(pl.pl_lwpid == 0 && pl.pl_event == 0);
    pl.pl_lwpid = 55;
    FAILS(ptrace(PT_LWPINFO, pid, &pl, sizeof pl), ESRCH);

    // Core files: a name too long, then one in the scratch directory.
    static char longname[1100];
    memset(longname, 'x', sizeof longname - 1);
    FAILS(ptrace(PT_DUMPCORE, pid, longname, 1024), EINVAL);
    FAILS(ptrace(PT_DUMPCORE, pid, longname, -1), EINVAL);
    static const char name[] = "ptrace_traced.core";
    CHECK(ptrace(PT_DUMPCORE, pid, (void*)name, (int)strlen(name)) == 0);

    // Event mask and state: sizes, then the mask round trip.
    uint32_t mask = 0x1;
    FAILS(ptrace(PT_SET_EVENT_MASK, pid, &mask, 3), EINVAL);
    FAILS(ptrace(PT_GET_PROCESS_STATE, pid, &mask, 4), EINVAL);
    CHECK(ptrace(PT_SET_EVENT_MASK, pid, &mask, 4) == 0);
    mask = 0xff;
    CHECK(ptrace(PT_GET_EVENT_MASK, pid, &mask, 4) == 0);
    CHECK(mask == 1);
    mask = 0;
    CHECK(ptrace(PT_SET_EVENT_MASK, pid, &mask, 4) == 0);
    CHECK(ptrace(PT_GET_EVENT_MASK, pid, &mask, 4) == 0 && mask == 0);
    struct ptrace_state ps = {-1, -1};
    CHECK(ptrace(PT_GET_PROCESS_STATE, pid, &ps, sizeof ps) == 0);
    CHECK(ps.pe_report_event == 0 && ps.pe_other_pid == 0);
    // Skipping a call needs a system-call stop.
    FAILS(ptrace(PT_SYSCALLEMU, pid, (void*)1, 0), EINVAL);

    CHECK(ptrace(PT_CONTINUE, pid, (void*)1, 0) == 0);
    st = wait_for(pid, 0);
    CHECK(W_EXITED(st) && W_EXITCODE(st) == 7);
}

// System-call stops: the child makes getpid three times; the tracer sees
// the entry and the exit of the first, skips the second at its entry (r0
// keeps the value the child passed in), and lets the third run untraced.
int pt_getpid_raw(uint32_t r0);
__asm__(
    "\t.text\n\t.arm\n\t.balign 4\n"
    "\t.global pt_getpid_raw\n\t.type pt_getpid_raw, %function\n"
    "pt_getpid_raw:\n"
    "\tswi 20\n"
    "\tmov pc, lr\n");

static void check_syscall_rows(void) {
    const int pid = fork();
    if (pid == 0) {
        CHECK(ptrace(PT_TRACE_ME, 0, NULL, 0) == 0);
        raise(SIGSTOP);
        const int me = getpid();
        const uint32_t a = (uint32_t)pt_getpid_raw(0x7777);
        const uint32_t b = (uint32_t)pt_getpid_raw(0x8888);
        const uint32_t c = (uint32_t)pt_getpid_raw(0x9999);
        child_exit(a == (uint32_t)me && b == 0x8888 && c == (uint32_t)me ? 9 : 1);
    }
    int st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
    // Stops at the child's next calls: raise's way out does not stop
    // (the stop came by a signal), getpid() in and out, then the raw calls.
    int seen = 0, r0_at_entry = 0;  // r0_at_entry: stops showing 0x7777
    for (int i = 0; i < 8; i++) {
        CHECK(ptrace(PT_SYSCALL, pid, (void*)1, 0) == 0);
        st = wait_for(pid, 0);
        if (!(W_STOPPED(st) && W_STOPSIG(st) == SIGTRAP)) break;
        struct reg r;
        CHECK(ptrace(PT_GETREGS, pid, &r, 0) == 0);
        seen++;
        if (r.r[0] == 0x7777) r0_at_entry++;
        if (r.r[0] == 0x8888) {
            // The entry of the second: skipped, so no exit stop follows.
            CHECK(ptrace(PT_SYSCALLEMU, pid, (void*)1, 0) == 0);
            CHECK(ptrace(PT_CONTINUE, pid, (void*)1, 0) == 0);
            break;
        }
    }
    // getpid in, out; raw 1 in, out; raw 2 in.  The result goes into r0
    // after the exit stop, so both stops of raw 1 show its argument.
    CHECK(seen == 5);
    CHECK(r0_at_entry == 2);
    st = wait_for(pid, 0);
    CHECK(W_EXITED(st) && W_EXITCODE(st) == 9);
}

// A traced fork with the fork event on: the tracer learns of the child.
static void check_fork_event(void) {
    const int pid = fork();
    if (pid == 0) {
        CHECK(ptrace(PT_TRACE_ME, 0, NULL, 0) == 0);
        raise(SIGSTOP);
        const int kid = fork();
        if (kid == 0) child_exit(5);
        shared[0] = (uint32_t)kid;
        // The tracer hears of the grandchild's end first; then it is this
        // process's to reap.
        while (shared[5] == 0) sched_yield();
        child_exit(wait_for(kid, 0) == 0x500 ? 11 : 1);
    }
    int st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
    uint32_t mask = 1;
    CHECK(ptrace(PT_SET_EVENT_MASK, pid, &mask, 4) == 0);
    CHECK(ptrace(PT_CONTINUE, pid, (void*)1, 0) == 0);
    st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGTRAP);
    struct ptrace_state ps = {-1, -1};
    CHECK(ptrace(PT_GET_PROCESS_STATE, pid, &ps, sizeof ps) == 0);
    // Process ids need not grow: the waits below show it is the grandchild.
    CHECK(ps.pe_report_event == 1 && ps.pe_other_pid > 0 && ps.pe_other_pid != pid);
    const int grandchild = ps.pe_other_pid;
    // The grandchild is traced by this process too, as its child for now;
    // it ran free and may have ended already.
    st = wait_for(grandchild, 0);
    CHECK(W_EXITED(st) && W_EXITCODE(st) == 5);
    shared[5] = 1;
    // The grandchild's exit signal, given back to the child, stops it
    // for this tracer once more.
    int stops = 0;
    do {
        CHECK(ptrace(PT_CONTINUE, pid, (void*)1, 0) == 0);
        st = wait_for(pid, 0);
    } while (W_STOPPED(st) && W_STOPSIG(st) == SIGCHLD && ++stops < 3);
    CHECK(stops == 1);
    CHECK(W_EXITED(st) && W_EXITCODE(st) == 11);
    CHECK(shared[0] == (uint32_t)grandchild);
}

// The same fork, but the child ends before the grandchild is reaped: the
// grandchild's parent from before tracing is gone, so once this tracer
// has heard of its end it goes to init.
static void part_forkorphan(void) {
    const int pid = fork();
    if (pid == 0) {
        CHECK(ptrace(PT_TRACE_ME, 0, NULL, 0) == 0);
        raise(SIGSTOP);
        if (fork() == 0) child_exit(5);
        child_exit(11);
    }
    int st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
    uint32_t mask = 1;
    CHECK(ptrace(PT_SET_EVENT_MASK, pid, &mask, 4) == 0);
    CHECK(ptrace(PT_CONTINUE, pid, (void*)1, 0) == 0);
    st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGTRAP);
    struct ptrace_state ps = {-1, -1};
    CHECK(ptrace(PT_GET_PROCESS_STATE, pid, &ps, sizeof ps) == 0);
    const int grandchild = ps.pe_other_pid;
    CHECK(ptrace(PT_CONTINUE, pid, (void*)1, 0) == 0);
    st = wait_for(pid, 0);
    CHECK(W_EXITED(st) && W_EXITCODE(st) == 11);
    st = wait_for(grandchild, 0);
    CHECK(W_EXITED(st) && W_EXITCODE(st) == 5);
}

static void part_table(void) {
    printf("ptrace table: attach\n");
    check_attach_rows();
    printf("ptrace table: memory\n");
    check_memory_rows();
    printf("ptrace table: system calls\n");
    check_syscall_rows();
    printf("ptrace table: fork\n");
    check_fork_event();
}

// ---- Visibility.

static int atoi_(const char* s) {
    int v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return v;
}

static void part_refused(int pid, int err) {
    FAILS(ptrace(PT_ATTACH, pid, NULL, 0), err);
    FAILS(ptrace(PT_READ_D, pid, (void*)&data_word, 0), err);
}

// ---- Detach.

// The sibling tracer: attaches to pid, lets the parent know, and detaches
// once told to; then the child reports its parent.
static void sibling_tracer(int pid, int wait_gone) {
    CHECK(ptrace(PT_ATTACH, pid, NULL, 0) == 0);
    const int st = wait_for(pid, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
    shared[1] = 1;
    while (wait_gone && shared[2] == 0) sched_yield();
    CHECK(ptrace(PT_DETACH, pid, (void*)1, 0) == 0);
    // No longer ours.
    FAILS(ptrace(PT_CONTINUE, pid, (void*)1, 0), EPERM);
    child_exit(failures);
}

// The traced one: waits for signals, and on SIGUSR1 writes its parent's
// pid to the shared page.
static void report_parent(int sig) {
    (void)sig;
    shared[3] = (uint32_t)getppid();
    shared[4] = 1;
}

static int fork_reporter(void) {
    const int pid = fork();
    if (pid == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = report_parent;
        sigaction(SIGUSR1, &sa, NULL);
        idle();
    }
    return pid;
}

static void wait_report(void) {
    for (int i = 0; i < 100000 && shared[4] == 0; i++) sched_yield();
    CHECK(shared[4] == 1);
}

static void part_detach(void) {
    const int child = fork_reporter();
    const int tracer = fork();
    if (tracer == 0) sibling_tracer(child, 0);
    int st = wait_for(tracer, 0);
    CHECK(W_EXITED(st) && W_EXITCODE(st) == 0);
    // Back with this process: it reports so, and this process reaps it.
    CHECK(kill(child, SIGUSR1) == 0);
    wait_report();
    CHECK(shared[3] == (uint32_t)getpid());
    CHECK(kill(child, SIGKILL) == 0);
    st = wait_for(child, 0);
    CHECK(W_TERMSIG(st) == SIGKILL);
}

static void part_orphan(int initpid) {
    // middle forks the child and ends once the tracer has it.
    const int middle = fork();
    if (middle == 0) {
        shared[0] = (uint32_t)fork_reporter();
        while (shared[1] == 0) sched_yield();
        child_exit(0);
    }
    while (shared[0] == 0) sched_yield();
    const int child = (int)shared[0];
    const int tracer = fork();
    if (tracer == 0) sibling_tracer(child, 1);
    int st = wait_for(middle, 0);
    CHECK(W_EXITED(st));
    shared[2] = 1;
    st = wait_for(tracer, 0);
    CHECK(W_EXITED(st) && W_EXITCODE(st) == 0);
    CHECK(kill(child, SIGUSR1) == 0);
    wait_report();
    CHECK(shared[3] == (uint32_t)initpid);
    CHECK(kill(child, SIGKILL) == 0);
}

// ---- The tracer's view in wait.

static void part_exitwait(void) {
    const int child = fork_idle();
    const int tracer = fork();
    if (tracer == 0) {
        CHECK(ptrace(PT_ATTACH, child, NULL, 0) == 0);
        int st = wait_for(child, 0);
        CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
        shared[1] = 1;
        while (shared[2] == 0) sched_yield();
        // The exit: the tracer hears of it first, and does not reap it.
        CHECK(ptrace(PT_KILL, child, NULL, 0) == 0);
        st = wait_for(child, 0);
        CHECK(W_TERMSIG(st) == SIGKILL);
        shared[3] = 1;
        child_exit(failures);
    }
    while (shared[1] == 0) sched_yield();
    // While traced, it is the tracer's child, not this process's.
    CHECK(wait_for(child, WNOHANG) == -1000 - ECHILD);
    shared[2] = 1;
    int st = wait_for(tracer, 0);
    CHECK(W_EXITED(st) && W_EXITCODE(st) == 0);
    CHECK(shared[3] == 1);
    // Then the parent reaps it.
    st = wait_for(child, 0);
    CHECK(!W_STOPPED(st) && W_TERMSIG(st) == SIGKILL);
}

// ---- Set-id.

static void part_setid(const char* path) {
    const int changed = fork();
    if (changed == 0) {
        // A set-id exec wants descriptors 0-2 open.
        for (int fd = 0; fd < 3; fd++) CHECK(open(path, 0) == fd);
        char* const argv[] = {"ptrace_calls", "idle", NULL};
        char* const envp[] = {NULL};
        execve(path, argv, envp);
        printf("ptrace setid: execve %s: error %d\n", path, errno);
        child_exit(99);
    }
    // Until the exec is done, it is still the same process.
    for (int i = 0; i < 2000; i++) sched_yield();
    FAILS(ptrace(PT_ATTACH, changed, NULL, 0), EPERM);
    const int same = fork_idle();
    CHECK(ptrace(PT_ATTACH, same, NULL, 0) == 0);
    int st = wait_for(same, 0);
    CHECK(W_STOPPED(st) && W_STOPSIG(st) == SIGSTOP);
    CHECK(ptrace(PT_KILL, same, NULL, 0) == 0);
    st = wait_for(same, 0);
    CHECK(W_TERMSIG(st) == SIGKILL);
    CHECK(kill(changed, SIGKILL) == 0);
    st = wait_for(changed, 0);
    if (W_TERMSIG(st) != SIGKILL) printf("ptrace setid: the set-id child ended with status 0x%x\n", st);
    CHECK(W_TERMSIG(st) == SIGKILL);
}

int main(int argc, char** argv) {
    CHECK(argc >= 2);
    if (argc < 2) exit(failures);
    shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0, 0);
    CHECK(shared != (void*)-1);
    const char* part = argv[1];
    const int arg = argc > 2 ? atoi_(argv[2]) : 0;
    if (strcmp(part, "trip") == 0) part_trip();
    else if (strcmp(part, "table") == 0) part_table();
    else if (strcmp(part, "hidden") == 0) part_refused(arg, ESRCH);
    else if (strcmp(part, "system") == 0) part_refused(arg, EPERM);
    else if (strcmp(part, "detach") == 0) part_detach();
    else if (strcmp(part, "orphan") == 0) part_orphan(arg);
    else if (strcmp(part, "forkorphan") == 0) part_forkorphan();
    else if (strcmp(part, "exitwait") == 0) part_exitwait();
    else if (strcmp(part, "setid") == 0 && argc > 2) part_setid(argv[2]);
    else if (strcmp(part, "idle") == 0) idle();
    else CHECK(!"a known part");
    printf("ptrace %s: %d failed\n", part, failures);
    exit(failures);
}
