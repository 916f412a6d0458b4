// Pools: fixed-size items carved from whole pages, one lock per pool.
//
// Lock order: no two pool locks are ever held together.  pool_grow drops
// the pool lock around the page and header allocations, and released
// pages are handed back to their allocator after the lock is dropped.
// pool_head_lock guards pool_head, drainpp and every pr_refcnt;
// pool_allocator_lock guards the allocators' reference counts.
#include "sys/pool.h"

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "sys/ilist.h"
#include "sys/sysctl.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/timetc.h"
#include "sys/vmem.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"

// Hands out fixed-size items from pages and, above that, keeps constructed objects in per-CPU
// groups. pool_get takes from the current page and calls pool_grow when there is none; pool_put
// finds the page header from the item's address and moves the page between the empty, partial and
// full lists. Off-page headers come from other pools, set up through pool_init itself. The cache's
// slow paths trade whole groups with a depot and fall back to pool_get and pool_put. Reclaim first
// empties cache groups into the pool, then returns idle pages to the allocator.
#define LOG_ERR 3

void* pool_page_alloc(struct pool* pp, int flags);
void pool_page_free(struct pool* pp, void* page);
void* pool_page_alloc_meta(struct pool* pp, int flags);
void pool_page_free_meta(struct pool* pp, void* page);
void* pool_page_alloc_vmem_meta(struct pool* pp, int flags);
void pool_page_free_vmem_meta(struct pool* pp, void* page);

// The kernel pmap's translation of an object, 0 when it has none.
static paddr_t pool_cache_kvtophys(void* obj) {
    paddr_t pa;
    return pmap_extract(pmap_kernel(), reinterpret_cast<vaddr_t>(obj), &pa) ? pa : 0;
}

// Pool-cache parts the pool code calls (below).
static void pool_cache_subsystem_setup();
static void pool_cache_fill_record(struct pool_cache* pc, uint8_t* rec);
static void pool_cache_printit(struct pool_cache* pc, bool groups, void (*pr)(const char*, ...));
static int pool_cache_whatis(struct pool_cache* pc, uintptr_t item);

// ---------------------------------------------------------------------------
// Globals.  Everything here is usable before pool_subsystem_init: the lists
// are constant-initialised and a zero kmutex_t is a free adaptive mutex.

struct pool_list_head pool_head = {nullptr, &pool_head.tqh_first};
kmutex_t pool_head_lock;
kmutex_t pool_allocator_lock;
kcondvar_t pool_busy;
// Where pool_drain goes on with its round of the list; null means the head. pool_destroy clears it
// when it names the dying pool, so it does not outlive that pool.
static struct pool* drainpp;
struct pool phpool[PHPOOL_COUNT];
static char phpool_names[PHPOOL_COUNT][12];
// Set before the header pools are created, because pool_init calls phpool_setup again for a pool
// whose headers are off the page.
static bool phpool_ready;
// Seconds of time_uptime that a page must have been empty before pool_reclaim may release it.
int pool_inactive_time = 10;

// A pa_pagesz of 0 is replaced by 4096 when the first pool attaches.
struct pool_allocator pool_allocator_kmem = {pool_page_alloc, pool_page_free, 0, {}, {}, 0, 0, 0};
struct pool_allocator pool_allocator_nointr = {pool_page_alloc, pool_page_free, 0, {}, {}, 0, 0, 0};
struct pool_allocator pool_allocator_meta = {pool_page_alloc_meta, pool_page_free_meta, 0, {}, {}, 0, 0, 0};
struct pool_allocator pool_allocator_vmem_meta = {pool_page_alloc_vmem_meta, pool_page_free_vmem_meta,
                                                  0, {}, {}, 0, 0, 0};

// ---------------------------------------------------------------------------
// Page allocators.

static int page_vmflags(int flags) {
    // Of the pool's flags only PR_SLEEPOK matters here; without it the arena may not wait, so the
    // allocation can fail.
    return ((flags & PR_SLEEPOK) ? VM_SLEEPOK : VM_NONBLOCK) | VM_QUICKFIT;
}

void* pool_page_alloc(struct pool* pp, int flags) {
    uintptr_t va;
    if (uvm_km_kmem_alloc(kmem_va_arena, pp->pr_alloc->pa_pagesz, page_vmflags(flags), &va) != 0)
        return nullptr;
    return reinterpret_cast<void*>(va);
}

void pool_page_free(struct pool* pp, void* page) {
    uvm_km_kmem_free(kmem_va_arena, reinterpret_cast<uintptr_t>(page), pp->pr_alloc->pa_pagesz);
}

// The metadata allocators take their pages from kmem_meta_arena; the tag
// pool's (vmem_meta) without refilling boundary tags, so that supplying tag
// pages never needs new tags.  pool_meta_arena (uvm/uvm_km.h)
// names the arena, or none while the pages come from the page service.
static void* meta_page_alloc(struct pool* pp, int flags, int vmflags) {
    vmem_t* vm = pool_meta_arena(pp->pr_alloc);
    // The extra vmflags reach the arena only; while there is none, the page service is called with
    // the plain pool flags.
    if (vm == nullptr) return pool_page_alloc(pp, flags);
    vmem_addr_t va;
    if (vmem_alloc(vm, pp->pr_alloc->pa_pagesz, page_vmflags(flags) | vmflags, &va) != 0) return nullptr;
    return reinterpret_cast<void*>(va);
}

static void meta_page_free(struct pool* pp, void* page) {
    vmem_t* vm = pool_meta_arena(pp->pr_alloc);
    if (vm == nullptr)
        pool_page_free(pp, page);
    else
        vmem_free(vm, reinterpret_cast<vmem_addr_t>(page), pp->pr_alloc->pa_pagesz);
}

void* pool_page_alloc_meta(struct pool* pp, int flags) { return meta_page_alloc(pp, flags, 0); }
void pool_page_free_meta(struct pool* pp, void* page) { meta_page_free(pp, page); }
void* pool_page_alloc_vmem_meta(struct pool* pp, int flags) { return meta_page_alloc(pp, flags, VM_NOTAGREFILL); }
void pool_page_free_vmem_meta(struct pool* pp, void* page) { meta_page_free(pp, page); }

// ---------------------------------------------------------------------------
// Small helpers.

namespace {

// Links e into a tail queue kept sorted by name, after the entries of the
// same name.
template <auto Link, typename Head, typename T, typename NameOf>
void insert_by_name(Head& head, T* e, const char* name, NameOf name_of, const char* who = __builtin_FUNCTION()) {
    // The scan passes equal names, so a second "b" added to a, b, c lands between the old b and c.
    // The caller holds the list's lock unless the system is cold.
    itailq<Link> q(head);
    T* at = q.first();
    while (at && strcmp(name_of(at), name) <= 0) at = q.next(at);
    if (at)
        q.insert_before(at, e, who);
    else
        q.insert_tail(e, who);
}

// Laid over the first words of a free item, so these are overwritten on every free into such a
// pool. pi_prev is the address of the link that leads here: the page's list head or the pi_next of
// another free item. With pi_next first in the struct, that address is also an item's start, which
// item_is_free relies on when it passes pi_prev to item_index.
struct pool_item {
    pool_item* pi_next;
    pool_item** pi_prev;
};
constexpr size_t POOL_MINITEM = sizeof(pool_item);

// A page's free items (ph_itemlist, kept untyped in the header).
using item_list = ilist<&pool_item::pi_next, &pool_item::pi_prev>;
inline item_list items_of(struct pool_page_header* ph) {
    return item_list(*reinterpret_cast<pool_item**>(&ph->ph_itemlist));
}

using page_list = ilist<&pool_page_header::ph_pagelist>;
using pool_list = itailq<&pool::pr_poollist>;
using allocator_pools = itailq<&pool::pr_alloc_list>;

// The decision is made once, in the constructor, and kept in m: the destructor releases exactly
// what was taken, even if cold changes in between.
struct lock_unless_cold {
    kmutex_t* m;
    explicit lock_unless_cold(kmutex_t* mtx) : m(cold ? nullptr : mtx) {
        if (m) mutex_enter(m);
    }
    ~lock_unless_cold() {
        if (m) mutex_exit(m);
    }
};

// Rounds up: at 8 items a page, 17 items need (17 + 7) / 8 = 3 pages.
unsigned int pages_for(const struct pool* pp, unsigned int n) {
    return n == 0 ? 0 : (n + pp->pr_itemsperpage - 1) / pp->pr_itemsperpage;
}

// Page lists: insert at head, remove anywhere.
void ph_insert_head(struct pool_pagelist* l, struct pool_page_header* ph) { page_list(*l).insert_head(ph); }

void ph_remove(struct pool_page_header* ph) { page_list::remove(ph); }

void ph_move_head(struct pool_pagelist* l, struct pool_page_header* ph) {
    ph_remove(ph);
    ph_insert_head(l, ph);
}

// Partial pages come before empty ones, so empty pages are left alone and can grow old enough for
// pool_reclaim. With both lists empty pr_curpage becomes null, which is what sends pool_get to
// pool_grow.
void pick_curpage(struct pool* pp) REQUIRES(pp->pr_lock) {
    if (!page_list(pp->pr_partpages).empty())
        pp->pr_curpage = page_list(pp->pr_partpages).first();
    else
        pp->pr_curpage = page_list(pp->pr_emptypages).first();
}

// Top-down splay of the off-page header tree on key (a page address).
// Afterwards the root is the node of key if present, else a neighbour.
struct pool_page_header* splay(struct pool_page_header* t, uintptr_t key) {
    if (t == nullptr) return nullptr;
    // A scratch node that gathers two side trees: pages below key hang from its right link, pages
    // above from its left. l and r mark where the next node of each side is attached, so the tree
    // is split on the way down with neither recursion nor a stack.
    struct pool_page_header n;
    n.ph_node.left = n.ph_node.right = nullptr;
    struct pool_page_header* l = &n;
    struct pool_page_header* r = &n;
    for (;;) {
        uintptr_t tk = reinterpret_cast<uintptr_t>(t->ph_page);
        if (key < tk) {
            struct pool_page_header* c = t->ph_node.left;
            if (c == nullptr) break;
            // Two steps in the same direction: the child is rotated up before linking, which is
            // what shortens long one-sided paths.
            if (key < reinterpret_cast<uintptr_t>(c->ph_page)) {
                t->ph_node.left = c->ph_node.right;
                c->ph_node.right = t;
                t = c;
                if (t->ph_node.left == nullptr) break;
            }
            r->ph_node.left = t;
            r = t;
            t = t->ph_node.left;
        } else if (key > tk) {
            struct pool_page_header* c = t->ph_node.right;
            if (c == nullptr) break;
            if (key > reinterpret_cast<uintptr_t>(c->ph_page)) {
                t->ph_node.right = c->ph_node.left;
                c->ph_node.left = t;
                t = c;
                if (t->ph_node.right == nullptr) break;
            }
            l->ph_node.right = t;
            l = t;
            t = t->ph_node.right;
        } else {
            break;
        }
    }
    // Joins the parts again: the root's own subtrees go to the inner ends of the side trees, which
    // then become its children. If key was at the root from the start, both side trees are empty
    // and the root gets its old subtrees back.
    l->ph_node.right = t->ph_node.left;
    r->ph_node.left = t->ph_node.right;
    t->ph_node.left = n.ph_node.right;
    t->ph_node.right = n.ph_node.left;
    return t;
}

// The splay brings a neighbour of the new page to the root, so the tree can be cut there. With
// pages 0x1000 and 0x3000 and a new 0x2000, a root of 0x3000 gives its left subtree to the new
// node and becomes its right child. The address must not be in the tree yet.
void phtree_insert(struct pool* pp, struct pool_page_header* ph) {
    uintptr_t key = reinterpret_cast<uintptr_t>(ph->ph_page);
    struct pool_page_header* t = splay(pp->pr_phtree, key);
    if (t == nullptr) {
        ph->ph_node.left = ph->ph_node.right = nullptr;
    } else if (key < reinterpret_cast<uintptr_t>(t->ph_page)) {
        ph->ph_node.left = t->ph_node.left;
        ph->ph_node.right = t;
        t->ph_node.left = nullptr;
    } else {
        ph->ph_node.right = t->ph_node.right;
        ph->ph_node.left = t;
        t->ph_node.right = nullptr;
    }
    pp->pr_phtree = ph;
}

void phtree_remove(struct pool* pp, struct pool_page_header* ph) {
    struct pool_page_header* t = splay(pp->pr_phtree, reinterpret_cast<uintptr_t>(ph->ph_page));
    if (t != ph) panic("pool_put: %s: page header not in tree", pp->pr_wchan);
    if (t->ph_node.left == nullptr) {
        pp->pr_phtree = t->ph_node.right;
    } else {
        // The left subtree holds only lower pages, so splaying it for the removed page brings up
        // its highest node. That node has no right child, and the right subtree can be hung there
        // without losing anything.
        struct pool_page_header* x = splay(t->ph_node.left, reinterpret_cast<uintptr_t>(ph->ph_page));
        x->ph_node.right = t->ph_node.right;
        pp->pr_phtree = x;
    }
}

// The header of the page holding addr, or NULL.
struct pool_page_header* find_header(struct pool* pp, uintptr_t addr) {
    // Masking the address does not give the page start in such a pool. The highest page that
    // starts at or below addr is taken instead; whether addr is really within its items is left to
    // item_index.
    if (pp->pr_roflags & PR_UNALIGNED) {
        struct pool_page_header* t = splay(pp->pr_phtree, addr);
        pp->pr_phtree = t;
        if (t == nullptr) return nullptr;
        if (reinterpret_cast<uintptr_t>(t->ph_page) <= addr) return t;
        // The root is above addr: the highest page of its lower subtree.
        struct pool_page_header* x = t->ph_node.left;
        if (x == nullptr) return nullptr;
        while (x->ph_node.right) x = x->ph_node.right;
        return x;
    }
    uintptr_t page = addr & pp->pr_alloc->pa_pagemask;
    // The header lies at a fixed offset, so no search is needed. ph_page must name the page
    // itself, which turns away a page that carries no such header.
    if (pp->pr_roflags & PR_HDRINPAGE) {
        auto* ph = reinterpret_cast<struct pool_page_header*>(page + pp->pr_phoffset);
        return reinterpret_cast<uintptr_t>(ph->ph_page) == page ? ph : nullptr;
    }
    struct pool_page_header* t = splay(pp->pr_phtree, page);
    pp->pr_phtree = t;
    // An exact match is needed, because splay leaves a neighbour at the root when the page is
    // missing.
    if (t == nullptr || reinterpret_cast<uintptr_t>(t->ph_page) != page) return nullptr;
    return t;
}

// Items begin after the page's colour and the slack that puts byte pr_itemoffset of an item on an
// aligned address. With alignment 16 and offset 4 the slack is 12: the first item starts at 12 and
// its byte 4 falls on 16. ph_off is a multiple of pr_align, so it does not disturb this.
uintptr_t first_item(const struct pool* pp, const struct pool_page_header* ph) {
    uintptr_t slack = pp->pr_itemoffset ? pp->pr_align - pp->pr_itemoffset : 0;
    return reinterpret_cast<uintptr_t>(ph->ph_page) + ph->ph_off + slack;
}

// Index of item in its page, or -1 when addr is not an item's start.
long item_index(const struct pool* pp, const struct pool_page_header* ph, uintptr_t addr) {
    uintptr_t base = first_item(pp, ph);
    if (addr < base) return -1;
    uintptr_t d = addr - base;
    // With 48-byte items, 96 bytes past the first is index 2, while 100 bytes past it is the
    // inside of an item and gives -1. Addresses beyond the last item are turned away here too,
    // which the tree lookup in find_header does not do.
    if (d % pp->pr_size != 0 || d / pp->pr_size >= pp->pr_itemsperpage) return -1;
    return static_cast<long>(d / pp->pr_size);
}

// Whether item idx of ph (at v) is free in the pool.  A free item's back
// pointer leads to the link that holds it; an item that is out may hold
// anything, so the back pointer is followed only when it is the list head
// or an item of this page.
bool item_is_free(const struct pool* pp, struct pool_page_header* ph, long idx, void* v) {
    // With nothing out, every item of the page is free, and the item's memory need not be read.
    if (ph->ph_nmissing == 0) return true;
    // A set bit means free. The item itself is not read, in keeping with PR_NOTOUCH.
    if (pp->pr_roflags & PR_NOTOUCH) return (ph->ph_bitmap[idx / 32] & (1u << (idx % 32))) != 0;
    auto* pi = static_cast<pool_item*>(v);
    return pi->pi_prev != nullptr &&
           (pi->pi_prev == reinterpret_cast<pool_item**>(&ph->ph_itemlist) ||
            item_index(pp, ph, reinterpret_cast<uintptr_t>(pi->pi_prev)) >= 0) &&
           *pi->pi_prev == pi;
}

// Unlink an empty page being released; the caller frees it later.
void release_page(struct pool* pp, struct pool_page_header* ph, struct pool_pagelist* out) REQUIRES(pp->pr_lock) {
    ph_remove(ph);
    if (!(pp->pr_roflags & PR_HDRINPAGE)) phtree_remove(pp, ph);
    pp->pr_nitems -= pp->pr_itemsperpage;
    pp->pr_npages--;
    pp->pr_npagefree++;
    // The callers that go on using the pool then call pick_curpage. pr_nidle is left to them as
    // well: pool_do_put has not counted the page as idle yet, and pool_reclaim subtracts it
    // itself.
    if (pp->pr_curpage == ph) pp->pr_curpage = nullptr;
    ph_insert_head(out, ph);
}

void pr_pagelist_free(struct pool* pp, struct pool_pagelist* l) {
    while (struct pool_page_header* ph = page_list(*l).remove_head()) {
        // Read before pa_free, since an in-page header goes away with its page. An off-page header
        // goes back to its own pool afterwards, which takes that pool's lock, so pp's lock must
        // not be held here.
        void* page = ph->ph_page;
        pp->pr_alloc->pa_free(pp, page);
        if (!(pp->pr_roflags & PR_HDRINPAGE)) pool_put(pp->pr_phpool, ph);
    }
}

bool pool_ratecheck(struct pool* pp) {
    // Only the seconds of the rate cap are set; compare whole seconds.
    int64_t now = static_cast<int64_t>(time_uptime);
    auto& last = pp->pr_hardlimit_warning_last;
    // A tv_sec of 0 means no warning yet, so one given in second 0 is stored as 1. With a cap of
    // 60 and the last warning at 100, calls up to 159 give false and 160 gives true.
    if (last.tv_sec == 0 || now - last.tv_sec >= pp->pr_hardlimit_ratecap.tv_sec) {
        last.tv_sec = now == 0 ? 1 : now;
        return true;
    }
    return false;
}

void phpool_setup() {
    if (phpool_ready) return;
    phpool_ready = true;
    for (int i = 0; i < PHPOOL_COUNT; i++) {
        size_t size;
        int n;
        if (i == 0) {
            n = 0;
            size = sizeof(struct pool_page_header);
        } else {
            // Header pool i has a bitmap for 32 << i items in 4 << i bytes: i = 2 gives 128 items,
            // 16 bytes and the name phpool-128. The size is counted from the bitmap's offset, so a
            // header takes only the words its pool needs. Pool 0 holds headers for pages that use
            // an item list.
            n = 32 << i;
            size = offsetof(struct pool_page_header, ph_bitmap) + 4u * (1u << i);
        }
        snprintf(phpool_names[i], sizeof phpool_names[i], "phpool-%d", n);
        pool_init(&phpool[i], size, 0, 0, 0, phpool_names[i], &pool_allocator_meta, SPL_VM);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction.

static void pa_attach(struct pool_allocator* pa, struct pool* pp) {
    {
        lock_unless_cold g(&pool_allocator_lock);
        // The first pool sets the allocator up. pool_destroy destroys pa_lock when the count is
        // back at 0, so a later pool has to set it up again.
        if (pa->pa_refcnt++ == 0) {
            if (pa->pa_pagesz == 0) pa->pa_pagesz = 4096;
            allocator_pools(pa->pa_list).init();
            mutex_init(&pa->pa_lock, MUTEX_DEFAULT, SPL_VM);
            // Works for a power of two only: 4096 gives a mask that clears the low 12 bits, and a
            // shift of 12.
            pa->pa_pagemask = ~static_cast<uintptr_t>(pa->pa_pagesz - 1);
            unsigned int shift = 0;
            while ((1u << shift) < pa->pa_pagesz) shift++;
            pa->pa_pageshift = shift;
        }
    }
    (void)pp;
}

// Fixes the page layout for the life of the pool: item size, place of the header, items per page
// and colours. The name is kept as a pointer, so the string must live as long as the pool.
// Parameters that leave no workable layout panic instead of returning an error.
void pool_init(struct pool* pp, size_t size, unsigned int align, unsigned int ioff, int flags,
               const char* name, struct pool_allocator* palloc, int ipl) {
    if (palloc == nullptr) palloc = &pool_allocator_kmem;
    pa_attach(palloc, pp);
    const unsigned int pagesz = palloc->pa_pagesz;

    if (align == 0) align = 8;
    // A free item holds two list words (8 bytes on the target).
    if (size < POOL_MINITEM && !(flags & PR_NOTOUCH)) size = POOL_MINITEM;
    if (size == 0) panic("pool_init: %s: zero item size", name);
    // Keeps the items after the first as well aligned as the first: 20 bytes at alignment 8 become
    // 24.
    size = (size + align - 1) / align * align;
    if (size > pagesz) panic("pool_init: %s: item size %zu above the page size", name, size);
    // An in-page header has room for a bitmap of 32 items only.
    if ((flags & PR_NOTOUCH) && (flags & PR_HDRINPAGE))
        panic("pool_init: %s: PR_NOTOUCH needs an off-page header", name);
    ioff %= align;
    // The same lead-in that first_item works out from pr_itemoffset; the two must agree, or the
    // last item could run past the usable space. The outer modulo makes the slack 0, not a whole
    // alignment, when the offset is 0.
    const unsigned int slack = (align - ioff) % align;
    const unsigned int hdr = POOL_INPAGE_HDRSIZE;

    // Small items get an in-page header even if it costs an item; with 4096-byte pages, items of
    // 256 bytes or more get one only if it costs none. Four 1024-byte items fill such a page
    // exactly, so their header goes off the page. PR_HDRINPAGE overrides the size rule, and
    // PR_NOTOUCH or PR_UNALIGNED alone forces the header out.
    bool inpage;
    if (flags & PR_HDRINPAGE)
        inpage = true;
    else if (flags & (PR_NOTOUCH | PR_UNALIGNED))
        inpage = false;
    else if (size < (pagesz / 16 < 256 ? pagesz / 16 : 256))
        inpage = true;
    else
        inpage = (pagesz - slack) / size == (pagesz - slack - hdr) / size;

    // Zero is the empty state of the page lists, the header tree and the counters, so these are
    // not set one by one below.
    memset(pp, 0, sizeof *pp);
    pp->pr_roflags = static_cast<unsigned int>(flags);
    unsigned int usable;
    if (inpage) {
        pp->pr_roflags |= PR_HDRINPAGE;
        pp->pr_phoffset = pagesz - hdr;
        usable = pagesz - hdr;
    } else {
        pp->pr_phtree = nullptr;
        pp->pr_phoffset = 0;
        usable = pagesz;
    }
    pp->pr_size = static_cast<unsigned int>(size);
    pp->pr_align = align;
    pp->pr_itemoffset = ioff;
    pp->pr_itemsperpage = (usable - slack) / pp->pr_size;
    if (pp->pr_itemsperpage == 0) panic("pool_init: %s: no item fits a page", name);

    if (flags & PR_NOTOUCH) {
        // Finds the smallest bitmap that covers a page: 100 items pass over 64 and stop at i = 2
        // with 128. The search starts at 1 because header pool 0 is not sized by item count.
        int i = 1;
        while (i < PHPOOL_COUNT && (32u << i) < pp->pr_itemsperpage) i++;
        if (i >= PHPOOL_COUNT) panic("%s: too large itemsperpage(%d) for PR_NOTOUCH", name, pp->pr_itemsperpage);
        phpool_setup();
        pp->pr_phpool = &phpool[i];
    } else if (!inpage) {
        phpool_setup();
        pp->pr_phpool = &phpool[0];
    }

    // Space left at the end of a page serves to shift the items of successive pages. Four
    // 1000-byte items in 4096 usable bytes leave 96, so at alignment 8 pool_grow steps ph_off
    // through 0, 8 and so on up to 96, then starts over; at 96 the last item still ends within the
    // page.
    unsigned int spare = usable - slack - pp->pr_itemsperpage * pp->pr_size;
    pp->pr_maxcolor = spare / align * align;
    pp->pr_curcolor = 0;
    // No limits at first: empty pages stay until pool_reclaim, and pool_get does not stop at a
    // count.
    pp->pr_maxpages = UINT32_MAX;
    pp->pr_hardlimit = UINT32_MAX;
    pp->pr_alloc = palloc;
    pp->pr_wchan = name;
    pp->pr_ipl = ipl;
    mutex_init(&pp->pr_lock, MUTEX_DEFAULT, ipl);
    cv_init(&pp->pr_cv, name);

    {
        // Comes after the fields and the lock are set, because pool_drain can pick the pool from
        // the list from here on.
        lock_unless_cold g(&pool_head_lock);
        insert_by_name<&pool::pr_poollist>(pool_head, pp, name, [](const pool* q) { return q->pr_wchan; });
    }
    {
        lock_unless_cold g(&palloc->pa_lock);
        allocator_pools(palloc->pa_list).insert_tail(pp);
    }
}

// The pool leaves the global list before its pages are freed, so pool_drain can no longer pick it.
// A drain under way holds pr_refcnt and is waited for. The caller must have stopped all other use,
// since the lock and the condition variable are destroyed at the end.
void pool_destroy(struct pool* pp) {
    {
        lock_unless_cold g(&pool_head_lock);
        while (pp->pr_refcnt != 0) cv_wait(&pool_busy, &pool_head_lock);
        if (drainpp == pp) drainpp = nullptr;
        pool_list(pool_head).remove(pp);
    }
    struct pool_allocator* pa = pp->pr_alloc;
    {
        lock_unless_cold g(&pa->pa_lock);
        allocator_pools(pa->pa_list).remove(pp);
    }
    {
        lock_unless_cold g(&pool_allocator_lock);
        if (--pa->pa_refcnt == 0) mutex_destroy(&pa->pa_lock);
    }
    // Pages are unlinked under the lock and collected here, then freed once it is dropped.
    struct pool_pagelist freelist = {nullptr};
    mutex_enter(&pp->pr_lock);
    while (struct pool_page_header* ph = page_list(pp->pr_emptypages).first()) release_page(pp, ph, &freelist);
    unsigned int nout = pp->pr_nout;
    mutex_exit(&pp->pr_lock);
    pr_pagelist_free(pp, &freelist);
    // Pages with items still out stay allocated: the items may be in use.
    if (nout != 0) printf("pool_destroy: %s: %u items still out\n", pp->pr_wchan, nout);
    cv_destroy(&pp->pr_cv);
    mutex_destroy(&pp->pr_lock);
}

void pool_set_drain_hook(struct pool* pp, void (*fn)(void*, int), void* arg) {
    // One hook per pool; a second call panics instead of replacing the first. The hook is called
    // with the pool lock dropped, so it may put items back into this same pool.
    if (pp->pr_drain_hook != nullptr) panic("pool_set_drain_hook: %s: already set", pp->pr_wchan);
    pp->pr_drain_hook = fn;
    pp->pr_drain_hook_arg = arg;
}

// ---------------------------------------------------------------------------
// Adding pages.  Entered and left with the pool lock held.

static int pool_grow(struct pool* pp, int flags) REQUIRES(pp->pr_lock) {
    // Other threads may get, put or grow while the lock is off, so what the caller read before is
    // out of date on return. pool_get therefore goes round its loop again and pool_catchup
    // compares the counts afresh.
    mutex_exit(&pp->pr_lock);
    void* page = pp->pr_alloc->pa_alloc(pp, flags);
    if (page == nullptr) {
        // A request that may not sleep gets one more try after the drain hook has run; one that
        // may sleep leaves the waiting to the page allocator.
        if (!(flags & PR_SLEEPOK) && pp->pr_drain_hook) {
            pp->pr_drain_hook(pp->pr_drain_hook_arg, flags);
            page = pp->pr_alloc->pa_alloc(pp, flags);
        }
        if (page == nullptr) {
            mutex_enter(&pp->pr_lock);
            return ENOMEM;
        }
    }
    uintptr_t pva = reinterpret_cast<uintptr_t>(page);
    struct pool_page_header* ph;
    if (pp->pr_roflags & PR_HDRINPAGE) {
        ph = reinterpret_cast<struct pool_page_header*>(pva + pp->pr_phoffset);
    } else {
        // Taken from another pool, which may itself have to grow. On failure the page goes
        // straight back, before any count or list of this pool has changed.
        ph = static_cast<struct pool_page_header*>(pool_get(pp->pr_phpool, flags));
        if (ph == nullptr) {
            pp->pr_alloc->pa_free(pp, page);
            mutex_enter(&pp->pr_lock);
            return ENOMEM;
        }
    }
    mutex_enter(&pp->pr_lock);
    page_list::new_entry(ph);  // fresh header storage
    ph_insert_head(&pp->pr_emptypages, ph);
    ph->ph_page = page;
    ph->ph_time = static_cast<uint32_t>(time_uptime);
    ph->ph_nmissing = 0;
    ph->ph_node.left = ph->ph_node.right = nullptr;
    ph->ph_itemlist = nullptr;
    if (!(pp->pr_roflags & PR_HDRINPAGE)) phtree_insert(pp, ph);
    pp->pr_nidle++;

    ph->ph_off = static_cast<uint16_t>(pp->pr_curcolor);
    pp->pr_curcolor += pp->pr_align;
    if (pp->pr_curcolor > pp->pr_maxcolor) pp->pr_curcolor = 0;

    pp->pr_nitems += pp->pr_itemsperpage;
    if (pp->pr_roflags & PR_NOTOUCH) {
        unsigned int words = (pp->pr_itemsperpage + 31) / 32;
        // Bits past the last item are set too: 40 items use two words and leave bits 40 to 63 set.
        // They are not handed out, because pool_get takes the lowest set bit and the page counts
        // as full after 40 items.
        for (unsigned int w = 0; w < words; w++) ph->ph_bitmap[w] = UINT32_MAX;
    } else {
        uintptr_t item = first_item(pp, ph);
        for (unsigned int n = 0; n < pp->pr_itemsperpage; n++, item += pp->pr_size) {
            auto* pi = reinterpret_cast<pool_item*>(item);
            item_list::new_entry(pi);  // fresh page memory
            // Inserting at the head leaves the highest address first, so a new page is handed out
            // from its end downwards.
            items_of(ph).insert_head(pi);
        }
    }
    // Another thread may have supplied a current page while the lock was off; the new one then
    // stays in reserve on the empty list.
    if (pp->pr_curpage == nullptr) pp->pr_curpage = ph;
    pp->pr_npages++;
    if (pp->pr_npages > pp->pr_hiwat) pp->pr_hiwat = pp->pr_npages;
    pp->pr_npagealloc++;
    return 0;
}

static int pool_catchup(struct pool* pp) REQUIRES(pp->pr_lock) {
    while (pp->pr_nitems < pp->pr_minitems) {
        // Does not sleep, even for a pool_get that may. After a failure the pool stays below its
        // low-water mark until a later call tries again.
        int error = pool_grow(pp, PR_NONBLOCK);
        if (error) return error;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Items.

void* pool_get(struct pool* pp, int flags) {
    mutex_enter(&pp->pr_lock);
    for (;;) {
        if (pp->pr_nout == pp->pr_hardlimit) {
            // At the limit the drain hook gets the first chance to bring items back. The lock is
            // dropped around it, so the count is read again before deciding.
            if (pp->pr_drain_hook) {
                mutex_exit(&pp->pr_lock);
                pp->pr_drain_hook(pp->pr_drain_hook_arg, flags);
                mutex_enter(&pp->pr_lock);
                if (pp->pr_nout < pp->pr_hardlimit) continue;
            }
            // PR_HARDFAIL makes even a request that may sleep fail at the limit. A sleeper goes
            // back to the top after waking, because another thread may have taken the returned
            // item first.
            if ((flags & PR_SLEEPOK) && !(flags & PR_HARDFAIL)) {
                pp->pr_flags |= PR_SLEEPERS;
                cv_wait(&pp->pr_cv, &pp->pr_lock);
                continue;
            }
            if (pp->pr_hardlimit_warning && pool_ratecheck(pp))
                log(LOG_ERR, "%s\n", pp->pr_hardlimit_warning);
            pp->pr_nfail++;
            mutex_exit(&pp->pr_lock);
            return nullptr;
        }
        if (pp->pr_curpage == nullptr) {
            int error = pool_grow(pp, flags);
            // A failed grow does not matter if another thread supplied a page meanwhile. The loop
            // repeats after a success too, since pr_nout may have reached the hard limit while the
            // lock was off.
            if (error != 0 && pp->pr_curpage == nullptr) {
                pp->pr_nfail++;
                mutex_exit(&pp->pr_lock);
                return nullptr;
            }
            continue;
        }
        break;
    }

    struct pool_page_header* ph = pp->pr_curpage;
    void* item;
    if (pp->pr_roflags & PR_NOTOUCH) {
        unsigned int w = 0;
        // Looks for the first word with a free item; running out of words means a full page was
        // left as the current one. Bit b of word w is item 32 * w + b, so bit 3 of word 1 is item
        // 35.
        while (ph->ph_bitmap[w] == 0) {
            if (++w * 32 >= pp->pr_itemsperpage) {
                mutex_exit(&pp->pr_lock);
                panic("pool_get: %s: page empty", pp->pr_wchan);
            }
        }
        unsigned int b = static_cast<unsigned int>(__builtin_ctz(ph->ph_bitmap[w]));
        ph->ph_bitmap[w] &= ~(1u << b);
        item = reinterpret_cast<void*>(first_item(pp, ph) + pp->pr_size * (32 * w + b));
    } else {
        auto* pi = items_of(ph).remove_head();
        if (pi == nullptr) {
            mutex_exit(&pp->pr_lock);
            panic("pool_get: %s: page empty", pp->pr_wchan);
        }
        item_list::init_entry(pi);  // handed out with its link words cleared
        item = pi;
    }
    pp->pr_nitems--;
    pp->pr_nout++;
    // The first item out of an idle page moves it to the partial list. With one item to a page,
    // the next test moves it on to the full list at once.
    if (ph->ph_nmissing == 0) {
        pp->pr_nidle--;
        ph_move_head(&pp->pr_partpages, ph);
    }
    ph->ph_nmissing++;
    // pr_curpage must not name a full page, or the next get would panic, so another is picked.
    // Until then the page stays current and further gets draw on it.
    if (ph->ph_nmissing == pp->pr_itemsperpage) {
        ph_move_head(&pp->pr_fullpages, ph);
        pick_curpage(pp);
    }
    pp->pr_nget++;
    // Comes after the item is detached and counted, since pool_catchup may drop the lock. Its
    // result is ignored because this request already has its item.
    if (pp->pr_nitems < pp->pr_minitems) (void)pool_catchup(pp);
    mutex_exit(&pp->pr_lock);
    return item;
}

// Frees item into its page; pages to release go on freelist.
static void pool_do_put(struct pool* pp, void* v, struct pool_pagelist* freelist) REQUIRES(pp->pr_lock) {
    uintptr_t addr = reinterpret_cast<uintptr_t>(v);
    // The checks build on each other: the header gives the page's base, the base gives the index,
    // and item_is_free needs a valid index. All three run before anything is written, so a bad
    // pointer changes no list or count, and the lock is dropped before the panic.
    struct pool_page_header* ph = find_header(pp, addr);
    if (ph == nullptr) {
        mutex_exit(&pp->pr_lock);
        panic("pool_put: %s: page header missing", pp->pr_wchan);
    }
    long idx = item_index(pp, ph, addr);
    if (idx < 0) {
        mutex_exit(&pp->pr_lock);
        panic("pool_put: %s: %p is not an item", pp->pr_wchan, v);
    }
    if (item_is_free(pp, ph, idx, v)) {
        mutex_exit(&pp->pr_lock);
        panic("pool_put: %s: %p freed twice", pp->pr_wchan, v);
    }
    if (pp->pr_roflags & PR_NOTOUCH) {
        ph->ph_bitmap[idx / 32] |= 1u << (idx % 32);
    } else {
        auto* pi = static_cast<pool_item*>(v);
        item_list::new_entry(pi);  // the caller's data until now
        items_of(ph).insert_head(pi);
    }
    ph->ph_nmissing--;
    pp->pr_nout--;
    pp->pr_nput++;
    pp->pr_nitems++;
    if (pp->pr_curpage == nullptr) pp->pr_curpage = ph;
    // All sleepers are woken although one item came back; those that find the pool at its limit
    // again set the flag anew.
    if (pp->pr_flags & PR_SLEEPERS) {
        pp->pr_flags &= ~PR_SLEEPERS;
        cv_broadcast(&pp->pr_cv);
    }
    if (ph->ph_nmissing == 0) {
        // A page is given back at once only when the pool is above both marks. Otherwise it joins
        // the empty list with a fresh ph_time, which starts the waiting period pool_reclaim
        // checks.
        if (pp->pr_npages > pp->pr_minpages && pp->pr_npages > pp->pr_maxpages) {
            release_page(pp, ph, freelist);
        } else {
            pp->pr_nidle++;
            ph_move_head(&pp->pr_emptypages, ph);
            ph->ph_time = static_cast<uint32_t>(time_uptime);
        }
        pick_curpage(pp);
    } else if (ph->ph_nmissing == pp->pr_itemsperpage - 1) {
        // The page was full until now, so pool_get could not reach it. On the partial list, and as
        // the current page, its one free item is the next to go out.
        ph_move_head(&pp->pr_partpages, ph);
        pp->pr_curpage = ph;
    }
}

void pool_put(struct pool* pp, void* v) {
    struct pool_pagelist freelist = {nullptr};
    mutex_enter(&pp->pr_lock);
    pool_do_put(pp, v, &freelist);
    mutex_exit(&pp->pr_lock);
    pr_pagelist_free(pp, &freelist);
}

// ---------------------------------------------------------------------------
// Water marks and limits.

int pool_prime(struct pool* pp, int n) {
    mutex_enter(&pp->pr_lock);
    int error = 0;
    // Adds pages for n items on top of those the pool has, and raises pr_minpages with each so
    // that pool_reclaim keeps them. At 8 items a page, 20 items add 3 pages. After a failure the
    // pages already added stay and stay counted.
    for (unsigned int np = pages_for(pp, static_cast<unsigned int>(n)); np > 0; np--) {
        error = pool_grow(pp, PR_NONBLOCK);
        if (error) break;
        pp->pr_minpages++;
    }
    // Keeps the upper mark above the lower one: priming 3 pages with a maximum of 2 raises it to
    // 4.
    if (pp->pr_minpages >= pp->pr_maxpages) pp->pr_maxpages = pp->pr_minpages + 1;
    mutex_exit(&pp->pr_lock);
    return error;
}

void pool_setlowat(struct pool* pp, int n) {
    mutex_enter(&pp->pr_lock);
    pp->pr_minitems = static_cast<unsigned int>(n);
    // Replaces the minimum that pool_prime built up instead of adding to it. A failure to reach
    // the new mark is not reported; pool_get tries again when it finds the free items below it.
    pp->pr_minpages = pages_for(pp, pp->pr_minitems);
    if (pp->pr_minitems > pp->pr_nitems) (void)pool_catchup(pp);
    mutex_exit(&pp->pr_lock);
}

void pool_sethiwat(struct pool* pp, int n) {
    mutex_enter(&pp->pr_lock);
    // Frees nothing by itself: the mark is looked at when a put empties a page.
    pp->pr_maxpages = pages_for(pp, static_cast<unsigned int>(n));
    mutex_exit(&pp->pr_lock);
}

void pool_sethardlimit(struct pool* pp, int n, const char* warning, int ratecap) {
    mutex_enter(&pp->pr_lock);
    pp->pr_hardlimit_warning = warning;
    pp->pr_hardlimit = static_cast<unsigned int>(n);
    pp->pr_hardlimit_ratecap.tv_sec = ratecap;
    // Zero lets the next warning out at once, whatever the rate cap.
    pp->pr_hardlimit_warning_last.tv_sec = 0;
    pp->pr_hardlimit_warning_last.tv_usec = 0;
    // Also moves the high-water mark, so that empty pages beyond what n items need are released on
    // put.
    pp->pr_maxpages = pages_for(pp, static_cast<unsigned int>(n));
    mutex_exit(&pp->pr_lock);
}

// ---------------------------------------------------------------------------
// Reclaim and drain.

int pool_reclaim(struct pool* pp) {
    // The hook and the cache go first, without the pool lock, because both put items back into
    // this pool. That is how pages become empty for the scan below.
    if (pp->pr_drain_hook) pp->pr_drain_hook(pp->pr_drain_hook_arg, PR_NONBLOCK);
    if (pp->pr_cache) pool_cache_invalidate(pp->pr_cache);
    // A busy pool is passed over, not waited for. The result is then 0, the same as when no page
    // could be released.
    if (!mutex_tryenter(&pp->pr_lock)) return 0;
    struct pool_pagelist freelist = {nullptr};
    uint32_t now = static_cast<uint32_t>(time_uptime);
    for (struct pool_page_header* ph : page_list(pp->pr_emptypages).safe()) {
        if (pp->pr_npages <= pp->pr_minpages) break;
        // The unsigned difference of 32-bit uptimes stays right across a wrap. The scan goes on
        // instead of stopping, because pages enter the list at its head and older ones stand
        // further back.
        if (now - ph->ph_time < static_cast<uint32_t>(pool_inactive_time)) continue;
        // Stops when the free items left would fall below the low-water mark: at 8 a page, with 16
        // free and a mark of 10, releasing one would leave 8. The second test covers the case
        // where the unsigned subtraction wraps.
        if (pp->pr_nitems - pp->pr_itemsperpage < pp->pr_minitems || pp->pr_nitems < pp->pr_itemsperpage)
            break;
        release_page(pp, ph, &freelist);
        pp->pr_nidle--;
    }
    // Needed because release_page may have cleared pr_curpage.
    pick_curpage(pp);
    mutex_exit(&pp->pr_lock);
    if (page_list(freelist).empty()) return 0;
    pr_pagelist_free(pp, &freelist);
    return 1;
}

bool pool_drain(struct pool** ppp) {
    mutex_enter(&pool_head_lock);
    pool_list pools(pool_head);
    // Each call works on one pool and moves drainpp past it, so repeated calls go round the list.
    struct pool* start = drainpp ? drainpp : pools.first();
    struct pool* pp = start;
    // One lap at most: with no pool holding pages there is nothing to do.
    while (pp && pp->pr_npages == 0) {
        pp = pools.next(pp) ? pools.next(pp) : pools.first();
        if (pp == start) pp = nullptr;
    }
    if (pp == nullptr) {
        mutex_exit(&pool_head_lock);
        if (ppp) *ppp = nullptr;
        return false;
    }
    // Makes pool_destroy wait while the list lock is off during the reclaim. The broadcast below,
    // after the count is lowered, is what lets it go on.
    pp->pr_refcnt++;
    drainpp = pools.next(pp);
    mutex_exit(&pool_head_lock);
    bool freed = pool_reclaim(pp) != 0;
    mutex_enter(&pool_head_lock);
    pp->pr_refcnt--;
    cv_broadcast(&pool_busy);
    mutex_exit(&pool_head_lock);
    // Handed back without a reference: the pool may be destroyed as soon as the list lock is
    // dropped.
    if (ppp) *ppp = pp;
    return freed;
}

// ---------------------------------------------------------------------------
// Start-up.

void pool_subsystem_init(void) {
    mutex_init(&pool_head_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&pool_allocator_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&pool_busy, "poolbusy");
    // This call and the next return at once if creating an earlier pool or cache has already run
    // them.
    phpool_setup();
    pool_cache_subsystem_setup();
}

// ---------------------------------------------------------------------------
// Statistics: the records of the kern.pool sysctl node.

static void put64(uint8_t* rec, unsigned int off, uint64_t v) {
    // Least significant byte first, whatever the CPU's own order: 0x0102 at offset 16 puts 0x02 in
    // byte 16 and 0x01 in byte 17.
    for (int i = 0; i < 8; i++) rec[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

static void pool_fill_record(struct pool* pp, uint8_t* rec) {
    memset(rec, 0, POOL_SYSCTL_RECSIZE);
    // Copies 15 characters at most, so the zero in byte 15 ends a longer name.
    for (int i = 0; i < 15 && pp->pr_wchan[i]; i++) rec[i] = static_cast<uint8_t>(pp->pr_wchan[i]);
    put64(rec, 16, pp->pr_flags | pp->pr_roflags);
    put64(rec, 24, pp->pr_size);
    put64(rec, 32, pp->pr_alloc->pa_pagesz);
    put64(rec, 40, pp->pr_itemsperpage);
    put64(rec, 48, pp->pr_nitems);
    put64(rec, 56, pp->pr_nout);
    put64(rec, 64, pp->pr_hardlimit);
    put64(rec, 72, pp->pr_npages);
    put64(rec, 80, pp->pr_minpages);
    put64(rec, 88, pp->pr_maxpages);
    put64(rec, 96, pp->pr_nget);
    put64(rec, 104, pp->pr_nfail);
    put64(rec, 112, pp->pr_nput);
    put64(rec, 120, pp->pr_npagealloc);
    put64(rec, 128, pp->pr_npagefree);
    put64(rec, 136, pp->pr_hiwat);
    put64(rec, 144, pp->pr_nidle);
    // Without a cache the bytes from offset 152 stay zero from the memset.
    if (struct pool_cache* pc = pp->pr_cache) pool_cache_fill_record(pc, rec);
}

int pool_sysctl_records(void* oldp, size_t* oldlenp,
                        int (*copyout)(const void* kaddr, void* uaddr, size_t len)) {
    // A null buffer asks for the size needed: one record for each pool on the list at this moment.
    if (oldp == nullptr) {
        size_t n = 0;
        for ([[maybe_unused]] struct pool* pp : pool_list(pool_head)) n++;
        *oldlenp = n * POOL_SYSCTL_RECSIZE;
        return 0;
    }
    size_t avail = *oldlenp, written = 0;
    uint8_t rec[POOL_SYSCTL_RECSIZE];
    for (struct pool* pp : pool_list(pool_head)) {
        // Stops after the last whole record that fits and still returns 0; *oldlenp then tells the
        // caller how much was written. written does not exceed avail, so the subtraction cannot
        // wrap.
        if (avail - written < POOL_SYSCTL_RECSIZE) break;
        pool_fill_record(pp, rec);
        int error = copyout(rec, static_cast<uint8_t*>(oldp) + written, POOL_SYSCTL_RECSIZE);
        if (error) {
            *oldlenp = written;
            return error;
        }
        written += POOL_SYSCTL_RECSIZE;
    }
    *oldlenp = written;
    return 0;
}

// The handler runs for the calling thread (curlwp) or, without one, for
// the kernel: the records go out through the matching copy.
static int pool_sysctl_copyout(const void* kaddr, void* uaddr, size_t len) {
    return sysctl_copyout(curlwp, kaddr, uaddr, len);
}

// kern.pool: one record per pool, read without locks.
int pool_sysctl(SYSCTLFN_ARGS) {
    (void)name;
    (void)namelen;
    (void)newp;
    (void)newlen;
    (void)oname;
    (void)rnode;
    if (oldlenp == nullptr) return 0;
    return pool_sysctl_records(oldp, oldlenp, l != nullptr ? pool_sysctl_copyout : kcopy);
}

SYSCTL_SETUP(sysctl_pool_setup, "kern.pool") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "pool",
                         "Get pool statistics", pool_sysctl, 0, nullptr, 0, 1, SYSCTL_OP_CREATE);
}

// ---------------------------------------------------------------------------
// Debugger support.

static const char* pool_item_state(struct pool* pp, struct pool_page_header* ph, uintptr_t item) {
    // item must be the start of an item in this page, since the index is used unchecked. The free
    // list is walked in full, so the item's own words are not relied on.
    long idx = item_index(pp, ph, item);
    if (pp->pr_roflags & PR_NOTOUCH)
        return (ph->ph_bitmap[idx / 32] & (1u << (idx % 32))) ? "free" : "allocated";
    for (pool_item* pi : items_of(ph))
        if (reinterpret_cast<uintptr_t>(pi) == item) return "free";
    return "allocated";
}

void pool_printit(struct pool* pp, const char* modif, void (*pr)(const char*, ...)) {
    if (pp == nullptr) {
        pr("Must specify a pool to print.\n");
        return;
    }
    bool print_log = false, print_pages = false, print_cache = false;
    // Letters can be combined, as in "pc" for pages and cache groups; others are ignored, and a
    // null modif counts as an empty string.
    for (const char* c = modif ? modif : ""; *c; c++) {
        if (*c == 'l') print_log = true;
        if (*c == 'p') print_pages = true;
        if (*c == 'c') print_cache = true;
    }
    pr("%s %s: size %u, align %u, ioff %u, roflags 0x%08x\n", pp->pr_cache ? "POOL CACHE" : "POOL",
       pp->pr_wchan, pp->pr_size, pp->pr_align, pp->pr_itemoffset, pp->pr_roflags);
    pr("\talloc %p\n", static_cast<void*>(pp->pr_alloc));
    pr("\tminitems %u, minpages %u, maxpages %u, npages %u\n", pp->pr_minitems, pp->pr_minpages,
       pp->pr_maxpages, pp->pr_npages);
    pr("\titemsperpage %u, nitems %u, nout %u, hardlimit %u\n", pp->pr_itemsperpage, pp->pr_nitems,
       pp->pr_nout, pp->pr_hardlimit);
    pr("\tnget %lu, nfail %lu, nput %lu\n", static_cast<unsigned long>(pp->pr_nget),
       static_cast<unsigned long>(pp->pr_nfail), static_cast<unsigned long>(pp->pr_nput));
    pr("\tnpagealloc %lu, npagefree %lu, hiwat %u, nidle %lu\n", static_cast<unsigned long>(pp->pr_npagealloc),
       static_cast<unsigned long>(pp->pr_npagefree), static_cast<unsigned>(pp->pr_hiwat),
       static_cast<unsigned long>(pp->pr_nidle));
    if (print_pages) {
        struct {
            struct pool_pagelist* l;
            const char* title;
        } lists[] = {{&pp->pr_emptypages, "\n\tempty page list:\n"},
                     {&pp->pr_fullpages, "\n\tfull page list:\n"},
                     {&pp->pr_partpages, "\n\tpartial-page list:\n"}};
        for (auto& e : lists) {
            if (page_list(*e.l).empty()) continue;
            pr("%s", e.title);
            for (auto* ph : page_list(*e.l))
                pr("\t\tpage %p, nmissing %d, time %u\n", ph->ph_page, ph->ph_nmissing,
                   static_cast<unsigned>(ph->ph_time));
        }
        if (pp->pr_curpage)
            pr("\tcurpage %p\n", pp->pr_curpage->ph_page);
        else
            pr("\tno current page\n");
    }
    if (print_log) pr("\n");
    if (pp->pr_cache) pool_cache_printit(pp->pr_cache, print_cache, pr);
}

void pool_printall(const char* modif, void (*pr)(const char*, ...)) {
    for (struct pool* pp : pool_list(pool_head)) pool_printit(pp, modif, pr);
}

void pool_whatis(uintptr_t addr, void (*pr)(const char*, ...)) {
    for (struct pool* pp : pool_list(pool_head)) {
        const uintptr_t pagesz = pp->pr_alloc->pa_pagesz;
        struct pool_page_header* ph = nullptr;
        const char* state = nullptr;
        auto in_page = [&](struct pool_page_header* h) {
            uintptr_t p = reinterpret_cast<uintptr_t>(h->ph_page);
            return p <= addr && addr < p + pagesz;
        };
        if (pp->pr_roflags & PR_HDRINPAGE) {
            struct {
                struct pool_pagelist* l;
                const char* st;
            } lists[] = {{&pp->pr_fullpages, "allocated"}, {&pp->pr_partpages, nullptr},
                         {&pp->pr_emptypages, "free"}};
            // addr may point anywhere, so the page lists are searched instead of reading a header
            // near it. The full and empty lists settle the state for the whole page; on a partial
            // page the item itself has to be looked up.
            for (auto& e : lists) {
                for (auto* h = page_list(*e.l).first(); h && !ph; h = page_list::next(h))
                    if (in_page(h)) ph = h, state = e.st;
                if (ph) break;
            }
        } else {
            struct pool_page_header* t = splay(pp->pr_phtree, addr);
            pp->pr_phtree = t;
            if (t && reinterpret_cast<uintptr_t>(t->ph_page) > addr) {
                // The root lies above addr, so the page that could hold it is the highest one of
                // the left subtree, as in find_header.
                t = t->ph_node.left;
                while (t && t->ph_node.right) t = t->ph_node.right;
            }
            if (t && in_page(t)) ph = t;
        }
        if (ph == nullptr) continue;
        uintptr_t base = first_item(pp, ph);
        // An address in the colour or slack before the first item belongs to no item; the test on
        // k does the same for the space after the last one.
        if (addr < base) continue;
        uintptr_t k = (addr - base) / pp->pr_size;
        if (k >= pp->pr_itemsperpage) continue;
        uintptr_t item = base + k * pp->pr_size;
        if (state == nullptr) state = pool_item_state(pp, ph, item);
        char cpubuf[32];
        // Of the states set so far only "allocated" begins with an a. To the pool an object
        // resting in a cache group is out, so the cache is asked before it is reported as in use.
        if (state[0] == 'a' && pp->pr_cache) {
            int where = pool_cache_whatis(pp->pr_cache, item);
            if (where == -1) {
                state = "cached";
            } else if (where >= 0) {
                snprintf(cpubuf, sizeof cpubuf, "cached by CPU %u", static_cast<unsigned>(where));
                state = cpubuf;
            }
        }
        pr("%p is %p+%zu in POOL '%s' (%s)\n", reinterpret_cast<void*>(addr), reinterpret_cast<void*>(item),
           static_cast<size_t>(addr - item), pp->pr_wchan, state);
    }
}

// Looks for headers and free items that do not lie in the page they are filed under. It stops at
// the first one, prints it and returns 1; 0 means none was found.
int pool_chk(struct pool* pp, const char* label) {
    int r = 0;
    mutex_enter(&pp->pr_lock);
    struct pool_pagelist* lists[] = {&pp->pr_emptypages, &pp->pr_fullpages, &pp->pr_partpages};
    for (auto* l : lists) {
        for (auto* ph = page_list(*l).first(); ph && !r; ph = page_list::next(ph)) {
            uintptr_t mask = pp->pr_alloc->pa_pagemask;
            if (!(pp->pr_roflags & PR_UNALIGNED) && (pp->pr_roflags & PR_HDRINPAGE)) {
                uintptr_t p = reinterpret_cast<uintptr_t>(ph) & mask;
                if (reinterpret_cast<uintptr_t>(ph->ph_page) != p) {
                    if (label) printf("%s: ", label);
                    printf("pool(%p:%s): page inconsistency: page %p; at page head addr %p (p %p)\n",
                           static_cast<void*>(pp), pp->pr_wchan, ph->ph_page, static_cast<void*>(ph),
                           reinterpret_cast<void*>(p));
                    r = 1;
                    break;
                }
            }
            // PR_NOTOUCH pages keep a bitmap and have no item list to walk, and in a PR_UNALIGNED
            // pool masking an item's address does not give its page.
            if (pp->pr_roflags & (PR_NOTOUCH | PR_UNALIGNED)) continue;
            int n = 0;
            for (auto* pi = items_of(ph).first(); pi; pi = item_list::next(pi), n++) {
                uintptr_t p = reinterpret_cast<uintptr_t>(pi) & mask;
                if (p == reinterpret_cast<uintptr_t>(ph->ph_page)) continue;
                if (label) printf("%s: ", label);
                printf("pool(%p:%s): page inconsistency: page %p; item ordinal %d; addr %p (p %p)\n",
                       static_cast<void*>(pp), pp->pr_wchan, ph->ph_page, n, static_cast<void*>(pi),
                       reinterpret_cast<void*>(p));
                r = 1;
                break;
            }
        }
        if (r) break;
    }
    mutex_exit(&pp->pr_lock);
    return r;
}

// ===========================================================================
// Pool caches.
//
// The per-CPU part is touched only by its CPU at SPL_VM, so the fast paths
// take no lock and use no atomic instruction.  pc_lock guards the depot;
// it is never held across a call into the pool, the constructor or the
// destructor.

struct pool_cache_list_head {
    struct pool_cache* tqh_first;
    struct pool_cache** tqh_last;
};
// Guarded by pool_head_lock.
static struct pool_cache_list_head pool_cache_head = {nullptr, &pool_cache_head.tqh_first};

static struct pool cache_pool;
static struct pool cache_cpu_pool;
static struct pool pcg_normal_pool;
static struct pool pcg_large_pool;
static bool pool_cache_ready;
// When nonzero, pool_cache_put_slow allocates no new groups; empty groups already in the depot are
// still used.
int pool_cache_disable;

// Empty for the get path and full for the put path.
static struct pcg pcg_dummy = {nullptr, 0, 0, {}};

// Counts the object slots asked for, not those of the declared array, so one struct serves both
// group sizes.
static size_t pcg_bytes(int nobj) {
    return offsetof(struct pcg, pcg_objects) + sizeof(pcg_dummy.pcg_objects[0]) * static_cast<size_t>(nobj);
}

static void pool_cache_subsystem_setup() {
    if (pool_cache_ready) return;
    pool_cache_ready = true;
    pool_init(&pcg_normal_pool, pcg_bytes(PCG_NOBJECTS_NORMAL), COHERENCY_UNIT, 0, 0, "pcgnormal",
              &pool_allocator_meta, SPL_VM);
    pool_init(&pcg_large_pool, pcg_bytes(PCG_NOBJECTS_LARGE), COHERENCY_UNIT, 0, 0, "pcglarge",
              &pool_allocator_meta, SPL_VM);
    pool_init(&cache_pool, sizeof(struct pool_cache), COHERENCY_UNIT, 0, 0, "pcache", &pool_allocator_meta,
              SPL_NONE);
    pool_init(&cache_cpu_pool, sizeof(struct pool_cache_cpu), COHERENCY_UNIT, 0, 0, "pcachecpu",
              &pool_allocator_meta, SPL_NONE);
}

// These take the place of absent callbacks, so the other paths can call pc_ctor and pc_dtor
// without testing for null.
static int pc_noctor(void*, void*, int) { return 0; }
static void pc_nodtor(void*, void*) {}

static void pool_cache_cpu_init1(struct cpu_info* ci, pool_cache_t pc) {
    unsigned int index = ci->ci_index;
    if (index >= POOL_CACHE_MAXCPUS) panic("pool_cache_cpu_init1: %s: CPU %u", pc->pc_pool.pr_wchan, index);
    // A CPU that already has its part keeps it, so a repeated call changes nothing.
    if (pc->pc_cpus[index] != nullptr) return;
    struct pool_cache_cpu* cc;
    // The first CPU gets the part embedded in the cache, so no allocation is needed for it. Later
    // CPUs take theirs from cache_cpu_pool, which may sleep, so pc_lock is dropped before that
    // call.
    if (pc->pc_ncpu == 0) {
        cc = &pc->pc_cpu0;
        pc->pc_ncpu = 1;
    } else {
        mutex_enter(&pc->pc_lock);
        pc->pc_ncpu++;
        mutex_exit(&pc->pc_lock);
        cc = static_cast<struct pool_cache_cpu*>(pool_get(&cache_cpu_pool, PR_SLEEPOK));
    }
    cc->cc_misses = cc->cc_hits = 0;
    cc->cc_current = &pcg_dummy;
    cc->cc_previous = &pcg_dummy;
    cc->cc_cache = pc;
    cc->cc_ipl = pc->pc_pool.pr_ipl;
    cc->cc_iplcookie = static_cast<uint8_t>(pc->pc_pool.pr_ipl);
    cc->cc_cpuindex = index;
    // Stored last, so the slot does not lead to a part that is only half filled in.
    pc->pc_cpus[index] = cc;
}

void pool_cache_bootstrap(pool_cache_t pc, size_t size, unsigned int align, unsigned int align_offset,
                          int flags, const char* name, struct pool_allocator* palloc, int ipl,
                          int (*ctor)(void*, void*, int), void (*dtor)(void*, void*), void* arg) {
    pool_cache_subsystem_setup();
    if (palloc == nullptr && ipl == SPL_NONE) palloc = &pool_allocator_nointr;
    pool_init(&pc->pc_pool, size, align, align_offset, flags, name, palloc, ipl);
    mutex_init(&pc->pc_lock, MUTEX_DEFAULT, ipl);
    pc->pc_ctor = ctor ? ctor : pc_noctor;
    pc->pc_dtor = dtor ? dtor : pc_nodtor;
    pc->pc_arg = arg;
    pc->pc_hits = pc->pc_misses = pc->pc_contended = 0;
    pc->pc_nempty = pc->pc_nfull = pc->pc_npart = 0;
    pc->pc_refcnt = 0;
    if (flags & PR_BIGGROUPS) {
        pc->pc_pcgsize = PCG_NOBJECTS_LARGE;
        pc->pc_pcgpool = &pcg_large_pool;
    } else {
        pc->pc_pcgsize = PCG_NOBJECTS_NORMAL;
        pc->pc_pcgpool = &pcg_normal_pool;
    }
    pc->pc_emptygroups = pc->pc_fullgroups = pc->pc_partgroups = nullptr;
    for (auto& c : pc->pc_cpus) c = nullptr;
    pc->pc_ncpu = 0;
    itailq<&pool_cache::pc_cachelist>::new_entry(pc);
    // Relies on the cleared pc_cpus slots and on pc_ncpu being 0, which gives the booting CPU the
    // embedded part.
    pool_cache_cpu_init1(curcpu(), pc);
    {
        lock_unless_cold g(&pool_head_lock);
        insert_by_name<&pool_cache::pc_cachelist>(pool_cache_head, pc, name,
                       [](const pool_cache* q) { return q->pc_pool.pr_wchan; });
    }
    // The cache must be complete before pr_cache leads to it: pool_reclaim and the statistics
    // reach it through that pointer.
    membar_sync();
    pc->pc_pool.pr_cache = pc;
}

pool_cache_t pool_cache_init(size_t size, unsigned int align, unsigned int align_offset, int flags,
                             const char* name, struct pool_allocator* palloc, int ipl,
                             int (*ctor)(void*, void*, int), void (*dtor)(void*, void*), void* arg) {
    pool_cache_subsystem_setup();
    auto* pc = static_cast<pool_cache_t>(pool_get(&cache_pool, PR_SLEEPOK));
    if (pc == nullptr) return nullptr;
    // pool_cache_destroy undoes this function, including the cache record itself. A record that a
    // caller supplied to pool_cache_bootstrap must go through pool_cache_bootstrap_destroy, which
    // does not free it.
    pool_cache_bootstrap(pc, size, align, align_offset, flags, name, palloc, ipl, ctor, dtor, arg);
    return pc;
}

void pool_cache_destruct_object(pool_cache_t pc, void* object) {
    // The destructor runs while the object's contents are still whole; pool_put may then write
    // list links over its first words.
    pc->pc_dtor(pc->pc_arg, object);
    pool_put(&pc->pc_pool, object);
}

// A depot's lists of groups, through pcg_next.
using group_list = islist<&pcg::pcg_next>;

static void pool_cache_invalidate_groups(pool_cache_t pc, struct pcg* list) {
    while (struct pcg* g = group_list(list).remove_head()) {
        // The objects occupy slots 0 to pcg_avail - 1. The group then goes back to the pool that
        // matches its own pcg_size.
        for (uint32_t i = 0; i < g->pcg_avail; i++) pool_cache_destruct_object(pc, g->pcg_objects[i].pcgo_va);
        pool_put(g->pcg_size == PCG_NOBJECTS_LARGE ? &pcg_large_pool : &pcg_normal_pool, g);
    }
}

// Files the current CPU's groups in the depot.  At SPL_VM, pc_lock held.
static void pool_cache_transfer(pool_cache_t pc) REQUIRES(pc->pc_lock) {
    struct pool_cache_cpu* cc = pc->pc_cpus[curcpu()->ci_index];
    if (cc == nullptr) return;
    struct pcg* groups[2] = {cc->cc_current, cc->cc_previous};
    // The dummy takes both places before the groups are filed, so the CPU's part no longer names
    // groups that the depot owns. The dummy itself is shared between caches and must not be filed.
    cc->cc_current = cc->cc_previous = &pcg_dummy;
    for (struct pcg* g : groups) {
        if (g == &pcg_dummy) continue;
        if (g->pcg_avail == g->pcg_size) {
            group_list(pc->pc_fullgroups).insert_head(g);
            pc->pc_nfull++;
        } else if (g->pcg_avail == 0) {
            group_list(pc->pc_emptygroups).insert_head(g);
            pc->pc_nempty++;
        } else {
            group_list(pc->pc_partgroups).insert_head(g);
            pc->pc_npart++;
        }
    }
}

void pool_cache_invalidate(pool_cache_t pc) {
    // One CPU: the transfer runs here directly; with several it would be
    // a cross-call to each.
    int s = splvm();
    mutex_enter(&pc->pc_lock);
    pool_cache_transfer(pc);
    // The lists are unhooked under the lock and emptied after it is dropped, because the
    // destructor and the pool are called for each object. Groups filed in the meantime go onto the
    // new, empty lists.
    struct pcg* full = pc->pc_fullgroups;
    struct pcg* empty = pc->pc_emptygroups;
    struct pcg* part = pc->pc_partgroups;
    pc->pc_fullgroups = pc->pc_emptygroups = pc->pc_partgroups = nullptr;
    pc->pc_nfull = pc->pc_nempty = pc->pc_npart = 0;
    mutex_exit(&pc->pc_lock);
    splx(s);
    pool_cache_invalidate_groups(pc, full);
    pool_cache_invalidate_groups(pc, empty);
    pool_cache_invalidate_groups(pc, part);
}

void pool_cache_bootstrap_destroy(pool_cache_t pc) {
    {
        lock_unless_cold g(&pool_head_lock);
        while (pc->pc_refcnt != 0) cv_wait(&pool_busy, &pool_head_lock);
        itailq<&pool_cache::pc_cachelist>(pool_cache_head).remove(pc);
    }
    // The cached objects must be back before pool_destroy, or their pages would count as having
    // items out and stay allocated.
    pool_cache_invalidate(pc);
    mutex_enter(&pc->pc_pool.pr_lock);
    pc->pc_pool.pr_cache = nullptr;
    mutex_exit(&pc->pc_pool.pr_lock);
    for (auto& slot : pc->pc_cpus) {
        struct pool_cache_cpu* cc = slot;
        if (cc == nullptr) continue;
        // Groups are normally in the depot already; a CPU that was not
        // reached keeps its own.
        struct pcg* own[2] = {cc->cc_current, cc->cc_previous};
        for (struct pcg* g : own) {
            if (g == &pcg_dummy) continue;
            // pool_cache_invalidate_groups follows pcg_next, so clearing it makes this a list of
            // one.
            g->pcg_next = nullptr;
            pool_cache_invalidate_groups(pc, g);
        }
        slot = nullptr;
        // The first CPU's part lies inside pc itself and did not come from the pool.
        if (cc != &pc->pc_cpu0) pool_put(&cache_cpu_pool, cc);
    }
    mutex_destroy(&pc->pc_lock);
    pool_destroy(&pc->pc_pool);
}

void pool_cache_destroy(pool_cache_t pc) {
    pool_cache_bootstrap_destroy(pc);
    pool_put(&cache_pool, pc);
}

// Takes pc_lock for a slow path.  False: the thread switched while it
// waited, so the CPU part may be another; the caller retries (no lock).
static bool pc_lock_enter(pool_cache_t pc) TRY_ACQUIRE(true, pc->pc_lock) {
    // Without waiting there is no switch, so the caller's per-CPU part is still the right one.
    // Otherwise the thread's switch count is compared before and after the wait, and a difference
    // means the caller must look its part up again.
    if (mutex_tryenter(&pc->pc_lock)) return true;
    uint64_t ncsw = curlwp->l_ncsw;
    mutex_enter(&pc->pc_lock);
    pc->pc_contended++;
    if (curlwp->l_ncsw != ncsw) {
        mutex_exit(&pc->pc_lock);
        return false;
    }
    return true;
}

// The get slow path, at SPL_VM (level s saved).  True: retry the fast
// path; false: *objp is the result and the level is restored.
bool pool_cache_get_slow(struct pool_cache_cpu* cc, int s, void** objp, paddr_t* pap, int flags) {
    pool_cache_t pc = cc->cc_cache;
    cc->cc_misses++;
    if (!pc_lock_enter(pc)) return true;
    if (struct pcg* g = group_list(pc->pc_fullgroups).remove_head()) {
        pc->pc_nfull--;
        // The current group is filed as empty without a check, so this path must be entered only
        // when it has no objects left. The full group then takes its place, and the retry finds
        // objects there.
        if (cc->cc_current != &pcg_dummy) {
            group_list(pc->pc_emptygroups).insert_head(cc->cc_current);
            pc->pc_nempty++;
        }
        cc->cc_current = g;
        pc->pc_hits++;
        mutex_exit(&pc->pc_lock);
        return true;
    }
    pc->pc_misses++;
    mutex_exit(&pc->pc_lock);
    splx(s);

    // Runs after the lock is dropped and the level restored, since the pool and the constructor
    // may sleep if flags allow it.
    void* obj = pool_get(&pc->pc_pool, flags);
    *objp = obj;
    if (obj == nullptr) return false;
    if (pc->pc_ctor(pc->pc_arg, obj, flags) != 0) {
        // Back to the pool without the destructor, because construction did not succeed; the
        // caller sees a null object.
        pool_put(&pc->pc_pool, obj);
        *objp = nullptr;
        return false;
    }
    if (pap != nullptr) *pap = pool_cache_kvtophys(obj);
    return false;
}

// The put slow path, at SPL_VM.  True: retry the fast path; false: the
// object went back to the pool and the level is restored.
bool pool_cache_put_slow(struct pool_cache_cpu* cc, int s, void* object) {
    pool_cache_t pc = cc->cc_cache;
    cc->cc_misses++;
    uint64_t ncsw = curlwp->l_ncsw;
    struct pcg* fresh = nullptr;
    // Read without pc_lock, as a hint only. The group has to be allocated before the lock is
    // taken, because pc_lock is not held across pool calls; if the hint proves wrong, the depot is
    // asked again below.
    if (pc->pc_emptygroups == nullptr && pool_cache_disable == 0) {
        fresh = static_cast<struct pcg*>(pool_get(pc->pc_pcgpool, PR_NONBLOCK));
        if (fresh) {
            fresh->pcg_avail = 0;
            fresh->pcg_size = static_cast<uint32_t>(pc->pc_pcgsize);
        }
        // After a switch cc may belong to a CPU this thread no longer runs on, so the new group is
        // returned and the caller starts over.
        if (curlwp->l_ncsw != ncsw) {
            if (fresh) pool_put(pc->pc_pcgpool, fresh);
            return true;
        }
    }
    if (!pc_lock_enter(pc)) {
        if (fresh) pool_put(pc->pc_pcgpool, fresh);
        return true;
    }
    struct pcg* g = fresh;
    if (g == nullptr) {
        g = group_list(pc->pc_emptygroups).remove_head();
        if (g == nullptr) {
            // No group is to be had, so the object is not cached: it is destroyed and goes to the
            // pool, with the lock dropped and the level restored.
            pc->pc_misses++;
            mutex_exit(&pc->pc_lock);
            splx(s);
            pool_cache_destruct_object(pc, object);
            return false;
        }
        pc->pc_nempty--;
    }
    // An unused previous slot takes the empty group first. Otherwise the current group makes room
    // and is filed as full without a check, so callers must come here only when it has no free
    // slot. Either way the retry finds an empty group in one of the two slots.
    if (cc->cc_previous == &pcg_dummy) {
        cc->cc_previous = g;
    } else {
        if (cc->cc_current != &pcg_dummy) {
            group_list(pc->pc_fullgroups).insert_head(cc->cc_current);
            pc->pc_nfull++;
        }
        cc->cc_current = g;
    }
    pc->pc_hits++;
    mutex_exit(&pc->pc_lock);
    return true;
}

void pool_cache_set_drain_hook(pool_cache_t pc, void (*fn)(void*, int), void* arg) {
    pool_set_drain_hook(&pc->pc_pool, fn, arg);
}
void pool_cache_setlowat(pool_cache_t pc, int n) { pool_setlowat(&pc->pc_pool, n); }
void pool_cache_sethiwat(pool_cache_t pc, int n) { pool_sethiwat(&pc->pc_pool, n); }
void pool_cache_sethardlimit(pool_cache_t pc, int n, const char* warning, int ratecap) {
    pool_sethardlimit(&pc->pc_pool, n, warning, ratecap);
}
int pool_cache_reclaim(pool_cache_t pc) { return pool_reclaim(&pc->pc_pool); }

void pool_cache_cpu_init(struct cpu_info* ci) {
    mutex_enter(&pool_head_lock);
    for (struct pool_cache* pc : itailq<&pool_cache::pc_cachelist>(pool_cache_head)) {
        // The list lock is dropped because setting up the CPU's part may sleep. The count makes
        // pool_cache_bootstrap_destroy wait, so pc is still on the list when the loop moves to the
        // next cache.
        pc->pc_refcnt++;
        mutex_exit(&pool_head_lock);
        pool_cache_cpu_init1(ci, pc);
        mutex_enter(&pool_head_lock);
        pc->pc_refcnt--;
        cv_broadcast(&pool_busy);
    }
    mutex_exit(&pool_head_lock);
}

static void pool_cache_fill_record(struct pool_cache* pc, uint8_t* rec) {
    // Hits and misses of the CPU layer are kept per CPU and summed only when asked for; the values
    // are read without a lock, so they are a snapshot.
    uint64_t cmisses = 0, chits = 0;
    for (struct pool_cache_cpu* cc : pc->pc_cpus) {
        if (cc == nullptr) continue;
        cmisses += cc->cc_misses;
        chits += cc->cc_hits;
    }
    put64(rec, 152, static_cast<uint64_t>(static_cast<int64_t>(pc->pc_pcgsize)));
    put64(rec, 160, pc->pc_nfull);
    put64(rec, 168, pc->pc_npart);
    put64(rec, 176, pc->pc_nempty);
    put64(rec, 184, pc->pc_contended);
    put64(rec, 192, pc->pc_misses);
    put64(rec, 200, pc->pc_hits);
    put64(rec, 208, cmisses);
    put64(rec, 216, chits);
}

static void pool_cache_printit(struct pool_cache* pc, bool groups, void (*pr)(const char*, ...)) {
    uint64_t cmisses = 0, chits = 0;
    for (struct pool_cache_cpu* cc : pc->pc_cpus) {
        if (cc == nullptr) continue;
        cmisses += cc->cc_misses;
        chits += cc->cc_hits;
    }
    pr("\tcpu layer hits %llu misses %llu\n", static_cast<unsigned long long>(chits),
       static_cast<unsigned long long>(cmisses));
    pr("\tcache layer hits %llu misses %llu\n", static_cast<unsigned long long>(pc->pc_hits),
       static_cast<unsigned long long>(pc->pc_misses));
    pr("\tcache layer entry uncontended %llu contended %llu\n",
       static_cast<unsigned long long>(pc->pc_hits + pc->pc_misses - pc->pc_contended),
       static_cast<unsigned long long>(pc->pc_contended));
    pr("\tcache layer empty groups %u full groups %u\n", pc->pc_nempty, pc->pc_nfull);
    if (!groups) return;
    auto print_list = [&](const char* title, struct pcg* list) {
        pr("%s", title);
        for (struct pcg* g : group_list(list)) {
            pr("\t\tgroup %p: avail %d\n", static_cast<void*>(g), static_cast<int>(g->pcg_avail));
            for (uint32_t i = 0; i < g->pcg_size; i++) {
                // A physical address of UINT32_MAX is treated as none, and the slot prints its
                // virtual address alone.
                if (g->pcg_objects[i].pcgo_pa == UINT32_MAX)
                    pr("\t\t\t%p\n", g->pcg_objects[i].pcgo_va);
                else
                    pr("\t\t\t%p, 0x%llx\n", g->pcg_objects[i].pcgo_va,
                       static_cast<unsigned long long>(g->pcg_objects[i].pcgo_pa));
            }
        }
    };
    print_list("\tfull cache groups:\n", pc->pc_fullgroups);
    print_list("\tempty cache groups:\n", pc->pc_emptygroups);
}

// size widens the match: pool_cache_whatis passes the item size and accepts an address within an
// object, while the put check passes 1 and so asks for the exact start. Slots from pcg_avail on
// are not looked at, since they hold no cached object.
static bool pcg_holds(const struct pcg* g, uintptr_t item, size_t size) {
    for (uint32_t i = 0; i < g->pcg_avail; i++) {
        uintptr_t o = reinterpret_cast<uintptr_t>(g->pcg_objects[i].pcgo_va);
        if (o <= item && item < o + size) return true;
    }
    return false;
}

// -1: in a depot full group; a CPU index: in that CPU's groups; -2: neither.
static int pool_cache_whatis(struct pool_cache* pc, uintptr_t item) {
    size_t size = pc->pc_pool.pr_size;
    for (struct pcg* g : group_list(pc->pc_fullgroups))
        if (pcg_holds(g, item, size)) return -1;
    for (struct pool_cache_cpu* cc : pc->pc_cpus) {
        if (cc == nullptr) continue;
        if (pcg_holds(cc->cc_current, item, size) || pcg_holds(cc->cc_previous, item, size))
            return static_cast<int>(cc->cc_cpuindex);
    }
    return -2;
}

#ifdef KERNEL_ALLOC_CHECK
// Compares addresses while walking the lists and does not read ph itself, so ph may be a guess
// made from an arbitrary address. The caller holds pr_lock.
static bool pool_holds_page(struct pool* pp, const struct pool_page_header* ph) {
    struct pool_pagelist* lists[] = {&pp->pr_emptypages, &pp->pr_fullpages, &pp->pr_partpages};
    for (auto* l : lists)
        for (auto* h = l->lh_first; h != nullptr; h = h->ph_pagelist.le_next)
            if (h == ph) return true;
    return false;
}

// The owner record is the pool's own: the page header of the object's page
// (found in this pool's tree or page lists) says whether it is an object
// start and whether the pool holds it free.
// An object that is out may still sit in the cache's groups (a free not yet
// passed to the pool), which are searched: the cost is the number of
// cached objects, acceptable in the checked images only.
void pool_cache_check_put(pool_cache_t pc, const void* object, const char* fn) {
    struct pool* pp = &pc->pc_pool;
    const char* name = pp->pr_wchan;
    if (object == nullptr) panic("%s: %s: NULL object", fn, name);
    void* v = const_cast<void*>(object);
    uintptr_t addr = reinterpret_cast<uintptr_t>(object);
    mutex_enter(&pp->pr_lock);
    struct pool_page_header* ph = find_header(pp, addr);
    // An in-page header does not say whose page it is: the page must be on
    // one of this pool's lists.
    if (ph != nullptr && (pp->pr_roflags & PR_HDRINPAGE) && !pool_holds_page(pp, ph)) ph = nullptr;
    // Without a header the index is -1, so a foreign pointer and one into the middle of an object
    // end in the same panic. Results are gathered under the lock and acted on after it is dropped.
    long idx = ph != nullptr ? item_index(pp, ph, addr) : -1;
    bool free_in_pool = idx >= 0 && item_is_free(pp, ph, idx, v);
    mutex_exit(&pp->pr_lock);
    if (idx < 0) panic("%s: %s: %p is not one of its objects", fn, name, object);
    if (free_in_pool) panic("%s: %s: %p freed twice", fn, name, object);

    // The cache lock first: it may be adaptive, taken only at base level.
    mutex_enter(&pc->pc_lock);
    int s = splvm();
    bool cached = false;
    // Empty groups are left out, as they hold no objects.
    struct pcg* lists[] = {pc->pc_fullgroups, pc->pc_partgroups};
    for (struct pcg* list : lists)
        for (struct pcg* g = list; g != nullptr && !cached; g = g->pcg_next) cached = pcg_holds(g, addr, 1);
    // Only pc_ncpu slots are in use: stop after the last of them.
    for (int i = 0, seen = 0; i < POOL_CACHE_MAXCPUS && seen < pc->pc_ncpu && !cached; i++) {
        struct pool_cache_cpu* cc = pc->pc_cpus[i];
        if (cc == nullptr) continue;
        seen++;
        // The groups at hand may be the dummy; with pcg_avail at 0 it matches nothing, so it needs
        // no test of its own.
        cached = pcg_holds(cc->cc_current, addr, 1) || pcg_holds(cc->cc_previous, addr, 1);
    }
    splx(s);
    mutex_exit(&pc->pc_lock);
    if (cached) panic("%s: %s: %p freed twice", fn, name, object);
}
#endif
