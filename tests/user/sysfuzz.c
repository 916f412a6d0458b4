// sysfuzz: random system calls from unprivileged workers, run as /sbin/init
// of a root file system.  /etc/sysfuzz.conf says what to do:
//
//   workers N      workers at once (default 4)
//   calls N        calls per worker and seed (default 20000)
//   seeds S...     the seeds, one round each
//   stall N        virtual seconds without progress before a worker is
//                  killed, and again before an unreaped one is a failure
//   replay         the remaining lines are calls for one worker, in order:
//                  "NR ARG..." with ARG a number, s:TEXT (a string in the
//                  scratch page), z: (zeroed bytes there) or u: (a user
//                  context for a new LWP); each result is printed
//
// Each worker is forked by init, takes uid and gid 1000, leaves the
// console, bounds what it can use (no core files, small files, few
// descriptors and processes), and makes its calls: every number of the
// handler table, arguments mixing small and extreme integers, descriptors
// 0-20 and pointers into a scratch page, page 0, an argument page of
// random words and kernel space.  Call k of worker w of seed s depends on
// (s, w, k) alone, so a worker that dies is started again at its next
// call.  An interval timer interrupts blocked calls; a worker that still
// makes no progress is killed.  Its last calls sit in a page it shares
// with init, which prints them when it stalls or cannot be reaped.  At the
// end every process left is killed and must be reaped.  The last line is
// "sysfuzz: passed ..." or "sysfuzz: failed ...", then the machine halts.

#include "fs_user.h"

int sysfuzz_call(unsigned nr, const uint32_t args[8], uint32_t out[2], int pid);

// The process the calls are made for (see sysfuzz_call).
static int32_t caller_pid;

typedef uint32_t w32;

#define WNOHANG 1
#define MAP_FAILED ((void*)-1)
#define ITIMER_REAL 0
#define RLIMIT_FSIZE_K 1
#define RLIMIT_CORE_K 4
#define RLIMIT_MEMLOCK_K 6
#define RLIMIT_NPROC_K 7
#define RLIMIT_NOFILE_K 8
#define FUZZ_UID 1000

#define MAX_WORKERS 8
#define RING 16
#define MAX_REPLAY RING  // each result stays in the ring
#define MAX_SEEDS 16

// Fixed places in every worker: the scratch page, the argument page, and
// an unmapped page after them, so records at their ends run into nothing.
#define SCRATCH 0x38000000u
#define ARGPAGE 0x38001000u
#define PAGE 4096u

// ---- the calls, raw --------------------------------------------------------

struct result {
    int32_t value;
    int error;  // 0, or the error number
};

static struct result call(unsigned nr, const w32 a[8]) {
    w32 out[2] = {0, 0};
    const int e = sysfuzz_call(nr, a, out, caller_pid);
    struct result r = {(int32_t)out[0], e == 1 ? (int)out[0] : 0};
    if (e < 0) r.error = ENOSYS;
    return r;
}

static struct result call6(unsigned nr, w32 a0, w32 a1, w32 a2, w32 a3, w32 a4, w32 a5) {
    const w32 a[8] = {a0, a1, a2, a3, a4, a5, 0, 0};
    return call(nr, a);
}

static int32_t my_pid(void) { return getpid_with_ppid(); }

static int64_t now_ms(void) {
    struct timespec ts;
    if (__clock_gettime50(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000, 0};
    (void)call6(SYS___nanosleep50, (w32)(uintptr_t)&ts, 0, 0, 0, 0, 0);
}

// ---- what init and its workers share ---------------------------------------

struct slot {
    w32 index;  // the call's number in the worker's sequence
    w32 nr;
    w32 args[8];
    int32_t value;
    int32_t error;
    w32 done;  // the call came back
};

struct shared {
    volatile w32 next;   // the index of the next call to make
    volatile w32 made;   // calls made, restarts included
    volatile w32 failed_setup;
    struct slot ring[RING];
};
_Static_assert(sizeof(struct shared) <= PAGE, "one page per worker");

// ---- configuration ---------------------------------------------------------

struct replay_call {
    w32 nr;
    int nargs;
    char arg[8][48];
};

static struct {
    int workers;
    w32 calls;
    int nseeds;
    w32 seeds[MAX_SEEDS];
    int stall_s;
    int replay;
    int nreplay;
    struct replay_call rc[MAX_REPLAY];
} conf = {4, 20000, 0, {0}, 5, 0, 0, {{0}}};

static char conf_text[4096];

static int str_eq(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

static int is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

static w32 parse_number(const char* s, int* ok) {
    w32 v = 0;
    int neg = 0;
    *ok = 0;
    if (*s == '-') {
        neg = 1;
        s++;
    }
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        for (; *s; s++) {
            const char c = *s;
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return 0;
            v = v * 16 + (w32)d;
            *ok = 1;
        }
    } else {
        for (; *s; s++) {
            if (*s < '0' || *s > '9') return 0;
            v = v * 10 + (w32)(*s - '0');
            *ok = 1;
        }
    }
    return neg ? (w32)-(int32_t)v : v;
}

// Splits line into words (in place); the count.
static int words(char* line, char** out, int max) {
    int n = 0;
    char* p = line;
    while (*p && n < max) {
        while (is_space(*p)) *p++ = '\0';
        if (!*p || *p == '#') break;
        out[n++] = p;
        while (*p && !is_space(*p)) p++;
    }
    return n;
}

static int read_conf(void) {
    const int fd = open("/etc/sysfuzz.conf", O_RDONLY);
    if (fd < 0) return -1;
    const int n = read(fd, conf_text, sizeof(conf_text) - 1);
    close(fd);
    if (n <= 0) return -1;
    conf_text[n] = '\0';
    char* line = conf_text;
    while (line && *line) {
        char* nl = line;
        while (*nl && *nl != '\n') nl++;
        char* rest = *nl ? nl + 1 : NULL;
        *nl = '\0';
        char* w[10];
        const int k = words(line, w, 10);
        int ok = 1;
        if (k == 0) {
        } else if (conf.replay) {
            if (conf.nreplay == MAX_REPLAY) return -1;
            struct replay_call* rc = &conf.rc[conf.nreplay++];
            rc->nr = parse_number(w[0], &ok);
            rc->nargs = k - 1;
            for (int i = 1; i < k && i <= 8; i++) {
                if (strlen(w[i]) >= sizeof(rc->arg[0])) return -1;
                memcpy(rc->arg[i - 1], w[i], strlen(w[i]) + 1);
            }
        } else if (k == 2 && str_eq(w[0], "workers")) {
            conf.workers = (int)parse_number(w[1], &ok);
        } else if (k == 2 && str_eq(w[0], "calls")) {
            conf.calls = parse_number(w[1], &ok);
        } else if (k == 2 && str_eq(w[0], "stall")) {
            conf.stall_s = (int)parse_number(w[1], &ok);
        } else if (k >= 2 && str_eq(w[0], "seeds")) {
            for (int i = 1; i < k && conf.nseeds < MAX_SEEDS && ok; i++)
                conf.seeds[conf.nseeds++] = parse_number(w[i], &ok);
        } else if (k == 1 && str_eq(w[0], "replay")) {
            conf.replay = 1;
        } else {
            ok = 0;
        }
        if (!ok) return -1;
        line = rest;
    }
    if (conf.workers < 1 || conf.workers > MAX_WORKERS) return -1;
    if (conf.replay) {
        conf.workers = 1;
        conf.nseeds = 1;
        conf.seeds[0] = 0;
        conf.calls = (w32)conf.nreplay;
    }
    return conf.nseeds > 0 ? 0 : -1;
}

// ---- the random sequence ---------------------------------------------------

struct rng {
    uint64_t s;
};

static uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

static w32 next32(struct rng* r) {
    r->s += 0x9e3779b97f4a7c15ull;
    return (w32)(mix64(r->s) >> 32);
}

// The strings of the scratch page, at fixed offsets.
static const char* const names[] = {
    ".", "..", "/", "", "f", "d", "f/x", "d/..", "/fz", "/tmp", "/dev/null", "/etc/motd", "/sbin/init",
    "/dev", "x", "d/y", "..//.", "/etc/sysfuzz.conf", "#1", "\xff\xfe",
};
#define NAMES (sizeof(names) / sizeof(names[0]))
#define NAME_STRIDE 24
#define REPLAY_AREA 512u   // replay strings
#define ZERO_AREA 1024u    // 256 zero bytes
#define LONG_AREA 2048u    // 'a' to the page's end, no NUL

static const w32 smalls[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 31, 32, 63, 64, 100, 255, 256, 511, 512, 1023, 1024, 4095,
                             4096, 4097, 65535, 65536, 0xffffffffu, 0xfffffffeu, 0xfffff000u};
static const w32 extremes[] = {0x7fffffffu, 0x80000000u, 0xffffffffu, 0x7ffffffeu, 0x80000001u, 0x40000000u,
                               0x00010000u, 0x00007fffu, 0x00008000u, 0x0000ffffu, 0x3fffffffu, 0xc0000000u};
static const w32 far_pointers[] = {0, 0x11, 0x800, 0xffc, 0xf0000000u, 0xf0001000u, 0xf0100000u, 0xefffe000u,
                                   0xeffff000u, 0xffff0000u, 0xfffffff0u, 0xc0000000u};

static w32 pick(const w32* table, unsigned n, struct rng* r) { return table[next32(r) % n]; }

static w32 pointer(struct rng* r) {
    const w32 k = next32(r) % 16;
    if (k < 5) return SCRATCH + (next32(r) % NAMES) * NAME_STRIDE;
    if (k == 5) return SCRATCH + ZERO_AREA;
    if (k == 6) return SCRATCH + LONG_AREA + (next32(r) % 2048);
    if (k == 7) return SCRATCH + next32(r) % PAGE;
    if (k < 11) return ARGPAGE + (next32(r) % (PAGE / 4)) * 4;
    if (k == 11) return ARGPAGE + PAGE - 4 * (1 + next32(r) % 8);
    return pick(far_pointers, sizeof(far_pointers) / 4, r);
}

static w32 argument(struct rng* r) {
    const w32 k = next32(r) % 20;
    if (k < 5) return pick(smalls, sizeof(smalls) / 4, r);
    if (k < 8) return pick(extremes, sizeof(extremes) / 4, r);
    if (k < 11) return next32(r) % 21;  // a descriptor
    if (k < 18) return pointer(r);
    return next32(r);
}

static void fill_scratch(void) {
    char* p = (char*)SCRATCH;
    memset(p, 0, PAGE);
    for (unsigned i = 0; i < NAMES; i++) memcpy(p + i * NAME_STRIDE, names[i], strlen(names[i]) + 1);
    memset(p + LONG_AREA, 'a', PAGE - LONG_AREA);
}

static void fill_argpage(struct rng* r) {
    w32* a = (w32*)ARGPAGE;
    for (unsigned i = 0; i < PAGE / 4; i++) a[i] = next32(r) % 4 == 0 ? argument(r) : next32(r) % 64;
}

// ---- a worker --------------------------------------------------------------

static struct shared* shared_base;

static void note_slot(struct shared* sh, w32 index, w32 nr, const w32 a[8]) {
    struct slot* s = &sh->ring[index % RING];
    s->done = 0;
    s->index = index;
    s->nr = nr;
    for (int i = 0; i < 8; i++) s->args[i] = a[i];
}

static void note_result(struct shared* sh, w32 index, struct result r) {
    struct slot* s = &sh->ring[index % RING];
    s->value = r.value;
    s->error = r.error;
    s->done = 1;
}

static void on_alarm(int sig) { (void)sig; }

static int limit(int resource, uint64_t v) {
    const struct rlimit rl = {v, v};
    return setrlimit(resource, &rl);
}

// As root, just forked: becomes an unprivileged worker with its own
// directory, descriptors and pages.  0, or the number of the step that
// failed.
// directory, descriptors and pages.  0, or -1 when a step fails.
static int worker_setup(int w, w32 seed, w32 incarnation) {
    // As root: a new directory of its own (whatever the last one there
    // made of its directory stays behind), and the descriptors it starts
    // with.
    char dir[40];
    snprintf(dir, sizeof(dir), "/fz/s%uw%dr%u", (unsigned)seed, w, (unsigned)incarnation);
    if ((mkdir(dir, 0755) != 0 && errno != EEXIST) || chown(dir, FUZZ_UID, FUZZ_UID) != 0 ||
        call6(SYS_chmod, (w32)(uintptr_t)dir, 0755, 0, 0, 0, 0).error || chdir(dir) != 0)
        return 1;
    user_out_on = 0;
    for (int fd = 0; fd < 64; fd++) (void)close(fd);
    if (open("/dev/null", O_RDWR) != 0) return 2;
    if (open("f", O_RDWR | O_CREAT, 0644) != 1 || call6(SYS_fchown, 1, FUZZ_UID, FUZZ_UID, 0, 0, 0).error) return 3;
    if (open(".", O_RDONLY) != 2) return 4;
    w32 fds[2];
    if (call6(SYS_pipe2, (w32)(uintptr_t)fds, 0, 0, 0, 0, 0).error) return 5;
    (void)mkdir("d", 0755);
    (void)chown("d", FUZZ_UID, FUZZ_UID);
    // Then the ordinary user, in a session of its own, with small limits.
    if (call6(SYS_setgroups, 0, 0, 0, 0, 0, 0).error || call6(SYS_setgid, FUZZ_UID, 0, 0, 0, 0, 0).error ||
        call6(SYS_setuid, FUZZ_UID, 0, 0, 0, 0, 0).error)
        return 6;
    if (call6(SYS_geteuid, 0, 0, 0, 0, 0, 0).value != FUZZ_UID) return 7;
    (void)call6(SYS_setsid, 0, 0, 0, 0, 0, 0);
    if (limit(RLIMIT_CORE_K, 0) || limit(RLIMIT_FSIZE_K, 256u << 10) || limit(RLIMIT_MEMLOCK_K, 0) ||
        limit(RLIMIT_NPROC_K, 48) || limit(RLIMIT_NOFILE_K, 64))
        return 8;
    if (mmap((void*)SCRATCH, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0, 0) !=
        (void*)SCRATCH)
        return 9;
    fill_scratch();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    if (sigaction(SIGALRM, &sa, NULL) != 0) return 10;
    sa.sa_handler = SIG_IGN;
    const int ignored[] = {SIGSYS, SIGPIPE, 25 /* SIGXFSZ */, 21 /* SIGTTIN */, 22 /* SIGTTOU */, SIGTSTP,
                           SIGUSR1, SIGUSR2, SIGHUP, SIGINT};
    for (unsigned i = 0; i < sizeof(ignored) / sizeof(ignored[0]); i++)
        if (sigaction(ignored[i], &sa, NULL) != 0) return 11;
    // Every 10 ms of virtual time: a blocked call comes back.
    const w32 itv[8] = {0, 0, 10000, 0, 0, 0, 10000, 0};
    if (call6(SYS___setitimer50, ITIMER_REAL, (w32)(uintptr_t)itv, 0, 0, 0, 0).error) return 12;
    return 0;
}

// The start of an LWP made from the replay's user context: it only waits.
static void lwp_idle(void) {
    for (;;) sleep_ms(1000);
}

// A replay argument: a number, s:TEXT (copied into the scratch page), z:
// or u: (a user context that starts an LWP in lwp_idle on the argument
// page as its stack).
#define UCONTEXT_AREA 1280u
static w32 replay_arg(const char* text, w32* replay_at) {
    if (text[0] == 's' && text[1] == ':') {
        const size_t n = strlen(text + 2) + 1;
        const w32 at = SCRATCH + REPLAY_AREA + *replay_at;
        memcpy((void*)(uintptr_t)at, text + 2, n);
        *replay_at += (w32)n;
        return at;
    }
    if (text[0] == 'z' && text[1] == ':') return SCRATCH + ZERO_AREA;
    if (text[0] == 'u' && text[1] == ':') {
        ucontext_t* uc = (ucontext_t*)(uintptr_t)(SCRATCH + UCONTEXT_AREA);
        memset(uc, 0, sizeof(*uc));
        uc->uc_flags = _UC_CPU;
        uc->uc_mcontext.__gregs[_REG_SP] = ARGPAGE + PAGE - 64;
        uc->uc_mcontext.__gregs[_REG_PC] = (uint32_t)(uintptr_t)lwp_idle;
        uc->uc_mcontext.__gregs[_REG_CPSR] = 0x10;  // user mode
        return SCRATCH + UCONTEXT_AREA;
    }
    int ok;
    return parse_number(text, &ok);
}

__attribute__((noreturn)) static void worker(int w, w32 seed, w32 incarnation) {
    struct shared* sh = (struct shared*)((char*)shared_base + (size_t)w * PAGE);
    caller_pid = my_pid();
    if ((sh->failed_setup = (w32)worker_setup(w, seed, incarnation)) != 0) {
        raw_exit(111);
    }
    w32 replay_at = 0;
    for (;;) {
        const w32 i = sh->next;
        if (i >= conf.calls) raw_exit(0);
        w32 a[8];
        w32 nr;
        if (conf.replay) {
            const struct replay_call* rc = &conf.rc[i];
            nr = rc->nr;
            for (int k = 0; k < 8; k++) a[k] = k < rc->nargs ? replay_arg(rc->arg[k], &replay_at) : 0;
        } else {
            struct rng r = {mix64(((uint64_t)seed << 40) ^ ((uint64_t)w << 32) ^ i)};
            nr = next32(&r) % SYS_NSYSENT;
            for (int k = 0; k < 8; k++) a[k] = argument(&r);
            fill_argpage(&r);
        }
        note_slot(sh, i, nr, a);
        sh->next = i + 1;
        note_result(sh, i, call(nr, a));
        sh->made++;
    }
}

// ---- init: the rounds ------------------------------------------------------

struct worker_state {
    int pid;           // 0: none running
    int finished;      // made its last call
    int unreaped;      // killed and never reaped
    w32 seen;          // progress at the last look
    int64_t since;     // when it last changed
    int64_t killed_at; // 0: not killed
    w32 incarnation;   // how many were started
};

static int failures_seen;
static w32 restarts, deaths;

static void print_slot(const struct slot* s) {
    printf("sysfuzz:   call %u: %u(0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x)", (unsigned)s->index, (unsigned)s->nr,
           (unsigned)s->args[0], (unsigned)s->args[1], (unsigned)s->args[2], (unsigned)s->args[3],
           (unsigned)s->args[4], (unsigned)s->args[5]);
    if (!s->done) printf(" did not come back\n");
    else if (s->error) printf(" -> error %d\n", (int)s->error);
    else printf(" -> 0x%x\n", (unsigned)s->value);
}

static void print_ring(const struct shared* sh) {
    const w32 end = sh->next;
    const w32 start = end > RING ? end - RING : 0;
    for (w32 i = start; i < end; i++)
        if (sh->ring[i % RING].index == i) print_slot(&sh->ring[i % RING]);
}

static int start_worker(int w, w32 seed, struct worker_state* ws) {
    struct shared* sh = (struct shared*)((char*)shared_base + (size_t)w * PAGE);
    const int pid = fork();
    if (pid == 0) worker(w, seed, ws->incarnation);
    ws->incarnation++;
    if (pid < 0) return -1;
    ws->pid = pid;
    ws->seen = sh->made;
    ws->since = now_ms();
    ws->killed_at = 0;
    return 0;
}

// What the workers of a round left under dir goes (flags cleared first,
// as the user may have made files immutable), so that the next round has
// room.
static void remove_tree(const char* dir, int depth) {
    static char buf[2048];
    for (int pass = 0; pass < 64; pass++) {
        const int fd = open(dir, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        char names[32][64];
        int count = 0, n;
        while (count < 32 && (n = __getdents30(fd, buf, sizeof buf)) > 0) {
            for (int off = 0; off < n && count < 32;) {
                const struct user_dirent* de = (const struct user_dirent*)(buf + off);
                off += de->d_reclen;
                if (de->d_fileno == 0 || str_eq(de->d_name, ".") || str_eq(de->d_name, "..")) continue;
                if (strlen(de->d_name) < sizeof(names[0])) memcpy(names[count++], de->d_name, strlen(de->d_name) + 1);
            }
        }
        close(fd);
        if (count == 0) return;
        int removed = 0;
        for (int i = 0; i < count; i++) {
            char p[256];
            snprintf(p, sizeof p, "%s/%s", dir, names[i]);
            (void)call6(SYS_lchflags, (w32)(uintptr_t)p, 0, 0, 0, 0, 0);
            struct user_stat st;
            if (__lstat50(p, &st) != 0) continue;
            if ((st.st_mode & S_IFMT) == S_IFDIR) {
                (void)call6(SYS_chmod, (w32)(uintptr_t)p, 0755, 0, 0, 0, 0);
                if (depth < 16) remove_tree(p, depth + 1);
                removed += rmdir(p) == 0;
            } else {
                removed += unlink(p) == 0;
            }
        }
        if (removed == 0) return;
    }
}

// The processes still there besides init and the kernel's, from
// kern.proc2 (680-byte records): what a report of unreaped ones needs.
#define KP2_SIZE 680
#define KP2_PID 116
#define KP2_PPID 120
#define KP2_UID 136
#define KP2_STAT 360
#define KP2_COMM 368
#define KP2_WMESG 392
#define KP2_NLWPS 616
static void list_processes(void) {
    static unsigned char kp[64 * KP2_SIZE];
    const int mib[6] = {1 /* kern */, 47 /* proc2 */, 0 /* all */, 0, KP2_SIZE, 64};
    size_t len = sizeof(kp);
    if (__sysctl(mib, 6, kp, &len, NULL, 0) != 0) {
        printf("sysfuzz:   kern.proc2: error %d\n", errno);
        return;
    }
    for (size_t off = 0; off + KP2_SIZE <= len; off += KP2_SIZE) {
        const unsigned char* r = kp + off;
        int32_t pid, ppid;
        uint32_t uid, nlwps;
        memcpy(&pid, r + KP2_PID, 4);
        memcpy(&ppid, r + KP2_PPID, 4);
        memcpy(&uid, r + KP2_UID, 4);
        memcpy(&nlwps, r + KP2_NLWPS, 4);
        if (pid <= 1 || uid == 0) continue;
        char comm[25], wmesg[9];
        memcpy(comm, r + KP2_COMM, 24);
        comm[24] = '\0';
        memcpy(wmesg, r + KP2_WMESG, 8);
        wmesg[8] = '\0';
        printf("sysfuzz:   left: pid %d ppid %d uid %u stat %d lwps %u %s wait \"%s\"\n", (int)pid, (int)ppid,
               (unsigned)uid, (int)(signed char)r[KP2_STAT], (unsigned)nlwps, comm, wmesg);
    }
}

// Every process but init is killed and must be reaped within the stall
// time.
static int reap_everything(void) {
    (void)kill(-1, SIGKILL);
    const int64_t until = now_ms() + (int64_t)conf.stall_s * 1000;
    for (;;) {
        int status;
        const int pid = __wait450(-1, &status, WNOHANG, NULL);
        if (pid < 0 && errno == ECHILD) return 0;
        if (pid > 0) continue;
        if (now_ms() > until) return -1;
        (void)kill(-1, SIGKILL);
        sleep_ms(20);
    }
}

static void round_of(w32 seed) {
    struct worker_state ws[MAX_WORKERS];
    memset(ws, 0, sizeof(ws));
    memset(shared_base, 0, (size_t)conf.workers * PAGE);
    for (int w = 0; w < conf.workers; w++)
        if (start_worker(w, seed, &ws[w]) != 0) {
            printf("sysfuzz: seed %u: fork failed (error %d)\n", (unsigned)seed, errno);
            failures_seen++;
            return;
        }
    const int64_t stall = (int64_t)conf.stall_s * 1000;
    for (;;) {
        int running = 0;
        for (int w = 0; w < conf.workers; w++) running += ws[w].pid != 0 && !ws[w].unreaped;
        if (running == 0) break;
        sleep_ms(20);
        int status;
        int pid;
        while ((pid = __wait450(-1, &status, WNOHANG, NULL)) > 0) {
            for (int w = 0; w < conf.workers; w++) {
                if (ws[w].pid != pid) continue;
                struct shared* sh = (struct shared*)((char*)shared_base + (size_t)w * PAGE);
                ws[w].pid = 0;
                if (ws[w].unreaped) {
                    // Reaped after all: the failure stands, it was late.
                    ws[w].unreaped = 0;
                }
                if (sh->failed_setup) {
                    printf("sysfuzz: seed %u worker %d: set-up step %u failed\n", (unsigned)seed, w, (unsigned)sh->failed_setup);
                    failures_seen++;
                    ws[w].finished = 1;
                    continue;
                }
                if (conf.replay) {
                    printf("sysfuzz: replay worker ended with status 0x%x\n", (unsigned)status);
                    ws[w].finished = 1;
                    continue;
                }
                if ((status & 0x7f) != 0 || sh->next < conf.calls) deaths++;
                if (sh->next >= conf.calls) {
                    ws[w].finished = 1;
                } else {
                    restarts++;
                    if (start_worker(w, seed, &ws[w]) != 0) {
                        printf("sysfuzz: seed %u worker %d: fork failed (error %d)\n", (unsigned)seed, w, errno);
                        failures_seen++;
                        ws[w].finished = 1;
                    }
                }
            }
        }
        const int64_t t = now_ms();
        for (int w = 0; w < conf.workers; w++) {
            if (ws[w].pid == 0 || ws[w].unreaped) continue;
            struct shared* sh = (struct shared*)((char*)shared_base + (size_t)w * PAGE);
            if (sh->made != ws[w].seen) {
                ws[w].seen = sh->made;
                ws[w].since = t;
                continue;
            }
            if (ws[w].killed_at == 0 && t - ws[w].since > stall) {
                printf("sysfuzz: seed %u worker %d (pid %d) stalled at call %u; its last calls:\n", (unsigned)seed,
                       w, ws[w].pid, (unsigned)sh->next);
                print_ring(sh);
                (void)kill(ws[w].pid, SIGKILL);
                ws[w].killed_at = t;
            } else if (ws[w].killed_at != 0 && t - ws[w].killed_at > stall) {
                printf("sysfuzz: seed %u worker %d (pid %d) not reapable after SIGKILL; its last calls:\n",
                       (unsigned)seed, w, ws[w].pid);
                print_ring(sh);
                failures_seen++;
                ws[w].unreaped = 1;
            }
        }
    }
    if (conf.replay) {
        const struct shared* sh = shared_base;
        for (w32 i = 0; i < sh->next && i < RING; i++) print_slot(&sh->ring[i]);
    }
    w32 made = 0;
    for (int w = 0; w < conf.workers; w++) made += ((struct shared*)((char*)shared_base + (size_t)w * PAGE))->made;
    printf("sysfuzz: seed %u: %u calls made\n", (unsigned)seed, (unsigned)made);
    if (reap_everything() != 0) {
        printf("sysfuzz: seed %u: processes left that could not be reaped:\n", (unsigned)seed);
        list_processes();
        failures_seen++;
    }
    remove_tree("/fz", 0);
}

int main(void) {
    // Run again by exec from a worker: not init, nothing to do.
    if (my_pid() != 1) raw_exit(0);
    caller_pid = 1;
    if (user_console_open() < 0) reboot(RB_HALT, NULL);
    user_console_ignore_input();
    if (read_conf() != 0) {
        printf("sysfuzz: failed: bad /etc/sysfuzz.conf\n");
        user_console_drain();
        reboot(RB_HALT, NULL);
    }
    // The root comes up read-only; the workers need it writable.
    struct {
        const char* fspec;
    } margs = {"/dev/wd0a"};
    if (__mount50("ffs", "/", MNT_UPDATE, &margs, sizeof margs) != 0) {
        printf("sysfuzz: failed: remount of / read-write: error %d\n", errno);
        user_console_drain();
        reboot(RB_HALT, NULL);
    }
    shared_base = mmap(NULL, (size_t)conf.workers * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0, 0);
    if (shared_base == MAP_FAILED) {
        printf("sysfuzz: failed: no shared pages\n");
        user_console_drain();
        reboot(RB_HALT, NULL);
    }
    printf("sysfuzz: %d workers, %u calls each, %d seeds%s\n", conf.workers, (unsigned)conf.calls, conf.nseeds,
           conf.replay ? ", replay" : "");
    for (int s = 0; s < conf.nseeds; s++) round_of(conf.seeds[s]);
    if (failures_seen == 0)
        printf("sysfuzz: passed: %d seeds, %u restarts, %u deaths, every process reaped\n", conf.nseeds,
               (unsigned)restarts, (unsigned)deaths);
    else
        printf("sysfuzz: failed: %d failures\n", failures_seen);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
