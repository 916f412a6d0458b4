// Declarations of the signal services the trap handlers
// and the timers call (kern/kern_sig_standin.cpp) until the process code
// owns them.
#pragma once

#include <stdint.h>

#include <machine/timespec.h>  // on the host: the C library's signal records renamed

#include "sys/kauth.h"  // kauth_cred_getuid

struct proc;
struct lwp;

// The value a timer's or a queued signal carries.
union sigval {
    int32_t sival_int;
    uint32_t sival_ptr;  // a user address
};

// The signal information, until the signal code exists.
typedef struct ksiginfo {
    int ksi_signo;
    int ksi_code;
    int ksi_trap;
    void* ksi_addr;
    int ksi_flags;
    int ksi_errno;
    int32_t ksi_pid;
    uint32_t ksi_uid;
    union sigval ksi_value;
    int ksi_status;   // a child's: its wait status, user and system seconds
    int32_t ksi_utime;
    int32_t ksi_stime;
} ksiginfo_t;
#define KSI_TRAP 0x01

// The kernel's numbers (the host test build's C library has its own).
#undef SIGHUP
#undef SIGCONT
#define SIGHUP 1
#define SIGCONT 19


extern "C" {
// Posts ksi's signal to p (data: the signal context, NULL here).
void kpsignal(struct proc* p, ksiginfo_t* ksi, void* data);
// Posts signo to p; proc_lock held.
void psignal(struct proc* p, int signo);
// Posts the synchronous trap signal ksi to the current LWP l.
void trapsignal(struct lwp* l, ksiginfo_t* ksi);
// Whether signo is pending for p.
bool sigispending(struct proc* p, int signo);
}
