// Raw I/O on the board: physio between a user address space's pages and
// the RAM block device, the pages wired by the VM system and entered in
// the kernel map by vmapbuf on the real MMU.  The address space is lent to
// the current process for the test; its pages are checked through the
// user pmap's translations, looked at from a kernel window of the test's
// own.  They run at the root point: physio's first call makes the
// completion queue's thread, deeper than the early point's stack allows.

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/once.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_map.h"
#include "vfs/tests/ramdev.h"

namespace {

constexpr vaddr_t kLo = 0x10000000, kHi = 0x30000000;
constexpr vaddr_t kUser = 0x10000000;   // the user buffer's pages
constexpr int kUserPages = 4;
constexpr vaddr_t kHole = 0x10100000;   // nothing maps it

struct vnode* rawvp;
// Transfer sizes the device saw, in order.
constexpr int kMaxSeen = 64;
long seen[kMaxSeen];
int nseen;

// The raw device's strategy: on to the RAM device.
void raw_strategy(struct buf* bp) {
    if (nseen < kMaxSeen) seen[nseen] = bp->b_bcount;
    nseen++;
    (void)VOP_STRATEGY(rawvp, bp);
}

long max_transfer;
void small_minphys(struct buf* bp) {
    if (bp->b_bcount > max_transfer) bp->b_bcount = max_transfer;
}

// A new address space enters its vector page into the running L1 table
// in its own domain: the kernel's slot goes back at once.
struct vector_slot_keeper {
    pd_entry_t* slot = pmap_kernel()->pm_pl1vec;
    pd_entry_t saved = slot != nullptr ? *slot : 0;
    void put_back() const {
        if (slot == nullptr) return;
        *slot = saved;
        cpu_dcache_wb_range((vaddr_t)slot, sizeof *slot);
        cpu_tlb_flushID();
    }
};

// The current process with a test address space lent: kUserPages of
// anonymous memory at kUser, faulted in.
class lent_space {
public:
    lent_space() {
        const u_int psr = SetCPSR(I32_bit | F32_bit, I32_bit | F32_bit);
        vector_slot_keeper keeper;
        vm_ = uvmspace_alloc(kLo, kHi, false);
        keeper.put_back();
        SetCPSR(I32_bit | F32_bit, psr & (I32_bit | F32_bit));
        vaddr_t va = kUser;
        int e = uvm_map(&vm_->vm_map, &va, kUserPages * PAGE_SIZE, nullptr, 0, 0,
                      UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                  UMF_FIXED | UMF_COPYONW));
        ok_ = e == 0;
        for (int i = 0; ok_ && i < kUserPages; i++) {
            e = uvm_fault_internal(&vm_->vm_map, kUser + i * PAGE_SIZE, VM_PROT_WRITE, 0);
            ok_ = e == 0;
        }
        window_ = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_VAONLY | UVM_KMF_WAITVA);
        ok_ = ok_ && window_ != 0;
        p_ = curlwp->l_proc;
        saved_vm_ = p_->p_vmspace;
        p_->p_vmspace = vm_;
    }
    ~lent_space() {
        p_->p_vmspace = saved_vm_;
        if (window_ != 0) uvm_km_free(kernel_map, window_, PAGE_SIZE, UVM_KMF_VAONLY);
        uvmspace_free(vm_);
    }
    bool ok() const { return ok_; }

    // Copies len bytes to (write) or from the user address uva, through
    // the user pmap's translation of each page.
    bool user_bytes(vaddr_t uva, void* kbuf, size_t len, bool write) {
        auto* k = static_cast<uint8_t*>(kbuf);
        while (len > 0) {
            const vaddr_t off = uva & PAGE_MASK;
            const size_t n = len < PAGE_SIZE - off ? len : PAGE_SIZE - off;
            paddr_t pa = 0;
            if (!pmap_extract(vm_->vm_map.pmap, uva - off, &pa)) return false;
            pmap_kenter_pa(window_, pa, VM_PROT_READ | VM_PROT_WRITE, 0);
            pmap_update(pmap_kernel());
            auto* w = reinterpret_cast<uint8_t*>(window_ + off);
            if (write) libkern::memcpy(w, k, n);
            else libkern::memcpy(k, w, n);
            pmap_kremove(window_, PAGE_SIZE);
            pmap_update(pmap_kernel());
            uva += n;
            k += n;
            len -= n;
        }
        return true;
    }

private:
    struct vmspace* vm_ = nullptr;
    struct vmspace* saved_vm_ = nullptr;
    struct proc* p_ = nullptr;
    vaddr_t window_ = 0;
    bool ok_ = false;
};

// Once, before any address space is lent: the completion queue's thread
// is made from the process physio first runs in, so it is made here.
void physio_ready() {
    static bool up;
    if (up) return;
    up = true;
    once_init();  // start-up's, which the tests run before
    struct uio uio = {};
    (void)physio(raw_strategy, nullptr, NODEV, 0, minphys, &uio);
}

struct vnode* raw_device(ramdev::completion mode) {
    static bool up;
    if (!up) {
        up = true;
        sysctl_basenode_init();  // bufinit's nodes go under vm and kern
        // The machine's start-up makes the windows' submap; the tests run
        // before it.
        if (phys_map == nullptr) {
            vaddr_t minaddr = 0, maxaddr = 0;
            phys_map = uvm_km_suballoc(kernel_map, &minaddr, &maxaddr, 64 * PAGE_SIZE, 0, false, nullptr);
        }
    }
    struct vnode* vp = ramdev::open();
    ramdev::dev.mode = mode;
    nseen = 0;
    return vp;
}

int raw_io(vaddr_t uva, size_t len, off_t offset, int flags, void (*min_phys)(struct buf*), struct uio* uio,
           struct iovec* iov) {
    *iov = {reinterpret_cast<void*>(uva), len};
    *uio = {};
    uio->uio_iov = iov;
    uio->uio_iovcnt = 1;
    uio->uio_resid = len;
    uio->uio_offset = offset;
    uio->uio_rw = (flags & B_READ) != 0 ? UIO_READ : UIO_WRITE;
    uio->uio_vmspace = curlwp->l_proc->p_vmspace;
    return physio(raw_strategy, nullptr, NODEV, flags, min_phys, uio);
}

uint8_t pattern(size_t i, int salt) { return static_cast<uint8_t>(i * 13 + salt * 7 + (i >> 8)); }

}  // namespace

// Written from user memory onto the device, then read back into user
// memory cleared beforehand: the device's blocks hold the user's bytes,
// the user's pages the device's, and nothing beyond the transfer moves.
// Transfers that start inside a page, cross pages, or are cut by the
// minphys function into several pieces (one ending inside a page shares
// it with the next); completed at once, or later by the device's thread
// while physio sleeps.
KTEST_AT(physio, user_pages_to_the_device_and_back, KTEST_POINT_ROOT) {
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_proc != nullptr);
    physio_ready();
    struct tcase {
        const char* name;
        vaddr_t uoff;            // from kUser
        size_t len;
        off_t offset;            // on the device
        long max;                // the minphys function's limit; 0: minphys
        ramdev::completion mode;
        int pieces;              // transfers each way
    };
    const tcase cases[] = {
        {"one page, at once", 0, PAGE_SIZE, 0, 0, ramdev::completion::now, 1},
        {"across pages from inside one", 100, 2 * PAGE_SIZE, 8 * DEV_BSIZE, 0, ramdev::completion::now, 1},
        {"cut in 1536-byte pieces", 300, 3 * PAGE_SIZE - 600, 3 * DEV_BSIZE, 1536, ramdev::completion::now, 8},
        {"cut in 1 KB pieces, by the thread", 0, 3 * PAGE_SIZE, 0, 1024, ramdev::completion::thread, 12},
        {"cut in 1536-byte pieces, by the thread", 52, 2 * PAGE_SIZE + 1000, 16 * DEV_BSIZE, 1536,
         ramdev::completion::thread, 6},
    };
    static uint8_t ubytes[kUserPages * PAGE_SIZE], got[kUserPages * PAGE_SIZE];
    int salt = 0;
    for (const tcase& c : cases) {
        printf("# case: %s\n", c.name);
        salt++;
        lent_space space;
        KT_ASSERT_TRUE(space.ok());
        rawvp = raw_device(c.mode);
        for (size_t i = 0; i < sizeof ubytes; i++) ubytes[i] = pattern(i, salt);
        KT_ASSERT_TRUE(space.user_bytes(kUser, ubytes, sizeof ubytes, true));
        void (*mp)(struct buf*) = minphys;
        if (c.max != 0) {
            max_transfer = c.max;
            mp = small_minphys;
        }
        struct uio uio;
        struct iovec iov;

        KT_EXPECT_EQ(raw_io(kUser + c.uoff, c.len, c.offset, 0, mp, &uio, &iov), 0);
        KT_EXPECT_EQ(uio.uio_resid, 0u);
        KT_EXPECT_EQ(uio.uio_offset, c.offset + static_cast<off_t>(c.len));
        KT_EXPECT_EQ(ramdev::dev.writes, c.pieces);
        KT_EXPECT_EQ(nseen, c.pieces);
        const long piece = c.max != 0 ? c.max : PHYSIO_MAX_TRANSFER;
        size_t left = c.len;
        for (int i = 0; i < nseen && i < kMaxSeen; i++) {
            const size_t want = left < static_cast<size_t>(piece) ? left : static_cast<size_t>(piece);
            KT_EXPECT_EQ(seen[i], static_cast<long>(want));
            left -= want;
        }
        const uint8_t* on_dev = ramdev::block(c.offset / DEV_BSIZE);
        KT_EXPECT_MEMEQ(on_dev, ubytes + c.uoff, c.len);
        KT_EXPECT_EQ(on_dev[c.len], uint8_t{0});  // nothing beyond the request
        if (c.offset != 0) KT_EXPECT_EQ(on_dev[-1], uint8_t{0});

        // Back into user memory cleared to 0xa5.
        libkern::memset(got, 0xa5, sizeof got);
        KT_ASSERT_TRUE(space.user_bytes(kUser, got, sizeof got, true));
        nseen = 0;
        KT_EXPECT_EQ(raw_io(kUser + c.uoff, c.len, c.offset, B_READ, mp, &uio, &iov), 0);
        KT_EXPECT_EQ(uio.uio_resid, 0u);
        KT_EXPECT_EQ(ramdev::dev.reads, c.pieces);
        KT_ASSERT_TRUE(space.user_bytes(kUser, got, sizeof got, false));
        KT_EXPECT_MEMEQ(got + c.uoff, ubytes + c.uoff, c.len);
        if (c.uoff != 0) KT_EXPECT_EQ(got[c.uoff - 1], uint8_t{0xa5});
        if (c.uoff + c.len < sizeof got) KT_EXPECT_EQ(got[c.uoff + c.len], uint8_t{0xa5});
        ramdev::close(rawvp);
    }
}

// A user address nothing maps, alone or after a good segment: EFAULT from
// wiring its pages, and no transfer of it reaches the device.
KTEST_AT(physio, an_unmapped_user_address_faults_before_the_device, KTEST_POINT_ROOT) {
    KT_ASSERT_TRUE(curlwp != nullptr && curlwp->l_proc != nullptr);
    physio_ready();
    const int dirs[] = {0, B_READ};
    for (const int flags : dirs) {
        printf("# case: %s\n", flags != 0 ? "read" : "write");
        lent_space space;
        KT_ASSERT_TRUE(space.ok());
        rawvp = raw_device(ramdev::completion::now);
        struct uio uio;
        struct iovec iov;
        KT_EXPECT_EQ(raw_io(kHole, PAGE_SIZE, 0, flags, minphys, &uio, &iov), EFAULT);
        KT_EXPECT_EQ(uio.uio_resid, static_cast<size_t>(PAGE_SIZE));
        KT_EXPECT_EQ(nseen, 0);
        KT_EXPECT_EQ(ramdev::dev.reads + ramdev::dev.writes, 0);

        // Running off the end of the mapping: the good part's transfer
        // goes, the one over the hole does not.
        max_transfer = PAGE_SIZE;
        const vaddr_t last = kUser + (kUserPages - 1) * PAGE_SIZE;
        KT_EXPECT_EQ(raw_io(last, 2 * PAGE_SIZE, 0, flags, small_minphys, &uio, &iov), EFAULT);
        KT_EXPECT_EQ(nseen, 1);
        KT_EXPECT_EQ(ramdev::dev.reads + ramdev::dev.writes, 1);
        KT_EXPECT_EQ(uio.uio_resid, static_cast<size_t>(PAGE_SIZE));
        ramdev::close(rawvp);
    }
}
