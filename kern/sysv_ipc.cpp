// What the System V facilities share: the access check and the listener
// that grants the ordinary permission-bit access, the kern.ipc subtree and
// the export of every facility's table through kern.ipc.sysvipc_info.

#include "sys/ipc.h"

#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/sysctl.h"

kauth_listener_t sysvipc_listener;

namespace {

bool sysvipc_sysctl_made;

// The access bits an IPC_READ/IPC_WRITE request needs in the class the
// caller falls in: owner, then group, then other.
uint32_t wanted_bits(kauth_cred_t cred, const struct ipc_perm* perm, int mode) {
    const uid_t euid = kauth_cred_geteuid(cred);
    const gid_t egid = kauth_cred_getegid(cred);
    int shift = 6;
    if (euid == perm->uid || euid == perm->cuid) {
        shift = 0;
    } else {
        int member = 0;
        if (egid == perm->gid || egid == perm->cgid) member = 1;
        if (!member) (void)kauth_cred_ismember_gid(cred, perm->gid, &member);
        if (!member) (void)kauth_cred_ismember_gid(cred, perm->cgid, &member);
        if (member) shift = 3;
    }
    uint32_t want = 0;
    if (mode & IPC_READ) want |= 0400u >> shift;
    if (mode & IPC_WRITE) want |= 0200u >> shift;
    return want;
}

using export_fn = size_t (*)(void*, size_t, size_t*);

struct export_entry {
    int name;
    size_t header;
    export_fn fn;
};
constexpr export_entry exports[] = {
    {KERN_SYSVIPC_MSG_INFO, SYSVIPC_MSG_HDRSIZE, sysvipc_export_msg},
    {KERN_SYSVIPC_SEM_INFO, SYSVIPC_SEM_HDRSIZE, sysvipc_export_sem},
    {KERN_SYSVIPC_SHM_INFO, SYSVIPC_SHM_HDRSIZE, sysvipc_export_shm},
};

}  // namespace

extern "C" {

int sysvipc_listener_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1,
                        void* arg2, void* arg3) {
    if (action != KAUTH_SYSTEM_SYSVIPC ||
        reinterpret_cast<intptr_t>(arg0) != KAUTH_REQ_SYSTEM_SYSVIPC_BYPASS || cred == nullptr ||
        cred == KAUTH_CRED_NONE || cred == KAUTH_CRED_INTERNAL || arg1 == nullptr)
        return KAUTH_RESULT_DEFER;
    const struct ipc_perm* perm = static_cast<const struct ipc_perm*>(arg1);
    const int mode = static_cast<int>(reinterpret_cast<intptr_t>(arg2));
    if (mode & IPC_ADMIN) {
        const uid_t euid = kauth_cred_geteuid(cred);
        return euid == perm->uid || euid == perm->cuid ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
    }
    const uint32_t want = wanted_bits(cred, perm, mode);
    // Bits the class lacks are left to the other models (the superuser's).
    return (perm->mode & want) == want ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

int ipcperm(kauth_cred_t cred, struct ipc_perm* perm, int mode) {
    // A facility set up before the system scope existed could not
    // register the listener then; without it owners would be refused.
    if (sysvipc_listener == nullptr) sysvipcinit();
    const int error = kauth_authorize_system(cred, KAUTH_SYSTEM_SYSVIPC, KAUTH_REQ_SYSTEM_SYSVIPC_BYPASS, perm,
                                             reinterpret_cast<void*>(static_cast<intptr_t>(mode)), nullptr);
    if (error == 0) return 0;
    return (mode & IPC_ADMIN) ? error : EACCES;
}

void sysvipcinit(void) {
    if (sysvipc_listener == nullptr)
        sysvipc_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, sysvipc_listener_cb, nullptr);
}

int sysctl_ipc_setup(struct sysctllog** clog) {
    if (sysvipc_sysctl_made) return 0;
    // kern.ipc may exist already (the kern set-up makes it for its
    // feature flags); creating it again with the same name is no error.
    int error = sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ipc",
                               "SysV IPC options", nullptr, 0, nullptr, 0, 1, KERN_SYSVIPC, SYSCTL_PATH_END);
    if (error != 0) return error;
    error = sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_STRUCT,
                           "sysvipc_info", "System V style IPC information", sysctl_kern_sysvipc, 0, nullptr, 0,
                           1, KERN_SYSVIPC, KERN_SYSVIPC_INFO, SYSCTL_PATH_END);
    if (error != 0) return error;
    sysvipc_sysctl_made = true;
    return 0;
}

void sysctl_ipc_tunables(const struct sysctl_ipc_tunable* t, size_t n) {
    for (size_t i = 0; i < n; i++)
        (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, t[i].type,
                             t[i].name, t[i].desc, t[i].func, 0, t[i].data, 0, 1 /* kern */, KERN_SYSVIPC,
                             SYSCTL_OP_CREATE, SYSCTL_PATH_END);
}

int sysctl_kern_sysvipc(SYSCTLFN_ARGS) {
    const int old = sysctl_kern_sysvipc50(SYSCTLFN_CALL(rnode));
    if (old != -4) return old;
    if (namelen != 1 || oldlenp == nullptr) return EINVAL;
    const export_entry* e = nullptr;
    for (const export_entry& x : exports)
        if (x.name == name[0]) e = &x;
    if (e == nullptr) return EINVAL;

    size_t needed = 0;
    if (oldp == nullptr) {
        (void)e->fn(nullptr, 0, &needed);
        *oldlenp = needed;
        return 0;
    }
    if (*oldlenp < e->header) {
        *oldlenp = 0;
        return ENOMEM;
    }
    // The room asked for is the user's; the allocation is bounded by what
    // the table needs now.  A resize between the two looks is caught by
    // the fill itself: it reports the size under the facility's lock.
    (void)e->fn(nullptr, 0, &needed);
    size_t len = *oldlenp < needed ? *oldlenp : needed;
    if (len < e->header) len = e->header;
    void* buf = kmem_zalloc(len, KM_NONBLOCK);
    if (buf == nullptr) return ENOMEM;
    const size_t filled = e->fn(buf, len, &needed);
    int error = filled < needed ? ENOMEM : 0;
    *oldlenp = filled;
    const int cerror = sysctl_copyout(l, buf, oldp, filled);
    if (cerror != 0) error = cerror;
    kmem_free(buf, len);
    return error;
}

}  // extern "C"
