// The extensions model: three switches, all off at start.  usermount lets
// users mount on directories they own, user_set_cpu_affinity lets them
// set the affinity of their own processes, and the curtain hides other
// users' processes and sockets from everyone but root.  The switches are
// read without a lock and written only by their sysctl handlers; from
// securelevel 1 on they may only move towards the safer setting.

#include "kern/secmodel_internal.h"
#include "kern/secmodel_vfs_standin.h"
#include "vfs/vfs_secmodel.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Answers authorization requests through three kauth listeners, each of which consults one or more
// of these switches. mount_cb and the affinity case can only allow or defer, whereas the curtain
// can only deny or defer, so this model widens rights in one place and narrows them in another.
// extensions_modcmd hands its attach and detach hooks to secmodel_module_cmd; attach installs the
// listeners and then the sysctl nodes, whose handlers change the switches. The curtain also
// depends on the superuser model, which it asks whether a credential is root.
int dovfsusermount;
int curtain;
int user_set_cpu_affinity;

namespace {

secmodel_t extensions_sm;
// Collects the nodes made by nodes_setup, so that secmodel_module_cmd can tear them down on
// unload.
struct sysctllog* extensions_log;
kauth_listener_t l_system, l_process, l_network;

// The listeners receive request codes and flags as pointer-sized arguments; this turns them back
// into integers.
intptr_t num(void* w) { return reinterpret_cast<intptr_t>(w); }

// The curtain between cred and an object owned by ocred: hidden from
// non-root when they share no user id.  A failing root query defers.
int curtained(kauth_cred_t cred, kauth_cred_t ocred) {
    // Tested before the user id match, so a missing credential is hidden from and never compared.
    if (cred == nullptr) return KA_DENY;
    if (kauth_cred_uidmatch(cred, ocred)) return KA_DEFER;
    bool root = false;
    if (secmodel_eval(SECMODEL_SUSER_ID, "is-root", cred, &root) != 0) return KA_DEFER;
    // Root gets KA_DEFER, not KA_ALLOW: the curtain lifts for root, but the decision stays with
    // the other listeners.
    return root ? KA_DEFER : KA_DENY;
}

// A missing credential or mount counts as not owned. The owner is compared with the effective user
// id, not the real one.
bool owns_mount(kauth_cred_t cred, struct mount* mp) {
    return cred != nullptr && mp != nullptr && secmodel_mount_owner(mp) == kauth_cred_geteuid(cred);
}

int mount_cb(kauth_cred_t cred, intptr_t req, void* a1, void* a2) {
    // With the switch off every request is deferred, and no path below denies, so the model can
    // only add permission to mount.
    if (!dovfsusermount || cred == nullptr) return KA_DEFER;
    const u_long flags = static_cast<u_long>(num(a2));
    switch (req) {
        // Here a1 is the vnode of the directory to be covered, while the other two requests pass a
        // mount. Two conditions must hold: the caller owns the directory, and the policy accepts
        // the flags against the mount the directory lies on.
        case KAUTH_REQ_SYSTEM_MOUNT_NEW: {
            auto* vp = static_cast<struct vnode*>(a1);
            uid_t owner;
            // owner is set only when the call succeeds, so it must not be read before this test
            // has passed.
            if (vp == nullptr || secmodel_vnode_owner(vp, cred, &owner) != 0) return KA_DEFER;
            if (owner != kauth_cred_geteuid(cred)) return KA_DEFER;
            return usermount_common_policy(secmodel_vnode_mount(vp), flags) == 0 ? KA_ALLOW : KA_DEFER;
        }
        // Ownership alone decides an unmount; there are no new flags to check, unlike an update.
        case KAUTH_REQ_SYSTEM_MOUNT_UNMOUNT:
            return owns_mount(cred, static_cast<struct mount*>(a1)) ? KA_ALLOW : KA_DEFER;
        case KAUTH_REQ_SYSTEM_MOUNT_UPDATE: {
            auto* mp = static_cast<struct mount*>(a1);
            return owns_mount(cred, mp) && usermount_common_policy(mp, flags) == 0 ? KA_ALLOW : KA_DEFER;
        }
        default:
            return KA_DEFER;
    }
}

int system_cb(kauth_cred_t cred, kauth_action_t action, void*, void* a0, void* a1, void* a2, void*) {
    return action == KAUTH_SYSTEM_MOUNT ? mount_cb(cred, num(a0), a1, a2) : KA_DEFER;
}

int process_cb(kauth_cred_t cred, kauth_action_t action, void*, void* a0, void* a1, void*, void*) {
    auto* p = static_cast<struct proc*>(a0);
    switch (action) {
        case KAUTH_PROCESS_CANSEE: {
            const intptr_t req = num(a1);
            // A process without a credential is deferred and so not hidden by this model;
            // network_cb instead denies when a socket has none.
            if (!curtain || p == nullptr || p->p_cred == nullptr) return KA_DEFER;
            // The curtain covers just these three kinds of request; others, even for another
            // user's process, are left to the remaining listeners.
            if (req != KAUTH_REQ_PROCESS_CANSEE_ARGS && req != KAUTH_REQ_PROCESS_CANSEE_ENTRY &&
                req != KAUTH_REQ_PROCESS_CANSEE_OPENFILES)
                return KA_DEFER;
            return curtained(cred, p->p_cred);
        }
        case KAUTH_PROCESS_SCHED_SETAFFINITY:
            if (!user_set_cpu_affinity || cred == nullptr || p == nullptr || p->p_cred == nullptr) return KA_DEFER;
            // Needs a shared user id; a mismatch is deferred rather than denied, so another model,
            // such as the superuser's, can still allow it.
            return kauth_cred_uidmatch(cred, p->p_cred) ? KA_ALLOW : KA_DEFER;
        default:
            return KA_DEFER;
    }
}

int network_cb(kauth_cred_t cred, kauth_action_t action, void*, void* a0, void* a1, void*, void*) {
    // The curtain flag is tested first, so with it off the arguments are not interpreted at all.
    if (!curtain || action != KAUTH_NETWORK_SOCKET || num(a0) != KAUTH_REQ_NETWORK_SOCKET_CANSEE) return KA_DEFER;
    auto* so = static_cast<struct socket*>(a1);
    if (so == nullptr) return KA_DENY;
    kauth_cred_t socred = secmodel_socket_cred(so);
    if (socred == nullptr) return KA_DENY;
    return curtained(cred, socred);
}

// usermount and user_set_cpu_affinity: not turned on above securelevel 0.
int sysctl_switch(SYSCTLFN_ARGS) {
    int* var = static_cast<int*>(rnode->sysctl_data);
    // The lookup works on the copy v, so a refused or failed write never reaches the live switch.
    int v = *var;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    // A plain read, an empty write or an unchanged value ends here, before the securelevel check;
    // writing 1 over 1 therefore succeeds at any level.
    if (error != 0 || newp == nullptr || newlen == 0 || v == *var) return error;
    // Any nonzero value is refused, including a change from 1 to 2, while a change to 0 goes
    // through.
    if (v != 0 && is_securelevel_above(0)) return EPERM;
    *var = v;
    return 0;
}

// The curtain: not lifted above securelevel 0.
int sysctl_curtain(SYSCTLFN_ARGS) {
    int v = curtain;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &v;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr || newlen == 0 || v == curtain) return error;
    // The reverse of sysctl_switch: at securelevel 1 a change from 1 to 0 gives EPERM, but 0 to 1
    // is accepted, since raising the curtain is the stricter setting.
    if (v == 0 && is_securelevel_above(0)) return EPERM;
    curtain = v;
    return 0;
}

constexpr const char* kUsermountDesc = "Whether unprivileged users may mount filesystems";
constexpr const char* kCurtainDesc = "Curtain information about objects to users not owning them.";
constexpr const char* kAffinityDesc = "Whether unprivileged users may control CPU affinity.";

void rw_int(struct sysctllog** log, const struct sysctlnode* parent, const char* name, const char* desc,
            sysctlfn fn, int* var) {
    // Lets nodes_setup pass the result of secmodel_sysctl_node straight in; when that node could
    // not be made, the leaf is simply left out.
    if (parent == nullptr) return;
    (void)sysctl_createv(log, 0, &parent, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT, name,
                         desc, fn, 0, var, sizeof(int), SYSCTL_OP_CREATE);
}

// The same variable appears under several names: curtain has three nodes and dovfsusermount two.
// All nodes of one variable share one handler, so the securelevel rule holds whichever name is
// written; a new alias must use it too. The "generic" node is created before the usermount leaf
// that hangs below it.
void nodes_setup() {
    constexpr int kCtlVfs = 3, kVfsGeneric = 0, kVfsUsermount = 3, kCtlSecurity = 13;
    struct sysctllog** log = &extensions_log;
    rw_int(log, secmodel_sysctl_node(log, nullptr, "qel44"), "curtain", kCurtainDesc, sysctl_curtain, &curtain);
    const struct sysctlnode* own = secmodel_sysctl_node(log, nullptr, "extensions");
    secmodel_sysctl_name(log, own, SECMODEL_EXTENSIONS_NAME);
    rw_int(log, own, "usermount", kUsermountDesc, sysctl_switch, &dovfsusermount);
    rw_int(log, own, "curtain", kCurtainDesc, sysctl_curtain, &curtain);
    rw_int(log, own, "user_set_cpu_affinity", kAffinityDesc, sysctl_switch, &user_set_cpu_affinity);
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "generic",
                         "Non-specific vfs related information", nullptr, 0, nullptr, 0, kCtlVfs, kVfsGeneric,
                         SYSCTL_PATH_END);
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "usermount", kUsermountDesc, sysctl_switch, 0, &dovfsusermount, sizeof(int), kCtlVfs,
                         kVfsGeneric, kVfsUsermount, SYSCTL_PATH_END);
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT, "curtain",
                         kCurtainDesc, sysctl_curtain, 0, &curtain, sizeof(int), kCtlSecurity, SYSCTL_OP_CREATE);
}

}  // namespace

extern const modinfo_t modinfo_extensions = {MODULE_API_VERSION, MODULE_CLASS_SECMODEL, extensions_modcmd,
                                             "extensions", nullptr};

extern "C" {

// As the superuser model: a failed registration attaches nothing.
int extensions_modcmd(modcmd_t cmd, void*) {
    // Static, with hooks that capture nothing, so they convert to plain function pointers. The
    // null evaluator means a secmodel_eval query to this model returns ENOENT. The final true
    // refuses automatic unloading with EPERM; an unload and reload would reset the curtain to 0.
    static const struct secmodel_module m = {
        "extensions_modcmd", &extensions_sm, SECMODEL_EXTENSIONS_ID, SECMODEL_EXTENSIONS_NAME, nullptr,
        [] {
            // Cleared before the listeners are installed, so the first request after a reload does
            // not see an old setting.
            curtain = 0;
            user_set_cpu_affinity = 0;
            l_system = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, system_cb, nullptr);
            l_process = kauth_listen_scope(KAUTH_SCOPE_PROCESS, process_cb, nullptr);
            l_network = kauth_listen_scope(KAUTH_SCOPE_NETWORK, network_cb, nullptr);
            // Comes last, so a switch can be changed only once the listeners that obey it are in
            // place.
            nodes_setup();
        },
        [] {
            // Holds the addresses of the handles so that the loop can clear each one after its
            // listener is removed.
            kauth_listener_t* const listeners[] = {&l_system, &l_process, &l_network};
            for (kauth_listener_t* l : listeners) {
                kauth_unlisten_scope(*l);
                *l = nullptr;
            }
        },
        &extensions_log, true};
    return secmodel_module_cmd(&m, cmd);
}

}  // extern "C"
