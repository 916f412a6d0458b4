// Copies to or from another address space through a temporary kernel
// mapping of its pages.  No map lock is held while copying.

#include <machine/param.h>

#include "sys/errno.h"
#include "sys/uio.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"

namespace {
// The top of user space: nothing at or above it is reachable this way.
constexpr vaddr_t USER_TOP = 0xEFFFF000;
constexpr vsize_t CHUNK_MAX = 64 * 1024;

inline vaddr_t trunc_pg(vaddr_t a) { return a & ~static_cast<vaddr_t>(PAGE_MASK); }
inline vsize_t round_pg(vsize_t a) { return (a + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK); }
}  // namespace

int uvm_io(struct vm_map* map, struct uio* uio) {
    if (uio->uio_resid == 0) return 0;
    vsize_t togo = uio->uio_resid;
    const uint64_t first = static_cast<uint64_t>(uio->uio_offset);
    // The offset is 64-bit; any range that leaves the 32-bit address space
    // wraps just as one inside it does.
    if (uio->uio_offset < 0 || first + togo - 1 < first || first + togo - 1 > UINT32_MAX) return EIO;
    if (first >= USER_TOP) return 0;
    vaddr_t baseva = static_cast<vaddr_t>(first);
    if (togo > USER_TOP - baseva) togo = USER_TOP - baseva;

    vsize_t pageoffset = baseva & PAGE_MASK;
    baseva = trunc_pg(baseva);
    vsize_t chunksz = round_pg(togo + pageoffset);
    if (chunksz > CHUNK_MAX) chunksz = CHUNK_MAX;

    int error = 0;
    while (togo > 0) {
        vaddr_t kva = 0;
        error = uvm_map_extract(map, baseva, chunksz, kernel_map, &kva,
                                UVM_EXTRACT_QREF | UVM_EXTRACT_CONTIG | UVM_EXTRACT_FIXPROT);
        if (error == ENOMEM && chunksz > PAGE_SIZE) {
            chunksz = trunc_pg(chunksz / 2);
            if (chunksz < PAGE_SIZE) chunksz = PAGE_SIZE;
            continue;
        }
        if (error != 0) break;

        vsize_t sz = chunksz - pageoffset;
        if (sz > togo) sz = togo;
        error = uiomove(reinterpret_cast<void*>(kva + pageoffset), sz, uio);
        togo -= sz;
        baseva += chunksz;
        pageoffset = 0;

        struct vm_map_entry* dead = nullptr;
        vm_map_lock(kernel_map);
        uvm_unmap_remove(kernel_map, kva, kva + chunksz, &dead, 0);
        vm_map_unlock(kernel_map);
        uvm_unmap_detach(dead, AMAP_REFALL);
        if (error != 0) break;
    }
    return error;
}
