// The memory device (major 0): physical memory, the kernel's virtual
// memory, a sink and a source of zero bytes.  Who may use which minor is
// decided by the mode of its node; the entries themselves never refuse an
// open.

#include "dev/mm.h"

#include <machine/cpu.h>
#include <machine/pmap.h>

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_prot.h"

namespace {

constexpr uint32_t mm_page = 4096;

constexpr uint32_t minor_phys = 0;
constexpr uint32_t minor_kmem = 1;
constexpr uint32_t minor_null = 2;
constexpr uint32_t minor_zero = 12;


// One page of physical memory through the window, under the lock: the
// window is never left mapped.
int mm_phys_round(struct uio* uio, vm_prot_t access) {
    const off_t off = uio->uio_offset;
    if (off != static_cast<off_t>(static_cast<int32_t>(off))) return EFAULT;
    const paddr_t page = static_cast<paddr_t>(off) & ~static_cast<paddr_t>(mm_page - 1);
    const int error = mm_md_physacc(page, access);
    if (error != 0) return error;
    const uint32_t inpage = static_cast<uint32_t>(off) & (mm_page - 1);
    size_t count = mm_page - inpage;
    if (count > uio->uio_resid) count = uio->uio_resid;
    mutex_enter(&dev_mem_lock);
    pmap_kenter_pa(dev_mem_addr, page, access, 0);
    pmap_update(kernel_pmap_ptr);
    const int moved = uiomove(reinterpret_cast<void*>(dev_mem_addr + inpage), count, uio);
    pmap_kremove(dev_mem_addr, mm_page);
    pmap_update(kernel_pmap_ptr);
    mutex_exit(&dev_mem_lock);
    return moved;
}

int mm_kmem_round(struct uio* uio, vm_prot_t access) {
    const off_t off = uio->uio_offset;
    if ((static_cast<uint64_t>(off) >> 32) != 0) return EFAULT;
    const uint32_t addr = static_cast<uint32_t>(off);
    size_t count = mm_page - (addr & (mm_page - 1));
    if (count > uio->uio_resid) count = uio->uio_resid;
    void* const kva = reinterpret_cast<void*>(static_cast<vaddr_t>(addr));
    if (!uvm_kernacc(kva, count, access)) return EFAULT;
    return uiomove(kva, count, uio);
}

}  // namespace

extern "C" {

kmutex_t dev_mem_lock;
vaddr_t dev_mem_addr;
vaddr_t dev_zero_page;

// The zero device: vn_mmap maps it as anonymous memory.
dev_t zerodev = minor_zero;

void mm_init(void) {
    mutex_init(&dev_mem_lock, MUTEX_DEFAULT, SPL_NONE);
    dev_zero_page = uvm_km_alloc(kernel_map, mm_page, 0, UVM_KMF_WIRED | UVM_KMF_ZERO);
    pmap_protect(kernel_pmap_ptr, dev_zero_page, dev_zero_page + mm_page, VM_PROT_READ);
    pmap_update(kernel_pmap_ptr);
    dev_mem_addr = uvm_km_alloc(kernel_map, mm_page, 0, UVM_KMF_VAONLY | UVM_KMF_WAITVA);
}

int mm_readwrite(dev_t dev, struct uio* uio, int) {
    const uint32_t minor = devsw_minor(dev);
    const bool write = uio->uio_rw == UIO_WRITE;
    const vm_prot_t access = write ? VM_PROT_WRITE : VM_PROT_READ;
    int error = 0;
    while (uio->uio_resid > 0 && error == 0) {
        if (uio->uio_iov->iov_len == 0) {
            uio->uio_iov++;
            uio->uio_iovcnt--;
            continue;
        }
        switch (minor) {
        case minor_phys:
            error = mm_phys_round(uio, access);
            break;
        case minor_kmem:
            error = mm_kmem_round(uio, access);
            break;
        case minor_null:
            if (write) uio->uio_resid = 0;
            return 0;
        case minor_zero: {
            if (write) {
                uio->uio_resid = 0;
                return 0;
            }
            size_t count = uio->uio_iov->iov_len;
            if (count > mm_page) count = mm_page;
            error = uiomove(reinterpret_cast<void*>(dev_zero_page), count, uio);
            break;
        }
        default:
            return ENXIO;
        }
    }
    return error;
}

int mm_ioctl(dev_t, unsigned long cmd, void* data, int, struct lwp*) {
    switch (cmd) {
    case FIO_SETNBIO:
        return 0;  // nothing here ever blocks
    case FIO_SETASYNC:
        return *static_cast<int*>(data) == 0 ? 0 : EOPNOTSUPP;
    case FIO_SETOWNER:
    case FIO_GETOWNER:
    case FOWN_TIOCGPGRP:
    case FOWN_TIOCSPGRP:
    case 0x402c7413UL:  // get terminal attributes
        return ENOTTY;
    default:
        return EOPNOTSUPP;
    }
}

intptr_t mm_mmap(dev_t dev, int64_t off, int prot) {
    if (devsw_minor(dev) != minor_phys) return -1;
    // The page checked must be the page named: an offset beyond 32 bits
    // would hand back a frame other than the one allowed.
    if ((static_cast<uint64_t>(off) >> 32) != 0) return -1;
    if (mm_md_physacc(static_cast<paddr_t>(static_cast<uint32_t>(off)), prot) != 0) return -1;
    return static_cast<intptr_t>(off >> 12);
}

const struct cdevsw mem_cdevsw = {
    .d_open = nullop,
    .d_close = nullop,
    .d_read = mm_readwrite,
    .d_write = mm_readwrite,
    .d_ioctl = mm_ioctl,
    .d_stop = voidop,
    .d_tty = nullop<struct tty*>,
    .d_poll = seltrue,
    .d_mmap = mm_mmap,
    .d_kqfilter = seltrue_kqfilter,
    .d_discard = enodev,
    .d_flag = 0x100,
};

}  // extern "C"
