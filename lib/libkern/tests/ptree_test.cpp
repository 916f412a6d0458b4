// PATRICIA trees over 32-bit keys (IPv4 addresses, bit 0 the most
// significant): host and in-kernel.  The randomized sequence checks every
// step against a brute-force longest-prefix search over the same entries,
// and the tree's shape against its invariants.

#include "lib/libkern/ptree.h"
#include "sys/ktest.h"

namespace {

// One table entry, used as an ordinary key or as a mask. The tree links node and reads addr in
// place, so an entry must stay where it is, with addr unchanged, while it is in the tree. Its id
// must equal its index in routes, because Shape counts by id and then reads the counts back by
// index.
struct Route {
    uint32_t id;
    ptree_node_t node;
    uint32_t addr;
    // For the oracle: in the tree, and the mask length (0 for an ordinary key).
    bool in;
    unsigned len;
};

// Bit i counted from the most significant end: bit(0x80000000, 0) is 1. i must be below 32, or the
// shift count is out of range; callers clamp or check first.
inline unsigned bit(uint32_t v, unsigned i) { return (v >> (31 - i)) & 1; }

bool cmp_nodes(const void* a, const void* b, pt_bitoff_t max, pt_bitoff_t* off, pt_slot_t* slot, void*) {
    const uint32_t x = *static_cast<const uint32_t*>(a);
    // max == 32 is tested before the shift, since shifting a 32-bit value by 32 is undefined.
    if (b == nullptr) return max <= 32 && (max == 32 || (x << max) == 0);
    const uint32_t y = *static_cast<const uint32_t*>(b);
    const unsigned lim = max > 32 ? 32 : max;
    for (unsigned i = *off; i < lim; ++i) {
        if (bit(x, i) != bit(y, i)) {
            *off = i;
            *slot = bit(x, i);
            return false;
        }
    }
    // Equal over the range: *off and *slot keep the caller's values.
    return true;
}
bool cmp_key(const void* key, const void* nkey, pt_bitoff_t off, pt_bitlen_t len, void*) {
    const uint32_t x = *static_cast<const uint32_t*>(key), y = *static_cast<const uint32_t*>(nkey);
    // PT_WHOLE_KEY and ranges running past the key both stop at bit 32, which keeps bit() within
    // range.
    const unsigned end = len == PT_WHOLE_KEY || off + len > 32 ? 32 : off + len;
    for (unsigned i = off; i < end; ++i)
        if (bit(x, i) != bit(y, i)) return false;
    return true;
}
pt_slot_t bits(const void* key, pt_bitoff_t off, pt_bitlen_t len, void*) {
    const uint32_t x = *static_cast<const uint32_t*>(key);
    pt_slot_t v = 0;
    // Positions past the end of the key read as 0, so off 31 with len 2 on an odd address gives
    // binary 10.
    for (unsigned i = off; i < off + len; ++i) v = v << 1 | (i < 32 ? bit(x, i) : 0);
    return v;
}
// The same extractor fills both last entries, since a search key and a stored key are both a plain
// uint32_t.
const ptree_ops_t kOps = {cmp_nodes, cmp_key, bits, bits};

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// The two offsets let the tree get from an embedded node to its Route and to the key inside it;
// the callbacks above therefore receive a pointer to addr, not to the Route.
void init(pt_tree_t* t) { ptree_init(t, &kOps, nullptr, offsetof(Route, node), offsetof(Route, addr)); }

Route* find(pt_tree_t* t, uint32_t key, pt_filter_t f = nullptr, void* arg = nullptr) {
    return static_cast<Route*>(ptree_find_filtered_node(t, &key, f, arg));
}

// Filter that accepts everything but one id. Passing an id that no route has, such as 99 or
// kRoutes, accepts all.
bool reject_id(void* arg, const void* obj, int) {
    return static_cast<const Route*>(obj)->id != *static_cast<const uint32_t*>(arg);
}

constexpr unsigned kMaxRoutes = 64;
// Shared by all the tests here. Each one fills the entries it uses and keeps in and len in step
// with the tree, because Shape and oracle take them as the truth.
Route routes[kMaxRoutes];

// ---- The shape check.  Returns 0, or the number of the first broken rule.
struct Shape {
    // The counters record how often an entry was met in each role. One embedded node can serve
    // twice, as a leaf and as the binary branch of some other place in the tree.
    pt_tree_t* t;
    unsigned leaf_seen[kMaxRoutes], maskbranch_seen[kMaxRoutes], binary_seen[kMaxRoutes];

    // Bit 0 of a reference is a tag, set for a branch and clear for a leaf. It must be cleared
    // before stepping back from node to the enclosing Route.
    Route* route_of(uintptr_t ref) const {
        return reinterpret_cast<Route*>((ref & ~uintptr_t{1}) - offsetof(Route, node));
    }
    // Number of key bits a branch tests: 0 marks a mask branch, 1 a binary branch. The low 15 bits
    // hold the bit offset, which for a mask branch is the mask length.
    static unsigned count(const ptree_node_t* n) { return (n->ptn_branchdata >> 16) & 0xff; }
    static unsigned offset(const ptree_node_t* n) { return n->ptn_branchdata & 0x7fff; }

    int run(unsigned nroutes) {
        for (unsigned i = 0; i < nroutes; ++i) leaf_seen[i] = maskbranch_seen[i] = binary_seen[i] = 0;
        const ptree_node_t* root = &t->pt_rootnode;
        if (root->ptn_slots[0] != root->ptn_slots[1]) return 1;
        // Depth-first over the references, with an explicit stack.
        struct Item {
            uintptr_t ref;
            // The side of the parent this reference came from, compared with the side the node
            // itself has recorded.
            unsigned slot;
        } stack[3 * kMaxRoutes];
        unsigned sp = 0;
        // The root's two slots are equal, so following slot 0 covers the whole tree, and the top
        // node must have slot 0 recorded.
        if (root->ptn_slots[0] != 0) stack[sp++] = {root->ptn_slots[0], 0};
        while (sp > 0) {
            Item it = stack[--sp];
            Route* r = route_of(it.ref);
            const ptree_node_t* n = &r->node;
            // The range check must come before the counters are indexed by id. A node still
            // reachable after its entry was removed also ends here.
            if (r->id >= nroutes || !r->in) return 2;
            if ((it.ref & 1) == 0) {
                // The slot is recorded separately per role: the low byte for the leaf, the next
                // byte for the branch, as the same node may hang from two parents.
                if ((n->ptn_nodedata & 0xff) != it.slot) return 3;
                ++leaf_seen[r->id];
                continue;
            }
            if (((n->ptn_nodedata >> 8) & 0xff) != it.slot) return 4;
            if (count(n) == 0) {
                // A mask branch has a single child, in slot 0. A mask with nothing below it is
                // stored as a leaf and does not come this way.
                if (r->len == 0 || offset(n) != r->len || n->ptn_slots[0] == 0) return 5;
                ++maskbranch_seen[r->id];
                stack[sp++] = {n->ptn_slots[0], 0};
            } else {
                if (count(n) != 1 || n->ptn_slots[0] == 0 || n->ptn_slots[1] == 0) return 6;
                ++binary_seen[r->id];
                stack[sp++] = {n->ptn_slots[0], 0};
                stack[sp++] = {n->ptn_slots[1], 1};
            }
            // A round pops one item and pushes at most two, so room for two more here means the
            // next round cannot overrun the stack.
            if (sp + 2 > sizeof stack / sizeof stack[0]) return 7;
        }
        for (unsigned i = 0; i < nroutes; ++i) {
            const Route& r = routes[i];
            if (!r.in) {
                if (leaf_seen[i] + maskbranch_seen[i] + binary_seen[i] != 0) return 8;
                continue;
            }
            // Each entry once, as a leaf or (masks only) as a mask branch;
            // a mask branch carries no binary branch.
            if (leaf_seen[i] + maskbranch_seen[i] != 1 || binary_seen[i] > 1) return 9;
            if (maskbranch_seen[i] && binary_seen[i]) return 10;
            if (int e = path_ok(r)) return e;
        }
        return 0;
    }

    // Descends to r by its own key: every branch on the way must be one
    // whose keys r belongs with, and r's binary branch must be on the way.
    int path_ok(const Route& r) const {
        // An ordinary key has len 0 but counts as a full 32 bits.
        const unsigned rlen = r.len ? r.len : 32;
        uintptr_t ref = t->pt_rootnode.ptn_slots[0];
        bool own_branch_passed = false;
        int last_off = -1;
        for (;;) {
            const Route* h = route_of(ref);
            const ptree_node_t* n = &h->node;
            // Passing r's own binary branch is not arrival; the walk ends at r's leaf or at its
            // mask branch.
            if (h == &r && ((ref & 1) == 0 || count(n) == 0)) break;
            if ((ref & 1) == 0) return 11;  // reached another leaf
            const unsigned off = offset(n);
            if (static_cast<int>(off) < last_off) return 12;
            last_off = static_cast<int>(off);
            if (count(n) == 0) {
                // A mask branch: r lies within its prefix and is longer.
                if (h->len >= rlen && !(h->len == 32 && r.len == 0)) return 13;
                for (unsigned i = 0; i < h->len; ++i)
                    if (bit(r.addr, i) != bit(h->addr, i)) return 14;
                ref = n->ptn_slots[0];
            } else {
                // An entry that ends at or before the tested bit cannot belong to either side. The
                // check also keeps off below 32 for the bit() call that picks the child.
                if (off >= rlen) return 15;
                for (unsigned i = 0; i < off; ++i)
                    if (bit(r.addr, i) != bit(h->addr, i)) return 16;
                if (h == &r) own_branch_passed = true;
                ref = n->ptn_slots[bit(r.addr, off)];
            }
        }
        if (binary_seen[r.id] && !own_branch_passed) return 17;
        return 0;
    }
};

int shape(pt_tree_t* t, unsigned nroutes) {
    // Static to keep the counter arrays off the stack. run clears the counters it uses, so calls
    // may follow one another but must not overlap.
    static Shape s;
    s.t = t;
    return s.run(nroutes);
}

// Key order with masks before what they cover.
bool before(const Route& a, const Route& b) {
    const unsigned la = a.len ? a.len : 32, lb = b.len ? b.len : 32;
    const unsigned l = la < lb ? la : lb;
    for (unsigned i = 0; i < l; ++i)
        if (bit(a.addr, i) != bit(b.addr, i)) return bit(a.addr, i) == 0;
    if (la != lb) return la < lb;
    return a.len != 0 && b.len == 0;  // a /32 mask before the same ordinary key
}

// The brute-force search: an accepted exact ordinary key, else the longest
// accepted mask covering key.
Route* oracle(uint32_t key, unsigned nroutes, uint32_t reject) {
    Route* best = nullptr;
    for (unsigned i = 0; i < nroutes; ++i) {
        Route& r = routes[i];
        if (!r.in || r.id == reject) continue;
        if (r.len == 0) {
            // An exact key ends the search at once, even if a /32 mask for the same address was
            // already found.
            if (r.addr == key) return &r;
            continue;
        }
        // Length 32 is set apart because ~0u >> 32 is undefined; length 8 gives 0xff000000. r.addr
        // is compared unmasked, which relies on masks having no bits set beyond their length.
        const uint32_t m = r.len == 32 ? ~0u : ~(~0u >> r.len);
        if ((key & m) == r.addr && (best == nullptr || r.len > best->len)) best = &r;
    }
    return best;
}

// A fixed seed and arithmetic modulo 2^32 make the sequence repeatable, so a failing step can be
// run again.
struct Lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

}  // namespace

KTEST(ptree, one_key_and_duplicates) {
    pt_tree_t t;
    init(&t);
    KT_EXPECT_EQ(ptree_iterate(&t, nullptr, PT_ASCENDING), nullptr);
    routes[0] = Route{0, {}, ip(192, 168, 1, 1), true, 0};
    KT_ASSERT_TRUE(ptree_insert_node(&t, &routes[0]));
    // Both root slots lead to the one node, as a leaf.
    const uintptr_t leaf = reinterpret_cast<uintptr_t>(&routes[0].node);
    KT_EXPECT_EQ(t.pt_rootnode.ptn_slots[0], leaf);
    KT_EXPECT_EQ(t.pt_rootnode.ptn_slots[1], leaf);
    KT_EXPECT_EQ(find(&t, ip(192, 168, 1, 1)), &routes[0]);
    KT_EXPECT_EQ(find(&t, ip(192, 168, 1, 2)), nullptr);

    routes[1] = Route{1, {}, ip(192, 168, 1, 1), false, 0};
    KT_EXPECT_FALSE(ptree_insert_node(&t, &routes[1]));
    // A refused insertion must leave the tree as it was.
    KT_EXPECT_EQ(t.pt_rootnode.ptn_slots[0], leaf);
    routes[1].addr = ip(192, 168, 1, 0);
    routes[1].in = true;
    KT_ASSERT_TRUE(ptree_insert_node(&t, &routes[1]));
    routes[2] = Route{2, {}, ip(192, 168, 1, 0), false, 0};
    KT_EXPECT_FALSE(ptree_insert_node(&t, &routes[2]));
    KT_EXPECT_EQ(shape(&t, 3), 0);
    KT_EXPECT_EQ(ptree_iterate(&t, nullptr, PT_ASCENDING), static_cast<void*>(&routes[1]));
    KT_EXPECT_EQ(ptree_iterate(&t, &routes[1], PT_ASCENDING), static_cast<void*>(&routes[0]));
    KT_EXPECT_EQ(ptree_iterate(&t, &routes[0], PT_ASCENDING), nullptr);
    KT_EXPECT_EQ(ptree_iterate(&t, nullptr, PT_DESCENDING), static_cast<void*>(&routes[0]));
    // Only the two directions exist.
    KT_EXPECT_EQ(ptree_iterate(&t, nullptr, 0), nullptr);
    KT_EXPECT_EQ(ptree_iterate(&t, &routes[1], 0), nullptr);
    KT_EXPECT_EQ(ptree_iterate(&t, &routes[1], 2), nullptr);

    ptree_remove_node(&t, &routes[0]);
    routes[0].in = false;
    // An untagged reference in the root: with one entry left the branch is gone and the survivor
    // is a plain leaf, whichever node carried the branch.
    KT_EXPECT_EQ(t.pt_rootnode.ptn_slots[1], reinterpret_cast<uintptr_t>(&routes[1].node));
    KT_EXPECT_EQ(shape(&t, 3), 0);
    ptree_remove_node(&t, &routes[1]);
    KT_EXPECT_EQ(t.pt_rootnode.ptn_slots[0], uintptr_t{0});
}

KTEST(ptree, longest_prefix_and_filter) {
    pt_tree_t t;
    init(&t);
    routes[0] = Route{0, {}, ip(10, 0, 0, 0), true, 8};
    routes[1] = Route{1, {}, ip(10, 1, 0, 0), true, 16};
    routes[2] = Route{2, {}, ip(10, 1, 2, 3), false, 0};
    KT_ASSERT_TRUE(ptree_insert_mask_node(&t, &routes[0], 8));
    KT_ASSERT_TRUE(ptree_insert_mask_node(&t, &routes[1], 16));
    pt_bitlen_t len = 0;
    KT_EXPECT_TRUE(ptree_mask_node_p(&t, &routes[1], &len));
    KT_EXPECT_EQ(len, 16u);
    KT_EXPECT_TRUE(ptree_mask_node_p(&t, &routes[0], nullptr));

    uint32_t no_16 = 1, no_8 = 0, none = 99;
    KT_EXPECT_EQ(find(&t, ip(10, 1, 2, 3)), &routes[1]);
    // With the /16 refused by the filter, the search must fall back to the shorter mask around it.
    KT_EXPECT_EQ(find(&t, ip(10, 1, 2, 3), reject_id, &no_16), &routes[0]);
    KT_EXPECT_EQ(find(&t, ip(10, 2, 0, 1)), &routes[0]);
    KT_EXPECT_EQ(find(&t, ip(10, 1, 2, 3), reject_id, &no_8), &routes[1]);
    KT_EXPECT_EQ(find(&t, ip(11, 1, 2, 3)), nullptr);
    KT_EXPECT_EQ(find(&t, ip(9, 255, 255, 255)), nullptr);

    KT_ASSERT_TRUE(ptree_insert_node(&t, &routes[2]));
    routes[2].in = true;
    KT_EXPECT_FALSE(ptree_mask_node_p(&t, &routes[2], &len));
    KT_EXPECT_EQ(find(&t, ip(10, 1, 2, 3)), &routes[2]);
    uint32_t no_exact = 2;
    KT_EXPECT_EQ(find(&t, ip(10, 1, 2, 3), reject_id, &no_exact), &routes[1]);
    KT_EXPECT_EQ(find(&t, ip(10, 1, 2, 4), reject_id, &none), &routes[1]);
    KT_EXPECT_EQ(shape(&t, 3), 0);

    // Masks first, then what they cover.
    KT_EXPECT_EQ(ptree_iterate(&t, nullptr, PT_ASCENDING), static_cast<void*>(&routes[0]));
    KT_EXPECT_EQ(ptree_iterate(&t, &routes[0], PT_ASCENDING), static_cast<void*>(&routes[1]));
    KT_EXPECT_EQ(ptree_iterate(&t, &routes[1], PT_ASCENDING), static_cast<void*>(&routes[2]));
    KT_EXPECT_EQ(ptree_iterate(&t, &routes[2], PT_DESCENDING), static_cast<void*>(&routes[1]));
    KT_EXPECT_EQ(ptree_iterate(&t, &routes[1], PT_DESCENDING), static_cast<void*>(&routes[0]));
    KT_EXPECT_EQ(ptree_iterate(&t, &routes[0], PT_DESCENDING), nullptr);
}

KTEST(ptree, mask_insert_refusals) {
    pt_tree_t t;
    init(&t);
    routes[0] = Route{0, {}, ip(10, 1, 0, 0), true, 16};
    routes[1] = Route{1, {}, ip(10, 1, 0, 0), false, 16};
    routes[2] = Route{2, {}, ip(10, 1, 0, 0), false, 8};
    KT_ASSERT_TRUE(ptree_insert_mask_node(&t, &routes[0], 16));
    KT_EXPECT_FALSE(ptree_insert_mask_node(&t, &routes[1], 16));       // an equal mask
    KT_EXPECT_FALSE(ptree_insert_mask_node(&t, &routes[2], 8));        // bits set beyond /8
    KT_EXPECT_FALSE(ptree_insert_mask_node(&t, &routes[2], 33));       // refused by the key's owner
    // The offset field has 15 bits, so 0x7fff is the largest length it can hold.
    KT_EXPECT_FALSE(ptree_insert_mask_node(&t, &routes[2], 0x8000));   // beyond what a node records
    KT_EXPECT_EQ(shape(&t, 3), 0);
    // A shorter mask goes above, the same key as an ordinary entry below.
    routes[2].addr = ip(10, 0, 0, 0);
    routes[2].in = true;
    KT_EXPECT_TRUE(ptree_insert_mask_node(&t, &routes[2], 8));
    // The entry refused as a mask is used again as an ordinary key with the same address as the
    // /16, which is not a duplicate.
    routes[1].len = 0;
    routes[1].in = true;
    KT_EXPECT_TRUE(ptree_insert_node(&t, &routes[1]));
    KT_EXPECT_EQ(shape(&t, 3), 0);
    KT_EXPECT_EQ(find(&t, ip(10, 1, 0, 0)), &routes[1]);
    KT_EXPECT_EQ(find(&t, ip(10, 1, 0, 1)), &routes[0]);
    KT_EXPECT_EQ(find(&t, ip(10, 200, 0, 1)), &routes[2]);
}

KTEST(ptree, random_against_brute_force) {
    // Keys from a small space (the top 8 bits, a few low bits) so that they
    // share long prefixes, with masks of every length on them.
    constexpr unsigned kRoutes = kMaxRoutes;
    constexpr unsigned kSteps = 1500;
    Lcg rng{12345};
    pt_tree_t t;
    init(&t);
    // Sets id to the index and drops whatever earlier tests left in the shared table.
    for (unsigned i = 0; i < kRoutes; ++i) routes[i] = Route{i, {}, 0, false, 0};
    // The code tells which check failed: 1 to 17 shape, 100 insertion, 200 + q lookup q, 300 to
    // 303 iteration.
    int bad = 0;
    unsigned bad_step = 0;
    for (unsigned step = 0; step < kSteps && bad == 0; ++step) {
        Route& r = routes[rng.next() % kRoutes];
        if (r.in) {
            ptree_remove_node(&t, &r);
            r.in = false;
        } else {
            const uint32_t v = rng.next();
            // v's top two bits go into both the first and the second byte, and its low two bits
            // stay: 16 possible addresses for 64 entries, so duplicates come up and the refusal
            // path is exercised.
            uint32_t addr = (v & 0xc0000000u) | ((v >> 8) & 0x00c00000u) | (v & 0x3u);
            unsigned len = 0;
            // About one insertion in three is a mask, of length 1 to 32. Bits beyond the length
            // are cleared, as the tree would otherwise refuse the mask for them.
            if ((v >> 12) % 3 == 0) {
                len = 1 + (v >> 16) % 32;
                addr &= len == 32 ? ~0u : ~(~0u >> len);
            }
            // Refused exactly when an equal entry is present.
            bool dup = false;
            for (const Route& o : routes)
                if (o.in && o.addr == addr && o.len == len) dup = true;
            // Key and length must be in place before the insertion, which reads addr through the
            // tree's key offset. r is not in the tree here, so changing them is allowed.
            r.addr = addr;
            r.len = len;
            const bool ok = len ? ptree_insert_mask_node(&t, &r, len) : ptree_insert_node(&t, &r);
            // Wrong either way: ok and dup both true is a duplicate accepted, both false a new
            // entry refused.
            if (ok == dup) bad = 100;
            r.in = ok;
        }
        if (bad == 0) bad = shape(&t, kRoutes);
        // Lookups of present keys, their neighbours and random ones, with
        // and without a filter.
        for (unsigned q = 0; q < 6 && bad == 0; ++q) {
            // Odd q flips some of the bits in which addresses vary; q 2 and 3 also refuse one
            // entry. The address may belong to an entry not in the tree, and then the search must
            // agree with oracle on a mask or on nothing.
            uint32_t key = routes[rng.next() % kRoutes].addr ^ (q & 1 ? rng.next() & 0x00c00003u : 0);
            if (q == 5) key = rng.next();
            uint32_t reject = q & 2 ? rng.next() % kRoutes : kRoutes;
            if (find(&t, key, reject_id, &reject) != oracle(key, kRoutes, reject)) bad = 200 + q;
        }
        // Iteration visits every entry once, in order, both ways.
        unsigned n = 0, in = 0;
        const Route* prev = nullptr;
        for (const Route& o : routes) in += o.in;
        for (void* o = ptree_iterate(&t, nullptr, PT_ASCENDING); o != nullptr && bad == 0;
             o = ptree_iterate(&t, o, PT_ASCENDING), ++n) {
            const Route* cur = static_cast<const Route*>(o);
            // The strict order rules out repeats, so together with the count check after the loop
            // it proves that each entry was visited once.
            if (!cur->in || (prev != nullptr && !before(*prev, *cur)) || n > in) bad = 300;
            prev = cur;
        }
        if (bad == 0 && n != in) bad = 301;
        n = 0;
        for (void* o = ptree_iterate(&t, nullptr, PT_DESCENDING); o != nullptr && bad == 0;
             o = ptree_iterate(&t, o, PT_DESCENDING), ++n) {
            const Route* cur = static_cast<const Route*>(o);
            // prev still holds the last entry of the ascending pass at first, hence the n > 0
            // test.
            if (n > 0 && !before(*cur, *prev)) bad = 302;
            prev = cur;
        }
        if (bad == 0 && n != in) bad = 303;
        if (bad != 0) bad_step = step;
    }
    KT_EXPECT_EQ(bad, 0);
    KT_EXPECT_EQ(bad_step, 0u);
}

KTEST_TARGET(ptree, layout) {
    // Sizes for 4-byte pointers: two slots take 8 bytes and the two data words 8 more. With 8-byte
    // pointers the slots alone would take 16, so these numbers hold on the target and not on a
    // 64-bit host.
    KT_EXPECT_EQ(sizeof(ptree_node_t), 16u);
    KT_EXPECT_EQ(offsetof(ptree_node_t, ptn_nodedata), 8u);
    KT_EXPECT_EQ(sizeof(pt_tree_t), 16u + 4 * 4 + 3 * 4);
}
