// Resource arenas: coalescing, free-list choice, import and release of
// spans, placement constraints and the quantum caches.

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>
#include <machine/intr.h>

#include "kern/tests/ktest_thread.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/vmem.h"

namespace {

// Builds small arenas with known bases and quanta, allocates and frees in a chosen order, and
// compares the addresses and vmem_size totals that come back with values worked out by hand. In
// the arena tests the thread fixture comes first, before any vmem call, and the arena is destroyed
// last, after its pieces have been given back. vmem_check runs alongside, since a right address
// alone would not show that the bookkeeping behind it is still consistent.
constexpr vmem_size_t Q = 4096;
constexpr vmem_addr_t BASE = 0x10000000;

using thread_fixture = ktest_some_thread;

// A failed allocation comes back as all ones, not as an error code. No expected address has that
// value, so the caller's comparison fails by itself.
vmem_addr_t must_alloc(vmem_t* vm, vmem_size_t size, int flags = VM_NONBLOCK) {
    vmem_addr_t a = 0;
    if (vmem_alloc(vm, size, flags, &a) != 0) return ~(vmem_addr_t)0;
    return a;
}

}  // namespace

KTEST(vmem, freeing_between_free_neighbours_leaves_one_segment) {
    thread_fixture tf;
    // Every order of freeing three neighbours ends in one free segment.
    const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        // The arena holds exactly three quanta and has no source to import from, so three
        // allocations use it up and a later one can be served just from what was freed.
        vmem_t* vm = vmem_create("coalesce", BASE, 3 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
        KT_ASSERT_NE(vm, (vmem_t*)nullptr);
        vmem_addr_t a[3];
        for (int i = 0; i < 3; i++) a[i] = must_alloc(vm, Q);
        KT_EXPECT_EQ(a[0], BASE);
        KT_EXPECT_EQ(a[2], BASE + 2 * Q);
        // With order {0, 2, 1} two separate segments exist until the middle one is freed, which
        // must then join both sides at once; {1, 0, 2} grows one segment from the middle.
        for (int i : order) vmem_free(vm, a[i], Q);
        KT_EXPECT_EQ(vmem_check(vm), 0);
        KT_EXPECT_EQ(vmem_size(vm, VMEM_ALLOC), (vmem_size_t)0);
        // Only one 3-quantum segment can serve this.
        KT_EXPECT_EQ(must_alloc(vm, 3 * Q), BASE);
        vmem_free(vm, BASE, 3 * Q);
        vmem_destroy(vm);
    }
}

KTEST(vmem, quick_fit_starts_one_list_higher_unless_a_power_of_two) {
    thread_fixture tf;
    vmem_t* vm = vmem_create("quick", BASE, 16 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    KT_ASSERT_NE(vm, (vmem_t*)nullptr);
    // Free 3 quanta at 0 (list 1), 4 quanta at 4 (list 2, head), 7 at 9.
    vmem_addr_t a = must_alloc(vm, 3 * Q), s1 = must_alloc(vm, Q);
    // s1 (quantum 3) and s2 (quantum 8) stay allocated as separators. Without them the freed
    // neighbours would merge into one segment and there would be no choice of lists to test.
    vmem_addr_t b = must_alloc(vm, 4 * Q), s2 = must_alloc(vm, Q);
    KT_EXPECT_EQ(b, BASE + 4 * Q);
    vmem_free(vm, a, 3 * Q);
    // Freed last, so it goes ahead of the 7 quanta at 9, which are on list 2 as well (4 to 7
    // quanta).
    vmem_free(vm, b, 4 * Q);
    struct {
        vmem_size_t quanta;
        int flags;
        vmem_addr_t want;
    } cases[] = {
        {3, VM_NONBLOCK | VM_QUICKFIT, BASE + 4 * Q},  // list 2's head
        {3, VM_NONBLOCK | VM_TIGHTFIT, BASE},          // exact class, list 1
        {3, VM_NONBLOCK, BASE},                        // best fit by default
        {4, VM_NONBLOCK | VM_QUICKFIT, BASE + 4 * Q},  // power of two: list 2
        {2, VM_NONBLOCK | VM_QUICKFIT, BASE},          // power of two: list 1's head
    };
    for (const auto& c : cases) {
        vmem_addr_t got;
        // Zero alignment, phase and boundary with the full address range leave the strategy flag
        // as the sole influence on the result.
        KT_EXPECT_EQ(vmem_xalloc(vm, c.quanta * Q, 0, 0, 0, VMEM_ADDR_MIN, VMEM_ADDR_MAX, c.flags, &got), 0);
        KT_EXPECT_EQ(got, c.want);
        // The cases share one layout, so each gives its piece back. The first takes 3 of the 4
        // quanta at 4 and leaves one at 7; these must rejoin, because the fourth case wants all 4
        // there.
        vmem_xfree(vm, got, c.quanta * Q);
        KT_EXPECT_EQ(vmem_check(vm), 0);
    }
    vmem_free(vm, s1, Q);
    vmem_free(vm, s2, Q);
    vmem_destroy(vm);
}

KTEST(vmem, spans_are_imported_on_demand_and_released_when_wholly_free) {
    thread_fixture tf;
    vmem_t* src = vmem_create("src", BASE, 64 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    KT_ASSERT_NE(src, (vmem_t*)nullptr);
    struct {
        int flags;
        vmem_size_t request, imported;
    } cases[] = {
        {VM_SLEEPOK, 2 * Q, 2 * Q},
        {VM_SLEEPOK | VM_BIGIMPORT, 2 * Q, 32 * Q},
    };
    for (const auto& c : cases) {
        // Base and size 0 give the child no space of its own; vmem_alloc and vmem_free on src are
        // its import and release functions.
        vmem_t* vm = vmem_create("child", 0, 0, Q, vmem_alloc, vmem_free, src, 0, c.flags, SPL_VM);
        KT_ASSERT_NE(vm, (vmem_t*)nullptr);
        KT_EXPECT_EQ(vmem_size(vm, VMEM_ALLOC | VMEM_FREE), (vmem_size_t)0);
        vmem_addr_t a = must_alloc(vm, c.request);
        vmem_addr_t b = must_alloc(vm, Q);  // a second span, or the rest of the big one
        KT_EXPECT_GE(a, BASE);
        // Plain import: a fills its 2-quantum span, so b brings in another quantum and src shows
        // 3. Big import: 16 times the request, 32 quanta, arrives at once and b fits in the rest,
        // so src stays at 32.
        KT_EXPECT_EQ(vmem_size(src, VMEM_ALLOC), c.imported + (c.imported == c.request ? Q : 0));
        vmem_free(vm, a, c.request);
        KT_EXPECT_EQ(vmem_check(vm), 0);
        vmem_free(vm, b, Q);
        // Every span went back to the source.
        KT_EXPECT_EQ(vmem_size(vm, VMEM_ALLOC | VMEM_FREE), (vmem_size_t)0);
        KT_EXPECT_EQ(vmem_size(src, VMEM_ALLOC), (vmem_size_t)0);
        KT_EXPECT_EQ(vmem_check(src), 0);
        vmem_destroy(vm);
    }
    vmem_destroy(src);
}

KTEST(vmem, placement_honours_alignment_phase_and_boundary) {
    thread_fixture tf;
    constexpr vmem_size_t q = 2048;
    vmem_t* vm = vmem_create("place", 0, 0x10000, q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    KT_ASSERT_NE(vm, (vmem_t*)nullptr);
    vmem_addr_t head;
    // Address 0 is a valid result in this arena, so success is judged by the return code and not
    // by the address.
    KT_ASSERT_EQ(vmem_alloc(vm, 3 * q, VM_NONBLOCK, &head), 0);  // free space starts at 6144
    // A range is inclusive at its top: 4096 bytes at 6144 end at 10239, which is 6144 + 4095, so a
    // maximum of 10238 fails. With alignment 8192 and phase 2048 the candidates are 2048, 10240
    // and so on; the first lies inside head.
    struct {
        vmem_size_t size, align, phase, nocross;
        vmem_addr_t minaddr, maxaddr;
        int error;
        vmem_addr_t want;
    } cases[] = {
        {4096, 2048, 0, 8192, 0, VMEM_ADDR_MAX, 0, 8192},     // 6144 would cross 8192
        {4096, 2048, 0, 0, 0, VMEM_ADDR_MAX, 0, 6144},        // no boundary: right there
        {2048, 8192, 0, 0, 0, VMEM_ADDR_MAX, 0, 8192},        // aligned up
        {2048, 8192, 2048, 0, 0, VMEM_ADDR_MAX, 0, 10240},    // 8192 + phase
        {2048, 0, 0, 0, 0x9000, VMEM_ADDR_MAX, 0, 0x9000},    // minimum address
        {4096, 0, 0, 0, 0, 6144 + 4095, 0, 6144},             // fits under the maximum
        {4096, 0, 0, 0, 0, 6144 + 4094, 12, 0},               // one byte short
        {16384, 2048, 0, 8192, 0, VMEM_ADDR_MAX, 12, 0},      // larger than the boundary
    };
    for (const auto& c : cases) {
        vmem_addr_t got = 0;
        int error = vmem_xalloc(vm, c.size, c.align, c.phase, c.nocross, c.minaddr, c.maxaddr, VM_NONBLOCK, &got);
        KT_EXPECT_EQ(error, c.error);
        // A refused request owns nothing, so there is an address to compare and free just on
        // success.
        if (error == 0) {
            KT_EXPECT_EQ(got, c.want);
            vmem_xfree(vm, got, c.size);
        }
        KT_EXPECT_EQ(vmem_check(vm), 0);
    }
    vmem_free(vm, head, 3 * q);
    vmem_destroy(vm);
}

KTEST(vmem, quantum_caches_of_a_page_arena) {
    thread_fixture tf;
    vmem_t* vm = vmem_create("qc", BASE, 256 * Q, Q, nullptr, nullptr, nullptr, 16384, VM_SLEEPOK, SPL_VM);
    KT_ASSERT_NE(vm, (vmem_t*)nullptr);
    KT_EXPECT_EQ(vm->vm_qcache_max, (vmem_size_t)16384);
    KT_EXPECT_EQ(vm->vm_qcache_allocator.pa_pagesz, 65536u);
    // 65536 divided by 4096, 8192, 12288 and 16384, rounded down. All four counts differ, which is
    // why no cache is merged with the next.
    const unsigned ipp[4] = {16, 8, 5, 4};
    for (int i = 0; i < 4; i++) {
        KT_ASSERT_NE(vm->vm_qcache[i], (qcache_t*)nullptr);
        KT_EXPECT_EQ(vm->vm_qcache[i], &vm->vm_qcache_store[i]);  // none merged
        KT_EXPECT_EQ(vm->vm_qcache[i]->qc_cache->pc_pool.pr_itemsperpage, ipp[i]);
    }
    KT_EXPECT_STREQ(vm->vm_qcache[2]->qc_cache->pc_pool.pr_wchan, "qc-12288");
    // Cached sizes come from a 64 KiB page of the arena; larger ones straight.
    vmem_addr_t a = must_alloc(vm, 5000);  // the 8192 cache
    KT_EXPECT_GE(a, BASE);
    KT_EXPECT_LT(a, BASE + 256 * Q);
    KT_EXPECT_EQ(a % Q, (vmem_addr_t)0);
    // The arena counts the whole page the cache took, not the 8192 bytes handed out.
    KT_EXPECT_EQ(vmem_size(vm, VMEM_ALLOC), (vmem_size_t)65536);
    // 20480 bytes exceed the 16384 limit, so this goes past the caches and the arena's use grows
    // by exactly that much.
    vmem_addr_t b = must_alloc(vm, 5 * Q);
    KT_EXPECT_EQ(vmem_size(vm, VMEM_ALLOC), (vmem_size_t)65536 + 5 * Q);
    vmem_free(vm, b, 5 * Q);
    // The size passed must be the one allocated with, as it is what tells a cached piece from one
    // taken straight from the arena.
    vmem_free(vm, a, 5000);
    vmem_destroy(vm);
}

KTEST(vmem, a_cache_with_the_items_per_page_of_the_next_larger_is_merged) {
    thread_fixture tf;
    // Quantum 8, limit 128: page 512; 15 quanta (120 bytes) and 16 (128
    // bytes) both give 4 items per page, so 120 is served by the 128 cache.
    vmem_t* vm = vmem_create("m", BASE, 0x100000, 8, nullptr, nullptr, nullptr, 128, VM_SLEEPOK, SPL_VM);
    KT_ASSERT_NE(vm, (vmem_t*)nullptr);
    KT_EXPECT_EQ(vm->vm_qcache_allocator.pa_pagesz, 512u);
    // Items per page by quanta: 64 32 21 16 12 10 9 8 7 6 5 5 4 4 4 4.
    const int served_by[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 12, 16, 16, 16, 16};
    for (int i = 0; i < 16; i++) {
        // served_by counts in quanta from 1, the arrays from 0. For 11 quanta (88 bytes) 512 / 88
        // gives 5, the same as for 12, so slot 10 points at store 11.
        KT_EXPECT_EQ(vm->vm_qcache[i], &vm->vm_qcache_store[served_by[i] - 1]);
        // A store entry has a pool of its own just when it serves its own size; a merged one stays
        // null.
        KT_EXPECT_EQ(vm->vm_qcache_store[i].qc_cache != nullptr, served_by[i] == i + 1);
    }
    // A merged size is served by the larger cache.
    vmem_addr_t a = must_alloc(vm, 104);
    // 104 bytes are 13 quanta, slot 12, yet the item is counted in the pool of slot 15.
    KT_EXPECT_EQ(vm->vm_qcache[15]->qc_cache->pc_pool.pr_nout, 1u);
    vmem_free(vm, a, 104);
    vmem_destroy(vm);
}

KTEST(vmem, size_reports_use_free_and_total) {
    thread_fixture tf;
    vmem_t* vm = vmem_create("size", BASE, 8 * Q, Q, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    KT_ASSERT_NE(vm, (vmem_t*)nullptr);
    vmem_addr_t a = must_alloc(vm, 3 * Q - 100);  // rounded to 3 quanta
    KT_EXPECT_EQ(vmem_size(vm, VMEM_ALLOC), 3 * Q);
    KT_EXPECT_EQ(vmem_size(vm, VMEM_FREE), 5 * Q);
    KT_EXPECT_EQ(vmem_size(vm, VMEM_ALLOC | VMEM_FREE), 8 * Q);
    KT_EXPECT_EQ(vmem_roundup_size(vm, 1), Q);
    // The added span lies apart from the first 8 quanta, so the total of 10 shows that sizes are
    // summed over spans.
    KT_EXPECT_EQ(vmem_add(vm, BASE + 64 * Q, 2 * Q, VM_NONBLOCK), 0);
    KT_EXPECT_EQ(vmem_size(vm, VMEM_ALLOC | VMEM_FREE), 10 * Q);
    KT_EXPECT_EQ(vmem_check(vm), 0);
    // The unrounded size is fine here: it rounds up to the same 3 quanta as at allocation.
    vmem_free(vm, a, 3 * Q - 100);
    vmem_destroy(vm);
}

// Pins the size of the tag, so a change to its fields that alters the size fails here.
KTEST_TARGET(vmem, boundary_tag_is_28_bytes) { KT_EXPECT_EQ(sizeof(struct vmem_btag), (size_t)28); }
