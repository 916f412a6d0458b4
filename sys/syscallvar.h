// The system-call table (`struct sysent`, the native `sysent`), its
// registration by modules, the trace hooks around a call and the handlers
// that fill the slots no call of its own does.
//
// A slot is read without a lock: its handler is one word, written only by
// syscall_establish and syscall_disestablish, which the module code
// serialises (the configuration lock).
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/syscall.h"

struct lwp;
struct proc;
struct emul;

// A handler: the calling thread, its argument record (one 32-bit word per
// argument word, as the entry gathered them) and the two result words.
// Returns 0, an error number, or EJUSTRETURN / ERESTART.
typedef int (*sy_call_t)(struct lwp* l, const void* args, register_t* retval);

// Sixteen bytes, so that the dispatcher finds an entry with one shift.
struct alignas(16) sysent {
    int16_t sy_narg;     // argument words
    int16_t sy_argsize;  // bytes of the argument record: 4 * sy_narg
    int sy_flags;        // SYCALL_*
    sy_call_t sy_call;
};

// sy_flags
#define SYCALL_INDIRECT 0x0000002      // syscall and __syscall themselves
#define SYCALL_NARGS64_MASK 0x000f000  // how many arguments are 64-bit
#define SYCALL_NARGS64_SHIFT 12
#define SYCALL_RET_64 0x0010000        // the result is two words
#define SYCALL_ARG0_64 0x0020000       // shifted left by n: argument n is 64-bit
#define SYCALL_ARG_PTR 0x4000000       // some argument is a user pointer
#define SYCALL_NARGS64(sy) (((sy)->sy_flags & SYCALL_NARGS64_MASK) >> SYCALL_NARGS64_SHIFT)

// The number a program passes is taken modulo the table's size.
#define SYSCALL_NSYSENT SYS_NSYSENT
#define SYSCALL_MASK (SYS_NSYSENT - 1)

// A registration package: entries ended by one whose handler is NULL.
struct syscall_package {
    uint16_t sp_code;
    uint16_t sp_flags;  // 0
    sy_call_t sp_call;
};

extern "C" {
// Installs the machine's dispatcher for p's calls (p_md.md_syscall).
void syscall_intern(struct proc* p);

extern struct sysent sysent[SYS_NSYSENT];
extern const char* const syscallnames[SYS_NSYSENT];

// Installs every handler of pkg into em's table (the native one when em
// is NULL): 0, or EBUSY, changing nothing, when a target slot is not
// free (does not hold sys_nomodule).
[[nodiscard]] int syscall_establish(const struct emul* em, const struct syscall_package* pkg);
// Frees pkg's slots again: 0, or EBUSY, with every handler put back, when
// an LWP is still inside one of the calls.  May sleep (a cross-call).
[[nodiscard]] int syscall_disestablish(const struct emul* em, const struct syscall_package* pkg);

// Whether p's calls must go through trace_enter/trace_exit (cached in
// p_trace_enabled).
bool trace_is_enabled(struct proc* p);
// Before the handler of code: 0 to run it, or EJUSTRETURN when the
// tracer emulates the call.
int trace_enter(int code, const register_t* args, int narg);
// After the handler of code, with its result words and error.
void trace_exit(int code, const register_t* rval, int error);

// The slot handlers, all ENOSYS: a number nothing answers, a module's
// slot before the module registers (both post SIGSYS to the caller), and
// a call whose handler is not written yet.
int sys_nosys(struct lwp* l, const void* args, register_t* retval);
int sys_nomodule(struct lwp* l, const void* args, register_t* retval);
int sys_notbuilt(struct lwp* l, const void* args, register_t* retval);
}

// What trace_is_enabled looks at: kernel-trace records of calls and
// returns (p_traceflag), the tracer's stop at system calls and its request
// to emulate the call (p_slflag).
#define KTRFAC_SYSCALL 0x00000002
#define KTRFAC_SYSRET 0x00000004
#define PSL_SYSCALL 0x04000000
#define PSL_SYSCALLEMU 0x08000000
