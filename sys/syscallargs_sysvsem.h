// The System V semaphore and shared-memory calls: their argument records
// and handlers (kern/sysv_sem.cpp, kern/sysv_shm.cpp).  A record holds one
// register-wide slot per argument word, in order, as the system-call entry
// gathers them.  A handler returns 0 or an error number and its result in
// retval[0].
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallarg.h"

struct lwp;
struct sembuf;
union __semun;

struct sys_semget_args {
    syscallarg(int32_t) key;
    syscallarg(int) nsems;
    syscallarg(int) semflg;
};
struct sys_semop_args {
    syscallarg(int) semid;
    syscallarg(struct sembuf*) sops;
    syscallarg(size_t) nsops;
};
struct sys_semconfig_args {
    syscallarg(int) flag;
};
struct sys_____semctl50_args {
    syscallarg(int) semid;
    syscallarg(int) semnum;
    syscallarg(int) cmd;
    syscallarg(union __semun*) arg;
};
struct sys_shmat_args {
    syscallarg(int) shmid;
    syscallarg(const void*) shmaddr;
    syscallarg(int) shmflg;
};
struct sys_shmdt_args {
    syscallarg(const void*) shmaddr;
};
struct sys_shmget_args {
    syscallarg(int32_t) key;
    syscallarg(size_t) size;
    syscallarg(int) shmflg;
};
struct sys___shmctl50_args {
    syscallarg(int) shmid;
    syscallarg(int) cmd;
    syscallarg(struct shmid_ds*) buf;
};

extern "C" {
[[nodiscard]] int sys_semget(struct lwp* l, const struct sys_semget_args* uap, register_t* retval);
[[nodiscard]] int sys_semop(struct lwp* l, const struct sys_semop_args* uap, register_t* retval);
[[nodiscard]] int sys_semconfig(struct lwp* l, const struct sys_semconfig_args* uap, register_t* retval);
[[nodiscard]] int sys_____semctl50(struct lwp* l, const struct sys_____semctl50_args* uap, register_t* retval);
[[nodiscard]] int sys_shmat(struct lwp* l, const struct sys_shmat_args* uap, register_t* retval);
[[nodiscard]] int sys_shmdt(struct lwp* l, const struct sys_shmdt_args* uap, register_t* retval);
[[nodiscard]] int sys_shmget(struct lwp* l, const struct sys_shmget_args* uap, register_t* retval);
[[nodiscard]] int sys___shmctl50(struct lwp* l, const struct sys___shmctl50_args* uap, register_t* retval);
}
