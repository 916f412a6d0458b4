// PATRICIA trees (declared in ptree.h).
//
// Shape.  A binary branch at bit offset b has two non-empty slots; all the
// keys below it agree over bits [0, b) and are split by bit b.  A mask
// branch (a mask entry with something below it) has one slot; all the keys
// below it agree with the mask's key over its prefix, and are longer masks
// or ordinary keys.  Offsets grow downwards.  Everything else is a leaf: an
// ordinary key, or a mask with nothing below it.
//
// Storage.  n leaves need n - 1 binary branches, so every node that is a
// leaf may also carry one binary branch: its own key is then among the
// keys below that branch, which therefore lies on the path from the root to
// the node's leaf, and the node's key can stand for the branch when the
// skipped bits are checked.  A mask branch is carried by its mask node,
// which is then no leaf.  Nodes keep no parent pointers: the operations
// that need the path (removal, iteration) find it again by descending with
// the node's own key, which leads to it.

#include "lib/libkern/ptree.h"

namespace {

constexpr uintptr_t kBranch = 1;

constexpr uint32_t kLeafPosMask = 0xffu;
constexpr unsigned kBranchPosShift = 8;
constexpr uint32_t kBranchPosMask = 0xffu << kBranchPosShift;
constexpr unsigned kMaskLenShift = 16;
constexpr uint32_t kMaskLenMask = 0x7fffu << kMaskLenShift;
constexpr uint32_t kMaskFlag = 0x80000000u;

constexpr uint32_t kOffsetMask = 0x7fffu;
constexpr unsigned kCountShift = 16;
constexpr uint32_t kCountMask = 0xffu << kCountShift;

inline ptree_node_t* ref_node(uintptr_t ref) { return reinterpret_cast<ptree_node_t*>(ref & ~kBranch); }
inline bool ref_is_branch(uintptr_t ref) { return (ref & kBranch) != 0; }
inline uintptr_t leaf_ref(ptree_node_t* n) { return reinterpret_cast<uintptr_t>(n); }
inline uintptr_t branch_ref(ptree_node_t* n) { return reinterpret_cast<uintptr_t>(n) | kBranch; }

inline bool is_mask(const ptree_node_t* n) { return (n->ptn_nodedata & kMaskFlag) != 0; }
inline pt_bitlen_t mask_len(const ptree_node_t* n) { return (n->ptn_nodedata & kMaskLenMask) >> kMaskLenShift; }
inline pt_bitoff_t branch_offset(const ptree_node_t* n) { return n->ptn_branchdata & kOffsetMask; }
inline unsigned branch_count(const ptree_node_t* n) { return (n->ptn_branchdata & kCountMask) >> kCountShift; }
inline void set_branch(ptree_node_t* n, pt_bitoff_t off, unsigned count) {
    n->ptn_branchdata = (n->ptn_branchdata & ~(kOffsetMask | kCountMask)) | (off & kOffsetMask) |
                        (static_cast<uint32_t>(count) << kCountShift);
}

// The place of one reference: slot `slot` of node `host` (the root's
// pseudo-node, a binary branch or a mask branch).
struct Place {
    ptree_node_t* host = nullptr;
    pt_slot_t slot = 0;
    uintptr_t get() const { return host->ptn_slots[slot]; }
};

struct Tree {
    pt_tree_t* t;

    ptree_node_t* root() const { return &t->pt_rootnode; }
    const ptree_ops_t* ops() const { return t->pt_ops; }
    ptree_node_t* node_of(const void* obj) const {
        return reinterpret_cast<ptree_node_t*>(const_cast<char*>(static_cast<const char*>(obj)) + t->pt_node_offset);
    }
    void* object_of(const ptree_node_t* n) const {
        return const_cast<char*>(reinterpret_cast<const char*>(n)) - t->pt_node_offset;
    }
    const void* key_of(const ptree_node_t* n) const {
        return static_cast<const char*>(object_of(n)) + t->pt_key_offset;
    }

    // Stores ref at p and records in the node it names which slot that is.
    // The root keeps its one reference in both slots.
    void set(Place p, uintptr_t ref) const {
        if (p.host == root()) {
            root()->ptn_slots[0] = root()->ptn_slots[1] = ref;
            p.slot = 0;
        } else {
            p.host->ptn_slots[p.slot] = ref;
        }
        if (ref == 0) return;
        ptree_node_t* n = ref_node(ref);
        if (ref_is_branch(ref))
            n->ptn_nodedata = (n->ptn_nodedata & ~kBranchPosMask) | (p.slot << kBranchPosShift);
        else
            n->ptn_nodedata = (n->ptn_nodedata & ~kLeafPosMask) | p.slot;
    }

    // The first or last node of the subtree ref leads to.  A mask branch
    // comes before its subtree.
    ptree_node_t* first(uintptr_t ref) const {
        for (;;) {
            ptree_node_t* n = ref_node(ref);
            if (!ref_is_branch(ref) || branch_count(n) == 0) return n;
            ref = n->ptn_slots[0];
        }
    }
    ptree_node_t* last(uintptr_t ref) const {
        for (;;) {
            ptree_node_t* n = ref_node(ref);
            if (!ref_is_branch(ref)) return n;
            ref = n->ptn_slots[branch_count(n) == 0 ? 0 : 1];
        }
    }

    // The slot a descent towards node x takes out of branch b.
    pt_slot_t slot_towards(const ptree_node_t* b, const ptree_node_t* x) const {
        if (branch_count(b) == 0) return 0;
        return ops()->pto_node_bits(key_of(x), branch_offset(b), 1, t->pt_context) & 1;
    }

    // Where node x is referenced, found by descending with its key.
    struct Location {
        bool found = false;
        bool is_mask_branch = false;  // x is a mask branch at `self`
        Place self;                   // x's leaf, or x's mask branch
        Place above;                  // the reference to self.host (unset when that is the root)
        Place binary;                 // x's binary branch, if x carries one
        bool has_binary = false;
    };
    Location locate(ptree_node_t* x) const {
        Location loc;
        Place here{root(), 0};
        Place above;
        for (;;) {
            uintptr_t ref = here.get();
            if (ref == 0) return loc;
            ptree_node_t* n = ref_node(ref);
            if (!ref_is_branch(ref)) {
                if (n != x) return loc;
                loc.found = true;
                loc.self = here;
                loc.above = above;
                return loc;
            }
            if (n == x) {
                if (branch_count(n) == 0) {
                    loc.found = loc.is_mask_branch = true;
                    loc.self = here;
                    loc.above = above;
                    return loc;
                }
                loc.binary = here;
                loc.has_binary = true;
            }
            above = here;
            here = Place{n, slot_towards(n, x)};
        }
    }

    // Node `to` takes over the binary branch that `from` carries at place p.
    void hand_over_branch(ptree_node_t* from, ptree_node_t* to, Place p) const {
        set(Place{to, 0}, from->ptn_slots[0]);
        set(Place{to, 1}, from->ptn_slots[1]);
        set_branch(to, branch_offset(from), branch_count(from));
        set(p, branch_ref(to));
        from->ptn_slots[0] = from->ptn_slots[1] = 0;
    }

    // A binary branch at bit `off`, carried by z, with z's leaf in slot
    // zslot and what was at p in the other.
    bool insert_branch_at(Place p, ptree_node_t* z, pt_bitoff_t off, pt_slot_t zslot) const {
        if (off > PT_BITOFF_MAX) return false;
        zslot &= 1;
        uintptr_t old = p.get();
        set_branch(z, off, 1);
        set(Place{z, zslot}, leaf_ref(z));
        set(Place{z, zslot ^ 1}, old);
        set(p, branch_ref(z));
        return true;
    }

    // Mask z becomes a single-slot branch over what was at p.
    bool insert_mask_before(Place p, ptree_node_t* z) const {
        uintptr_t old = p.get();
        set_branch(z, mask_len(z), 0);
        z->ptn_slots[1] = 0;
        set(Place{z, 0}, old);
        set(p, branch_ref(z));
        return true;
    }

    // Mask leaf x at p gets z below it: x becomes a mask branch, and z takes
    // over the binary branch x carried, if any.
    bool insert_leaf_after_mask(Place p, ptree_node_t* x, ptree_node_t* z) const {
        Location loc = locate(x);
        if (loc.has_binary) {
            hand_over_branch(x, z, loc.binary);
            if (p.host == x) p.host = z;
        }
        set_branch(x, mask_len(x), 0);
        x->ptn_slots[1] = 0;
        set(Place{x, 0}, leaf_ref(z));
        set(p, branch_ref(x));
        return true;
    }

    bool insert(ptree_node_t* z, bool mask, pt_bitlen_t len) const {
        const ptree_ops_t* o = ops();
        void* ctx = t->pt_context;
        const void* zkey = key_of(z);
        z->ptn_slots[0] = z->ptn_slots[1] = 0;
        z->ptn_nodedata = mask ? kMaskFlag | (len << kMaskLenShift) : 0;
        set_branch(z, 0, 0);

        if (root()->ptn_slots[0] == 0) {
            set(Place{root(), 0}, leaf_ref(z));
            return true;
        }

        Place here{root(), 0};
        pt_bitoff_t consumed = 0;  // bits [0, consumed) agree with everything below here
        for (;;) {
            uintptr_t ref = here.get();
            ptree_node_t* n = ref_node(ref);
            const void* nkey = key_of(n);
            pt_bitoff_t bitoff = consumed;
            pt_slot_t slot = 0;

            if (ref_is_branch(ref)) {
                const pt_bitoff_t off = branch_offset(n);
                const pt_bitoff_t limit = mask && len < off ? len : off;
                if (limit > consumed && !o->pto_compare_nodes(zkey, nkey, limit, &bitoff, &slot, ctx))
                    return insert_branch_at(here, z, bitoff, slot);
                if (branch_count(n) == 0) {
                    // A mask branch of `off` bits, and z agrees with its prefix.
                    if (mask && len == off) return false;
                    if (mask && len < off) return insert_mask_before(here, z);
                    consumed = off;
                    here = Place{n, 0};
                } else {
                    // A mask no longer than the agreed bits covers the whole subtree.
                    if (mask && len <= off) return insert_mask_before(here, z);
                    here = Place{n, o->pto_node_bits(zkey, off, 1, ctx) & 1};
                    consumed = off + 1;
                }
                continue;
            }

            // A leaf.  A new mask is compared over its prefix, an ordinary
            // key over its whole length.
            const pt_bitoff_t limit = mask ? len : PT_WHOLE_KEY;
            const bool agree = (mask && len <= consumed) ||
                               o->pto_compare_nodes(zkey, nkey, limit, &bitoff, &slot, ctx);
            const bool nmask = is_mask(n);
            const pt_bitlen_t nlen = mask_len(n);
            if (!agree) {
                // Differing within the leaf mask's prefix splits; beyond it
                // the new key falls under that mask.
                if (nmask && bitoff >= nlen) return insert_leaf_after_mask(here, n, z);
                return insert_branch_at(here, z, bitoff, slot);
            }
            if (mask) {
                if (nmask && nlen == len) return false;
                if (nmask && nlen < len) return insert_leaf_after_mask(here, n, z);
                return insert_mask_before(here, z);
            }
            if (!nmask) return false;  // the same ordinary key
            return insert_leaf_after_mask(here, n, z);
        }
    }
};

}  // namespace

extern "C" {

void ptree_init(pt_tree_t* tree, const ptree_ops_t* ops, void* context, size_t node_offset,
                size_t key_offset) {
    *tree = pt_tree_t{};
    tree->pt_ops = ops;
    tree->pt_context = context;
    tree->pt_node_offset = node_offset;
    tree->pt_key_offset = key_offset;
}

bool ptree_insert_node(pt_tree_t* tree, void* object) {
    Tree t{tree};
    return t.insert(t.node_of(object), false, 0);
}

bool ptree_insert_mask_node(pt_tree_t* tree, void* object, pt_bitlen_t mask_len) {
    Tree t{tree};
    if (mask_len > PT_BITOFF_MAX) return false;
    ptree_node_t* z = t.node_of(object);
    pt_bitoff_t bitoff = 0;
    pt_slot_t slot = 0;
    if (!tree->pt_ops->pto_compare_nodes(t.key_of(z), nullptr, mask_len, &bitoff, &slot, tree->pt_context))
        return false;
    return t.insert(z, true, mask_len);
}

void* ptree_find_filtered_node(pt_tree_t* tree, const void* key, pt_filter_t filter, void* filter_arg) {
    Tree t{tree};
    const ptree_ops_t* o = tree->pt_ops;
    void* ctx = tree->pt_context;
    void* best = nullptr;
    pt_bitoff_t consumed = 0;  // bits of key already known to match
    Place here{t.root(), 0};
    for (;;) {
        uintptr_t ref = here.get();
        if (ref == 0) return best;
        ptree_node_t* n = ref_node(ref);
        const void* nkey = t.key_of(n);
        if (ref_is_branch(ref)) {
            const pt_bitoff_t off = branch_offset(n);
            // Patricia skips bits: check those since the last check.
            if (off > consumed && !o->pto_compare_key(key, nkey, consumed, off - consumed, ctx)) return best;
            if (branch_count(n) == 0) {
                if (off > consumed) consumed = off;
                void* obj = t.object_of(n);
                if (filter == nullptr || filter(filter_arg, obj, PT_FILTER_MASK)) best = obj;
                here = Place{n, 0};
            } else {
                here = Place{n, o->pto_key_bits(key, off, 1, ctx) & 1};
                consumed = off + 1;
            }
            continue;
        }
        bool match;
        if (is_mask(n)) {
            const pt_bitlen_t len = mask_len(n);
            match = len <= consumed || o->pto_compare_key(key, nkey, consumed, len - consumed, ctx);
        } else {
            match = o->pto_compare_key(key, nkey, consumed, PT_WHOLE_KEY, ctx);
        }
        void* obj = t.object_of(n);
        if (match && (filter == nullptr || filter(filter_arg, obj, is_mask(n) ? PT_FILTER_MASK : 0)))
            return obj;
        return best;
    }
}

void* ptree_iterate(pt_tree_t* tree, const void* object, int direction) {
    Tree t{tree};
    if (direction != PT_ASCENDING && direction != PT_DESCENDING) return nullptr;
    const uintptr_t top = t.root()->ptn_slots[0];
    if (top == 0) return nullptr;
    const bool up = direction == PT_ASCENDING;
    if (object == nullptr) return t.object_of(up ? t.first(top) : t.last(top));

    // Descend towards x, keeping the deepest point where the answer would
    // lie if x turns out to have no successor below it: ascending, the
    // first node of a slot-1 subtree passed by; descending, the last node of
    // a slot-0 subtree passed by, or a mask branch passed through.
    ptree_node_t* x = t.node_of(object);
    uintptr_t pending = 0;              // a subtree whose first (last) node is the answer
    ptree_node_t* pending_node = nullptr;  // or this node itself
    Place here{t.root(), 0};
    for (;;) {
        uintptr_t ref = here.get();
        if (ref == 0) return nullptr;
        ptree_node_t* n = ref_node(ref);
        const bool mask_branch = ref_is_branch(ref) && branch_count(n) == 0;
        if (!ref_is_branch(ref) || (mask_branch && n == x)) {
            if (n != x) return nullptr;
            if (mask_branch && up) return t.object_of(t.first(n->ptn_slots[0]));
            break;
        }
        if (mask_branch) {
            if (!up) {
                pending_node = n;
                pending = 0;
            }
            here = Place{n, 0};
            continue;
        }
        const pt_slot_t s = t.slot_towards(n, x);
        if (up && s == 0) {
            pending = n->ptn_slots[1];
            pending_node = nullptr;
        } else if (!up && s == 1) {
            pending = n->ptn_slots[0];
            pending_node = nullptr;
        }
        here = Place{n, s};
    }
    if (pending_node != nullptr) return t.object_of(pending_node);
    if (pending == 0) return nullptr;
    return t.object_of(up ? t.first(pending) : t.last(pending));
}

void ptree_remove_node(pt_tree_t* tree, void* object) {
    Tree t{tree};
    ptree_node_t* x = t.node_of(object);
    Tree::Location loc = t.locate(x);
    if (!loc.found) return;

    if (loc.is_mask_branch) {
        // Its only child takes its place; a mask branch carries nothing else.
        t.set(loc.self, x->ptn_slots[0]);
    } else if (loc.self.host == t.root()) {
        // The last node.
        t.set(loc.self, 0);
    } else if (branch_count(loc.self.host) == 0) {
        // x was the only thing below a mask: the mask is a leaf again, in
        // its own place, and may carry x's branch.
        ptree_node_t* m = loc.self.host;
        m->ptn_slots[0] = 0;
        t.set(loc.above, leaf_ref(m));
        if (loc.has_binary) t.hand_over_branch(x, m, loc.binary);
    } else {
        // The branch x's leaf hangs from collapses into its other slot;
        // the node that carried it, now free, carries x's branch instead.
        ptree_node_t* p = loc.self.host;
        t.set(loc.above, p->ptn_slots[loc.self.slot ^ 1]);
        p->ptn_slots[0] = p->ptn_slots[1] = 0;
        if (loc.has_binary && p != x) t.hand_over_branch(x, p, loc.binary);
    }
    x->ptn_slots[0] = x->ptn_slots[1] = 0;
}

bool ptree_mask_node_p(pt_tree_t* tree, const void* object, pt_bitlen_t* mask_len_p) {
    Tree t{tree};
    const ptree_node_t* n = t.node_of(object);
    if (!is_mask(n)) return false;
    if (mask_len_p != nullptr) *mask_len_p = mask_len(n);
    return true;
}

bool ptree_check(const pt_tree_t*) { return true; }

}  // extern "C"
