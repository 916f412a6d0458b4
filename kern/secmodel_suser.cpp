// The superuser model: every privileged action is granted to an effective
// user id of 0, within the limits below; everyone else is deferred to the
// other listeners.  The callbacks take no locks and read only the
// credential.

#include "kern/secmodel_internal.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Grants privileged actions when secmodel_cred_is_root accepts the credential and defers
// otherwise; none of the callbacks denies. For the system, process and network scopes the answer
// comes from grant, which looks up the action and its request word in a table of ranges; the other
// scopes decide inside their callbacks. suser_modcmd describes the model to secmodel_module_cmd: a
// start step that registers the listeners and then creates the sysctl node, a stop step that
// removes the listeners, and suser_eval for questions from other code.
secmodel_t suser_sm;
struct sysctllog* suser_log;

kauth_listener_t l_generic, l_system, l_process, l_network, l_machdep, l_device, l_vnode;

// The requests granted for an action that is not granted whatever the
// request.
struct req_range {
    // Both lo and hi belong to the range. An action may have several rows, and a request is
    // granted if it falls in one of them.
    int action;
    intptr_t lo, hi;
};

// The ranges rest on the numeric order of the request constants: a constant added between the two
// ends of a row is granted with it. The two mount rows leave a request numbered between UPDATE and
// UMAP deferred.
constexpr req_range system_reqs[] = {
    {KAUTH_SYSTEM_CPU, KAUTH_REQ_SYSTEM_CPU_SETSTATE, KAUTH_REQ_SYSTEM_CPU_SETSTATE},
    {KAUTH_SYSTEM_ACTION5, KAUTH_REQ_SYSTEM_REQ4, KAUTH_REQ_SYSTEM_REQ4},
    {KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_GET, KAUTH_REQ_SYSTEM_MOUNT_UPDATE},
    {KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_UMAP, KAUTH_REQ_SYSTEM_MOUNT_DEVICE},
    {KAUTH_SYSTEM_PSET, KAUTH_REQ_SYSTEM_PSET_ASSIGN, KAUTH_REQ_SYSTEM_PSET_DESTROY},
    {KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_ADD, KAUTH_REQ_SYSTEM_SYSCTL_PRVT},
    {KAUTH_SYSTEM_TIME, KAUTH_REQ_SYSTEM_TIME_ADJTIME, KAUTH_REQ_SYSTEM_TIME_TIMECOUNTERS},
    {KAUTH_SYSTEM_FS_QUOTA, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ23, KAUTH_REQ_SYSTEM_FS_QUOTA_REQ26},
    {KAUTH_SYSTEM_SYSVIPC, KAUTH_REQ_SYSTEM_SYSVIPC_BYPASS, KAUTH_REQ_SYSTEM_SYSVIPC_MSGQ_OVERSIZE},
    {KAUTH_SYSTEM_ACTION21, KAUTH_REQ_SYSTEM_ACTION21_REQ31, KAUTH_REQ_SYSTEM_ACTION21_REQ32},
    {KAUTH_SYSTEM_LFS, KAUTH_REQ_SYSTEM_LFS_MARKV, KAUTH_REQ_SYSTEM_LFS_FCNTL},
};

constexpr req_range process_reqs[] = {
    {KAUTH_PROCESS_CANSEE, KAUTH_REQ_PROCESS_CANSEE_ARGS, KAUTH_REQ_PROCESS_CANSEE_OPENFILES},
    {KAUTH_PROCESS_RLIMIT, KAUTH_REQ_PROCESS_RLIMIT_GET, KAUTH_REQ_PROCESS_RLIMIT_BYPASS},
};

// A row whose ends are the same constant grants that single request; an action with separate
// requests, such as KAUTH_NETWORK_ACTION16, takes one row for each.
constexpr req_range network_reqs[] = {
    {KAUTH_NETWORK_ACTION1, KAUTH_REQ_NETWORK_ACTION1_FIRST, KAUTH_REQ_NETWORK_ACTION1_LAST},
    {KAUTH_NETWORK_BIND, KAUTH_REQ_NETWORK_BIND_PORT, KAUTH_REQ_NETWORK_BIND_PRIVPORT},
    {KAUTH_NETWORK_FIREWALL, KAUTH_REQ_NETWORK_FIREWALL_FW, KAUTH_REQ_NETWORK_FIREWALL_REQ16},
    {KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_REQ17, KAUTH_REQ_NETWORK_INTERFACE_SETPRIV},
    {KAUTH_NETWORK_INTERFACE, KAUTH_REQ_NETWORK_INTERFACE_REQ42, KAUTH_REQ_NETWORK_INTERFACE_REQ42},
    {KAUTH_NETWORK_NFS, KAUTH_REQ_NETWORK_NFS_EXPORT, KAUTH_REQ_NETWORK_NFS_SVC},
    {KAUTH_NETWORK_SOCKET, KAUTH_REQ_NETWORK_SOCKET_OPEN, KAUTH_REQ_NETWORK_SOCKET_SETPRIV},
    {KAUTH_NETWORK_INTERFACE_PPP, KAUTH_REQ_NETWORK_INTERFACE_PPP_ADD, KAUTH_REQ_NETWORK_INTERFACE_PPP_ADD},
    {KAUTH_NETWORK_INTERFACE_SLIP, KAUTH_REQ_NETWORK_INTERFACE_SLIP_ADD, KAUTH_REQ_NETWORK_INTERFACE_SLIP_ADD},
    {KAUTH_NETWORK_INTERFACE_STRIP, KAUTH_REQ_NETWORK_INTERFACE_STRIP_ADD, KAUTH_REQ_NETWORK_INTERFACE_STRIP_ADD},
    {KAUTH_NETWORK_INTERFACE_TUN, KAUTH_REQ_NETWORK_INTERFACE_TUN_ADD, KAUTH_REQ_NETWORK_INTERFACE_TUN_ADD},
    {KAUTH_NETWORK_INTERFACE_BRIDGE, KAUTH_REQ_NETWORK_INTERFACE_BRIDGE_GETPRIV,
     KAUTH_REQ_NETWORK_INTERFACE_BRIDGE_SETPRIV},
    {KAUTH_NETWORK_ACTION14, KAUTH_REQ_NETWORK_ACTION14_REQ35, KAUTH_REQ_NETWORK_ACTION14_REQ35},
    {KAUTH_NETWORK_ACTION15, KAUTH_REQ_NETWORK_ACTION15_REQ37, KAUTH_REQ_NETWORK_ACTION15_REQ37},
    {KAUTH_NETWORK_ACTION16, KAUTH_REQ_NETWORK_ACTION16_REQ32, KAUTH_REQ_NETWORK_ACTION16_REQ32},
    {KAUTH_NETWORK_ACTION16, KAUTH_REQ_NETWORK_ACTION16_REQ36, KAUTH_REQ_NETWORK_ACTION16_REQ36},
    {KAUTH_NETWORK_ACTION17, KAUTH_REQ_NETWORK_ACTION17_FIRST, KAUTH_REQ_NETWORK_ACTION17_LAST},
};

// An action in 1..last is granted for any request unless the table lists
// it, and then only for the listed requests.
template <size_t N>
int grant(const req_range (&table)[N], int last, int action, void* reqword) {
    // An action number outside the scope is deferred here; without this test it would go through
    // the table as unlisted and be allowed.
    if (action < 1 || action > last) return KA_DEFER;
    const intptr_t req = reinterpret_cast<intptr_t>(reqword);
    bool listed = false;
    for (const req_range& r : table) {
        if (r.action != action) continue;
        listed = true;
        // A miss goes on to the next row instead of giving up, since a later row may list the same
        // action.
        if (req >= r.lo && req <= r.hi) return KA_ALLOW;
    }
    // For KAUTH_SYSTEM_MOUNT with a request in neither mount row, listed is true and the answer is
    // KA_DEFER; an action in range with no row gets KA_ALLOW whatever its request.
    return listed ? KA_DEFER : KA_ALLOW;
}

int generic_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    if (!secmodel_cred_is_root(cred)) return KA_DEFER;
    // Of this scope, the plain question whether the caller is root is the one thing granted.
    return action == KAUTH_GENERIC_ISROOT ? KA_ALLOW : KA_DEFER;
}

int system_cb(kauth_cred_t cred, kauth_action_t action, void*, void* a0, void*, void*, void*) {
    if (!secmodel_cred_is_root(cred)) return KA_DEFER;
    return grant(system_reqs, KAUTH_SYSTEM_LAST, action, a0);
}

// The request word is a1 in this scope, whereas the system and network callbacks take theirs from
// a0.
int process_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void* a1, void*, void*) {
    if (!secmodel_cred_is_root(cred)) return KA_DEFER;
    return grant(process_reqs, KAUTH_PROCESS_LAST, action, a1);
}

int network_cb(kauth_cred_t cred, kauth_action_t action, void*, void* a0, void*, void*, void*) {
    if (!secmodel_cred_is_root(cred)) return KA_DEFER;
    return grant(network_reqs, KAUTH_NETWORK_LAST, action, a0);
}

int machdep_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    if (!secmodel_cred_is_root(cred)) return KA_DEFER;
    // The request is not examined here, so a new action needs no table entry, but
    // KAUTH_MACHDEP_LAST has to cover it.
    return action >= 1 && action <= KAUTH_MACHDEP_LAST ? KA_ALLOW : KA_DEFER;
}

// Raw device access (4, 5) is left to the device listeners and the
// securelevel model.
int device_cb(kauth_cred_t cred, kauth_action_t action, void*, void* a0, void*, void*, void*) {
    if (!secmodel_cred_is_root(cred)) return KA_DEFER;
    switch (action) {
        case KAUTH_DEVICE_RAWIO_SPEC:
        case KAUTH_DEVICE_RAWIO_PASSTHRU:
            return KA_DEFER;
        case KAUTH_DEVICE_ACTION11:
        case KAUTH_DEVICE_ACTION12: {
            const intptr_t v = reinterpret_cast<intptr_t>(a0);
            // a0 is compared as a number, not followed as a pointer; a value other than 4 or 5 is
            // left to other listeners.
            return v == 4 || v == 5 ? KA_ALLOW : KA_DEFER;
        }
        default:
            return action >= 1 && action <= KAUTH_DEVICE_LAST ? KA_ALLOW : KA_DEFER;
    }
}

// Root may not execute what has no execute bit at all.
int vnode_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    if (!secmodel_cred_is_root(cred)) return KA_DEFER;
    const auto bits = static_cast<uint32_t>(action);
    // This comes before the blanket grant, and an unmet execute request defers the whole mask:
    // asking for read and execute together without KAUTH_VNODE_IS_EXEC grants neither.
    if ((bits & KAUTH_VNODE_EXECUTE) != 0 && (bits & KAUTH_VNODE_IS_EXEC) == 0) return KA_DEFER;
    return KA_ALLOW;
}

void nodes_setup() {
    secmodel_sysctl_name(&suser_log, secmodel_sysctl_node(&suser_log, nullptr, "suser"), SECMODEL_SUSER_NAME);
}

}  // namespace

extern const modinfo_t modinfo_suser = {MODULE_API_VERSION, MODULE_CLASS_SECMODEL, suser_modcmd, "suser", nullptr};

extern "C" {

void secmodel_suser_init(void) {}

// Pairs with secmodel_suser_stop. A second start without a stop would overwrite the handles, and
// the first listeners could no longer be removed.
void secmodel_suser_start(void) {
    l_generic = kauth_listen_scope(KAUTH_SCOPE_GENERIC, generic_cb, nullptr);
    l_system = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, system_cb, nullptr);
    l_process = kauth_listen_scope(KAUTH_SCOPE_PROCESS, process_cb, nullptr);
    l_network = kauth_listen_scope(KAUTH_SCOPE_NETWORK, network_cb, nullptr);
    l_machdep = kauth_listen_scope(KAUTH_SCOPE_MACHDEP, machdep_cb, nullptr);
    l_device = kauth_listen_scope(KAUTH_SCOPE_DEVICE, device_cb, nullptr);
    l_vnode = kauth_listen_scope(KAUTH_SCOPE_VNODE, vnode_cb, nullptr);
}

void secmodel_suser_stop(void) {
    // Holds the addresses of the handles, so that the loop can clear each handle as well as
    // unregister it.
    kauth_listener_t* const listeners[] = {&l_generic, &l_system,  &l_process, &l_network,
                                           &l_machdep, &l_device, &l_vnode};
    for (kauth_listener_t* l : listeners) {
        kauth_unlisten_scope(*l);
        *l = nullptr;
    }
}

// arg must be a credential and ret must point at a bool. The answer uses the same test as the
// callbacks, so the two agree; another question returns ENOENT and leaves ret untouched.
int suser_eval(const char* what, void* arg, void* ret) {
    if (!secmodel_name_eq(what, "is-root")) return ENOENT;
    *static_cast<bool*>(ret) = secmodel_cred_is_root(static_cast<kauth_cred_t>(arg));
    return 0;
}

// A registration that fails attaches nothing: listeners of a model the
// registry does not count would answer under the no-model rule, where
// every request they defer is allowed.
int suser_modcmd(modcmd_t cmd, void*) {
    static const struct secmodel_module m = {"suser_modcmd", &suser_sm, SECMODEL_SUSER_ID, SECMODEL_SUSER_NAME,
                                             suser_eval, [] {
                                                 secmodel_suser_start();
                                                 nodes_setup();
                                             },
                                             secmodel_suser_stop, &suser_log, true};
    return secmodel_module_cmd(&m, cmd);
}

}  // extern "C"
