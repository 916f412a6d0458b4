// The walk of an address space that the core-dump writer makes: one
// region per map entry, with the part whose contents are to be written.

#include <machine/param.h>

#include "sys/proc.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"

// The map is read-locked except while the callback
// runs; after each callback the walk finds its place again by address.

int uvm_coredump_walkmap(struct proc* p, int (*func)(struct coredump_region*), void* cookie) {
    struct vmspace* vm = p->p_vmspace;
    struct vm_map* map = &vm->vm_map;
    struct coredump_region state;
    int error = 0;

    vm_map_lock_read(map);
    struct vm_map_entry* entry = map->header.next;
    vaddr_t resume = 0;
    bool resuming = false;
    while (entry != &map->header) {
        state.cookie = cookie;
        state.start = entry->start;
        if (resuming && resume > entry->start && resume < entry->end) state.start = resume;
        state.realend = entry->end;
        state.end = entry->end;
        state.prot = entry->protection;
        state.flags = 0;

        const bool has_obj = entry->object.uvm_obj != nullptr && !(entry->etype & VMET_SUBMAP);
        const bool has_amap = entry->aref.ar_amap != nullptr;
        if ((!has_obj && !has_amap) || (!has_amap && !(entry->protection & VM_PROT_WRITE)) ||
            (has_obj && entry->object.uvm_obj->pgops == &uvm_deviceops) || !(entry->protection & VM_PROT_READ)) {
            state.realend = state.start;  // described, not written
        } else {
            if (state.start >= reinterpret_cast<vaddr_t>(vm->vm_maxsaddr)) state.flags |= COREDUMP_STACK;
            if (!has_obj) {
                // Only the pages that exist are written: a gap ends the
                // written part, the next page after it begins a new region.
                amap_lock(entry->aref.ar_amap);
                bool gap = false;
                for (vaddr_t va = state.start; va < state.end; va += PAGE_SIZE) {
                    const bool present = amap_lookup(&entry->aref, va - entry->start) != nullptr;
                    if (!present && !gap) {
                        state.realend = va;
                        gap = true;
                    } else if (present && gap) {
                        state.end = va;
                        break;
                    }
                }
                amap_unlock(entry->aref.ar_amap);
            }
        }

        vm_map_unlock_read(map);
        error = (*func)(&state);
        if (error != 0) return error;
        vm_map_lock_read(map);

        // The map may have changed while it was unlocked.
        resume = state.end;
        resuming = true;
        if (!uvm_map_lookup_entry(map, resume, &entry)) entry = entry->next;
    }
    vm_map_unlock_read(map);
    return 0;
}

namespace {
int count_segs(struct coredump_region* state) {
    (*static_cast<int*>(state->cookie))++;
    return 0;
}
}  // namespace

int uvm_coredump_count_segs(struct proc* p) {
    int n = 0;
    (void)uvm_coredump_walkmap(p, count_segs, &n);
    return n;
}

