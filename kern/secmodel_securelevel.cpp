// The securelevel model: one system-wide level that only rises, except by
// init.  At 1 and above it denies what could subvert the running system,
// at 2 and above more.  Its listeners only deny or defer.  The level is
// read without a lock and written only by its sysctl handler.

#include "sys/proc.h"
#include "kern/secmodel_internal.h"
#include "kern/secmodel_vfs_standin.h"
#include "vfs/vfs_secmodel.h"
#include "sys/mount.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timevar.h"

// Turns one integer level into kauth decisions for six scopes. securelevel_modcmd hands
// secmodel_module_cmd a table whose start step registers the callbacks and then creates the sysctl
// nodes, and whose stop step removes the listeners. A callback picks out the request, compares
// securelevel with the threshold for it and answers through deny_if. All three nodes write through
// sysctl_securelevel, and a module start puts the level back to -1. Code elsewhere asks through
// is_securelevel_above, answered by securelevel_eval.
int securelevel = -1;

namespace {

secmodel_t securelevel_sm;
struct sysctllog* securelevel_log;
kauth_listener_t l_system, l_process, l_network, l_machdep, l_device, l_vnode;

intptr_t num(void* w) { return reinterpret_cast<intptr_t>(w); }

// A false condition gives KA_DEFER, not KA_ALLOW, so a low level grants nothing by itself and
// another listener still has to decide.
int deny_if(bool cond) { return cond ? KA_DENY : KA_DEFER; }

// The null test matters while initproc is itself null: a null p would otherwise compare equal to
// it and count as init.
bool is_init(void* p) { return p != nullptr && p == initproc; }

// a0 holds the request, while a1 and a2 change meaning with the action: the mount and its new
// flags for a mount update, the new time and the step for setting the clock.
int system_cb(kauth_cred_t, kauth_action_t action, void*, void* a0, void* a1, void* a2, void*) {
    const intptr_t req = num(a0);
    switch (action) {
        case KAUTH_SYSTEM_ACTION3:
        case KAUTH_SYSTEM_SETIDCORE:
        case KAUTH_SYSTEM_MODULE:
        case KAUTH_SYSTEM_MAP_VA_ZERO:
            return deny_if(securelevel > 0);
        case KAUTH_SYSTEM_ACTION5:
            return deny_if(req == KAUTH_REQ_SYSTEM_REQ4 && securelevel > 0);
        case KAUTH_SYSTEM_MOUNT:
            if (req == KAUTH_REQ_SYSTEM_MOUNT_NEW) return deny_if(securelevel > 1);
            if (req == KAUTH_REQ_SYSTEM_MOUNT_UPDATE && securelevel > 1) {
                // Only the update that makes the mount read-only is left:
                // read-only asked for, and every other flag an update can
                // change kept as the mount has it.  The operation bits and
                // the system's own flags (local, root, quota) change nothing.
                auto* mp = static_cast<struct mount*>(a1);
                const u_long nflags = static_cast<u_long>(num(a2));
                // XOR leaves the bits that differ. If the mount has basic flag X and the request
                // is read-only plus X, at most the read-only bit differs, the mask drops it and
                // the update is deferred; read-only without X leaves X set and is denied.
                const u_long changed = (nflags ^ secmodel_mount_flags(mp)) & MNT_BASIC_FLAGS & ~u_long{MNT_RDONLY};
                return deny_if((nflags & MNT_RDONLY) == 0 || changed != 0);
            }
            return KA_DEFER;
        case KAUTH_SYSTEM_SYSCTL:
            return deny_if((req == KAUTH_REQ_SYSTEM_SYSCTL_ADD || req == KAUTH_REQ_SYSTEM_SYSCTL_DELETE ||
                            req == KAUTH_REQ_SYSTEM_SYSCTL_DESC) &&
                           securelevel > 0);
        case KAUTH_SYSTEM_TIME:
            if (req == KAUTH_REQ_SYSTEM_TIME_RTCOFFSET) return deny_if(securelevel > 0);
            if (req == KAUTH_REQ_SYSTEM_TIME_SYSTEM && securelevel > 1) {
                const auto* ts = static_cast<const struct timespec*>(a1);
                const auto* delta = static_cast<const struct timespec*>(a2);
                if (ts == nullptr || delta == nullptr) return KA_DENY;
                // A negative step sets the clock back. In normalized form a step of -0.5 s is
                // tv_sec -1 with tv_nsec 500000000, so testing the seconds is enough to catch it.
                return deny_if(delta->tv_sec < 0 || time_wraps(ts, delta));
            }
            return KA_DEFER;
        default:
            return KA_DEFER;
    }
}

int process_cb(kauth_cred_t, kauth_action_t action, void*, void* p, void*, void* a2, void*) {
    switch (action) {
        case KAUTH_PROCESS_CORENAME:
            return deny_if(securelevel > 1);
        case KAUTH_PROCESS_PROCFS: {
            const intptr_t req = num(a2);
            // The threshold is 0 here, not 1: a negative level is needed to leave init open to
            // these requests. Other procfs requests are deferred at any level.
            return deny_if((req == KAUTH_REQ_PROCESS_PROCFS_RW || req == KAUTH_REQ_PROCESS_PROCFS_WRITE) &&
                           is_init(p) && securelevel >= 0);
        }
        case KAUTH_PROCESS_PTRACE:
            return deny_if(is_init(p) && securelevel >= 0);
        default:
            return KA_DEFER;
    }
}

int network_cb(kauth_cred_t, kauth_action_t action, void*, void* a0, void*, void*, void*) {
    const intptr_t req = num(a0);
    switch (action) {
        case KAUTH_NETWORK_FIREWALL:
            return deny_if((req == KAUTH_REQ_NETWORK_FIREWALL_FW || req == KAUTH_REQ_NETWORK_FIREWALL_REQ16) &&
                           securelevel > 1);
        case KAUTH_NETWORK_FORWSRCRT:
            return deny_if(securelevel > 0);
        default:
            return KA_DEFER;
    }
}

int machdep_cb(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    switch (action) {
        case KAUTH_MACHDEP_ACTION2:
            return deny_if(securelevel > 1);
        case KAUTH_MACHDEP_ACTION4:
        case KAUTH_MACHDEP_ACTION5:
        case KAUTH_MACHDEP_PCI_MMAP:
            return deny_if(securelevel > 0);
        default:
            return KA_DEFER;
    }
}

// Writing a raw device: kernel memory or a disk with a mounted file
// system from level 1, any disk from level 2.
int rawio_spec(void* a0, void* a1) {
    const intptr_t req = num(a0);
    if (req != KAUTH_REQ_DEVICE_RAWIO_SPEC_WRITE && req != KAUTH_REQ_DEVICE_RAWIO_SPEC_RW) return KA_DEFER;
    auto* vp = static_cast<struct vnode*>(a1);
    if (iskmemvp(vp)) return deny_if(securelevel > 0);
    const int mounted = rawdev_mounted(vp, nullptr);
    // EINVAL needs its own test: without it the last return would treat the vnode like a mounted
    // disk and deny from level 1.
    if (mounted == EINVAL) return KA_DEFER;
    if (mounted == 0) return deny_if(securelevel > 1);
    return deny_if(securelevel > 0);
}

int device_cb(kauth_cred_t, kauth_action_t action, void*, void* a0, void* a1, void*, void*) {
    switch (action) {
        case KAUTH_DEVICE_RAWIO_SPEC:
            return rawio_spec(a0, a1);
        case KAUTH_DEVICE_RAWIO_PASSTHRU:
            // Clears the one tolerated bit and looks at the rest. A request of exactly REQ4 leaves
            // 0 and is deferred; REQ4 together with another bit leaves that bit and is denied from
            // level 1.
            return deny_if((static_cast<u_long>(num(a0)) & ~static_cast<u_long>(KAUTH_REQ_DEVICE_RAWIO_PASSTHRU_REQ4)) !=
                               0 &&
                           securelevel > 0);
        case KAUTH_DEVICE_RND8:
        case KAUTH_DEVICE_ACTION13:
            return deny_if(securelevel > 0);
        default:
            return KA_DEFER;
    }
}

int vnode_cb(kauth_cred_t, kauth_action_t action, void*, void*, void*, void*, void*) {
    // In this scope the action is a set of bits, so it is masked rather than switched on. Both
    // bits must be present: changing flags on a vnode without system flags is deferred.
    const auto bits = static_cast<uint32_t>(action);
    return deny_if((bits & KAUTH_VNODE_CHANGE_FLAGS) != 0 && (bits & KAUTH_VNODE_HAS_SYSFLAGS) != 0 &&
                   securelevel > 0);
}

// The three securelevel nodes: lowering is init's alone.
int sysctl_securelevel(SYSCTLFN_ARGS) {
    int v = securelevel;
    // The lookup runs on a copy of the node that points at v, so a written value lands in v and
    // securelevel keeps its old value until the rule below has passed.
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr || newlen == 0) return error;
    // Raising or repeating the level needs no init. At level 1, another process writing 0 gets
    // EPERM while writing 2 is stored; a missing lwp or initproc counts as not being init.
    if (v < securelevel && (l == nullptr || initproc == nullptr || l->l_proc != initproc)) return EPERM;
    securelevel = v;
    return 0;
}

// Publishes the one variable in three places with the same handler, so the rule on lowering holds
// whichever node is written. If a parent node could not be made, just its child is skipped.
void nodes_setup() {
    constexpr int kCtlKern = 1, kKernSecurelevel = 9;
    struct sysctllog** log = &securelevel_log;
    const struct sysctlnode* qel44 = secmodel_sysctl_node(log, nullptr, "qel44");
    if (qel44 != nullptr)
        (void)sysctl_createv(log, 0, &qel44, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                             "securelevel", "System security level", sysctl_securelevel, 0, &securelevel, sizeof(int),
                             SYSCTL_OP_CREATE);
    const struct sysctlnode* own = secmodel_sysctl_node(log, nullptr, "securelevel");
    secmodel_sysctl_name(log, own, SECMODEL_SECURELEVEL_NAME);
    if (own != nullptr)
        (void)sysctl_createv(log, 0, &own, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                             "securelevel", "System security level", sysctl_securelevel, 0, &securelevel, sizeof(int),
                             SYSCTL_OP_CREATE);
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "securelevel", "System security level", sysctl_securelevel, 0, &securelevel, sizeof(int), kCtlKern,
                         kKernSecurelevel, SYSCTL_PATH_END);
}

}  // namespace

extern const modinfo_t modinfo_securelevel = {MODULE_API_VERSION, MODULE_CLASS_SECMODEL, securelevel_modcmd,
                                              "securelevel", nullptr};

extern "C" {

void secmodel_securelevel_init(void) { securelevel = -1; }

// Must not be repeated without secmodel_securelevel_stop in between: the handles would be
// overwritten and the first listeners could no longer be removed.
void secmodel_securelevel_start(void) {
    l_system = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, system_cb, nullptr);
    l_process = kauth_listen_scope(KAUTH_SCOPE_PROCESS, process_cb, nullptr);
    l_network = kauth_listen_scope(KAUTH_SCOPE_NETWORK, network_cb, nullptr);
    l_machdep = kauth_listen_scope(KAUTH_SCOPE_MACHDEP, machdep_cb, nullptr);
    l_device = kauth_listen_scope(KAUTH_SCOPE_DEVICE, device_cb, nullptr);
    l_vnode = kauth_listen_scope(KAUTH_SCOPE_VNODE, vnode_cb, nullptr);
}

void secmodel_securelevel_stop(void) {
    kauth_listener_t* const listeners[] = {&l_system, &l_process, &l_network, &l_machdep, &l_device, &l_vnode};
    for (kauth_listener_t* l : listeners) {
        kauth_unlisten_scope(*l);
        *l = nullptr;
    }
}

// arg is the level itself, packed in a pointer, and ret must point at a bool. The comparison is
// strict: with securelevel 1, asking for 0 gives true and asking for 1 gives false. An unknown
// question returns ENOENT and leaves ret untouched.
int securelevel_eval(const char* what, void* arg, void* ret) {
    if (!secmodel_name_eq(what, "is-securelevel-above")) return ENOENT;
    *static_cast<bool*>(ret) = static_cast<int>(reinterpret_cast<intptr_t>(arg)) < securelevel;
    return 0;
}

// An error from secmodel_eval reads as false, so a caller cannot tell a low level from a model
// that did not answer.
bool is_securelevel_above(int level) {
    bool above = false;
    if (secmodel_eval(SECMODEL_SECURELEVEL_ID, "is-securelevel-above",
                      reinterpret_cast<void*>(static_cast<intptr_t>(level)), &above) != 0)
        return false;
    return above;
}

// As the superuser model: a failed registration attaches nothing.
int securelevel_modcmd(modcmd_t cmd, void*) {
    static const struct secmodel_module m = {"securelevel_modcmd", &securelevel_sm, SECMODEL_SECURELEVEL_ID,
                                             SECMODEL_SECURELEVEL_NAME, securelevel_eval, [] {
                                                 secmodel_securelevel_start();
                                                 nodes_setup();
                                             },
                                             secmodel_securelevel_stop, &securelevel_log, true};
    // Done before secmodel_module_cmd gets the command, so the listeners begin at -1 even if an
    // earlier load left a higher level.
    if (cmd == MODULE_CMD_INIT) securelevel = -1;
    return secmodel_module_cmd(&m, cmd);
}

}  // extern "C"
