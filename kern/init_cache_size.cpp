// Cache sizing shared by start-up (the vnode limit), the buffer cache and
// kern.maxvnodes.

#include "sys/systm.h"
#include "uvm/uvm_extern.h"

extern "C" uint64_t calc_cache_size(uint64_t va_size, int pct, int va_pct) {
    // The page count is held in 32 bits, as the page allocator counts.
    const uint32_t pages = static_cast<uint32_t>(static_cast<int64_t>(physmem) * pct / 100);
    uint64_t size = static_cast<uint64_t>(pages) * 4096;
    if (va_size != 0) {
        const uint64_t va = va_size * static_cast<uint64_t>(va_pct) / 100;
        if (va < size) size = va;
    }
    return size;
}
