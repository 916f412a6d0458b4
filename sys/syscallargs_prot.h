// The identity system calls: argument records, handlers and the set-id
// cores (kern/kern_prot.cpp).
#pragma once

#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/proc.h"
#include "sys/syscallargs_time.h"

struct lwp;

struct sys_getpgid_args {
    syscallarg(pid_t_k) pid;
};
struct sys_getsid_args {
    syscallarg(pid_t_k) pid;
};
struct sys_setpgid_args {
    syscallarg(pid_t_k) pid;
    syscallarg(pid_t_k) pgid;
};
struct sys_getgroups_args {
    syscallarg(int) gidsetsize;
    syscallarg(gid_t*) gidset;
};
struct sys_setgroups_args {
    syscallarg(int) gidsetsize;
    syscallarg(const gid_t*) gidset;
};
struct sys_setuid_args {
    syscallarg(uid_t) uid;
};
struct sys_seteuid_args {
    syscallarg(uid_t) euid;
};
struct sys_setreuid_args {
    syscallarg(uid_t) ruid;
    syscallarg(uid_t) euid;
};
struct sys_setgid_args {
    syscallarg(gid_t) gid;
};
struct sys_setegid_args {
    syscallarg(gid_t) egid;
};
struct sys_setregid_args {
    syscallarg(gid_t) rgid;
    syscallarg(gid_t) egid;
};
struct sys___getlogin_args {
    syscallarg(char*) namebuf;
    syscallarg(size_t) namelen;
};
struct sys___setlogin_args {
    syscallarg(const char*) namebuf;
};

// Which old id each new id of a set-id core may equal without privilege.
#define ID_E_EQ_E 0x001  // new effective = old effective
#define ID_E_EQ_R 0x002  // new effective = old real
#define ID_E_EQ_S 0x004  // new effective = old saved
#define ID_R_EQ_E 0x010
#define ID_R_EQ_R 0x020
#define ID_R_EQ_S 0x040
#define ID_S_EQ_E 0x100
#define ID_S_EQ_R 0x200
#define ID_S_EQ_S 0x400

// The login name's room in the session, and the most setlogin takes in
// (with its NUL).
#define MAXLOGNAME 16

extern "C" {
// Set-id cores: each id -1 (unchanged) or its new value; flags the ID_*
// bits that allow a value without asking the process scope.  0, or the
// scope's error with the credential untouched.  May sleep.
[[nodiscard]] int do_setresuid(struct lwp* l, uid_t ruid, uid_t euid, uid_t svuid, u_int flags);
[[nodiscard]] int do_setresgid(struct lwp* l, gid_t rgid, gid_t egid, gid_t svgid, u_int flags);

int sys_getpid(struct lwp* l, const void* uap, register_t* retval);
int sys_getpid_with_ppid(struct lwp* l, const void* uap, register_t* retval);
int sys_getppid(struct lwp* l, const void* uap, register_t* retval);
int sys_getpgrp(struct lwp* l, const void* uap, register_t* retval);
int sys_getpgid(struct lwp* l, const struct sys_getpgid_args* uap, register_t* retval);
int sys_getsid(struct lwp* l, const struct sys_getsid_args* uap, register_t* retval);
int sys_setsid(struct lwp* l, const void* uap, register_t* retval);
int sys_setpgid(struct lwp* l, const struct sys_setpgid_args* uap, register_t* retval);
int sys_getuid(struct lwp* l, const void* uap, register_t* retval);
int sys_getuid_with_euid(struct lwp* l, const void* uap, register_t* retval);
int sys_geteuid(struct lwp* l, const void* uap, register_t* retval);
int sys_getgid(struct lwp* l, const void* uap, register_t* retval);
int sys_getgid_with_egid(struct lwp* l, const void* uap, register_t* retval);
int sys_getegid(struct lwp* l, const void* uap, register_t* retval);
int sys_getgroups(struct lwp* l, const struct sys_getgroups_args* uap, register_t* retval);
int sys_setgroups(struct lwp* l, const struct sys_setgroups_args* uap, register_t* retval);
int sys_setuid(struct lwp* l, const struct sys_setuid_args* uap, register_t* retval);
int sys_seteuid(struct lwp* l, const struct sys_seteuid_args* uap, register_t* retval);
int sys_setreuid(struct lwp* l, const struct sys_setreuid_args* uap, register_t* retval);
int sys_setgid(struct lwp* l, const struct sys_setgid_args* uap, register_t* retval);
int sys_setegid(struct lwp* l, const struct sys_setegid_args* uap, register_t* retval);
int sys_setregid(struct lwp* l, const struct sys_setregid_args* uap, register_t* retval);
int sys_issetugid(struct lwp* l, const void* uap, register_t* retval);
int sys___getlogin(struct lwp* l, const struct sys___getlogin_args* uap, register_t* retval);
int sys___setlogin(struct lwp* l, const struct sys___setlogin_args* uap, register_t* retval);
}
