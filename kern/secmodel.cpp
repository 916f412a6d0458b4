// The security-model registry: models register by identifier and may
// answer named queries of other models.  nsecmodels tells the combination
// rule whether any model exists.
//
// Locking: secmodels_lock as writer for registration and removal, as
// reader for evaluation; nsecmodels is read without it.

#include <machine/atomic.h>

#include "kern/secmodel_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/module.h"
#include "sys/rwlock.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps a linked list of models and looks them up by identifier, ignoring case. A module's command
// handler passes a secmodel_module to secmodel_module_cmd, which registers the model and then runs
// its attach hook, and on unload undoes this in reverse. Queries enter through secmodel_eval,
// which finds the model and calls its evaluator with the lock still held. secmodel_init has to run
// before any of this, and the sysctl helpers build the nodes that models publish.
struct secmodel {
    struct {
        struct secmodel* le_next;
        struct secmodel** le_prev;
    } sm_list;
    // Only the pointer is kept, as with sm_name, so the string must outlive the registration.
    const char* sm_id;
    const char* sm_name;
    prop_dictionary_t sm_behavior;
    // Returns 0 or a negated error number; secmodel_eval flips the sign, so -ENOENT reaches the
    // caller as ENOENT.
    secmodel_eval_t sm_eval;
    void* sm_cookie;
};

namespace {

using model_list = ilist<&secmodel::sm_list>;

krwlock_t secmodels_lock;
struct secmodel* secmodels;  // newest first
volatile u_int nsecmodels;

int lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

}  // namespace

// Case-insensitive equality, as identifiers and query names compare.
bool secmodel_name_eq(const char* a, const char* b) {
    // If b ends first, its NUL differs from the character in a and stops the loop, so neither
    // string is read past its end. The final comparison then tells a full match from a mere
    // prefix.
    for (; *a != '\0' && lower(static_cast<unsigned char>(*a)) == lower(static_cast<unsigned char>(*b)); a++, b++) {
    }
    return lower(static_cast<unsigned char>(*a)) == lower(static_cast<unsigned char>(*b));
}

bool secmodel_cred_is_root(kauth_cred_t cred) { return cred != nullptr && kauth_cred_geteuid(cred) == 0; }

const struct sysctlnode* secmodel_sysctl_node(struct sysctllog** log, const struct sysctlnode* parent,
                                              const char* name) {
    constexpr int kCtlSecurity = 13;
    const struct sysctlnode* node = nullptr;
    int error;
    // Without a parent the "models" node is made first and becomes the parent; with name null as
    // well, that node is itself the result.
    if (parent == nullptr) {
        const struct sysctlnode* security = nullptr;
        error = sysctl_createv(log, 0, nullptr, &security, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "models", nullptr,
                               nullptr, 0, nullptr, 0, kCtlSecurity, SYSCTL_OP_CREATE);
        if (error != 0) return nullptr;
        if (name == nullptr) return security;
        parent = security;
    }
    error = sysctl_createv(log, 0, &parent, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, name, nullptr, nullptr, 0,
                           nullptr, 0, SYSCTL_OP_CREATE);
    return error == 0 ? node : nullptr;
}

void secmodel_sysctl_name(struct sysctllog** log, const struct sysctlnode* parent, const char* value) {
    // Accepts the null that secmodel_sysctl_node returns on failure, so callers can chain the two
    // without a check.
    if (parent == nullptr) return;
    (void)sysctl_createv(log, 0, &parent, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRING, "name", nullptr, nullptr, 0,
                         const_cast<char*>(value), 0, SYSCTL_OP_CREATE);
}

extern "C" {

void secmodel_init(void) { rw_init(&secmodels_lock); }

// Takes no lock itself: register, deregister and eval call it with secmodels_lock held, which
// keeps the list and the returned entry in place.
secmodel_t secmodel_lookup(const char* id) {
    for (struct secmodel* sm : model_list(secmodels))
        if (secmodel_name_eq(sm->sm_id, id)) return sm;
    return nullptr;
}

int secmodel_register(secmodel_t* smp, const char* id, const char* name, prop_dictionary_t behaviour,
                      secmodel_eval_t eval, void* cookie) {
    // Allocated before the lock is taken because KM_SLEEPOK may sleep; a duplicate identifier then
    // costs a free.
    auto* sm = static_cast<struct secmodel*>(kmem_alloc(sizeof(struct secmodel), KM_SLEEPOK));
    sm->sm_id = id;
    sm->sm_name = name;
    sm->sm_behavior = behaviour;
    sm->sm_eval = eval;
    sm->sm_cookie = cookie;
    rw_enter(&secmodels_lock, RW_WRITER);
    // Lookup and insertion share one writer hold, so two registrations of the same identifier
    // cannot both succeed.
    if (secmodel_lookup(id) != nullptr) {
        rw_exit(&secmodels_lock);
        kmem_free(sm, sizeof *sm);
        *smp = nullptr;
        return EEXIST;
    }
    model_list::new_entry(sm);
    model_list(secmodels).insert_head(sm);
    rw_exit(&secmodels_lock);
    // Counted after the insertion and outside the lock, so an unlocked reader may briefly see a
    // count that differs from the list.
    atomic_inc_uint(&nsecmodels);
    *smp = sm;
    return 0;
}

int secmodel_module_cmd(const struct secmodel_module* m, int cmd) {
    int error;
    switch (cmd) {
        case MODULE_CMD_INIT:
            error = secmodel_register(m->smp, m->id, m->name, nullptr, m->eval, nullptr);
            if (error != 0) {
                kern::printf("%s::init: secmodel_register returned %d\n", m->cmdname, error);
                return error;
            }
            if (m->attach != nullptr) m->attach();
            return 0;
        case MODULE_CMD_FINI:
            // The sysctl nodes go first, so no handler can be entered while the listeners are
            // being detached.
            sysctl_teardown(m->log);
            if (m->detach != nullptr) m->detach();
            error = secmodel_deregister(*m->smp);
            if (error != 0)
                kern::printf("%s::fini: secmodel_deregister returned %d\n", m->cmdname, error);
            else
                *m->smp = nullptr;
            return error;
        case MODULE_CMD_AUTOUNLOAD:
            return m->refuse_autounload ? EPERM : ENOTTY;
        default:
            return ENOTTY;
    }
}

int secmodel_deregister(secmodel_t sm) {
    if (sm == nullptr) return EFAULT;
    rw_enter(&secmodels_lock, RW_WRITER);
    // Comparing the pointer, not just the identifier, keeps a different model registered under the
    // same name from being removed.
    if (secmodel_lookup(sm->sm_id) != sm) {
        rw_exit(&secmodels_lock);
        return ENOENT;
    }
    model_list::remove(sm);
    rw_exit(&secmodels_lock);
    atomic_dec_uint(&nsecmodels);
    // Evaluators run under the reader lock, so once the writer hold above was granted none was
    // still using this entry.
    kmem_free(sm, sizeof *sm);
    return 0;
}

int secmodel_nsecmodels(void) { return static_cast<int>(nsecmodels); }

int secmodel_eval(const char* id, const char* what, void* arg, void* ret) {
    // Held across the evaluator call, so an evaluator must not register or remove a model, which
    // needs the lock as writer.
    rw_enter(&secmodels_lock, RW_READER);
    int error;
    secmodel_t sm = secmodel_lookup(id);
    if (sm == nullptr)
        error = EINVAL;
    else if (sm->sm_eval == nullptr)
        error = ENOENT;
    else if (ret == nullptr)
        error = EFAULT;
    else
        error = -sm->sm_eval(what, arg, ret);
    rw_exit(&secmodels_lock);
    return error;
}

int secmodel_setinfo(const char*, void*, int*) { return EOPNOTSUPP; }

}  // extern "C"
