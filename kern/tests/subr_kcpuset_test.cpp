// CPU sets: bit operations and searches on sets of the 32 CPU indices.

#include <stdint.h>

#include "sys/errno.h"
#include "sys/kcpuset.h"
#include "sys/ktest.h"

namespace {

// Checks CPU set operations on one-word sets, where bit i stands for CPU index i. This helper
// builds a set by value from a word, so these tests need neither allocation nor reference counts.
// The tables compare searches, predicates and set operations with precomputed words, running the
// plain and atomic variants against the same results. The last test covers copies to and from user
// addresses, with their length and fault errors.
kcpuset_t make(uint32_t w) {
    kcpuset_t s;
    s.bits[0] = w;
    return s;
}

}  // namespace

KTEST(kcpuset, searches_and_predicates) {
    struct {
        uint32_t set;
        // ffs counts from 1, leaving 0 to mean an empty set: bit 31 alone gives 32.
        unsigned ffs, count;
        bool zero;
        unsigned other_i;
        // True when the set holds a member besides other_i: {31} gives false for 31 but true for
        // 5.
        bool other;
    } cases[] = {
        {0, 0, 0, true, 0, false},
        {1u << 0, 1, 1, false, 0, false},
        {1u << 31, 32, 1, false, 31, false},
        {1u << 31, 32, 1, false, 5, true},
        {(1u << 4) | (1u << 9), 5, 2, false, 4, true},
        {~0u, 1, 32, false, 0, true},
    };
    for (const auto& c : cases) {
        kcpuset_t s = make(c.set);
        KT_EXPECT_EQ(kcpuset_ffs(&s), c.ffs);
        KT_EXPECT_EQ(kcpuset_countset(&s), c.count);
        KT_EXPECT_EQ(kcpuset_iszero(&s), c.zero);
        KT_EXPECT_EQ(kcpuset_isotherset(&s, c.other_i), c.other);
    }
}

KTEST(kcpuset, set_operations_plain_and_atomic) {
    struct {
        uint32_t a, b, merge, intersect, remove;
        // One-based lowest bit common to both sets: 0x0f & 0x3c is 0x0c, whose lowest bit is 2,
        // giving 3.
        unsigned ffs_both;
        bool intersecting;
    } cases[] = {
        {0x0f, 0x3c, 0x3f, 0x0c, 0x03, 3, true},
        {0x0f, 0x00, 0x0f, 0x00, 0x0f, 0, false},  // a zero word clears only in intersect
        {0x80000000, 0x80000001, 0x80000001, 0x80000000, 0, 32, true},
        {0x00, 0xff, 0xff, 0x00, 0x00, 0, false},
    };
    for (const auto& c : cases) {
        kcpuset_t a = make(c.a), b = make(c.b), d;
        // The operations change their first argument in place, so d is copied from a again before
        // each one.
        kcpuset_copy(&d, &a), kcpuset_merge(&d, &b);
        KT_EXPECT_EQ(d.bits[0], c.merge);
        kcpuset_copy(&d, &a), kcpuset_intersect(&d, &b);
        KT_EXPECT_EQ(d.bits[0], c.intersect);
        kcpuset_copy(&d, &a), kcpuset_remove(&d, &b);
        KT_EXPECT_EQ(d.bits[0], c.remove);
        kcpuset_copy(&d, &a), kcpuset_atomicly_merge(&d, &b);
        KT_EXPECT_EQ(d.bits[0], c.merge);
        kcpuset_copy(&d, &a), kcpuset_atomicly_intersect(&d, &b);
        KT_EXPECT_EQ(d.bits[0], c.intersect);
        kcpuset_copy(&d, &a), kcpuset_atomicly_remove(&d, &b);
        KT_EXPECT_EQ(d.bits[0], c.remove);
        KT_EXPECT_EQ(kcpuset_ffs_intersecting(&a, &b), c.ffs_both);
        KT_EXPECT_EQ(kcpuset_intersecting_p(&a, &b), c.intersecting);
        KT_EXPECT_EQ(kcpuset_match(&a, &b), c.a == c.b);
    }
    kcpuset_t s = make(0);
    kcpuset_set(&s, 7);
    kcpuset_atomic_set(&s, 31);
    KT_EXPECT_EQ(s.bits[0], 0x80000080u);
    KT_EXPECT_TRUE(kcpuset_isset(&s, 31));
    KT_EXPECT_FALSE(kcpuset_isset(&s, 8));
    KT_EXPECT_FALSE(kcpuset_isset(&s, 32));  // beyond the set
    kcpuset_clear(&s, 7);
    kcpuset_atomic_clear(&s, 31);
    KT_EXPECT_TRUE(kcpuset_iszero(&s));
    kcpuset_fill(&s);
    KT_EXPECT_EQ(s.bits[0], ~0u);
    // The second word is a guard: the export is offered 8 bytes but must leave this one alone.
    uint32_t out[2] = {0, 0x5a5a5a5a};
    kcpuset_export_u32(&s, out, sizeof out);  // only the set's 4 bytes
    KT_EXPECT_EQ(out[0], ~0u);
    KT_EXPECT_EQ(out[1], 0x5a5a5a5au);
}

KTEST_TARGET(kcpuset, set_object_is_12_bytes) { KT_EXPECT_EQ(sizeof(struct kcpuset_impl), (size_t)12); }

// The length is checked against the kernel's set before any copy; a copy
// that faults reports its error.  Kernel addresses fault as user addresses
// on the board, and the first page does on the host.
KTEST(kcpuset, copyin_copyout_limits) {
    kcpuset_t k = make(0x5a5a5a5au);
    uint32_t user[2] = {0, 0};
    KT_EXPECT_EQ(kcpuset_copyout(&k, user, kc_bitsize + 1), EINVAL);
    KT_EXPECT_EQ(kcpuset_copyin(user, &k, 5), EINVAL);
    // Both refused calls must leave their destinations unchanged, which shows that the length
    // check comes before the copy.
    KT_EXPECT_EQ(user[0], 0u);
    KT_EXPECT_EQ(k.bits[0], 0x5a5a5a5au);
    KT_EXPECT_EQ(kcpuset_copyin(reinterpret_cast<const void*>(16), &k, kc_bitsize), EFAULT);
    KT_EXPECT_EQ(kcpuset_copyout(&k, reinterpret_cast<void*>(16), kc_bitsize), EFAULT);
}
