// The capture-hook switch before the capture device exists: drivers attach
// during autoconfiguration, long before the device's module starts, so the
// stub remembers each attachment and the device replays them when it takes
// over.  Also the filter contexts of kernel users and the (empty)
// compiled-filter hooks.
#include "net/bpf.h"

#include <machine/atomic.h>

#include "sys/condvar.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

struct bpf_pending_attach {
    struct ifnet* ifp;
    unsigned int dlt;
    unsigned int hdrlen;
    void** driverp;
    struct bpf_pending_attach* next;
    struct bpf_pending_attach** prevp;
};

// Pending attachments in the order drivers made them, and the hand-over
// state; all under handovermtx.
struct bpf_pending_attach* lagdrvs;
struct bpf_pending_attach** lagdrvs_tail = &lagdrvs;
bool handover;
kmutex_t handovermtx;
kcondvar_t handovercv;

using pending_queue = itailq<&bpf_pending_attach::next, &bpf_pending_attach::prevp>;

void pending_unlink(struct bpf_pending_attach* p) { pending_queue(lagdrvs, lagdrvs_tail).remove(p); }

void bpf_stub_attach(struct ifnet* ifp, unsigned int dlt, unsigned int hdrlen, void** driverp) {
    auto* const p = static_cast<struct bpf_pending_attach*>(kmem_alloc(sizeof(struct bpf_pending_attach), KM_SLEEPOK));
    mutex_enter(&handovermtx);
    if (handover) {
        // The device is taking over: its operations serve this one.
        while (handover) cv_wait(&handovercv, &handovermtx);
        mutex_exit(&handovermtx);
        kmem_free(p, sizeof *p);
        bpf_ops->bpf_attach(ifp, dlt, hdrlen, driverp);
        return;
    }
    *driverp = nullptr;
    p->ifp = ifp;
    p->dlt = dlt;
    p->hdrlen = hdrlen;
    p->driverp = driverp;
    pending_queue::new_entry(p);
    pending_queue(lagdrvs, lagdrvs_tail).insert_tail(p);
    mutex_exit(&handovermtx);
}

void bpf_stub_detach(struct ifnet* ifp) {
    struct bpf_pending_attach* gone = nullptr;
    mutex_enter(&handovermtx);
    if (handover) {
        while (handover) cv_wait(&handovercv, &handovermtx);
        mutex_exit(&handovermtx);
        bpf_ops->bpf_detach(ifp);
        return;
    }
    for (struct bpf_pending_attach* p = lagdrvs; p != nullptr;) {
        struct bpf_pending_attach* const next = p->next;
        if (p->ifp == ifp) {
            pending_unlink(p);
            p->next = gone;
            gone = p;
        }
        p = next;
    }
    mutex_exit(&handovermtx);
    while (gone != nullptr) {
        struct bpf_pending_attach* const next = gone->next;
        kmem_free(gone, sizeof *gone);
        gone = next;
    }
}

void bpf_stub_null(struct ifnet*, unsigned int, unsigned int) {}

// Nobody can listen before the device exists, and the stub keeps every
// handle NULL, so drivers should not call these at all.
void bpf_stub_warn_tap(void*, const uint8_t*, unsigned int) {}
void bpf_stub_warn_mtap(void*, struct mbuf*) {}
void bpf_stub_warn_mtap2(void*, const void*, unsigned int, struct mbuf*) {}
void bpf_stub_warn_mtap_af(void*, uint32_t, struct mbuf*) {}
void bpf_stub_warn_sl_in(void*, const uint8_t*, struct mbuf**) {}
void bpf_stub_warn_sl_out(void*, const uint8_t*, struct mbuf*) {}

}  // namespace

struct bpf_ops bpf_ops_stub = {
    .bpf_attach = bpf_stub_attach,
    .bpf_detach = bpf_stub_detach,
    .bpf_change_type = bpf_stub_null,
    .bpf_tap = bpf_stub_warn_tap,
    .bpf_mtap = bpf_stub_warn_mtap,
    .bpf_mtap2 = bpf_stub_warn_mtap2,
    .bpf_mtap_af = bpf_stub_warn_mtap_af,
    .bpf_mtap_sl_in = bpf_stub_warn_sl_in,
    .bpf_mtap_sl_out = bpf_stub_warn_sl_out,
};

struct bpf_ops* volatile bpf_ops = &bpf_ops_stub;

void bpf_setops(void) {
    mutex_init(&handovermtx, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&handovercv, "bpfops");
    bpf_ops = &bpf_ops_stub;
}

void bpf_ops_handover_enter(struct bpf_ops* ops) {
    mutex_enter(&handovermtx);
    handover = true;
    while (lagdrvs != nullptr) {
        struct bpf_pending_attach* const p = lagdrvs;
        pending_unlink(p);
        mutex_exit(&handovermtx);
        ops->bpf_attach(p->ifp, p->dlt, p->hdrlen, p->driverp);
        kmem_free(p, sizeof *p);
        mutex_enter(&handovermtx);
    }
    mutex_exit(&handovermtx);
}

void bpf_ops_handover_exit(void) {
    mutex_enter(&handovermtx);
    handover = false;
    cv_broadcast(&handovercv);
    mutex_exit(&handovermtx);
}

// ---- Contexts.

struct bpf_context* bpf_create(void) {
    return static_cast<struct bpf_context*>(kmem_zalloc(sizeof(struct bpf_context), KM_SLEEPOK));
}

void bpf_destroy(struct bpf_context* bc) { kmem_free(bc, sizeof *bc); }

// ---- Compiled filters: the hooks exist, no compiler fills them.

uint8_t bpf_jit;
struct bpfjit_ops bpfjit_module_ops = {nullptr, nullptr};

bpfjit_func_t bpf_jit_generate(const struct bpf_context* bc, const struct bpf_instruction* insns, size_t count) {
    if (bpfjit_module_ops.bj_generate_code == nullptr) return nullptr;
    return bpfjit_module_ops.bj_generate_code(bc, insns, count);
}

void bpf_jit_freecode(bpfjit_func_t func) {
    if (bpfjit_module_ops.bj_free_code != nullptr) bpfjit_module_ops.bj_free_code(func);
}
