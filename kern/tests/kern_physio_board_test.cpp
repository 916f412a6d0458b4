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

#include "kern/tests/lent_space.h"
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

using lent::kUser;
using lent::kUserPages;
using lent::lent_space;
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
