// Per-CPU unit state switching.  See sys/pcu.h.
//
// Everything here runs at SPL_HIGH, so that neither an interrupt nor
// another CPU's request changes the owner pointers meanwhile.  Another
// CPU's unit is reached only through a message that CPU runs itself; the
// requester waits for it at its old level, so two CPUs asking each other
// cannot deadlock.

#include "sys/pcu.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/ipi.h"
#include "sys/lwp.h"

namespace {

// What a message asks of the CPU holding l's state.
struct pcu_ipi_msg {
    const pcu_ops_t* pim_pcu;
    struct lwp* pim_l;
    u_int pim_flags;
};

inline struct cpu_info*& lwp_pcu_cpu(struct lwp* l, u_int id) {
    return *reinterpret_cast<struct cpu_info**>(&l->l_pcu_cpu[id]);
}

// On the CPU holding l's state.
void pcu_do_op(const pcu_ops_t* pcu, struct lwp* l, u_int flags) {
    const u_int id = pcu->unit_id;
    if (flags & PCU_DO_SAVE) pcu->state_save(l);
    if (flags & PCU_DO_RELEASE) {
        pcu->state_release(l);
        curcpu()->ci_data.cpu_pcu_curlwp[id] = nullptr;
        lwp_pcu_cpu(l, id) = nullptr;
    }
}

// The message handler on the holding CPU; the state may have moved on.
void pcu_cpu_ipi(void* arg) {
    const pcu_ipi_msg* pim = static_cast<const pcu_ipi_msg*>(arg);
    if (curcpu()->ci_data.cpu_pcu_curlwp[pim->pim_pcu->unit_id] != pim->pim_l) return;
    pcu_do_op(pim->pim_pcu, pim->pim_l, pim->pim_flags);
}

// Has ci do the operation; called at SPL_HIGH, s the level to wait at.
void pcu_send_ipi(const pcu_ops_t* pcu, struct lwp* l, u_int flags, struct cpu_info* ci, int s) {
    spl_assert_at_least(SPL_HIGH);
    pcu_ipi_msg pim = {pcu, l, flags};
    ipi_msg_t msg = {pcu_cpu_ipi, &pim, 0};
    ipi_unicast(&msg, ci);
    splx(s);
    ipi_wait(&msg);
}

// Saves and/or releases l's state on the CPU that holds it.
void pcu_lwp_op(const pcu_ops_t* pcu, struct lwp* l, u_int flags) {
    int s = splhigh();
    struct cpu_info* c = lwp_pcu_cpu(l, pcu->unit_id);
    if (c == curcpu()) {
        pcu_do_op(pcu, l, flags);
    } else if (c != nullptr) {
        pcu_send_ipi(pcu, l, flags, c, s);
        return;
    }
    splx(s);
}

}  // namespace

void pcu_load(const pcu_ops_t* pcu) {
    const u_int id = pcu->unit_id;
    struct lwp* l = curlwp;
    int s = splhigh();
    struct cpu_info* ci = curcpu();
    struct cpu_info* c = lwp_pcu_cpu(l, id);
    if (c == ci) {
        // Still in this unit, merely disabled.
        pcu->state_load(l, PCU_LOAD_VALID | PCU_LOAD_REENABLE);
        splx(s);
        return;
    }
    if (c != nullptr) {
        pcu_send_ipi(pcu, l, PCU_DO_SAVE | PCU_DO_RELEASE, c, s);
        s = splhigh();
    }
    struct lwp* other = ci->ci_data.cpu_pcu_curlwp[id];
    if (other != nullptr) pcu_do_op(pcu, other, PCU_DO_SAVE | PCU_DO_RELEASE);
    pcu->state_load(l, (l->l_pcu_valid & (1u << id)) ? PCU_LOAD_VALID : 0);
    ci->ci_data.cpu_pcu_curlwp[id] = l;
    lwp_pcu_cpu(l, id) = ci;
    l->l_pcu_valid |= 1u << id;
    splx(s);
}

void pcu_save(const pcu_ops_t* pcu) {
    struct lwp* l = curlwp;
    if (lwp_pcu_cpu(l, pcu->unit_id) != nullptr) pcu_lwp_op(pcu, l, PCU_DO_SAVE | PCU_DO_RELEASE);
}

void pcu_discard(const pcu_ops_t* pcu, bool valid) {
    struct lwp* l = curlwp;
    const u_int bit = 1u << pcu->unit_id;
    if (valid)
        l->l_pcu_valid |= bit;
    else
        l->l_pcu_valid &= ~bit;
    if (lwp_pcu_cpu(l, pcu->unit_id) != nullptr) pcu_lwp_op(pcu, l, PCU_DO_RELEASE);
}

bool pcu_valid_p(const pcu_ops_t* pcu) { return (curlwp->l_pcu_valid & (1u << pcu->unit_id)) != 0; }

void pcu_save_all(struct lwp* l) {
    if (l->l_pcu_valid == 0) return;
    const u_int flags = (l->l_flag & LW_WCORE) ? PCU_DO_SAVE | PCU_DO_RELEASE : PCU_DO_SAVE;
    for (u_int id = 0; id < PCU_UNIT_COUNT; id++) {
        const pcu_ops_t* pcu = pcu_ops_md_defs[id];
        if (pcu == nullptr || (l->l_pcu_valid & (1u << id)) == 0 || lwp_pcu_cpu(l, id) == nullptr) continue;
        pcu_lwp_op(pcu, l, flags);
    }
}

void pcu_discard_all(struct lwp* l) {
    if (l->l_pcu_valid == 0) return;
    for (u_int id = 0; id < PCU_UNIT_COUNT; id++) {
        const pcu_ops_t* pcu = pcu_ops_md_defs[id];
        if (pcu == nullptr || (l->l_pcu_valid & (1u << id)) == 0 || lwp_pcu_cpu(l, id) == nullptr) continue;
        pcu_lwp_op(pcu, l, PCU_DO_RELEASE);
    }
    l->l_pcu_valid = 0;
}

void pcu_switchpoint(struct lwp* l) {
    if (l->l_pcu_valid == 0) return;
    int s = splhigh();
    for (u_int id = 0; id < PCU_UNIT_COUNT; id++) {
        const pcu_ops_t* pcu = pcu_ops_md_defs[id];
        if (pcu == nullptr || (l->l_pcu_valid & (1u << id)) == 0) continue;
        struct cpu_info* c = lwp_pcu_cpu(l, id);
        // Elsewhere: disable it here so that the first use traps into
        // pcu_load, which fetches the state.
        if (c != nullptr && c != l->l_cpu) pcu->state_release(l);
    }
    splx(s);
}

void pcu_save_all_on_cpu(void) {
    int s = splhigh();
    struct cpu_info* ci = curcpu();
    for (u_int id = 0; id < PCU_UNIT_COUNT; id++) {
        const pcu_ops_t* pcu = pcu_ops_md_defs[id];
        struct lwp* l = ci->ci_data.cpu_pcu_curlwp[id];
        if (pcu == nullptr || l == nullptr) continue;
        pcu->state_save(l);
        pcu->state_release(l);
        ci->ci_data.cpu_pcu_curlwp[id] = nullptr;
        lwp_pcu_cpu(l, id) = nullptr;
    }
    splx(s);
}
