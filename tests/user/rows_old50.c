// Rows of the old numbers of release 5.0 and 6.0: 32-bit seconds in every time value, spec, interval and usage record, the 3.0 status layout, the 5.0 System V IPC records, and the old parks.
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a zeroed context: read whole (80 bytes), and refused, for its
// status word names no user mode.
static long r_sigreturn13_zero(void) {
    static uint32_t context[20];
    memset(context, 0, sizeof context);
    return compat_13_sigreturn(context);
}

// ---- fs

// ---- time

// ---- sig

// ---- ipc
#include "fs_user.h"
#include "ipc_user.h"

// The 5.0 records: the current permission record, 32-bit times.
struct sem50 {
    struct ipc_perm p;
    uint16_t nsems, pad;
    int32_t otime, ctime;
    uint32_t base;
};
struct msg50 {
    struct ipc_perm p;
    uint32_t qnum, qbytes;
    int32_t lspid, lrpid, stime, rtime, ctime;
    uint32_t first, last, cbytes;
};
struct shm50 {
    struct ipc_perm p;
    uint32_t segsz;
    int32_t lpid, cpid;
    uint32_t nattch;
    int32_t atime, dtime, ctime;
    uint32_t internal;
};
_Static_assert(sizeof(struct sem50) == 44, "5.0 set record");
_Static_assert(sizeof(struct msg50) == 68, "5.0 queue record");
_Static_assert(sizeof(struct shm50) == 60, "5.0 segment record");

static uint32_t perm50_digest(uint32_t h, const struct ipc_perm* p) {
    h = old_digest(old_digest(old_digest(old_digest(h, p->uid), p->gid), p->cuid), p->cgid);
    return old_digest(old_digest(old_digest(old_digest(h, p->mode), p->seq), p->pad), (uint32_t)p->key);
}

// One object of each kind: the 5.0 status against the current one, times
// cut to their low 32 bits, private words zero.  A queue's change time
// is stamped again first (its status after 2038 when the clock is there).
static long ipc50_all(void) {
    const int sid = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    const int mid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    const int hid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    long r = -1;
    struct sem50 os;
    struct msg50 om;
    struct shm50 oh;
    struct semid_ds cs;
    struct msqid_ds cm;
    struct shmid_ds ch;
    memset(&os, 0xee, sizeof os);
    memset(&om, 0xee, sizeof om);
    memset(&oh, 0xee, sizeof oh);
    uint32_t word = (uint32_t)(uintptr_t)&os;
    union semun a;
    a.buf = &cs;
    if (sid >= 0 && mid >= 0 && hid >= 0 && __msgctl50(mid, IPC_STAT, &cm) == 0 && __msgctl50(mid, IPC_SET, &cm) == 0 &&
        compat_50_____semctl13(sid, 0, IPC_STAT, &word) == 0 && ____semctl50(sid, 0, IPC_STAT, &a) == 0 &&
        compat_50___msgctl13(mid, IPC_STAT, &om) == 0 && __msgctl50(mid, IPC_STAT, &cm) == 0 &&
        compat_50___shmctl13(hid, IPC_STAT, &oh) == 0 && __shmctl50(hid, IPC_STAT, &ch) == 0) {
        uint32_t ho = perm50_digest(OLD_DIGEST_INIT, &os.p), hc = perm50_digest(OLD_DIGEST_INIT, &cs.sem_perm);
        ho = old_digest(old_digest(old_digest(old_digest(ho, os.nsems), (uint32_t)os.otime), (uint32_t)os.ctime), os.base);
        hc = old_digest(old_digest(old_digest(old_digest(hc, cs.sem_nsems), (uint32_t)cs.sem_otime),
                                   (uint32_t)cs.sem_ctime), 0);
        ho = perm50_digest(ho, &om.p);
        hc = perm50_digest(hc, &cm.msg_perm);
        ho = old_digest(old_digest(old_digest(old_digest(ho, om.qnum), om.qbytes), (uint32_t)om.lspid), (uint32_t)om.lrpid);
        hc = old_digest(old_digest(old_digest(old_digest(hc, cm.msg_qnum), cm.msg_qbytes), (uint32_t)cm.msg_lspid),
                        (uint32_t)cm.msg_lrpid);
        ho = old_digest(old_digest(old_digest(ho, (uint32_t)om.stime), (uint32_t)om.rtime), (uint32_t)om.ctime);
        hc = old_digest(old_digest(old_digest(hc, (uint32_t)cm.msg_stime), (uint32_t)cm.msg_rtime), (uint32_t)cm.msg_ctime);
        ho = old_digest(old_digest(old_digest(ho, om.first), om.last), om.cbytes);
        hc = old_digest(old_digest(old_digest(hc, 0), 0), 0);
        ho = perm50_digest(ho, &oh.p);
        hc = perm50_digest(hc, &ch.shm_perm);
        ho = old_digest(old_digest(old_digest(old_digest(ho, oh.segsz), (uint32_t)oh.lpid), (uint32_t)oh.cpid), oh.nattch);
        hc = old_digest(old_digest(old_digest(old_digest(hc, ch.shm_segsz), (uint32_t)ch.shm_lpid), (uint32_t)ch.shm_cpid),
                        ch.shm_nattch);
        ho = old_digest(old_digest(old_digest(old_digest(ho, (uint32_t)oh.atime), (uint32_t)oh.dtime), (uint32_t)oh.ctime),
                        oh.internal);
        hc = old_digest(old_digest(old_digest(old_digest(hc, (uint32_t)ch.shm_atime), (uint32_t)ch.shm_dtime),
                                   (uint32_t)ch.shm_ctime), 0);
        r = old_rows_agree(ho, hc);
        // With the clock past 2038 the queue's change time wrapped.
        if (r == 0 && cm.msg_ctime >= 0x80000000LL && om.ctime >= 0) r = 4;
    }
    const int e = errno;
    if (sid >= 0) (void)____semctl50(sid, 0, IPC_RMID, NULL);
    if (mid >= 0) (void)__msgctl50(mid, IPC_RMID, NULL);
    if (hid >= 0) (void)__shmctl50(hid, IPC_RMID, NULL);
    errno = e;
    return r;
}
static long r_ipc50_status(void) { return ipc50_all(); }

// The current clock-control request (64-bit seconds), for the rows that
// move the clock.
struct cc_settime {
    const struct timeval* tv;
    const void* tzp;
};
#define CC_SETTIMEOFDAY 0x80084305UL
static int clock_set(int64_t sec, int32_t usec) {
    const int fd = open("/dev/clockctl", O_RDWR);
    if (fd < 0) return -1;
    const struct timeval tv = {sec, usec};
    const struct cc_settime st = {&tv, NULL};
    const int r = ioctl(fd, CC_SETTIMEOFDAY, &st);
    close(fd);
    return r;
}

// Privileged: the same with the clock moved past 2038, then back.
static long r_ipc50_after_2038(void) {
    struct timespec before;
    if (__clock_gettime50(CLOCK_REALTIME, &before) != 0) return -1;
    if (clock_set(0x80000100LL, 0) != 0) return -1;
    const long r = ipc50_all();
    const int e = errno;
    struct timespec mono;
    (void)__clock_gettime50(CLOCK_REALTIME, &mono);
    (void)clock_set(before.tv_sec + (mono.tv_sec - 0x80000100LL), 0);
    errno = e;
    return r;
}

// kern.ipc.sysvipc_info: the old names (1-3) against the current ones
// (4-6) on the same tables, field by field as the old entries narrow them.
struct info_field {
    uint16_t old_off, cur_off, width;
};
static const struct info_field msg_fields[] = {{0, 0, 32},  {32, 48, 8}, {40, 32, 8}, {48, 40, 8}, {56, 56, 4},
                                               {60, 60, 4}, {64, 64, 4}, {68, 72, 4}, {72, 80, 4}, {76, 0, 0}};
static const struct info_field sem_fields[] = {{0, 0, 32}, {32, 32, 2}, {40, 40, 4}, {44, 48, 4}};
static const struct info_field shm_fields[] = {{0, 0, 32},  {32, 32, 8}, {40, 40, 4}, {44, 44, 4},
                                               {48, 48, 4}, {52, 56, 4}, {56, 64, 4}, {60, 72, 4}};
static uint8_t info_old[24 + 256 * 80], info_cur[24 + 256 * 96];

static long r_sysvipc50_info(void) {
    static const struct {
        int old_name, cur_name;
        size_t header, old_entry, cur_entry;
        const struct info_field* f;
        size_t nf;
    } kinds[] = {
        {1, 4, 24, 80, 96, msg_fields, sizeof msg_fields / sizeof msg_fields[0]},
        {2, 5, 40, 48, 56, sem_fields, sizeof sem_fields / sizeof sem_fields[0]},
        {3, 6, 24, 64, 80, shm_fields, sizeof shm_fields / sizeof shm_fields[0]},
    };
    const int sid = semget(IPC_PRIVATE, 3, IPC_CREAT | 0600);
    const int mid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    const int hid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    long r = sid >= 0 && mid >= 0 && hid >= 0 ? 0 : -1;
    uint32_t ho = OLD_DIGEST_INIT, hc = OLD_DIGEST_INIT;
    for (size_t k = 0; r == 0 && k < 3; k++) {
        int mib[4] = {1, 82, 1, kinds[k].old_name};
        size_t olen = 0, clen = 0;
        if (__sysctl(mib, 4, NULL, &olen, NULL, 0) != 0) {
            r = -1;
            break;
        }
        mib[3] = kinds[k].cur_name;
        if (__sysctl(mib, 4, NULL, &clen, NULL, 0) != 0) {
            r = -1;
            break;
        }
        const size_t slots = (clen - kinds[k].header) / kinds[k].cur_entry;
        if (olen != kinds[k].header + slots * kinds[k].old_entry || olen > sizeof info_old || clen > sizeof info_cur) {
            r = 10 + (long)k;
            break;
        }
        // Below a header: nothing, and no error.
        size_t small = kinds[k].header - 1;
        mib[3] = kinds[k].old_name;
        if (__sysctl(mib, 4, info_old, &small, NULL, 0) != 0 || small != 0) {
            r = 20 + (long)k;
            break;
        }
        if (__sysctl(mib, 4, info_old, &olen, NULL, 0) != 0) {
            r = -1;
            break;
        }
        mib[3] = kinds[k].cur_name;
        if (__sysctl(mib, 4, info_cur, &clen, NULL, 0) != 0) {
            r = -1;
            break;
        }
        ho = old_digest_bytes(ho, info_old, kinds[k].header);
        hc = old_digest_bytes(hc, info_cur, kinds[k].header);
        for (size_t i = 0; i < slots; i++) {
            const uint8_t* o = info_old + kinds[k].header + i * kinds[k].old_entry;
            const uint8_t* c = info_cur + kinds[k].header + i * kinds[k].cur_entry;
            for (size_t j = 0; j < kinds[k].nf; j++) {
                const struct info_field* f = &kinds[k].f[j];
                ho = old_digest_bytes(ho, o + f->old_off, f->width);
                hc = old_digest_bytes(hc, c + f->cur_off, f->width);
            }
        }
    }
    if (r == 0) r = old_rows_agree(ho, hc);
    const int e = errno;
    if (sid >= 0) (void)____semctl50(sid, 0, IPC_RMID, NULL);
    if (mid >= 0) (void)__msgctl50(mid, IPC_RMID, NULL);
    if (hid >= 0) (void)__shmctl50(hid, IPC_RMID, NULL);
    errno = e;
    return r;
}

// ---- net

// ---- dev
// The pair and name requests: 16-byte names in the old reply, 1024-byte
// ones in the current.
struct ptm60 {
    int32_t cfd, sfd;
    char cn[16], sn[16];
};
struct ptm_cur {
    int32_t cfd, sfd;
    char cn[1024], sn[1024];
};
_Static_assert(sizeof(struct ptm60) == 40, "old pair record");
_Static_assert(sizeof(struct ptm_cur) == 2056, "current pair record");
#define PTM60_GET 0x40287446UL
#define PTS60_NAME 0x40287448UL
#define PTS_NAME 0x48087448UL

static uint32_t name_cut(uint32_t h, const char* name, size_t size) {
    char cut[16];
    memset(cut, 0, sizeof cut);
    for (size_t i = 0; i < 15 && i < size && name[i] != 0; i++) cut[i] = name[i];
    return old_digest_bytes(h, cut, sizeof cut);
}

// The old pair request answers (it was EINVAL); its names against the
// current name request on the slave it made, and the old name request
// on the same slave.
static long r_ptm60_pair_and_names(void) {
    const int fd = open("/dev/ptmctl", O_RDWR);
    if (fd < 0) return -1;
    struct ptm60 o, t;
    static struct ptm_cur c;
    memset(&o, 0xee, sizeof o);
    memset(&t, 0xee, sizeof t);
    long r = ioctl(fd, PTM60_GET, &o);
    const int e0 = errno;
    close(fd);
    if (r != 0) {
        errno = e0;
        return r;
    }
    r = -1;
    if (ioctl(o.sfd, PTS_NAME, &c) == 0 && ioctl(o.sfd, PTS60_NAME, &t) == 0) {
        uint32_t ho = old_digest_bytes(old_digest_bytes(OLD_DIGEST_INIT, o.cn, 16), o.sn, 16);
        ho = old_digest_bytes(old_digest_bytes(ho, t.cn, 16), t.sn, 16);
        uint32_t hc = name_cut(name_cut(OLD_DIGEST_INIT, c.cn, sizeof c.cn), c.sn, sizeof c.sn);
        hc = name_cut(name_cut(hc, c.cn, sizeof c.cn), c.sn, sizeof c.sn);
        r = old_rows_agree(ho, hc);
    }
    const int e = errno;
    close(o.cfd);
    close(o.sfd);
    errno = e;
    return r;
}

// Random sources: the old list against the current one (names cut to 15
// characters, the old record's extra words zero), and one by name.
struct rnd50_source {
    char name[16];
    uint32_t zero1[3], total, type, flags, zero2;
};
struct rnd_source {
    char name[16];
    uint32_t total, type, flags;
};
struct rnd50_list {
    uint32_t start, count;
    struct rnd50_source s[10];
};
struct rnd_list {
    uint32_t start, count;
    struct rnd_source s[10];
};
struct rnd50_name {
    char name[16];
    struct rnd50_source s;
};
_Static_assert(sizeof(struct rnd50_list) == 448, "old list record");
_Static_assert(sizeof(struct rnd_list) == 288, "current list record");
_Static_assert(sizeof(struct rnd50_name) == 60, "old name record");

static long r_rnd50_sources(void) {
    const int fd = open("/dev/urandom", O_RDONLY);
    if (fd < 0) return -1;
    static struct rnd50_list o;
    static struct rnd_list c;
    static struct rnd50_name on;
    memset(&o, 0xee, sizeof o);
    memset(&c, 0, sizeof c);
    o.start = c.start = 0;
    o.count = c.count = 10;
    long r = -1;
    if (ioctl(fd, 0xc1c05266UL, &o) == 0 && ioctl(fd, 0xc1205266UL, &c) == 0) {
        uint32_t ho = old_digest(OLD_DIGEST_INIT, o.count), hc = old_digest(OLD_DIGEST_INIT, c.count);
        for (uint32_t i = 0; i < o.count && i < 10; i++) {
            ho = old_digest_bytes(ho, o.s[i].name, 16);
            ho = old_digest(old_digest(ho, o.s[i].type), o.s[i].flags);
            ho = old_digest(old_digest(old_digest(old_digest(ho, o.s[i].zero1[0]), o.s[i].zero1[1]), o.s[i].zero1[2]),
                            o.s[i].zero2);
        }
        for (uint32_t i = 0; i < c.count && i < 10; i++) {
            hc = name_cut(hc, c.s[i].name, 16);
            hc = old_digest(old_digest(hc, c.s[i].type), c.s[i].flags);
            hc = old_digest(old_digest(old_digest(old_digest(hc, 0), 0), 0), 0);
        }
        r = old_rows_agree(ho, hc);
        // No source at all would leave nothing compared.
        if (r == 0 && c.count == 0) r = 6;
        if (r == 0) {
            memset(&on, 0xee, sizeof on);
            memcpy(on.name, c.s[0].name, 16);
            if (ioctl(fd, 0xc03c5267UL, &on) != 0)
                r = -1;
            else if (on.s.type != c.s[0].type || on.s.flags != c.s[0].flags || on.s.zero2 != 0)
                r = 5;
        }
    }
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

// The four clock-control forms with 32-bit seconds beside the current
// requests: the adjustment read both ways, the time of day and the clock
// set to now, and the NTP request read both ways.
struct tv50 {
    int32_t sec, usec;
};
struct cc50 {
    uint32_t a, b;
};
struct cc_adj {
    const struct timeval* delta;
    struct timeval* olddelta;
};
struct cc_ntp {
    void* tp;
    int32_t retval;
};
static long r_clockctl50_forms(void) {
    const int fd = open("/dev/clockctl", O_RDWR);
    if (fd < 0) return -1;
    long r = -1;
    struct tv50 od = {-7, -7};
    struct timeval cd = {0, 0};
    struct cc50 adj50 = {0, (uint32_t)(uintptr_t)&od};
    struct cc_adj adj = {NULL, &cd};
    static uint32_t tx_old[17], tx_cur[17];
    struct cc50 ntp50 = {(uint32_t)(uintptr_t)tx_old, 0x7777};
    struct cc_ntp ntp = {tx_cur, 0x7777};
    struct timespec now;
    if (ioctl(fd, 0xc0084302UL, &adj50) == 0 && ioctl(fd, 0xc0084306UL, &adj) == 0 &&
        ioctl(fd, 0xc0084304UL, &ntp50) == 0 && ioctl(fd, 0xc0084308UL, &ntp) == 0 &&
        __clock_gettime50(CLOCK_REALTIME, &now) == 0) {
        uint32_t ho = old_digest(old_digest(OLD_DIGEST_INIT, (uint32_t)od.sec), (uint32_t)od.usec);
        uint32_t hc = old_digest(old_digest(OLD_DIGEST_INIT, (uint32_t)cd.tv_sec), (uint32_t)cd.tv_usec);
        ho = old_digest(ho, (uint32_t)ntp50.b);
        hc = old_digest(hc, (uint32_t)ntp.retval);
        r = old_rows_agree(ho, hc);
        const struct tv50 tv = {(int32_t)now.tv_sec, now.tv_nsec / 1000};
        const struct tv50 ts = {(int32_t)now.tv_sec, now.tv_nsec};
        struct cc50 st = {(uint32_t)(uintptr_t)&tv, 0};
        struct cc50 cs = {0 /* CLOCK_REALTIME */, (uint32_t)(uintptr_t)&ts};
        if (r == 0 && (ioctl(fd, 0x80084301UL, &st) != 0 || ioctl(fd, 0x80084303UL, &cs) != 0)) r = -1;
    }
    const int e = errno;
    close(fd);
    errno = e;
    return r;
}

#endif  // ROWS_NATIVE

static const struct row rows[] = {
    // ---- machine
    ROW_BOARD("103 on a zeroed context: EINVAL", r_sigreturn13_zero, -1, EINVAL),

    // ---- fs

    // ---- time

    // ---- sig

    // ---- ipc
    ROW_BOARD("301-303 status in the 5.0 records against the current ones", r_ipc50_status, 0, 0),
    ROW_BOARD("kern.ipc.sysvipc_info names 1-3 against names 4-6", r_sysvipc50_info, 0, 0),
    ROW_PRIV("301-303 status with the clock past 2038: times wrapped", r_ipc50_after_2038, 0, 0),

    // ---- net

    // ---- dev
    ROW_BOARD("old pair request answers; its names against the current name request", r_ptm60_pair_and_names, 0, 0),
    ROW_PRIV("old random-source list and name against the current list", r_rnd50_sources, 0, 0),
    ROW_PRIV("the four old clock-control forms beside the current requests", r_clockctl50_forms, 0, 0),

};

ROWS_MAIN(rows)
