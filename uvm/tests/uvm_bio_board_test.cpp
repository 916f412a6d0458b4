// Page-cache windows on the board, with the real MMU and fault path: a
// copy through windows faults the object's pages in; a range crossing a
// window boundary takes two windows; windows released with unmap are
// reused first, others keep their mappings; a failed overwrite leaves
// zeros; a pager error reaches the copy as an error; with every window
// held the next request sleeps until one is released.

#include <machine/param.h>
#include <machine/pmap.h>

#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/uio.h"
#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "sys/ktest_points.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_bio.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_readahead.h"

namespace {

// Moves len bytes between buf and the object at off through windows.
int copy(struct uvm_object* uobj, enum uio_rw rw, off_t off, void* buf, size_t len, int flags) {
    struct iovec iov = {buf, len};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_resid = len;
    uio.uio_rw = rw;
    uio_setup_sysspace(&uio);
    return ubc_uiomove(uobj, &uio, len, UVM_ADV_NORMAL, flags | (rw == UIO_READ ? UBC_READ : UBC_WRITE));
}

struct ubc_map* window_of(const void* va) {
    return &ubc_object.umap[(reinterpret_cast<vaddr_t>(va) - reinterpret_cast<vaddr_t>(ubc_object.kva)) >>
                            ubc_winshift];
}

bool mapped(vaddr_t va) {
    paddr_t pa;
    return pmap_extract(pmap_kernel(), va, &pa);
}

int bound_windows(const struct uvm_object* uobj) {
    int n = 0;
    for (struct ubc_map* um = uobj->uo_ubc.lh_first; um != nullptr; um = um->um_objlink.le_next) n++;
    return n;
}

// An object whose pager fails every read, as a disk error would.
int failing_get(struct uvm_object* uobj, voff_t, struct vm_page**, int*, int, vm_prot_t, int, int flags) {
    if ((flags & PGO_LOCKED) == 0) mutex_exit(uobj->vmobjlock);
    return EIO;
}
const struct uvm_pagerops failing_pager = {nullptr, nullptr, nullptr, nullptr, failing_get, nullptr};

// An object whose new pages are holes (PG_RDONLY) until written, as a
// file system's unallocated blocks are; write faults are counted.
int hole_writes;
int hole_get(struct uvm_object* uobj, voff_t off, struct vm_page** pps, int* npagesp, int, vm_prot_t access, int,
             int flags) {
    if (flags & PGO_LOCKED) return EBUSY;
    for (int i = 0; i < *npagesp; i++) {
        const voff_t o = off + static_cast<voff_t>(i) * PAGE_SIZE;
        struct vm_page* pg = uvm_pagelookup(uobj, o);
        if (pg == nullptr) {
            pg = uvm_pagealloc(uobj, o, nullptr, UVM_PGA_ZERO);
            if (pg == nullptr) break;
            pg->flags = (pg->flags & ~PG_FAKE) | PG_RDONLY;
        } else {
            pg->flags |= PG_BUSY;
        }
        if (access & VM_PROT_WRITE) {
            pg->flags &= ~PG_RDONLY;
            hole_writes++;
        }
        pps[i] = pg;
    }
    mutex_exit(uobj->vmobjlock);
    return 0;
}
const struct uvm_pagerops hole_pager = {nullptr, nullptr, nullptr, nullptr, hole_get, nullptr};

unsigned char pattern(size_t i) { return static_cast<unsigned char>(i * 7 + 3); }

}  // namespace

KTEST(ubc, start_up_maps_1024_windows_of_8_kib_in_kernel_map) {
    KT_ASSERT_TRUE(ubc_object.kva != nullptr);
    KT_EXPECT_EQ(ubc_winsize, 8192);
    KT_EXPECT_EQ(ubc_nwins, 1024);
    struct vm_map_entry* e;
    KT_ASSERT_TRUE(uvm_map_lookup_entry(kernel_map, reinterpret_cast<vaddr_t>(ubc_object.kva), &e));
    KT_EXPECT_EQ(e->start, reinterpret_cast<vaddr_t>(ubc_object.kva));
    KT_EXPECT_EQ(e->end - e->start, (vaddr_t)(8u << 20));
    KT_EXPECT_TRUE(e->object.uvm_obj == &ubc_object.uobj);
}

KTEST(ubc, a_read_across_a_window_boundary_takes_two_windows) {
    struct uvm_object* uobj = uao_create(8 * PAGE_SIZE, 0);
    static unsigned char src[3 * PAGE_SIZE], dst[2 * PAGE_SIZE];
    for (size_t i = 0; i < sizeof src; i++) src[i] = pattern(i);
    KT_ASSERT_EQ(copy(uobj, UIO_WRITE, 0, src, sizeof src, 0), 0);

    vsize_t len = 2 * PAGE_SIZE;
    void* w = ubc_alloc(uobj, PAGE_SIZE, &len, UVM_ADV_NORMAL, UBC_READ);
    KT_EXPECT_EQ(len, (vsize_t)PAGE_SIZE);  // the rest of the first window
    KT_EXPECT_EQ((reinterpret_cast<vaddr_t>(w) - reinterpret_cast<vaddr_t>(ubc_object.kva)) % 8192, (vaddr_t)PAGE_SIZE);
    ubc_release(w, 0);

    KT_EXPECT_EQ(copy(uobj, UIO_READ, PAGE_SIZE, dst, sizeof dst, 0), 0);
    KT_EXPECT_MEMEQ(dst, src + PAGE_SIZE, sizeof dst);
    KT_EXPECT_EQ(bound_windows(uobj), 2);
    for (struct ubc_map* um = uobj->uo_ubc.lh_first; um != nullptr; um = um->um_objlink.le_next)
        KT_EXPECT_TRUE(um->um_offset == 0 || um->um_offset == 8192);
    uao_detach(uobj);
}

KTEST(ubc, released_windows_keep_their_mappings_unless_unmapped_and_then_come_first) {
    struct uvm_object* a = uao_create(8 * PAGE_SIZE, 0);
    struct uvm_object* b = uao_create(8 * PAGE_SIZE, 0);
    static unsigned char buf[PAGE_SIZE];

    // A read maps the page; a plain release keeps the mapping and the
    // binding, so the same range gets the same window with no fault.
    KT_ASSERT_EQ(copy(a, UIO_READ, 0, buf, sizeof buf, 0), 0);
    vsize_t len = PAGE_SIZE;
    void* w = ubc_alloc(a, 0, &len, UVM_ADV_NORMAL, UBC_READ);
    struct ubc_map* um = window_of(w);
    KT_EXPECT_TRUE(mapped(reinterpret_cast<vaddr_t>(w)));
    KT_EXPECT_TRUE((um->um_flags & UMAP_MAPPING_CACHED) != 0);
    // Released with unmap: the binding and mapping go, and another object
    // gets this very window next.
    ubc_release(w, UBC_UNMAP);
    KT_EXPECT_FALSE(mapped(reinterpret_cast<vaddr_t>(w)));
    KT_EXPECT_TRUE(um->um_obj == nullptr);
    void* wb = ubc_alloc(b, 0, &len, UVM_ADV_NORMAL, UBC_READ);
    KT_EXPECT_TRUE(wb == w);
    ubc_release(wb, 0);

    // A plain release goes to the tail: the next new range takes another.
    void* wa = ubc_alloc(a, 4 * PAGE_SIZE, &len, UVM_ADV_NORMAL, UBC_READ);
    ubc_release(wa, 0);
    void* wc = ubc_alloc(b, 4 * PAGE_SIZE, &len, UVM_ADV_NORMAL, UBC_READ);
    KT_EXPECT_TRUE(window_of(wc) != window_of(wa));
    ubc_release(wc, 0);

    // Purging unbinds what is left of a's windows.
    KT_EXPECT_GT(bound_windows(a), 0);
    ubc_purge(a);
    KT_EXPECT_EQ(bound_windows(a), 0);
    KT_EXPECT_TRUE(window_of(wa)->um_obj == nullptr);
    uao_detach(a);
    uao_detach(b);
}

KTEST(ubc, a_failed_overwrite_leaves_zeros) {
    struct uvm_object* uobj = uao_create(8 * PAGE_SIZE, 0);
    // A source whose second page has no mapping: the copy faults halfway.
    const vaddr_t src = uvm_km_alloc(kernel_map, 2 * PAGE_SIZE, 0, UVM_KMF_VAONLY);
    KT_ASSERT_NE(src, (vaddr_t)0);
    struct vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, 0);
    KT_ASSERT_TRUE(pg != nullptr);
    pmap_kenter_pa(src, VM_PAGE_TO_PHYS(pg), VM_PROT_READ | VM_PROT_WRITE, 0);
    pmap_update(pmap_kernel());
    memset(reinterpret_cast<void*>(src), 0x5a, PAGE_SIZE);

    KT_EXPECT_EQ(copy(uobj, UIO_WRITE, 0, reinterpret_cast<void*>(src), 2 * PAGE_SIZE, UBC_FAULTBUSY), EFAULT);
    static unsigned char back[2 * PAGE_SIZE];
    memset(back, 0xee, sizeof back);
    KT_EXPECT_EQ(copy(uobj, UIO_READ, 0, back, sizeof back, 0), 0);
    static const unsigned char zeros[2 * PAGE_SIZE] = {};
    KT_EXPECT_MEMEQ(back, zeros, sizeof back);

    // A whole overwrite that succeeds holds no stale tail either.
    static unsigned char data[PAGE_SIZE + 100];
    for (size_t i = 0; i < sizeof data; i++) data[i] = pattern(i);
    KT_EXPECT_EQ(copy(uobj, UIO_WRITE, 2 * PAGE_SIZE, data, sizeof data, UBC_FAULTBUSY), 0);
    KT_EXPECT_EQ(copy(uobj, UIO_READ, 2 * PAGE_SIZE, back, sizeof back, 0), 0);
    KT_EXPECT_MEMEQ(back, data, sizeof data);
    KT_EXPECT_MEMEQ(back + sizeof data, zeros, sizeof back - sizeof data);

    pmap_kremove(src, PAGE_SIZE);
    pmap_update(pmap_kernel());
    uvm_pagefree(pg);
    uvm_km_free(kernel_map, src, 2 * PAGE_SIZE, UVM_KMF_VAONLY);
    uao_detach(uobj);
}

KTEST(ubc, a_pager_error_in_a_window_fault_fails_the_copy) {
    struct uvm_object obj{};
    uvm_obj_init(&obj, &failing_pager, true, 1);
    static unsigned char buf[PAGE_SIZE];
    KT_EXPECT_EQ(copy(&obj, UIO_READ, 0, buf, sizeof buf, UBC_PARTIALOK), EIO);
    KT_EXPECT_EQ(copy(&obj, UIO_WRITE, PAGE_SIZE, buf, sizeof buf, 0), EIO);
    // Zeroing has no error to return: the bytes are lost, not the kernel.
    ubc_zerorange(&obj, 100, 3 * PAGE_SIZE, 0);
    uvm_obj_destroy(&obj, true);
    KT_EXPECT_EQ(bound_windows(&obj), 0);
}

KTEST(ubc, a_write_after_a_read_of_a_hole_faults_to_the_pager) {
    struct uvm_object obj{};
    uvm_obj_init(&obj, &hole_pager, true, 1);
    static unsigned char buf[PAGE_SIZE];
    hole_writes = 0;
    KT_ASSERT_EQ(copy(&obj, UIO_READ, 0, buf, sizeof buf, 0), 0);
    KT_EXPECT_EQ(hole_writes, 0);
    // The window keeps its read mapping; the write must not go through it
    // unseen, or the hole would never be allocated.
    memset(buf, 0x3c, sizeof buf);
    KT_ASSERT_EQ(copy(&obj, UIO_WRITE, 0, buf, sizeof buf, 0), 0);
    KT_EXPECT_EQ(hole_writes, 1);
    mutex_enter(obj.vmobjlock);
    struct vm_page* pg = uvm_pagelookup(&obj, 0);
    KT_EXPECT_TRUE(pg != nullptr && (pg->flags & PG_RDONLY) == 0);
    while (obj.memq.tqh_first != nullptr) uvm_pagefree(obj.memq.tqh_first);
    mutex_exit(obj.vmobjlock);
    uvm_obj_destroy(&obj, true);
}

namespace {
struct waiter {
    struct uvm_object* uobj;
    void* va;
    volatile bool done;
};
void alloc_one(void* arg) {
    auto* w = static_cast<waiter*>(arg);
    vsize_t len = PAGE_SIZE;
    w->va = ubc_alloc(w->uobj, static_cast<voff_t>(ubc_nwins) * ubc_winsize, &len, UVM_ADV_NORMAL, UBC_READ);
    w->done = true;
    kthread_exit(0);
}
}  // namespace

KTEST(ubc, with_every_window_held_the_next_request_sleeps_until_a_release) {
    ktest_cpu::fixture cpu;
    struct uvm_object* uobj = uao_create(static_cast<vsize_t>(ubc_nwins + 1) * ubc_winsize, 0);
    static void* held[1024];
    KT_ASSERT_EQ(ubc_nwins, 1024);
    for (int i = 0; i < ubc_nwins; i++) {
        vsize_t len = PAGE_SIZE;
        held[i] = ubc_alloc(uobj, static_cast<voff_t>(i) * ubc_winsize, &len, UVM_ADV_NORMAL, UBC_READ);
    }
    KT_EXPECT_TRUE(ubc_object.inactive->tqh_first == nullptr);
    static waiter w;
    w = {uobj, nullptr, false};
    struct lwp* l = nullptr;
    KT_ASSERT_EQ(kthread_create(PRI_NONE, KTHREAD_MUSTJOIN | KTHREAD_MPSAFE, nullptr, alloc_one, &w, &l, "ubcwait"), 0);
    // The clock's ticks, by hand: the sleeper looks again on each of its
    // quarter-second time-outs and finds nothing.
    for (int t = 0; t < 3 * hz && !w.done; t++) {
        callout_hardclock();
        yield();
    }
    KT_EXPECT_FALSE(w.done);
    KT_EXPECT_STREQ(l->l_wmesg, "ubc_alloc");
    ubc_release(held[17], UBC_UNMAP);
    for (int t = 0; t < 3 * hz && !w.done; t++) {
        callout_hardclock();
        yield();
    }
    KT_EXPECT_TRUE(w.done);
    KT_EXPECT_TRUE(window_of(w.va) == window_of(held[17]));
    KT_EXPECT_EQ(kthread_join(l), 0);
    if (w.done) ubc_release(w.va, 0);
    for (int i = 0; i < ubc_nwins; i++)
        if (i != 17) ubc_release(held[i], 0);
    ubc_purge(uobj);
    uao_detach(uobj);
}

KTEST_AT(ubc, read_ahead_of_a_tmpfs_file_asks_for_no_pages_and_keeps_the_data, KTEST_POINT_ROOT) {
    struct vnode* vp = tmpfs_test::make(rootvnode, "ubcra", VREG);
    KT_ASSERT_NE(vp, nullptr);
    static unsigned char data[5 * PAGE_SIZE], back[5 * PAGE_SIZE];
    for (size_t i = 0; i < sizeof data; i++) data[i] = pattern(i);
    KT_ASSERT_EQ(tmpfs_test::io(vp, UIO_WRITE, 0, data, sizeof data, 0, kauth_cred_get()), 0);
    // Through the vnode pager to tmpfs's page-in with no page array: the
    // anonymous object starts nothing and hands nothing back.
    KT_EXPECT_EQ(uvm_readahead(&vp->v_uobj, 0, 1 << 20), 0);
    KT_EXPECT_EQ(tmpfs_test::io(vp, UIO_READ, 0, back, sizeof back, 0, kauth_cred_get()), 0);
    KT_EXPECT_MEMEQ(back, data, sizeof data);
    vrele(vp);
}
