// LWP control blocks: the 8-byte records, 512 to a page, through which a
// user program sees which CPU its LWP runs on and whether it was
// preempted.  A process maps one anonymous object of 64 KiB into its
// address space; each page in use is also wired into kernel memory, where
// the kernel writes the blocks.

#include <machine/cpu.h>

#include "kern/kern_lwp_internal.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_prot.h"

namespace {

using lcpages = itailq<&lcpage::lcp_chain>;

// Where the window goes: the default placement for a mapping of the
// process, above its data segment.
vaddr_t lwpctl_default_addr(struct proc* p) {
    const vaddr_t va = reinterpret_cast<vaddr_t>(p->p_vmspace->vm_daddr) + 0x40000000u;
    return (va + PAGE_MASK) & ~static_cast<vaddr_t>(PAGE_MASK);
}

// A page of lp's with a free block, or NULL.
struct lcpage* page_with_room(struct lcproc* lp) {
    for (struct lcpage* lcp : lcpages(lp->lp_pages))
        if (lcp->lcp_nfree != 0) return lcp;
    return nullptr;
}

}  // namespace

extern "C" {

int lwp_ctl_alloc(vaddr_t* uaddr) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    if (p->p_lflag & PL_PPWAIT) return EBUSY;  // a vfork child borrows its parent's
    if (l->l_lwpctl != nullptr) {
        *uaddr = l->l_lcpage->lcp_uaddr + (reinterpret_cast<vaddr_t>(l->l_lwpctl) & PAGE_MASK);
        return 0;
    }

    struct lcproc* lp = p->p_lwpctl;
    if (lp == nullptr) {
        auto* nlp = static_cast<struct lcproc*>(kmem_zalloc(sizeof(struct lcproc), KM_SLEEPOK));
        mutex_init(&nlp->lp_lock, MUTEX_DEFAULT, SPL_NONE);
        lcpages(nlp->lp_pages).init();
        nlp->lp_max = LWPCTL_WINDOW;
        mutex_enter(p->p_lock);
        if (p->p_lwpctl == nullptr) {
            p->p_lwpctl = nlp;
            nlp = nullptr;
        }
        lp = p->p_lwpctl;
        mutex_exit(p->p_lock);
        if (nlp != nullptr) {  // lost a race
            mutex_destroy(&nlp->lp_lock);
            kmem_free(nlp, sizeof *nlp);
        }
    }

    mutex_enter(&lp->lp_lock);
    if (lp->lp_uao == nullptr) {
        lp->lp_uao = uao_create(LWPCTL_WINDOW, 0);
        lp->lp_cur = 0;
        vaddr_t va = lwpctl_default_addr(p);
        uao_reference(lp->lp_uao);  // the map's reference; ours stays for the kernel pages
        int error = uvm_map(&p->p_vmspace->vm_map, &va, LWPCTL_WINDOW, lp->lp_uao, 0, 0,
                            UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, UVM_INH_NONE,
                                        UVM_ADV_NORMAL, 0));
        if (error != 0) {
            uao_detach(lp->lp_uao);
            uao_detach(lp->lp_uao);
            lp->lp_uao = nullptr;
            mutex_exit(&lp->lp_lock);
            return error;
        }
        lp->lp_uva = va;
    }

    struct lcpage* lcp = page_with_room(lp);
    if (lcp == nullptr) {
        if (lp->lp_cur == lp->lp_max) {
            mutex_exit(&lp->lp_lock);
            return ENOMEM;
        }
        vaddr_t kva = vm_map_min(kernel_map);
        uao_reference(lp->lp_uao);
        int error = uvm_map(kernel_map, &kva, PAGE_SIZE, lp->lp_uao, lp->lp_cur, PAGE_SIZE,
                            UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE, UVM_INH_NONE,
                                        UVM_ADV_RANDOM, 0));
        if (error == 0) {
            error = uvm_map_pageable(kernel_map, kva, kva + PAGE_SIZE, false, 0);
            if (error != 0) uvm_unmap(kernel_map, kva, kva + PAGE_SIZE);
        } else {
            uao_detach(lp->lp_uao);
        }
        if (error != 0) {
            mutex_exit(&lp->lp_lock);
            return error;
        }
        lcp = static_cast<struct lcpage*>(kmem_zalloc(sizeof(struct lcpage), KM_SLEEPOK));
        lcp->lcp_uaddr = lp->lp_uva + lp->lp_cur;
        lcp->lcp_kaddr = kva;
        lp->lp_cur += PAGE_SIZE;
        lcp->lcp_nfree = LWPCTL_PER_PAGE;
        lcp->lcp_rotor = 0;
        for (uint32_t& w : lcp->lcp_bitmap) w = ~0u;
        lcpages(lp->lp_pages).insert_head(lcp);
    }

    u_int i = lcp->lcp_rotor;
    while (lcp->lcp_bitmap[i] == 0) i = (i + 1) % 16;
    u_int bit = static_cast<u_int>(__builtin_ctz(lcp->lcp_bitmap[i]));
    lcp->lcp_bitmap[i] &= ~(1u << bit);
    lcp->lcp_rotor = i;
    lcp->lcp_nfree--;
    const vaddr_t off = (i * 32 + bit) * sizeof(struct lwpctl);
    l->l_lcpage = lcp;
    l->l_lwpctl = reinterpret_cast<struct lwpctl*>(lcp->lcp_kaddr + off);
    mutex_exit(&lp->lp_lock);

    kpreempt_disable();
    l->l_lwpctl->lc_curcpu = static_cast<int>(curcpu()->ci_index);
    kpreempt_enable();
    *uaddr = lcp->lcp_uaddr + off;
    return 0;
}

void lwp_ctl_free(struct lwp* l) {
    if (l->l_lcpage == nullptr) {  // a vfork child's borrowed block
        l->l_lwpctl = nullptr;
        return;
    }
    struct lcproc* lp = l->l_proc->p_lwpctl;
    struct lcpage* lcp = l->l_lcpage;
    const u_int idx = static_cast<u_int>((reinterpret_cast<vaddr_t>(l->l_lwpctl) - lcp->lcp_kaddr) /
                                         sizeof(struct lwpctl));
    mutex_enter(&lp->lp_lock);
    lcp->lcp_bitmap[idx / 32] |= 1u << (idx % 32);
    lcp->lcp_nfree++;
    if (lcp->lcp_bitmap[lcp->lcp_rotor] == 0) lcp->lcp_rotor = idx / 32;
    struct lcpage* first = lcpages(lp->lp_pages).first();
    if (first != lcp && first->lcp_nfree == 0) {
        lcpages(lp->lp_pages).remove(lcp);
        lcpages(lp->lp_pages).insert_head(lcp);
    }
    mutex_exit(&lp->lp_lock);
    l->l_lwpctl = nullptr;
    l->l_lcpage = nullptr;
}

void lwp_ctl_exit(void) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    l->l_lwpctl = nullptr;
    l->l_lcpage = nullptr;
    struct lcproc* lp = p->p_lwpctl;
    if (lp == nullptr) return;
    while (struct lcpage* lcp = lcpages(lp->lp_pages).remove_head()) {
        uvm_unmap(kernel_map, lcp->lcp_kaddr, lcp->lcp_kaddr + PAGE_SIZE);
        kmem_free(lcp, sizeof *lcp);
    }
    if (lp->lp_uao != nullptr) {
        uvm_unmap(&p->p_vmspace->vm_map, lp->lp_uva, lp->lp_uva + LWPCTL_WINDOW);
        uao_detach(lp->lp_uao);
    }
    mutex_destroy(&lp->lp_lock);
    kmem_free(lp, sizeof *lp);
    p->p_lwpctl = nullptr;
}

}  // extern "C"
