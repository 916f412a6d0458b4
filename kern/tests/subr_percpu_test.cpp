// Per-CPU storage: offsets from a growing arena, contents kept across
// growth, and no growth for callers that must not sleep.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/percpu.h"
#include "sys/vmem.h"

namespace {

// Checks per-CPU storage by comparing the offsets handed out, the extent of the space and the
// bytes behind them before and after allocations. The arena and its extent outlive a single test,
// so the fixture initialises just what is absent and the tests measure growth from a starting
// value they read themselves. References are put back before the next allocation or free.
struct percpu_fixture {
    struct lwp* saved;
    struct lwp me{};
    percpu_fixture() : saved(curlwp) {
        if (saved == nullptr) curcpu()->ci_curlwp = &me;
        if (percpu_offset_arena == nullptr) percpu_init();
        // The host test machine forgets its CPU record between tests.
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    }
    ~percpu_fixture() { curcpu()->ci_curlwp = saved; }
};

// The handle's pointer value is itself the offset, so it must not be dereferenced.
size_t off(percpu_t* pc) { return reinterpret_cast<uintptr_t>(pc); }

}  // namespace

KTEST(percpu, space_grows_in_2048_byte_steps_from_offset_8) {
    percpu_fixture f;
    size_t before = percpu_nextoff;
    size_t free_before = vmem_size(percpu_offset_arena, VMEM_FREE);
    percpu_t* pc = percpu_alloc(16);
    KT_ASSERT_NE(pc, (percpu_t*)nullptr);
    // Exact values hold just for an untouched space: 8 + 2048 = 2056.
    if (before == 8) {  // the very first allocation
        KT_EXPECT_EQ(off(pc), (size_t)8);
        KT_EXPECT_EQ(percpu_nextoff, (size_t)2056);
    }
    KT_EXPECT_GE(off(pc), (size_t)8);
    KT_EXPECT_LE(off(pc) + 16, percpu_nextoff);
    // With fewer than 16 bytes free the request cannot fit, so exactly one step must be added.
    if (free_before < 16) {
        KT_EXPECT_EQ(percpu_nextoff, before + 2048);
    }
    auto* pcc = static_cast<struct percpu_cpu*>(curcpu()->ci_data.cpu_percpu);
    KT_EXPECT_EQ(pcc->pcc_size, percpu_nextoff);
    percpu_free(pc, 16);
}

KTEST(percpu, contents_survive_growth_and_new_copies_are_zero) {
    percpu_fixture f;
    percpu_t* a = percpu_alloc(sizeof(uint32_t));
    KT_ASSERT_NE(a, (percpu_t*)nullptr);
    auto* p = static_cast<uint32_t*>(percpu_getref(a));
    KT_EXPECT_EQ(*p, 0u);
    *p = 0xfeedf00d;
    percpu_putref(a);
    size_t before = percpu_nextoff;
    percpu_t* big = percpu_alloc(5000);  // more than is free: three more steps
    KT_ASSERT_NE(big, (percpu_t*)nullptr);
    // Two steps are the lower bound, since 904 bytes left at the end plus 4096 already hold 5000.
    KT_EXPECT_GE(percpu_nextoff, before + 4096);
    // The pointer is fetched again after the growth instead of reusing the earlier one.
    p = static_cast<uint32_t*>(percpu_getref(a));
    KT_EXPECT_EQ(*p, 0xfeedf00du);
    percpu_putref(a);
    percpu_traverse_enter();
    auto* q = static_cast<const uint8_t*>(percpu_getptr_remote(big, curcpu()));
    bool zero = true;
    for (size_t i = 0; i < 5000; i++) zero = zero && q[i] == 0;
    percpu_traverse_exit();
    KT_EXPECT_TRUE(zero);
    percpu_free(big, 5000);
    percpu_free(a, sizeof(uint32_t));
}

KTEST(percpu, a_caller_that_must_not_sleep_does_not_grow_the_space) {
    percpu_fixture f;
    size_t before = percpu_nextoff;
    vmem_addr_t off;
    // Eight bytes more than the total free space cannot fit, however that space is divided.
    size_t too_big = vmem_size(percpu_offset_arena, VMEM_FREE) + 8;
    KT_EXPECT_EQ(vmem_alloc(percpu_offset_arena, too_big, VM_NONBLOCK, &off), 12);
    KT_EXPECT_EQ(percpu_nextoff, before);
}

KTEST(percpu, getref_pins_the_thread) {
    percpu_fixture f;
    percpu_t* a = percpu_alloc(8);
    KT_ASSERT_NE(a, (percpu_t*)nullptr);
    // The count is compared with its starting value, since the current thread may already be
    // pinned.
    int depth = curlwp->l_nopreempt;
    (void)percpu_getref(a);
    KT_EXPECT_EQ(curlwp->l_nopreempt, depth + 1);
    percpu_putref(a);
    KT_EXPECT_EQ(curlwp->l_nopreempt, depth);
    percpu_free(a, 8);
}
