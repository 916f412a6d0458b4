// The VM system's services to processes and threads: u-areas, the thread
// fork and exit glue, wiring user buffers, the kernel-address check, the
// core-dump walk and the boot thread's last loop.

#include <machine/cpu.h>
#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"

namespace {

inline vaddr_t trunc_pg(vaddr_t a) { return a & ~static_cast<vaddr_t>(PAGE_MASK); }
inline vaddr_t round_pg(vaddr_t a) { return (a + PAGE_MASK) & ~static_cast<vaddr_t>(PAGE_MASK); }

// U-areas are wired kernel memory, two pages each.  Without permission to
// sleep the back end neither waits for address space nor for the map lock.
void* uarea_poolpage_alloc(struct pool*, int flags) {
    const int kmflags = UVM_KMF_WIRED | ((flags & PR_SLEEPOK) ? UVM_KMF_WAITVA : (UVM_KMF_NOWAIT | UVM_KMF_TRYLOCK));
    return reinterpret_cast<void*>(uvm_km_alloc(kernel_map, USPACE, 0, kmflags));
}

void uarea_poolpage_free(struct pool*, void* va) {
    uvm_km_free(kernel_map, reinterpret_cast<vaddr_t>(va), USPACE, UVM_KMF_WIRED);
}

struct pool_allocator uvm_uarea_allocator = {uarea_poolpage_alloc, uarea_poolpage_free, USPACE, {}, {}, 0, 0, 0};
pool_cache_t uvm_uarea_cache;

}  // namespace

void uvm_uarea_init(void) {
    uvm_uarea_cache = pool_cache_init(USPACE, 0, 0, PR_NOTOUCH | PR_UNALIGNED, "uarea", &uvm_uarea_allocator, SPL_NONE,
                                      nullptr, nullptr, nullptr);
}

vaddr_t uvm_uarea_alloc(void) { return reinterpret_cast<vaddr_t>(pool_cache_get(uvm_uarea_cache, PR_SLEEPOK)); }

void uvm_uarea_free(vaddr_t uarea) { pool_cache_put(uvm_uarea_cache, reinterpret_cast<void*>(uarea)); }

// Kernel threads get theirs zeroed: their pcb starts out empty.
vaddr_t uvm_uarea_system_alloc(struct cpu_info*) {
    const vaddr_t va = uvm_uarea_alloc();
    if (va != 0) memset(reinterpret_cast<void*>(va), 0, USPACE);
    return va;
}

void uvm_uarea_system_free(vaddr_t uarea) { uvm_uarea_free(uarea); }

vaddr_t uvm_lwp_getuarea(struct lwp* l) { return reinterpret_cast<vaddr_t>(l->l_addr); }

void uvm_lwp_setuarea(struct lwp* l, vaddr_t addr) { l->l_addr = reinterpret_cast<void*>(addr); }

void uvm_lwp_fork(struct lwp* l1, struct lwp* l2, void* stack, size_t stacksize, void (*func)(void*), void* arg) {
    cpu_lwp_fork(l1, l2, stack, stacksize, func, arg);
    l2->l_emap_gen = 0;  // no ephemeral mappings seen yet
}

void uvm_lwp_exit(struct lwp* l) {
    const vaddr_t va = uvm_lwp_getuarea(l);
    if (va != 0) uvm_uarea_free(va);
    uvm_lwp_setuarea(l, 0);
}

int uvm_vslock(struct vmspace* vs, void* addr, size_t len, vm_prot_t access) {
    const vaddr_t start = trunc_pg(reinterpret_cast<vaddr_t>(addr));
    const vaddr_t end = round_pg(reinterpret_cast<vaddr_t>(addr) + len);
    return uvm_fault_wire(&vs->vm_map, start, end, access, 0);
}

void uvm_vsunlock(struct vmspace* vs, void* addr, size_t len) {
    uvm_fault_unwire(&vs->vm_map, trunc_pg(reinterpret_cast<vaddr_t>(addr)),
                     round_pg(reinterpret_cast<vaddr_t>(addr) + len));
}

bool uvm_kernacc(void* addr, size_t len, vm_prot_t access) {
    const vaddr_t a = reinterpret_cast<vaddr_t>(addr);
    if (a + len < a) return false;  // a range that wraps is never mapped
    const vaddr_t start = trunc_pg(a);
    const vaddr_t end = round_pg(a + len);
    vm_map_lock_read(kernel_map);
    const bool ok = uvm_map_checkprot(kernel_map, start, end, access);
    vm_map_unlock_read(kernel_map);
    return ok;
}

// Process 0's VM limits: a 2 MB stack and 128 MB of data to start with,
// up to the largest each may grow to; the resident set at most what is
// free now (and below the top of user space).
void uvm_init_limits(struct proc* p) {
    struct rlimit* rl = p->p_limit->pl_rlimit;
    rl[RLIMIT_STACK].rlim_cur = 0x200000;
    rl[RLIMIT_STACK].rlim_max = maxsmap;
    rl[RLIMIT_DATA].rlim_cur = 0x8000000;
    rl[RLIMIT_DATA].rlim_max = maxdmap;
    rl[RLIMIT_AS].rlim_cur = RLIM_INFINITY;
    rl[RLIMIT_AS].rlim_max = RLIM_INFINITY;
    const rlim_t free = static_cast<rlim_t>(uvmexp.free) * PAGE_SIZE;
    rl[RLIMIT_RSS].rlim_cur = free < 0xeffff000u ? free : 0xeffff000u;
}

// ---------------------------------------------------------------------------

// The boot thread's last work: the scheduler's statistics, once a second.
void uvm_scheduler(void) {
    struct lwp* l = curlwp;
    lwp_lock(l);
    l->l_priority = 127 - 2 * 1;  // 127 - 2 x schedppq
    l->l_class = SCHED_FIFO;
    lwp_unlock(l);
    for (;;) {
        sched_pstats();
        (void)kpause("uvm", false, hz, nullptr);
    }
}
