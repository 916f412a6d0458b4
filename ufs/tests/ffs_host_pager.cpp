// Kernel memory and pager windows for the file-system host program.
// Kernel memory is host memory, so that the buffer cache's pages and the
// pager windows can be written through; a pager window is a copy: mapping
// a page copies its "physical" memory into the window, unmapping copies it
// back, which is what a mapping looks like to code that only uses the
// window between the two.

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tests/host/host_uvm.h"
#include "ufs/tests/ffs_host_env.h"
#include "uvm/uvm_km.h"
#include "sys/mutex.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pmap_ops.h"

// What one environment's set-up takes (the pager map and its emergency
// window) goes when it ends.
namespace {
std::vector<void*> per_env;
bool recording;
}  // namespace

extern "C" vaddr_t uvm_km_alloc(struct vm_map*, vsize_t size, vsize_t align, int) {
    void* p = aligned_alloc(align < 4096 ? 4096 : align, (size + 4095) & ~static_cast<vsize_t>(4095));
    if (recording) per_env.push_back(p);
    return reinterpret_cast<vaddr_t>(p);
}

extern "C" void uvm_km_free(struct vm_map*, vaddr_t va, vsize_t, int) {
    void* p = reinterpret_cast<void*>(va);
    for (auto it = per_env.begin(); it != per_env.end(); ++it)
        if (*it == p) {
            per_env.erase(it);
            break;
        }
    free(p);
}

// The file systems' copies through the page cache, without windows, as
// the host's own double does, but as the real windows fault pages in:
// writes may reach past the end of the file (the writer has grown the
// file's backing store already).
namespace {

struct vm_page* ubc_page(struct uvm_object* uobj, voff_t pgoff, bool write, bool overwrite, int advice,
                         int* errorp) {
    struct vm_page* pg = nullptr;
    int npages = 1;
    int flags = PGO_SYNCIO;
    if (write) flags |= PGO_PASTEOF | (overwrite ? PGO_OVERWRITE : 0);
    mutex_enter(uobj->vmobjlock);
    *errorp = uobj->pgops->pgo_get(uobj, pgoff, &pg, &npages, 0,
                                   write ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ, advice, flags);
    return *errorp == 0 ? pg : nullptr;
}

void ubc_release(struct uvm_object* uobj, struct vm_page* pg, bool dirty) {
    mutex_enter(uobj->vmobjlock);
    if (dirty) pg->flags &= ~PG_CLEAN;
    uvm_page_unbusy(&pg, 1);
    mutex_exit(uobj->vmobjlock);
}

}  // namespace

// Weak: a test program may bring a copy of its own.
extern "C" __attribute__((weak)) int ubc_uiomove(struct uvm_object* uobj, struct uio* uio, vsize_t todo, int advice, int flags) {
    const bool write = uio->uio_rw == UIO_WRITE;
    int first_error = 0;
    while (todo > 0) {
        const voff_t off = uio->uio_offset;
        const voff_t pgoff = off & ~static_cast<voff_t>(PAGE_MASK);
        const vsize_t inpage = static_cast<vsize_t>(off - pgoff);
        vsize_t len = PAGE_SIZE - inpage;
        if (len > todo) len = todo;
        int error = 0;
        const bool whole = inpage == 0 && len == PAGE_SIZE;
        struct vm_page* pg = ubc_page(uobj, pgoff, write, whole && (flags & UBC_FAULTBUSY), advice, &error);
        if (pg != nullptr) {
            auto* kva = reinterpret_cast<char*>(host::uvm_phys(pg->pa));
            if (first_error == 0) error = uiomove(kva + inpage, len, uio);
            ubc_release(uobj, pg, write && error == 0);
        }
        if (error != 0 && first_error == 0) first_error = error;
        if (first_error != 0 && (flags & UBC_PARTIALOK)) break;
        todo -= len;
    }
    return first_error;
}

namespace ffs_test {

namespace {

struct uvm_pmap_ops base_ops;

void copy_kenter(vaddr_t va, paddr_t pa, int prot, u_int flags) {
    base_ops.kenter_pa(va, pa, prot, flags);
    memcpy(reinterpret_cast<void*>(va), host::uvm_phys(pa), PAGE_SIZE);
}

void copy_kremove(vaddr_t va, vsize_t len) {
    for (vaddr_t a = va; a < va + len; a += PAGE_SIZE) {
        auto it = host::kmappings.find(a);
        if (it != host::kmappings.end())
            memcpy(host::uvm_phys(it->second & ~static_cast<paddr_t>(PAGE_MASK)), reinterpret_cast<void*>(a),
                   PAGE_SIZE);
    }
    base_ops.kremove(va, len);
}

}  // namespace

void pager_windows_up() {
    base_ops = uvm_pmap_ops;
    uvm_pmap_ops.kenter_pa = copy_kenter;
    uvm_pmap_ops.kremove = copy_kremove;
}

void pager_init() {
    recording = true;
    uvm_pager_init();
    recording = false;
}

void pager_down() {
    for (void* p : per_env) free(p);
    per_env.clear();
}

}  // namespace ffs_test
