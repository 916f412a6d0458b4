// What the property-list tests share: the set-up `main` would have done,
// and the objects out of the eight pools, so a test can see that nothing
// leaked.
#pragma once

#include "kern/tests/ktest_thread.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/prop_object_impl.h"
#include "sys/kmem.h"

__link_set_decl(prop_linkpools, const struct prop_pool_init);

// The pools are made once per boot (and once per host run), as `main` does.
inline void prop_test_init() {
    static bool done;
    kmem_init();
    if (!done) {
        prop_kern_init();
        done = true;
    }
}

// Objects out of the named pool, or of all eight with NULL.
inline unsigned int prop_test_nout(const char* wchan = nullptr) {
    unsigned int n = 0;
    const struct prop_pool_init* const* ppi;
    __link_set_foreach(ppi, prop_linkpools) {
        if (wchan == nullptr || libkern::strcmp((*ppi)->ppi_wchan, wchan) == 0) n += (*ppi)->ppi_pool->pr_nout;
    }
    return n;
}

inline uint32_t prop_test_refcnt(prop_object_t o) { return static_cast<struct _prop_object*>(o)->po_refcnt; }

// A thread, the pools, and at the end a check that every object the test
// made is gone again.
struct prop_fixture {
    ktest_some_thread thread;
    unsigned int nout0;
    prop_fixture() : nout0((prop_test_init(), prop_test_nout())) {}
    bool clean() const { return prop_test_nout() == nout0; }
};
