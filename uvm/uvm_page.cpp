// Physical pages: segments, page descriptors, free lists, allocation and
// freeing, the object page tree, wiring, idle-time zeroing.

#include "uvm/uvm_page.h"

#include <machine/atomic.h>
#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/pmap.h>

#include "lib/libkern/format.h"
#include "lib/libkern/libkern.h"
#include "sys/cpu_data.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/rnd.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "uvm/uvm_anon.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"

// Keeps a descriptor for each managed physical page and moves pages between the free queues and
// their owners, objects or anons. At boot uvm_setpagesize comes first, uvm_page_physload records
// the memory segments, and uvm_page_init builds the descriptors in memory from uvm_pageboot_alloc
// and frees the available pages. After that uvm_pagealloc_strat takes a page under uvm_fpageqlock
// and gives it an owner once the lock is dropped; uvm_pagefree cuts that tie and queues the page
// again. A free page is on a global and a per-CPU queue at once, and its offset field then holds
// the CPU state that counts it.
struct uvmexp uvmexp;
struct uvm uvm;
// Guards the free queues, the per-CPU counts of free pages and uvmexp.free. It is a spin lock at
// SPL_VM, so nothing may sleep while holding it.
kmutex_t uvm_fpageqlock;
// The wiring loops in uvm/uvm_object.cpp hold this round uvm_pagewire and uvm_pageunwire, which
// take no lock themselves though they change wire counts and the paging policy's queues.
kmutex_t uvm_pageqlock;
// The first vm_nphysseg entries are kept sorted by start frame, which the binary search in
// vm_physseg_find depends on.
struct vm_physseg vm_physmem[VM_PHYSSEG_MAX];
int vm_nphysseg;
// Copied into uvmexp.reserve_kernel at the end of uvm_page_init; allocation tests the copy, so a
// later change here has no effect on it.
int vm_page_reserve_kernel = 5;
// While false, idle_zero_update stores false in the CPU's flag and uvm_pageidlezero returns
// without zeroing.
bool vm_page_zero_enable = false;

// Equal start and end mean that the pmap has not been asked for the kernel's range yet;
// uvm_pageboot_alloc then asks and afterwards moves the start up past what it hands out.
vaddr_t virtual_space_start;
vaddr_t virtual_space_end;
vaddr_t uvm_maxkaddr;

namespace {
void md_page_protect(struct vm_page* pg, int prot) { pmap_page_protect(VM_PAGE_TO_PPI(pg), prot); }
bool md_clear_modify(struct vm_page* pg) { return pmap_clear_modify(VM_PAGE_TO_PPI(pg)); }
}  // namespace

// The initialisers go by position, so their order must follow the members of struct uvm_pmap_ops.
const struct uvm_pmap_ops uvm_pmap_ops_default = {
    pmap_virtual_space,     pmap_growkernel,        pmap_kenter_pa,    pmap_update,
    pmap_zero_page_generic, pmap_copy_page_generic, pmap_pageidlezero, md_page_protect,
    md_clear_modify,        pmap_kremove,           pmap_extract,
};
// A writable copy of the table. The page code calls the pmap through it, so replacing an entry
// redirects those calls.
struct uvm_pmap_ops uvm_pmap_ops = uvm_pmap_ops_default;

// Bit names in snprintb's format, used by uvm_page_printit for pg->flags; they must stay in step
// with the PG_ bits.
const char page_flagbits[] =
    "\20\1BUSY\2WANTED\3TABLED\4CLEAN\5PAGEOUT\6RELEASED\7FAKE\10RDONLY\11ZERO\12MARKER\15PAGER1";
const char page_pqflagbits[] =
    "\20\1FREE\2ANON\3AOBJ\4READAHEAD\11PRIVATE1\12PRIVATE2\13PRIVATE3\14PRIVATE4\15PRIVATE5"
    "\16PRIVATE6\17PRIVATE7\20PRIVATE8";

namespace {

// Static because uvm_page_init needs a CPU state before there is an allocator to take one from.
struct uvm_cpu_state boot_cpu;

// Size of the bucket array allocated by the last re-colouring (0: the
// boot-time array, which is never freed).
size_t recolor_alloc_size;

// Smaller offsets sort to the left. uvm_pagelookup walks the tree with its own comparison, so a
// change of order must be made in both places.
int uvm_page_compare_nodes(void*, const void* n1, const void* n2) {
    const voff_t a = static_cast<const vm_page*>(n1)->offset;
    const voff_t b = static_cast<const vm_page*>(n2)->offset;
    return a < b ? -1 : a > b ? 1 : 0;
}

// The key is a pointer to a bare voff_t, not to a page.
int uvm_page_compare_key(void*, const void* n, const void* key) {
    const voff_t a = static_cast<const vm_page*>(n)->offset;
    const voff_t b = *static_cast<const voff_t*>(key);
    return a < b ? -1 : a > b ? 1 : 0;
}

// Free queues are linked through pageq (global) or objlist (per CPU); an
// owned page sits on its object's memq through objlist.
using global_free_queue = ilist<&vm_page::pageq>;
using cpu_free_queue = ilist<&vm_page::objlist>;
using memq_view = itailq<&vm_page::objlist>;

// Null until uvm_page_init has set the boot CPU's state, which uvm_pageidlezero allows for.
inline uvm_cpu_state* cur_ucpu() { return static_cast<uvm_cpu_state*>(curcpu()->ci_data.cpu_uvm); }

// The colour is the low bits of the frame number: with 8 colours the mask is 7 and frame 0x1235
// has colour 5. The mask works only when the number of colours is a power of two.
inline int page_color(const vm_page* pg) { return static_cast<int>(atop(pg->pa) & uvmexp.color_mask); }

inline void idle_zero_update(uvm_cpu_state* ucpu) {
    // With 3 zeroed and 10 other free pages the flag takes the value of vm_page_zero_enable; with
    // 10 and 3 it stays as it was.
    if (ucpu->pages[PGFL_ZEROS] < ucpu->pages[PGFL_UNKNOWN]) ucpu->page_idle_zero = vm_page_zero_enable;
}

}  // namespace

// Puts a page on both free queues of its list, colour and kind; the
// caller holds uvm_fpageqlock and keeps uvmexp.free.
void uvm_page_free_enqueue(vm_page* pg, uvm_cpu_state* ucpu, int free_list, int queue) {
    // Computed with the current color_mask, so uvm_page_recolor must install the new mask before
    // it queues pages again.
    const int color = page_color(pg);
    pg->pqflags = PQ_FREE;
    // Inserting at the head means that the page freed last is the first to be handed out again.
    global_free_queue(uvm.page_free[free_list].pgfl_buckets[color].pgfl_queues[queue]).insert_head(pg);
    cpu_free_queue(ucpu->page_free[free_list].pgfl_buckets[color].pgfl_queues[queue]).insert_head(pg);
    // The offset has no other use while the page is free. uvm_page_free_dequeue reads the pointer
    // back to find whose count to lower, so it must not be overwritten before that.
    pg->offset = reinterpret_cast<uintptr_t>(ucpu);
    ucpu->pages[queue]++;
}

// Takes a free page off both its queues.
void uvm_page_free_dequeue(vm_page* pg, int queue) {
    // The links are in the page itself, so the queue heads are not needed here. The caller names
    // the kind, which must be the one the page was queued under, or the wrong count drops.
    global_free_queue::remove(pg);
    cpu_free_queue::remove(pg);
    reinterpret_cast<uvm_cpu_state*>(static_cast<uintptr_t>(pg->offset))->pages[queue]--;
}

namespace {

// Not analysed: called with the object locked, by callers that lock one
// only when the page has an object.
void uvm_pageinsert(uvm_object* uobj, vm_page* pg) NO_THREAD_SAFETY_ANALYSIS {
    // The tree sorts by pg->offset, so the caller must have set the offset, and uobject as well,
    // before coming here.
    rb_tree_insert_node(&uobj->rb_tree, pg);
    if (UVM_OBJ_IS_VNODE(uobj)) {
        // The object's first page takes a hold on the vnode, which uvm_pageremove gives back with
        // the last one. Hence the test for zero before the count goes up.
        if (uobj->uo_npages == 0) vholdl(reinterpret_cast<struct vnode*>(uobj));
        if (uvn_text_p(uobj))
            atomic_inc_uint(&uvmexp.exec_pages);
        else
            atomic_inc_uint(&uvmexp.file_pages);
    } else if (UVM_OBJ_IS_AOBJ(uobj)) {
        atomic_inc_uint(&uvmexp.anon_pages);
    }
    memq_view(uobj->memq).insert_tail(pg);
    pg->flags |= PG_TABLED;
    uobj->uo_npages++;
}

// Not analysed: as uvm_pageinsert.
void uvm_pageremove(uvm_object* uobj, vm_page* pg) NO_THREAD_SAFETY_ANALYSIS {
    // The page leaves the tree while its offset is still the one it was inserted under.
    rb_tree_remove_node(&uobj->rb_tree, pg);
    if (UVM_OBJ_IS_VNODE(uobj)) {
        if (uvn_text_p(uobj))
            atomic_dec_uint(&uvmexp.exec_pages);
        else
            atomic_dec_uint(&uvmexp.file_pages);
        // The count still includes this page, so 1 means that the last page is going and the
        // vnode's hold can be released.
        if (uobj->uo_npages == 1) holdrelel(reinterpret_cast<struct vnode*>(uobj));
    } else if (UVM_OBJ_IS_AOBJ(uobj)) {
        atomic_dec_uint(&uvmexp.anon_pages);
    }
    memq_view(uobj->memq).remove(pg);
    uobj->uo_npages--;
    // Cleared last, as the caller may have passed pg->uobject itself as the object. The offset is
    // left as it was.
    pg->uobject = nullptr;
    pg->flags &= ~PG_TABLED;
}

// Searches one free list from colour `try_color`; uvm_fpageqlock held.
vm_page* uvm_pagealloc_pgfl(uvm_cpu_state* ucpu, int flist, int try_color, int* color_out,
                            int first_queue) {
    // The other kind is found by flipping the lowest bit, so the two queue kinds must be numbered
    // 0 and 1.
    const int second_queue = first_queue ^ 1;
    int color = try_color;
    // The CPU's queue, then the global one, of the first kind, then of the
    // second: looked at one by one, as the first usually answers.
    auto take = [&](pgflist* q, int kind, bool cpu) -> vm_page* {
        // Only the head of the queue is read, so the global view serves for a CPU queue as well,
        // although the two are linked through different fields.
        vm_page* pg = global_free_queue(*q).first();
        if (pg == nullptr) return nullptr;
        if (cpu)
            uvmexp.cpu_hits++;
        else
            uvmexp.cpu_misses++;
        // A page found on the global queue may belong to another CPU's state; the dequeue takes it
        // off that CPU's queue and count too.
        uvm_page_free_dequeue(pg, kind);
        // Counted down under the same hold of the lock as the dequeue, so uvmexp.free agrees with
        // the queues whenever the lock is free.
        uvmexp.free--;
        if (pg->flags & PG_ZERO) uvmexp.zeroed_free--;
        if (color == try_color)
            uvmexp.color_hits++;
        else
            uvmexp.color_misses++;
        *color_out = color;
        return pg;
    };
    do {
        pgflbucket* cb = &ucpu->page_free[flist].pgfl_buckets[color];
        pgflbucket* gb = &uvm.page_free[flist].pgfl_buckets[color];
        if (vm_page* pg = take(&cb->pgfl_queues[first_queue], first_queue, true)) return pg;
        if (vm_page* pg = take(&gb->pgfl_queues[first_queue], first_queue, false)) return pg;
        if (vm_page* pg = take(&cb->pgfl_queues[second_queue], second_queue, true)) return pg;
        if (vm_page* pg = take(&gb->pgfl_queues[second_queue], second_queue, false)) return pg;
        // The search wraps round the colours: with 4 of them and a start at 2 it tries 2, 3, 0 and
        // 1, then gives up on this list.
        color = (color + 1) & uvmexp.color_mask;
    } while (color != try_color);
    return nullptr;
}

}  // namespace

// The third member is the node's offset within a page. It is 0 because tree_node comes first,
// which uvm_pagelookup relies on when it casts a node to a page.
const rb_tree_ops_t uvm_page_tree_ops = {uvm_page_compare_nodes, uvm_page_compare_key, 0, nullptr};

extern "C" {

void uvm_setpagesize(void) {
    // A page size set before this call is kept; zero means that none was chosen.
    if (uvmexp.pagesize == 0) uvmexp.pagesize = PAGE_SIZE;
    const unsigned ps = static_cast<unsigned>(uvmexp.pagesize);
    // Masks and shifts need a single set bit: 4096 & 4095 is 0 and passes, while 6144 & 6143 is
    // not 0 and panics.
    if ((ps & (ps - 1)) != 0)
        panic("uvm_setpagesize: page size %u (%#x) not a power of two", ps, ps);
    uvmexp.pagemask = uvmexp.pagesize - 1;
    int shift = 0;
    while ((1u << shift) != ps) shift++;
    uvmexp.pageshift = shift;
}

// The bounds are frame numbers, not byte addresses, and the ends are exclusive. [avail_start,
// avail_end) is the part that may be given out; the rest of the segment gets descriptors but is
// not freed to the queues.
void uvm_page_physload(paddr_t start, paddr_t end, paddr_t avail_start, paddr_t avail_end,
                       int free_list) {
    if (uvmexp.pagesize == 0) panic("uvm_page_physload: page size not set!");
    if (free_list < 0 || free_list >= VM_NFREELIST)
        panic("uvm_page_physload: bad free list %d", free_list);
    if (start >= end) panic("uvm_page_physload: start >= end");
    // A full table is no panic: the segment is reported and left out, and the system runs without
    // that memory.
    if (vm_nphysseg == VM_PHYSSEG_MAX) {
        kern::printf("uvm_page_physload: unable to load physical memory segment\n");
        kern::printf("\t%d segments allocated, ignoring 0x%llx -> 0x%llx\n", VM_PHYSSEG_MAX,
                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
        kern::printf("\tincrease VM_PHYSSEG_MAX\n");
        return;
    }
    // Once a segment has descriptors the array is sized and laid out, so no segment may be added.
    for (int i = 0; i < vm_nphysseg; i++)
        if (vm_physmem[i].pages != nullptr)
            panic("uvm_page_physload: tried to add RAM after vm_mem_init");
    // Finds the slot that keeps the table sorted: with starts 0x100 and 0x800 present, a segment
    // at 0x400 goes to slot 1 and the later one moves up.
    int at = 0;
    while (at < vm_nphysseg && vm_physmem[at].start <= start) at++;
    // Runs from the top down so that no entry is overwritten before it has been moved.
    for (int i = vm_nphysseg; i > at; i--) vm_physmem[i] = vm_physmem[i - 1];
    vm_physseg* ps = &vm_physmem[at];
    *ps = vm_physseg{};
    ps->start = start;
    ps->end = end;
    ps->avail_start = avail_start;
    ps->avail_end = avail_end;
    ps->free_list = free_list;
    vm_nphysseg++;
}

// Takes one frame out of the segments for good during boot. The frame leaves its segment, so
// uvm_page_init makes no descriptor for it.
bool uvm_page_physget(paddr_t* pap) {
    // After uvm_page_init the available frames are on the free queues as well, and taking one from
    // a segment would hand it out twice.
    if (uvm.page_init_done) panic("uvm_page_physget: called _after_ bootstrap");
    for (int fl = 0; fl < VM_NFREELIST; fl++) {
        int lnum = -1;
        for (int i = 0; i < vm_nphysseg && lnum < 0; i++) {
            vm_physseg* ps = &vm_physmem[i];
            if (ps->free_list != fl || ps->avail_start >= ps->avail_end) continue;
            // A frame at the very edge of a segment can go without losing others, so the edges are
            // tried first, low end before high end.
            if (ps->avail_start == ps->start) {
                *pap = ptoa(ps->avail_start);
                ps->avail_start++;
                ps->start++;
                lnum = i;
            } else if (ps->avail_end == ps->end) {
                ps->avail_end--;
                // The ends are exclusive, so the new value after the decrement is itself the frame
                // handed out.
                ps->end--;
                *pap = ptoa(ps->avail_end);
                lnum = i;
            }
        }
        // Reached when no edge was usable. The segment is cut just above the frame taken: with
        // start 10 and avail_start 12, frame 12 is handed out and start becomes 13, so frames 10
        // and 11 drop out too.
        for (int i = 0; i < vm_nphysseg && lnum < 0; i++) {
            vm_physseg* ps = &vm_physmem[i];
            if (ps->avail_start >= ps->avail_end) continue;
            *pap = ptoa(ps->avail_start);
            ps->avail_start++;
            ps->start = ps->avail_start;
            lnum = i;
        }
        if (lnum < 0) continue;
        // A segment with nothing left to give is removed and the later ones move down, which keeps
        // the order. The last remaining segment cannot be removed, hence the panic.
        if (vm_physmem[lnum].avail_start >= vm_physmem[lnum].avail_end) {
            if (vm_nphysseg == 1) panic("uvm_page_physget: out of memory!");
            vm_nphysseg--;
            for (int i = lnum; i < vm_nphysseg; i++) vm_physmem[i] = vm_physmem[i + 1];
        }
        return true;
    }
    return false;
}

// Boot-time memory: mapped kernel pages with no way to give them back. The contents are not
// cleared, so uvm_page_init zeroes what it gets.
vaddr_t uvm_pageboot_alloc(vsize_t size) {
    if (virtual_space_start == virtual_space_end) {
        uvm_pmap_ops.virtual_space(&virtual_space_start, &virtual_space_end);
        // The start is rounded up and the end down, so that only whole pages inside the pmap's
        // range are used.
        virtual_space_start = (virtual_space_start + PAGE_MASK) & ~static_cast<vaddr_t>(PAGE_MASK);
        virtual_space_end &= ~static_cast<vaddr_t>(PAGE_MASK);
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192.
    size = (size + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    const vaddr_t addr = virtual_space_start;
    // Compared by subtraction, so that a huge size cannot wrap round in addr + size and pass the
    // test.
    if (size > virtual_space_end - addr) panic("uvm_pageboot_alloc: out of virtual space");
    const vaddr_t end = addr + size;
    // The kernel's page tables must reach end before anything is entered there. The pmap may grow
    // further than asked, and the new limit is remembered to save later calls.
    if (end > uvm_maxkaddr) {
        uvm_maxkaddr = uvm_pmap_ops.growkernel(end);
        if (uvm_maxkaddr < end) panic("uvm_pageboot_alloc: pmap_growkernel() failed");
    }
    virtual_space_start = end;
    for (vaddr_t va = addr; va < end; va += PAGE_SIZE) {
        paddr_t pa;
        if (!uvm_page_physget(&pa)) panic("uvm_pageboot_alloc: out of memory");
        uvm_pmap_ops.kenter_pa(va, pa, VM_PROT_READ | VM_PROT_WRITE, 0);
    }
    // One update after the loop covers the whole run of mappings, before the caller touches the
    // memory.
    uvm_pmap_ops.update(kernel_pmap_ptr);
    return addr;
}

// The boot CPU's entropy source (its uvm_cpu_state is static too).
static krndsource_t boot_cpu_rs;

// The CPU's entropy source under the CPU's name.  The fault path feeds it
// once user programs run.  Until uvm_init runs at start-up the boot CPU
// has no page-allocator state to hold it; its static source serves anyway.
void uvm_cpu_attach(struct cpu_info* ci) {
    uvm_cpu_state* ucpu = static_cast<uvm_cpu_state*>(ci->ci_data.cpu_uvm);
    bool boot = ucpu == nullptr ? ci->ci_data.cpu_index == 0 : ucpu == &boot_cpu;
    // Another CPU must have its state before it attaches, as the state is where its entropy source
    // is recorded.
    if (ucpu == nullptr && !boot) panic("uvm_cpu_attach: CPU %u has no page-allocator state", ci->ci_data.cpu_index);
    // The boot CPU may attach before memory can be allocated, so it uses the static source; the
    // others allocate a zeroed one and may sleep for it.
    krndsource_t* rs = boot ? &boot_cpu_rs : static_cast<krndsource_t*>(kmem_zalloc(sizeof *rs, KM_SLEEPOK));
    if (ucpu != nullptr) ucpu->rs = rs;
    rnd_attach_source(rs, ci->ci_data.cpu_name, RND_TYPE_VM,
                      RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_VALUE);
}

void uvm_page_init(vaddr_t* kvm_startp, vaddr_t* kvm_endp) {
    // The CPU state, the policy and both locks must be ready before the loop below, because
    // uvm_pagefree uses them for the first pages already.
    boot_cpu = uvm_cpu_state{};
    curcpu()->ci_data.cpu_uvm = &boot_cpu;
    uvm.cpus[0] = &boot_cpu;
    uvmpdpol_init();
    mutex_init(&uvm_pageqlock, MUTEX_DRIVER, SPL_NONE);
    mutex_init(&uvm_fpageqlock, MUTEX_SPIN, SPL_VM);

    if (vm_nphysseg == 0) panic("uvm_page_bootstrap: no memory pre-allocated");
    if (uvmexp.ncolors == 0) uvmexp.ncolors = 1;
    // The mask stands in for a remainder, so ncolors must be a power of two; 1 gives mask 0 and
    // puts every page in colour 0.
    uvmexp.color_mask = uvmexp.ncolors - 1;

    psize_t freepages = 0;
    for (int i = 0; i < vm_nphysseg; i++) freepages += vm_physmem[i].end - vm_physmem[i].start;
    // Counts how many pages fit when each also pays for its descriptor. If pages were 4096 bytes
    // and descriptors 128, 1000 frames would give 1001 * 4096 / 4224 = 970 descriptors; they fill
    // 31 pages, leaving at most 969 frames to describe.
    const psize_t pagecount = ((freepages + 1) * PAGE_SIZE) / (PAGE_SIZE + sizeof(vm_page));

    const size_t nbuckets = static_cast<size_t>(uvmexp.ncolors) * VM_NFREELIST;
    // Twice the buckets: the first half serves the global queues, the second the boot CPU's.
    const size_t bucketbytes = 2 * nbuckets * sizeof(pgflbucket);
    const size_t total = bucketbytes + pagecount * sizeof(vm_page);
    char* mem = reinterpret_cast<char*>(uvm_pageboot_alloc(total));
    // The zeroes are the starting state: empty queues, and pages without owner, loans, wiring or
    // flags, as uvm_pagefree expects below.
    libkern::memset(mem, 0, total);
    auto* buckets = reinterpret_cast<pgflbucket*>(mem);
    for (int fl = 0; fl < VM_NFREELIST; fl++) {
        uvm.page_free[fl].pgfl_buckets = buckets + fl * uvmexp.ncolors;
        boot_cpu.page_free[fl].pgfl_buckets = buckets + nbuckets + fl * uvmexp.ncolors;
    }
    recolor_alloc_size = 0;
    auto* pagearray = reinterpret_cast<vm_page*>(mem + bucketbytes);

    // Boot allocation may have shrunk the segments: the descriptors
    // counted above cover what is left.
    psize_t used = 0;
    for (int i = 0; i < vm_nphysseg; i++) {
        vm_physseg* ps = &vm_physmem[i];
        const psize_t n = ps->end - ps->start;
        if (used + n > pagecount) panic("uvm_page_init: %lu descriptors too few", (u_long)pagecount);
        ps->pages = pagearray + used;
        ps->pages_end = ps->pages + n;
        used += n;
        for (psize_t j = 0; j < n; j++) {
            vm_page* pg = &ps->pages[j];
            // Must be set before uvm_pagefree, which derives the page's colour and its free list
            // from pa.
            pg->pa = ptoa(ps->start + j);
            VM_MDPAGE_INIT(pg);
            const paddr_t frame = ps->start + j;
            // Frames of the segment outside the available range keep a descriptor, so
            // uvm_phys_to_vm_page finds them, but they are not counted or queued.
            if (frame >= ps->avail_start && frame < ps->avail_end) {
                uvmexp.npages++;
                uvm_pagefree(pg);
            }
        }
    }

    *kvm_startp = (virtual_space_start + PAGE_MASK) & ~static_cast<vaddr_t>(PAGE_MASK);
    *kvm_endp = virtual_space_end & ~static_cast<vaddr_t>(PAGE_MASK);
    // The reserves are set after the pages are freed and before page_init_done, which closes
    // uvm_page_physload's and uvm_page_physget's boot phase for uvm_page_recolor too.
    uvmexp.reserve_kernel = vm_page_reserve_kernel;
    uvmexp.reserve_daemon = 1;
    uvm.page_init_done = true;
    boot_cpu.page_idle_zero = vm_page_zero_enable;
}

// Returns a busy page tied to obj or anon, or null when the reserves or the lists forbid it; it
// does not wait for memory. With an object, the caller holds the object's lock, since the page
// goes straight into its tree.
struct vm_page* uvm_pagealloc_strat(struct uvm_object* obj, voff_t off, struct vm_anon* anon,
                                    int flags, int strat, int free_list) {
    mutex_spin_enter(&uvm_fpageqlock);
    uvm_cpu_state* ucpu = cur_ucpu();
    // With UVM_FLAG_COLORMATCH the colour follows the offset: with 4 colours, page index 6 asks
    // for colour 2. Otherwise the CPU goes round the colours.
    const int try_color = (flags & UVM_FLAG_COLORMATCH)
                              ? static_cast<int>(atop(off) & uvmexp.color_mask)
                              : ucpu->page_free_nextcolor;
    uvm_kick_pdaemon();

    struct lwp* l = curlwp;
    if (l != nullptr && lwp_eprio(l) > 95) flags |= UVM_PGA_USERESERVE;
    // With reserves of 5 and 1, an ordinary request fails once 5 pages are free. One with
    // UVM_PGA_USERESERVE succeeds down to 2 free pages, and the last one is left to the page
    // daemon.
    if ((uvmexp.free <= uvmexp.reserve_kernel && (flags & UVM_PGA_USERESERVE) == 0) ||
        (uvmexp.free <= uvmexp.reserve_daemon && !(l != nullptr && l == uvm.pagedaemon_lwp))) {
        mutex_spin_exit(&uvm_fpageqlock);
        return nullptr;
    }

    // The kind is only a preference: the search falls back to the other one, so a request for
    // zeroes may get a page that must still be cleared below.
    const int first_queue = (flags & UVM_PGA_ZERO) ? PGFL_ZEROS : PGFL_UNKNOWN;
    int color = try_color;
    vm_page* pg = nullptr;
    switch (strat) {
    case UVM_PGA_STRAT_ONLY:
    case UVM_PGA_STRAT_FALLBACK:
        if (free_list < 0 || free_list >= VM_NFREELIST)
            break;  // no such list: as if it were empty
        // A fallback request goes on to the normal search over the lists when its own has nothing,
        // while STRAT_ONLY ends here with null.
        pg = uvm_pagealloc_pgfl(ucpu, free_list, try_color, &color, first_queue);
        if (pg != nullptr || strat == UVM_PGA_STRAT_ONLY) break;
        [[fallthrough]];
    case UVM_PGA_STRAT_NORMAL:
        for (int fl = 0; fl < VM_NFREELIST && pg == nullptr; fl++)
            pg = uvm_pagealloc_pgfl(ucpu, fl, try_color, &color, first_queue);
        break;
    default:
        // The spin lock is dropped before the panic so that the panic path does not run with it
        // held.
        mutex_spin_exit(&uvm_fpageqlock);
        panic("uvm_pagealloc_strat: bad strat %d", strat);
    }
    if (pg == nullptr) {
        mutex_spin_exit(&uvm_fpageqlock);
        return nullptr;
    }

    // The next request starts one colour after the one found, which spreads successive pages over
    // the cache.
    ucpu->page_free_nextcolor = (color + 1) & uvmexp.color_mask;
    // Read before the flags are overwritten below, as it decides whether the page still has to be
    // cleared.
    const bool zeroed = (pg->flags & PG_ZERO) != 0;
    if (flags & UVM_PGA_ZERO) {
        if (zeroed)
            uvmexp.zero_hits++;
        else
            uvmexp.zero_misses++;
        idle_zero_update(ucpu);
    }
    mutex_spin_exit(&uvm_fpageqlock);

    // The page is off the queues now, so the CPU pointer in offset may be replaced. The offset and
    // flags come before uvm_pageinsert, which sorts by the one and adds PG_TABLED to the other.
    pg->offset = off;
    pg->uobject = obj;
    pg->uanon = anon;
    pg->flags = PG_BUSY | PG_CLEAN | PG_FAKE;
    if (anon != nullptr) {
        anon->page = pg;
        pg->pqflags = PQ_ANON;
        atomic_inc_uint(&uvmexp.anon_pages);
    } else {
        if (obj != nullptr) uvm_pageinsert(obj, pg);
        pg->pqflags = 0;
    }
    if (flags & UVM_PGA_ZERO) {
        // A zero-filled page counts as modified. The clearing itself is done without the spin
        // lock, and is skipped when the idle loop has done it.
        pg->flags &= ~PG_CLEAN;
        if (!zeroed) uvm_pmap_ops.zero_page(VM_PAGE_TO_PHYS(pg));
    }
    return pg;
}

// Cuts the page off from its owner and queues it as free, or only drops the owner when loans
// remain. PG_ZERO is not cleared on the way: it picks the zeroed queue, so it may be set only
// while the contents are still zero.
void uvm_pagefree(struct vm_page* pg) {
    if (pg->loan_count != 0) {
        if (pg->uobject != nullptr) {
            uvm_pageremove(pg->uobject, pg);
            // The object is gone, and with it the copy behind it that a clean page could be read
            // from again, so remaining borrowers must see the page as dirty.
            pg->flags &= ~PG_CLEAN;
        } else if (pg->uanon != nullptr) {
            // With PQ_ANON the anon owns the page and only its ownership ends. Without it the anon
            // was a borrower, so its loan is given back: a count of 1 becomes 0 and the page goes
            // on to be freed.
            if (pg->pqflags & PQ_ANON) {
                pg->pqflags &= ~PQ_ANON;
                atomic_dec_uint(&uvmexp.anon_pages);
            } else {
                pg->loan_count--;
            }
            pg->uanon->page = nullptr;
            pg->uanon = nullptr;
        }
        if (pg->flags & PG_WANTED) wakeup(pg);
        pg->flags &= ~(PG_BUSY | PG_WANTED | PG_RELEASED | PG_PAGER1);
        // Somebody still borrows the page, so it must not reach the free queues; without an anon
        // it also leaves the paging queues.
        if (pg->loan_count != 0) {
            if (pg->uanon == nullptr) uvm_pagedequeue(pg);
            return;
        }
    }

    if (pg->uobject != nullptr) {
        uvm_pageremove(pg->uobject, pg);
    } else if (pg->uanon != nullptr) {
        pg->uanon->page = nullptr;
        pg->uanon = nullptr;
        if (pg->pqflags & PQ_ANON) atomic_dec_uint(&uvmexp.anon_pages);
    }
    uvm_pagedequeue(pg);
    // wire_count holds the number of wirings, while uvmexp.wired counts pages, so it drops by one
    // whatever the count was.
    if (pg->wire_count != 0) {
        pg->wire_count = 0;
        uvmexp.wired--;
    }

    // The steps above do without this lock; it covers the queues and their counters, which must
    // change together.
    mutex_spin_enter(&uvm_fpageqlock);
    uvm_cpu_state* ucpu = cur_ucpu();
    const int queue = (pg->flags & PG_ZERO) ? PGFL_ZEROS : PGFL_UNKNOWN;
    uvm_page_free_enqueue(pg, ucpu, uvm_page_lookup_freelist(pg), queue);
    uvmexp.free++;
    if (queue == PGFL_ZEROS) uvmexp.zeroed_free++;
    idle_zero_update(ucpu);
    mutex_spin_exit(&uvm_fpageqlock);
}

void uvm_page_unbusy(struct vm_page** pgs, int npgs) {
    for (int i = 0; i < npgs; i++) {
        vm_page* pg = pgs[i];
        // Pagers may leave slots empty or marked as unwanted, and those are passed over.
        if (pg == nullptr || pg == PGO_DONTCARE) continue;
        if (pg->flags & PG_WANTED) wakeup(pg);
        // Somebody asked for the page to be freed while it was busy, so the holder who ends the
        // busy state does it. PG_RELEASED is cleared first so that the flag does not go with the
        // page.
        if (pg->flags & PG_RELEASED) {
            pg->flags &= ~PG_RELEASED;
            uvm_pagefree(pg);
        } else {
            pg->flags &= ~(PG_BUSY | PG_WANTED);
        }
    }
}

// Every fault and page-cache read looks pages up: the object's tree
// (uvm_page_tree_ops, by offset) is walked here with the comparison in
// line rather than called for each node.
static_assert(offsetof(struct vm_page, tree_node) == 0, "uvm_page_tree_ops keeps the node first");
// Returns the resident page at exactly off, busy or not, or null. The offset is not rounded, so
// callers pass a page-aligned one.
struct vm_page* uvm_pagelookup(struct uvm_object* obj, voff_t off) REQUIRES(*obj->vmobjlock) {
    for (const struct rb_node* n = obj->rb_tree.rbt_root; n != nullptr;) {
        struct vm_page* const pg = reinterpret_cast<struct vm_page*>(const_cast<struct rb_node*>(n));
        if (pg->offset == off) return pg;
        // Child 1 holds the larger offsets: searching for 0x3000 from a page at 0x1000 goes to
        // child 1.
        n = n->rb_nodes[pg->offset < off ? 1 : 0];
    }
    return nullptr;
}

// Puts newpg in oldpg's place in the object. uo_npages and the kind counters stay as they are,
// since one page goes as another comes; newpg must not belong to an object yet.
void uvm_pagereplace(struct vm_page* oldpg, struct vm_page* newpg) REQUIRES(*oldpg->uobject->vmobjlock) {
    // Spelled through oldpg, as the lock is: the analysis follows no local alias.
    newpg->uobject = oldpg->uobject;
    newpg->offset = oldpg->offset;
    // The old page must leave the tree first, because both have the same offset and the tree takes
    // one node for each key.
    rb_tree_remove_node(&oldpg->uobject->rb_tree, oldpg);
    rb_tree_insert_node(&oldpg->uobject->rb_tree, newpg);
    // Inserted next to the old page while that one is still on the list, so newpg keeps its
    // position in memq.
    memq_view(oldpg->uobject->memq).insert_after(oldpg, newpg);
    newpg->flags |= PG_TABLED;
    memq_view(oldpg->uobject->memq).remove(oldpg);
    oldpg->uobject = nullptr;
    oldpg->flags &= ~PG_TABLED;
}

// Moves a page to another object or offset, and with a null newobj just takes it out. Both objects
// must be locked, and the offset may change only while the page is in no tree.
void uvm_pagerealloc(struct vm_page* pg, struct uvm_object* newobj, voff_t newoff) {
    if (pg->uobject != nullptr) uvm_pageremove(pg->uobject, pg);
    if (newobj != nullptr) {
        pg->uobject = newobj;
        pg->offset = newoff;
        uvm_pageinsert(newobj, pg);
    }
}

void uvm_pagewire(struct vm_page* pg) {
    // The first wiring takes the page off the paging queues, so that the page daemon does not find
    // it there; later ones only raise the count.
    if (pg->wire_count == 0) {
        uvmpdpol_pagedequeue(pg);
        uvmexp.wired++;
    }
    pg->wire_count++;
}

void uvm_pageunwire(struct vm_page* pg) {
    pg->wire_count--;
    // The last unwiring puts the page back among the active ones. The count must already be zero
    // here, and calls must pair with uvm_pagewire, as nothing stops the count from going below
    // zero.
    if (pg->wire_count == 0) {
        uvmpdpol_pageactivate(pg);
        uvmexp.wired--;
    }
}

void uvm_pageactivate(struct vm_page* pg) {
    // A wired page is left alone, since it must stay off the queues until uvm_pageunwire activates
    // it.
    if (pg->wire_count == 0) uvmpdpol_pageactivate(pg);
}

void uvm_pagedeactivate(struct vm_page* pg) { uvmpdpol_pagedeactivate(pg); }

void uvm_pageenqueue(struct vm_page* pg) {
    if (pg->wire_count == 0) uvmpdpol_pageenqueue(pg);
}

void uvm_pagedequeue(struct vm_page* pg) {
    // Pages that are on no paging queue are accepted, which lets uvm_pagefree call this for new
    // and wired pages.
    if (uvmpdpol_pageisqueued_p(pg)) uvmpdpol_pagedequeue(pg);
}

void uvm_pagezero(struct vm_page* pg) {
    // The new contents differ from any backing copy, so the page must not be taken for clean.
    pg->flags &= ~PG_CLEAN;
    uvm_pmap_ops.zero_page(VM_PAGE_TO_PHYS(pg));
}

void uvm_pagecopy(struct vm_page* src, struct vm_page* dst) {
    dst->flags &= ~PG_CLEAN;
    uvm_pmap_ops.copy_page(VM_PAGE_TO_PHYS(src), VM_PAGE_TO_PHYS(dst));
}

// Binary search over the sorted segments, whose ends are exclusive: in a segment [0x100, 0x200),
// frame 0x1ff has index 0xff and frame 0x200 lies outside. On failure the result is -1 and *offidx
// is not written.
int vm_physseg_find(paddr_t frame, int* offidx) {
    int lo = 0, hi = vm_nphysseg;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        const vm_physseg* ps = &vm_physmem[mid];
        if (frame < ps->start) {
            hi = mid;
        } else if (frame >= ps->end) {
            lo = mid + 1;
        } else {
            if (offidx != nullptr) *offidx = static_cast<int>(frame - ps->start);
            return mid;
        }
    }
    return -1;
}

struct vm_page* uvm_phys_to_vm_page(paddr_t pa) {
    int off;
    const int seg = vm_physseg_find(atop(pa), &off);
    // Before uvm_page_init a segment can be found but has no descriptors yet, which also gives
    // null.
    if (seg < 0 || vm_physmem[seg].pages == nullptr) return nullptr;
    return &vm_physmem[seg].pages[off];
}

paddr_t uvm_vm_page_to_phys(const struct vm_page* pg) { return pg->pa; }

bool uvm_pageismanaged(paddr_t pa) { return vm_physseg_find(atop(pa), nullptr) >= 0; }

// The page does not record its free list, so it is looked up through the segment. Freeing a page
// outside the segments therefore panics here.
int uvm_page_lookup_freelist(struct vm_page* pg) {
    const int seg = vm_physseg_find(atop(pg->pa), nullptr);
    if (seg < 0) panic("uvm_page_lookup_freelist: page %p (pa 0x%lx) not managed", pg, (u_long)pg->pa);
    return vm_physmem[seg].free_list;
}

void uvm_page_recolor(int newncolors) {
    // The number of colours can only grow; a smaller or equal request is ignored.
    if (newncolors <= uvmexp.ncolors) return;
    // Before the page layer is up it is enough to note the number: uvm_page_init sizes the buckets
    // by it.
    if (!uvm.page_init_done) {
        uvmexp.ncolors = newncolors;
        return;
    }
    const size_t bucketcount = static_cast<size_t>(newncolors) * VM_NFREELIST;
    const size_t size = 2 * bucketcount * sizeof(pgflbucket);
    // Allocated before the spin lock is taken, because the allocation may sleep.
    auto* bucketarray = static_cast<pgflbucket*>(kmem_alloc(size, KM_SLEEPOK));
    if (bucketarray == nullptr) {
        kern::printf("WARNING: unable to allocate %ld page color buckets\n", 2L * newncolors);
        return;
    }
    size_t freesize = 0;
    void* freearray = nullptr;
    mutex_spin_enter(&uvm_fpageqlock);
    // Another caller may have raised the number during the allocation, so the test is repeated
    // under the lock and the spare array given back.
    if (newncolors <= uvmexp.ncolors) {
        mutex_spin_exit(&uvm_fpageqlock);
        kmem_free(bucketarray, size);
        return;
    }
    uvm_cpu_state* ucpu = cur_ucpu();
    const int oldncolors = uvmexp.ncolors;
    // List 0's global buckets begin the array, so this is also the address to free.
    pgflbucket* oldarray = uvm.page_free[0].pgfl_buckets;
    uvmexp.ncolors = newncolors;
    // From here on page_color uses the new mask, so a page taken from an old bucket lands in its
    // new one: with 2 colours becoming 4, frame 7 moves from colour 1 to 3.
    uvmexp.color_mask = newncolors - 1;
    for (int fl = 0; fl < VM_NFREELIST; fl++) {
        pgflbucket* gnew = bucketarray + fl * newncolors;
        pgflbucket* cnew = bucketarray + bucketcount + fl * newncolors;
        libkern::memset(gnew, 0, newncolors * sizeof(pgflbucket));
        libkern::memset(cnew, 0, newncolors * sizeof(pgflbucket));
        pgflbucket* gold = uvm.page_free[fl].pgfl_buckets;
        uvm.page_free[fl].pgfl_buckets = gnew;
        ucpu->page_free[fl].pgfl_buckets = cnew;
        for (int c = 0; c < oldncolors; c++) {
            for (int q = 0; q < PGFL_NQUEUES; q++) {
                vm_page* pg;
                // Walking the old global buckets is enough, since the dequeue also takes the page
                // off its CPU queue. uvmexp.free stays the same, as no page is gained or lost.
                while ((pg = global_free_queue(gold[c].pgfl_queues[q]).first()) != nullptr) {
                    uvm_page_free_dequeue(pg, q);
                    uvm_page_free_enqueue(pg, ucpu, fl, q);
                }
            }
        }
    }
    if (recolor_alloc_size != 0) {
        freearray = oldarray;
        freesize = recolor_alloc_size;
    }
    recolor_alloc_size = size;
    mutex_spin_exit(&uvm_fpageqlock);
    // Freed after the spin lock is released. freearray is null the first time, when the old
    // buckets are the boot-time ones.
    if (freearray != nullptr) kmem_free(freearray, freesize);
}

void uvm_pageidlezero(void) {
    uvm_cpu_state* ucpu = cur_ucpu();
    // The idle loop runs before the page layer is set up: no free pages yet.
    if (ucpu == nullptr) return;
    // With fewer unzeroed pages than colours the work is not worth starting. The flag goes off,
    // and idle_zero_update can set it again when pages are allocated or freed.
    if (!ucpu->page_idle_zero || ucpu->pages[PGFL_UNKNOWN] < uvmexp.ncolors) {
        ucpu->page_idle_zero = false;
        return;
    }
    // The idle loop gives way to whoever holds the lock. The flag stays set, so the next idle call
    // tries again.
    if (!mutex_tryenter(&uvm_fpageqlock)) return;
    const int firstbucket = ucpu->page_free_nextcolor;
    int nextbucket = firstbucket;
    bool waited = false;
    do {
        for (int fl = 0; fl < VM_NFREELIST; fl++) {
            if (sched_curcpu_runnable_p()) goto quit;
            pgflbucket* cb = &ucpu->page_free[fl].pgfl_buckets[nextbucket];
            pgflbucket* gb = &uvm.page_free[fl].pgfl_buckets[nextbucket];
            vm_page* pg;
            while ((pg = cpu_free_queue(cb->pgfl_queues[PGFL_UNKNOWN]).first()) != nullptr) {
                // Stops before the next page when a thread is ready to run or the lock was
                // contended last time; the flag stays set so that a later call goes on.
                if (waited || sched_curcpu_runnable_p()) goto quit;
                // Off the queues the page cannot be allocated, which is what allows the lock to be
                // dropped while it is cleared.
                uvm_page_free_dequeue(pg, PGFL_UNKNOWN);
                uvmexp.free--;
                pg->pqflags = 0;
                mutex_spin_exit(&uvm_fpageqlock);
                if (!uvm_pmap_ops.pageidlezero(VM_PAGE_TO_PHYS(pg))) {
                    // Work arrived: the page goes back as it was.
                    mutex_spin_enter(&uvm_fpageqlock);
                    pg->pqflags = PQ_FREE;
                    global_free_queue(gb->pgfl_queues[PGFL_UNKNOWN]).insert_head(pg);
                    cpu_free_queue(cb->pgfl_queues[PGFL_UNKNOWN]).insert_head(pg);
                    pg->offset = reinterpret_cast<uintptr_t>(ucpu);
                    ucpu->pages[PGFL_UNKNOWN]++;
                    uvmexp.free++;
                    uvmexp.zero_aborts++;
                    goto quit;
                }
                // Set once the clearing is complete; an interrupted page goes back to the unknown
                // queue without it.
                pg->flags |= PG_ZERO;
                // Failing the first try shows that somebody wants the lock, so it is waited for
                // once to put the page back, and the loop then ends at the next page.
                waited = !mutex_tryenter(&uvm_fpageqlock);
                if (waited) mutex_spin_enter(&uvm_fpageqlock);
                pg->pqflags = PQ_FREE;
                global_free_queue(gb->pgfl_queues[PGFL_ZEROS]).insert_head(pg);
                cpu_free_queue(cb->pgfl_queues[PGFL_ZEROS]).insert_head(pg);
                pg->offset = reinterpret_cast<uintptr_t>(ucpu);
                ucpu->pages[PGFL_ZEROS]++;
                uvmexp.free++;
                uvmexp.zeroed_free++;
            }
        }
        if (ucpu->pages[PGFL_UNKNOWN] < uvmexp.ncolors) break;
        nextbucket = (nextbucket + 1) & uvmexp.color_mask;
    } while (nextbucket != firstbucket);
    // Reached when the colours have been gone through or too few unzeroed pages remain; the jumps
    // to quit skip this and leave the flag set.
    ucpu->page_idle_zero = false;
quit:
    mutex_spin_exit(&uvm_fpageqlock);
}

bool uvm_page_locked_p(struct vm_page* pg) {
    // The object's lock decides when the page has both an object and an anon, as a page on loan
    // can. A page without an owner has no lock to hold and gives true.
    if (pg->uobject != nullptr) return mutex_owned(pg->uobject->vmobjlock);
    if (pg->uanon != nullptr) return mutex_owned(pg->uanon->lock);
    return true;
}

// Not analysed: the debugger prints without taking locks.
void uvm_page_printit(struct vm_page* pg, bool full, void (*pr)(const char*, ...)) NO_THREAD_SAFETY_ANALYSIS {
    char fbuf[128], pqbuf[128];
    snprintb(fbuf, sizeof fbuf, page_flagbits, pg->flags);
    snprintb(pqbuf, sizeof pqbuf, page_pqflagbits, pg->pqflags);
    (*pr)("PAGE %p:\n", pg);
    (*pr)("  flags=%s, pqflags=%s, wire_count=%d, pa=0x%lx\n", fbuf, pqbuf, pg->wire_count,
          (u_long)pg->pa);
    (*pr)("  uobject=%p, uanon=%p, offset=0x%llx loan_count=%d\n", pg->uobject, pg->uanon,
          (unsigned long long)pg->offset, pg->loan_count);
    (*pr)("  [page ownership tracking disabled]\n");
    if (!full) return;
    if ((pg->pqflags & PQ_FREE) == 0) {
        if (pg->pqflags & PQ_ANON) {
            // The page and its anon must point at each other; a mismatch is printed rather than
            // turned into a panic, as the debugger is looking at a system that may be broken.
            if (pg->uanon == nullptr || pg->uanon->page != pg)
                (*pr)("  >>> ANON DOES NOT POINT HERE <<< (%p)\n",
                      pg->uanon != nullptr ? static_cast<void*>(pg->uanon->page) : nullptr);
            else
                (*pr)("  anon backpointer is OK\n");
        } else if (pg->uobject != nullptr) {
            (*pr)("  checking object list\n");
            vm_page* tpg = memq_view(pg->uobject->memq).first();
            while (tpg != nullptr && tpg != pg) tpg = memq_view::next(tpg);
            if (tpg != nullptr)
                (*pr)("  page found on object list\n");
            else
                (*pr)("  >>> PAGE NOT FOUND ON OBJECT LIST! <<<\n");
        }
        return;
    }
    const int seg = vm_physseg_find(atop(pg->pa), nullptr);
    if (seg < 0) return;
    // The queue is worked out from PG_ZERO, the colour and the segment, the way uvm_pagefree chose
    // it, so a changed flag shows up as a page that is not found.
    const int queue = (pg->flags & PG_ZERO) ? PGFL_ZEROS : PGFL_UNKNOWN;
    (*pr)("  checking pageq list\n");
    vm_page* tpg =
        global_free_queue(uvm.page_free[vm_physmem[seg].free_list].pgfl_buckets[page_color(pg)].pgfl_queues[queue])
            .first();
    while (tpg != nullptr && tpg != pg) tpg = global_free_queue::next(tpg);
    if (tpg != nullptr)
        (*pr)("  page found on pageq list\n");
    else
        (*pr)("  >>> PAGE NOT FOUND ON PAGEQ LIST! <<<\n");
}

void uvm_page_printall(void (*pr)(const char*, ...)) {
    (*pr)("%18s %4s %4s %18s %18s\n", "PAGE", "FLAG", "PQ", "UOBJECT", "UANON");
    for (int i = 0; i < vm_nphysseg; i++) {
        // Before uvm_page_init the segments have no descriptors, and the null test skips them.
        for (vm_page* pg = vm_physmem[i].pages; pg != nullptr && pg < vm_physmem[i].pages_end; pg++) {
            (*pr)("%18p %04x %04x %18p %18p", pg, pg->flags, pg->pqflags, pg->uobject, pg->uanon);
            (*pr)("\n");
        }
    }
}

}  // extern "C"
