// Host stand-in of the physical map's page operations and of the VM
// services the physical-page layer calls until they exist: the
// replacement policy keeps only its queue bits, the pagers are bare
// identities, vnode holds are counted.

#include "host_uvm.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <vector>

#include "host_kernel.h"
#include "kern/kern_physio_internal.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/kmem.h"
#include "sys/uio.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "sys/vnode.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_loan.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_device.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"
#include "sys/swap.h"

namespace host {

uvm_counts uvm_count;
void (*uvm_wait_hook)();
bool uvm_reclaimable_answer;
int uvm_idlezero_refuse_from;
size_t uvm_kva_pages = 64;
vaddr_t uvm_growkernel_limit;

namespace {
std::map<paddr_t, std::vector<uint8_t>> phys;
std::vector<std::pair<void*, size_t>> windows;
int idlezero_calls;
}  // namespace

void uvm_anon_layer() {
    static bool done = false;
    if (done) return;
    done = true;
    uvm_amap_init();
    uvm_anon_init();
    uvm_loan_init();
}

void uvm_reset() {
    for (auto& w : windows) page_free(w.first, w.second);
    windows.clear();
    phys.clear();
    uvm_count = {};
    uvm_wait_hook = nullptr;
    uvm_reclaimable_answer = false;
    uvm_idlezero_refuse_from = 0;
    uvm_kva_pages = 64;
    uvm_growkernel_limit = 0;
    idlezero_calls = 0;
    uvm_swap_calls.clear();
    uvm_swap_slots = 0;
    uvm_swap_next = 1;
    uvm_swap_get_hook = nullptr;
    kmappings.clear();
    uvm_vslock_error = 0;
    uvm_vslocked.clear();
}

uint8_t* uvm_phys(paddr_t pa) {
    auto it = phys.find(pa & ~static_cast<paddr_t>(PAGE_MASK));
    if (it == phys.end())
        it = phys.emplace(pa & ~static_cast<paddr_t>(PAGE_MASK), std::vector<uint8_t>(PAGE_SIZE, 0xa5))
                 .first;
    return it->second.data();
}

namespace {

struct uvm_pmap_ops copying_base;

void copying_kenter(vaddr_t va, paddr_t pa, int prot, u_int flags) {
    copying_base.kenter_pa(va, pa, prot, flags);
    memcpy(reinterpret_cast<void*>(va), uvm_phys(pa), PAGE_SIZE);
}

void copying_kremove(vaddr_t va, vsize_t len) {
    for (vaddr_t a = va; a < va + len; a += PAGE_SIZE) {
        auto it = kmappings.find(a);
        if (it != kmappings.end())
            memcpy(uvm_phys(it->second & ~static_cast<paddr_t>(PAGE_MASK)), reinterpret_cast<void*>(a), PAGE_SIZE);
    }
    copying_base.kremove(va, len);
}

}  // namespace

void uvm_copying_kmappings() {
    if (uvm_pmap_ops.kenter_pa == copying_kenter) return;
    copying_base = uvm_pmap_ops;
    uvm_pmap_ops.kenter_pa = copying_kenter;
    uvm_pmap_ops.kremove = copying_kremove;
}

void uvm_set_text(uvm_object* uobj, bool text) {
    auto* vp = reinterpret_cast<struct vnode*>(uobj);
    if (text)
        vp->v_iflag |= VI_EXECMAP;
    else
        vp->v_iflag &= ~VI_EXECMAP;
}

}  // namespace host

// The physical map's side, over host::uvm_phys memory.
namespace {

void st_update(struct pmap*) { host::uvm_count.update++; }

vaddr_t st_growkernel(vaddr_t maxkvaddr) {
    if (host::uvm_growkernel_limit != 0 && maxkvaddr > host::uvm_growkernel_limit)
        return host::uvm_growkernel_limit;
    return maxkvaddr;
}

void st_virtual_space(vaddr_t* start, vaddr_t* end) {
    void* p = host::page_alloc(host::uvm_kva_pages);
    host::windows.emplace_back(p, host::uvm_kva_pages);
    *start = reinterpret_cast<vaddr_t>(p);
    *end = *start + host::uvm_kva_pages * PAGE_SIZE;
}

void st_kenter_pa(vaddr_t va, paddr_t pa, int prot, u_int) {
    host::uvm_count.kenter++;
    host::kmappings[va] = pa | static_cast<paddr_t>(prot & 7);
}

void st_kremove(vaddr_t va, vsize_t len) {
    for (vaddr_t a = va; a < va + len; a += PAGE_SIZE) host::kmappings.erase(a);
}

bool st_extract(struct pmap*, vaddr_t va, paddr_t* pap) {
    auto it = host::kmappings.find(va & ~static_cast<vaddr_t>(PAGE_MASK));
    if (it == host::kmappings.end()) return false;
    *pap = (it->second & ~static_cast<paddr_t>(PAGE_MASK)) | (va & PAGE_MASK);
    return true;
}

void st_page_protect(struct vm_page*, int prot) {
    if (prot == VM_PROT_NONE) host::uvm_count.page_protect_none++;
}

bool st_clear_modify(struct vm_page*) {
    host::uvm_count.clear_modify++;
    return false;
}

void st_zero_page(paddr_t pa) {
    host::uvm_count.zero_page++;
    memset(host::uvm_phys(pa), 0, PAGE_SIZE);
}

void st_copy_page(paddr_t src, paddr_t dst) {
    host::uvm_count.copy_page++;
    memcpy(host::uvm_phys(dst), host::uvm_phys(src), PAGE_SIZE);
}

bool st_pageidlezero(paddr_t pa) {
    ++host::idlezero_calls;
    if (host::uvm_idlezero_refuse_from != 0 && host::idlezero_calls >= host::uvm_idlezero_refuse_from) {
        memset(host::uvm_phys(pa), 0, 8);  // stopped part-way
        return false;
    }
    host::uvm_count.idle_zero++;
    memset(host::uvm_phys(pa), 0, PAGE_SIZE);
    return true;
}

const struct uvm_pmap_ops standin_ops = {st_virtual_space, st_growkernel, st_kenter_pa,    st_update,
                                         st_zero_page,     st_copy_page,  st_pageidlezero, st_page_protect,
                                         st_clear_modify,  st_kremove,    st_extract};

}  // namespace

void host::uvm_pmap_standin(bool on) { uvm_pmap_ops = on ? standin_ops : uvm_pmap_ops_default; }

// Physical pages the machine start-up counted: none on the host, until a
// test says otherwise.
int physmem;

// The page daemon's and the replacement policy's doubles are weak: the
// daemon's own tests link the real ones.
extern "C" {
__attribute__((weak)) void uvm_wait(const char* wmsg) {
    host::uvm_count.wait++;
    if (!host::uvm_wait_hook) panic("uvm_wait: nothing frees memory on the host (%s)", wmsg);
    host::uvm_wait_hook();
}

int uvm_mmap_anon(struct proc*, vaddr_t* addrp, vsize_t size) {
    host::uvm_anon_mmap_calls++;
    if (*addrp != 0 || size % 4096 != 0) return EINVAL;
    vaddr_t a = 0x10;
    if (!host::uvm_anon_map_faulting) {
        a = reinterpret_cast<vaddr_t>(aligned_alloc(4096, size));
        memset(reinterpret_cast<void*>(a), 0, size);
    }
    host::uvm_anon_mapped.push_back({a, size});
    *addrp = a;
    return 0;
}
int uvm_munmap_anon(struct proc*, vaddr_t addr, vsize_t size) {
    auto& v = host::uvm_anon_mapped;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->addr == addr && it->size == size) {
            if (addr >= 4096) free(reinterpret_cast<void*>(addr));
            v.erase(it);
            return 0;
        }
    }
    return EINVAL;
}

int uvm_vslock(struct vmspace*, void* addr, size_t len, vm_prot_t) {
    if (host::uvm_vslock_error != 0) return host::uvm_vslock_error;
    host::uvm_vslocked.push_back({addr, len});
    return 0;
}
void uvm_vsunlock(struct vmspace*, void* addr, size_t len) {
    auto& v = host::uvm_vslocked;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->first == addr && it->second == len) {
            v.erase(it);
            return;
        }
    panic("uvm_vsunlock: %p+%zu was never wired", addr, len);
}

// Without swap an anon's page is resident; a busy one exists only while a
// fault or a page-out holds it.  Weak: the fault handler's own replaces it
// where a test links it.
__attribute__((weak)) int uvmfault_anonget(struct uvm_faultinfo*, struct vm_amap*, struct vm_anon* anon) {
    struct vm_page* pg = anon->page;
    if (pg != nullptr && pg->loan_count != 0) pg = uvm_anon_lockloanpg(anon);
    if (pg == nullptr || (pg->flags & (PG_BUSY | PG_RELEASED)) != 0)
        panic("uvmfault_anonget: anon %p needs a page-in on the host", anon);
    return 0;
}
// Weak: the page daemon's own replaces it where a test links it.
__attribute__((weak)) bool uvm_reclaimable(void) { return host::uvm_reclaimable_answer; }

}

// The pagers these tests do not link: empty tables (the device pager's and
// the windows' tests link the real ones).
extern __attribute__((weak)) const struct uvm_pagerops uvm_deviceops = {};
extern __attribute__((weak)) const struct uvm_pagerops ubc_pager = {};

// The replacement policy keeps only its queue bits here.
extern "C" {
__attribute__((weak)) void uvmpdpol_init(void) {}
__attribute__((weak)) void uvmpdpol_reinit(void) {}
__attribute__((weak)) void uvmpdpol_estimatepageable(int* active, int* inactive) {
    if (active != nullptr) *active = 0;
    if (inactive != nullptr) *inactive = 0;
}
__attribute__((weak)) void uvmpdpol_pageactivate(struct vm_page* pg) {
    pg->pqflags = static_cast<uint16_t>((pg->pqflags & ~(PQ_PRIVATE1 | PQ_PRIVATE2)) | PQ_PRIVATE2);
}
__attribute__((weak)) void uvmpdpol_pagedeactivate(struct vm_page* pg) {
    pg->pqflags = static_cast<uint16_t>((pg->pqflags & ~(PQ_PRIVATE1 | PQ_PRIVATE2)) | PQ_PRIVATE1);
}
__attribute__((weak)) void uvmpdpol_pageenqueue(struct vm_page* pg) {
    if ((pg->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2)) == 0) uvmpdpol_pageactivate(pg);
}
__attribute__((weak)) void uvmpdpol_pagedequeue(struct vm_page* pg) {
    pg->pqflags = static_cast<uint16_t>(pg->pqflags & ~(PQ_PRIVATE1 | PQ_PRIVATE2));
}
__attribute__((weak)) bool uvmpdpol_pageisqueued_p(struct vm_page* pg) {
    return (pg->pqflags & (PQ_PRIVATE1 | PQ_PRIVATE2)) != 0;
}
__attribute__((weak)) void uvmpdpol_anfree(struct vm_anon*) {}
__attribute__((weak)) void uvmpdpol_sysctlsetup(void) {}
__attribute__((weak)) int uvm_extrapages;
// No device can be mapped without the device pager.
__attribute__((weak)) struct uvm_object* udv_attach(dev_t, vm_prot_t, voff_t, vsize_t) { return nullptr; }
}

// Swap, the page daemon's accounting, anons, loans, windows and buffers:
// recorded, for the pagers' tests.
// Weak: a program that builds swap itself (uvm_swap_host_tests) keeps its own.
extern "C" {
__attribute__((weak)) kmutex_t uvm_swap_data_lock;
__attribute__((weak)) int sys_swapctl(struct lwp*, const struct sys_swapctl_args*, register_t*) { return ENOSYS; }
__attribute__((weak)) krwlock_t swap_syscall_lock;
// No swap area: no entry to report.
__attribute__((weak)) void uvm_swap_stats(int, void*, int, register_t* retval) { *retval = 0; }
__attribute__((weak)) void uvm_swap_free(int startslot, int nslots) {
    host::uvm_swap_calls.push_back({'f', startslot, nslots});
}
__attribute__((weak)) void uvm_swap_markbad(int startslot, int nslots) {
    host::uvm_swap_calls.push_back({'b', startslot, nslots});
    uvmexp.swpgonly -= nslots;
}
__attribute__((weak)) int uvm_swap_get(struct vm_page* pg, int swslot, int flags) {
    host::uvm_swap_calls.push_back({'g', swslot, 1});
    if (host::uvm_swap_get_hook) return host::uvm_swap_get_hook(pg, swslot, flags);
    memset(host::uvm_phys(pg->pa), swslot & 0xff, PAGE_SIZE);
    return 0;
}
__attribute__((weak)) void uvm_pageout_done(int npages) { host::uvm_count.pageout_done += npages; }
__attribute__((weak)) void uvm_pageout_start(int npages) { uvmexp.paging += npages; }

// The generic page I/O is built into the programs that test it
// (genfs_io_host_tests); elsewhere a vnode caches no pages: there is
// nothing to write or free, and nothing can be paged in.
__attribute__((weak)) int genfs_getpages(void* v) {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    if ((ap->a_flags & PGO_LOCKED) == 0) mutex_exit(ap->a_vp->v_interlock);
    return EIO;
}
__attribute__((weak)) int genfs_putpages(void* v) {
    mutex_exit(static_cast<struct vop_putpages_args*>(v)->a_vp->v_interlock);
    return 0;
}
__attribute__((weak)) int genfs_gop_write(struct vnode*, struct vm_page**, int, int) { return 0; }
__attribute__((weak)) void genfs_markdirty(struct vnode*) {}
__attribute__((weak)) void genfs_rel_pages(struct vm_page** pgs, unsigned int npages) {
    mutex_enter(&uvm_pageqlock);
    uvm_page_unbusy(pgs, static_cast<int>(npages));
    mutex_exit(&uvm_pageqlock);
}
// No swap area unless a test gives one: full, no slots.
__attribute__((weak)) bool uvm_swapisfull(void) { return host::uvm_swap_slots == 0; }
__attribute__((weak)) int uvm_swap_alloc(int* nslots, bool lessok) {
    if (host::uvm_swap_slots == 0) return 0;
    if (*nslots > host::uvm_swap_slots) {
        if (!lessok) return 0;
        *nslots = host::uvm_swap_slots;
    }
    const int slot = host::uvm_swap_next;
    host::uvm_swap_next += *nslots;
    host::uvm_swap_slots -= *nslots;
    host::uvm_swap_calls.push_back({'a', slot, *nslots});
    return slot;
}
__attribute__((weak)) int uvm_swap_put(int swslot, struct vm_page**, int npages, int) {
    host::uvm_swap_calls.push_back({'p', swslot, npages});
    return 0;
}
// Kernel address space is never short here.
__attribute__((weak)) bool uvm_km_va_starved_p(void) { return false; }
// Weak: the windows' own replace these (uvm_bio_host_tests).
__attribute__((weak)) void ubc_purge(struct uvm_object*) { host::uvm_count.ubc_purge++; }
// I/O buffers: fresh ones for raw I/O, freed when given back; the
// callers' own (paging completions) only counted.
}
namespace {
std::set<struct buf*> host_iobufs;
}
extern "C" {
// Weak: the buffer cache's own replaces them (vfs_bio_host_tests).
__attribute__((weak)) kmutex_t bufcache_lock;
__attribute__((weak)) struct buf* getiobuf(struct vnode*, bool) {
    auto* bp = new buf{};
    cv_init(&bp->b_busy, "biolock");
    host_iobufs.insert(bp);
    return bp;
}
__attribute__((weak)) void putiobuf(struct buf* bp) {
    host::uvm_count.putiobuf++;
    if (host_iobufs.erase(bp) == 0) return;
    cv_destroy(&bp->b_busy);
    delete bp;
}
__attribute__((weak)) int bbusy(struct buf* bp, bool, int, kmutex_t*) {
    if ((bp->b_cflags & BC_BUSY) != 0) {
        bp->b_cflags |= BC_WANTED;
        cv_wait(&bp->b_busy, &bufcache_lock);
        return EPASSTHROUGH;
    }
    bp->b_cflags |= BC_BUSY;
    return 0;
}
__attribute__((weak)) void biodone(struct buf* bp) {
    if (bp->b_iodone != nullptr) bp->b_iodone(bp);
}
__attribute__((weak)) void (*biodone_vfs)(struct buf*) = biodone;
__attribute__((weak)) int buf_drain(int) {
    host::uvm_count.buf_drain++;
    return 0;
}
// No vnode has buffers here.
__attribute__((weak)) int vinvalbuf(struct vnode*, int, kauth_cred_t, struct lwp*, bool, int) { return 0; }
// Block devices have no buffers either: reads and writes through the
// buffer cache fail at once.
__attribute__((weak)) int bread(struct vnode*, int64_t, int, kauth_cred_t, int, struct buf** bpp) {
    *bpp = nullptr;
    return EIO;
}
__attribute__((weak)) struct buf* getblk(struct vnode*, int64_t, int, int, int) { return nullptr; }
__attribute__((weak)) void brelse(struct buf*, int) {}
__attribute__((weak)) void bawrite(struct buf*) {}
__attribute__((weak)) void bdwrite(struct buf*) {}
__attribute__((weak)) int vflushbuf(struct vnode*, int) { return 0; }
__attribute__((weak)) int vn_bwrite(void*) { return EIO; }
__attribute__((weak)) int buf_syncwait(void) { return 0; }

// Kernel address space without pages, for the pager's windows: fresh
// numbers that nothing dereferences (the page operations here are
// doubles).  Weak: kernel memory's own replaces it.
__attribute__((weak)) vaddr_t uvm_km_alloc(struct vm_map*, vsize_t size, vsize_t align, int flags) {
    return host::uvm_km_va_alloc(size, align, flags);
}
__attribute__((weak)) void uvm_km_free(struct vm_map*, vaddr_t, vsize_t, int) {}
__attribute__((weak)) struct vm_map* kernel_map;
__attribute__((weak)) struct uvm_object* uvm_kernel_object;
// No map here holds kernel pages of its own: the pager map's windows are
// unmapped before their removal.
__attribute__((weak)) void uvm_km_pgremove_intrsafe(struct vm_map*, vaddr_t, vaddr_t) {}
// A submap: a real map on the kernel pmap over fresh address space of the
// parent.
__attribute__((weak)) struct vm_map* uvm_km_suballoc(struct vm_map* map, vaddr_t* vmin, vaddr_t* vmax,
                                                     vsize_t size, int flags, bool fixed, struct vm_map* submap) {
    size = (size + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    if (fixed) panic("uvm_km_suballoc: the host double places submaps itself");
    const vaddr_t va = uvm_km_alloc(map, size, 0, UVM_KMF_VAONLY);
    if (submap == nullptr) submap = static_cast<struct vm_map*>(kmem_zalloc(sizeof *submap, KM_SLEEPOK));
    uvm_map_setup(submap, va, va + size, flags);
    submap->pmap = pmap_kernel();
    *vmin = va;
    *vmax = va + size;
    return submap;
}
// The fault handler's wiring, for programs without the handler: nothing
// can be faulted in.  Weak: the handler's own, or a test's double,
// replaces them.
__attribute__((weak)) int uvm_fault_wire(struct vm_map*, vaddr_t, vaddr_t, vm_prot_t, int) { return EFAULT; }
__attribute__((weak)) void uvm_fault_unwire(struct vm_map*, vaddr_t, vaddr_t) {}
__attribute__((weak)) void uvm_fault_unwire_locked(struct vm_map*, vaddr_t, vaddr_t) {}
// No other address space is reachable from the host tests.
__attribute__((weak)) int uvm_io(struct vm_map*, struct uio*) { return EFAULT; }
// Nor walked for a core: no regions.
__attribute__((weak)) int uvm_coredump_walkmap(struct proc*, int (*)(struct coredump_region*), void*) { return 0; }
__attribute__((weak)) int uvm_coredump_count_segs(struct proc*) { return 0; }
}

namespace host {
vaddr_t uvm_km_va_alloc(vsize_t size, vsize_t align, int flags) {
    if ((flags & UVM_KMF_VAONLY) == 0) panic("uvm_km_alloc: the host double gives address space only");
    if (align < PAGE_SIZE) align = PAGE_SIZE;
    km_next = (km_next + align - 1) & ~(align - 1);
    const vaddr_t va = km_next;
    km_next += size;
    return va;
}
std::vector<swap_call> uvm_swap_calls;
int uvm_swap_slots;
int uvm_swap_next = 1;
int (*uvm_swap_get_hook)(struct vm_page*, int, int);
vaddr_t km_next = 0x70000000;
std::map<vaddr_t, paddr_t> kmappings;
int uvm_vslock_error;
std::vector<std::pair<const void*, size_t>> uvm_vslocked;
std::vector<anon_mapping> uvm_anon_mapped;
int uvm_anon_mmap_calls;
bool uvm_anon_map_faulting;
}  // namespace host

// Raw I/O on the host: user memory is the process's, so the "mapping"
// keeps the user address and nothing needs wiring.
namespace {
int host_physio_wire(struct vmspace*, void*, size_t, vm_prot_t) { return 0; }
void host_physio_unwire(struct vmspace*, void*, size_t) {}
int host_physio_map(struct buf* bp, vsize_t) {
    bp->b_saveaddr = bp->b_data;
    return 0;
}
void host_physio_unmap(struct buf* bp, vsize_t) {
    bp->b_data = bp->b_saveaddr;
    bp->b_saveaddr = nullptr;
}
}  // namespace

struct physio_pageops physio_pageops = {host_physio_wire, host_physio_unwire, host_physio_map, host_physio_unmap};

// The file systems' copies through the page cache, without windows: the
// host cannot reach a kernel address, so each page is fetched busy by the
// object's pager and copied through its "physical" memory.  Weak: the
// windows' own replace them (uvm_bio_host_tests).
namespace {
// As the real windows fault pages in, a write may reach past the end of
// the file (the writer has grown its backing store already), and a page
// the write covers whole need not be read first.
struct vm_page* host_ubc_page(struct uvm_object* uobj, voff_t pgoff, bool write, bool overwrite, int advice,
                              int* errorp) {
    struct vm_page* pg = nullptr;
    int npages = 1;
    int flags = PGO_SYNCIO;
    if (write) flags |= PGO_PASTEOF | (overwrite ? PGO_OVERWRITE : 0);
    mutex_enter(uobj->vmobjlock);
    *errorp = uobj->pgops->pgo_get(uobj, pgoff, &pg, &npages, 0, write ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ,
                                   advice, flags);
    return *errorp == 0 ? pg : nullptr;
}
void host_ubc_release(struct uvm_object* uobj, struct vm_page* pg, bool dirty) {
    mutex_enter(uobj->vmobjlock);
    if (dirty) pg->flags &= ~PG_CLEAN;
    uvm_page_unbusy(&pg, 1);
    mutex_exit(uobj->vmobjlock);
}
}  // namespace

extern "C" {
__attribute__((weak)) int ubc_uiomove(struct uvm_object* uobj, struct uio* uio, vsize_t todo, int advice, int flags) {
    const bool write = uio->uio_rw == UIO_WRITE;
    int first_error = 0;
    while (todo > 0) {
        const voff_t off = uio->uio_offset;
        const voff_t pgoff = off & ~static_cast<voff_t>(PAGE_MASK);
        const vsize_t inpage = static_cast<vsize_t>(off - pgoff);
        vsize_t len = PAGE_SIZE - inpage;
        if (len > todo) len = todo;
        int error = 0;
        const bool whole = inpage == 0 && len == PAGE_SIZE;
        struct vm_page* pg = host_ubc_page(uobj, pgoff, write, whole && (flags & UBC_FAULTBUSY), advice, &error);
        if (pg != nullptr) {
            auto* kva = reinterpret_cast<char*>(host::uvm_phys(pg->pa));
            if (first_error == 0) error = uiomove(kva + inpage, len, uio);
            host_ubc_release(uobj, pg, write && error == 0);
        }
        if (error != 0 && first_error == 0) first_error = error;
        if (first_error != 0 && (flags & UBC_PARTIALOK)) break;
        todo -= len;
    }
    return first_error;
}

__attribute__((weak)) void ubc_zerorange(struct uvm_object* uobj, int64_t off, size_t len, int) {
    while (len > 0) {
        const voff_t pgoff = off & ~static_cast<int64_t>(PAGE_MASK);
        const size_t inpage = static_cast<size_t>(off - pgoff);
        size_t n = PAGE_SIZE - inpage;
        if (n > len) n = len;
        int error = 0;
        if (struct vm_page* pg = host_ubc_page(uobj, pgoff, true, false, 0, &error); pg != nullptr) {
            memset(host::uvm_phys(pg->pa) + inpage, 0, n);
            host_ubc_release(uobj, pg, true);
        }
        off += static_cast<int64_t>(n);
        len -= n;
    }
}
}  // extern "C"

// The memory device's checks: the host has no physical memory to hand out
// and no kernel map to consult, so both refuse; mm_host_tests brings its own.
extern "C" __attribute__((weak)) int mm_md_physacc(paddr_t, int) { return EFAULT; }
extern "C" __attribute__((weak)) bool uvm_kernacc(void*, size_t, vm_prot_t) { return false; }
