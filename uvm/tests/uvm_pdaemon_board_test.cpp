// The page daemon and the device pager on the board: the daemon thread
// runs when memory runs short and gives clean pages back, then sleeps
// again; a device page faulted in through the device pager lands in the
// real kernel physical map.

#include <machine/param.h>
#include <machine/pmap.h>

#include "kern/tests/ktest_cpu.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/workqueue.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_device.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/tests/uvm_pdaemon_test_support.h"

void uvm_test::start_pagedaemon() {
    static bool started;
    if (started) return;
    started = true;
    if (kthread_create(127 - 1, KTHREAD_MPSAFE, nullptr, uvm_pageout, nullptr, nullptr, "pgdaemon") != 0)
        panic("fork pagedaemon");
    if (uvm.aiodone_queue == nullptr) {
        struct workqueue* wq;
        if (workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 127 - 2, SPL_NONE, WQ_MPSAFE) != 0)
            panic("fork aiodoned");
        uvm.aiodone_queue = wq;
    }
}

namespace {

// Lets the daemon (priority 126) run until cond holds; false if it never
// does.
template <typename F>
bool yield_until(F cond) {
    for (int i = 0; i < 200; i++) {
        if (cond()) return true;
        yield();
    }
    return cond();
}

}  // namespace

KTEST_TARGET(uvm_pdaemon, daemon_frees_clean_pages_under_pressure_and_sleeps_again) {
    ktest_cpu::fixture cpu;
    uvm_test::start_pagedaemon();
    KT_ASSERT_TRUE(yield_until([] { return uvm.pagedaemon_lwp != nullptr; }));
    struct lwp* daemon = uvm.pagedaemon_lwp;
    KT_EXPECT_STREQ(daemon->l_name, "pgdaemon");
    KT_EXPECT_GT(uvmexp.freemin, 0);
    KT_EXPECT_GT(uvmexp.free_target, uvmexp.freemin);
    KT_EXPECT_EQ(uvmexp.wired_max, uvmexp.npages / 3);
    KT_ASSERT_TRUE(yield_until([=] { return daemon->l_stat == LSSLEEP; }));

    // Clean pages of an anonymous object on the inactive queue: what the
    // daemon can give back without swap.
    constexpr int kClean = 64;
    struct uvm_object* aobj = uao_create(kClean * PAGE_SIZE, 0);
    mutex_enter(aobj->vmobjlock);
    for (int i = 0; i < kClean; i++) {
        struct vm_page* pg = uvm_pagealloc(aobj, static_cast<voff_t>(i) * PAGE_SIZE, nullptr, 0);
        KT_ASSERT_TRUE(pg != nullptr);
        pg->flags &= static_cast<uint16_t>(~(PG_BUSY | PG_FAKE));
        pg->pqflags |= PQ_AOBJ;
        mutex_enter(&uvm_pageqlock);
        uvm_pagedeactivate(pg);
        mutex_exit(&uvm_pageqlock);
    }
    mutex_exit(aobj->vmobjlock);

    const int woke = uvmexp.woke, revs = uvmexp.revs, freed = uvmexp.freed;
    // Everything else taken until free memory is below the minimum (the
    // daemon has not sized its inactive queue yet, so nothing less wakes
    // it); the pages are chained through their (unused) queue links.
    struct vm_page* held = nullptr;
    int nheld = 0;
    while (uvmexp.free >= uvmexp.freemin - 4) {
        struct vm_page* pg = uvm_pagealloc(nullptr, 0, nullptr, UVM_PGA_USERESERVE);
        if (pg == nullptr) break;
        pg->pageq.next = held;
        held = pg;
        nheld++;
    }
    KT_EXPECT_LT(uvmexp.free, uvmexp.freemin);
    mutex_spin_enter(&uvm_fpageqlock);
    uvm_kick_pdaemon();
    mutex_spin_exit(&uvm_fpageqlock);
    KT_EXPECT_TRUE(yield_until([=] { return uvmexp.revs > revs && daemon->l_stat == LSSLEEP; }));
    KT_EXPECT_GT(uvmexp.woke, woke);
    KT_EXPECT_GT(uvmexp.freed, freed);
    KT_EXPECT_LT(aobj->uo_npages, kClean);
    KT_EXPECT_STREQ(daemon->l_wmesg, "pgdaemon");

    // Given back: the daemon stays asleep (no pass without a kick).
    while (held != nullptr) {
        struct vm_page* next = held->pageq.next;
        held->pageq.next = nullptr;
        mutex_enter(&uvm_pageqlock);
        uvm_pagefree(held);
        mutex_exit(&uvm_pageqlock);
        held = next;
        nheld--;
    }
    KT_EXPECT_EQ(nheld, 0);
    uao_detach(aobj);
    const int revs_after = uvmexp.revs;
    for (int i = 0; i < 20; i++) yield();
    KT_EXPECT_EQ(uvmexp.revs, revs_after);
    KT_EXPECT_EQ(daemon->l_stat, LSSLEEP);
}

namespace {

paddr_t tdev_pa;
intptr_t tdev_mmap(dev_t, int64_t off, int) {
    return off == 0 ? static_cast<intptr_t>(tdev_pa >> PAGE_SHIFT) : -1;
}
const struct cdevsw tdev_cdevsw = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, tdev_mmap, nullptr, nullptr, 0};

}  // namespace

KTEST_TARGET(uvm_pdaemon, device_fault_enters_the_driver_page_into_the_physical_map) {
    struct vm_page* page = uvm_pagealloc(nullptr, 0, nullptr, 0);
    KT_ASSERT_TRUE(page != nullptr);
    tdev_pa = VM_PAGE_TO_PHYS(page);
    int b = -1, c = -1;
    KT_ASSERT_EQ(devsw_attach("udvboard", nullptr, &b, &tdev_cdevsw, &c), 0);
    const dev_t dev = devsw_makedev(0, static_cast<uint32_t>(c));
    KT_EXPECT_TRUE(udv_attach(dev, VM_PROT_READ, PAGE_SIZE, PAGE_SIZE) == nullptr);  // the driver refuses it
    struct uvm_object* uobj = udv_attach(dev, VM_PROT_READ | VM_PROT_WRITE, 0, PAGE_SIZE);
    KT_ASSERT_TRUE(uobj != nullptr);

    const vaddr_t va = uvm_km_alloc(kernel_map, PAGE_SIZE, 0, UVM_KMF_VAONLY);
    KT_ASSERT_TRUE(va != 0);
    struct vm_map_entry entry = {};
    entry.start = va;
    entry.end = va + PAGE_SIZE;
    entry.object.uvm_obj = uobj;
    entry.etype = VMET_OBJ;
    entry.protection = VM_PROT_READ | VM_PROT_WRITE;
    struct uvm_faultinfo ufi = {kernel_map, va, PAGE_SIZE, kernel_map, kernel_map->timestamp, &entry, PAGE_SIZE};
    struct vm_page* pps[1] = {};

    // A private mapping of device memory faults nothing in.
    entry.etype = VMET_OBJ | VMET_COPYONWRITE;
    vm_map_lock_read(kernel_map);
    mutex_enter(uobj->vmobjlock);
    KT_EXPECT_EQ(uobj->pgops->pgo_fault(&ufi, va, pps, 1, 0, VM_PROT_READ, 0), EIO);
    paddr_t pa = 0;
    KT_EXPECT_FALSE(pmap_extract(pmap_kernel(), va, &pa));

    entry.etype = VMET_OBJ;
    vm_map_lock_read(kernel_map);
    mutex_enter(uobj->vmobjlock);
    KT_EXPECT_EQ(uobj->pgops->pgo_fault(&ufi, va, pps, 1, 0, VM_PROT_READ, 0), 0);
    KT_EXPECT_FALSE(mutex_owned(uobj->vmobjlock));
    KT_EXPECT_TRUE(pmap_extract(pmap_kernel(), va, &pa));
    KT_EXPECT_EQ(pa, tdev_pa);
    KT_EXPECT_TRUE(kernel_map->lock.rw_owner == 0);  // read lock given back
    pmap_remove(pmap_kernel(), va, va + PAGE_SIZE);
    pmap_update(pmap_kernel());
    uvm_km_free(kernel_map, va, PAGE_SIZE, UVM_KMF_VAONLY);
    uobj->pgops->pgo_detach(uobj);
    KT_EXPECT_TRUE(udv_list.lh_first == nullptr);
    KT_EXPECT_EQ(devsw_detach(nullptr, &tdev_cdevsw), 0);
    mutex_enter(&uvm_pageqlock);
    uvm_pagefree(page);
    mutex_exit(&uvm_pageqlock);
}
