// The ptrace call as user programs see it: request numbers and the
// records it moves, from the kernel's interface (ARM, little-endian).
#pragma once

#include <stdint.h>

int ptrace(int req, int pid, void* addr, int data);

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

#define PIOD_READ_D 1
#define PIOD_WRITE_D 2
#define PIOD_READ_I 3

struct ptrace_io_desc {
    int32_t io_op;
    uint32_t io_offset;
    uint32_t io_address;
    uint32_t io_length;
};
struct ptrace_lwpinfo {
    int32_t pl_lwpid;
    int32_t pl_event;
};
struct ptrace_state {
    int32_t pe_report_event;
    int32_t pe_other_pid;
};
// The 68-byte general register record.
struct reg {
    uint32_t r[13];
    uint32_t r_sp, r_lr, r_pc, r_cpsr;
};
_Static_assert(sizeof(struct reg) == 68, "68-byte register record");
