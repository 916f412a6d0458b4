// execve and posix_spawn of sorvik32 programs: their vectors are arrays
// of 32-bit pointers, read one entry at a time by the exec core.

#include "compat/sorvik32/sorvik32_execve.h"

#include <machine/atomic.h>

#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/spawn.h"
#include "sys/systm.h"
#include "sys/uidinfo.h"
#include "sys/vnode.h"

namespace {

constexpr size_t kPathMax = 1024;  // with the NUL

}  // namespace

extern "C" {

int sorvik32_execve_fetch_element(char* const* array, size_t index, char** value) {
    uint32_t entry = 0;
    const uintptr_t at = reinterpret_cast<uintptr_t>(array) + index * sizeof entry;
    const int error = copyin(reinterpret_cast<const void*>(at), &entry, sizeof entry);
    if (error != 0) return error;
    *value = sorvik32_ptr<char*>(entry);
    return 0;
}

int sorvik32_execve(struct lwp* l, const struct sorvik32_execve_args* uap, register_t*) {
    return execve1(l, sorvik32_ptr<const char*>(SCARG32(uap, path)), sorvik32_ptr<char* const*>(SCARG32(uap, argp)),
                   sorvik32_ptr<char* const*>(SCARG32(uap, envp)), sorvik32_execve_fetch_element);
}

int sorvik32_posix_spawn_fa_copyin(sorvik32_uptr_t ufa, struct posix_spawn_file_actions** fap) {
    *fap = nullptr;
    struct sorvik32_posix_spawn_file_actions hdr;
    if (int error = copyin(sorvik32_ptr<const void*>(ufa), &hdr, sizeof hdr); error != 0) return error;
    if (hdr.len == 0) return 0;
    const uint64_t maxfds = static_cast<uint64_t>(curlwp->l_proc->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur);
    const uint64_t limit = maxfds < static_cast<uint64_t>(maxfiles) ? maxfds : static_cast<uint64_t>(maxfiles);
    if (hdr.len > 2 * limit) return EINVAL;
    const u_int n = hdr.len;
    const size_t ubytes = n * sizeof(struct sorvik32_posix_spawn_file_actions_entry);
    auto* fa = static_cast<struct posix_spawn_file_actions*>(
        kmem_alloc(sizeof(struct posix_spawn_file_actions), KM_SLEEPOK));
    fa->size = n;
    fa->len = n;
    fa->fae = static_cast<struct posix_spawn_file_actions_entry*>(
        kmem_zalloc(n * sizeof(struct posix_spawn_file_actions_entry), KM_SLEEPOK));
    auto* ue = static_cast<struct sorvik32_posix_spawn_file_actions_entry*>(kmem_alloc(ubytes, KM_SLEEPOK));
    char* pbuf = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    int error = copyin(sorvik32_ptr<const void*>(hdr.fae), ue, ubytes);
    u_int i = 0;
    for (; error == 0 && i < n; i++) {
        struct posix_spawn_file_actions_entry* e = &fa->fae[i];
        e->fae_action = ue[i].fae_action;
        e->fae_fildes = ue[i].fae_fildes;
        if (e->fae_action == POSIX_SPAWN_FA_DUP2) e->fae_newfildes = static_cast<int>(ue[i].fae_arg);
        if (e->fae_action != POSIX_SPAWN_FA_OPEN) continue;
        size_t len = 0;
        error = copyinstr(sorvik32_ptr<const void*>(ue[i].fae_arg), pbuf, kPathMax, &len);
        if (error != 0) break;
        e->fae_path = static_cast<char*>(kmem_alloc(len, KM_SLEEPOK));
        memcpy(e->fae_path, pbuf, len);
        e->fae_oflag = ue[i].fae_oflag;
        e->fae_mode = ue[i].fae_mode;
    }
    pool_cache_put(pnbuf_cache, pbuf);
    kmem_free(ue, ubytes);
    if (error != 0) {
        posix_spawn_fa_free(fa, i);
        return error;
    }
    *fap = fa;
    return 0;
}

// Errors are the call's result value; the call itself succeeds.
int sorvik32_posix_spawn(struct lwp* l, const struct sorvik32_posix_spawn_args* uap, register_t* retval) {
    retval[1] = 0;
    int error = check_posix_spawn(l);
    if (error != 0) {
        retval[0] = error;
        return 0;
    }
    const uid_t uid = kauth_cred_getuid(l->l_cred);
    struct posix_spawn_file_actions* fa = nullptr;
    struct posix_spawnattr* sa = nullptr;
    bool child_ok = false;
    pid_t_k pid = 0;

    if (SCARG32(uap, file_actions) != 0) error = sorvik32_posix_spawn_fa_copyin(SCARG32(uap, file_actions), &fa);
    if (error == 0 && SCARG32(uap, attrp) != 0) {
        sa = static_cast<struct posix_spawnattr*>(kmem_alloc(sizeof *sa, KM_SLEEPOK));
        error = copyin(sorvik32_ptr<const void*>(SCARG32(uap, attrp)), sa, sizeof *sa);
    }
    if (error == 0)
        error = do_posix_spawn(l, &pid, &child_ok, sorvik32_ptr<const char*>(SCARG32(uap, path)), fa, sa,
                               sorvik32_ptr<char* const*>(SCARG32(uap, argv)),
                               sorvik32_ptr<char* const*>(SCARG32(uap, envp)), sorvik32_execve_fetch_element);
    if (!child_ok) {
        (void)chgproccnt(uid, -1);
        atomic_dec_uint(&nprocs);
        if (sa != nullptr) kmem_free(sa, sizeof *sa);
        if (fa != nullptr) posix_spawn_fa_free(fa, fa->len);
    }
    if (error == 0 && SCARG32(uap, pid) != 0) error = copyout(&pid, sorvik32_ptr<void*>(SCARG32(uap, pid)), sizeof pid);
    retval[0] = error;
    return 0;
}

}  // extern "C"
