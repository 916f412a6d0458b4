// Frees the pool caches and kmem cannot take, in-kernel: sorvik-test checks
// every free, so each case ends the run in a panic naming the routine.  The
// suite runs only when named; its tests (tests/ktest/tests.cmake) check the
// report on the console.

#include "kern/tests/ktest_thread.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/pool.h"

namespace {

alignas(64) char foreign[64];

pool_cache_t test_cache(const char* name) {
    return pool_cache_init(48, 0, 0, 0, name, nullptr, SPL_NONE, nullptr, nullptr, nullptr);
}

}  // namespace

// "kmem_intr_free: kmem-16: <block> freed twice"
KTEST(alloc_panic, kmem_freed_twice) {
    ktest_fresh_thread t;
    void* p = kmem_alloc(16, KM_SLEEPOK);
    KT_ASSERT_TRUE(p != nullptr);
    kmem_free(p, 16);
    kmem_free(p, 16);
}

// "kmem_intr_free: kmem-24: <block> is not one of its objects"
KTEST(alloc_panic, kmem_other_class) {
    ktest_fresh_thread t;
    void* p = kmem_alloc(16, KM_SLEEPOK);
    KT_ASSERT_TRUE(p != nullptr);
    kmem_free(p, 24);
}

// "kmem_intr_free: kmem-16: <address> is not one of its objects"
KTEST(alloc_panic, kmem_foreign) {
    ktest_fresh_thread t;
    kmem_free(kmem_alloc(16, KM_SLEEPOK), 16);  // the classes exist
    kmem_free(foreign, 16);
}

// "pool_cache_put_paddr: pcbad: <object> freed twice"
KTEST(alloc_panic, pool_cache_put_twice) {
    ktest_fresh_thread t;
    pool_cache_t pc = test_cache("pcbad");
    void* o = pool_cache_get(pc, PR_SLEEPOK);
    KT_ASSERT_TRUE(o != nullptr);
    pool_cache_put(pc, o);
    pool_cache_put(pc, o);
}

// "pool_cache_put_paddr: pcbad: <object> is not one of its objects"
KTEST(alloc_panic, pool_cache_other_cache) {
    ktest_fresh_thread t;
    pool_cache_t pc = test_cache("pcbad");
    pool_cache_t other = test_cache("pcother");
    void* o = pool_cache_get(other, PR_SLEEPOK);
    KT_ASSERT_TRUE(o != nullptr);
    pool_cache_put(pc, o);
}

// "pool_cache_put_paddr: pcbad: <address> is not one of its objects"
KTEST(alloc_panic, pool_cache_foreign) {
    ktest_fresh_thread t;
    pool_cache_t pc = test_cache("pcbad");
    pool_cache_put(pc, foreign);
}
