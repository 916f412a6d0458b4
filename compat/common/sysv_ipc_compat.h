// The System V control calls of releases 1.4 and 5.0: their records, the
// converters to and from the native ones, the handlers, and the IPC
// information node in the 5.0 layout (compat/common/sysv_ipc_compat.cpp).
//
// Old records are user ABI, laid out with fixed-width fields only: a user
// pointer inside one is a 32-bit word.  Private pointers, private counts
// and spare words are never read inbound and always zero outbound.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/ipc.h"
#include "sys/msg.h"
#include "sys/sem.h"
#include "sys/shm.h"
#include "sys/syscallarg.h"

struct lwp;

// ---- Release 1.4: 16-bit ids and a 16-byte permission record.

struct ipc_perm14 {
    uint16_t cuid;
    uint16_t cgid;
    uint16_t uid;
    uint16_t gid;
    uint16_t mode;
    uint16_t seq;
    int32_t key;
};
static_assert(sizeof(struct ipc_perm14) == 16);
static_assert(offsetof(struct ipc_perm14, uid) == 4);
static_assert(offsetof(struct ipc_perm14, mode) == 8);
static_assert(offsetof(struct ipc_perm14, key) == 12);

struct semid_ds14 {
    struct ipc_perm14 sem_perm;
    uint32_t sem_base;  // private
    uint16_t sem_nsems;
    uint16_t _pad;
    int32_t sem_otime;
    int32_t sem_pad1;
    int32_t sem_ctime;
    int32_t sem_pad2;
    int32_t sem_pad3[4];
};
static_assert(sizeof(struct semid_ds14) == 56);
static_assert(offsetof(struct semid_ds14, sem_nsems) == 20);
static_assert(offsetof(struct semid_ds14, sem_otime) == 24);
static_assert(offsetof(struct semid_ds14, sem_ctime) == 32);
static_assert(offsetof(struct semid_ds14, sem_pad3) == 40);

struct msqid_ds14 {
    struct ipc_perm14 msg_perm;
    uint32_t msg_first;   // private
    uint32_t msg_last;    // private
    uint32_t msg_cbytes;  // private
    uint32_t msg_qnum;
    uint32_t msg_qbytes;
    int32_t msg_lspid;
    int32_t msg_lrpid;
    int32_t msg_stime;
    int32_t msg_pad1;
    int32_t msg_rtime;
    int32_t msg_pad2;
    int32_t msg_ctime;
    int32_t msg_pad3;
    int32_t msg_pad4[4];
};
static_assert(sizeof(struct msqid_ds14) == 84);
static_assert(offsetof(struct msqid_ds14, msg_cbytes) == 24);
static_assert(offsetof(struct msqid_ds14, msg_qnum) == 28);
static_assert(offsetof(struct msqid_ds14, msg_lrpid) == 40);
static_assert(offsetof(struct msqid_ds14, msg_stime) == 44);
static_assert(offsetof(struct msqid_ds14, msg_rtime) == 52);
static_assert(offsetof(struct msqid_ds14, msg_ctime) == 60);
static_assert(offsetof(struct msqid_ds14, msg_pad4) == 68);

struct shmid_ds14 {
    struct ipc_perm14 shm_perm;
    int32_t shm_segsz;
    int32_t shm_lpid;
    int32_t shm_cpid;
    int16_t shm_nattch;
    uint16_t _pad;
    int32_t shm_atime;
    int32_t shm_dtime;
    int32_t shm_ctime;
    uint32_t shm_internal;  // private
};
static_assert(sizeof(struct shmid_ds14) == 48);
static_assert(offsetof(struct shmid_ds14, shm_segsz) == 16);
static_assert(offsetof(struct shmid_ds14, shm_nattch) == 28);
static_assert(offsetof(struct shmid_ds14, shm_atime) == 32);
static_assert(offsetof(struct shmid_ds14, shm_ctime) == 40);
static_assert(offsetof(struct shmid_ds14, shm_internal) == 44);

// ---- Release 5.0: the native permission record, 32-bit times.

struct semid_ds50 {
    struct ipc_perm sem_perm;
    uint16_t sem_nsems;
    uint16_t _pad;
    int32_t sem_otime;
    int32_t sem_ctime;
    uint32_t sem_base;  // private
};
static_assert(sizeof(struct semid_ds50) == 44);
static_assert(offsetof(struct semid_ds50, sem_nsems) == 28);
static_assert(offsetof(struct semid_ds50, sem_otime) == 32);
static_assert(offsetof(struct semid_ds50, sem_ctime) == 36);
static_assert(offsetof(struct semid_ds50, sem_base) == 40);

struct msqid_ds50 {
    struct ipc_perm msg_perm;
    uint32_t msg_qnum;
    uint32_t msg_qbytes;
    int32_t msg_lspid;
    int32_t msg_lrpid;
    int32_t msg_stime;
    int32_t msg_rtime;
    int32_t msg_ctime;
    uint32_t msg_first;   // private
    uint32_t msg_last;    // private
    uint32_t msg_cbytes;  // private
};
static_assert(sizeof(struct msqid_ds50) == 68);
static_assert(offsetof(struct msqid_ds50, msg_qnum) == 28);
static_assert(offsetof(struct msqid_ds50, msg_stime) == 44);
static_assert(offsetof(struct msqid_ds50, msg_ctime) == 52);
static_assert(offsetof(struct msqid_ds50, msg_first) == 56);
static_assert(offsetof(struct msqid_ds50, msg_cbytes) == 64);

struct shmid_ds50 {
    struct ipc_perm shm_perm;
    uint32_t shm_segsz;
    int32_t shm_lpid;
    int32_t shm_cpid;
    uint32_t shm_nattch;
    int32_t shm_atime;
    int32_t shm_dtime;
    int32_t shm_ctime;
    uint32_t shm_internal;  // private
};
static_assert(sizeof(struct shmid_ds50) == 60);
static_assert(offsetof(struct shmid_ds50, shm_segsz) == 28);
static_assert(offsetof(struct shmid_ds50, shm_nattch) == 40);
static_assert(offsetof(struct shmid_ds50, shm_atime) == 44);
static_assert(offsetof(struct shmid_ds50, shm_ctime) == 52);
static_assert(offsetof(struct shmid_ds50, shm_internal) == 56);

// ---- The information node's old entry sizes (headers as the current).
#define SYSVIPC50_MSG_RECSIZE 80
#define SYSVIPC50_SEM_RECSIZE 48
#define SYSVIPC50_SHM_RECSIZE 64
// The names the old node answered under kern.ipc.sysvipc_info.
#define KERN_SYSVIPC50_MSG_INFO 1
#define KERN_SYSVIPC50_SEM_INFO 2
#define KERN_SYSVIPC50_SHM_INFO 3

// ---- Converters.  Inbound: 16-bit ids zero-extended, the 16-bit attach
// count sign-extended, 32-bit times sign-extended.  Outbound: the record
// is zeroed first, ids and times truncated.
extern "C" {
void ipc_perm14_to_native(const struct ipc_perm14* o, struct ipc_perm* p);
void native_to_ipc_perm14(const struct ipc_perm* p, struct ipc_perm14* o);
void semid_ds14_to_native(const struct semid_ds14* o, struct semid_ds* s);
void native_to_semid_ds14(const struct semid_ds* s, struct semid_ds14* o);
void msqid_ds14_to_native(const struct msqid_ds14* o, struct msqid_ds* m);
void native_to_msqid_ds14(const struct msqid_ds* m, struct msqid_ds14* o);
void shmid_ds14_to_native(const struct shmid_ds14* o, struct shmid_ds* s);
void native_to_shmid_ds14(const struct shmid_ds* s, struct shmid_ds14* o);
void semid_ds50_to_native(const struct semid_ds50* o, struct semid_ds* s);
void native_to_semid_ds50(const struct semid_ds* s, struct semid_ds50* o);
void msqid_ds50_to_native(const struct msqid_ds50* o, struct msqid_ds* m);
void native_to_msqid_ds50(const struct msqid_ds* m, struct msqid_ds50* o);
void shmid_ds50_to_native(const struct shmid_ds50* o, struct shmid_ds* s);
void native_to_shmid_ds50(const struct shmid_ds* s, struct shmid_ds50* o);
}

// ---- The handlers.  The semaphore calls' fourth argument points at the
// old 32-bit union word (a value, or a user pointer to a record or to the
// value array).

struct compat_14_sys___semctl_args {
    syscallarg(int) semid;
    syscallarg(int) semnum;
    syscallarg(int) cmd;
    syscallarg(uint32_t*) arg;
};
struct compat_14_sys_msgctl_args {
    syscallarg(int) msqid;
    syscallarg(int) cmd;
    syscallarg(struct msqid_ds14*) buf;
};
struct compat_14_sys_shmctl_args {
    syscallarg(int) shmid;
    syscallarg(int) cmd;
    syscallarg(struct shmid_ds14*) buf;
};
struct compat_50_sys_____semctl13_args {
    syscallarg(int) semid;
    syscallarg(int) semnum;
    syscallarg(int) cmd;
    syscallarg(uint32_t*) arg;
};
struct compat_50_sys___msgctl13_args {
    syscallarg(int) msqid;
    syscallarg(int) cmd;
    syscallarg(struct msqid_ds50*) buf;
};
struct compat_50_sys___shmctl13_args {
    syscallarg(int) shmid;
    syscallarg(int) cmd;
    syscallarg(struct shmid_ds50*) buf;
};

extern "C" {
[[nodiscard]] int compat_14_sys___semctl(struct lwp* l, const struct compat_14_sys___semctl_args* uap,
                                         register_t* retval);
[[nodiscard]] int compat_14_sys_msgctl(struct lwp* l, const struct compat_14_sys_msgctl_args* uap,
                                       register_t* retval);
[[nodiscard]] int compat_14_sys_shmctl(struct lwp* l, const struct compat_14_sys_shmctl_args* uap,
                                       register_t* retval);
[[nodiscard]] int compat_50_sys_____semctl13(struct lwp* l, const struct compat_50_sys_____semctl13_args* uap,
                                             register_t* retval);
[[nodiscard]] int compat_50_sys___msgctl13(struct lwp* l, const struct compat_50_sys___msgctl13_args* uap,
                                           register_t* retval);
[[nodiscard]] int compat_50_sys___shmctl13(struct lwp* l, const struct compat_50_sys___shmctl13_args* uap,
                                           register_t* retval);
}
// sysctl_kern_sysvipc50 is declared with its caller in sys/ipc.h.
