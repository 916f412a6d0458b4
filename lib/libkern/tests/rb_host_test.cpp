// Red-black trees against std::set: a long random sequence of inserts,
// removals and every kind of lookup, with a fixed seed, the invariants
// checked after every step.  Host only.

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "lib/libkern/rb.h"
#include "lib/libkern/tests/rb_check.h"

namespace {

struct Obj {
    rb_node node;
    int key;
};

int cmp_nodes(void*, const void* a, const void* b) {
    int x = static_cast<const Obj*>(a)->key, y = static_cast<const Obj*>(b)->key;
    return x < y ? -1 : x > y;
}
int cmp_key(void*, const void* o, const void* k) {
    int x = static_cast<const Obj*>(o)->key, y = *static_cast<const int*>(k);
    return x < y ? -1 : x > y;
}
const rb_tree_ops_t kOps = {cmp_nodes, cmp_key, offsetof(Obj, node), nullptr};

int key_of(void* o) { return o == nullptr ? -1 : static_cast<Obj*>(o)->key; }

}  // namespace

TEST(rb_host, against_std_set) {
    constexpr int kKeys = 512;  // a small key space, so inserts collide and removals hit
    constexpr int kSteps = 40000;
    std::mt19937 rng(20240611);
    std::vector<Obj> pool(kKeys);
    for (int i = 0; i < kKeys; ++i) pool[i].key = i;
    std::set<int> ref;
    rb_tree t;
    rb_tree_init(&t, &kOps);

    for (int step = 0; step < kSteps; ++step) {
        const int k = static_cast<int>(rng() % kKeys);
        const unsigned op = rng() % 8;
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " key " << k);
        switch (op) {
        case 0:
        case 1:
        case 2: {  // insert (weighted so the tree grows to a good size)
            void* r = rb_tree_insert_node(&t, &pool[k]);
            ref.insert(k);
            ASSERT_EQ(r, &pool[k]);  // the only object with that key
            break;
        }
        case 3:
        case 4:  // remove if present
            if (ref.erase(k)) rb_tree_remove_node(&t, &pool[k]);
            break;
        case 5: {  // find, geq, leq
            ASSERT_EQ(key_of(rb_tree_find_node(&t, &k)), ref.count(k) ? k : -1);
            auto g = ref.lower_bound(k);
            ASSERT_EQ(key_of(rb_tree_find_node_geq(&t, &k)), g == ref.end() ? -1 : *g);
            auto l = ref.upper_bound(k);
            ASSERT_EQ(key_of(rb_tree_find_node_leq(&t, &k)), l == ref.begin() ? -1 : *std::prev(l));
            break;
        }
        case 6: {  // step both ways from a present object, and the extremes
            ASSERT_EQ(key_of(rb_tree_iterate(&t, nullptr, 0)), ref.empty() ? -1 : *ref.begin());
            ASSERT_EQ(key_of(rb_tree_iterate(&t, nullptr, 1)), ref.empty() ? -1 : *ref.rbegin());
            auto it = ref.lower_bound(k);
            if (it == ref.end()) break;
            auto nx = std::next(it);
            ASSERT_EQ(key_of(rb_tree_iterate(&t, &pool[*it], 1)), nx == ref.end() ? -1 : *nx);
            ASSERT_EQ(key_of(rb_tree_iterate(&t, &pool[*it], 0)), it == ref.begin() ? -1 : *std::prev(it));
            break;
        }
        case 7: {  // full walks now and then
            if (step % 64 != 0) break;
            std::vector<int> fwd, back;
            for (void* o = rb_tree_iterate(&t, nullptr, 0); o; o = rb_tree_iterate(&t, o, 1)) fwd.push_back(key_of(o));
            for (void* o = rb_tree_iterate(&t, nullptr, 1); o; o = rb_tree_iterate(&t, o, 0)) back.push_back(key_of(o));
            ASSERT_EQ(fwd, std::vector<int>(ref.begin(), ref.end()));
            ASSERT_EQ(back, std::vector<int>(ref.rbegin(), ref.rend()));
            break;
        }
        }
        ASSERT_EQ(rbcheck::check(&t), static_cast<long>(ref.size()));
    }
}
