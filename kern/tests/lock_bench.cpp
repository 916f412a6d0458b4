// Instruction costs of the uncontended lock and allocator paths, measured on the board:
// each bench_ function does exactly one operation pair and is what
// tools/bench-kernel.sh profiles by name.  These are benchmarks, not tests:
// the "bench" suite runs only when selected by name (ktest=bench.*).
//
// The sleep/wakeup round trip is kern/tests/thread_bench.cpp's.

#include <machine/cpu.h>
#include <machine/intr.h>
#include <machine/param.h>

#include "kern/tests/ktest_thread.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/rwlock.h"
#include "sys/vmem.h"
#include "uvm/uvm_extern.h"

namespace {

constexpr int kRounds = 1000;

using bench_thread = ktest_fresh_thread;

}  // namespace

extern "C" {

__attribute__((noinline)) void bench_mutex_enter_exit(kmutex_t* m) {
    mutex_enter(m);
    mutex_exit(m);
}

__attribute__((noinline)) void bench_mutex_spin_enter_exit(kmutex_t* m) {
    mutex_spin_enter(m);
    mutex_spin_exit(m);
}

__attribute__((noinline)) void bench_rw_enter_exit_reader(krwlock_t* rw) {
    rw_enter(rw, RW_READER);
    rw_exit(rw);
}

__attribute__((noinline)) void bench_rw_enter_exit_writer(krwlock_t* rw) {
    rw_enter(rw, RW_WRITER);
    rw_exit(rw);
}

__attribute__((noinline)) void* bench_pool_cache_get_put(pool_cache_t pc) {
    void* obj = pool_cache_get(pc, PR_NONBLOCK);
    pool_cache_put(pc, obj);
    return obj;
}

__attribute__((noinline)) void* bench_kmem_alloc_free_16(void) {
    void* p = kmem_alloc(16, KM_NONBLOCK);
    kmem_free(p, 16);
    return p;
}

__attribute__((noinline)) void* bench_kmem_alloc_free_256(void) {
    void* p = kmem_alloc(256, KM_NONBLOCK);
    kmem_free(p, 256);
    return p;
}

// The kernel-memory page path: one page of space, page and mapping, then
// back; and kmem's large path, which takes the same road for two pages.
__attribute__((noinline)) uintptr_t bench_uvm_km_kmem_alloc_free(void) {
    uintptr_t va = 0;
    if (uvm_km_kmem_alloc(kmem_va_arena, PAGE_SIZE, VM_NONBLOCK | VM_QUICKFIT, &va) != 0) return 0;
    uvm_km_kmem_free(kmem_va_arena, va, PAGE_SIZE);
    return va;
}

__attribute__((noinline)) void* bench_kmem_alloc_free_8192(void) {
    void* p = kmem_alloc(8192, KM_NONBLOCK);
    if (p != nullptr) kmem_free(p, 8192);
    return p;
}

// One free on an arena of about a thousand busy tags: with the one-bucket
// hash an arena starts with, and after the background rehash has sized it.
// (Two bodies, so the profile tells them apart.)
__attribute__((noinline)) size_t bench_vmem_free_one_bucket(vmem_t* vm, vmem_addr_t addr) {
    vmem_free(vm, addr, 16);
    return vm->vm_hashsize;
}

__attribute__((noinline)) size_t bench_vmem_free_rehashed(vmem_t* vm, vmem_addr_t addr) {
    vmem_free(vm, addr, 16);
    return vm->vm_nbusytag;
}

}  // extern "C"

KTEST(bench, vmem_free_busy_arena) {
    bench_thread t;
    constexpr int kBusy = 1024, kFrees = 64;
    vmem_t* vm = vmem_create("benchvm", 0x100000, kBusy * 16, 16, nullptr, nullptr, nullptr, 0, VM_SLEEPOK, SPL_VM);
    KT_ASSERT_TRUE(vm != nullptr);
    static vmem_addr_t addrs[kBusy];
    for (vmem_addr_t& a : addrs) KT_ASSERT_EQ(vmem_alloc(vm, 16, VM_SLEEPOK | VM_QUICKFIT, &a), 0);
    // The oldest tags first: the deepest in a one-bucket list.
    for (int i = 0; i < kFrees; i++) KT_EXPECT_EQ(bench_vmem_free_one_bucket(vm, addrs[i]), 1u);
    vmem_rehash_all();
    KT_EXPECT_EQ(vm->vm_hashsize, static_cast<size_t>(kBusy - kFrees));
    for (int i = kFrees; i < 2 * kFrees; i++) bench_vmem_free_rehashed(vm, addrs[i]);
    for (int i = 2 * kFrees; i < kBusy; i++) vmem_free(vm, addrs[i], 16);
    KT_EXPECT_EQ(vm->vm_nbusytag, 0u);
    vmem_destroy(vm);
}

// Each case checks the lock ends free, so a broken path shows up as a
// failure rather than as a cheap figure.
KTEST(bench, mutex_adaptive) {
    bench_thread t;
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_NONE);
    for (int i = 0; i < kRounds; ++i) bench_mutex_enter_exit(&m);
    KT_EXPECT_FALSE(mutex_owned(&m));
    mutex_destroy(&m);
}

KTEST(bench, mutex_spin) {
    bench_thread t;
    kmutex_t m;
    mutex_init(&m, MUTEX_DEFAULT, SPL_VM);
    for (int i = 0; i < kRounds; ++i) bench_mutex_spin_enter_exit(&m);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    mutex_destroy(&m);
}

KTEST(bench, rw_reader) {
    bench_thread t;
    krwlock_t rw;
    rw_init(&rw);
    for (int i = 0; i < kRounds; ++i) bench_rw_enter_exit_reader(&rw);
    KT_EXPECT_FALSE(rw_lock_held(&rw));
    rw_destroy(&rw);
}

KTEST(bench, rw_writer) {
    bench_thread t;
    krwlock_t rw;
    rw_init(&rw);
    for (int i = 0; i < kRounds; ++i) bench_rw_enter_exit_writer(&rw);
    KT_EXPECT_FALSE(rw_lock_held(&rw));
    rw_destroy(&rw);
}

// The first round goes to the pool; the rest stay on the fast path and
// get back the object just put, so a lost put fails the case.
KTEST(bench, pool_cache_get_put) {
    bench_thread t;
    pool_cache_t pc = pool_cache_init(64, 0, 0, 0, "benchpc", nullptr, SPL_VM, nullptr, nullptr, nullptr);
    KT_ASSERT_TRUE(pc != nullptr);
    void* first = bench_pool_cache_get_put(pc);
    KT_ASSERT_TRUE(first != nullptr);
    bool same = true;
    for (int i = 1; i < kRounds; ++i) same &= bench_pool_cache_get_put(pc) == first;
    KT_EXPECT_TRUE(same);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
    pool_cache_destroy(pc);
}

// The same block comes back each round: the free went to the class it
// came from.
KTEST(bench, kmem_alloc_free) {
    bench_thread t;
    void* first16 = bench_kmem_alloc_free_16();
    void* first256 = bench_kmem_alloc_free_256();
    KT_ASSERT_TRUE(first16 != nullptr && first256 != nullptr);
    bool same = true;
    for (int i = 0; i < kRounds; ++i) {
        same &= bench_kmem_alloc_free_16() == first16;
        same &= bench_kmem_alloc_free_256() == first256;
    }
    KT_EXPECT_TRUE(same);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
}

// Pages come and go each round; the arena's quantum cache hands the same
// address back, so a lost free shows up as a new address.
KTEST(bench, kernel_pages) {
    bench_thread t;
    const uintptr_t first = bench_uvm_km_kmem_alloc_free();
    void* first8k = bench_kmem_alloc_free_8192();
    KT_ASSERT_TRUE(first != 0 && first8k != nullptr);
    const int free_before = uvmexp.free;
    bool same = true;
    for (int i = 0; i < kRounds; ++i) {
        same &= bench_uvm_km_kmem_alloc_free() == first;
        same &= bench_kmem_alloc_free_8192() == first8k;
    }
    KT_EXPECT_TRUE(same);
    KT_EXPECT_EQ(uvmexp.free, free_before);
    KT_EXPECT_EQ(curcpu()->ci_cpl, SPL_NONE);
}
