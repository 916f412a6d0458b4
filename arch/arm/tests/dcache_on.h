#pragma once

// The data cache and write buffer on for a test's lifetime, as the system
// runs (start-up turns them on after the test points); written back, and
// the old state restored, afterwards, so nothing is left only in the cache.

#include <machine/armreg.h>
#include <machine/cpufunc.h>

struct dcache_on {
    u_int saved = cpufuncs.cf_control(0, 0);
    dcache_on() {
        cpu_dcache_wbinv_all();
        cpufuncs.cf_control(CPU_CONTROL_DC_ENABLE | CPU_CONTROL_WBUF_ENABLE,
                            CPU_CONTROL_DC_ENABLE | CPU_CONTROL_WBUF_ENABLE);
    }
    ~dcache_on() {
        cpu_dcache_wbinv_all();
        cpu_drain_writebuf();
        cpufuncs.cf_control(CPU_CONTROL_DC_ENABLE | CPU_CONTROL_WBUF_ENABLE,
                            saved & (CPU_CONTROL_DC_ENABLE | CPU_CONTROL_WBUF_ENABLE));
    }
    dcache_on(const dcache_on&) = delete;
    dcache_on& operator=(const dcache_on&) = delete;
};
