// Address spaces: creation, sharing, the fork-time copy with its
// per-entry inheritance rules, replacement at exec, release, and the
// process-level fork and exit entry points.  vmspace0 is process 0's,
// on the kernel pmap, and is never freed.

#include <machine/cpu.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_map_internal.h"
#include "uvm/uvm_object.h"
#include "sys/shm.h"

using namespace uvm_map_detail;

extern "C" {
struct vmspace vmspace0;
}

extern "C" {

struct vmspace* uvmspace_alloc(vaddr_t vmin, vaddr_t vmax, bool topdown) {
    auto* vm = static_cast<struct vmspace*>(pool_cache_get(uvm_vmspace_cache, PR_SLEEPOK));
    uvmspace_init(vm, nullptr, vmin, vmax, topdown);
    return vm;
}

void uvmspace_init(struct vmspace* vm, struct pmap* pmap, vaddr_t vmin, vaddr_t vmax, bool topdown) {
    memset(vm, 0, sizeof *vm);
    uvm_map_setup(&vm->vm_map, vmin, vmax, VMMF_PAGEABLE | (topdown ? VMMF_TOPDOWN : 0));
    if (pmap != nullptr)
        pmap_reference(pmap);
    else
        pmap = pmap_create();
    vm->vm_map.pmap = pmap;
    vm->vm_refcnt = 1;
}

void uvmspace_addref(struct vmspace* vm) {
    mutex_enter(&vm->vm_map.misc_lock);
    vm->vm_refcnt++;
    mutex_exit(&vm->vm_map.misc_lock);
}

void uvmspace_share(struct proc* p1, struct proc* p2) {
    uvmspace_addref(p1->p_vmspace);
    p2->p_vmspace = p1->p_vmspace;
}

struct vmspace* uvmspace_fork(struct vmspace* vm1) {
    struct vm_map* old_map = &vm1->vm_map;
    vm_map_lock(old_map);
    struct vmspace* vm2 =
        uvmspace_alloc(vm_map_min(old_map), vm_map_max(old_map), (old_map->flags & VMMF_TOPDOWN) != 0);
    // The segment fields, vm_rssize through vm_aslr_delta_mmap.
    memcpy(&vm2->vm_rssize, &vm1->vm_rssize,
           offsetof(struct vmspace, vm_aslr_delta_mmap) + sizeof vm1->vm_aslr_delta_mmap -
               offsetof(struct vmspace, vm_rssize));
    struct vm_map* new_map = &vm2->vm_map;
    new_map->size = old_map->size;

    for (struct vm_map_entry* old = old_map->header.next; old != &old_map->header; old = old->next) {
        switch (old->inheritance) {
            case UVM_INH_NONE:
                new_map->size -= entry_size(old);
                break;
            case UVM_INH_SHARE:
                // Parent and child share the anonymous pages: the amap
                // must exist before the clone takes its reference.
                if ((old->etype & VMET_NEEDSCOPY) != 0)
                    amap_copy(old_map, old, AMAP_COPY_NOCHUNK, 0, 0);
                uvm_mapent_clone(new_map, old, AMAP_SHARED);
                break;
            case UVM_INH_COPY: {
                // A private reference: the amap is shared only until the
                // first write on either side copies it.
                uvm_mapent_clone(new_map, old, 0);
                struct vm_map_entry* ne = new_map->header.prev;
                ne->etype |= VMET_COPYONWRITE | VMET_NEEDSCOPY;
                if (old->aref.ar_amap != nullptr &&
                    (amap_shared_p(old->aref.ar_amap) || old->wired_count != 0))
                    amap_copy(new_map, ne, AMAP_COPY_NOCHUNK, 0, 0);
                if (old->wired_count != 0) {
                    // The parent must never take a copy-on-write fault on
                    // wired memory: the child's copy is made now.
                    if (old->aref.ar_amap != nullptr) amap_cow_now(new_map, ne);
                } else if (old->aref.ar_amap != nullptr && (old->etype & VMET_NEEDSCOPY) == 0) {
                    if ((old->max_protection & VM_PROT_WRITE) != 0)
                        pmap_protect(old_map->pmap, old->start, old->end, old->protection & ~VM_PROT_WRITE);
                    old->etype |= VMET_NEEDSCOPY;
                }
                break;
            }
            case UVM_INH_ZERO: {
                uvm_mapent_clone(new_map, old, 0);
                struct vm_map_entry* ne = new_map->header.prev;
                ne->etype |= VMET_COPYONWRITE | VMET_NEEDSCOPY;
                if (ne->aref.ar_amap != nullptr) {
                    amap_unref(ne->aref.ar_amap, ne->aref.ar_pageoff, entry_size(ne) >> PAGE_SHIFT, false);
                    ne->aref.ar_amap = nullptr;
                    ne->aref.ar_pageoff = 0;
                }
                if ((ne->etype & VMET_OBJ) != 0) {
                    if (ne->object.uvm_obj != nullptr) ne->object.uvm_obj->pgops->pgo_detach(ne->object.uvm_obj);
                    ne->object.uvm_obj = nullptr;
                    ne->offset = 0;
                    ne->etype &= ~VMET_OBJ;
                }
                break;
            }
            default:
                panic("uvmspace_fork: inheritance %d", old->inheritance);
        }
    }
    pmap_update(old_map->pmap);
    vm_map_unlock(old_map);
    if (vm1->vm_shm != nullptr) shmfork(vm1, vm2);
    return vm2;
}

void uvmspace_exec(struct lwp* l, vaddr_t start, vaddr_t end, bool topdown) {
    struct proc* p = l->l_proc;
    struct vmspace* ovm = p->p_vmspace;
    struct vm_map* map = &ovm->vm_map;
    if (ovm->vm_refcnt == 1 && ((map->flags & VMMF_TOPDOWN) != 0) == topdown) {
        if (ovm->vm_shm != nullptr) shmexit(ovm);
        map->flags &= ~VMMF_WIREFUTURE;  // exec revokes lock-future
        pmap_remove_all(map->pmap);
        uvm_unmap1(map, vm_map_min(map), vm_map_max(map), 0);
        vm_map_lock(map);
        map->header.end = start;
        map->header.start = end;
        vm_map_unlock(map);
        return;
    }
    struct vmspace* nvm = uvmspace_alloc(start, end, topdown);
    kpreempt_disable();
    pmap_deactivate(l);
    p->p_vmspace = nvm;
    pmap_activate(l);
    kpreempt_enable();
    uvmspace_free(ovm);
}

void uvmspace_spawn(struct lwp* l, vaddr_t start, vaddr_t end, bool topdown) {
    struct vmspace* nvm = uvmspace_alloc(start, end, topdown);
    kpreempt_disable();
    // The kernel's pmap, which the new process ran on until now, must not
    // stay marked as loaded: activating it again at exit would be skipped,
    // leaving this space's tables (and vector slot) in use as they are
    // freed.
    pmap_deactivate(l);
    l->l_proc->p_vmspace = nvm;
    pmap_activate(l);
    kpreempt_enable();
}

void uvmspace_free(struct vmspace* vm) {
    struct vm_map* map = &vm->vm_map;
    mutex_enter(&map->misc_lock);
    if (--vm->vm_refcnt > 0) {
        mutex_exit(&map->misc_lock);
        return;
    }
    mutex_exit(&map->misc_lock);
    if (vm == &vmspace0) panic("uvmspace_free: vmspace0");
    map->flags |= VMMF_DYING;
    pmap_remove_all(map->pmap);
    if (vm->vm_shm != nullptr) shmexit(vm);
    if (map->nentries != 0) {
        struct vm_map_entry* dead;
        vm_map_lock(map);
        uvm_unmap_remove(map, vm_map_min(map), vm_map_max(map), &dead, 0);
        vm_map_unlock(map);
        uvm_unmap_detach(dead, 0);
    }
    mutex_destroy(&map->misc_lock);
    rw_destroy(&map->lock);
    cv_destroy(&map->cv);
    pmap_destroy(map->pmap);
    pool_cache_put(uvm_vmspace_cache, vm);
}

void uvm_proc_fork(struct proc* p1, struct proc* p2, bool shared) {
    if (shared)
        uvmspace_share(p1, p2);
    else
        p2->p_vmspace = uvmspace_fork(p1->p_vmspace);
    cpu_proc_fork(p1, p2);
}

void uvm_proc_exit(struct proc* p) {
    struct lwp* l = curlwp;
    struct vmspace* ovm = p->p_vmspace;
    if (ovm == &vmspace0) return;
    kpreempt_disable();
    pmap_deactivate(l);
    p->p_vmspace = &vmspace0;
    pmap_activate(l);
    kpreempt_enable();
    uvmspace_free(ovm);
}

}  // extern "C"
