// The device pager on the host with test character devices: what attach
// refuses, one shared object per device with its references, and the
// fault routine's refusals and its wait for memory when the physical map
// cannot take the mapping.  (Entering pages is checked on the board, with
// the real kernel physical map.)

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include <machine/cpu.h>
#include <machine/pmap.h>

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_device.h"
#include "uvm/uvm_fault.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdaemon.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/tests/uvm_page_fixture.h"

namespace {

constexpr int64_t kPages = 4;       // the test device has four pages
constexpr intptr_t kFirstPage = 0x40000;  // physical page number of its first

int mmap_calls;
// Pages [0, 4) from kFirstPage on, write-combined; -1 elsewhere (negative
// offsets included, unless the switch says it takes them).
intptr_t tdev_mmap(dev_t, int64_t off, int) {
    mmap_calls++;
    if (off < 0 || off >= kPages * PAGE_SIZE) return -1;
    return (kFirstPage + off / PAGE_SIZE) | 0x40000000;
}
// Takes every offset from -4 pages on.
intptr_t negdev_mmap(dev_t, int64_t off, int) {
    mmap_calls++;
    return off < -4 * static_cast<int64_t>(PAGE_SIZE) ? -1 : kFirstPage;
}

const struct cdevsw tdev_cdevsw = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, tdev_mmap, nullptr, nullptr, 0};
const struct cdevsw nommap_cdevsw = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, 0};
const struct cdevsw enodev_cdevsw = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, enodev, nullptr, nullptr, 0};
const struct cdevsw nullop_cdevsw = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullop, nullptr, nullptr, 0};
const struct cdevsw negdev_cdevsw = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, negdev_mmap, nullptr, nullptr, 0x200};
const struct cdevsw negrefused_cdevsw = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, negdev_mmap, nullptr, nullptr, 0};

struct device_fixture : uvm_page_fixture {
    dev_t tdev = 0, nommap = 0, enodevmap = 0, nullopmap = 0, negdev = 0, negrefused = 0;

    static dev_t attach_switch(const char* name, const struct cdevsw* sw) {
        int b = -1, c = -1;
        EXPECT_EQ(devsw_attach(name, nullptr, &b, sw, &c), 0);
        return devsw_makedev(0x3, static_cast<uint32_t>(c));  // minor 3
    }
    void SetUp() override {
        uvm_page_fixture::SetUp();
        udv_init();
        tdev = attach_switch("udvt", &tdev_cdevsw);
        nommap = attach_switch("udvnomap", &nommap_cdevsw);
        enodevmap = attach_switch("udvenodev", &enodev_cdevsw);
        nullopmap = attach_switch("udvnullop", &nullop_cdevsw);
        negdev = attach_switch("udvneg", &negdev_cdevsw);
        negrefused = attach_switch("udvnegno", &negrefused_cdevsw);
        mmap_calls = 0;
        (void)host::console_take();
    }
    void TearDown() override {
        for (const struct cdevsw* sw :
             {&tdev_cdevsw, &nommap_cdevsw, &enodev_cdevsw, &nullop_cdevsw, &negdev_cdevsw, &negrefused_cdevsw})
            (void)devsw_detach(nullptr, sw);
        EXPECT_EQ(udv_list.lh_first, nullptr);
        uvm_page_fixture::TearDown();
    }
};

TEST_F(device_fixture, attach_refuses_devices_and_ranges_the_driver_cannot_map) {
    struct {
        const char* what;
        dev_t device_fixture::*dev;
        int64_t off;
        vsize_t size;
        bool attaches;
    } const cases[] = {
        {"whole device", &device_fixture::tdev, 0, kPages * PAGE_SIZE, true},
        {"one page inside", &device_fixture::tdev, 3 * PAGE_SIZE, PAGE_SIZE, true},
        {"one page past the end", &device_fixture::tdev, PAGE_SIZE, kPages * PAGE_SIZE, false},
        {"no mmap routine", &device_fixture::nommap, 0, PAGE_SIZE, false},
        {"mmap routine is the no-device stub", &device_fixture::enodevmap, 0, PAGE_SIZE, false},
        {"mmap routine is the no-operation stub", &device_fixture::nullopmap, 0, PAGE_SIZE, false},
        {"negative offset", &device_fixture::negrefused, -2 * static_cast<int64_t>(PAGE_SIZE), PAGE_SIZE, false},
        {"negative offset, switch takes them", &device_fixture::negdev, -2 * static_cast<int64_t>(PAGE_SIZE),
         PAGE_SIZE, true},
        {"unknown offset", &device_fixture::negrefused, -1, 0, true},
        {"unknown offset, driver asked", &device_fixture::tdev, -1, PAGE_SIZE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct uvm_object* uobj =
            udv_attach(this->*c.dev, VM_PROT_READ, static_cast<voff_t>(c.off), c.size);
        EXPECT_EQ(uobj != nullptr, c.attaches);
        if (uobj != nullptr) {
            EXPECT_EQ(uobj->pgops, &uvm_deviceops);
            EXPECT_EQ(reinterpret_cast<struct uvm_device*>(uobj)->ud_device, this->*c.dev);
            EXPECT_EQ(uobj->uo_refs, 1u);
            uobj->pgops->pgo_detach(uobj);
        }
    }
    // A device number with no switch at all.
    EXPECT_EQ(udv_attach(devsw_makedev(0, 0xfff), VM_PROT_READ, 0, PAGE_SIZE), nullptr);
}

TEST_F(device_fixture, mappings_of_one_device_share_one_object) {
    struct uvm_object* a = udv_attach(tdev, VM_PROT_READ, 0, PAGE_SIZE);
    struct uvm_object* b = udv_attach(tdev, VM_PROT_READ | VM_PROT_WRITE, PAGE_SIZE, PAGE_SIZE);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->uo_refs, 2u);
    // Another minor of the same driver is another device.
    struct uvm_object* other = udv_attach(devsw_makedev(0x4, devsw_major(tdev)), VM_PROT_READ, 0, PAGE_SIZE);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, a);
    a->pgops->pgo_reference(a);
    EXPECT_EQ(a->uo_refs, 3u);
    for (int i = 0; i < 3; i++) a->pgops->pgo_detach(a);
    other->pgops->pgo_detach(other);
    // All gone: the next attach makes a fresh object.
    EXPECT_EQ(udv_list.lh_first, nullptr);
}

// The fault routine, on a read-locked map whose entry maps the device
// object, run by a thread of its own.  The kernel physical map here has no
// page tables, so entering a page fails as when the physical map runs out
// of memory: the thread then waits for memory.
struct device_fault_fixture : device_fixture {
    struct vm_map map{};
    struct vm_map_entry entry{};
    struct uvm_faultinfo ufi{};
    struct uvm_object* uobj = nullptr;
    static constexpr vaddr_t kVa = 0xf8000000;

    void SetUp() override {
        device_fixture::SetUp();
        vm_page_reserve_kernel = 5;
        uvm_page_physload(0x100, 0x200, 0x100, 0x200, 0);
        uvm_page_init(&kvm_start, &kvm_end);
        curcpu()->ci_curlwp = saved_lwp;  // real threads
        uvm_map_setup(&map, 0xf0000000, 0xff000000, 0);
        map.pmap = pmap_kernel();
        uobj = udv_attach(tdev, VM_PROT_READ | VM_PROT_WRITE, 0, kPages * PAGE_SIZE);
        ASSERT_NE(uobj, nullptr);
        entry.start = kVa;
        entry.end = kVa + kPages * PAGE_SIZE;
        entry.object.uvm_obj = uobj;
        entry.offset = 0;
        entry.etype = VMET_OBJ;
        entry.protection = VM_PROT_READ | VM_PROT_WRITE;
        ufi = {&map, kVa, PAGE_SIZE, &map, 0, &entry, PAGE_SIZE};
        uvm_pagedaemon_waiters = 0;
    }
    void TearDown() override {
        if (uobj != nullptr) uobj->pgops->pgo_detach(uobj);
        device_fixture::TearDown();
    }

    struct request {
        device_fault_fixture* f;
        vaddr_t va;
        int npages, centeridx, flags;
        unsigned dontcare;  // bit i: slot i is don't-care
        int error = -100;
        bool unlocked = false;
    };
    // The fault as the fault handler makes it: map read-locked, object
    // locked; everything must be unlocked on return.
    static void fault_thread(void* arg) {
        auto* r = static_cast<request*>(arg);
        device_fault_fixture* f = r->f;
        struct vm_page* pps[8] = {};
        for (int i = 0; i < 8; i++)
            if (r->dontcare & (1u << i)) pps[i] = PGO_DONTCARE;
        vm_map_lock_read(&f->map);
        mutex_enter(f->uobj->vmobjlock);
        r->error = f->uobj->pgops->pgo_fault(&f->ufi, r->va, pps, r->npages, r->centeridx, VM_PROT_READ, r->flags);
        r->unlocked = !mutex_owned(f->uobj->vmobjlock) && rw_tryenter(&f->map.lock, RW_WRITER);
        if (r->unlocked) rw_exit(&f->map.lock);
    }
    // Runs a fault; waited says whether it had to wait for memory (it is
    // then given some and finishes).
    int fault(vaddr_t va, int npages, int centeridx, int flags = 0, unsigned dontcare = 0, bool* waited = nullptr) {
        request r{this, va, npages, centeridx, flags, dontcare};
        struct lwp* t = host::thread_start("faulter", fault_thread, &r, 50);
        host::run_ready();
        const bool asleep = !host::thread_done(t);
        if (asleep) {
            EXPECT_STREQ(t->l_wmesg, "udv_fault");
            EXPECT_EQ(uvm_pagedaemon_waiters, 1);
            uvm_pageout_done(0);  // memory came back
            host::run_all();
        }
        if (waited != nullptr)
            *waited = asleep;
        else
            EXPECT_FALSE(asleep) << "the fault waited for memory";
        EXPECT_TRUE(r.unlocked) << "the object or the map is still locked";
        return r.error;
    }
};

TEST_F(device_fault_fixture, refusals_give_eio_with_everything_unlocked) {
    struct {
        const char* what;
        int etype;
        vaddr_t va;
        bool detach_driver;
        int mmap_calls;
    } const cases[] = {
        {"private (copy-on-write) mapping", VMET_OBJ | VMET_COPYONWRITE, kVa, false, 0},
        {"offset the driver refuses", VMET_OBJ, kVa + kPages * PAGE_SIZE, false, 1},
        {"driver gone", VMET_OBJ, kVa, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        entry.etype = c.etype;
        if (c.detach_driver) { ASSERT_EQ(devsw_detach(nullptr, &tdev_cdevsw), 0); }
        mmap_calls = 0;
        EXPECT_EQ(fault(c.va, 1, 0), EIO);
        EXPECT_EQ(mmap_calls, c.mmap_calls);
    }
}

// Pages at offsets 2, 3 and 4 of a device with four: only page 4 is
// refused.  A fault asks the driver for the centre page only unless all
// pages are wanted, and never for a don't-care slot; an accepted page
// reaches the physical map (which here cannot take it).
TEST_F(device_fault_fixture, asks_the_driver_for_the_pages_wanted) {
    struct {
        const char* what;
        int centeridx, flags;
        unsigned dontcare;
        int error;
        bool waited;
        int mmap_calls;
    } const cases[] = {
        {"centre refused", 2, 0, 0, EIO, false, 1},
        {"centre accepted", 0, 0, 0, ERESTART, true, 1},
        {"all pages", 2, PGO_ALLPAGES, 0, ERESTART, true, 1},
        {"all pages, the first two don't-care", 2, PGO_ALLPAGES, 0x3, EIO, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mmap_calls = 0;
        bool waited = false;
        EXPECT_EQ(fault(kVa + 2 * PAGE_SIZE, 3, c.centeridx, c.flags, c.dontcare, &waited), c.error);
        EXPECT_EQ(waited, c.waited);
        EXPECT_EQ(mmap_calls, c.mmap_calls);
    }
}

}  // namespace
