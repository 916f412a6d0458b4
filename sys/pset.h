// Processor sets: named groups of CPUs that LWPs can be bound to
// (kern/sys_pset.cpp).  Set ids are the slot in `psets` + 1; 0 is the
// default set every CPU and LWP starts in.
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallargs_time.h"

struct lwp;

typedef int psetid_t;

#define PS_NONE 0
#define PS_MYID (-1)    // the caller's set
#define PS_QUERY (-2)   // ask only

// _pset_bind id types.
#define P_MYID (-1)
#define P_PID 1
#define P_LWPID 2

// A set (cpu_lock).
typedef struct {
    int ps_flags;
} pset_info_t;
#define PSET_BUSY 0x1  // being bound to or destroyed

struct sys_pset_create_args {
    syscallarg(psetid_t*) psid;
};
struct sys_pset_destroy_args {
    syscallarg(psetid_t) psid;
};
struct sys_pset_assign_args {
    syscallarg(psetid_t) psid;
    syscallarg(int) cpuid;
    syscallarg(psetid_t*) opsid;
};
struct sys__pset_bind_args {
    syscallarg(int) idtype;
    syscallarg(int) first_id;
    syscallarg(int) second_id;
    syscallarg(psetid_t) psid;
    syscallarg(psetid_t*) opsid;
};

extern "C" {
// cpu_lock guards these.
extern pset_info_t** psets;
extern u_int psets_max;
extern u_int psets_count;

void psets_init(void);
int kern_pset_destroy(psetid_t psid);
int sys_pset_create(struct lwp* l, const struct sys_pset_create_args* uap, register_t* retval);
int sys_pset_destroy(struct lwp* l, const struct sys_pset_destroy_args* uap, register_t* retval);
int sys_pset_assign(struct lwp* l, const struct sys_pset_assign_args* uap, register_t* retval);
int sys__pset_bind(struct lwp* l, const struct sys__pset_bind_args* uap, register_t* retval);
}
