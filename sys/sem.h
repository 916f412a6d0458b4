// System V semaphore sets: the user records (semid_ds, sembuf, the
// control argument), the limits record, the kernel's semaphore and undo
// records, and the calls (kern/sysv_sem.cpp).
//
// Locking: semlock guards every table here, the limits and the counters;
// it is released only while a caller sleeps and for semop's copy-in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/ipc.h"

struct lwp;
struct proc;

// semop flag: record the inverse adjustment, applied at the caller's exit.
#define SEM_UNDO 0x1000

// semctl commands beyond the common IPC_RMID, IPC_SET and IPC_STAT.
#define GETNCNT 3
#define GETPID 4
#define GETVAL 5
#define GETALL 6
#define GETZCNT 7
#define SETVAL 8
#define SETALL 9

// Mode bit of an allocated set; stat results never show it.
#define SEMSET_ALLOC 0x200

// The process has operated on a semaphore (p_flag): semexit has work.
#define PK_SYSVSEM 0x00000004

// One semaphore (12 bytes): its value, the pid of its last operation, and
// the threads waiting for an increase and for zero.
struct __sem {
    uint16_t semval;
    int32_t sempid;
    uint16_t semncnt;
    uint16_t semzcnt;
};
static_assert(sizeof(struct __sem) == 12);

// The set record, also the user's 56-byte stat/set record; _sem_base
// points into the semaphore array (kernel side only: zero on copy-out).
struct semid_ds {
    struct ipc_perm sem_perm;
    uint16_t sem_nsems;
    int64_t sem_otime;
    int64_t sem_ctime;
    struct __sem* _sem_base;
};
static_assert(offsetof(struct semid_ds, sem_nsems) == 28);
static_assert(offsetof(struct semid_ds, sem_otime) == 32);
static_assert(offsetof(struct semid_ds, sem_ctime) == 40);
static_assert(offsetof(struct semid_ds, _sem_base) == 48);
static_assert(sizeof(struct semid_ds) == 56);

// One operation of semop (6 bytes).
struct sembuf {
    uint16_t sem_num;
    int16_t sem_op;
    int16_t sem_flg;
};
static_assert(sizeof(struct sembuf) == 6);

// semctl's fourth argument, passed by address (4 bytes on the board).
union __semun {
    int val;
    struct semid_ds* buf;
    uint16_t* array;
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(union __semun) == 4);
#endif

// The limits (40 bytes, also the header of the kern.ipc.sysvipc_info
// export).  The undo code keeps its own fixed limit of SEMUME entries.
struct seminfo {
    int32_t sem_spare1;
    int32_t semmni;
    int32_t semmns;
    int32_t semmnu;
    int32_t sems_per_set;
    int32_t ops_per_call;
    int32_t undo_per_proc;
    int32_t undo_size;
    int32_t max_semval;
    int32_t sem_spare2;
};
static_assert(sizeof(struct seminfo) == 40);

#define SEMUME 10

// One undo entry: the adjustment to apply at exit to (set, semaphore).
struct undo {
    int16_t un_adjval;
    int16_t un_num;
    int32_t un_id;  // set index
};
static_assert(sizeof(struct undo) == 8);

// A process's undo record (undo_size bytes a slot); un_proc null: free.
struct sem_undo {
    struct sem_undo* un_next;
    struct proc* un_proc;
    int16_t un_cnt;
    struct undo un_ent[SEMUME];
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct sem_undo) == 92);
#endif

extern "C" {
extern struct seminfo seminfo;
extern int semtot;

void seminit(void);
void semexit(struct proc* p, void* arg);
// Resize to the given sets, semaphores and undo records: EINVAL, ENOMEM,
// EBUSY (in use above the new counts, or another resize running) or 0.
int semrealloc(int newsemmni, int newsemmns, int newsemmnu);
// kern.ipc.sysvipc_info, name 5: see kern/sysv_ipc.cpp.
size_t sysvipc_export_sem(void* buf, size_t len, size_t* needed);

// The control engine: arg holds the copied-in argument, retval the
// result of the GET commands.
int semctl1(struct lwp* l, int semid, int semnum, int cmd, void* v, register_t* retval);
}
