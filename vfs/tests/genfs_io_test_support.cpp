// The generic page I/O's board test support (vfs/tests/genfs_io_test_support.h).

#include "vfs/tests/genfs_io_test_support.h"

#include <machine/armreg.h>
#include <machine/cpufunc.h>

#include "lib/libkern/libkern.h"
#include "sys/syncer.h"
#include "sys/buf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/workqueue.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/tests/blkfs.h"
#include "vfs/tests/ramdev.h"

namespace genio_test {

namespace {
// Pager windows for page-out are kernel read-only (AP 0), which only the
// system-protection bit makes readable: the CPU as start-up's set-up
// leaves it, since the test image runs before it.
u_int saved_protection;
}  // namespace

// Calls pair with teardown: a second setup in between would save the protection bit as already
// set, and the original value would be lost.
void setup(size_t bytes, int bshift) {
    // A mask of zero changes nothing and returns the current control value, so only the one bit
    // that teardown puts back is kept.
    saved_protection = cpu_control(0, 0) & CPU_CONTROL_SYST_ENABLE;
    (void)cpu_control(CPU_CONTROL_SYST_ENABLE, CPU_CONTROL_SYST_ENABLE);
    // The soft interrupt and the queue outlive teardown, so later calls skip this block and only
    // format a new file system.
    static bool up;
    if (!up) {
        up = true;
        sysctl_basenode_init();
        (void)ramdev::open();  // the buffer cache, before its soft interrupt
        bufinit2();
        // The wheel delayed writes join, as vfsinit makes it.
        if (syncer_workitem_pending == nullptr) vn_initialize_syncerd();
        if (uvm.aiodone_queue == nullptr) {
            struct workqueue* wq;
            if (workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 127 - 2, SPL_NONE, WQ_MPSAFE) != 0)
                panic("genio_test: no aiodoned");
            uvm.aiodone_queue = wq;
        }
    }
    blkfs::format(bytes, bshift);
}

void teardown() {
    if (blkfs::st.mounted) blkfs::unmount();
    ramdev::close(ramdev::open(ramdev::dev.bytes));
    (void)cpu_control(CPU_CONTROL_SYST_ENABLE, saved_protection);
}

// The interlock is taken here and released by VOP_GETPAGES, so the caller must not hold it on
// entry or drop it afterwards. On success the pages come back busy and must go through unbusy.
int get(struct vnode* vp, off_t off, int n, int prot, struct vm_page** pgs) {
    for (int i = 0; i < n; i++) pgs[i] = nullptr;
    mutex_enter(vp->v_interlock);
    int count = n;
    return VOP_GETPAGES(vp, static_cast<uint64_t>(off), pgs, &count, 0, prot, UVM_ADV_NORMAL, PGO_SYNCIO);
}

// Takes the interlock before the page queue lock and releases them in reverse; uvm_page_unbusy is
// called with both held.
void unbusy(struct vnode* vp, struct vm_page** pgs, int n) {
    mutex_enter(vp->v_interlock);
    mutex_enter(&uvm_pageqlock);
    uvm_page_unbusy(pgs, n);
    mutex_exit(&uvm_pageqlock);
    mutex_exit(vp->v_interlock);
}

void copy_from(struct vm_page* pg, void* out) {
    const vaddr_t kva = uvm_pagermapin(&pg, 1, UVMPAGER_MAPIN_WAITOK);
    memcpy(out, reinterpret_cast<void*>(kva), PAGE_SIZE);
    uvm_pagermapout(kva, 1);
}

void copy_to(struct vm_page* pg, const void* in) {
    // MAPIN_READ means a transfer into memory, which makes the window writable; copy_from leaves
    // it out and gets a read-only one.
    const vaddr_t kva = uvm_pagermapin(&pg, 1, UVMPAGER_MAPIN_READ | UVMPAGER_MAPIN_WAITOK);
    memcpy(reinterpret_cast<void*>(kva), in, PAGE_SIZE);
    uvm_pagermapout(kva, 1);
    pg->flags &= ~PG_CLEAN;
}

int sequential_megabyte_read() {
    constexpr int kShift = 13;
    constexpr int64_t kSize = 1024 * 1024;
    constexpr int kBlocks = static_cast<int>(kSize >> kShift);
    // 1 MiB in 8 KiB blocks is 128 blocks. The device gets four more, as the file's data starts at
    // device block 2.
    setup(static_cast<size_t>(kSize) + (4 << kShift), kShift);
    blkfs::truncate(0, kSize);
    blkfs::allocate(0, 0, kBlocks, 2);
    for (int b = 0; b < kBlocks; b++) memset(blkfs::disk_block(2 + b), b, 1 << kShift);
    struct vnode* vp = blkfs::vnode_of(0);
    // Zeroed after the set-up, so the count covers only the requests of the loop below.
    ramdev::dev.reads = 0;
    bool right = true;
    for (int64_t off = 0; off < kSize; off += MAXPHYS) {
        struct vm_page* pgs[MAXPHYS / PAGE_SIZE];
        if (get(vp, off, MAXPHYS / PAGE_SIZE, VM_PROT_READ, pgs) != 0) return -1;
        uint8_t last[PAGE_SIZE];
        copy_from(pgs[MAXPHYS / PAGE_SIZE - 1], last);
        // Each block is filled with its own number, so the last byte of a request names its block:
        // at offset 0, 65535 >> 13 is 7; for the final request, 1048575 >> 13 is 127.
        right &= last[PAGE_SIZE - 1] == static_cast<uint8_t>((off + MAXPHYS - 1) >> kShift);
        unbusy(vp, pgs, MAXPHYS / PAGE_SIZE);
    }
    const int calls = ramdev::dev.reads;
    teardown();
    return right ? calls : -1;
}

}  // namespace genio_test
