// The signal information: the 32-byte record user programs see
// (`struct _ksiginfo`), the 128-byte `siginfo_t` of the signal frame, and
// the kernel's queued record `struct ksiginfo`.
#pragma once

#include <stdint.h>

#include "sys/signal.h"  // first: the host tests' C library <signal.h> before the renames

#include <machine/timespec.h>  // on the host: the C library's signal records renamed

// The value a timer's or a queued signal carries.
union sigval {
    int32_t sival_int;
    uint32_t sival_ptr;  // a user address
};

// The information proper: number, code, error and the reason words.
struct _ksiginfo {
    int _signo;
    int _code;
    int _errno;
    union {
        struct {  // queued signals and kill
            int32_t _pid;
            uint32_t _uid;
            union sigval _value;
        } _rt;
        struct {  // SIGCHLD
            int32_t _pid;
            uint32_t _uid;
            int _status;
            int32_t _utime;  // seconds
            int32_t _stime;
        } _child;
        struct {  // traps
            void* _addr;  // the faulting user address
            int _trap;
        } _fault;
        struct {  // SIGIO
            int32_t _band;
            int _fd;
        } _poll;
    } _reason;
};
static_assert(sizeof(void*) != 4 || sizeof(struct _ksiginfo) == 32, "_ksiginfo is 32 bytes on the board");

// The information as the signal frame carries it: 128 bytes.
typedef union siginfo {
    char si_pad[128];
    struct _ksiginfo _info;
} siginfo_t;
static_assert(sizeof(siginfo_t) == 128, "siginfo_t is 128 bytes");

struct ksiginfo;
struct ksiginfo_link {
    struct ksiginfo* tqe_next;
    struct ksiginfo** tqe_prev;
};

// A signal record: queued on a pending set, or on the stack of a poster.
typedef struct ksiginfo {
    uint32_t ksi_flags;  // KSIF_*
    struct ksiginfo_link ksi_list;
    struct _ksiginfo ksi_info;
    int32_t ksi_lid;  // the target LWP, 0 for the process
} ksiginfo_t;

// ksi_flags
#define KSIF_TRAP 0x0001      // a synchronous trap
#define KSIF_EMPTY 0x0002     // nothing beyond the number
#define KSIF_QUEUED 0x0004    // on a pending queue
#define KSIF_FROMPOOL 0x0008  // from the "ksiginfo" pool
#define KSI_TRAP KSIF_TRAP
#define KSI_EMPTY KSIF_EMPTY
#define KSI_QUEUED KSIF_QUEUED
#define KSI_FROMPOOL KSIF_FROMPOOL

#define KSI_TRAP_P(ksi) (((ksi)->ksi_flags & KSIF_TRAP) != 0)
#define KSI_EMPTY_P(ksi) (((ksi)->ksi_flags & KSIF_EMPTY) != 0)

// The record's fields by their short names.
#define ksi_signo ksi_info._signo
#define ksi_code ksi_info._code
#define ksi_errno ksi_info._errno
#define ksi_pid ksi_info._reason._rt._pid
#define ksi_uid ksi_info._reason._rt._uid
#define ksi_value ksi_info._reason._rt._value
#define ksi_status ksi_info._reason._child._status
#define ksi_utime ksi_info._reason._child._utime
#define ksi_stime ksi_info._reason._child._stime
#define ksi_addr ksi_info._reason._fault._addr
#define ksi_trap ksi_info._reason._fault._trap
#define ksi_band ksi_info._reason._poll._band
#define ksi_fd ksi_info._reason._poll._fd

// Codes (ksi_code).  The host's names give way to the kernel's.
#if __has_include(<signal.h>)
#undef SI_USER
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_ASYNCIO
#undef SI_MESGQ
#undef SI_LWP
#undef SI_NOINFO
#undef ILL_ILLOPC
#undef ILL_ILLOPN
#undef ILL_ILLADR
#undef ILL_ILLTRP
#undef ILL_PRVOPC
#undef ILL_PRVREG
#undef ILL_COPROC
#undef ILL_BADSTK
#undef FPE_INTDIV
#undef FPE_INTOVF
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef FPE_FLTSUB
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef BUS_OBJERR
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef POLL_IN
#undef POLL_OUT
#undef POLL_MSG
#undef POLL_ERR
#undef POLL_PRI
#undef POLL_HUP
#endif

#define SI_USER 0
#define SI_QUEUE (-1)
#define SI_TIMER (-2)
#define SI_ASYNCIO (-3)
#define SI_MESGQ (-4)
#define SI_LWP (-5)
#define SI_NOINFO 32767  // no information beyond the number

#define ILL_ILLOPC 1
#define ILL_ILLOPN 2
#define ILL_ILLADR 3
#define ILL_ILLTRP 4
#define ILL_PRVOPC 5
#define ILL_PRVREG 6
#define ILL_COPROC 7
#define ILL_BADSTK 8

#define FPE_INTDIV 1
#define FPE_INTOVF 2
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define FPE_FLTSUB 8

#define SEGV_MAPERR 1
#define SEGV_ACCERR 2

#define BUS_ADRALN 1
#define BUS_ADRERR 2
#define BUS_OBJERR 3

#define TRAP_BRKPT 1
#define TRAP_TRACE 2

#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

#define POLL_IN 1
#define POLL_OUT 2
#define POLL_MSG 3
#define POLL_ERR 4
#define POLL_PRI 5
#define POLL_HUP 6
