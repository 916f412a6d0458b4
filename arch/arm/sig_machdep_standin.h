// What the frame builders take from the signal code, until its headers
// exist: the 32-byte information record, the frame's 128-byte siginfo_t,
// the action flag and mask operation they use, and the three entry points
// (weak stand-ins in arch/arm/sig_machdep_standin.cpp).  Once the signal
// code provides sys/siginfo.h, this only copies its record.
#pragma once

#include "sys/signalvar.h"

#if __has_include("sys/siginfo.h")
#include "sys/siginfo.h"

inline void sigframe_info(siginfo_t* si, const ksiginfo_t* ksi) { si->_info = ksi->ksi_info; }

#else
#include "kern/kern_sig_standin.h"

// The host tests see the C library's record of that name first.
#if __has_include(<signal.h>)
#include <signal.h>
#define siginfo_t kernel_siginfo_t
#define siginfo kernel_siginfo
#endif

struct _ksiginfo {
    int _signo;
    int _code;
    int _errno;
    union {
        struct {
            int32_t _pid;
            uint32_t _uid;
            union sigval _value;
        } _rt;
        struct {
            int32_t _pid;
            uint32_t _uid;
            int _status;
            int32_t _utime;
            int32_t _stime;
        } _child;
        struct {
            void* _addr;
            int _trap;
        } _fault;
    } _reason;
};
static_assert(sizeof(void*) != 4 || sizeof(struct _ksiginfo) == 32);

typedef union siginfo {
    char si_pad[128];
    struct _ksiginfo _info;
} siginfo_t;

inline void sigframe_info(siginfo_t* si, const ksiginfo_t* ksi) {
    si->_info._signo = ksi->ksi_signo;
    si->_info._code = ksi->ksi_code;
    si->_info._errno = ksi->ksi_errno;
    if (ksi->ksi_flags & KSI_TRAP) {
        si->_info._reason._fault._addr = ksi->ksi_addr;
        si->_info._reason._fault._trap = ksi->ksi_trap;
    } else if (ksi->ksi_signo == 20) {  // SIGCHLD
        si->_info._reason._child._pid = ksi->ksi_pid;
        si->_info._reason._child._uid = ksi->ksi_uid;
        si->_info._reason._child._status = ksi->ksi_status;
        si->_info._reason._child._utime = ksi->ksi_utime;
        si->_info._reason._child._stime = ksi->ksi_stime;
    } else {
        si->_info._reason._rt._pid = ksi->ksi_pid;
        si->_info._reason._rt._uid = ksi->ksi_uid;
        si->_info._reason._rt._value = ksi->ksi_value;
    }
}

#define SA_ONSTACK 0x0001
#define SIG_SETMASK 3
#ifndef SIGILL
#define SIGILL 4
#endif

extern "C" {
void sendsig_reset(struct lwp* l, int signo);
[[noreturn]] void sigexit(struct lwp* l, int signo);
[[nodiscard]] int sigprocmask1(struct lwp* l, int how, const sigset_t* nss, sigset_t* oss);
}
#endif
