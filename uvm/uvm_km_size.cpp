// Sizing of the kmem region: two thirds of physical memory, clamped, unless
// the board chose a size first.  Apart from the rest of kernel memory so
// that the host tests can run it over any amount of memory.

#include <machine/param.h>

#include "uvm/uvm_km.h"

extern "C" {
int nkmempages;
}

void kmeminit_nkmempages(void) {
    if (nkmempages != 0) return;  // the board's choice, or an earlier call
    int npages = (physmem / 3) * 2;
    if (npages > NKMEMPAGES_MAX) npages = NKMEMPAGES_MAX;
    if (npages < NKMEMPAGES_MIN) npages = NKMEMPAGES_MIN;
    nkmempages = npages;
}

vsize_t uvm_km_va_qcache_max(vsize_t size) {
    // Small regions keep fewer quantum caches: each holds whole pages idle.
    return (size < 64 * 1024 * 1024 ? 4 : 16) * PAGE_SIZE;
}
