// The identity system calls: process, group and session ids, user and
// group ids with their set-id cores, supplementary groups, the session's
// login name and the set-id taint.
//
// Every change of ids is made on a fresh credential inside the process's
// credential-change bracket; an error leaves the old credential in place.

#include "sys/syscallargs_prot.h"

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uidinfo.h"

namespace {

constexpr uint32_t kUnchanged = static_cast<uint32_t>(-1);

// The flag words of the calls: setuid may only repeat the real id,
// seteuid take the real or saved id, setreuid any of its permitted pairs.
constexpr u_int kSetuidFlags = ID_R_EQ_R | ID_E_EQ_R | ID_S_EQ_R;
constexpr u_int kSeteuidFlags = ID_E_EQ_R | ID_E_EQ_S;
constexpr u_int kSetreuidFlags =
    ID_R_EQ_R | ID_R_EQ_E | ID_E_EQ_E | ID_E_EQ_R | ID_E_EQ_S | ID_S_EQ_R | ID_S_EQ_E | ID_S_EQ_S;
static_assert(kSetuidFlags == 0x222 && kSeteuidFlags == 0x6 && kSetreuidFlags == 0x737);

// The three old ids of one kind (user or group) and the setters of the
// new credential, so that one core serves both kinds.
struct id_kind {
    uint32_t (*real)(kauth_cred_t);
    uint32_t (*eff)(kauth_cred_t);
    uint32_t (*saved)(kauth_cred_t);
    void (*set_real)(kauth_cred_t, uint32_t);
    void (*set_eff)(kauth_cred_t, uint32_t);
    void (*set_saved)(kauth_cred_t, uint32_t);
    bool counts;  // real user ids carry the per-user process counts
};

constexpr id_kind kUserIds = {kauth_cred_getuid,    kauth_cred_geteuid,   kauth_cred_getsvuid,
                              kauth_cred_setuid,    kauth_cred_seteuid,   kauth_cred_setsvuid, true};
constexpr id_kind kGroupIds = {kauth_cred_getgid,   kauth_cred_getegid,   kauth_cred_getsvgid,
                               kauth_cred_setgid,   kauth_cred_setegid,   kauth_cred_setsvgid, false};

// Whether a new value v may be had without privilege: unchanged, or equal
// to one of the old ids its three flag bits (real, effective, saved, in
// the order of the ID_* layout) allow.
bool allowed(uint32_t v, u_int flags, u_int eq_r, u_int eq_e, u_int eq_s, uint32_t r, uint32_t e, uint32_t s) {
    if (v == kUnchanged) return true;
    return ((flags & eq_r) != 0 && v == r) || ((flags & eq_e) != 0 && v == e) || ((flags & eq_s) != 0 && v == s);
}

int do_setresid(struct lwp* l, const id_kind& k, uint32_t r, uint32_t e, uint32_t s, u_int flags) {
    struct proc* p = l->l_proc;
    kauth_cred_t ncred = kauth_cred_alloc();
    proc_crmod_enter();
    kauth_cred_t cred = p->p_cred;
    const uint32_t oldr = k.real(cred), olde = k.eff(cred), olds = k.saved(cred);

    if (!allowed(r, flags, ID_R_EQ_R, ID_R_EQ_E, ID_R_EQ_S, oldr, olde, olds) ||
        !allowed(e, flags, ID_E_EQ_R, ID_E_EQ_E, ID_E_EQ_S, oldr, olde, olds) ||
        !allowed(s, flags, ID_S_EQ_R, ID_S_EQ_E, ID_S_EQ_S, oldr, olde, olds)) {
        const int error = kauth_authorize_process(cred, KAUTH_PROCESS_SETID, p, nullptr, nullptr, nullptr);
        if (error != 0) {
            proc_crmod_leave(cred, ncred, false);
            return error;
        }
    }

    if ((r == kUnchanged || r == oldr) && (e == kUnchanged || e == olde) && (s == kUnchanged || s == olds)) {
        proc_crmod_leave(cred, ncred, false);
        return 0;
    }

    kauth_cred_clone(cred, ncred);
    if (r != kUnchanged && r != oldr) {
        if (k.counts) {
            // The process and all its LWPs but the one counted with the
            // process move to the new user.
            const int others = p->p_nlwps > 0 ? p->p_nlwps - 1 : 0;
            (void)chgproccnt(oldr, -1);
            (void)chgproccnt(r, 1);
            (void)chglwpcnt(oldr, -others);
            (void)chglwpcnt(r, others);
        }
        k.set_real(ncred, r);
    }
    if (s != kUnchanged) k.set_saved(ncred, s);
    if (e != kUnchanged) k.set_eff(ncred, e);
    proc_crmod_leave(ncred, cred, true);
    return 0;
}

// A pid argument: 0 (or its own pid) is the caller.  proc_lock held.
struct proc* target_of(struct lwp* l, pid_t_k pid) {
    return pid == 0 || pid == l->l_proc->p_pid ? l->l_proc : proc_find(pid);
}

}  // namespace

extern "C" {

int do_setresuid(struct lwp* l, uid_t ruid, uid_t euid, uid_t svuid, u_int flags) {
    return do_setresid(l, kUserIds, ruid, euid, svuid, flags);
}

int do_setresgid(struct lwp* l, gid_t rgid, gid_t egid, gid_t svgid, u_int flags) {
    return do_setresid(l, kGroupIds, rgid, egid, svgid, flags);
}

int sys_getpid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = l->l_proc->p_pid;
    return 0;
}

int sys_getpid_with_ppid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = l->l_proc->p_pid;
    retval[1] = l->l_proc->p_ppid;
    return 0;
}

int sys_getppid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = l->l_proc->p_ppid;
    return 0;
}

int sys_getpgrp(struct lwp* l, const void*, register_t* retval) {
    mutex_enter(proc_lock);
    retval[0] = l->l_proc->p_pgrp->pg_id;
    mutex_exit(proc_lock);
    return 0;
}

int sys_getpgid(struct lwp* l, const struct sys_getpgid_args* uap, register_t* retval) {
    int error = 0;
    mutex_enter(proc_lock);
    struct proc* p = target_of(l, SCARG(uap, pid));
    if (p == nullptr)
        error = ESRCH;
    else
        retval[0] = p->p_pgrp->pg_id;
    mutex_exit(proc_lock);
    return error;
}

int sys_getsid(struct lwp* l, const struct sys_getsid_args* uap, register_t* retval) {
    int error = 0;
    mutex_enter(proc_lock);
    struct proc* p = target_of(l, SCARG(uap, pid));
    if (p == nullptr)
        error = ESRCH;
    else
        retval[0] = p->p_pgrp->pg_session->s_sid;
    mutex_exit(proc_lock);
    return error;
}

int sys_setsid(struct lwp* l, const void*, register_t* retval) {
    struct proc* p = l->l_proc;
    const int error = proc_enterpgrp(p, p->p_pid, p->p_pid, true);
    if (error != 0) return error;
    retval[0] = p->p_pid;
    return 0;
}

int sys_setpgid(struct lwp* l, const struct sys_setpgid_args* uap, register_t*) {
    struct proc* curp = l->l_proc;
    pid_t_k pid = SCARG(uap, pid);
    pid_t_k pgid = SCARG(uap, pgid);
    if (pgid < 0) return EINVAL;
    if (pid == 0) pid = curp->p_pid;
    if (pgid == 0) pgid = pid;
    return proc_enterpgrp(curp, pid, pgid, false);
}

int sys_getuid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = kauth_cred_getuid(l->l_cred);
    return 0;
}

int sys_getuid_with_euid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = kauth_cred_getuid(l->l_cred);
    retval[1] = kauth_cred_geteuid(l->l_cred);
    return 0;
}

int sys_geteuid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = kauth_cred_geteuid(l->l_cred);
    return 0;
}

int sys_getgid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = kauth_cred_getgid(l->l_cred);
    return 0;
}

int sys_getgid_with_egid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = kauth_cred_getgid(l->l_cred);
    retval[1] = kauth_cred_getegid(l->l_cred);
    return 0;
}

int sys_getegid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = kauth_cred_getegid(l->l_cred);
    return 0;
}

int sys_getgroups(struct lwp* l, const struct sys_getgroups_args* uap, register_t* retval) {
    const int ngrp = static_cast<int>(kauth_cred_ngroups(l->l_cred));
    retval[0] = ngrp;
    const int count = SCARG(uap, gidsetsize);
    if (count == 0) return 0;
    if (count < ngrp) return EINVAL;
    return kauth_cred_getgroups(l->l_cred, SCARG(uap, gidset), static_cast<size_t>(ngrp), UIO_USERSPACE);
}

int sys_setgroups(struct lwp* l, const struct sys_setgroups_args* uap, register_t*) {
    // A negative count reads as a huge one and is refused as too many.
    const size_t count = static_cast<size_t>(static_cast<u_int>(SCARG(uap, gidsetsize)));
    kauth_cred_t ncred = kauth_cred_alloc();
    const int error = kauth_cred_setgroups(ncred, SCARG(uap, gidset), count, kUnchanged, UIO_USERSPACE);
    if (error != 0) {
        kauth_cred_free(ncred);
        return error;
    }
    return kauth_proc_setgroups(l, ncred);
}

int sys_setuid(struct lwp* l, const struct sys_setuid_args* uap, register_t*) {
    const uid_t uid = SCARG(uap, uid);
    return do_setresuid(l, uid, uid, uid, kSetuidFlags);
}

int sys_seteuid(struct lwp* l, const struct sys_seteuid_args* uap, register_t*) {
    return do_setresuid(l, kUnchanged, SCARG(uap, euid), kUnchanged, kSeteuidFlags);
}

int sys_setreuid(struct lwp* l, const struct sys_setreuid_args* uap, register_t*) {
    kauth_cred_t cred = l->l_cred;
    uid_t ruid = SCARG(uap, ruid), euid = SCARG(uap, euid);
    if (ruid == kUnchanged) ruid = kauth_cred_getuid(cred);
    if (euid == kUnchanged) euid = kauth_cred_geteuid(cred);
    // The saved id follows the effective one whenever the real id changes.
    const uid_t svuid = ruid == kauth_cred_getuid(cred) ? kUnchanged : euid;
    return do_setresuid(l, ruid, euid, svuid, kSetreuidFlags);
}

int sys_setgid(struct lwp* l, const struct sys_setgid_args* uap, register_t*) {
    const gid_t gid = SCARG(uap, gid);
    return do_setresgid(l, gid, gid, gid, kSetuidFlags);
}

int sys_setegid(struct lwp* l, const struct sys_setegid_args* uap, register_t*) {
    return do_setresgid(l, kUnchanged, SCARG(uap, egid), kUnchanged, kSeteuidFlags);
}

int sys_setregid(struct lwp* l, const struct sys_setregid_args* uap, register_t*) {
    kauth_cred_t cred = l->l_cred;
    gid_t rgid = SCARG(uap, rgid), egid = SCARG(uap, egid);
    if (rgid == kUnchanged) rgid = kauth_cred_getgid(cred);
    if (egid == kUnchanged) egid = kauth_cred_getegid(cred);
    const gid_t svgid = rgid == kauth_cred_getgid(cred) ? kUnchanged : egid;
    return do_setresgid(l, rgid, egid, svgid, kSetreuidFlags);
}

int sys_issetugid(struct lwp* l, const void*, register_t* retval) {
    retval[0] = (l->l_proc->p_flag & PK_SUGID) != 0 ? 1 : 0;
    return 0;
}

int sys___getlogin(struct lwp* l, const struct sys___getlogin_args* uap, register_t*) {
    char login[MAXLOGNAME];
    size_t len = SCARG(uap, namelen);
    if (len > sizeof login) len = sizeof login;
    mutex_enter(proc_lock);
    memcpy(login, l->l_proc->p_pgrp->pg_session->s_login, sizeof login);
    mutex_exit(proc_lock);
    return copyout(login, SCARG(uap, namebuf), len);
}

int sys___setlogin(struct lwp* l, const struct sys___setlogin_args* uap, register_t*) {
    struct proc* p = l->l_proc;
    int error = kauth_authorize_process(l->l_cred, KAUTH_PROCESS_SETID, p, nullptr, nullptr, nullptr);
    if (error != 0) return error;
    char newname[MAXLOGNAME + 1];
    error = copyinstr(SCARG(uap, namebuf), newname, sizeof newname, nullptr);
    if (error != 0) return error == ENAMETOOLONG ? EINVAL : error;

    mutex_enter(proc_lock);
    struct session* sp = p->p_pgrp->pg_session;
    if ((sp->s_flags & S_LOGIN_SET) != 0 && p->p_pid != sp->s_sid &&
        strncmp(newname, sp->s_login, sizeof sp->s_login) != 0) {
        log(LOG_WARNING, "%s (pid %d) changing logname from %.*s to %s\n", p->p_comm, static_cast<int>(p->p_pid),
            static_cast<int>(sizeof sp->s_login), sp->s_login, newname);
    }
    sp->s_flags |= S_LOGIN_SET;
    // Bounded: a name of the full 16 characters is kept without its NUL.
    memset(sp->s_login, 0, sizeof sp->s_login);
    memcpy(sp->s_login, newname, strnlen(newname, sizeof sp->s_login));
    mutex_exit(proc_lock);
    return 0;
}

}  // extern "C"
