// Per-user counts (sys/uidinfo.h).  No lock anywhere: an entry, once on
// its chain, stays there for good, and every count is an atomic word.

#include "sys/uidinfo.h"

#include "kern/kern_uidinfo_internal.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "lib/libkern/hash.h"
#include "lib/libkern/libkern.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/kauth.h"

extern "C" {
struct uidinfo** uihashtbl;
u_long uihash;
}

namespace {

struct uidinfo* volatile* chain_of(uint32_t uid) {
    return reinterpret_cast<struct uidinfo* volatile*>(&uihashtbl[uid & uihash]);
}

struct uidinfo* search(struct uidinfo* head, uint32_t uid) {
    for (struct uidinfo* uip = head; uip != nullptr; uip = uip->ui_next)
        if (uip->ui_uid == uid) return uip;
    return nullptr;
}

// The counts kern.uidinfo's leaves read, by leaf name.
struct cnt_name {
    const char* name;
    volatile uint32_t uidinfo::* count;
};
constexpr cnt_name kCounts[] = {
    {"proccnt", &uidinfo::ui_proccnt},
    {"lwpcnt", &uidinfo::ui_lwpcnt},
    {"lockcnt", &uidinfo::ui_lockcnt},
    {"sbsize", &uidinfo::ui_sbsize},
};

}  // namespace

extern "C" int sysctl_kern_uidinfo_cnt(SYSCTLFN_ARGS) {
    for (const cnt_name& c : kCounts) {
        if (strcmp(c.name, rnode->sysctl_name) != 0) continue;
        struct lwp* caller = l != nullptr ? l : curlwp;
        struct uidinfo* uip = uid_find(kauth_cred_geteuid(caller->l_cred));
        uint64_t cnt = uip->*c.count;
        struct sysctlnode node = *rnode;
        node.sysctl_data = &cnt;
        return sysctl_lookup(SYSCTLFN_CALL(&node));
    }
    return EINVAL;
}

void uid_init(void) {
    // One CPU shares a small table; more CPUs mean more users at once.
    // The kernel is built for at most MAXCPUS, so that bounds maxcpus.
    uihashtbl = static_cast<struct uidinfo**>(hashinit(MAXCPUS < 2 ? 64 : 1024, HT_SLIST, true, &uihash));
    (void)uid_find(0);

    const struct sysctlnode* rnode = nullptr;
    (void)sysctl_createv(nullptr, 0, nullptr, &rnode, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "uidinfo",
                         "Resource usage per uid", nullptr, 0, nullptr, 0, 1, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
    if (rnode == nullptr) return;
    static const struct {
        const char* name;
        const char* desc;
    } leaves[] = {
        {"proccnt", "Number of processes for the current user"},
        {"lwpcnt", "Number of lwps for the current user"},
        {"lockcnt", "Number of locks for the current user"},
        {"sbsize", "Socket buffers used for the current user"},
    };
    for (const auto& leaf : leaves)
        (void)sysctl_createv(nullptr, 0, &rnode, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_QUAD,
                             leaf.name, leaf.desc, sysctl_kern_uidinfo_cnt, 0, nullptr, 0, SYSCTL_OP_CREATE,
                             SYSCTL_PATH_END);
}

struct uidinfo* uid_find(uint32_t uid) { return uid_find_from(uid, *chain_of(uid)); }

struct uidinfo* uid_find_from(uint32_t uid, struct uidinfo* head) {
    struct uidinfo* volatile* chain = chain_of(uid);
    struct uidinfo* fresh = nullptr;
    for (;;) {
        if (struct uidinfo* found = search(head, uid)) {
            // Another thread got there first: its entry wins.
            if (fresh != nullptr) kmem_free(fresh, sizeof *fresh);
            return found;
        }
        if (fresh == nullptr) {
            fresh = static_cast<struct uidinfo*>(kmem_zalloc(sizeof *fresh, KM_SLEEPOK));
            fresh->ui_uid = uid;
        }
        fresh->ui_next = head;
        // The entry must be whole before a lock-free reader can reach it.
        membar_producer();
        struct uidinfo* seen = static_cast<struct uidinfo*>(atomic_cas_ptr(chain, head, fresh));
        if (seen == head) return fresh;
        head = seen;  // the chain grew meanwhile: look again from its new head
    }
}

int chgproccnt(uint32_t uid, int diff) {
    struct uidinfo* uip = uid_find(uid);
    return static_cast<int>(atomic_add_32_nv(&uip->ui_proccnt, static_cast<uint32_t>(diff)));
}

int chglwpcnt(uint32_t uid, int diff) {
    struct uidinfo* uip = uid_find(uid);
    return static_cast<int>(atomic_add_32_nv(&uip->ui_lwpcnt, static_cast<uint32_t>(diff)));
}

int chgsbsize(struct uidinfo* uip, u_long* hiwat, u_long to, uint64_t xmax) {
    const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(*hiwat));
    const uint32_t total = atomic_add_32_nv(&uip->ui_sbsize, static_cast<uint32_t>(diff));
    if (diff > 0 && total > xmax) {
        atomic_add_32(&uip->ui_sbsize, static_cast<uint32_t>(-diff));
        return 0;
    }
    *hiwat = to;
    return 1;
}
