// The OHCI driver's host harness (ohci_model_harness.h).

#include "dev/usb/tests/ohci_model_harness.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include <machine/bus_funcs.h>

#include "lib/libprop/tests/prop_test_support.h"
#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/cons.h"
#include "sys/cpu.h"
#include "sys/device.h"
#include "sys/intr.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "dev/usb/tests/usb_host_dma.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

namespace ohcitest {
namespace {

// The register, delay and uptime hooks get no fixture pointer, so they find the model here. It is
// null outside a started test, and each hook must cope with that.
ohci_model* current_model = nullptr;
// Set while __wrap_delay runs the model, so that a delay reached from inside that run does not run
// the model again.
bool in_delay = false;

// The direction is the controller's: write copies from the model into host memory. An unmapped
// range returns false with nothing copied.
bool model_dma(uint32_t bus, void* buf, size_t n, bool write) {
    void* h = usbhostdma::host_of(bus, n);
    if (h == nullptr) return false;
    if (write)
        memcpy(h, buf, n);
    else
        memcpy(buf, h, n);
    return true;
}

// ---- The register window.

uint32_t regs_r4(void*, bus_space_handle_t, bus_size_t o) {
    // With no model the register reads as all ones, and regs_w4 drops writes.
    return current_model != nullptr ? ohci_model_read(current_model, (uint32_t)o) : 0xffffffffu;
}
void regs_w4(void*, bus_space_handle_t, bus_size_t o, uint32_t v) {
    if (current_model != nullptr) ohci_model_write(current_model, (uint32_t)o, v);
}
void regs_barrier(void*, bus_space_handle_t, bus_size_t, bus_size_t, int) {}

// Only the 4-byte accessors and the barrier are filled in; the other hooks stay zero, so code
// using this tag must keep to 32-bit single accesses.
struct bus_space regs_tag = [] {
    struct bus_space t {};
    t.bs_r_4 = regs_r4;
    t.bs_w_4 = regs_w4;
    t.bs_barrier = regs_barrier;
    return t;
}();

// ---- The device tree: a bus device offering the root-hub attribute
// (it is the controller's device too) and the hub driver's rows.

int tusb_match(device_t, struct cfdata*, void*) { return 1; }
void tusb_attach(device_t, device_t, void*) {}
int tusb_detach(device_t, int) { return 0; }
void tusb_childdet(device_t, device_t) {}
const struct cfiattrdata tusb_roothub_iattr = {"usbroothubif", 0, {}};
const struct cfiattrdata* const tusb_attrs[] = {&tusb_roothub_iattr, nullptr};
struct cfdriver tusb_cd = {{}, {}, nullptr, "tusb", DEVCLASS_OTHER, 0, tusb_attrs};
struct cfattach tusb_ca = {"tusb", {}, 0, DEVF_PRIV_ALLOC, tusb_match, tusb_attach, tusb_detach,
                           nullptr, nullptr, tusb_childdet};
const struct cfparent under_tusb = {"usbroothubif", "tusb", DEVUNIT_ANY};
const struct cfparent under_hub_dev = {"usbdevif", "uhub", DEVUNIT_ANY};
// The first row lets a hub attach to the root-hub attribute of tusb, the second lets a hub attach
// below another hub. The null row ends the table.
struct cfdata usb_rows[] = {
    {"uhub", "uroothub", 0, CFSTATE_STAR, nullptr, 0, &under_tusb},
    {"uhub", "uhub", 0, CFSTATE_STAR, nullptr, 0, &under_hub_dev},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
struct cfdata tusb_row = {"tusb", "tusb", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

void usb_soft(void* arg) {
    auto* bus = static_cast<struct usbd_bus*>(arg);
    mutex_enter(bus->ub_lock);
    bus->ub_methods->soft_intr(bus);
    mutex_exit(bus->ub_lock);
}

// The task threads' functions, as the first bus asked for them; each test
// starts them again on its own threads.
struct wanted_thread {
    std::string name;
    void (*func)(void*);
    void* arg;
};
// Outlives the single test: __wrap_kthread_create adds to it, and SetUp reads it. SetUp restarts
// threads through host::thread_start directly, so the list does not grow with each test.
std::vector<wanted_thread> wanted;

int saved_cold;
struct consdev* saved_cn_tab;

}  // namespace

void ohci_harness::SetUp() {
    prop_test_init();
    config_init();
    ASSERT_EQ(config_cfdriver_attach(&tusb_cd), 0);
    ASSERT_EQ(config_cfattach_attach("tusb", &tusb_ca), 0);
    ASSERT_EQ(config_cfdata_attach(usb_rows, 0), 0);
    // The row is static and shared by all tests, so its state is put back before each attach.
    tusb_row.cf_fstate = CFSTATE_NOTFOUND;
    dev = config_attach_pseudo(&tusb_row);
    ASSERT_NE(dev, nullptr);
    saved_cn_tab = cn_tab;
    cn_tab = &host::capture_cons;
    saved_cold = cold;
    cold = 1;
    host::softints_enable(false);
    // The first bus makes the task threads; later tests run them anew.
    const bool made = !wanted.empty();
    // Whether threads were already recorded is sampled before this call, because in the first test
    // the call itself can record and start them; testing afterwards would start those a second
    // time.
    usb_once_init();
    if (made) {
        for (const wanted_thread& w : wanted) {
            // The last test's thread went with its waits: the queue's
            // condition variable starts empty again (usb_task.cpp's queue
            // record: head, tail pointer, lock, condition variable).
            struct taskq_head {
                // The recorded argument is cast to this struct, so its fields must match the real
                // queue record in order and type; otherwise cv_init would write over something
                // else.
                struct usb_task* head;
                struct usb_task** tailp;
                kmutex_t lock;
                kcondvar_t cv;
            };
            cv_init(&static_cast<taskq_head*>(w.arg)->cv, "usbtsk");
            host::thread_start(w.name.c_str(), w.func, w.arg, PRI_KERNEL);
        }
    }
    (void)host::console_take();
}

// True means only that the model exists; the caller must still check *status. When ohci_init
// fails, there is no soft interrupt, bus lock or running pump, so attach_root and explore must not
// be used.
bool ohci_harness::start(const std::string& hc, const std::vector<std::string>& devices, usbd_status* status) {
    std::string err;
    model = ohci_model_create(hc, devices, model_dma, err);
    EXPECT_NE(model, nullptr) << err;
    if (model == nullptr) return false;
    // Must be set before ohci_init, whose register accesses and delays reach the model through
    // this pointer.
    current_model = model;
    sc.sc_dev = dev;
    sc.iot = &regs_tag;
    sc.ioh = 0;
    sc.sc_size = OHCI_REG_SIZE;
    sc.sc_bus.ub_dmatag = usbhostdma::tag();
    sc.sc_id_vendor = 0x10b9;
    strlcpy(sc.sc_vendor, "Acme", sizeof sc.sc_vendor);
    *status = ohci_init(&sc);
    // Set even when ohci_init failed, so TearDown calls ohci_detach in both cases.
    inited = true;
    if (*status != USBD_NORMAL_COMPLETION) return true;
    // What the usb bus attachment would set up.
    sc.sc_bus.ub_soft = softint_establish(SOFTINT_NET | SOFTINT_MPSAFE, usb_soft, &sc.sc_bus);
    sc.sc_bus.ub_methods->get_lock(&sc.sc_bus, &sc.sc_bus.ub_lock);
    sc.sc_bus.ub_usbctl = dev;
    cv_init(&sc.sc_bus.ub_needsexplore_cv, "usbevt");
    callout_init(&pump, CALLOUT_MPSAFE);
    callout_reset(
        &pump, 1,
        [](void* arg) {
            auto* h = static_cast<ohci_harness*>(arg);
            // One tick's worth of virtual time: with hz at 100 this is 10000 microseconds.
            ohci_model_run_us(h->model, 1000000u / (unsigned)hz);
            // Repeats while the line stays raised, but at most 8 times, so an interrupt the driver
            // never clears cannot hang the test.
            for (int i = 0; i < 8 && ohci_model_irq(h->model); i++) (void)ohci_intr(&h->sc);
            host::softints_run();
            callout_schedule(&h->pump, 1);
        },
        this);
    pumping = true;
    return true;
}

// The dummy port plays the upstream port of the root hub. usbd_new_device leaves the new device in
// dummy.device, which becomes ub_roothub and later tells TearDown that there is something to
// disconnect.
bool ohci_harness::attach_root(bool explore_too) {
    dummy.power = USB_MAX_POWER;
    dummy.portno = 0;
    usbd_status err = usbd_new_device(dev, &sc.sc_bus, 0, USB_SPEED_FULL, 0, &dummy);
    EXPECT_EQ(err, USBD_NORMAL_COMPLETION);
    if (err != USBD_NORMAL_COMPLETION) return false;
    sc.sc_bus.ub_roothub = dummy.device;
    if (explore_too) explore();
    return true;
}

void ohci_harness::explore() {
    mutex_enter(sc.sc_bus.ub_lock);
    // Cleared before exploring, so a request raised during the exploration stays set. The lock is
    // released before the hub's explore method is called.
    sc.sc_bus.ub_needsexplore = 0;
    mutex_exit(sc.sc_bus.ub_lock);
    struct usbd_device* rh = sc.sc_bus.ub_roothub;
    rh->ud_hub->explore(rh);
}

void ohci_harness::run_ms(unsigned ms) {
    // Rounds up to whole ticks: with hz at 100, 15 ms gives (1500 + 999) / 1000 = 2 ticks. Zero ms
    // gives 0 here, and the next line raises it to 1.
    const int ticks = (int)((ms * (unsigned)hz + 999) / 1000);
    host::clock_advance(ticks > 0 ? ticks : 1);
    host::run_ready();
}

std::string ohci_harness::console() { return host::console_take(); }

void* ohci_harness::host_ptr(uint32_t bus, size_t n) { return usbhostdma::host_of(bus, n); }

// The devices are disconnected while the pump is still active, so the model and its interrupts can
// go on if the disconnect has to wait. Then the pump stops, the driver detaches, and only after
// that does the model go, since the detach may still touch registers.
void ohci_harness::TearDown() {
    if (dummy.device != nullptr) {
        EXPECT_EQ(usb_disconnect_port(&dummy, dev, CFDETACH_FORCE), 0);
    }
    if (pumping) {
        callout_halt(&pump, nullptr);
        callout_destroy(&pump);
        pumping = false;
    }
    if (inited) {
        sc.sc_child = nullptr;
        EXPECT_EQ(ohci_detach(&sc, 0), 0);
        // Null when ohci_init failed, because start returns before establishing it.
        if (sc.sc_bus.ub_soft != nullptr) softint_disestablish(sc.sc_bus.ub_soft);
        inited = false;
    }
    // Cleared before the model is destroyed, so no hook can reach freed memory.
    current_model = nullptr;
    if (model != nullptr) ohci_model_destroy(model);
    model = nullptr;
    EXPECT_EQ(config_detach(dev, CFDETACH_FORCE), 0);
    EXPECT_EQ(config_cfdata_detach(usb_rows), 0);
    EXPECT_EQ(config_cfattach_detach("tusb", &tusb_ca), 0);
    EXPECT_EQ(config_cfdriver_detach(&tusb_cd), 0);
    cold = saved_cold;
    cn_tab = saved_cn_tab;
}

}  // namespace ohcitest

// The model runs on during the driver's busy-waits; its interrupt waits
// for the next tick, as at a raised level.
extern "C" void __real_delay(unsigned us);
// Calls to delay land here through the linker's symbol wrapping. The model advances by the same
// number of microseconds, but ohci_intr is not called; the pump does that.
extern "C" void __wrap_delay(unsigned us) {
    __real_delay(us);
    if (ohcitest::current_model != nullptr && !ohcitest::in_delay) {
        ohcitest::in_delay = true;
        ohci_model_run_us(ohcitest::current_model, us);
        ohcitest::in_delay = false;
    }
}

// Uptime is the model's virtual time (rate checks see the frames pass).
extern "C" void __real_getmicrouptime(struct timeval* tv);
extern "C" void __wrap_getmicrouptime(struct timeval* tv) {
    if (ohcitest::current_model == nullptr) {
        __real_getmicrouptime(tv);
        return;
    }
    // For example, 2500000 microseconds become tv_sec 2 and tv_usec 500000.
    const uint64_t us = ohci_model_now_us(ohcitest::current_model);
    tv->tv_sec = (time_t)(us / 1000000);
    tv->tv_usec = (suseconds_t)(us % 1000000);
}

// Priority, flags and CPU are ignored: each thread is a host thread at PRI_KERNEL. Names are cut
// to 31 characters.
extern "C" int __wrap_kthread_create(pri_t, int, struct cpu_info*, void (*func)(void*), void* arg, struct lwp** lp,
                                     const char* fmt, ...) {
    char name[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    // SetUp later treats the recorded arg as a task queue record, so threads created through here
    // must take such a queue as their argument.
    ohcitest::wanted.push_back({name, func, arg});
    struct lwp* l = host::thread_start(name, func, arg, PRI_KERNEL);
    if (lp != nullptr) *lp = l;
    return 0;
}
