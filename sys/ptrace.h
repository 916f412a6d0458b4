// Process tracing: the ptrace requests, the records they move to and from
// user space, the call's handler (kern/sys_ptrace.cpp) and the register,
// memory and system-call-stop routines under it (kern/sys_process.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallarg.h"

struct lwp;
struct uio;

#undef SYS_ptrace
#define SYS_ptrace 26

// Requests (the first argument).
#define PT_TRACE_ME 0
#define PT_READ_I 1
#define PT_READ_D 2
#define PT_WRITE_I 4
#define PT_WRITE_D 5
#define PT_CONTINUE 7
#define PT_KILL 8
#define PT_ATTACH 9
#define PT_DETACH 10
#define PT_IO 11
#define PT_DUMPCORE 12
#define PT_LWPINFO 13
#define PT_SYSCALL 14
#define PT_SYSCALLEMU 15
#define PT_SET_EVENT_MASK 16
#define PT_GET_EVENT_MASK 17
#define PT_GET_PROCESS_STATE 18
#define PT_GETREGS 33
#define PT_SETREGS 34
#define PT_GETFPREGS 37
#define PT_SETFPREGS 38

// PT_IO operations.
#define PIOD_READ_D 1
#define PIOD_WRITE_D 2
#define PIOD_READ_I 3
#define PIOD_WRITE_I 4

// The PT_IO descriptor; io_length comes back as the bytes moved.
struct ptrace_io_desc {
    int32_t io_op;
    uint32_t io_offset;  // address in the target
    uint32_t io_address;  // buffer in the caller
    uint32_t io_length;
};
static_assert(sizeof(struct ptrace_io_desc) == 16);
static_assert(offsetof(struct ptrace_io_desc, io_length) == 12);

// PT_LWPINFO: in, the LWP to start after (0 = from the first); out, the
// next live LWP and whether it took the process's last signal.
#define PL_EVENT_NONE 0
#define PL_EVENT_SIGNAL 1
struct ptrace_lwpinfo {
    int32_t pl_lwpid;
    int32_t pl_event;
};
static_assert(sizeof(struct ptrace_lwpinfo) == 8);

// PT_SET_EVENT_MASK / PT_GET_EVENT_MASK.
#define PTRACE_FORK 0x1
struct ptrace_event {
    int32_t pe_set_event;
};
static_assert(sizeof(struct ptrace_event) == 4);

// PT_GET_PROCESS_STATE: the last traced fork.
struct ptrace_state {
    int32_t pe_report_event;  // PTRACE_FORK or 0
    int32_t pe_other_pid;
};
static_assert(sizeof(struct ptrace_state) == 8);

// The transfer sizes of the register requests.
#define PTRACE_REGS_SIZE 68
#define PTRACE_FPREGS_SIZE 280

struct sys_ptrace_args {
    syscallarg(int) req;
    syscallarg(int32_t) pid;
    syscallarg(void*) addr;
    syscallarg(int) data;
};

extern "C" {
// The call (no. 26): 0 or an error; PT_READ_I/PT_READ_D return the word
// in retval[0].  Takes proc_lock; may sleep.
[[nodiscard]] int sys_ptrace(struct lwp* l, const struct sys_ptrace_args* uap, register_t* retval);

// Register transfers between uio and lt's record at uio->uio_offset;
// writes need lt stopped (EBUSY).  No locks held; may sleep (copies).
[[nodiscard]] int process_doregs(struct lwp* curl, struct lwp* lt, struct uio* uio);
[[nodiscard]] int process_dofpregs(struct lwp* curl, struct lwp* lt, struct uio* uio);
// 1 unless l is a system LWP.
int process_validregs(struct lwp* l);
int process_validfpregs(struct lwp* l);
// A memory transfer in lt's address space; the instruction cache is
// synchronised after a successful write.  No locks held; may sleep.
[[nodiscard]] int process_domem(struct lwp* curl, struct lwp* lt, struct uio* uio);
// The system-call stop of the current process (from the trace hooks);
// returns once the tracer resumes it.  No locks held.
void process_stoptrace(void);

// The process scope's listener for KAUTH_PROCESS_PTRACE.
int ptrace_listener_cb(struct kauth_cred* cred, int action, void* cookie, void* arg0, void* arg1, void* arg2,
                       void* arg3);
// From main: registers the listener.
void ptrace_init(void);
}
