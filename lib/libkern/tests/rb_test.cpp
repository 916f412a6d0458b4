// Red-black trees: host and in-kernel.  Every step of the sequences below
// is followed by a full check of the tree invariants (rb_check.h); the
// long randomized comparison with an ordered set is host-only
// (rb_host_test.cpp).

#include "lib/libkern/rb.h"
#include "lib/libkern/tests/rb_check.h"
#include "sys/ktest.h"

namespace {

// The node deliberately not first, so the offset arithmetic is exercised.
struct Item {
    uint32_t tag;
    rb_node link;
    uint32_t key;
};

// The context, when not null, reverses the order: both comparisons must
// get it.
int cmp_nodes(void* ctx, const void* a, const void* b) {
    uint32_t x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
    int c = x < y ? -1 : x > y ? 1 : 0;
    return ctx != nullptr ? -c : c;
}
int cmp_key(void* ctx, const void* obj, const void* key) {
    uint32_t x = static_cast<const Item*>(obj)->key, y = *static_cast<const uint32_t*>(key);
    int c = x < y ? -1 : x > y ? 1 : 0;
    return ctx != nullptr ? -c : c;
}

const rb_tree_ops_t kOps = {cmp_nodes, cmp_key, offsetof(Item, link), nullptr};
int reverse_flag;
const rb_tree_ops_t kReverseOps = {cmp_nodes, cmp_key, offsetof(Item, link), &reverse_flag};

constexpr unsigned kMax = 200;
Item items[kMax];

// A fixed pseudo-random permutation source.
struct Lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
    uint32_t below(uint32_t n) { return (next() >> 8) % n; }
};

void shuffle(unsigned* v, unsigned n, uint32_t seed) {
    Lcg r{seed};
    for (unsigned i = n; i > 1; --i) {
        unsigned j = r.below(i);
        unsigned t = v[i - 1];
        v[i - 1] = v[j];
        v[j] = t;
    }
}

// Walks in both directions and compares with the wanted keys (ascending).
bool order_is(rb_tree* t, const uint32_t* want, unsigned n) {
    unsigned i = 0;
    for (void* o = rb_tree_iterate(t, nullptr, RB_DIR_SMALLER); o != nullptr;
         o = rb_tree_iterate(t, o, RB_DIR_LARGER), ++i)
        if (i >= n || static_cast<Item*>(o)->key != want[i]) return false;
    if (i != n) return false;
    for (void* o = rb_tree_iterate(t, nullptr, RB_DIR_LARGER); o != nullptr;
         o = rb_tree_iterate(t, o, RB_DIR_SMALLER))
        if (i == 0 || static_cast<Item*>(o)->key != want[--i]) return false;
    return i == 0;
}

}  // namespace

KTEST(rb, insert_duplicates_find) {
    static const uint32_t kKeys[] = {50, 20, 80, 20, 10, 30, 90, 50, 60, 70, 40, 10};
    static const uint32_t kSorted[] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    rb_tree t;
    rb_tree_init(&t, &kOps);
    for (unsigned i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i) {
        items[i] = Item{i, {}, kKeys[i]};
        void* first = rb_tree_find_node(&t, &kKeys[i]);
        void* r = rb_tree_insert_node(&t, &items[i]);
        // A duplicate returns the object already there, and changes nothing.
        KT_EXPECT_EQ(r, first != nullptr ? first : &items[i]);
        KT_ASSERT_GE(rbcheck::check(&t), 0);
    }
    KT_EXPECT_EQ(rbcheck::check(&t), 9);
    KT_EXPECT_TRUE(order_is(&t, kSorted, 9));
    uint32_t k = 20;
    KT_EXPECT_EQ(rb_tree_find_node(&t, &k), static_cast<void*>(&items[1]));
    static const uint32_t kAbsent[] = {0, 15, 55, 100};
    for (uint32_t absent : kAbsent) KT_EXPECT_EQ(rb_tree_find_node(&t, &absent), nullptr);
}

KTEST(rb, geq_leq) {
    static const uint32_t kKeys[] = {40, 10, 30, 20};
    struct Case {
        uint32_t key;
        uint32_t geq, leq;  // 0: none
    };
    static const Case kCases[] = {
        {5, 10, 0}, {10, 10, 10}, {15, 20, 10}, {25, 30, 20}, {40, 40, 40}, {45, 0, 40},
    };
    rb_tree t;
    rb_tree_init(&t, &kOps);
    for (unsigned i = 0; i < 4; ++i) {
        items[i] = Item{i, {}, kKeys[i]};
        rb_tree_insert_node(&t, &items[i]);
    }
    for (const Case& c : kCases) {
        Item* g = static_cast<Item*>(rb_tree_find_node_geq(&t, &c.key));
        Item* l = static_cast<Item*>(rb_tree_find_node_leq(&t, &c.key));
        KT_EXPECT_EQ(g != nullptr ? g->key : 0u, c.geq);
        KT_EXPECT_EQ(l != nullptr ? l->key : 0u, c.leq);
    }
}

KTEST(rb, iterate_ends) {
    rb_tree t;
    rb_tree_init(&t, &kOps);
    KT_EXPECT_EQ(rb_tree_iterate(&t, nullptr, 0), nullptr);
    KT_EXPECT_EQ(rb_tree_iterate(&t, nullptr, 1), nullptr);
    items[0] = Item{0, {}, 5};
    rb_tree_insert_node(&t, &items[0]);
    KT_EXPECT_EQ(rb_tree_iterate(&t, nullptr, 0), static_cast<void*>(&items[0]));
    KT_EXPECT_EQ(rb_tree_iterate(&t, nullptr, 1), static_cast<void*>(&items[0]));
    KT_EXPECT_EQ(rb_tree_iterate(&t, &items[0], 0), nullptr);
    KT_EXPECT_EQ(rb_tree_iterate(&t, &items[0], 1), nullptr);

    for (unsigned i = 1; i < 4; ++i) {
        items[i] = Item{i, {}, 5 + i};
        rb_tree_insert_node(&t, &items[i]);
    }
    // Removing an extreme moves the cache to its neighbour.
    rb_tree_remove_node(&t, &items[0]);
    KT_EXPECT_EQ(rb_tree_iterate(&t, nullptr, 0), static_cast<void*>(&items[1]));
    rb_tree_remove_node(&t, &items[3]);
    KT_EXPECT_EQ(rb_tree_iterate(&t, nullptr, 1), static_cast<void*>(&items[2]));
    KT_EXPECT_EQ(rbcheck::check(&t), 2);
    rb_tree_remove_node(&t, &items[1]);
    rb_tree_remove_node(&t, &items[2]);
    KT_EXPECT_EQ(rbcheck::check(&t), 0);
    KT_EXPECT_EQ(rb_tree_iterate(&t, nullptr, 0), nullptr);
}

// Inserts and removes every object in scrambled orders, checking the
// invariants and the contents after each step: covers every rotation and
// recolouring case, and removal of nodes with two children at every depth.
KTEST(rb, scrambled_insert_remove) {
    unsigned order[kMax];
    static const uint32_t kSeeds[] = {1, 2, 0xdeadbeef};
    for (uint32_t seed : kSeeds) {
        rb_tree t;
        rb_tree_init(&t, &kOps);
        for (unsigned i = 0; i < kMax; ++i) order[i] = i;
        shuffle(order, kMax, seed);
        long bad_step = -1;
        for (unsigned i = 0; i < kMax && bad_step < 0; ++i) {
            items[order[i]] = Item{order[i], {}, order[i] * 3};
            if (rb_tree_insert_node(&t, &items[order[i]]) != &items[order[i]] ||
                rbcheck::check(&t) != static_cast<long>(i) + 1)
                bad_step = i;
        }
        KT_EXPECT_EQ(bad_step, -1);
        shuffle(order, kMax, seed + 100);
        for (unsigned i = 0; i < kMax && bad_step < 0; ++i) {
            rb_tree_remove_node(&t, &items[order[i]]);
            uint32_t k = order[i] * 3;
            if (rbcheck::check(&t) != static_cast<long>(kMax - i - 1) || rb_tree_find_node(&t, &k) != nullptr)
                bad_step = 1000 + i;
            // Every survivor is still found.
            for (unsigned j = i + 1; j < kMax && bad_step < 0; j += 17) {
                k = order[j] * 3;
                if (rb_tree_find_node(&t, &k) != &items[order[j]]) bad_step = 2000 + i;
            }
        }
        KT_EXPECT_EQ(bad_step, -1);
    }
}

KTEST(rb, context_reaches_comparisons) {
    // With the reversing context the tree orders by descending key, so the
    // "smallest" by the tree's order is the largest key.
    rb_tree t;
    rb_tree_init(&t, &kReverseOps);
    for (unsigned i = 0; i < 5; ++i) {
        items[i] = Item{i, {}, i * 10};
        rb_tree_insert_node(&t, &items[i]);
    }
    static const uint32_t kWant[] = {40, 30, 20, 10, 0};
    KT_EXPECT_TRUE(order_is(&t, kWant, 5));
    uint32_t k = 25;
    KT_EXPECT_EQ(static_cast<Item*>(rb_tree_find_node_geq(&t, &k))->key, 20u);
    KT_EXPECT_EQ(static_cast<Item*>(rb_tree_find_node_leq(&t, &k))->key, 30u);
}

namespace {

struct Entry {
    uint32_t id;
    char name[4];
    rb_node by_id;
    rb_node by_name;
};
struct ById {
    using key_type = uint32_t;
    static int compare_nodes(const Entry& a, const Entry& b) { return a.id < b.id ? -1 : a.id > b.id; }
    static int compare_key(const Entry& e, const uint32_t& k) { return e.id < k ? -1 : e.id > k; }
};
struct ByName {
    using key_type = char;
    static int compare_nodes(const Entry& a, const Entry& b) { return a.name[0] - b.name[0]; }
    static int compare_key(const Entry& e, const char& k) { return e.name[0] - k; }
};

}  // namespace

KTEST(rb, typed_trees_share_objects) {
    // One object on two trees through two links: each tree finds it by its
    // own key and keeps its own order.
    static Entry e[4] = {{3, "d", {}, {}}, {1, "b", {}, {}}, {4, "a", {}, {}}, {2, "c", {}, {}}};
    RB_TREE_OF(Entry, by_id, ById) ids;
    RB_TREE_OF(Entry, by_name, ByName) names;
    ids.init();
    names.init();
    KT_EXPECT_TRUE(ids.empty());
    for (Entry& x : e) {
        KT_EXPECT_EQ(ids.insert(&x), &x);
        KT_EXPECT_EQ(names.insert(&x), &x);
    }
    KT_EXPECT_EQ(rbcheck::check(ids.c_tree()), 4);
    KT_EXPECT_EQ(rbcheck::check(names.c_tree()), 4);
    KT_EXPECT_EQ(ids.first()->id, 1u);
    KT_EXPECT_EQ(ids.last()->id, 4u);
    KT_EXPECT_EQ(names.first()->name[0], 'a');
    KT_EXPECT_EQ(ids.next(ids.first())->id, 2u);
    KT_EXPECT_EQ(names.prev(names.last())->name[0], 'c');
    KT_EXPECT_EQ(ids.find(4), names.find('a'));
    KT_EXPECT_EQ(ids.find_geq(5), nullptr);
    KT_EXPECT_EQ(ids.find_leq(0), nullptr);
    ids.remove(&e[2]);
    KT_EXPECT_EQ(ids.find(4), nullptr);
    KT_EXPECT_EQ(names.find('a'), &e[2]);  // the other tree is untouched
    KT_EXPECT_EQ(rbcheck::check(ids.c_tree()), 3);
}

KTEST_TARGET(rb, layout) {
    // Three words per node, parent and bits packed into one.
    KT_EXPECT_EQ(sizeof(rb_node), 12u);
    KT_EXPECT_EQ(offsetof(rb_node, rb_info), 8u);
    KT_EXPECT_EQ(sizeof(rb_tree), 16u);
    KT_EXPECT_EQ(offsetof(rb_tree, rbt_minmax), 8u);
}
