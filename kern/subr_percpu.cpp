// Per-CPU storage.  See sys/percpu.h.
//
// Growing the space swaps each CPU's area on that CPU: directly while the
// boot CPU is the only one running, through a cross-call once every CPU
// runs (mp_online).
#include "sys/percpu.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/vmem.h"
#include "sys/xcall.h"

struct vmem* percpu_offset_arena;
size_t percpu_nextoff;

namespace {

constexpr size_t PERCPU_QUANTUM = 8;
constexpr size_t PERCPU_IMPORT_SIZE = 2048;

alignas(COHERENCY_UNIT) krwlock_t percpu_swap_lock;
alignas(COHERENCY_UNIT) kmutex_t percpu_allocation_lock;
struct percpu_cpu boot_pcc;  // the boot CPU's record

inline struct percpu_cpu* cpu_pcc(struct cpu_info* ci) {
    return static_cast<struct percpu_cpu*>(ci->ci_data.cpu_percpu);
}

inline size_t offset_of(percpu_t* pc) { return reinterpret_cast<uintptr_t>(pc); }

// Installs *newpcc as ci's area when it is larger, copying the contents;
// hands the old area back in *newpcc for the caller to free.  Runs on ci;
// a cross-call function.
void percpu_cpu_swap(void* p1, void* p2) {
    struct cpu_info* ci = static_cast<struct cpu_info*>(p1);
    struct percpu_cpu* newpcc = static_cast<struct percpu_cpu*>(p2);
    struct percpu_cpu* pcc = cpu_pcc(ci);
    rw_enter(&percpu_swap_lock, RW_WRITER);
    if (newpcc->pcc_size > pcc->pcc_size) {
        int s = splhigh();
        if (pcc->pcc_size != 0) libkern::memcpy(newpcc->pcc_data, pcc->pcc_data, pcc->pcc_size);
        struct percpu_cpu old = *pcc;
        pcc->pcc_data = newpcc->pcc_data;
        splx(s);
        pcc->pcc_size = newpcc->pcc_size;
        *newpcc = old;
    }
    rw_exit(&percpu_swap_lock);
}

int percpu_backend_alloc(vmem_t* dummy, vmem_size_t size, vmem_size_t* resultsize, int flags,
                         vmem_addr_t* resultaddr) {
    if (flags & VM_NONBLOCK) return ENOMEM;
    size = (size + PERCPU_IMPORT_SIZE - 1) & ~(PERCPU_IMPORT_SIZE - 1);
    mutex_enter(&percpu_allocation_lock);
    size_t offset = percpu_nextoff;
    percpu_nextoff = offset + size;
    size_t total = percpu_nextoff;
    mutex_exit(&percpu_allocation_lock);

    struct cpu_info* ci = &cpu_info_store;
    struct percpu_cpu pcc;
    pcc.pcc_size = total;
    pcc.pcc_data = kmem_alloc(total, KM_SLEEPOK);
    if (mp_online)
        xc_wait(xc_unicast(0, percpu_cpu_swap, ci, &pcc, ci));
    else
        percpu_cpu_swap(ci, &pcc);
    if (pcc.pcc_data != nullptr) kmem_free(pcc.pcc_data, pcc.pcc_size);

    *resultsize = size;
    *resultaddr = offset;
    return 0;
}

void percpu_zero_cb(void* p, void* arg, struct cpu_info* ci) {
    libkern::memset(p, 0, *static_cast<size_t*>(arg));
}

}  // namespace

void percpu_init(void) {
    rw_init(&percpu_swap_lock);
    mutex_init(&percpu_allocation_lock, MUTEX_DEFAULT, SPL_NONE);
    percpu_nextoff = PERCPU_QUANTUM;
    percpu_offset_arena = vmem_xcreate("percpu", 0, 0, PERCPU_QUANTUM, percpu_backend_alloc, nullptr, nullptr, 0,
                                       VM_SLEEPOK, SPL_NONE);
}

void percpu_init_cpu(struct cpu_info* ci) {
    struct percpu_cpu* pcc = &boot_pcc;
    if (ci != &cpu_info_store) pcc = static_cast<struct percpu_cpu*>(kmem_zalloc(sizeof *pcc, KM_SLEEPOK));
    ci->ci_data.cpu_percpu = pcc;
    if (pcc->pcc_data != nullptr) return;  // attached again: the area stays
    pcc->pcc_size = percpu_nextoff;
    pcc->pcc_data = pcc->pcc_size != 0 ? kmem_zalloc(pcc->pcc_size, KM_SLEEPOK) : nullptr;
}

percpu_t* percpu_alloc(size_t size) {
    vmem_addr_t offset;
    if (vmem_alloc(percpu_offset_arena, size, VM_SLEEPOK | VM_TIGHTFIT, &offset) != 0) return nullptr;
    percpu_t* pc = reinterpret_cast<percpu_t*>(offset);
    percpu_foreach(pc, percpu_zero_cb, &size);
    return pc;
}

void percpu_free(percpu_t* pc, size_t size) { vmem_free(percpu_offset_arena, offset_of(pc), size); }

void* percpu_getref(percpu_t* pc) {
    kpreempt_disable();
    return static_cast<char*>(cpu_pcc(curcpu())->pcc_data) + offset_of(pc);
}

void percpu_putref(percpu_t* pc) { kpreempt_enable(); }

// A traversal holds the swap lock across calls; the lock is private here,
// so the declarations cannot name it.
void percpu_traverse_enter(void) NO_THREAD_SAFETY_ANALYSIS { rw_enter(&percpu_swap_lock, RW_READER); }
void percpu_traverse_exit(void) NO_THREAD_SAFETY_ANALYSIS { rw_exit(&percpu_swap_lock); }

void* percpu_getptr_remote(percpu_t* pc, struct cpu_info* ci) {
    return static_cast<char*>(cpu_pcc(ci)->pcc_data) + offset_of(pc);
}

void percpu_foreach(percpu_t* pc, percpu_callback_t cb, void* arg) {
    percpu_traverse_enter();
    struct cpu_info* ci = &cpu_info_store;
    cb(percpu_getptr_remote(pc, ci), arg, ci);
    percpu_traverse_exit();
}
