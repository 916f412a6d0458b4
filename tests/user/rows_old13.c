// Rows of the old numbers of releases 1.3 and 1.4: the one-word signal
// masks, the 1.4 System V IPC records, and the 1.2 statistics (called
// through the 2.0 numbers).
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each area keeps its functions and its rows in sections of its own.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a null context: the copy faults before anything is loaded.
static long r_sigreturn13_null(void) { return compat_13_sigreturn(NULL); }

// ---- fs
#include "old_fs_rows.h"

// 157 and 158 beside statvfs1 and fstatvfs1 of the same file's file system.
static long r_statfs20(void) {
    if (old_make_file("sf") != 0) return -2;
    static unsigned char o[256];
    static struct user_statvfs sv;
    memset(o, 0xa5, sizeof o);
    if (compat_20_statfs("sf", o) != 0) return -1;
    if (statvfs1("sf", &sv, ST_WAIT) != 0) return -3;
    // For the host's reader of the disk the run leaves (compat/tests/oldfs_check.py).
    printf("oldstatfs type %d fsize %d bsize %d blocks %d bfree %d bavail %d files %d ffree %d\n",
           (int)(int16_t)old_get32(o, 0), (int)old_get32(o, 4), (int)old_get32(o, 8), (int)old_get32(o, 12),
           (int)old_get32(o, 16), (int)old_get32(o, 20), (int)old_get32(o, 24), (int)old_get32(o, 28));
    return old_rows_agree(old_statfs12_digest(o), old_statfs12_digest_cur(&sv));
}
static long r_fstatfs20(void) {
    if (old_make_file("sf") != 0) return -2;
    const int fd = open("sf", O_RDONLY);
    if (fd < 0) return -2;
    static unsigned char o[256];
    static struct user_statvfs sv;
    memset(o, 0xa5, sizeof o);
    const int r = compat_20_fstatfs(fd, o);
    const int c = fstatvfs1(fd, &sv, ST_WAIT);
    close(fd);
    if (r != 0) return -1;
    if (c != 0) return -3;
    return old_rows_agree(old_statfs12_digest(o), old_statfs12_digest_cur(&sv));
}
// 18: as many file systems as the current count; a 300-byte buffer takes
// one record and nothing past it, the current call's first one.
static long r_getfsstat20(void) {
    const int n = compat_20_getfsstat(NULL, 0, 0);
    if (n < 1) return -1;
    if (n != getvfsstat(NULL, 0, ST_WAIT)) return -3;
    static unsigned char o[2 * 256];
    static struct user_statvfs sv;
    memset(o, 0xa5, sizeof o);
    if (compat_20_getfsstat(o, 300, ST_WAIT) != 1) return -4;
    if (o[256] != 0xa5) return -5;
    if (getvfsstat(&sv, sizeof sv, ST_WAIT) != 1) return -6;
    return old_rows_agree(old_statfs12_digest(o), old_statfs12_digest_cur(&sv));
}
// 300 by a handle from getfh; a handle of no mount is ESTALE.
static long r_fhstatfs20(void) {
    if (old_make_file("hf") != 0) return -2;
    static unsigned char fh[64], o[256];
    static struct user_statvfs sv;
    size_t size = sizeof fh;
    if (__getfh30("hf", fh, &size) != 0 || size != OLD_FH_SIZE) return -3;
    if (compat_20_fhstatfs(fh, o) != 0) return -1;
    if (statvfs1("hf", &sv, ST_WAIT) != 0) return -4;
    return old_rows_agree(old_statfs12_digest(o), old_statfs12_digest_cur(&sv));
}
static long r_fhstatfs20_stale(void) {
    static unsigned char fh[OLD_FH_SIZE], o[256];
    memset(fh, 0x5c, sizeof fh);
    return compat_20_fhstatfs(fh, o);
}

// ---- time

// ---- sig

// Signal numbers past the old word's reach, and the old word's bit.
#define SIG13_RT 33
#define SIG13_RT8 40
#define SIG13_BIT(sig) (1u << ((sig) - 1))

// The old signal context, as the old frame and 103 / 295 have it.
struct sig13_context {
    int32_t sc_onstack;
    uint32_t sc_mask13;
    uint32_t sc_spsr;
    uint32_t sc_r[13];
    uint32_t sc_usr_sp, sc_usr_lr, sc_svc_lr, sc_pc;
    uint32_t sc_mask[4];
};
_Static_assert(sizeof(struct sig13_context) == 96, "the old signal context is 96 bytes");
struct sig13_action {
    uint32_t handler;
    uint32_t mask;
    int32_t flags;
};
_Static_assert(sizeof(struct sig13_action) == 12, "the old action is 12 bytes");
struct sig13_stack {
    uint32_t sp;
    uint32_t size;
    int32_t flags;
};
_Static_assert(sizeof(struct sig13_stack) == 12, "the old alternate stack is 12 bytes");

static volatile int sig13_handled[64];
static void sig13_count(int sig) {
    if (sig > 0 && sig < 64) sig13_handled[sig]++;
}
static void sig13_catch(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig13_count;
    sigaction(sig, &sa, NULL);
    sig13_handled[sig] = 0;
}
static void sig13_default(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, NULL);
}
static sigset_t sig13_mask(void) {
    sigset_t m;
    sigprocmask(SIG_BLOCK, NULL, &m);
    return m;
}
static sigset_t sig13_set(int a, int b, int c) {
    sigset_t s;
    sigemptyset(&s);
    if (a) sigaddset(&s, a);
    if (b) sigaddset(&s, b);
    if (c) sigaddset(&s, c);
    return s;
}
static int sig13_words_same(const uint32_t* a, const uint32_t* b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}
static int sig13_same(const sigset_t* a, const sigset_t* b) { return sig13_words_same(a->__bits, b->__bits); }

// 48 with bit 31 blocks signal 32: held pending (52 shows it in bit 31),
// taken once 48 unblocks it; the result is the previous mask's old word.
static long r_sig13_mask_bit31(void) {
    const sigset_t before = sig13_mask();
    sig13_catch(SIGPWR);
    const uint32_t prev = (uint32_t)compat_13_sigprocmask(SIG_SETMASK, (int)SIG13_BIT(SIGPWR));
    const sigset_t now = sig13_mask();
    kill(getpid(), SIGPWR);
    const uint32_t pend13 = (uint32_t)compat_13_sigpending();
    sigset_t pend;
    sigpending(&pend);
    const int held = sig13_handled[SIGPWR];
    compat_13_sigprocmask(SIG_SETMASK, 0);
    const int taken = sig13_handled[SIGPWR];
    sigprocmask(SIG_SETMASK, &before, NULL);
    sig13_default(SIGPWR);
    const sigset_t want = sig13_set(SIGPWR, 0, 0);
    if (!sig13_same(&now, &want)) return 1;
    if (held != 0 || taken != 1) return 2;
    uint32_t o = old_digest(old_digest(OLD_DIGEST_INIT, prev), pend13);
    uint32_t c = old_digest(old_digest(OLD_DIGEST_INIT, before.__bits[0]), pend.__bits[0]);
    return old_rows_agree(o, c);
}

// Signals above 32 blocked by the current call do not show in 48's result;
// an old set-mask (words 1-3 zero) unblocks them.
static long r_sig13_mask_above32(void) {
    const sigset_t before = sig13_mask();
    const sigset_t wide = sig13_set(SIGINT, SIG13_RT, SIG13_RT8);
    sigprocmask(SIG_SETMASK, &wide, NULL);
    const uint32_t prev = (uint32_t)compat_13_sigprocmask(SIG_BLOCK, 0);
    const uint32_t again = (uint32_t)compat_13_sigprocmask(SIG_SETMASK, (int)SIG13_BIT(SIGINT));
    const sigset_t now = sig13_mask();
    sigprocmask(SIG_SETMASK, &before, NULL);
    const sigset_t want = sig13_set(SIGINT, 0, 0);
    if (!sig13_same(&now, &want)) return 1;
    const uint32_t o = old_digest(old_digest(OLD_DIGEST_INIT, prev), again);
    const uint32_t c = old_digest(old_digest(OLD_DIGEST_INIT, wide.__bits[0]), wide.__bits[0]);
    return old_rows_agree(o, c);
}

static long r_sig13_mask_bad_how(void) { return compat_13_sigprocmask(0, (int)SIG13_BIT(SIGINT)); }

// 52: word 0 of the pending set, the same as the current call's.
static long r_sig13_pending(void) {
    const sigset_t before = sig13_mask();
    sig13_catch(SIGUSR1);
    sig13_catch(SIG13_RT);
    const sigset_t hold = sig13_set(SIGUSR1, SIG13_RT, 0);
    sigprocmask(SIG_BLOCK, &hold, NULL);
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIG13_RT);
    const uint32_t pend13 = (uint32_t)compat_13_sigpending();
    sigset_t pend;
    sigpending(&pend);
    sigprocmask(SIG_SETMASK, &before, NULL);
    const int taken = sig13_handled[SIGUSR1] + sig13_handled[SIG13_RT];
    sig13_default(SIGUSR1);
    sig13_default(SIG13_RT);
    if (!sigismember(&pend, SIG13_RT) || taken != 2) return 1;
    return old_rows_agree(old_digest(OLD_DIGEST_INIT, pend13), old_digest(OLD_DIGEST_INIT, pend.__bits[0]));
}

// 111 with the old mask 0: the widened set has no signal above 32 blocked,
// so the pending 33 ends the wait; the mask comes back after it.
static long r_sig13_suspend(void) {
    const sigset_t before = sig13_mask();
    sig13_catch(SIG13_RT);
    const sigset_t hold = sig13_set(SIG13_RT, SIGUSR2, 0);
    sigprocmask(SIG_SETMASK, &hold, NULL);
    kill(getpid(), SIG13_RT);
    errno = 0;
    const int r = compat_13_sigsuspend(0);
    const int err = errno;
    const sigset_t after = sig13_mask();
    sigprocmask(SIG_SETMASK, &before, NULL);
    sig13_default(SIG13_RT);
    if (r != -1 || err != EINTR) return 1;
    if (sig13_handled[SIG13_RT] != 1) return 2;
    if (!sig13_same(&after, &hold)) return 3;
    return 0;
}

// 53 sets the 12-byte record and reads it back, the previous one and the
// new one as the current call has them.
static uint8_t sig13_altstack[16384] __attribute__((aligned(8)));
static uint32_t sig13_digest_stack(uint32_t h, uint32_t sp, uint32_t size, int32_t flags) {
    return old_digest(old_digest(old_digest(h, sp), size), (uint32_t)flags);
}
static long r_sig13_altstack(void) {
    stack_t initial, cur;
    sigaltstack(NULL, &initial);
    const struct sig13_stack set = {(uint32_t)(uintptr_t)sig13_altstack, sizeof sig13_altstack, 0};
    struct sig13_stack prev, old;
    memset(&prev, 0xa5, sizeof prev);
    memset(&old, 0xa5, sizeof old);
    if (compat_13_sigaltstack(&set, &prev) != 0) return 1;
    sigaltstack(NULL, &cur);
    const int r = compat_13_sigaltstack(NULL, &old);
    if (sigaltstack(&initial, NULL) != 0) {
        const stack_t off = {NULL, 0, SS_DISABLE};
        sigaltstack(&off, NULL);
    }
    if (r != 0) return 2;
    if (old.sp != set.sp || old.size != set.size || old.flags != 0) return 3;
    uint32_t o = sig13_digest_stack(OLD_DIGEST_INIT, prev.sp, prev.size, prev.flags);
    o = sig13_digest_stack(o, old.sp, old.size, old.flags);
    uint32_t c = sig13_digest_stack(OLD_DIGEST_INIT, (uint32_t)(uintptr_t)initial.ss_sp, (uint32_t)initial.ss_size,
                                    initial.ss_flags);
    c = sig13_digest_stack(c, (uint32_t)(uintptr_t)cur.ss_sp, (uint32_t)cur.ss_size, cur.ss_flags);
    return old_rows_agree(o, c);
}
static long r_sig13_altstack_small(void) {
    const struct sig13_stack set = {(uint32_t)(uintptr_t)sig13_altstack, MINSIGSTKSZ - 1, 0};
    return compat_13_sigaltstack(&set, NULL);
}
static long r_sig13_altstack_fault(void) { return compat_13_sigaltstack((const void*)8, NULL); }

// 46 installs the 12-byte action; the current call and 46 read back the
// same handler, mask (the signal itself added) and flags.
static long r_sig13_action_round_trip(void) {
    const struct sig13_action set = {(uint32_t)(uintptr_t)sig13_count, SIG13_BIT(SIGINT) | SIG13_BIT(SIGPWR),
                                     SA_RESTART};
    if (compat_13_sigaction(SIGUSR2, &set, NULL) != 0) return 1;
    struct sigaction cur;
    memset(&cur, 0xa5, sizeof cur);
    sigaction(SIGUSR2, NULL, &cur);
    struct sig13_action old;
    memset(&old, 0xa5, sizeof old);
    const int r = compat_13_sigaction(SIGUSR2, NULL, &old);
    sig13_default(SIGUSR2);
    if (r != 0) return 2;
    if (cur.sa_mask.__bits[1] | cur.sa_mask.__bits[2] | cur.sa_mask.__bits[3]) return 3;
    if (old.mask != (set.mask | SIG13_BIT(SIGUSR2))) return 4;
    uint32_t o = OLD_DIGEST_INIT, c = OLD_DIGEST_INIT;
    o = old_digest(old_digest(old_digest(o, old.handler), old.mask), (uint32_t)old.flags);
    c = old_digest(old_digest(old_digest(c, (uint32_t)(uintptr_t)cur.sa_handler), cur.sa_mask.__bits[0]),
                   (uint32_t)cur.sa_flags);
    return old_rows_agree(o, c);
}

// A handler installed by 46 gets the old frame: (signal, code, context),
// the context at its sp holding the interrupted registers and both masks;
// it returns through 103, which restores the old word's mask only (a
// signal above 32 blocked before is not blocked after).
static volatile int sig13_frame_sig = -1, sig13_frame_code = -1;
static struct sig13_context sig13_frame;
static volatile uint32_t sig13_frame_at;
static void sig13_old_handler(int sig, int code, struct sig13_context* scp) {
    sig13_frame_sig = sig;
    sig13_frame_code = code;
    sig13_frame_at = (uint32_t)(uintptr_t)scp;
    sig13_frame = *scp;
    scp->sc_mask13 |= SIG13_BIT(SIGHUP);
    compat_13_sigreturn(scp);
    printf("rows_old13: 103 came back, errno %d\n", errno);
    exit(90);
}
static long r_sig13_old_frame(void) {
    const sigset_t before = sig13_mask();
    const struct sig13_action set = {(uint32_t)(uintptr_t)sig13_old_handler, 0, 0};
    if (compat_13_sigaction(SIGUSR2, &set, NULL) != 0) return 1;
    const sigset_t hold = sig13_set(SIGINT, SIG13_RT, 0);
    sigprocmask(SIG_SETMASK, &hold, NULL);
    const int r = kill(getpid(), SIGUSR2);
    const sigset_t after = sig13_mask();
    sigprocmask(SIG_SETMASK, &before, NULL);
    sig13_default(SIGUSR2);
    if (r != 0 || sig13_frame_sig != SIGUSR2 || sig13_frame_code != 0) return 2;
    const struct sig13_context* sc = &sig13_frame;
    // The frame sits just below the interrupted sp, 8-byte aligned.
    if (sc->sc_usr_sp - sig13_frame_at < sizeof *sc || sc->sc_usr_sp - sig13_frame_at >= sizeof *sc + 8) return 3;
    if ((sc->sc_spsr & 0x1f) != 0x10 || sc->sc_onstack != 0 || sc->sc_pc == 0) return 4;
    if (!sig13_words_same(sc->sc_mask, hold.__bits)) return 5;
    const sigset_t want = sig13_set(SIGINT, SIGHUP, 0);
    if (!sig13_same(&after, &want)) return 6;
    return old_rows_agree(old_digest(OLD_DIGEST_INIT, sc->sc_mask13), old_digest(OLD_DIGEST_INIT, hold.__bits[0]));
}

// ---- ipc
#include "ipc_user.h"

// The 1.4 records: 16-bit ids, 32-bit times with spares after them.
struct perm14 {
    uint16_t cuid, cgid, uid, gid, mode, seq;
    int32_t key;
};
struct shm14 {
    struct perm14 p;
    int32_t segsz, lpid, cpid;
    int16_t nattch;
    uint16_t pad;
    int32_t atime, dtime, ctime;
    uint32_t internal;
};
#if defined(__arm__) && !defined(__ARM_EABI__)
// The older convention's set record keeps 64-bit times, each followed by
// a spare word: 64 bytes.
struct sem14 {
    struct perm14 p;
    uint32_t base;
    uint16_t nsems, pad;
    int64_t otime;
    int32_t pad1;
    int64_t ctime;
    int32_t pad2, pad3[4];
};
_Static_assert(sizeof(struct sem14) == 64, "the older convention's 1.4 set record");
#else
struct sem14 {
    struct perm14 p;
    uint32_t base;
    uint16_t nsems, pad;
    int32_t otime, pad1, ctime, pad2, pad3[4];
};
_Static_assert(sizeof(struct sem14) == 56, "1.4 set record");
#endif
struct msg14 {
    struct perm14 p;
    uint32_t first, last, cbytes, qnum, qbytes;
    int32_t lspid, lrpid, stime, pad1, rtime, pad2, ctime, pad3, pad4[4];
};
_Static_assert(sizeof(struct perm14) == 16, "1.4 permission record");
_Static_assert(sizeof(struct shm14) == 48, "1.4 segment record");
_Static_assert(sizeof(struct msg14) == 84, "1.4 queue record");
#define IPC14_GETALL 6
#define IPC14_SETALL 9

static uint32_t perm14_digest(uint32_t h, const struct perm14* p) {
    h = old_digest(h, p->cuid);
    h = old_digest(h, p->cgid);
    h = old_digest(h, p->uid);
    h = old_digest(h, p->gid);
    h = old_digest(h, p->mode);
    h = old_digest(h, p->seq);
    return old_digest(h, (uint32_t)p->key);
}
// The current record as the 1.4 one narrows it.
static uint32_t perm14_narrowed(uint32_t h, const struct ipc_perm* p) {
    h = old_digest(h, (uint16_t)p->cuid);
    h = old_digest(h, (uint16_t)p->cgid);
    h = old_digest(h, (uint16_t)p->uid);
    h = old_digest(h, (uint16_t)p->gid);
    h = old_digest(h, (uint16_t)p->mode);
    h = old_digest(h, p->seq);
    return old_digest(h, (uint32_t)p->key);
}
static uint32_t zeros_digest(uint32_t h, const void* p, size_t n) { return old_digest_bytes(h, p, n); }
static const uint8_t no_bytes[16];

// A segment's status in the 1.4 record against the current one; then an
// owner set through the 1.4 call, read back through the current one.
static long r_shm14_status_and_set(void) {
    const int id = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
    if (id < 0) return -1;
    struct shm14 o;
    struct shmid_ds c;
    memset(&o, 0xee, sizeof o);
    long r = -1;
    if (compat_14_shmctl(id, IPC_STAT, &o) == 0 && __shmctl50(id, IPC_STAT, &c) == 0) {
        uint32_t ho = perm14_digest(OLD_DIGEST_INIT, &o.p), hc = perm14_narrowed(OLD_DIGEST_INIT, &c.shm_perm);
        ho = old_digest(old_digest(old_digest(ho, (uint32_t)o.segsz), (uint32_t)o.lpid), (uint32_t)o.cpid);
        hc = old_digest(old_digest(old_digest(hc, c.shm_segsz), (uint32_t)c.shm_lpid), (uint32_t)c.shm_cpid);
        ho = old_digest(ho, (uint32_t)(int32_t)o.nattch);
        hc = old_digest(hc, (uint32_t)(int32_t)(int16_t)c.shm_nattch);
        ho = old_digest(old_digest(old_digest(ho, (uint32_t)o.atime), (uint32_t)o.dtime), (uint32_t)o.ctime);
        hc = old_digest(old_digest(old_digest(hc, (uint32_t)c.shm_atime), (uint32_t)c.shm_dtime),
                        (uint32_t)c.shm_ctime);
        ho = old_digest(old_digest(ho, o.internal), o.pad);
        hc = old_digest(old_digest(hc, 0), 0);
        r = old_rows_agree(ho, hc);
        if (r == 0) {
            o.p.uid = 0xfffe;
            o.p.mode = 0640;
            if (compat_14_shmctl(id, IPC_SET, &o) != 0 || __shmctl50(id, IPC_STAT, &c) != 0)
                r = -1;
            else if (c.shm_perm.uid != 0xfffe || (c.shm_perm.mode & 0777) != 0640)
                r = 2;
        }
    }
    const int e = errno;
    (void)__shmctl50(id, IPC_RMID, NULL);
    errno = e;
    return r;
}

// Set-all (9) takes the array pointer, set-value (8) the word itself;
// the values and the status against the current calls.
static long r_sem14_values_and_status(void) {
    const int id = semget(IPC_PRIVATE, 3, IPC_CREAT | 0600);
    if (id < 0) return -1;
    long r = -1;
    uint16_t vals[3] = {5, 6, 7}, got[3] = {0, 0, 0};
    uint32_t word = (uint32_t)(uintptr_t)vals;
    struct sem14 o;
    memset(&o, 0xee, sizeof o);
    union semun a;
    if (compat_14___semctl(id, 0, IPC14_SETALL, &word) == 0 && (word = 9, compat_14___semctl(id, 1, SETVAL, &word)) == 0) {
        a.array = got;
        if (____semctl50(id, 0, IPC14_GETALL, &a) == 0) {
            r = got[0] == 5 && got[1] == 9 && got[2] == 7 ? 0 : 3;
            struct semid_ds c;
            a.buf = &c;
            word = (uint32_t)(uintptr_t)&o;
            if (r == 0 && compat_14___semctl(id, 0, IPC_STAT, &word) == 0 && ____semctl50(id, 0, IPC_STAT, &a) == 0) {
                uint32_t ho = perm14_digest(OLD_DIGEST_INIT, &o.p);
                uint32_t hc = perm14_narrowed(OLD_DIGEST_INIT, &c.sem_perm);
                ho = old_digest(old_digest(old_digest(ho, o.nsems), (uint32_t)o.otime), (uint32_t)o.ctime);
                hc = old_digest(old_digest(old_digest(hc, c.sem_nsems), (uint32_t)c.sem_otime), (uint32_t)c.sem_ctime);
                ho = old_digest(ho, o.base);
                hc = old_digest(hc, 0);
                ho = zeros_digest(zeros_digest(ho, &o.pad1, 4), o.pad3, sizeof o.pad3);
                hc = zeros_digest(zeros_digest(hc, no_bytes, 4), no_bytes, 16);
                r = old_rows_agree(ho, hc);
            } else if (r == 0) {
                r = -1;
            }
        }
    }
    const int e = errno;
    (void)____semctl50(id, 0, IPC_RMID, NULL);
    errno = e;
    return r;
}

static long r_msg14_status(void) {
    const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (id < 0) return -1;
    long r = -1;
    struct {
        int32_t type;
        char text[4];
    } m = {1, "abc"};
    struct msg14 o;
    struct msqid_ds c;
    memset(&o, 0xee, sizeof o);
    if (msgsnd(id, &m, 3, IPC_NOWAIT) == 0 && compat_14_msgctl(id, IPC_STAT, &o) == 0 &&
        __msgctl50(id, IPC_STAT, &c) == 0) {
        uint32_t ho = perm14_digest(OLD_DIGEST_INIT, &o.p), hc = perm14_narrowed(OLD_DIGEST_INIT, &c.msg_perm);
        ho = old_digest(old_digest(ho, o.qnum), o.qbytes);
        hc = old_digest(old_digest(hc, c.msg_qnum), c.msg_qbytes);
        ho = old_digest(old_digest(ho, (uint32_t)o.lspid), (uint32_t)o.lrpid);
        hc = old_digest(old_digest(hc, (uint32_t)c.msg_lspid), (uint32_t)c.msg_lrpid);
        ho = old_digest(old_digest(old_digest(ho, (uint32_t)o.stime), (uint32_t)o.rtime), (uint32_t)o.ctime);
        hc = old_digest(old_digest(old_digest(hc, (uint32_t)c.msg_stime), (uint32_t)c.msg_rtime),
                        (uint32_t)c.msg_ctime);
        // The private words are zero, whatever the queue holds.
        ho = old_digest(old_digest(old_digest(ho, o.first), o.last), o.cbytes);
        hc = old_digest(old_digest(old_digest(hc, 0), 0), 0);
        ho = zeros_digest(ho, o.pad4, sizeof o.pad4);
        hc = zeros_digest(hc, no_bytes, 16);
        r = old_rows_agree(ho, hc);
    }
    const int e = errno;
    (void)__msgctl50(id, IPC_RMID, NULL);
    errno = e;
    return r;
}

// ---- net

// ---- dev

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("103 on a null context: EFAULT", r_sigreturn13_null, -1, EFAULT),

    // ---- fs
    ROW_BOARD("157 statfs: the 1.2 record of statvfs1's", r_statfs20, 0, 0),
    ROW_BOARD("158 fstatfs: the 1.2 record of fstatvfs1's", r_fstatfs20, 0, 0),
    ROW_BOARD("18 getfsstat: the count, one record in 300 bytes", r_getfsstat20, 0, 0),
    ROW_PRIV("300 fhstatfs: the 1.2 record by handle", r_fhstatfs20, 0, 0),
    ROW_PRIV("300 fhstatfs: a handle of no mount", r_fhstatfs20_stale, -1, ESTALE),

    // ---- time

    // ---- sig
    ROW_BOARD("48 with bit 31 holds signal 32 until 48 unblocks it", r_sig13_mask_bit31, 0, 0),
    ROW_BOARD("48 shows nothing above 32; its set-mask unblocks them", r_sig13_mask_above32, 0, 0),
    ROW_BOARD("48 with a bad operation", r_sig13_mask_bad_how, -1, EINVAL),
    ROW_BOARD("52 is word 0 of the pending set", r_sig13_pending, 0, 0),
    ROW_BOARD("111 with mask 0 takes a pending signal above 32", r_sig13_suspend, 0, 0),
    ROW_BOARD("53 sets and reads the 12-byte record", r_sig13_altstack, 0, 0),
    ROW_BOARD("53 below the least size", r_sig13_altstack_small, -1, ENOMEM),
    ROW_BOARD("53 on an unmapped record", r_sig13_altstack_fault, -1, EFAULT),
    ROW_BOARD("46 reads back the 12-byte action the current call sees", r_sig13_action_round_trip, 0, 0),
    ROW_BOARD("46's handler gets the old frame and returns through 103", r_sig13_old_frame, 0, 0),

    // ---- ipc
    ROW_BOARD("229 segment status in the 1.4 record, an owner set kept in 16 bits", r_shm14_status_and_set, 0, 0),
    ROW_BOARD("220 set-all takes the array, set-value the word; status in the 1.4 record", r_sem14_values_and_status, 0, 0),
    ROW_BOARD("224 queue status in the 1.4 record, private words zero", r_msg14_status, 0, 0),

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
