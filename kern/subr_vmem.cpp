// Resource arenas.  See sys/vmem.h for the structure and its locking.
//
// Boundary tags come from each arena's spare reserve, refilled first from
// a static supply (so arenas work before pools do) and then from the tag
// pool "vmembt", whose pages come from kmem_meta_arena without needing new
// tags.
#include "sys/vmem.h"

#include <machine/intr.h>
#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/evcnt.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "kern/subr_vmem_internal.h"
#include "sys/callout.h"
#include "sys/systm.h"
#include "sys/workqueue.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pdpolicy.h"


// Manages ranges of numbers, typically addresses, with boundary tags: a tag heads each span and
// further tags cover its free and busy segments in address order. Small vmem_alloc requests go
// through per-size pool caches, whose pages come from the same arena by way of vmem_xalloc. That
// searches size-ordered free lists, imports a span from the source arena when nothing fits, and
// splits the chosen segment; vmem_xfree merges neighbours and hands wholly free imported spans
// back. Tags are obtained before the arena lock is taken for the split, because getting one takes
// that lock. A periodic pass resizes each arena's busy-tag hash table.
vmem_t* kmem_va_meta_arena;
vmem_t* kmem_meta_arena;

namespace {

// With the limit at 4, bt_refill stops at five spare tags, so an empty reserve takes five from the
// static list or the pool.
constexpr unsigned BT_MINRESERVE = 4;  // "low": this many spare tags or fewer
constexpr unsigned STATIC_BT_COUNT = 200;
// vmem_xfree lets an arena keep up to this many spare tags before the surplus goes back to the
// shared supplies.
constexpr vmem_size_t BT_FREETRIM_LIMIT = 64;

bt_t static_bts[STATIC_BT_COUNT];
// Static tags that no arena holds. The list, its count and the in-use counter change under
// vmem_btag_lock once bootstrap is over.
struct vmem_btag_list vmem_btag_freelist;
unsigned vmem_btag_freelist_count;
// Taken while an arena lock is held, in bt_refill and bt_freetrim, so code holding it must not go
// on to take an arena lock.
kmutex_t vmem_btag_lock;
// Serialises pool_get for tags. It is taken with the caller's arena lock dropped, since the pool
// may have to allocate a page from an arena.
kmutex_t vmem_btag_refill_lock;
// Guards vmem_list. vmem_rehash_all holds it while it tries arena locks, so it must not be
// acquired with an arena lock held.
kmutex_t vmem_list_lock;
struct {
    struct vmem* lh_first;
} vmem_list;
bool vmem_bootstrapped;

// The static tags handed out and supplied, attached by evcnt_init.
struct evcnt static_bt_inuse_ev = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "vmem", "static_bt_inuse");
// Set once, at bootstrap. After that, static_bt_inuse plus vmem_btag_freelist_count equals this
// count, as each move of a static tag changes both.
struct evcnt static_bt_count_ev = EVCNT_INITIALIZER(EVCNT_KIND_MISC, nullptr, "vmem", "static_bt_count");
EVCNT_ATTACH_STATIC(static_bt_inuse_ev);
EVCNT_ATTACH_STATIC(static_bt_count_ev);

struct pool vmem_btag_pool;
// Until this is set, bt_refill has only the static tags to draw on and reports ENOMEM when they
// run out.
bool vmem_btag_pool_ready;
vmem_t* vmem_boot_base;  // kmem_arena, given to vmem_subsystem_init
vmem_t kmem_va_meta_arena_store;
vmem_t kmem_meta_arena_store;

// Indexed by tag type from 1 to 4; vmem_dump maps a value outside that range to entry 0.
const char* const bt_type_names[] = {"BOGUS", "span", "static span", "free", "busy"};

// ---- the lists over the tags' and arenas' link fields ----------------------

// Free lists, busy-hash chains and spare lists: through bt_freelist.
using tag_list = ilist<&vmem_btag::bt_freelist>;
// An arena's spans and segments in address order.
using seg_queue = itailq<&vmem_btag::bt_seglist>;
using arena_list = ilist<&vmem::vm_alllist>;

inline void list_insert_head(struct vmem_btag_list* head, bt_t* bt) { tag_list(*head).insert_head(bt); }
inline void list_remove(bt_t* bt) { tag_list::remove(bt); }

inline bt_t* seg_next(bt_t* bt) { return seg_queue::next(bt); }
inline bt_t* seg_prev(vmem_t* vm, bt_t* bt) { return seg_queue(vm->vm_seglist).prev(bt); }
inline void seg_insert_tail(vmem_t* vm, bt_t* bt) { seg_queue(vm->vm_seglist).insert_tail(bt); }
inline void seg_insert_before(bt_t* where, bt_t* bt) { seg_queue::insert_before(where, bt); }
inline void seg_remove(vmem_t* vm, bt_t* bt) { seg_queue(vm->vm_seglist).remove(bt); }

// Position of the highest set bit, so 5 gives 2 and 8 gives 3. The argument must not be zero, for
// which __builtin_clzl is undefined.
inline int floor_log2(vmem_size_t q) { return static_cast<int>(sizeof(unsigned long) * 8 - 1) - __builtin_clzl(q); }
inline bool is_pow2(vmem_size_t x) { return x != 0 && (x & (x - 1)) == 0; }

inline vmem_size_t quanta(vmem_t* vm, vmem_size_t size) { return size >> vm->vm_quantum_shift; }

// Over the 4 bytes of the (32-bit) start address in little-endian memory
// order, as the target stores it.
inline uint32_t bt_hash_addr(vmem_addr_t addr) {
    uint32_t a = static_cast<uint32_t>(addr);
    uint32_t h = 5381;
    for (int i = 0; i < 4; i++) h = h * 257 + ((a >> (8 * i)) & 0xff);
    return h * 257;
}

// Reads the table pointer and size together, so the arena lock must be held: vmem_rehash_all
// replaces both.
inline struct vmem_btag_list* bt_hashhead(vmem_t* vm, vmem_addr_t addr) {
    return &vm->vm_hashlist[bt_hash_addr(addr) % vm->vm_hashsize];
}

// List i holds segments of 2^i up to 2^(i+1) - 1 quanta; one of 5 quanta goes on list 2. The size
// must be final before the call, and at least one quantum. A tag whose size changes has to be
// taken off first and inserted again.
void bt_insfree(vmem_t* vm, bt_t* bt) {
    int idx = floor_log2(quanta(vm, bt->bt_size));
    list_insert_head(&vm->vm_freelist[idx], bt);
}

// Busy tags use the same link field as free and spare ones, so the tag must be off any such list
// first. The type is left to the caller.
void bt_insbusy(vmem_t* vm, bt_t* bt) {
    list_insert_head(bt_hashhead(vm, bt->bt_start), bt);
    vm->vm_nbusytag++;
    vm->vm_inuse += bt->bt_size;
}

// Subtracts the tag's current size, so it has to run before merging changes bt_size.
void bt_rembusy(vmem_t* vm, bt_t* bt) {
    vm->vm_nbusytag--;
    vm->vm_inuse -= bt->bt_size;
    list_remove(bt);
}

// Matches only the exact start of an allocation; an address inside one yields nullptr.
bt_t* bt_lookupbusy(vmem_t* vm, vmem_addr_t addr) {
    for (bt_t* bt : tag_list(*bt_hashhead(vm, addr)))
        if (bt->bt_start == addr) return bt;
    return nullptr;
}

// ---- boundary-tag supply ---------------------------------------------------

inline bool bt_is_static(bt_t* bt) { return bt >= &static_bts[0] && bt < &static_bts[STATIC_BT_COUNT]; }

// Arena lock held.
void bt_free(vmem_t* vm, bt_t* bt) {
    list_insert_head(&vm->vm_freetags, bt);
    vm->vm_nfreetags++;
}

int bt_refill(vmem_t* vm, int flags);

// Takes one spare tag; the arena lock is not held.  NULL when none can be
// had (with VM_NOTAGREFILL, when the reserve is empty).
bt_t* bt_alloc(vmem_t* vm, int flags) {
    mutex_enter(&vm->vm_lock);
    // The lock is dropped for bt_refill, which takes it itself. Another thread may use up the new
    // tags before it is retaken, hence the loop.
    while (vm->vm_nfreetags <= BT_MINRESERVE && !(flags & VM_NOTAGREFILL)) {
        mutex_exit(&vm->vm_lock);
        if (bt_refill(vm, VM_NONBLOCK | VM_QUICKFIT) != 0) return nullptr;
        mutex_enter(&vm->vm_lock);
    }
    // The last tags can be reached only with VM_NOTAGREFILL: other callers leave the loop with
    // more than BT_MINRESERVE in hand.
    bt_t* bt = tag_list(vm->vm_freetags).remove_head();
    if (bt != nullptr) vm->vm_nfreetags--;
    mutex_exit(&vm->vm_lock);
    return bt;
}

// Arena lock not held.  0 once the reserve is above low, else ENOMEM.
int bt_refill(vmem_t* vm, int flags) {
    mutex_enter(&vm->vm_lock);
    if (vm->vm_nfreetags > BT_MINRESERVE) {
        mutex_exit(&vm->vm_lock);
        return 0;
    }
    mutex_enter(&vmem_btag_lock);
    // Static tags go first, moved with both locks held so that the reserve and the shared list
    // change together.
    while (!tag_list(vmem_btag_freelist).empty() && vm->vm_nfreetags <= BT_MINRESERVE) {
        bt_t* bt = tag_list(vmem_btag_freelist).remove_head();
        vmem_btag_freelist_count--;
        static_bt_inuse_ev.ev_count++;
        bt_free(vm, bt);
    }
    mutex_exit(&vmem_btag_lock);
    while (vm->vm_nfreetags <= BT_MINRESERVE) {
        // The pool's pages come from kmem_meta_arena, which can be this very arena, so holding its
        // lock across pool_get could deadlock.
        mutex_exit(&vm->vm_lock);
        bt_t* bt = nullptr;
        if (vmem_btag_pool_ready) {
            mutex_enter(&vmem_btag_refill_lock);
            bt = static_cast<bt_t*>(pool_get(&vmem_btag_pool, PR_NONBLOCK));
            mutex_exit(&vmem_btag_refill_lock);
        }
        mutex_enter(&vm->vm_lock);
        // The pool had nothing to give or is not set up yet. Whether that is a failure depends on
        // the reserve, which others may have filled meanwhile.
        if (bt == nullptr) break;
        seg_queue::new_entry(bt);  // fresh from the pool: on no list yet
        tag_list::new_entry(bt);
        bt_free(vm, bt);
    }
    bool low = vm->vm_nfreetags <= BT_MINRESERVE;
    mutex_exit(&vm->vm_lock);
    if (low) return ENOMEM;
    // Keep the arenas that supply tag pages stocked.  Their refills pass
    // VM_NOTAGREFILL, which also stops this step from recursing.
    if (kmem_meta_arena != nullptr && !(flags & VM_NOTAGREFILL)) {
        // The nested calls are made with no lock held, and their results are ignored because vm
        // itself already has its tags.
        int f = (flags & ~(VM_QUICKFIT | VM_TIGHTFIT)) | VM_NOTAGREFILL | VM_QUICKFIT;
        if (vmem_boot_base != nullptr) (void)bt_refill(vmem_boot_base, f);
        (void)bt_refill(kmem_va_meta_arena, f);
        (void)bt_refill(kmem_meta_arena, f);
    }
    return 0;
}

// Arena lock held on entry, released on return.
void bt_freetrim(vmem_t* vm, vmem_size_t limit) RELEASE(vm->vm_lock) {
    // Pool tags are gathered on a local list and returned after the arena lock is dropped, because
    // pool_put may free a page back into an arena.
    struct vmem_btag_list topool{nullptr};
    while (vm->vm_nfreetags > limit) {
        bt_t* bt = tag_list(vm->vm_freetags).remove_head();
        vm->vm_nfreetags--;
        // A static tag is part of static_bts and was never a pool item, so it must go back to the
        // shared list instead of pool_put.
        if (bt_is_static(bt)) {
            mutex_enter(&vmem_btag_lock);
            list_insert_head(&vmem_btag_freelist, bt);
            vmem_btag_freelist_count++;
            static_bt_inuse_ev.ev_count--;
            mutex_exit(&vmem_btag_lock);
        } else {
            list_insert_head(&topool, bt);
        }
    }
    mutex_exit(&vm->vm_lock);
    while (bt_t* bt = tag_list(topool).remove_head()) pool_put(&vmem_btag_pool, bt);
}

// Returns unused tags; arena lock not held.
void bt_giveback(vmem_t* vm, bt_t* a, bt_t* b) {
    if (a == nullptr && b == nullptr) return;
    mutex_enter(&vm->vm_lock);
    if (a != nullptr) bt_free(vm, a);
    if (b != nullptr) bt_free(vm, b);
    mutex_exit(&vm->vm_lock);
}

// ---- spans and placement ---------------------------------------------------

int vmem_add1(vmem_t* vm, vmem_addr_t addr, vmem_size_t size, int flags, int type) {
    bt_t* btspan = bt_alloc(vm, flags);
    if (btspan == nullptr) return ENOMEM;
    bt_t* btfree = bt_alloc(vm, flags);
    if (btfree == nullptr) {
        bt_giveback(vm, btspan, nullptr);
        return ENOMEM;
    }
    btspan->bt_type = type;
    btspan->bt_start = addr;
    btspan->bt_size = size;
    btfree->bt_type = BT_FREE;
    btfree->bt_start = addr;
    btfree->bt_size = size;
    mutex_enter(&vm->vm_lock);
    // The span tag must directly precede its segments: vmem_xfree looks one tag back to see
    // whether a whole span has become free, and vmem_check walks in this order.
    seg_insert_tail(vm, btspan);
    seg_insert_tail(vm, btfree);
    bt_insfree(vm, btfree);
    vm->vm_size += size;
    // A thread in vmem_xalloc that searched before this point sees the changed generation and
    // searches again instead of sleeping through the wakeup.
    vm->vm_freegen++;
    cv_broadcast(&vm->vm_cv);
    mutex_exit(&vm->vm_lock);
    return 0;
}

// The step a must be a power of two. For example, align_up(0x3000, 0x4000) is 0x4000, and a
// multiple of a is returned unchanged.
inline vmem_addr_t align_up(vmem_addr_t x, vmem_size_t a) { return (x + a - 1) & ~(vmem_addr_t)(a - 1); }
// Two addresses lie in different boundary-sized blocks when they differ in a bit at or above the
// boundary's own. With boundary 0x4000, 0x3000 and 0x4fff differ in bit 14, so they cross. A
// boundary of 0 gives an empty mask, so nothing crosses.
inline bool crosses(vmem_addr_t a, vmem_addr_t b, vmem_size_t boundary) {
    return ((a ^ b) & -(vmem_addr_t)boundary) != 0;
}

// Finds the lowest suitable start in a free segment without changing it. The end is kept as the
// last address, not one past it, so a segment reaching the top of the address space does not wrap
// to 0.
bool vmem_fit(const bt_t* bt, vmem_size_t size, vmem_size_t align, vmem_size_t phase, vmem_size_t nocross,
              vmem_addr_t minaddr, vmem_addr_t maxaddr, vmem_addr_t* addrp) {
    vmem_addr_t end = bt->bt_start + (bt->bt_size - 1);
    if (end > maxaddr) end = maxaddr;
    vmem_addr_t start = bt->bt_start > minaddr ? bt->bt_start : minaddr;
    if (start > end) return false;
    // Aligning start - phase and adding phase back gives an address that is phase beyond a
    // multiple of align: start 0x1000 with align 0x4000 and phase 0x2000 gives 0x2000.
    start = align_up(start - phase, align) + phase;
    if (start < bt->bt_start) start += align;
    // Moves a crossing range to the next boundary. Size 0x2000 at 0x3000 with nocross 0x4000 moves
    // to 0x4000, and then needs the segment to reach at least 0x5fff.
    if (crosses(start, start + size - 1, nocross)) start = align_up(start - phase, nocross) + phase;
    // The moves above may have passed the end or wrapped round to a low address. Comparing end -
    // start with size - 1 avoids an addition that could overflow.
    if (start < bt->bt_start || start > end || end - start < size - 1) return false;
    *addrp = start;
    return true;
}

// ---- quantum caches --------------------------------------------------------

void* qc_poolpage_alloc(struct pool* pp, int flags) {
    auto* qc = static_cast<qcache_t*>(pp->pr_qcache);
    vmem_t* vm = qc->qc_vmem;
    int vf = ((flags & PR_SLEEPOK) ? VM_SLEEPOK : VM_NONBLOCK) | VM_QUICKFIT;
    vmem_addr_t addr;
    // The page size is larger than vm_qcache_max, so vmem_alloc goes straight to vmem_xalloc and
    // does not come back into the caches.
    if (vmem_alloc(vm, vm->vm_qcache_allocator.pa_pagesz, vf, &addr) != 0) return nullptr;
    return reinterpret_cast<void*>(addr);
}

void qc_poolpage_free(struct pool* pp, void* page) {
    auto* qc = static_cast<qcache_t*>(pp->pr_qcache);
    vmem_t* vm = qc->qc_vmem;
    vmem_free(vm, reinterpret_cast<vmem_addr_t>(page), vm->vm_qcache_allocator.pa_pagesz);
}

// Pool flag of the quantum caches beside PR_NOTOUCH and PR_UNALIGNED.
constexpr int QC_POOL_EXTRA_FLAG = 0x200;

void qc_init(vmem_t* vm, vmem_size_t qcache_max, int ipl) {
    vmem_size_t quantum = vm->vm_quantum_mask + 1;
    // The limit is capped by the number of cache slots and rounded down to whole quanta. If it
    // ends at 0, no caches are made and requests go to vmem_xalloc.
    if (qcache_max > VMEM_QCACHE_IDX_MAX * quantum) qcache_max = VMEM_QCACHE_IDX_MAX * quantum;
    qcache_max &= ~vm->vm_quantum_mask;
    vm->vm_qcache_max = qcache_max;
    if (qcache_max == 0) return;
    struct pool_allocator* pa = &vm->vm_qcache_allocator;
    libkern::memset(pa, 0, sizeof *pa);
    pa->pa_alloc = qc_poolpage_alloc;
    pa->pa_free = qc_poolpage_free;
    // The smallest power of two above three times the largest cached size. With a limit of 32768,
    // 3 * 32768 is 98304 and the page is 131072, room for four of the largest items.
    unsigned int pagesz = 1;
    while (pagesz <= 3 * qcache_max) pagesz <<= 1;
    pa->pa_pagesz = pagesz;

    qcache_t* prevqc = nullptr;
    // Runs from the largest size down, so that a smaller size can share the cache of the next
    // larger one.
    for (size_t i = quanta(vm, qcache_max); i > 0; i--) {
        qcache_t* qc = &vm->vm_qcache_store[i - 1];
        size_t size = i * quantum;
        snprintf(qc->qc_name, sizeof qc->qc_name, "%s-%zu", vm->vm_name, size);
        pool_cache_t pc = pool_cache_init(size, static_cast<unsigned>(quantum), 0,
                                          PR_NOTOUCH | PR_UNALIGNED | QC_POOL_EXTRA_FLAG, qc->qc_name, pa, ipl,
                                          nullptr, nullptr, nullptr);
        pc->pc_pool.pr_qcache = qc;
        qc->qc_vmem = vm;
        qc->qc_cache = pc;
        // Sharing costs nothing when a page holds equally many of both sizes. In a 131072-byte
        // page, items of 32768 and 28672 both fit four times, so the smaller uses the larger's
        // cache; 24576 fits five times and keeps its own.
        if (prevqc != nullptr &&
            prevqc->qc_cache->pc_pool.pr_itemsperpage == pc->pc_pool.pr_itemsperpage) {
            pool_cache_destroy(pc);
            // Leaves the slot's own store without a cache, so that qc_destroy destroys a shared
            // cache once.
            qc->qc_cache = nullptr;
            vm->vm_qcache[i - 1] = prevqc;
            continue;
        }
        vm->vm_qcache[i - 1] = qc;
        prevqc = qc;
    }
}

void qc_destroy(vmem_t* vm) {
    for (size_t i = 0; i < VMEM_QCACHE_IDX_MAX; i++) {
        qcache_t* qc = &vm->vm_qcache_store[i];
        if (qc->qc_cache != nullptr) pool_cache_destroy(qc->qc_cache);
        qc->qc_cache = nullptr;
        vm->vm_qcache[i] = nullptr;
    }
}

// Runs from the first arena's initialisation. No lock covers the vmem_bootstrapped test, so that
// first call must not race with another.
void vmem_bootstrap_globals() {
    mutex_init(&vmem_list_lock, MUTEX_DEFAULT, SPL_VM);
    mutex_init(&vmem_btag_lock, MUTEX_DEFAULT, SPL_VM);
    mutex_init(&vmem_btag_refill_lock, MUTEX_DEFAULT, SPL_VM);
    for (unsigned i = 0; i < STATIC_BT_COUNT; i++) {
        list_insert_head(&vmem_btag_freelist, &static_bts[i]);
        vmem_btag_freelist_count++;
        static_bt_count_ev.ev_count++;
    }
    vmem_bootstrapped = true;
}

vmem_t* vmem_init_common(vmem_t* vm, const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                         void* importfn, vmem_release_t* releasefn, vmem_t* source, vmem_size_t qcache_max,
                         int flags, int ipl) {
    // The quantum has to be a power of two because its mask and shift replace division throughout.
    if (quantum == 0 || !is_pow2(quantum)) panic("vmem_init: %s: quantum %zu is not a power of two", name, quantum);
    if (!vmem_bootstrapped) vmem_bootstrap_globals();
    bool allocated = false;
    if (vm == nullptr) {
        vm = static_cast<vmem_t*>(kmem_alloc(sizeof *vm, (flags & VM_SLEEPOK) ? KM_SLEEPOK : KM_NONBLOCK));
        if (vm == nullptr) return nullptr;
        allocated = true;
    }
    // Caller-supplied storage is cleared too, so it must not hold a live arena. What has to
    // survive, such as the allocated flag, is stored afterwards.
    libkern::memset(vm, 0, sizeof *vm);
    vm->vm_allocated = allocated;
    cv_init(&vm->vm_cv, "vmem");
    mutex_init(&vm->vm_lock, MUTEX_DEFAULT, ipl);
    vm->vm_flags = flags;
    vm->vm_importfn = reinterpret_cast<vmem_import_t*>(importfn);
    vm->vm_releasefn = releasefn;
    vm->vm_arg = source;
    size_t n = 0;
    // A longer name is cut to VMEM_NAME_MAX characters. The copy has to precede qc_init, which
    // builds the cache names from it.
    while (name[n] != '\0' && n < VMEM_NAME_MAX) {
        vm->vm_name[n] = name[n];
        n++;
    }
    vm->vm_name[n] = '\0';
    vm->vm_quantum_mask = quantum - 1;
    vm->vm_quantum_shift = floor_log2(quantum);
    qc_init(vm, qcache_max, ipl);
    seg_queue(vm->vm_seglist).init();
    // Starts with a single bucket inside the arena, so no table has to be allocated here;
    // vmem_rehash_all grows it later.
    vm->vm_hashsize = 1;
    vm->vm_hashlist = &vm->vm_hash0;
    // Needs the segment queue and free lists ready, as the first span goes in here. Size 0 leaves
    // the arena empty, to be filled by vmem_add or by imports.
    if (size != 0 && vmem_add1(vm, base, size, flags, BT_STATIC_SPAN) != 0) {
        vmem_destroy(vm);  // frees the structure only when allocated here
        return nullptr;
    }
    if (flags & VM_EARLYTAGS) (void)bt_refill(vm, VM_NONBLOCK);
    // The arena is put on the list last, so the rehash pass never meets a half-built one.
    mutex_enter(&vmem_list_lock);
    arena_list(vmem_list).insert_head(vm);
    mutex_exit(&vmem_list_lock);
    return vm;
}

// Takes no lock, so the lists can change under it unless the arena is otherwise quiet.
void vmem_dump(vmem_t* vm, void (*pr)(const char*, ...)) {
    pr("vmem %p '%s'\n", vm, vm->vm_name);
    for (bt_t* bt : seg_queue(vm->vm_seglist)) {
        int t = bt->bt_type;
        pr("\t%p: %llu, %llu, %d(%s)\n", bt, (unsigned long long)bt->bt_start, (unsigned long long)bt->bt_size, t,
           bt_type_names[(t >= 1 && t <= 4) ? t : 0]);
    }
    for (int i = VMEM_MAXORDER - 1; i >= 0; i--) {
        if (tag_list(vm->vm_freelist[i]).empty()) continue;
        pr("freelist[%d]\n", i);
        for (bt_t* bt : tag_list(vm->vm_freelist[i])) {
            int t = bt->bt_type;
            pr("\t%p: %llu, %llu, %d(%s)\n", bt, (unsigned long long)bt->bt_start, (unsigned long long)bt->bt_size,
               t, bt_type_names[(t >= 1 && t <= 4) ? t : 0]);
        }
    }
}

}  // namespace

// ---- interface -------------------------------------------------------------

vmem_t* vmem_init(vmem_t* vm, const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                  vmem_import_t* importfn, vmem_release_t* releasefn, vmem_t* source, vmem_size_t qcache_max,
                  int flags, int ipl) {
    return vmem_init_common(vm, name, base, size, quantum, reinterpret_cast<void*>(importfn), releasefn, source,
                            qcache_max, flags, ipl);
}

vmem_t* vmem_create(const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                    vmem_import_t* importfn, vmem_release_t* releasefn, vmem_t* source, vmem_size_t qcache_max,
                    int flags, int ipl) {
    return vmem_init(nullptr, name, base, size, quantum, importfn, releasefn, source, qcache_max, flags, ipl);
}

// VM_SIZEDIMPORT tells vmem_xalloc to call the import function with the extra argument through
// which it reports the size it really supplied.
vmem_t* vmem_xcreate(const char* name, vmem_addr_t base, vmem_size_t size, vmem_size_t quantum,
                     vmem_ximport_t* importfn, vmem_release_t* releasefn, vmem_t* source, vmem_size_t qcache_max,
                     int flags, int ipl) {
    return vmem_init_common(nullptr, name, base, size, quantum, reinterpret_cast<void*>(importfn), releasefn,
                            source, qcache_max, flags | VM_SIZEDIMPORT, ipl);
}

void vmem_destroy(vmem_t* vm) {
    if (arena_list::linked(vm)) {  // not when vmem_init failed
        mutex_enter(&vmem_list_lock);
        arena_list::remove(vm);
        mutex_exit(&vmem_list_lock);
        // Marks the entry as unlinked again, the state the test above relies on.
        arena_list::init_entry(vm);
    }
    // The caches give their pages back to this arena as they go.
    qc_destroy(vm);
    mutex_enter(&vm->vm_lock);
    // This check has to follow qc_destroy, as pages held by the quantum caches are busy tags in
    // this arena until then.
    if (vm->vm_nbusytag != 0) {
        size_t n = vm->vm_nbusytag;
        mutex_exit(&vm->vm_lock);
        panic("vmem_destroy: %s: %zu allocations still outstanding", vm->vm_name, n);
    }
    // Spans and their free segments; imported spans go back to the source.
    while (bt_t* bt = seg_queue(vm->vm_seglist).first()) {
        seg_remove(vm, bt);
        if (bt->bt_type == BT_FREE) {
            list_remove(bt);
        } else if (bt->bt_type == BT_SPAN && vm->vm_releasefn != nullptr) {
            vmem_addr_t a = bt->bt_start;
            vmem_size_t s = bt->bt_size;
            // The release function runs without the lock, as it may enter the source arena. The
            // span's tag is already off the queue, and the loop starts again from the head.
            mutex_exit(&vm->vm_lock);
            vm->vm_releasefn(vm->vm_arg, a, s);
            mutex_enter(&vm->vm_lock);
        }
        bt_free(vm, bt);
    }
    // Saved while the lock is held, since bt_freetrim gives it up. A limit of 0 then sends back
    // all spare tags, including those just collected.
    struct vmem_btag_list* hash = vm->vm_hashlist;
    size_t hashsize = vm->vm_hashsize;
    bt_freetrim(vm, 0);
    if (hash != &vm->vm_hash0) kmem_free(hash, hashsize * sizeof *hash);
    cv_destroy(&vm->vm_cv);
    mutex_destroy(&vm->vm_lock);
    if (vm->vm_allocated) kmem_free(vm, sizeof *vm);
}

int vmem_alloc(vmem_t* vm, vmem_size_t size, int flags, vmem_addr_t* addrp) {
    if (size == 0) panic("vmem_alloc: %s: zero size", vm->vm_name);
    if (size <= vm->vm_qcache_max) {
        // Rounds up to whole quanta and picks that slot. With a 4096-byte quantum, 5000 gives
        // (5000 + 4095) >> 12 = 2, so slot 1. vmem_free computes the same slot from the size it is
        // given.
        qcache_t* qc = vm->vm_qcache[((size + vm->vm_quantum_mask) >> vm->vm_quantum_shift) - 1];
        void* p = pool_cache_get_paddr(qc->qc_cache, (flags & VM_SLEEPOK) ? PR_SLEEPOK : PR_NONBLOCK, nullptr);
        if (p == nullptr) return ENOMEM;
        if (addrp != nullptr) *addrp = reinterpret_cast<vmem_addr_t>(p);
        return 0;
    }
    return vmem_xalloc(vm, size, 0, 0, 0, VMEM_ADDR_MIN, VMEM_ADDR_MAX, flags, addrp);
}

// Bypasses the quantum caches, so the range must be returned through vmem_xfree; vmem_free would
// put a small one into a cache it did not come from.
int vmem_xalloc(vmem_t* vm, vmem_size_t size0, vmem_size_t align, vmem_size_t phase, vmem_size_t nocross,
                vmem_addr_t minaddr, vmem_addr_t maxaddr, int flags, vmem_addr_t* addrp) {
    vmem_size_t quantum = vm->vm_quantum_mask + 1;
    if (size0 == 0) panic("vmem_xalloc: %s: zero size", vm->vm_name);
    if (align == 0) align = quantum;
    if (!is_pow2(align) || (align & vm->vm_quantum_mask) != 0)
        panic("vmem_xalloc: %s: bad alignment %zu", vm->vm_name, align);
    if ((phase & vm->vm_quantum_mask) != 0 || phase >= align)
        panic("vmem_xalloc: %s: bad phase %zu", vm->vm_name, phase);
    // The boundary must be at least the alignment, so that moving a range up to a boundary keeps
    // it aligned.
    if (nocross != 0 && (!is_pow2(nocross) || nocross < align))
        panic("vmem_xalloc: %s: bad boundary %zu", vm->vm_name, nocross);
    vmem_size_t size = (size0 + vm->vm_quantum_mask) & ~vm->vm_quantum_mask;
    if (size < size0) return ENOMEM;  // rounding overflowed: nothing that large
    if (nocross != 0 && size > nocross) return ENOMEM;  // can never fit between boundaries

    // Cutting a piece from the middle of a free segment turns one tag into three, so two extra are
    // taken before the lock. Whatever the split does not use goes back to the reserve.
    bt_t* btnew = bt_alloc(vm, flags);
    if (btnew == nullptr) return ENOMEM;
    bt_t* btnew2 = bt_alloc(vm, flags);
    if (btnew2 == nullptr) {
        bt_giveback(vm, btnew, nullptr);
        return ENOMEM;
    }

    bool quick = (flags & VM_QUICKFIT) != 0;
    vmem_size_t q = quanta(vm, size);
    bt_t* found = nullptr;
    vmem_addr_t start = 0;
    for (;;) {
        int first = floor_log2(q);
        // The quick search starts where any segment is big enough. For 5 quanta, list 2 holds 4 to
        // 7 and may be too small, so it starts at list 3; the full search starts at list 2 and
        // checks sizes.
        if (quick && !is_pow2(q)) first++;
        mutex_enter(&vm->vm_lock);
        if (quick) {
            for (int i = first; i < VMEM_MAXORDER && found == nullptr; i++) {
                // Looks only at each list's head, so the placement limits can rule out a list that
                // has a usable segment further on.
                bt_t* bt = tag_list(vm->vm_freelist[i]).first();
                if (bt != nullptr && vmem_fit(bt, size, align, phase, nocross, minaddr, maxaddr, &start)) found = bt;
            }
            if (found == nullptr) {
                mutex_exit(&vm->vm_lock);
                // One full search follows before importing or sleeping. Later rounds stay with the
                // full search.
                quick = false;
                continue;
            }
        } else {
            for (int i = first; i < VMEM_MAXORDER && found == nullptr; i++)
                for (bt_t* bt : tag_list(vm->vm_freelist[i]))
                    if (bt->bt_size >= size && vmem_fit(bt, size, align, phase, nocross, minaddr, maxaddr, &start)) {
                        found = bt;
                        break;
                    }
        }
        // Leaves the loop with the arena lock still held, so the segment found cannot be taken
        // before it is split.
        if (found != nullptr) break;
        // Read under the lock of the failed search, so that any later free or added span shows up
        // as a difference before sleeping.
        unsigned int gen = vm->vm_freegen;
        mutex_exit(&vm->vm_lock);

        // Requests with their own alignment, phase or boundary neither import nor wait; they fail
        // once the full search finds nothing.
        bool unconstrained = align == quantum && phase == 0 && nocross == 0;
        if (unconstrained && vm->vm_importfn != nullptr) {
            // With VM_BIGIMPORT a request for 4096 imports 65536, so later requests can be served
            // without going to the source.
            vmem_size_t want = (vm->vm_flags & VM_BIGIMPORT) ? 16 * size : size;
            vmem_size_t got = want;
            vmem_addr_t a;
            int error = (vm->vm_flags & VM_SIZEDIMPORT) ? vm->vm_ximportfn(vm->vm_arg, want, &got, flags, &a)
                                                        : vm->vm_importfn(vm->vm_arg, want, flags, &a);
            if (error == 0) {
                // The import only adds a free span; the loop then searches again, as another
                // thread may take it first. If no tags can be had for it, the range goes back to
                // the source.
                if (vmem_add1(vm, a, got, flags, BT_SPAN) != 0) {
                    if (vm->vm_releasefn != nullptr) vm->vm_releasefn(vm->vm_arg, a, got);
                } else {
                    continue;
                }
            }
        }
        if (unconstrained && (flags & VM_SLEEPOK)) {
            uvm_kick_pdaemon();
            mutex_enter(&vm->vm_lock);
            // A free or a new span since the search: look again first.
            if (vm->vm_freegen == gen) cv_wait(&vm->vm_cv, &vm->vm_lock);
            mutex_exit(&vm->vm_lock);
            continue;
        }
        bt_giveback(vm, btnew, btnew2);
        return ENOMEM;
    }

    // Lock held; carve [start, start + size) out of the free tag.
    bt_t* bt = found;
    // Must come off its free list before its size changes, because the list is chosen by size.
    list_remove(bt);
    // The part before start becomes its own free segment. With [0x1000, 0x9000) free and 0x2000
    // wanted at 0x3000, this splits off [0x1000, 0x3000).
    if (start > bt->bt_start) {
        btnew2->bt_type = BT_FREE;
        btnew2->bt_start = bt->bt_start;
        btnew2->bt_size = start - bt->bt_start;
        seg_insert_before(bt, btnew2);
        bt_insfree(vm, btnew2);
        bt->bt_size -= btnew2->bt_size;
        bt->bt_start = start;
        btnew2 = nullptr;
    }
    // The found tag keeps the tail and a new tag takes the allocation: in the same example
    // [0x3000, 0x5000) becomes busy and [0x5000, 0x9000) stays free. An exact fit turns the found
    // tag itself busy.
    if (bt->bt_size - size >= quantum) {
        btnew->bt_type = BT_BUSY;
        btnew->bt_start = start;
        btnew->bt_size = size;
        seg_insert_before(bt, btnew);
        bt_insbusy(vm, btnew);
        bt->bt_start += size;
        bt->bt_size -= size;
        bt_insfree(vm, bt);
        btnew = nullptr;
    } else {
        bt->bt_type = BT_BUSY;
        bt_insbusy(vm, bt);
    }
    if (btnew != nullptr) bt_free(vm, btnew);
    if (btnew2 != nullptr) bt_free(vm, btnew2);
    mutex_exit(&vm->vm_lock);
    if (addrp != nullptr) *addrp = start;
    return 0;
}

void vmem_free(vmem_t* vm, vmem_addr_t addr, vmem_size_t size) {
    if (size == 0) panic("vmem_free: %s: zero size", vm->vm_name);
    if (size <= vm->vm_qcache_max) {
        qcache_t* qc = vm->vm_qcache[((size + vm->vm_quantum_mask) >> vm->vm_quantum_shift) - 1];
        pool_cache_put_paddr(qc->qc_cache, reinterpret_cast<void*>(addr), POOL_PADDR_INVALID);
        return;
    }
    vmem_xfree(vm, addr, size);
}

// Takes ranges straight from vmem_xalloc, given by their exact start. The size may be the
// unrounded one asked for: 5000 matches a tag of 8192 with a 4096-byte quantum. An unknown address
// or another size panics.
void vmem_xfree(vmem_t* vm, vmem_addr_t addr, vmem_size_t size) {
    mutex_enter(&vm->vm_lock);
    bt_t* bt = bt_lookupbusy(vm, addr);
    if (bt == nullptr) {
        mutex_exit(&vm->vm_lock);
        panic("vmem_xfree: %s: %#llx is not allocated", vm->vm_name, (unsigned long long)addr);
    }
    vmem_size_t rounded = (size + vm->vm_quantum_mask) & ~vm->vm_quantum_mask;
    if (rounded != bt->bt_size) {
        vmem_size_t had = bt->bt_size;
        mutex_exit(&vm->vm_lock);
        panic("vmem_xfree: %s: %#llx freed with size %zu, allocated with %zu", vm->vm_name,
              (unsigned long long)addr, size, had);
    }
    bt_rembusy(vm, bt);
    bt->bt_type = BT_FREE;
    vm->vm_freegen++;

    // Tags emptied by merging are set aside and join the spare reserve at the end.
    bt_t* absorbed[2] = {nullptr, nullptr};
    bt_t* t = seg_next(bt);
    // Span tags lie between the segments of different spans and are never BT_FREE, so merging
    // stops at a span's edges even when two spans have adjacent addresses.
    if (t != nullptr && t->bt_type == BT_FREE) {
        list_remove(t);
        seg_remove(vm, t);
        bt->bt_size += t->bt_size;
        absorbed[0] = t;
    }
    t = seg_prev(vm, bt);
    if (t != nullptr && t->bt_type == BT_FREE) {
        list_remove(t);
        seg_remove(vm, t);
        bt->bt_size += t->bt_size;
        // The surviving tag takes over the earlier start. Freeing [0x3000, 0x5000) between free
        // [0x1000, 0x3000) and [0x5000, 0x9000) leaves one segment at 0x1000 of size 0x8000.
        bt->bt_start = t->bt_start;
        absorbed[1] = t;
    }
    t = seg_prev(vm, bt);
    // After merging, a segment right behind its span tag and of equal size means the whole span is
    // free. Static spans stay, as they did not come from the source.
    if (vm->vm_releasefn != nullptr && t != nullptr && t->bt_type == BT_SPAN && t->bt_size == bt->bt_size) {
        vmem_addr_t spanaddr = t->bt_start;
        vmem_size_t spansize = t->bt_size;
        // Both tags leave the queue before the lock is dropped, so no other thread can allocate
        // from a span on its way back to the source.
        seg_remove(vm, bt);
        seg_remove(vm, t);
        vm->vm_size -= spansize;
        cv_broadcast(&vm->vm_cv);
        mutex_exit(&vm->vm_lock);
        vm->vm_releasefn(vm->vm_arg, spanaddr, spansize);
        mutex_enter(&vm->vm_lock);
        bt_free(vm, bt);
        bt_free(vm, t);
    } else {
        bt_insfree(vm, bt);
        cv_broadcast(&vm->vm_cv);
    }
    for (bt_t* a : absorbed)
        if (a != nullptr) bt_free(vm, a);
    bt_freetrim(vm, BT_FREETRIM_LIMIT);
}

int vmem_add(vmem_t* vm, vmem_addr_t addr, vmem_size_t size, int flags) {
    if (size == 0) panic("vmem_add: %s: zero size", vm->vm_name);
    return vmem_add1(vm, addr, size, flags, BT_STATIC_SPAN);
}

// Reads the counters without the lock, so the result is a snapshot. Pages held by quantum caches
// count as allocated, even where their items are free.
vmem_size_t vmem_size(vmem_t* vm, int typemask) {
    switch (typemask) {
    case VMEM_ALLOC:
        return vm->vm_inuse;
    case VMEM_FREE:
        return vm->vm_size - vm->vm_inuse;
    case VMEM_FREE | VMEM_ALLOC:
        return vm->vm_size;
    default:
        panic("vmem_size");
    }
}

vmem_size_t vmem_roundup_size(vmem_t* vm, vmem_size_t size) {
    return (size + vm->vm_quantum_mask) & ~vm->vm_quantum_mask;
}

void vmem_subsystem_init(vmem_t* base) {
    // The order matters: vmem-va imports from base, and vmem-meta imports from vmem-va.
    // kmem_meta_arena is set last of the three, and bt_refill tests it before using the others.
    vmem_boot_base = base;
    vmem_t* va = vmem_init(&kmem_va_meta_arena_store, "vmem-va", 0, 0, PAGE_SIZE, vmem_alloc, vmem_free, base, 0,
                           VM_NONBLOCK | VM_EARLYTAGS | VM_BIGIMPORT, SPL_VM);
    kmem_va_meta_arena = va;
    kmem_meta_arena = vmem_init(&kmem_meta_arena_store, "vmem-meta", 0, 0, PAGE_SIZE, uvm_km_kmem_alloc,
                                uvm_km_kmem_free, va, 0, VM_NONBLOCK | VM_EARLYTAGS, SPL_VM);
    pool_init(&vmem_btag_pool, sizeof(bt_t), 0, 0, PR_HDRINPAGE, "vmembt", &pool_allocator_vmem_meta, SPL_VM);
    // Set only after pool_init, because from here on bt_refill calls pool_get on the pool.
    vmem_btag_pool_ready = true;
}

// The rehash runs as work on its own queue every ten seconds: its pass
// allocates, which the callout's soft interrupt may not.
namespace {
struct workqueue* vmem_rehash_wq;
// One work item is enough because the callout is scheduled again only at the end of a pass, so it
// is not queued while still pending.
struct work vmem_rehash_wk;
void vmem_rehash_work(struct work*, void*) {
    vmem_rehash_all();
    callout_schedule(&vmem_rehash_ch, vmem_rehash_interval);
}
}  // namespace

callout_t vmem_rehash_ch;
int vmem_rehash_interval;

void vmem_rehash_all_kick(void*) { workqueue_enqueue(vmem_rehash_wq, &vmem_rehash_wk, nullptr); }

// The work queue has to exist before the callout is scheduled, since the callout enqueues on it.
void vmem_rehash_start(void) {
    constexpr int schedppq = 1;
    if (const int error = workqueue_create(&vmem_rehash_wq, "vmem_rehash", vmem_rehash_work, nullptr,
                                           127 - 2 * schedppq, SPL_SOFTCLOCK, WQ_MPSAFE);
        error != 0)
        panic("%s: workqueue_create %d\n", "vmem_rehash_start", error);
    callout_init(&vmem_rehash_ch, CALLOUT_MPSAFE);
    callout_setfunc(&vmem_rehash_ch, vmem_rehash_all_kick, nullptr);
    vmem_rehash_interval = 10 * hz;
    callout_schedule(&vmem_rehash_ch, vmem_rehash_interval);
}

void vmem_rehash_all(void) {
    if (!vmem_bootstrapped) return;
    mutex_enter(&vmem_list_lock);
    for (vmem_t* vm : arena_list(vmem_list)) {
        // Only tries the lock, so a busy arena is skipped and looked at again in the next pass.
        if (!mutex_tryenter(&vm->vm_lock)) continue;
        size_t n = vm->vm_nbusytag;
        size_t s = vm->vm_hashsize;
        mutex_exit(&vm->vm_lock);
        if (n < 1) n = 1;
        if (n > 65536) n = 65536;
        // Resizes only when the bucket count is off by more than a factor of two. With 100 buckets
        // the table is left alone from 50 to 200 busy tags, so small swings cause no rehash.
        if (!(n > 2 * s || s > 2 * n)) continue;
        // Allocated with the arena lock dropped, since the allocation may itself need an arena.
        // Zeroed memory makes the buckets empty lists. The busy count may have moved on since,
        // which affects only chain lengths.
        auto* newh = static_cast<struct vmem_btag_list*>(kmem_zalloc(n * sizeof(struct vmem_btag_list), KM_NONBLOCK));
        if (newh == nullptr) continue;
        if (!mutex_tryenter(&vm->vm_lock)) {
            kmem_free(newh, n * sizeof *newh);
            continue;
        }
        struct vmem_btag_list* oldh = vm->vm_hashlist;
        size_t olds = vm->vm_hashsize;
        // The new table must be in place before the tags move, because bt_hashhead picks the
        // bucket from the arena's current table.
        vm->vm_hashlist = newh;
        vm->vm_hashsize = n;
        for (size_t i = 0; i < olds; i++)
            while (bt_t* bt = tag_list(oldh[i]).remove_head()) list_insert_head(bt_hashhead(vm, bt->bt_start), bt);
        mutex_exit(&vm->vm_lock);
        // The first table is the bucket inside the arena, which must not be passed to kmem_free.
        if (oldh != &vm->vm_hash0) kmem_free(oldh, olds * sizeof *oldh);
    }
    mutex_exit(&vmem_list_lock);
}

void vmem_print(uintptr_t addr, const char* modif, void (*pr)(const char*, ...)) {
    vmem_dump(reinterpret_cast<vmem_t*>(addr), pr);
}

void vmem_printall(const char* modif, void (*pr)(const char*, ...)) {
    for (vmem_t* vm : arena_list(vmem_list)) vmem_dump(vm, pr);
}

void vmem_whatis(uintptr_t addr, void (*pr)(const char*, ...)) {
    for (vmem_t* vm : arena_list(vmem_list))
        for (bt_t* bt : seg_queue(vm->vm_seglist)) {
            // Span tags are skipped because they cover the same addresses as the segments behind
            // them.
            if (bt->bt_type != BT_FREE && bt->bt_type != BT_BUSY) continue;
            // Compares with the last address, so a segment ending at the top of the address space
            // still matches.
            if (bt->bt_start <= addr && addr <= bt->bt_start + bt->bt_size - 1) {
                pr("%p is %p+%zu in VMEM '%s' (%s)\n", reinterpret_cast<void*>(addr),
                   reinterpret_cast<void*>(bt->bt_start), static_cast<size_t>(addr - bt->bt_start), vm->vm_name,
                   bt->bt_type == BT_BUSY ? "allocated" : "free");
                // Ends the walk of this arena only. An address can be reported again for another
                // arena, such as the source it was imported from.
                break;
            }
        }
}

// Returns 0 when the tags and counters agree and 1 otherwise, holding the arena lock throughout.
// It panics and prints nothing, leaving the reaction to the caller.
int vmem_check(vmem_t* vm) {
    int bad = 0;
    mutex_enter(&vm->vm_lock);
    vmem_size_t total = 0, inuse = 0;
    size_t nbusy = 0;
    vmem_addr_t span_end = 0;  // one past the current span
    vmem_addr_t next = 0;
    bool in_span = false;
    bt_t* prev = nullptr;
    for (bt_t* bt = seg_queue(vm->vm_seglist).first(); bt != nullptr; prev = bt, bt = seg_next(bt)) {
        if (bt->bt_size == 0 || (bt->bt_size & vm->vm_quantum_mask) != 0) bad = 1;
        if (bt->bt_type == BT_SPAN || bt->bt_type == BT_STATIC_SPAN) {
            // next is where the following segment must start. On reaching another span it must
            // equal the old span's end, or the segments left a gap or ran over.
            if (in_span && next != span_end) bad = 1;  // previous span not covered
            total += bt->bt_size;
            next = bt->bt_start;
            span_end = bt->bt_start + bt->bt_size;
            in_span = true;
            continue;
        }
        if (!in_span || bt->bt_start != next) bad = 1;
        next = bt->bt_start + bt->bt_size;
        if (bt->bt_type == BT_FREE) {
            // vmem_xfree merges on both sides, so two free segments in a row within a span mean a
            // merge was missed.
            if (prev != nullptr && prev->bt_type == BT_FREE) bad = 1;  // not coalesced
        } else if (bt->bt_type == BT_BUSY) {
            inuse += bt->bt_size;
            nbusy++;
            // The lookup must return this very tag; a missing entry or a second tag with the same
            // start fails here.
            if (bt_lookupbusy(vm, bt->bt_start) != bt) bad = 1;
        } else {
            bad = 1;
        }
    }
    if (in_span && next != span_end) bad = 1;
    if (total != vm->vm_size || inuse != vm->vm_inuse || nbusy != vm->vm_nbusytag) bad = 1;
    // Each segment on a free list must be free and on the list bt_insfree would choose for its
    // present size.
    for (int i = 0; i < VMEM_MAXORDER; i++)
        for (bt_t* bt : tag_list(vm->vm_freelist[i]))
            if (bt->bt_type != BT_FREE || floor_log2(quanta(vm, bt->bt_size)) != i) bad = 1;
    mutex_exit(&vm->vm_lock);
    return bad;
}
