// CPU sets: the early reserve and its hand-over, and reference counting.
// The reserve is global start-up state, so one test walks the whole life.

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "sys/kcpuset.h"
#include "sys/lwp.h"
#include "tests/host/host_kernel.h"

TEST(kcpuset_host, early_sets_move_into_real_ones_at_sysinit) {
    ASSERT_FALSE(kc_initialised) << "another test ran kcpuset_sysinit first";
    struct lwp me {};
    struct lwp* saved = curlwp;
    curcpu()->ci_curlwp = &me;
    kcpuset_t* early[KC_SAVE_NITEMS];
    for (int i = 0; i < KC_SAVE_NITEMS; i++) {
        kcpuset_create(&early[i], false);
        EXPECT_TRUE(kcpuset_iszero(early[i]));  // cleared even when not asked
        kcpuset_set(early[i], i);
    }
    kcpuset_t* copy = early[3];  // a copy of the pointer keeps naming the reserve
    kcpuset_t* ninth;
    HOST_EXPECT_PANIC(kcpuset_create(&ninth, true), "kcpuset(9): all early-use entries exhausted");
    EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);

    kcpuset_sysinit();
    EXPECT_TRUE(kc_initialised);
    EXPECT_EQ(kc_bitsize, 4u);
    EXPECT_EQ(kc_nfields, 1u);
    for (int i = 0; i < KC_SAVE_NITEMS; i++) {
        EXPECT_NE(early[i], copy) << i;
        EXPECT_EQ(early[i]->bits[0], 1u << i);
    }
    EXPECT_EQ(copy->bits[0], 1u << 3);

    // Reference counts: the last unuse destroys, or defers onto a list.
    kcpuset_t* a;
    kcpuset_clone(&a, early[5]);
    EXPECT_EQ(a->bits[0], 1u << 5);
    kcpuset_use(a);
    kcpuset_t* dead = nullptr;
    kcpuset_unuse(a, &dead);
    EXPECT_EQ(dead, nullptr);
    kcpuset_unuse(a, &dead);
    EXPECT_EQ(dead, a);
    kcpuset_t* b = kcpuset_create_raw(true);
    kcpuset_unuse(b, &dead);
    EXPECT_EQ(dead, b);
    kcpuset_destroy(dead);  // both sets
    for (auto* s : early) kcpuset_unuse(s, nullptr);
    curcpu()->ci_curlwp = saved;
}

// A set goes out and comes back bit for bit, and a short copy moves only
// its bytes.
TEST(kcpuset_host, copyout_then_copyin_round_trip) {
    kcpuset_t k{};
    kcpuset_set(&k, 3);
    kcpuset_set(&k, 30);
    uint32_t user[1] = {0};
    ASSERT_EQ(kcpuset_copyout(&k, user, kc_bitsize), 0);
    EXPECT_EQ(user[0], (1u << 3) | (1u << 30));
    kcpuset_t back{};
    user[0] = 0xffffffffu;
    ASSERT_EQ(kcpuset_copyin(user, &back, 1), 0);
    EXPECT_EQ(back.bits[0], 0xffu);
}
