// System V shared memory and semaphores between a parent and its forked
// children: a segment written by the child and read by the parent after a
// semaphore handshake, attachment counts across fork, detach and exit,
// removal while attached (lingering or not), SHM_RND, the per-process
// attachment limit, and SEM_UNDO replayed when a child exits.

#include "ipc_user.h"

// The per-process attachment limit this board starts with.
#define SHMSEG 128

#define BAD_ADDR ((void*)-1)

static int sem1(int id, uint16_t num, int16_t delta, int16_t flags) {
    struct sembuf b = {num, delta, flags};
    return semop(id, &b, 1);
}
static int semval(int id, int num) { return ____semctl50(id, num, GETVAL, NULL); }
static int setval(int id, int num, int v) {
    union semun a;
    a.val = v;
    return ____semctl50(id, num, SETVAL, &a);
}
static int rmsem(int id) { return ____semctl50(id, 0, IPC_RMID, NULL); }
static uint32_t nattch(int id) {
    struct shmid_ds ds;
    memset(&ds, 0, sizeof ds);
    if (__shmctl50(id, IPC_STAT, &ds) != 0) return 0xffffffffu;
    return ds.shm_nattch;
}
static int reap(int pid) {
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    return status;
}

// The child fills the segment and says so on semaphore 0; the parent reads
// it, counts two attachments, and lets the child go on semaphore 1; the
// child's detach and exit leave the parent's attachment alone.
static void handshake(void) {
    const int shm = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
    const int sem = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    CHECK(shm >= 0 && sem >= 0);
    volatile uint8_t* p = shmat(shm, NULL, 0);
    CHECK(p != BAD_ADDR);
    if (p == BAD_ADDR) return;
    CHECK(nattch(shm) == 1);
    const int pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 8192; i++) p[i] = (uint8_t)(i * 7 + 1);
        int bad = sem1(sem, 0, 1, 0) != 0;
        bad |= sem1(sem, 1, -1, 0) != 0;
        bad |= shmdt((const void*)p) != 0;
        raw_exit(bad);
    }
    CHECK(pid > 0);
    CHECK(sem1(sem, 0, -1, 0) == 0);
    int same = 1;
    for (int i = 0; i < 8192; i++) same &= p[i] == (uint8_t)(i * 7 + 1);
    CHECK(same);
    CHECK(nattch(shm) == 2);
    CHECK(sem1(sem, 1, 1, 0) == 0);
    CHECK(reap(pid) == 0);
    struct shmid_ds ds;
    memset(&ds, 0, sizeof ds);
    CHECK(__shmctl50(shm, IPC_STAT, &ds) == 0);
    CHECK(ds.shm_nattch == 1);
    CHECK(ds.shm_lpid == pid);
    CHECK(ds.shm_segsz == 8192);
    p[0] = 0x55;
    CHECK(p[0] == 0x55 && p[8191] == (uint8_t)(8191 * 7 + 1));
    CHECK(shmdt((const void*)p) == 0);
    CHECK(nattch(shm) == 0);
    CHECK(shmdt((const void*)p) == -1 && errno == EINVAL);
    CHECK(__shmctl50(shm, IPC_RMID, NULL) == 0);
    CHECK(rmsem(sem) == 0);
}

// A child that exits without detaching gives its attachment back too.
static void exit_detaches(void) {
    const int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    CHECK(shm >= 0);
    volatile uint32_t* p = shmat(shm, NULL, 0);
    CHECK(p != BAD_ADDR);
    if (p == BAD_ADDR) return;
    int pid = fork();
    if (pid == 0) {
        p[1] = 0xc0ffee;
        raw_exit(0);
    }
    CHECK(reap(pid) == 0);
    CHECK(p[1] == 0xc0ffee);
    CHECK(nattch(shm) == 1);
    CHECK(shmdt((const void*)p) == 0);
    CHECK(__shmctl50(shm, IPC_RMID, NULL) == 0);
}

// Removed while attached: still usable by its attacher, its key free at
// once for a different segment, gone at the last detach.
static void removal_while_attached(void) {
    const int32_t key = 0x5eed;
    const int shm = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    CHECK(shm >= 0);
    volatile uint32_t* p = shmat(shm, NULL, 0);
    CHECK(p != BAD_ADDR);
    if (p == BAD_ADDR) return;
    p[0] = 1234;
    CHECK(__shmctl50(shm, IPC_RMID, NULL) == 0);
    p[1] = 5678;
    CHECK(p[0] == 1234 && p[1] == 5678);
    CHECK(shmget(key, 0, 0) == -1 && errno == ENOENT);
    const int fresh = shmget(key, 4096, IPC_CREAT | 0600);
    CHECK(fresh >= 0 && fresh != shm);
    volatile uint32_t* q = shmat(fresh, NULL, 0);
    CHECK(q != BAD_ADDR && q != p);
    if (q != BAD_ADDR) {
        CHECK(q[0] == 0);
        CHECK(shmdt((const void*)q) == 0);
    }
    CHECK(shmdt((const void*)p) == 0);
    CHECK(__shmctl50(shm, IPC_STAT, NULL) == -1 && errno == EINVAL);
    CHECK(__shmctl50(fresh, IPC_RMID, NULL) == 0);
}

// Made to linger, a removed segment stays attachable by its id while it
// is attached, and goes at the last detach.
static void lingering(void) {
    const int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | SHM_LINGER | 0600);
    CHECK(shm >= 0);
    volatile uint32_t* p = shmat(shm, NULL, 0);
    CHECK(p != BAD_ADDR);
    if (p == BAD_ADDR) return;
    p[2] = 99;
    CHECK(__shmctl50(shm, IPC_RMID, NULL) == 0);
    CHECK(nattch(shm) == 1);
    volatile uint32_t* q = shmat(shm, NULL, SHM_RDONLY);
    CHECK(q != BAD_ADDR);
    if (q != BAD_ADDR) {
        CHECK(q[2] == 99);
        CHECK(shmdt((const void*)q) == 0);
    }
    CHECK(shmdt((const void*)p) == 0);
    CHECK(__shmctl50(shm, IPC_STAT, NULL) == -1 && errno == EINVAL);
    CHECK(shmat(shm, NULL, 0) == BAD_ADDR && errno == EINVAL);
}

// A given address is rounded down with SHM_RND and must be page-aligned
// without it; SHM_RDONLY maps without write permission.
static void addresses(void) {
    const int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    CHECK(shm >= 0);
    const struct {
        uintptr_t addr;
        int flags;
        uintptr_t result;  // 0: refused with EINVAL
    } cases[] = {
        {0x30001234, 0, 0},
        {0x30001234, SHM_RND, 0x30001000},
        {0x30002000, SHM_RDONLY, 0x30002000},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        void* a = shmat(shm, (void*)cases[i].addr, cases[i].flags);
        if (cases[i].result == 0) {
            CHECK(a == BAD_ADDR && errno == EINVAL);
        } else {
            CHECK((uintptr_t)a == cases[i].result);
            if (a != BAD_ADDR) CHECK(shmdt(a) == 0);
        }
    }
    CHECK(shmat(shm + 1, NULL, 0) == BAD_ADDR && errno == EINVAL);
    CHECK(__shmctl50(shm, IPC_RMID, NULL) == 0);
}

// The 129th attachment of one address space is refused.
static void attach_limit(void) {
    const int shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    CHECK(shm >= 0);
    static void* at[SHMSEG];
    int n = 0;
    while (n < SHMSEG && (at[n] = shmat(shm, NULL, SHM_RDONLY)) != BAD_ADDR) n++;
    CHECK(n == SHMSEG);
    CHECK(shmat(shm, NULL, SHM_RDONLY) == BAD_ADDR && errno == EMFILE);
    CHECK(nattch(shm) == SHMSEG);
    for (int i = 0; i < n; i++) CHECK(shmdt(at[i]) == 0);
    CHECK(nattch(shm) == 0);
    CHECK(__shmctl50(shm, IPC_RMID, NULL) == 0);
}

// A child's SEM_UNDO adjustments are applied when it exits; one that would
// take the value below zero stops at zero.
static void undo_at_exit(void) {
    const int sem = semget(IPC_PRIVATE, 3, IPC_CREAT | 0600);
    CHECK(sem >= 0);
    CHECK(setval(sem, 0, 5) == 0);
    int pid = fork();
    if (pid == 0) raw_exit(sem1(sem, 0, -3, SEM_UNDO) != 0 || semval(sem, 0) != 2);
    CHECK(reap(pid) == 0);
    CHECK(semval(sem, 0) == 5);

    CHECK(setval(sem, 0, 0) == 0);
    pid = fork();
    if (pid == 0) {
        struct sembuf b[2] = {{0, 3, SEM_UNDO}, {1, 1, 0}};
        int bad = semop(sem, b, 2) != 0;
        bad |= sem1(sem, 2, -1, 0) != 0;
        raw_exit(bad);
    }
    CHECK(sem1(sem, 1, -1, 0) == 0);
    CHECK(sem1(sem, 0, -2, 0) == 0);
    CHECK(semval(sem, 0) == 1);
    CHECK(sem1(sem, 2, 1, 0) == 0);
    CHECK(reap(pid) == 0);
    CHECK(semval(sem, 0) == 0);
    CHECK(rmsem(sem) == 0);
}

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    handshake();
    exit_detaches();
    removal_while_attached();
    lingering();
    addresses();
    attach_limit();
    undo_at_exit();
    return failures;
}
