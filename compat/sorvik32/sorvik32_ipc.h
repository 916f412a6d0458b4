// System V IPC records of sorvik32 programs (compat/sorvik32/sorvik32_ipc.cpp).
// The permission block puts the creator ids before the owner ids, the
// reverse of the kernel's; 64-bit times are aligned to 4.  Private
// pointers are never read inbound and always zero outbound.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "compat/common/sysv_ipc_compat.h"
#include "compat/sorvik32/sorvik32_types.h"
#include "sys/ipc.h"
#include "sys/msg.h"
#include "sys/sem.h"
#include "sys/shm.h"

struct sorvik32_ipc_perm {
    uint32_t cuid;
    uint32_t cgid;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
    uint16_t seq;
    uint16_t _pad;
    int32_t key;
};
static_assert(sizeof(struct sorvik32_ipc_perm) == 28);
static_assert(offsetof(struct sorvik32_ipc_perm, uid) == 8 && offsetof(struct sorvik32_ipc_perm, mode) == 16 &&
              offsetof(struct sorvik32_ipc_perm, seq) == 20 && offsetof(struct sorvik32_ipc_perm, key) == 24);

struct sorvik32_semid_ds {
    struct sorvik32_ipc_perm sem_perm;
    uint16_t sem_nsems;
    uint16_t _pad;
    sorvik32_int64_t sem_otime;
    sorvik32_int64_t sem_ctime;
    uint32_t sem_base;
};
static_assert(sizeof(struct sorvik32_semid_ds) == 52);
static_assert(offsetof(struct sorvik32_semid_ds, sem_otime) == 32 &&
              offsetof(struct sorvik32_semid_ds, sem_ctime) == 40 && offsetof(struct sorvik32_semid_ds, sem_base) == 48);

struct sorvik32_msqid_ds {
    struct sorvik32_ipc_perm msg_perm;
    uint32_t msg_qnum;
    uint32_t msg_qbytes;
    int32_t msg_lspid;
    int32_t msg_lrpid;
    sorvik32_int64_t msg_stime;
    sorvik32_int64_t msg_rtime;
    sorvik32_int64_t msg_ctime;
    uint32_t msg_first;
    uint32_t msg_last;
    uint32_t msg_cbytes;
};
static_assert(sizeof(struct sorvik32_msqid_ds) == 80);
static_assert(offsetof(struct sorvik32_msqid_ds, msg_lspid) == 36 &&
              offsetof(struct sorvik32_msqid_ds, msg_stime) == 44 &&
              offsetof(struct sorvik32_msqid_ds, msg_rtime) == 52 &&
              offsetof(struct sorvik32_msqid_ds, msg_ctime) == 60 &&
              offsetof(struct sorvik32_msqid_ds, msg_first) == 68 &&
              offsetof(struct sorvik32_msqid_ds, msg_cbytes) == 76);

struct sorvik32_shmid_ds {
    struct sorvik32_ipc_perm shm_perm;
    uint32_t shm_segsz;
    int32_t shm_lpid;
    int32_t shm_cpid;
    uint32_t shm_nattch;
    sorvik32_int64_t shm_atime;
    sorvik32_int64_t shm_dtime;
    sorvik32_int64_t shm_ctime;
    uint32_t shm_internal;
};
static_assert(sizeof(struct sorvik32_shmid_ds) == 72);
static_assert(offsetof(struct sorvik32_shmid_ds, shm_lpid) == 32 &&
              offsetof(struct sorvik32_shmid_ds, shm_nattch) == 40 &&
              offsetof(struct sorvik32_shmid_ds, shm_atime) == 44 &&
              offsetof(struct sorvik32_shmid_ds, shm_dtime) == 52 &&
              offsetof(struct sorvik32_shmid_ds, shm_ctime) == 60 &&
              offsetof(struct sorvik32_shmid_ds, shm_internal) == 68);

// Release 5.0: the same fields with 32-bit times.
struct sorvik32_semid_ds13 {
    struct sorvik32_ipc_perm sem_perm;
    uint16_t sem_nsems;
    uint16_t _pad;
    int32_t sem_otime;
    int32_t sem_ctime;
    uint32_t sem_base;
};
static_assert(sizeof(struct sorvik32_semid_ds13) == 44);
static_assert(offsetof(struct sorvik32_semid_ds13, sem_otime) == 32);

struct sorvik32_msqid_ds13 {
    struct sorvik32_ipc_perm msg_perm;
    uint32_t msg_qnum;
    uint32_t msg_qbytes;
    int32_t msg_lspid;
    int32_t msg_lrpid;
    int32_t msg_stime;
    int32_t msg_rtime;
    int32_t msg_ctime;
    uint32_t msg_first;
    uint32_t msg_last;
    uint32_t msg_cbytes;
};
static_assert(sizeof(struct sorvik32_msqid_ds13) == 68);
static_assert(offsetof(struct sorvik32_msqid_ds13, msg_stime) == 44 &&
              offsetof(struct sorvik32_msqid_ds13, msg_cbytes) == 64);

struct sorvik32_shmid_ds13 {
    struct sorvik32_ipc_perm shm_perm;
    uint32_t shm_segsz;
    int32_t shm_lpid;
    int32_t shm_cpid;
    uint32_t shm_nattch;
    int32_t shm_atime;
    int32_t shm_dtime;
    int32_t shm_ctime;
    uint32_t shm_internal;
};
static_assert(sizeof(struct sorvik32_shmid_ds13) == 60);
static_assert(offsetof(struct sorvik32_shmid_ds13, shm_atime) == 44 &&
              offsetof(struct sorvik32_shmid_ds13, shm_internal) == 56);

// Release 1.4: its permission record (16-bit ids, creator first) is the
// same in both conventions.

// Its semaphore record holds 64-bit times, each followed by a spare word.
struct sorvik32_semid_ds14 {
    struct ipc_perm14 sem_perm;
    uint32_t sem_base;
    uint16_t sem_nsems;
    uint16_t _pad;
    sorvik32_int64_t sem_otime;
    int32_t sem_pad1;
    sorvik32_int64_t sem_ctime;
    int32_t sem_pad2;
    int32_t sem_pad3[4];
};
static_assert(sizeof(struct sorvik32_semid_ds14) == 64);
static_assert(offsetof(struct sorvik32_semid_ds14, sem_nsems) == 20 &&
              offsetof(struct sorvik32_semid_ds14, sem_otime) == 24 &&
              offsetof(struct sorvik32_semid_ds14, sem_ctime) == 36 &&
              offsetof(struct sorvik32_semid_ds14, sem_pad3) == 48);

// Its message and segment records are the shared ones (msqid_ds14,
// shmid_ds14): no field moves between the conventions.

// Converters: outbound records are zeroed before they are filled.
extern "C" {
void sorvik32_to_ipc_perm(const struct sorvik32_ipc_perm* o, struct ipc_perm* p);
void sorvik32_from_ipc_perm(const struct ipc_perm* p, struct sorvik32_ipc_perm* o);
void sorvik32_to_semid_ds(const struct sorvik32_semid_ds* o, struct semid_ds* s);
void sorvik32_from_semid_ds(const struct semid_ds* s, struct sorvik32_semid_ds* o);
void sorvik32_to_msqid_ds(const struct sorvik32_msqid_ds* o, struct msqid_ds* m);
void sorvik32_from_msqid_ds(const struct msqid_ds* m, struct sorvik32_msqid_ds* o);
void sorvik32_to_shmid_ds(const struct sorvik32_shmid_ds* o, struct shmid_ds* s);
void sorvik32_from_shmid_ds(const struct shmid_ds* s, struct sorvik32_shmid_ds* o);

int sorvik32_msgsnd_fetch_type(const void* uaddr, void* kaddr, size_t len);
int sorvik32_msgrcv_put_type(const void* kaddr, void* uaddr, size_t len);
int sorvik32_ksem_copyout(const void* kaddr, void* uaddr, size_t len);

struct lwp;
// Release-5.0 semctl with its 44-byte record (id, number, command, user
// address of the argument word).
int do_sorvik32___semctl14(struct lwp* l, int semid, int semnum, int cmd, sorvik32_uptr_t arg, register_t* retval);
}
