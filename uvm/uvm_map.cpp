// Address maps: set-up, the entry tree with its gap upkeep, lookup, the
// free-space search, the map lock with its busy mark, the consistency
// checkers, the debugger printers and the "user_va0_disable" switch.
//
// Locking: the map lock (writer) guards the entry set, the tree, hint,
// first_free, size and nentries; lookups under the reader lock still move
// the hint, which is only ever a starting point and checked before use.
// misc_lock guards busy hand-over, VMMF_WANTVA, ref_count and the
// enclosing address space's reference count.

#include "uvm/uvm_map.h"

#include <machine/param.h>
#include <machine/pmap.h>

#include "sys/kauth.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/spl.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "uvm/uvm_amap.h"
#include "uvm/uvm_map_internal.h"
#include "uvm/uvm_object.h"

using namespace uvm_map_detail;

extern "C" {
// The sysctl handler at the end stores only 0 or 1 here, so readers may test it as a plain flag.
int user_va0_disable = 1;
}

extern "C" {
pool_cache_t uvm_map_entry_cache;
}

namespace {

kmutex_t uvm_map_early_lock;  // the module's own spin mutex; nothing takes it yet

// Both comparisons order an entry before a key at or above its start.
int uvm_map_compare_nodes(void*, const void* parent, const void* node) {
    const auto* p = static_cast<const struct vm_map_entry*>(parent);
    const auto* n = static_cast<const struct vm_map_entry*>(node);
    // A negative result sends the tree walk right, a positive one left. Against a parent
    // 0x1000-0x3000, a node starting at 0x3000 gives -1 and goes right; one starting at 0x800
    // gives 1 and goes left.
    if (p->start < n->start) return -1;
    if (n->start <= p->end) return 1;
    return 0;
}
int uvm_map_compare_key(void*, const void* parent, const void* key) {
    const auto* p = static_cast<const struct vm_map_entry*>(parent);
    const vaddr_t a = *static_cast<const vaddr_t*>(key);
    if (p->start < a) return -1;
    if (a <= p->end) return 1;
    return 0;
}

}  // namespace

extern "C" {
const rb_tree_ops_t uvm_map_tree_ops = {uvm_map_compare_nodes, uvm_map_compare_key, 0, nullptr};
pool_cache_t uvm_vmspace_cache;
}
static_assert(offsetof(struct vm_map_entry, rb_node) == 0, "the tree's node offset is 0");

namespace {

// An absent child counts as a gap of 0, so leaves need no special case.
inline vsize_t maxgap_of(const struct vm_map_entry* e) { return e != nullptr ? e->maxgap : 0; }

// e's maxgap from its own gap and its children's maxgap.
inline void maxgap_recompute(struct vm_map_entry* e) {
    vsize_t m = e->gap;
    const vsize_t l = maxgap_of(left_of(e));
    const vsize_t r = maxgap_of(right_of(e));
    if (l > m) m = l;
    if (r > m) m = r;
    e->maxgap = m;
}
inline void maxgap_recompute_with_children(struct vm_map_entry* e) {
    // Children come first, because e's own maxgap is built from the values stored in them.
    if (struct vm_map_entry* c = left_of(e)) maxgap_recompute(c);
    if (struct vm_map_entry* c = right_of(e)) maxgap_recompute(c);
    maxgap_recompute(e);
}

}  // namespace

extern "C" {

// Rotations during the last insertion or removal can have moved nodes
// beside the path from entry to the root without recomputing them; their
// own children are untouched subtrees, so one level below each node of the
// path is enough.
void uvm_rb_fixup(struct vm_map* map, struct vm_map_entry* entry) {
    maxgap_recompute_with_children(entry);
    // Climbs to the root without stopping early. At each parent the sibling of the node just left
    // is refreshed before the parent, which reads both children.
    for (struct vm_map_entry* p = parent_of(map, entry); p != nullptr; entry = p, p = parent_of(map, p)) {
        struct vm_map_entry* other = left_of(p) == entry ? right_of(p) : left_of(p);
        if (other != nullptr) maxgap_recompute(other);
        maxgap_recompute(p);
    }
}

// The entry must already be on the list, since both gaps depend on the new neighbours. With prev
// ending at 0x3000 and the next entry at 0x9000, inserting 0x5000-0x6000 cuts prev's gap from
// 0x6000 to 0x2000 and gives the new entry 0x3000.
void uvm_rb_insert(struct vm_map* map, struct vm_map_entry* entry) {
    entry->gap = true_gap(entry);
    entry->maxgap = entry->gap;
    struct vm_map_entry* prev = entry->prev;
    // The header is not a tree node, so the free space between the map's minimum and the first
    // entry belongs to the header and shows up in no maxgap.
    if (prev != &map->header) prev->gap = true_gap(prev);
    if (rb_tree_insert_node(&map->rb_tree, entry) != entry) panic("uvm_rb_insert: entry %p already in map %p", entry, map);
    // prev is an ancestor (reached by the walk) or the new node's left child.
    if (prev != &map->header && left_of(entry) == prev)
        uvm_rb_fixup(map, prev);
    else
        uvm_rb_fixup(map, entry);
}

// Runs after the list unlink: entry still holds its old neighbours, while prev->next already skips
// it, so prev's new gap takes in the range entry covered.
void uvm_rb_remove(struct vm_map* map, struct vm_map_entry* entry) {
    struct vm_map_entry* const header = &map->header;
    struct vm_map_entry* prev = entry->prev;
    struct vm_map_entry* next = entry->next;
    // Parents are noted before the removal because the tree may move a neighbour into entry's
    // place. Its former parent then has a changed subtree but no longer lies on the neighbour's
    // path to the root, and needs a fixup of its own. A parent that is entry itself is left out,
    // being no longer in the tree.
    struct vm_map_entry* prev_parent = prev != header ? parent_of(map, prev) : nullptr;
    struct vm_map_entry* next_parent = next != header ? parent_of(map, next) : nullptr;
    rb_tree_remove_node(&map->rb_tree, entry);
    if (prev != header) {
        prev->gap = true_gap(prev);
        uvm_rb_fixup(map, prev);
        if (prev_parent != nullptr && prev_parent != entry && prev_parent != parent_of(map, prev))
            uvm_rb_fixup(map, prev_parent);
    }
    if (next != header) {
        // next's own gap is unchanged, but its children may not be, so its maxgap and those above
        // it are rebuilt.
        uvm_rb_fixup(map, next);
        if (next_parent != nullptr && next_parent != entry && next_parent != parent_of(map, next))
            uvm_rb_fixup(map, next_parent);
    }
}

}  // extern "C"

namespace uvm_map_detail {

void entry_link(struct vm_map* map, struct vm_map_entry* prev, struct vm_map_entry* entry) {
    // Every later walk, fork's amap copy included, takes an entry to hold
    // at least one page.
    if (entry->start >= entry->end)
        panic("entry_link: empty entry %#lx-%#lx in map %p", static_cast<unsigned long>(entry->start),
              static_cast<unsigned long>(entry->end), map);
    map->nentries++;
    entry->prev = prev;
    entry->next = prev->next;
    // The old successor has to be patched while prev->next still points to it. In an empty map
    // prev, and so that successor, is the header, and the same four stores close the ring.
    prev->next->prev = entry;
    prev->next = entry;
    // Comes last, as the tree insertion computes gaps from the list links just made.
    uvm_rb_insert(map, entry);
}

// Takes the entry off the list and the tree but does not free it, and leaves hint and first_free
// alone. A caller must move either one that still points at entry, or later searches start from an
// entry outside the map.
void entry_unlink(struct vm_map* map, struct vm_map_entry* entry) {
    map->nentries--;
    entry->next->prev = entry->prev;
    entry->prev->next = entry->next;
    uvm_rb_remove(map, entry);
}

// To be called when e's end or its successor's start has moved without an entry being linked or
// unlinked. The header has no place in the tree, so there is nothing to update for it.
void gap_changed(struct vm_map* map, struct vm_map_entry* e) {
    if (e == &map->header) return;
    e->gap = true_gap(e);
    uvm_rb_fixup(map, e);
}

}  // namespace uvm_map_detail

extern "C" {

void uvm_map_init(void) { mutex_init(&uvm_map_early_lock, MUTEX_SPIN, SPL_VM); }

// Must run before the first uvm_mapent_alloc, which draws on the entry cache made here.
void uvm_map_init_caches(void) {
    uvm_map_entry_cache = pool_cache_init(sizeof(struct vm_map_entry), 0, 0, 0, "vmmpepl", nullptr, SPL_VM,
                                          nullptr, nullptr, nullptr);
    uvm_vmspace_cache = pool_cache_init(sizeof(struct vmspace), 0, 0, 0, "vmsppl", nullptr, SPL_NONE, nullptr,
                                        nullptr, nullptr);
}

void uvm_map_setup(struct vm_map* map, vaddr_t vmin, vaddr_t vmax, int flags) {
    rb_tree_init(&map->rb_tree, &uvm_map_tree_ops);
    map->header.next = map->header.prev = &map->header;
    // The bounds are stored crosswise so the header serves as both neighbours: as a predecessor it
    // ends at vmin, as a successor it starts at vmax. With vmin 0x1000 and vmax 0x9000, an empty
    // map is one gap of 0x8000 after the header, and list code needs no end-of-map case.
    map->header.end = vmin;
    map->header.start = vmax;
    map->header.flags = 0;
    map->nentries = 0;
    map->size = 0;
    map->ref_count = 1;
    map->flags = flags;
    map->hint = &map->header;
    map->first_free = &map->header;
    map->timestamp = 0;
    map->busy = nullptr;
    rw_init(&map->lock);
    cv_init(&map->cv, "vm_map");
    mutex_init(&map->misc_lock, MUTEX_DEFAULT, SPL_NONE);
}

// Only flags is initialised; the caller fills in the other fields before linking. With UMF_NOWAIT
// the caller must be ready for NULL.
struct vm_map_entry* uvm_mapent_alloc(struct vm_map*, int flags) {
    void* p = pool_cache_get(uvm_map_entry_cache, (flags & UMF_NOWAIT) != 0 ? PR_NONBLOCK : PR_SLEEPOK);
    if (p == nullptr) return nullptr;
    auto* e = static_cast<struct vm_map_entry*>(p);
    e->flags = 0;
    return e;
}

void uvm_mapent_free(struct vm_map_entry* entry) { pool_cache_put(uvm_map_entry_cache, entry); }

void uvm_mapent_clone(struct vm_map* new_map, struct vm_map_entry* old_entry, int flags) {
    struct vm_map_entry* e = uvm_mapent_alloc(new_map, 0);
    // Copies the fields placed before flags, so the member order in the struct matters. The copied
    // list and tree links are stale until entry_link below replaces them.
    memcpy(e, old_entry, offsetof(struct vm_map_entry, flags));
    // Wirings belong to the old map's entry and are not inherited by the copy.
    e->wired_count = 0;
    if (e->aref.ar_amap != nullptr)
        amap_ref(e->aref.ar_amap, e->aref.ar_pageoff, entry_size(e) >> PAGE_SHIFT, flags);
    // The copy needs its own reference on whatever it shares with the old entry. The VMET_OBJ test
    // keeps a submap entry's object field from being used as a uvm_object.
    if ((e->etype & VMET_OBJ) != 0 && e->object.uvm_obj != nullptr) e->object.uvm_obj->pgops->pgo_reference(e->object.uvm_obj);
    // Appends at the tail, so entries must be cloned in ascending address order; otherwise the
    // list order would disagree with the tree.
    entry_link(new_map, new_map->header.prev, e);
}

// Returns true with the entry holding address, or false with the one before it, which is the
// header when none lies lower. With entries 0x1000-0x2000 and 0x5000-0x6000, address 0x3000 yields
// false and the first entry. A caller can therefore link a new entry right after *entry.
bool uvm_map_lookup_entry(struct vm_map* map, vaddr_t address, struct vm_map_entry** entry) {
    struct vm_map_entry* const header = &map->header;
    struct vm_map_entry* cur = map->hint;
    if (cur == header) cur = header->next;
    if (address >= cur->start) {
        if (cur != header && address < cur->end) {
            *entry = cur;
            return true;
        }
        // In a small map a forward walk from the hint replaces the tree search. It is valid only
        // because address is at or above cur->start, so the answer cannot lie before cur.
        if (map->nentries <= 15) {
            for (struct vm_map_entry* e = cur; e != header; e = e->next) {
                if (e->end > address) {
                    const bool inside = e->start <= address;
                    *entry = inside ? e : e->prev;
                    map->hint = *entry;
                    return inside;
                }
            }
            *entry = header->prev;
            map->hint = *entry;
            return false;
        }
    }
    // prev keeps the last node the walk passed on its right side, which is the closest entry below
    // address if the walk runs out.
    struct vm_map_entry* prev = header;
    for (struct vm_map_entry* n = root_of(map); n != nullptr;) {
        if (address < n->start) {
            n = left_of(n);
        } else if (address < n->end) {
            *entry = n;
            map->hint = n;
            return true;
        } else {
            prev = n;
            n = right_of(n);
        }
    }
    *entry = prev;
    map->hint = prev;
    return false;
}

}  // extern "C"

namespace {

// The gap after entry, tested at *start: 1 the range fits (start adjusted
// for alignment or colour), 0 it does not, -1 the range would wrap.
int uvm_map_space_avail(vaddr_t* start, vsize_t length, voff_t uoffset, vsize_t align, int flags, bool topdown,
                        const struct vm_map_entry* entry) {
    (void)uoffset;
    vaddr_t s = *start;
    if ((flags & UMF_COLORMATCH) != 0) {
        // With one colour every page matches: align holds a colour, not
        // an alignment, and must not be applied as one.
        if (uvmexp.ncolors <= 1) goto placed;
        const vaddr_t mask = static_cast<vaddr_t>(uvmexp.color_mask);
        const vaddr_t want = align;
        vaddr_t page = s >> PAGE_SHIFT;
        const vaddr_t colour = page & mask;
        if (colour != want) {
            // Goes to the first page of the colour cycle, then one cycle down or up if the wanted
            // colour lies on the wrong side. With mask 3, page 0x1006 has colour 2: for colour 1 a
            // bottom-up search moves to 0x1009, a top-down one to 0x1005.
            page -= colour;
            if (topdown) {
                if (want > colour) page -= mask + 1;
            } else {
                if (want < colour) page += mask + 1;
            }
            s = (page + want) << PAGE_SHIFT;
        }
    } else if (align != 0 && s % align != 0) {
        // A top-down search rounds down and a bottom-up one up, away from the end of the gap it
        // started at. For s 0x5000 and align 0x4000 that gives 0x4000 or 0x8000.
        if (topdown) {
            s -= s % align;
        } else {
            const vaddr_t up = s + (align - s % align);
            if (up < s) return -1;
            s = up;
        }
    }
placed:
    const vaddr_t end = s + length;
    *start = s;
    if (end < s) return -1;
    // Both ends are tested, since rounding down can push the start below entry's end just as
    // rounding up can push the end past the next entry.
    return entry->next->start >= end && s >= entry->end ? 1 : 0;
}

// Where the gap after e puts a range of length: its top for a top-down
// map, its bottom otherwise.
inline vaddr_t natural_start(const struct vm_map_entry* e, vsize_t length, bool topdown) {
    // The top-down subtraction wraps if length exceeds the next start. For 0x3000 - 0x5000 the sum
    // in uvm_map_space_avail comes back to 0x3000, below the wrapped start, and is reported as -1.
    return topdown ? e->next->start - length : e->end;
}

}  // namespace

extern "C" {

// Returns the entry to link the new range after and stores its address in *result; on failure it
// returns NULL and leaves *result alone. The range is not reserved, so the map lock must be held
// until the entry is linked.
struct vm_map_entry* uvm_map_findspace(struct vm_map* map, vaddr_t hint, vsize_t length, vaddr_t* result,
                                       struct uvm_object* uobj, voff_t uoffset, vsize_t align, int flags) {
    (void)uobj;
    struct vm_map_entry* const header = &map->header;
    const bool topdown = (map->flags & VMMF_TOPDOWN) != 0;
    struct vm_map_entry* entry;
    struct vm_map_entry* found_entry = nullptr;
    vaddr_t start = 0;

    if (hint < vm_map_min(map)) {
        if ((flags & UMF_FIXED) != 0) return nullptr;
        hint = vm_map_min(map);
    }
    if (hint > vm_map_max(map)) return nullptr;
    // hint + length, saturated: the searches compare against it.
    const vaddr_t hint_end = hint + length < hint ? ~static_cast<vaddr_t>(0) : hint + length;

    auto test = [&](vaddr_t s, const struct vm_map_entry* e) {
        // start is reset for each try, as the call below may adjust it; the value left by the
        // successful try becomes the result.
        start = s;
        return uvm_map_space_avail(&start, length, uoffset, align, flags, topdown, e);
    };

    if ((flags & UMF_FIXED) != 0) {
        struct vm_map_entry* tmp;
        if (uvm_map_lookup_entry(map, hint, &tmp)) return nullptr;
        // For the last entry next is the header, whose start is the map's maximum, so this also
        // enforces the upper bound. Alignment and colour are not applied to a fixed address.
        if (hint + length < hint || tmp->next->start < hint + length) return nullptr;
        map->hint = tmp;
        *result = hint;
        return tmp;
    }

    // First candidate: at the hint or right beside it.
    if (hint == vm_map_min(map)) {
        entry = map->first_free;
    } else {
        struct vm_map_entry* tmp;
        if (uvm_map_lookup_entry(map, hint, &tmp)) {
            // The hint is occupied, so the nearest gap in the search direction is taken: above tmp
            // when going up, below it (the gap after tmp->prev) when going down.
            entry = topdown ? tmp->prev : tmp;
        } else {
            entry = tmp;
            const int r = test(hint, entry);
            if (r == 1) {
                found_entry = entry;
                goto found;
            }
            if (r == -1) return nullptr;
            // Going up, a gap too short from the hint onward is too short from any later start as
            // well, so the search moves on. Going down, the same gap gets another try below, this
            // time from its top.
            if (!topdown) {
                entry = entry->next;
                if (entry == header) return nullptr;
                goto tree;
            }
        }
    }
    {
        const int r = test(natural_start(entry, length, topdown), entry);
        if (r == 1) {
            found_entry = entry;
            goto found;
        }
        if (r == -1) return nullptr;
    }

tree : {
    struct vm_map_entry* node = root_of(map);
    // An empty map has no root; its single gap, the header's, has already been tried.
    if (node == nullptr || node->maxgap < length) return nullptr;
    struct vm_map_entry* best = nullptr;
    // Descends toward the hint, with best as the nearest candidate on the search side. Bottom-up
    // with entries A 0x1000-0x2000, B (root) 0x3000-0x6000 and C 0x7000-0x8000, maximum 0xc000,
    // hint 0x4000 and length 0x2000: B's own gap is 0x1000, but its right subtree offers 0x4000,
    // so best is B. A's maxgap is too small and the walk stops. C's gap is then found below and
    // the result is 0x8000.
    for (;;) {
        const vaddr_t succ = node->next->start;
        const bool qualifies =
            topdown ? succ < hint_end && (best == nullptr || node->end > best->end)
                    : node->end >= hint && (best == nullptr || node->end < best->end);
        // A node also counts when only its subtree on the far side from the hint has room; the
        // final descent then finds the gap there.
        if (qualifies && (node->gap >= length || maxgap_of(topdown ? left_of(node) : right_of(node)) >= length))
            best = node;
        struct vm_map_entry* child;
        if (succ < hint_end) {
            child = right_of(node);
        } else if (node->end > hint) {
            child = left_of(node);
        } else {
            if (node->gap >= length) break;
            child = topdown ? left_of(node) : right_of(node);
        }
        if (child == nullptr || child->maxgap < length) break;
        node = child;
    }

    // The walk may have stopped at the gap around the hint.
    if (node->start < hint && hint < node->next->start) {
        // Starts as near the hint as the gap allows, shifted so the range neither passes the top
        // nor overlaps node.
        vaddr_t s = hint;
        if (topdown) {
            if (s > node->next->start - length) s = node->next->start - length;
        } else {
            if (s < node->end) s = node->end;
        }
        const int r = test(s, node);
        if (r == 1) {
            found_entry = node;
            goto found;
        }
        if (r == -1) return nullptr;
        // The gap is large enough yet the placement was refused. maxgap knows sizes only and
        // cannot steer around that, so the gaps are tried one by one.
        if (node->gap >= length) goto listsearch;
    }

    if (best == nullptr) return nullptr;
    {
        const int r = test(natural_start(best, length, topdown), best);
        if (r == 1) {
            found_entry = best;
            goto found;
        }
        if (r == -1) return nullptr;
        if (best->gap >= length) goto listsearch;
    }
    // The large gap is in best's subtree on the far side: take the part of
    // it nearest to the hint.
    node = topdown ? left_of(best) : right_of(best);
    // The subtree entered here has a maxgap of at least length. If neither the nearer child nor
    // the node itself has the room, the farther child must, so reaching a null node means the
    // stored maxgap values are stale.
    for (;;) {
        if (node == nullptr) panic("uvm_map_findspace: map %p maxgap without a gap", map);
        struct vm_map_entry* nearer = topdown ? right_of(node) : left_of(node);
        if (nearer != nullptr && nearer->maxgap >= length) {
            node = nearer;
            continue;
        }
        if (node->gap >= length) break;
        node = topdown ? left_of(node) : right_of(node);
    }
    {
        const int r = test(natural_start(node, length, topdown), node);
        if (r == 1) {
            found_entry = node;
            goto found;
        }
        if (r == -1) return nullptr;
    }
}

listsearch:
    // Alignment or colour kept a large enough gap from fitting: every gap
    // in turn, from the first candidate on.
    for (struct vm_map_entry* e = entry;;) {
        const int r = test(natural_start(e, length, topdown), e);
        if (r == 1) {
            found_entry = e;
            goto found;
        }
        // A wrap ends the search for good: the gaps still to come lie further in the same
        // direction and would wrap as well.
        if (r == -1) return nullptr;
        if (topdown) {
            // The header is tested before giving up, because the gap above the map's minimum is
            // its own. Going up, reaching the header means the list has been used up.
            if (e == header) return nullptr;
            e = e->prev;
        } else {
            e = e->next;
            if (e == header) return nullptr;
        }
    }

found:
    map->hint = found_entry;
    *result = start;
    return found_entry;
}

// ---- Locks.

void vm_map_lock(struct vm_map* map) {
    for (;;) {
        rw_enter(&map->lock, RW_WRITER);
        // The thread that set the busy mark may take the lock again; others must wait for the mark
        // to clear.
        if (map->busy == nullptr || map->busy == curlwp) break;
        mutex_enter(&map->misc_lock);
        // The map lock is dropped before sleeping so the busy holder can retake it. vm_map_unbusy
        // clears the mark and broadcasts under misc_lock, so testing busy under that mutex cannot
        // miss the wakeup. The outer loop then starts over, as another thread may have marked the
        // map busy meanwhile.
        rw_exit(&map->lock);
        while (map->busy != nullptr) cv_wait(&map->cv, &map->misc_lock);
        mutex_exit(&map->misc_lock);
    }
    // Changes with each writer acquisition, so a thread that dropped the lock can compare a saved
    // value to learn whether a writer has been in since.
    map->timestamp++;
}

bool vm_map_lock_try(struct vm_map* map) {
    if (!rw_tryenter(&map->lock, RW_WRITER)) return false;
    // Unlike vm_map_lock, this fails on a busy map even when the caller set the mark itself.
    if (map->busy != nullptr) {
        rw_exit(&map->lock);
        return false;
    }
    map->timestamp++;
    return true;
}

void vm_map_unlock(struct vm_map* map) { rw_exit(&map->lock); }
void vm_map_lock_read(struct vm_map* map) { rw_enter(&map->lock, RW_READER); }
void vm_map_unlock_read(struct vm_map* map) { rw_exit(&map->lock); }

// Keeps other writers out after the map lock is released; readers do not look at the mark.
// vm_map_lock tests busy under the map lock, so the mark should be set with that lock held for
// writing.
void vm_map_busy(struct vm_map* map) {
    mutex_enter(&map->misc_lock);
    map->busy = curlwp;
    mutex_exit(&map->misc_lock);
}

void vm_map_unbusy(struct vm_map* map) {
    mutex_enter(&map->misc_lock);
    map->busy = nullptr;
    cv_broadcast(&map->cv);
    mutex_exit(&map->misc_lock);
}

bool vm_map_locked_p(struct vm_map* map) { return rw_write_held(&map->lock) != 0; }

bool vm_map_starved_p(struct vm_map* map) {
    if ((map->flags & VMMF_WANTVA) != 0) return true;
    // True once more than 15/16 of the range is in use: for a range of 0x100000, when size exceeds
    // 0xf0000. Dividing before multiplying keeps the product from overflowing.
    return ((vm_map_max(map) - vm_map_min(map)) / 16) * 15 < map->size;
}

void uvm_map_reference(struct vm_map* map) {
    mutex_enter(&map->misc_lock);
    map->ref_count++;
    mutex_exit(&map->misc_lock);
}

// The amap's and the object's locks are taken when the entry has them.
void uvm_map_lock_entry(struct vm_map_entry* entry) NO_THREAD_SAFETY_ANALYSIS {
    // The amap lock comes before the object lock, and uvm_map_unlock_entry releases them in
    // reverse. Code taking both must keep this order or risk a deadlock.
    if (entry->aref.ar_amap != nullptr) amap_lock(entry->aref.ar_amap);
    if ((entry->etype & VMET_OBJ) != 0 && entry->object.uvm_obj != nullptr)
        mutex_enter(entry->object.uvm_obj->vmobjlock);
}

// As uvm_map_lock_entry: the locks the entry has.
void uvm_map_unlock_entry(struct vm_map_entry* entry) NO_THREAD_SAFETY_ANALYSIS {
    if ((entry->etype & VMET_OBJ) != 0 && entry->object.uvm_obj != nullptr)
        mutex_exit(entry->object.uvm_obj->vmobjlock);
    if (entry->aref.ar_amap != nullptr) amap_unlock(entry->aref.ar_amap);
}

// ---- Printers.

void uvm_map_printit(struct vm_map* map, bool full, void (*pr)(const char*, ...)) {
    (*pr)("MAP %p: [0x%lx->0x%lx]\n", map, vm_map_min(map), vm_map_max(map));
    (*pr)("\t#ent=%d, sz=%d, ref=%d, version=%d, flags=0x%x\n", map->nentries, static_cast<int>(map->size),
          map->ref_count, map->timestamp, map->flags);
    (*pr)("\tpmap=%p(resident=%ld, wired=%ld)\n", map->pmap,
          map->pmap != nullptr ? static_cast<long>(map->pmap->pm_stats.resident_count) : 0L,
          map->pmap != nullptr ? static_cast<long>(map->pmap->pm_stats.wired_count) : 0L);
    if (!full) return;
    for (struct vm_map_entry* e = map->header.next; e != &map->header; e = e->next) {
        (*pr)(" - %p: 0x%lx->0x%lx: obj=%p/0x%llx, amap=%p/%d\n", e, e->start, e->end, e->object.uvm_obj,
              static_cast<unsigned long long>(e->offset), e->aref.ar_amap, e->aref.ar_pageoff);
        (*pr)("\tsubmap=%c, cow=%c, nc=%c, prot(max)=%d/%d, inh=%d, wc=%d, adv=%d\n",
              (e->etype & VMET_SUBMAP) != 0 ? 'T' : 'F', (e->etype & VMET_COPYONWRITE) != 0 ? 'T' : 'F',
              (e->etype & VMET_NEEDSCOPY) != 0 ? 'T' : 'F', e->protection, e->max_protection, e->inheritance,
              e->wired_count, e->advice);
    }
}

// Walks the tree by hand instead of calling uvm_map_lookup_entry, which would move the hint. It
// takes no lock and prints one line per level as it follows submaps down; an address outside every
// entry ends it silently.
void uvm_whatis(uintptr_t address, void (*pr)(const char*, ...)) {
    struct vm_map* map = kernel_map;
    while (map != nullptr) {
        struct vm_map_entry* e = root_of(map);
        while (e != nullptr) {
            if (address < e->start)
                e = left_of(e);
            else if (address >= e->end)
                e = right_of(e);
            else
                break;
        }
        if (e == nullptr) return;
        (*pr)("%p is %p+%zu from VMMAP %p\n", reinterpret_cast<void*>(address), reinterpret_cast<void*>(e->start),
              static_cast<size_t>(address - e->start), map);
        if ((e->etype & VMET_SUBMAP) == 0) return;
        map = e->object.sub_map;
    }
}

// ---- Consistency checkers.

int _uvm_map_sanity(struct vm_map* map) {
    struct vm_map_entry* const header = &map->header;
    bool first_free_seen = false;
    bool hint_seen = false;
    struct vm_map_entry* e = header;
    // Begins at the header and includes it, because hint and first_free may both point there and
    // the space above the map's minimum is the header's gap.
    do {
        if (e == map->first_free) {
            first_free_seen = true;
        } else if (!first_free_seen && e->end < e->next->start) {
            kern::printf("first_free %p should be %p\n", map->first_free, e);
            return -1;
        }
        if (e == map->hint) hint_seen = true;
        e = e->next;
    } while (e != header);
    if (!first_free_seen) {
        kern::printf("stale first_free\n");
        return -1;
    }
    if (!hint_seen) {
        kern::printf("stale hint\n");
        return -1;
    }
    return 0;
}

// Checks in three passes and returns -1 at the first mismatch: gaps and the entry count, then
// maxgap and address order, then list against tree.
int _uvm_tree_sanity(struct vm_map* map) {
    struct vm_map_entry* const header = &map->header;
    const vsize_t range = vm_map_max(map) - vm_map_min(map);
    int n = 0;
    for (struct vm_map_entry* e = header->next; e != header; e = e->next, n++) {
        const vsize_t gap = true_gap(e);
        if (e->gap != gap) {
            kern::printf("%d/%d gap %lx != %lx %s\n", n, map->nentries, static_cast<unsigned long>(e->gap),
                         static_cast<unsigned long>(gap), e->next == header ? "(last)" : "");
            return -1;
        }
        // An entry covers at least one page, so a gap as large as the whole range is impossible; a
        // subtraction wrapped by overlapping entries shows up here.
        if (gap >= range) {
            kern::printf("too large gap %zu\n", static_cast<size_t>(gap));
            return -1;
        }
    }
    if (n != map->nentries) {
        kern::printf("nentries: %d vs %d\n", n, map->nentries);
        return -1;
    }
    for (struct vm_map_entry* e = header->next; e != header; e = e->next) {
        // Uses the children's stored maxgap without recursion, which is enough because each entry
        // on the list gets the same check.
        vsize_t want = e->gap;
        if (maxgap_of(left_of(e)) > want) want = maxgap_of(left_of(e));
        if (maxgap_of(right_of(e)) > want) want = maxgap_of(right_of(e));
        if (e->maxgap != want) {
            kern::printf("maxgap %lx != %lx\n", static_cast<unsigned long>(e->maxgap),
                         static_cast<unsigned long>(want));
            return -1;
        }
        if (e->next != header && e->start >= e->next->start) {
            kern::printf("corrupt: 0x%lxx >= 0x%lxx\n", static_cast<unsigned long>(e->start),
                         static_cast<unsigned long>(e->next->start));
            return -1;
        }
    }
    n = 0;
    for (struct vm_map_entry* e = header->next; e != header; e = e->next, n++) {
        auto* tprev = static_cast<struct vm_map_entry*>(rb_tree_iterate(&map->rb_tree, e, RB_DIR_SMALLER));
        auto* tnext = static_cast<struct vm_map_entry*>(rb_tree_iterate(&map->rb_tree, e, RB_DIR_LARGER));
        // The tree iterator gives NULL past either end, where the list has the header.
        if (tprev == nullptr) tprev = header;
        if (tnext == nullptr) tnext = header;
        if (e->prev != tprev) {
            kern::printf("lookup: %d: %p->prev=%p: %p\n", n, e, e->prev, tprev);
            return -1;
        }
        if (e->next != tnext) {
            kern::printf("lookup: %d: %p->next=%p: %p\n", n, e, e->next, tnext);
            return -1;
        }
        // Searches by address from the root as a lookup would, which catches a node that iteration
        // reaches but a descent does not.
        struct vm_map_entry* t = root_of(map);
        while (t != nullptr && !(t->start <= e->start && e->start < t->end))
            t = e->start < t->start ? left_of(t) : right_of(t);
        if (t != e) {
            kern::printf("lookup: %d: %p - %p: %p\n", n, reinterpret_cast<void*>(e->start), e, t);
            return -1;
        }
    }
    return 0;
}

}  // extern "C"

// ---- "user_va0_disable".

namespace {

int sysctl_user_va0_disable(SYSCTLFN_ARGS) {
    struct sysctlnode node = *rnode;
    int t = user_va0_disable;
    // sysctl_lookup works on a copy of the node pointing at t, so a new value can be checked
    // before it reaches the live variable.
    node.sysctl_data = &t;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    // A plain read has no new value and ends here, as does a failed copy.
    if (error != 0 || newp == nullptr) return error;
    // Only the change from disabled to enabled needs the privilege; setting the switch to 1, or
    // writing 0 when it is already 0, does not.
    if (t == 0 && user_va0_disable != 0 &&
        kauth_authorize_system(l != nullptr ? l->l_cred : nullptr, KAUTH_SYSTEM_MAP_VA_ZERO, 0, nullptr, nullptr,
                               nullptr) != 0)
        return EPERM;
    user_va0_disable = t != 0 ? 1 : 0;
    return 0;
}

}  // namespace

// The handler is registered with the node, so writes go through the check above and do not go
// straight to the variable.
SYSCTL_SETUP(sysctl_uvmmap_setup, "vm.user_va0_disable") {
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "user_va0_disable", "Disable VA 0", sysctl_user_va0_disable, 0, &user_va0_disable,
                         sizeof user_va0_disable, 2, SYSCTL_OP_CREATE);
}
