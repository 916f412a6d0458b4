// DMA memory, quirks, the name module, the event queue and the task
// queues of the USB core.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dev/usb/tests/usb_held_task.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usb_quirks.h"
#include "dev/usb/usb_verbose.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "sys/cons.h"
#include "sys/extent.h"
#include "sys/kmem.h"
#include <machine/bus_funcs.h>

namespace {

using usbtest::usb_tree;

// ---- DMA memory.

class usb_mem : public ::testing::Test {
protected:
    // Only ub_dmatag is set in the zeroed bus. Each test takes the next slot of the static array,
    // so the tag has a new address although its methods are the same, and it stays valid after the
    // test for blocks that remain on the free lists. The assertion stops a 33rd test from running
    // past the array.
    void SetUp() override {
        memset(&bus, 0, sizeof bus);
        // A tag of its own, so the shared free lists hold nothing of it yet.
        static struct arm32_bus_dma_tag tags[32];
        static int ntags = 0;
        ASSERT_LT(ntags, 32);
        tags[ntags] = *usbfake::dma_tag();
        tag = &tags[ntags++];
        bus.ub_dmatag = tag;
    }
    struct usbd_bus bus;
    bus_dma_tag_t tag = nullptr;
};

TEST_F(usb_mem, SmallRequestsShareABlockOfSixtyFourFragments) {
    // The allocation counter runs on across tests, so the expectations compare against its value
    // at the start.
    const int blocks = usbfake::dmamem_allocs();
    std::vector<usb_dma_t> frags(64);
    for (auto& f : frags) ASSERT_EQ(usb_allocmem(&bus, 64, 64, &f), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(usbfake::dmamem_allocs(), blocks + 1);
    // 64 fragments of 64 bytes fill 4096 bytes, and the last one starts at 63 * 64 = 4032.
    EXPECT_EQ(frags[0].offs, 4032u) << "the last fragment cut is the first handed out";
    std::vector<bool> seen(64);
    for (auto& f : frags) {
        EXPECT_EQ(f.block, frags[0].block);
        EXPECT_EQ(f.offs % 64, 0u);
        // offs / 64 numbers the fragments 0 to 63. Finding one already marked would mean two
        // requests share memory.
        EXPECT_FALSE(seen[f.offs / 64]);
        seen[f.offs / 64] = true;
        // A bus address is the block's segment address plus the fragment's offset plus the offset
        // asked for, here 5.
        EXPECT_EQ(usb_dmaaddr(&f, 5), frags[0].block->map->dm_segs[0].ds_addr + f.offs + 5);
    }
    EXPECT_EQ(frags[0].block->flags & USB_DMA_FULLBLOCK, 0);
    usb_dma_t more;
    ASSERT_EQ(usb_allocmem(&bus, 1, 1, &more), USBD_NORMAL_COMPLETION);
    EXPECT_NE(more.block, frags[0].block) << "a 65th fragment needs a second block";
    EXPECT_EQ(usbfake::dmamem_allocs(), blocks + 2);
    // Freed fragments come back before any new block.
    usb_freemem(&bus, &frags[10]);
    // 32 bytes aligned to 8 still take a whole 64-byte fragment, so the one just freed fits and
    // must be the one returned.
    usb_dma_t again;
    ASSERT_EQ(usb_allocmem(&bus, 32, 8, &again), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(again.block, frags[10].block);
    EXPECT_EQ(again.offs, frags[10].offs);
    EXPECT_EQ(usbfake::dmamem_allocs(), blocks + 2);
}

TEST_F(usb_mem, LargerRequestsTakeWholeBlocksThatAreReused) {
    const int blocks = usbfake::dmamem_allocs();
    usb_dma_t b;
    // 65 is one byte more than a fragment holds, so the request is rounded up to a 4096-byte block
    // of its own, used from offset 0.
    ASSERT_EQ(usb_allocmem(&bus, 65, 0, &b), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(b.block->size, 4096u);
    EXPECT_NE(b.block->flags & USB_DMA_FULLBLOCK, 0);
    EXPECT_EQ(b.offs, 0u);
    struct usb_dma_block* first = b.block;
    usb_freemem(&bus, &b);
    // A different length that rounds to the same 4096 bytes must get the freed block back, which
    // is why the count stays at one new allocation.
    ASSERT_EQ(usb_allocmem(&bus, 4096, 0, &b), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(b.block, first);
    EXPECT_EQ(usbfake::dmamem_allocs(), blocks + 1);
    usb_dma_t big;
    // 10000 bytes round up to three pages, 3 * 4096 = 12288.
    ASSERT_EQ(usb_allocmem(&bus, 10000, 0, &big), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(big.block->size, 12288u);
    usb_dma_t zero;
    // A request for no bytes is refused, so zero never holds a block and is not freed below.
    EXPECT_EQ(usb_allocmem(&bus, 0, 128, &zero), USBD_INVAL);
    usb_freemem(&bus, &b);
    usb_freemem(&bus, &big);
}

TEST_F(usb_mem, ReserveHandsOutPagesAndTakesThemBack) {
    struct usb_dma_reserve rs {};
    // The name given here is the prefix of the console message expected further down.
    static struct device dv = [] {
        struct device d {};
        strcpy(d.dv_xname, "ohci0");
        return d;
    }();
    // Static, so that extent_init runs once in the process even if the test is repeated.
    static bool extents_ready = false;
    if (!extents_ready) extent_init();  // the start-up's step, for the range allocator's pool
    extents_ready = true;
    ASSERT_EQ(usb_setup_reserve(&dv, &rs, tag, USB_MEM_RESERVE), 0);
    ASSERT_NE(rs.vaddr, nullptr);
    usb_dma_t a, b;
    ASSERT_EQ(usb_reserve_allocm(&rs, &a, 100), USBD_NORMAL_COMPLETION);
    // 5000 bytes become two pages, 8192. Both pieces come out of the one reserve, so their bus and
    // kernel addresses are the reserve's own bases plus offs.
    ASSERT_EQ(usb_reserve_allocm(&rs, &b, 5000), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(a.block->flags, USB_DMA_RESERVE);
    EXPECT_EQ(b.block->size, 8192u);
    EXPECT_NE(a.offs, b.offs);
    EXPECT_EQ(usb_dmaaddr(&b, 0), rs.paddr + b.offs);
    EXPECT_EQ(KERNADDR(&b, 0), static_cast<char*>(rs.vaddr) + b.offs);
    usb_dma_t c;
    // One byte more than the whole reserve cannot fit even while pages are free.
    EXPECT_EQ(usb_reserve_allocm(&rs, &c, USB_MEM_RESERVE + 1), USBD_NOMEM);
    usb_reserve_freem(&rs, &a);
    usb_reserve_freem(&rs, &b);
    // All of it free again: one allocation of the whole reserve succeeds.
    ASSERT_EQ(usb_reserve_allocm(&rs, &c, USB_MEM_RESERVE), USBD_NORMAL_COMPLETION);
    // This fixture does not redirect the console as usb_tree does, so the test swaps in the
    // capturing one itself and puts the old one back afterwards.
    struct consdev* was = cn_tab;
    cn_tab = &host::capture_cons;
    (void)host::console_take();
    // c holds the whole reserve at this point, so even a single page must fail, and the failure is
    // reported on the console.
    EXPECT_EQ(usb_reserve_allocm(&rs, &a, 4096), USBD_NOMEM);
    EXPECT_EQ(host::console_take(), "ohci0: usb_reserve_allocm: extent_alloc size 4096 failed (error 35)\n");  // EAGAIN: full
    cn_tab = was;
    usb_reserve_freem(&rs, &c);
    // Reserves live as long as their controller; this one goes with the test.
    extent_destroy(rs.extent);
    // The teardown goes from the map back to the memory: the map is unloaded and destroyed before
    // the memory behind it is unmapped and freed.
    bus_dmamap_unload(tag, rs.map);
    bus_dmamap_destroy(tag, rs.map);
    bus_dmamem_unmap(tag, rs.vaddr, rs.size);
    bus_dmamem_free(tag, &rs.seg, 1);
}

// ---- Quirks.

TEST(usb_quirks, FirstMatchingRowByVendorProductAndRelease) {
    // The first two cases differ only in the release: 0x0094 has the quirk and 0x0095 does not, so
    // that row matches one exact release. The last two are devices without a quirk.
    struct {
        uint16_t vendor, product, release;
        uint32_t flags;
    } const cases[] = {
        {0x1608, 0x0001, 0x0094, UQ_SWAP_UNICODE},
        {0x1608, 0x0001, 0x0095, 0},
        {0x04fa, 0x4201, 0x00a2, UQ_BAD_ADC | UQ_AU_NO_XU},  // one row with both
        {0x0463, 0x1234, 0x0777, UQ_HID_IGNORE},            // any product, any release
        {0x05ac, 0x1292, 0x0001, UQ_HID_IGNORE | UQ_BAD_AUDIO},
        {0x0000, 0x0000, 0x0000, 0},
        {0x9999, 0x0001, 0x0001, 0},
    };
    for (const auto& c : cases) {
        usb_device_descriptor_t d {};
        USETW(d.idVendor, c.vendor);
        USETW(d.idProduct, c.product);
        USETW(d.bcdDevice, c.release);
        // The result is dereferenced without a check, so a device that matches no row must still
        // get an entry, one with flags 0.
        EXPECT_EQ(usbd_find_quirk(&d)->uq_flags, c.flags) << std::hex << c.vendor << "/" << c.product;
    }
    EXPECT_EQ(usb_nquirks, 56u);
}

// ---- Names.

TEST(usb_verbose, ModuleInstallsTheTablesAndPutsTheStubsBack) {
    // Starts empty, so the check shows that the lookup before the module is loaded puts no text in
    // it.
    char buf[64] = "";
    get_usb_vendor(buf, sizeof buf, 0x1527);
    EXPECT_STREQ(buf, "") << "no names before the module";
    ASSERT_EQ(usbverbose_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(usb_verbose_loaded, 1);
    struct {
        uint16_t vendor, product;
        const char* vname;
        const char* pname;
    } const cases[] = {
        {0x0403, 0x6001, "Future Technology Devices", "FT232 Serial (UART) IC"},
        {0x1527, 0x0200, "Silicon Portals", "YAP Phone (no firmware)"},
        {0x1527, 0x0201, "Silicon Portals", "YAP Phone"},
        {0xfffe, 0x0001, "", ""},
    };
    // The buffers start empty in each round, so the unknown vendor 0xfffe has to leave both texts
    // empty and cannot pass on names from the case before.
    for (const auto& c : cases) {
        char v[64] = "", p[64] = "";
        get_usb_vendor(v, sizeof v, c.vendor);
        get_usb_product(p, sizeof p, c.vendor, c.product);
        EXPECT_STREQ(v, c.vname);
        EXPECT_STREQ(p, c.pname);
    }
    // Eight bytes hold seven characters and the NUL, so "Silicon Portals" is cut to "Silicon".
    char small[8] = "";
    get_usb_vendor(small, sizeof small, 0x1527);
    EXPECT_STREQ(small, "Silicon");
    EXPECT_EQ(usbverbose_modcmd(MODULE_CMD_STAT, nullptr), 25);
    ASSERT_EQ(usbverbose_modcmd(MODULE_CMD_FINI, nullptr), 0);
    // get_usb_vendor is a function pointer that loading the module redirects; unloading must point
    // it at the stub again.
    EXPECT_EQ(get_usb_vendor, get_usb_vendor_stub);
    EXPECT_EQ(usb_verbose_loaded, 0);
    EXPECT_EQ(strcmp(modinfo_usbverbose.mi_name, "usbverbose"), 0);
}

TEST_F(usb_tree, DeviceTextsUseTheNameModuleWhenStringsAreMissing) {
    usbfake::device_model* r = attach_root(1);
    auto t = plain_device();
    // The handset after its download: no driver claims it.
    t->ddesc = usbfake::device_desc(0x1527, 0x0201, 0x0001, 0xff, 1);
    plug(r, 1, keep(std::move(t)));
    // The module is loaded only around explore(), when the device is described on the console. The
    // text is already captured by the time the names are gone.
    ASSERT_EQ(usbverbose_modcmd(MODULE_CMD_INIT, nullptr), 0);
    explore();
    ASSERT_EQ(usbverbose_modcmd(MODULE_CMD_FINI, nullptr), 0);
    const std::string text = host::console_take();
    // device_desc was called without string indexes, so they are 0 and the device offers no names
    // of its own. Class 0xff prints as 255 and release 0x0001 as 0.01. The address is 2 because
    // the root hub was enumerated first.
    EXPECT_NE(text.find("Silicon Portals YAP Phone, class 255/0, rev 1.10/0.01, addr 2"),
              std::string::npos)
        << text;
}

// ---- Events.

TEST_F(usb_tree, HundredthEventDropsTheOldest) {
    for (int i = 1; i <= 100; i++) {
        // Each event is a separate zeroed allocation handed over to the queue; the test does not
        // free any of them.
        auto* w = static_cast<struct usb_event_wrapper*>(kmem_zalloc(sizeof(struct usb_event_wrapper), KM_SLEEPOK));
        w->ue.u.ue_ctrlr.ue_bus = i;
        usb_add_event(USB_EVENT_CTRLR_ATTACH, &w->ue);
    }
    // The queue holds 99 events at most: adding number 100 pushes out number 1, so draining gives
    // 2 to 100, oldest first.
    EXPECT_EQ(usb_nevents, 99);
    std::vector<usb_event> ev = drain_events();
    ASSERT_EQ(ev.size(), 99u);
    EXPECT_EQ(ev.front().u.ue_ctrlr.ue_bus, 2);
    EXPECT_EQ(ev.back().u.ue_ctrlr.ue_bus, 100);
    EXPECT_EQ(ev.front().ue_type, USB_EVENT_CTRLR_ATTACH);
    EXPECT_EQ(usb_nevents, 0);
}

TEST_F(usb_tree, DriverEventNamesAreNulPaddedNotTerminatedWhenFull) {
    struct usbd_device d {};
    d.ud_cookie = 77;
    struct device dv {};
    strcpy(dv.dv_xname, "abcdefghijklmno");  // 15 characters
    usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, &d, &dv);
    std::vector<usb_event> ev = drain_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].u.ue_driver.ue_cookie.cookie, 77u);
    // Compared as 16 raw bytes, so the NUL after the 15 characters is part of the check.
    EXPECT_EQ(std::string(ev[0].u.ue_driver.ue_devname, 16), std::string("abcdefghijklmno\0", 16));
}

// ---- Task queues.

std::vector<std::string> task_trace;
// arg is the text to record, so task_trace shows the order in which tasks ran.
void trace_task(void* arg) { task_trace.push_back(static_cast<const char*>(arg)); }
// Ends the thread that runs it. Tests queue it behind the tasks they care about, so the queue's
// thread stops once those are done.
void end_thread(void*) { host::thread_exit(); }

TEST_F(usb_tree, TasksRunInQueueOrderAndRequeueAtTheTail) {
    // __wrap_kthread_create recorded these instead of starting them. SetUp does not empty the
    // vector though it calls usb_once_init for each test, so a count of 2 also shows that the
    // threads are requested only once. Index 1 is the driver queue's thread in the tests below.
    ASSERT_EQ(usbtest::wanted_threads.size(), 2u);
    EXPECT_EQ(usbtest::wanted_threads[0].name, "usbtask-hc");
    EXPECT_EQ(usbtest::wanted_threads[1].name, "usbtask-dr");
    task_trace.clear();
    struct usb_task a, b, c, stop;
    usb_init_task(&a, trace_task, (void*)"a", 0);
    usb_init_task(&b, trace_task, (void*)"b", 0);
    usb_init_task(&c, trace_task, (void*)"c", 0);
    usb_init_task(&stop, end_thread, nullptr, 0);
    usb_add_task(nullptr, &a, USB_TASKQ_DRIVER);
    usb_add_task(nullptr, &b, USB_TASKQ_DRIVER);
    usb_add_task(nullptr, &c, USB_TASKQ_DRIVER);
    // The queue goes from a, b, c to b, c. Adding a again puts it at the tail, which gives the
    // order b, c, a expected below.
    usb_rem_task(nullptr, &a);
    EXPECT_EQ(a.queue, USB_NUM_TASKQ_NONE);
    usb_add_task(nullptr, &a, USB_TASKQ_DRIVER);
    // Already on the driver queue: the other queue leaves it there.
    usb_add_task(nullptr, &b, USB_TASKQ_HC);
    EXPECT_EQ(b.queue, USB_TASKQ_DRIVER);
    usb_add_task(nullptr, &stop, USB_TASKQ_DRIVER);
    // The thread starts only now, with the queue complete, so the order of the trace depends on
    // the queue and not on scheduling.
    host::thread_start("usbtask-dr", usbtest::wanted_threads[1].func, usbtest::wanted_threads[1].arg, 50);
    host::run_all();
    EXPECT_EQ(task_trace, (std::vector<std::string>{"b", "c", "a"}));
    // A task is marked as on no queue once it has been taken off to run, so it could be queued
    // again.
    EXPECT_EQ(a.queue, USB_NUM_TASKQ_NONE);
    EXPECT_EQ(stop.queue, USB_NUM_TASKQ_NONE);
    // Nothing left behind on the host-controller queue either.
    usb_rem_task(nullptr, &b);
}

// Records its line only after the test has called release(), which makes the moment the task
// returns visible in the trace.
void held_then_traced(void* arg) {
    held_task::run(arg);
    task_trace.push_back("task returned");
}
struct wait_args {
    struct usb_task* task;
    bool wait;
};
// Plays a driver that removes its task and then frees the task's argument. Nothing is really
// freed; the trace line marks the moment when it would be.
void remove_then_free(void* arg) {
    auto* w = static_cast<wait_args*>(arg);
    if (w->wait)
        usb_rem_task_wait(nullptr, w->task, USB_TASKQ_DRIVER);
    else
        usb_rem_task(nullptr, w->task);
    task_trace.push_back("argument freed");
}

// A task already taken off its queue but still running: removing it must
// not let its argument go until it has returned.
TEST_F(usb_tree, RemovingARunningTaskWaitsForItToReturn) {
    // Both removal calls face the same running task: first the plain one, then the waiting one.
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "usb_rem_task_wait" : "usb_rem_task");
        task_trace.clear();
        held_task h;
        struct usb_task t, stop;
        usb_init_task(&t, held_then_traced, &h, 0);
        usb_init_task(&stop, end_thread, nullptr, 0);
        usb_add_task(nullptr, &t, USB_TASKQ_DRIVER);
        // Started anew in each round, because the stop task ended the previous round's thread.
        host::thread_start("usbtask-dr", usbtest::wanted_threads[1].func, usbtest::wanted_threads[1].arg, 50);
        // Runs until the task blocks inside held_task::run, so the removal below meets a task that
        // is running and no longer queued.
        host::run_ready();
        EXPECT_EQ(t.queue, USB_NUM_TASKQ_NONE);  // off the queue, inside its function
        wait_args w{&t, wait};
        host::thread_start("freer", remove_then_free, &w, 40);
        // Lets the freer go as far as it can before the task is released. usb_rem_task returns at
        // once, so "argument freed" is recorded now; usb_rem_task_wait has to block here instead.
        host::run_ready();
        h.release();
        // Queued only after the release, so the held task finishes before the thread ends.
        usb_add_task(nullptr, &stop, USB_TASKQ_DRIVER);
        host::run_all();
        const std::vector<std::string> order = {"task returned", "argument freed"};
        // With the wait the task returns first. Without it the trace is "argument freed", "task
        // returned".
        if (wait)
            EXPECT_EQ(task_trace, order);
        else
            EXPECT_NE(task_trace, order);  // the fault the wait exists for
    }
}

TEST_F(usb_tree, AsyncStallClearingRunsThroughTheDriverQueue) {
    struct usbd_device* dev = enumerate();
    ASSERT_NE(dev, nullptr);
    struct usbd_interface* iface;
    ASSERT_EQ(usbd_device2interface_handle(dev, 0, &iface), USBD_NORMAL_COMPLETION);
    struct usbd_pipe* p;
    // 0x81 is the bulk IN endpoint of plain_device's only interface.
    ASSERT_EQ(usbd_open_pipe(iface, 0x81, 0, &p), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(usbd_clear_endpoint_stall_async(p), USBD_NORMAL_COMPLETION);
    // So far the clear is only queued; the request goes out when the driver queue's thread runs
    // the task.
    EXPECT_EQ(p->up_async_task.queue, USB_TASKQ_DRIVER);
    struct usb_task stop;
    usb_init_task(&stop, end_thread, nullptr, 0);
    usb_add_task(nullptr, &stop, USB_TASKQ_DRIVER);
    host::thread_start("usbtask-dr", usbtest::wanted_threads[1].func, usbtest::wanted_threads[1].arg, 50);
    host::run_all();
    // The last request the device saw must be the standard CLEAR_FEATURE: type 0x02 for an
    // endpoint, request 1, feature 0 for the halt, and the endpoint address as index.
    const auto& r = hc.requests.back();
    EXPECT_EQ(std::make_tuple(r.type, r.request, r.value, r.index), std::make_tuple(0x02, 1, 0, 0x81));
    // A queued clear is taken off when the pipe closes.
    EXPECT_EQ(usbd_clear_endpoint_stall_async(p), USBD_NORMAL_COMPLETION);
    // The stop task has ended the thread, so this second clear is still queued. The task is a
    // member of the pipe, so leaving it on the queue would leave a pointer into a closed pipe.
    EXPECT_EQ(usbd_close_pipe(p), USBD_NORMAL_COMPLETION);
}

TEST_F(usb_tree, ExploreRequestsSetTheFlagAndPortReattach) {
    struct usbd_device* dev = enumerate();
    ASSERT_NE(dev, nullptr);
    // This only sets flags: one on the bus to ask for an exploration and one on the port the
    // device hangs on. The device stays attached until explore() runs.
    usb_needs_reattach(dev);
    EXPECT_EQ(hc.bus.ub_needsexplore, 1);
    EXPECT_EQ(dev->ud_powersrc->reattach, 1);
    (void)drain_events();
    explore();
    // Reattach: the device goes and comes back without a connection change.
    std::vector<usb_event> ev = drain_events();
    // The events from the first enumeration were drained before exploring, so exactly this detach
    // and attach remain.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].ue_type, USB_EVENT_DEVICE_DETACH);
    EXPECT_EQ(ev[1].ue_type, USB_EVENT_DEVICE_ATTACH);
    // The flag must be used up, or the next exploration would reattach the device again.
    EXPECT_EQ(root()->ud_hub->ports[0].reattach, 0);
}

}  // namespace

namespace {

// ---- Utilities.

TEST_F(usb_tree, DetachWaitsGiveUpAfterAMinuteWithAMessage) {
    struct device dv {};
    strcpy(dv.dv_xname, "ugen0");
    kmutex_t lock;
    kcondvar_t cv;
    mutex_init(&lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&cv, "usbdet");
    // SetUp sets cold to 1, so it is cleared for the two waits and set again afterwards.
    cold = 0;  // the waits really sleep
    mutex_enter(&lock);
    // Called with the lock held, as waiting on the condition variable requires. Nobody signals cv,
    // so the wait can end only by its timeout.
    usb_detach_wait(&dv, &cv, &lock);
    mutex_exit(&lock);
    EXPECT_EQ(host::console_take(), "usb_detach_wait: ugen0 didn't detach\n");
    // The older form has no condition variable or lock and waits on the device itself; it gets no
    // wakeup either.
    usb_detach_waitold(&dv);
    EXPECT_EQ(host::console_take(), "usb_detach_waitold: ugen0 didn't detach\n");
    cold = 1;
    cv_destroy(&cv);
    mutex_destroy(&lock);
}

TEST(usb_match_device, VendorWithTheProductOrAnyProduct) {
    // devno has to stay the first member: the lookup returns a pointer to the usb_devno, and the
    // cast below turns it back into the whole row.
    struct entry {
        struct usb_devno devno;
        int tag;
    } const table[] = {{{0x0403, 0x6001}, 1}, {{0x0403, USB_PRODUCT_ANY}, 2}, {{0x1527, 0x0200}, 3}};
    struct {
        uint16_t vendor, product;
        int tag;  // 0: none
    } const cases[] = {{0x0403, 0x6001, 1}, {0x0403, 0x6010, 2}, {0x1527, 0x0200, 3}, {0x1527, 0x0201, 0}, {0x9999, 0x6001, 0}};
    // Row order decides: 0x0403/0x6001 stops at the exact row 1, while 0x6010 falls through to the
    // any-product row 2. 0x1527/0x0201 finds nothing, as that vendor has no such row.
    for (const auto& c : cases) {
        const struct entry* e =
            reinterpret_cast<const struct entry*>(usb_lookup(table, c.vendor, c.product));
        EXPECT_EQ(e != nullptr ? e->tag : 0, c.tag) << std::hex << c.vendor << "/" << c.product;
    }
}

TEST(usbd_ratecheck, AQuarterSecondApart) {
    // The first call stores the current time here, so the second, made right after it, falls
    // inside the quarter second and is refused.
    struct timeval last = {0, 0};
    EXPECT_TRUE(usbd_ratecheck(&last)) << "a zero time always passes";
    EXPECT_FALSE(usbd_ratecheck(&last));
}

}  // namespace
