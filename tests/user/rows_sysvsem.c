// Rows of the System V semaphore and shared-memory calls: get, operate,
// control, attach and detach, with their errors.  Each row makes its own
// objects and removes them.  ROW rows are portable and compared with the
// native run; ROW_BOARD rows check where this system deliberately differs
// (the reason is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
// The caller has to declare the fourth argument of semctl itself. SETVAL reads val and IPC_STAT
// writes through buf.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};
// The argument comes by pointer so that rows are written once for both builds. NULL marks a
// command that takes none, such as GETVAL or IPC_RMID, and then the three-argument form is called
// and no union is read.
static int my_semctl(int id, int num, int cmd, union semun* arg) {
    return arg != NULL ? semctl(id, num, cmd, *arg) : semctl(id, num, cmd);
}
#else
#include "ipc_user.h"
#define shmctl __shmctl50
static int my_semctl(int id, int num, int cmd, union semun* arg) { return ____semctl50(id, num, cmd, arg); }
#endif

// A failed IPC_STAT becomes -1 with shmctl's errno left in place, so a row about a removed segment
// can return this value directly.
static long shm_size(int id) {
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0 ? (long)ds.shm_segsz : -1;
}
static long shm_nattch(int id) {
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0 ? (long)ds.shm_nattch : -1;
}
// IPC_STAT concerns the whole set, so the semaphore number 0 is only a filler. buf must point at a
// record before the call, since the kernel writes through it.
static long sem_count(int id) {
    struct semid_ds ds;
    union semun a;
    a.buf = &ds;
    return my_semctl(id, 0, IPC_STAT, &a) == 0 ? (long)ds.sem_nsems : -1;
}
static int shm_rm(int id) { return shmctl(id, IPC_RMID, NULL); }

// Keys of these rows only, unlikely to meet another program's.
#define KEY_A 0x51a7e001
#define KEY_B 0x51a7e002

static int sem_rm(int id) { return my_semctl(id, 0, IPC_RMID, NULL); }
// v stays an int all the way to the call, so 32768 and -1 arrive unchanged and meet the kernel's
// own range check.
static int sem_set(int id, int num, int v) {
    union semun a;
    a.val = v;
    return my_semctl(id, num, SETVAL, &a);
}
// One operation on one semaphore. A delta of 0 is not a no-op: it waits until the value is zero.
static int op1(int id, int num, int delta, int flags) {
    struct sembuf b;
    b.sem_num = (unsigned short)num;
    b.sem_op = (short)delta;
    b.sem_flg = (short)flags;
    return semop(id, &b, 1);
}
// The row's result with its errno kept across the clean-up.
static long keep(long r, int id, int (*rm)(int)) {
    // The tested call is an argument of keep, so it has already run and set errno by the time the
    // object is removed here. The removal may overwrite errno, hence the copy. A negative id means
    // there is nothing to remove.
    const int e = errno;
    if (id >= 0) (void)rm(id);
    errno = e;
    return r;
}
// The rows count on the semaphores of a new set starting at 0.
static int new_set(int n) { return semget(IPC_PRIVATE, n, IPC_CREAT | 0600); }

// ---- semaphores

static long r_semget_zero(void) { return semget(IPC_PRIVATE, 0, IPC_CREAT | 0600); }
static long r_semget_absent(void) { return semget(KEY_A, 1, 0600); }
static long r_semget_excl(void) {
    // IPC_EXCL on this first call means the row goes on only with a set it made itself, so the
    // clean-up cannot remove one that was already there.
    const int id = semget(KEY_A, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -2;
    return keep(semget(KEY_A, 2, IPC_CREAT | IPC_EXCL | 0600), id, sem_rm);
}
static long r_semget_too_many(void) {
    const int id = semget(KEY_A, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -2;
    // The set has 2 semaphores and 3 are asked for. Without IPC_CREAT this is purely a lookup.
    return keep(semget(KEY_A, 3, 0600), id, sem_rm);
}
static long r_semget_found(void) {
    const int id = semget(KEY_A, 2, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -2;
    // Asking for fewer than the set has is allowed. The count read back must still be 2, which
    // shows that the lookup did not resize the set; -3 means another set was found.
    const int again = semget(KEY_A, 1, 0600);
    return keep(again == id ? sem_count(again) : -3, id, sem_rm);
}
static long r_semop_nowait(void) {
    const int id = new_set(2);
    if (id < 0) return -2;
    // The operation that can go ahead stands first: semaphore 1 would rise to 1, then semaphore 0,
    // still 0, cannot give up 1. Only in this order is there something to take back when the call
    // fails.
    struct sembuf b[2] = {{1, 1, 0}, {0, -1, IPC_NOWAIT}};
    const long r = semop(id, b, 2);
    const int e = errno;
    // Nothing of the call stays applied.
    const long v1 = my_semctl(id, 1, GETVAL, NULL);
    // GETVAL may have changed errno, and keep saves whatever errno holds on entry, so semop's
    // value must be back before that. The row gives -4 if semop succeeded or semaphore 1 kept its
    // increment.
    errno = e;
    return keep(r == -1 && v1 == 0 ? -1 : -4, id, sem_rm);
}
static long r_semop_zero_nowait(void) {
    const int id = new_set(1);
    // With the value at 1, the wait for zero in the next step cannot be met at once.
    if (id < 0 || sem_set(id, 0, 1) != 0) return -2;
    return keep(op1(id, 0, 0, IPC_NOWAIT), id, sem_rm);
}
static long r_semop_big_num(void) {
    const int id = new_set(2);
    if (id < 0) return -2;
    // A set of 2 has the numbers 0 and 1, so 2 is the first one past it.
    return keep(op1(id, 2, 1, 0), id, sem_rm);
}
static long r_semop_past_max(void) {
    const int id = new_set(1);
    if (id < 0 || sem_set(id, 0, 32767) != 0) return -2;
    return keep(op1(id, 0, 1, IPC_NOWAIT), id, sem_rm);
}
static long r_semop_applies(void) {
    const int id = new_set(2);
    if (id < 0) return -2;
    // Semaphore 0 goes 0, 5, 2 and semaphore 1 goes 0, 2, so the row gives 2 * 10 + 2 = 22. The -3
    // can be met only because the +5 of the same call comes before it.
    struct sembuf b[3] = {{0, 5, 0}, {1, 2, 0}, {0, -3, 0}};
    if (semop(id, b, 3) != 0) return keep(-1, id, sem_rm);
    return keep(my_semctl(id, 0, GETVAL, NULL) * 10 + my_semctl(id, 1, GETVAL, NULL), id, sem_rm);
}
static long r_semop_removed(void) {
    const int id = new_set(1);
    if (id < 0 || sem_rm(id) != 0) return -2;
    // The set is already gone, so there is nothing for keep to clean up.
    return op1(id, 0, 1, 0);
}
static long r_setval_max(void) {
    const int id = new_set(1);
    if (id < 0) return -2;
    if (sem_set(id, 0, 32767) != 0) return keep(-1, id, sem_rm);
    // Reading the value back shows that it was stored whole, not merely accepted.
    return keep(my_semctl(id, 0, GETVAL, NULL), id, sem_rm);
}
static long r_setval_over(void) {
    const int id = new_set(1);
    if (id < 0) return -2;
    return keep(sem_set(id, 0, 32768), id, sem_rm);
}
static long r_setval_negative(void) {
    const int id = new_set(1);
    if (id < 0) return -2;
    return keep(sem_set(id, 0, -1), id, sem_rm);
}
static long r_getval_bad_num(void) {
    const int id = new_set(1);
    if (id < 0) return -2;
    return keep(my_semctl(id, 1, GETVAL, NULL), id, sem_rm);
}
static long r_semctl_bad_cmd(void) {
    const int id = new_set(1);
    if (id < 0) return -2;
    return keep(my_semctl(id, 0, 99, NULL), id, sem_rm);
}
static long r_counts_idle(void) {
    const int id = new_set(1);
    if (id < 0) return -2;
    return keep(my_semctl(id, 0, GETNCNT, NULL) + my_semctl(id, 0, GETZCNT, NULL), id, sem_rm);
}
static long r_semctl_removed(void) {
    const int id = new_set(1);
    if (id < 0 || sem_rm(id) != 0) return -2;
    return my_semctl(id, 0, GETVAL, NULL);
}
#ifndef ROWS_NATIVE
// Waiting for zero asks for write permission here, not only read: a
// reader alone could otherwise hold up the set's users.
static long r_semop_zero_needs_write(void) {
    // Mode 0400 lets the owner read but not alter. The value is 0, so the wait would succeed at
    // once if reading were enough, and only the permission can fail it. Removal goes by ownership,
    // not by these bits, so the clean-up still works.
    const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0400);
    if (id < 0) return -2;
    return keep(op1(id, 0, 0, IPC_NOWAIT), id, sem_rm);
}
#endif

// ---- shared memory

static long r_shmget_zero(void) { return shmget(IPC_PRIVATE, 0, IPC_CREAT | 0600); }
static long r_shmget_absent(void) { return shmget(KEY_B, 4096, 0600); }
static long r_shmget_excl(void) {
    const int id = shmget(KEY_B, 4096, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -2;
    return keep(shmget(KEY_B, 4096, IPC_CREAT | IPC_EXCL | 0600), id, shm_rm);
}
static long r_shmget_larger(void) {
    const int id = shmget(KEY_B, 4096, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) return -2;
    return keep(shmget(KEY_B, 8192, 0600), id, shm_rm);
}
static long r_shmget_size(void) {
    // 5000 is no multiple of a 4096-byte page, so a size rounded up to whole pages would show as
    // 8192.
    const int id = shmget(IPC_PRIVATE, 5000, IPC_CREAT | 0600);
    if (id < 0) return -2;
    return keep(shm_size(id), id, shm_rm);
}
static long r_shmat_bad_id(void) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0 || shm_rm(id) != 0) return -2;
    // shmat reports failure as the pointer -1, which is turned into the rows' -1 with errno
    // untouched.
    return shmat(id, NULL, 0) == (void*)-1 ? -1 : 0;
}
static long r_shmat_unaligned(void) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) return -2;
    // The address lies 0x234 bytes past a 4096-byte boundary, and without SHM_RND it must be
    // refused, not rounded.
    return keep(shmat(id, (void*)0x30001234, 0) == (void*)-1 ? -1 : 0, id, shm_rm);
}
static long r_shmat_rnd(void) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) return -2;
    void* a = shmat(id, (void*)0x30001234, SHM_RND);
    long r = a == (void*)0x30001000 ? 0 : -3;
    // Only a successful attachment is detached. This comes before the removal, because a removed
    // segment lives on while it is attached.
    if (a != (void*)-1 && shmdt(a) != 0) r = -4;
    return keep(r, id, shm_rm);
}
static long r_shm_attach_counts(void) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) return -2;
    // The same segment is mapped twice, once read-only. volatile makes the store through one
    // address and the load through the other really happen.
    volatile int* a = shmat(id, NULL, 0);
    volatile int* b = shmat(id, NULL, SHM_RDONLY);
    if (a == (void*)-1 || b == (void*)-1) return keep(-3, id, shm_rm);
    a[3] = 77;
    // Each count is added as a decimal digit: 2 with both attached, 21 after the first detach, 210
    // after the second. The segment must stay until the last count, since a removed one could no
    // longer be looked up here.
    long r = b[3] == 77 ? shm_nattch(id) : -4;
    if (shmdt((const void*)b) != 0) r = -5;
    r = r * 10 + shm_nattch(id);
    if (shmdt((const void*)a) != 0) r = -6;
    return keep(r * 10 + shm_nattch(id), id, shm_rm);
}
// The address is page-aligned, so the refusal comes from nothing being attached there.
static long r_shmdt_unattached(void) { return shmdt((void*)0x30005000); }
static long r_shmctl_bad_cmd(void) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) return -2;
    return keep(shmctl(id, 99, NULL), id, shm_rm);
}
static long r_shm_removed_stat(void) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0 || shm_rm(id) != 0) return -2;
    return shm_size(id);
}
#ifndef ROWS_NATIVE
// A segment removed while attached is not found by its id here (it is
// kept only for its attachers) unless it was made to linger.
static long r_shm_removed_attached_stat(void) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) return -2;
    void* a = shmat(id, NULL, 0);
    if (a == (void*)-1) return keep(-3, id, shm_rm);
    // From here the attachment alone keeps the segment alive, and the shmdt below lets it go, so
    // keep is not used after this point.
    if (shm_rm(id) != 0) return -4;
    const long r = shm_size(id);
    const int e = errno;
    if (shmdt(a) != 0) return -5;
    // The result is the errno of the failed IPC_STAT, which shmdt may have overwritten.
    errno = e;
    return r;
}
// Wiring a segment's pages is a privilege here, whatever the locking
// limit (the native host lets an ordinary user wire within it).
static long r_shm_lock_unprivileged(void) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id < 0) return -2;
    return keep(shmctl(id, SHM_LOCK, NULL), id, shm_rm);
}
// Wired and unwired again while attached, the pages stay the segment's.
static long r_shm_lock_privileged(void) {
    // Two 4096-byte pages, so that wiring covers more than one.
    const int id = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
    if (id < 0) return -2;
    volatile int* a = shmat(id, NULL, 0);
    if (a == (void*)-1) return keep(-3, id, shm_rm);
    a[0] = 41;
    long r = shmctl(id, SHM_LOCK, NULL);
    if (r == 0) {
        // With 4-byte ints, element 1024 is the first of the second page. That page is first
        // written while wired, the first page before wiring, and both values must survive the
        // unwiring.
        a[1024] = 42;
        r = shmctl(id, SHM_UNLOCK, NULL);
    }
    const int e = errno;
    // The contents are judged only if both calls succeeded, so a failed lock or unlock still shows
    // as -1 with its own errno.
    if (r == 0 && (a[0] != 41 || a[1024] != 42)) r = -4;
    if (shmdt((const void*)a) != 0) r = -5;
    errno = e;
    return keep(r, id, shm_rm);
}
#endif

// Each row gives the expected result and errno. The values from -2 down that the functions return
// for a failed set-up or check match no expected result here, so they cannot pass for the tested
// error.
static const struct row rows[] = {
    ROW("semget of no semaphores", r_semget_zero, -1, EINVAL),
    ROW("semget of an absent key without IPC_CREAT", r_semget_absent, -1, ENOENT),
    ROW("semget exclusive of an existing key", r_semget_excl, -1, EEXIST),
    ROW("semget asking more semaphores than the set has", r_semget_too_many, -1, EINVAL),
    ROW("semget finds the set of its key", r_semget_found, 2, 0),
    ROW("semop that would block with IPC_NOWAIT applies nothing", r_semop_nowait, -1, EAGAIN),
    ROW("semop waiting for zero with IPC_NOWAIT", r_semop_zero_nowait, -1, EAGAIN),
    ROW("semop of a number past the set", r_semop_big_num, -1, EFBIG),
    ROW("semop past the largest value", r_semop_past_max, -1, ERANGE),
    ROW("semop applies every operation in order", r_semop_applies, 22, 0),
    ROW("semop on a removed set", r_semop_removed, -1, EINVAL),
    ROW("SETVAL of the largest value", r_setval_max, 32767, 0),
    ROW("SETVAL past the largest value", r_setval_over, -1, ERANGE),
    ROW("SETVAL of a negative value", r_setval_negative, -1, ERANGE),
    ROW("GETVAL of a number past the set", r_getval_bad_num, -1, EINVAL),
    ROW("semctl of an unknown command", r_semctl_bad_cmd, -1, EINVAL),
    ROW("GETNCNT and GETZCNT with nobody waiting", r_counts_idle, 0, 0),
    ROW("semctl on a removed set", r_semctl_removed, -1, EINVAL),
    ROW_BOARD("semop waiting for zero needs write permission", r_semop_zero_needs_write, -1, EACCES),
    ROW("shmget of no bytes", r_shmget_zero, -1, EINVAL),
    ROW("shmget of an absent key without IPC_CREAT", r_shmget_absent, -1, ENOENT),
    ROW("shmget exclusive of an existing key", r_shmget_excl, -1, EEXIST),
    ROW("shmget larger than the segment of its key", r_shmget_larger, -1, EINVAL),
    ROW("IPC_STAT gives the size asked for", r_shmget_size, 5000, 0),
    ROW("shmat of a removed segment", r_shmat_bad_id, -1, EINVAL),
    ROW("shmat at an unaligned address without SHM_RND", r_shmat_unaligned, -1, EINVAL),
    ROW("shmat with SHM_RND rounds the address down", r_shmat_rnd, 0, 0),
    ROW("two attachments share the pages and are counted", r_shm_attach_counts, 210, 0),
    ROW("shmdt of an address with no attachment", r_shmdt_unattached, -1, EINVAL),
    ROW("shmctl of an unknown command", r_shmctl_bad_cmd, -1, EINVAL),
    ROW("IPC_STAT of a removed segment", r_shm_removed_stat, -1, EINVAL),
    ROW_BOARD("IPC_STAT of a segment removed while attached", r_shm_removed_attached_stat, -1, EINVAL),
    ROW_BOARD("SHM_LOCK by an ordinary user", r_shm_lock_unprivileged, -1, EPERM),
    ROW_PRIV("SHM_LOCK and SHM_UNLOCK of an attached segment", r_shm_lock_privileged, 0, 0),
};

ROWS_MAIN(rows)
