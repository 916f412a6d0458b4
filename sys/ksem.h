// POSIX semaphores as descriptors: `struct ksem`, its limits, and the
// module's entry points (kern/uipc_sem.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/condvar.h"
#include "sys/kauth.h"
#include "sys/module.h"
#include "sys/mutex.h"

typedef uint32_t mode_t;  // as sys/stat.h

struct lwp;
struct timespec;

// ksm_lock guards everything but ksm_link, which ksem_lock guards.
struct ksem {
    struct {
        struct ksem* le_next;
        struct ksem** le_prev;
    } ksm_link;
    kmutex_t ksm_lock;
    kcondvar_t ksm_cv;  // "psem"
    unsigned int ksm_refs GUARDED_BY(ksm_lock);
    uint32_t ksm_value GUARDED_BY(ksm_lock);
    unsigned int ksm_waiters GUARDED_BY(ksm_lock);
    char* ksm_name;  // owned; null for an unnamed semaphore
    size_t ksm_namesize;
    int ksm_flags GUARDED_BY(ksm_lock);
    mode_t ksm_mode;
    uid_t ksm_uid;
    gid_t ksm_gid;
};

#define KSM_UNLINKED 0x1  // off the named list, freed at its last close

// A name is "/" and 1 to 13 more characters; the copy buffer holds one
// more than the longest name so an over-long one is seen.
#define KSEM_MAX_NAME 14
#define KSEM_NAMEBUF (KSEM_MAX_NAME + 1)
#define KSEM_VALUE_MAX 0xffffffffu

struct ksem_list {
    struct ksem* lh_first;
};

// How an id reaches user space (compatibility callers pass their own).
typedef int (*ksem_copyout_t)(const void* kaddr, void* uaddr, size_t len);
// The semaphore id as user space holds it.
typedef int32_t ksem_id_t;

extern "C" {
extern int ksem_max;  // named semaphores at most (kern.posix.semmax)
extern unsigned int nsems_total;
extern unsigned int nsems;

[[nodiscard]] int do_ksem_init(struct lwp* l, unsigned int value, ksem_id_t* idp, ksem_copyout_t docopyout);
[[nodiscard]] int do_ksem_open(struct lwp* l, const char* semname, int oflag, mode_t mode, unsigned int value,
                               ksem_id_t* idp, ksem_copyout_t docopyout);
// abstime: an absolute real-time deadline in kernel memory, or null.
[[nodiscard]] int do_ksem_wait(struct lwp* l, ksem_id_t id, bool try_p, struct timespec* abstime);
// 0 with the semaphore locked and the descriptor held, or EINVAL.
[[nodiscard]] int ksem_get(ksem_id_t id, struct ksem** ksret) TRY_ACQUIRE(0, (*ksret)->ksm_lock);

int ksem_modcmd(modcmd_t cmd, void* arg);
}
