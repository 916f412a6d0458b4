// Rows of the old numbers of release 1.3 and 1.4: the one-word signal masks, the 1.4 System V IPC records, and the 1.2 statistics (called through the 2.0 numbers).
// Each row calls an old number beside its current call on the same object
// and compares the decoded old fields with the current record narrowed as
// the old layout narrows it (old_rows.h).  No host has these layouts:
// every row is board only, its function under #ifndef ROWS_NATIVE.
// Each part keeps its functions and its rows in its own sections.

#include "rows.h"

#ifndef ROWS_NATIVE
#include "old_rows.h"

// ---- machine (the old signal returns)

// 103 on a null context: the copy faults before anything is loaded.
static long r_sigreturn13_null(void) { return compat_13_sigreturn(NULL); }

// ---- fs

// ---- time

// ---- sig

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
struct sem14 {
    struct perm14 p;
    uint32_t base;
    uint16_t nsems, pad;
    int32_t otime, pad1, ctime, pad2, pad3[4];
};
struct msg14 {
    struct perm14 p;
    uint32_t first, last, cbytes, qnum, qbytes;
    int32_t lspid, lrpid, stime, pad1, rtime, pad2, ctime, pad3, pad4[4];
};
_Static_assert(sizeof(struct perm14) == 16, "1.4 permission record");
_Static_assert(sizeof(struct shm14) == 48, "1.4 segment record");
_Static_assert(sizeof(struct sem14) == 56, "1.4 set record");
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

    // ---- time

    // ---- sig

    // ---- ipc
    ROW_BOARD("229 segment status in the 1.4 record, an owner set kept in 16 bits", r_shm14_status_and_set, 0, 0),
    ROW_BOARD("220 set-all takes the array, set-value the word; status in the 1.4 record", r_sem14_values_and_status, 0, 0),
    ROW_BOARD("224 queue status in the 1.4 record, private words zero", r_msg14_status, 0, 0),

    // ---- net

    // ---- dev

};

ROWS_MAIN(rows)
