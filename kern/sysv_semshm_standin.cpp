// Stand-ins for the System V common part (sys/ipc.h) that semaphores and
// shared memory call.  Each is weak, so the real one replaces it.

#include "sys/errno.h"
#include "sys/ipc.h"
#include "sys/kauth.h"
#include "sys/sysctl.h"

extern "C" {

// stand-in: System V IPC common part
__attribute__((weak)) int ipcperm(kauth_cred_t cred, struct ipc_perm* perm, int mode) {
    const uid_t euid = kauth_cred_geteuid(cred);
    const gid_t egid = kauth_cred_getegid(cred);
    bool ok;
    if ((mode & IPC_ADMIN) != 0) {
        ok = euid == perm->uid || euid == perm->cuid;
    } else {
        int want = ((mode & IPC_READ) != 0 ? 0400 : 0) | ((mode & IPC_WRITE) != 0 ? 0200 : 0);
        if (euid != perm->uid && euid != perm->cuid) want >>= (egid == perm->gid || egid == perm->cgid) ? 3 : 6;
        ok = (perm->mode & static_cast<mode_t>(want)) == static_cast<mode_t>(want);
    }
    if (ok) return 0;
    const int error = kauth_authorize_system(cred, KAUTH_SYSTEM_SYSVIPC, KAUTH_REQ_SYSTEM_SYSVIPC_BYPASS, perm,
                                             reinterpret_cast<void*>(static_cast<intptr_t>(mode)), nullptr);
    if (error == 0) return 0;
    return (mode & IPC_ADMIN) != 0 ? error : EACCES;
}

__attribute__((weak)) void sysvipcinit(void) {}

__attribute__((weak)) int sysctl_ipc_setup(struct sysctllog** clog) {
    const int error = sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ipc",
                                     "SysV IPC options", nullptr, 0, nullptr, 0, 1, KERN_SYSVIPC, SYSCTL_PATH_END);
    return error == EEXIST ? 0 : error;
}

}  // extern "C"
