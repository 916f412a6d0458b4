// The USB core's host test tree (usb_test_tree.h).

#include "dev/usb/tests/usb_test_tree.h"

#include <stdarg.h>
#include <stdio.h>

#include "lib/libprop/tests/prop_test_support.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/kthread.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace usbtest {

// Builds a small device tree for the USB core's tests and moves device models through it. SetUp
// registers the drivers tusb, tdev and tif, attaches tusb as the parent and prepares the fake host
// controller. attach_root then enumerates a hub model; plug and unplug change only the model's
// port state, which the core notices when explore or notify is called. TearDown takes everything
// down again and checks that transfers and DMA memory were returned. Threads the core asks for are
// recorded for the tests to run themselves.
int tdev_detach_error = 0;
std::function<void()> tdev_on_detach;
std::vector<wanted_thread> wanted_threads;

namespace {

int tusb_match(device_t, struct cfdata*, void*) { return 1; }
void tusb_attach(device_t, device_t, void*) {}
int tusb_detach(device_t, int) { return 0; }
void tusb_childdet(device_t, device_t) {}
// under_tusb names this attribute, which is how the uhub row finds tusb as a possible parent.
const struct cfiattrdata tusb_roothub_iattr = {"usbroothubif", 0, {}};
const struct cfiattrdata* const tusb_attrs[] = {&tusb_roothub_iattr, nullptr};
struct cfdriver tusb_cd = {{}, {}, nullptr, "tusb", DEVCLASS_OTHER, 0, tusb_attrs};
struct cfattach tusb_ca = {"tusb", {}, 0, DEVF_PRIV_ALLOC, tusb_match, tusb_attach, tusb_detach, nullptr, nullptr, tusb_childdet};

// Claims one exact device, 0x1234/0x0001. plain_device is 0x5555, so tdev leaves it alone.
int tdev_match(device_t, struct cfdata*, void* aux) {
    auto* uaa = static_cast<struct usb_attach_arg*>(aux);
    return uaa->vendor == 0x1234 && uaa->product == 0x0001 ? UMATCH_VENDOR_PRODUCT : UMATCH_NONE;
}
void tdev_attach(device_t, device_t, void*) { aprint_normal("\n"); }
// The hook runs before the error is read, so a hook that sets tdev_detach_error decides the result
// of this same call. A nonzero value refuses the detach.
int tdev_detach(device_t, int) {
    if (tdev_on_detach) tdev_on_detach();
    return tdev_detach_error;
}
struct cfdriver tdev_cd = {{}, {}, nullptr, "tdev", DEVCLASS_OTHER, 0, nullptr};
struct cfattach tdev_ca = {"tdev", {}, 0, DEVF_PRIV_ALLOC, tdev_match, tdev_attach, tdev_detach, nullptr, nullptr, nullptr};

// Takes vendor-specific interfaces (class 0xff) only. plain_device's interface is class 0xfe and
// stays unclaimed.
int tif_match(device_t, struct cfdata*, void* aux) {
    auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    return uiaa->class_ == 0xff ? UMATCH_IFACECLASS : UMATCH_NONE;
}
void tif_attach(device_t, device_t, void* aux) {
    auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    aprint_normal("\n");
    // Subclass 2: the next interface is ours too.
    if (uiaa->subclass == 2) {
        // Clearing a slot claims that interface. With three interfaces and ours at index 1,
        // ifaces[2] becomes null; if ours is the last, the bound i + 1 < nifaces leaves nothing to
        // clear.
        for (int i = 0; i + 1 < uiaa->nifaces; i++)
            if (uiaa->ifaces[i] == uiaa->iface) uiaa->ifaces[i + 1] = nullptr;
    }
}
int tif_detach(device_t, int) { return 0; }
struct cfdriver tif_cd = {{}, {}, nullptr, "tif", DEVCLASS_OTHER, 0, nullptr};
struct cfattach tif_ca = {"tif", {}, 0, DEVF_PRIV_ALLOC, tif_match, tif_attach, tif_detach, nullptr, nullptr, nullptr};

const struct cfparent under_tusb = {"usbroothubif", "tusb", DEVUNIT_ANY};
const struct cfparent under_hub_dev = {"usbdevif", "uhub", DEVUNIT_ANY};
const struct cfparent under_hub_if = {"usbifif", "uhub", DEVUNIT_ANY};
// -1 leaves a locator open, so the rows using these arrays are not tied to a particular port or
// interface.
int tdev_locs[] = {-1, -1, -1, -1, -1, -1};
int tif_locs[] = {-1, -1, -1, -1, -1, -1};
// The star state lets one row attach any number of devices. The row of nulls ends the table.
struct cfdata usb_rows[] = {
    {"uhub", "uroothub", 0, CFSTATE_STAR, nullptr, 0, &under_tusb},
    {"tdev", "tdev", 0, CFSTATE_STAR, tdev_locs, 0, &under_hub_dev},
    {"tif", "tif", 0, CFSTATE_STAR, tif_locs, 0, &under_hub_if},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
struct cfdata tusb_row = {"tusb", "tusb", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

}  // namespace

void usb_tree::SetUp() {
    prop_test_init();
    config_init();
    ASSERT_EQ(config_cfdriver_attach(&tusb_cd), 0);
    ASSERT_EQ(config_cfdriver_attach(&tdev_cd), 0);
    ASSERT_EQ(config_cfdriver_attach(&tif_cd), 0);
    ASSERT_EQ(config_cfattach_attach("tusb", &tusb_ca), 0);
    ASSERT_EQ(config_cfattach_attach("tdev", &tdev_ca), 0);
    ASSERT_EQ(config_cfattach_attach("tif", &tif_ca), 0);
    ASSERT_EQ(config_cfdata_attach(usb_rows, 0), 0);
    // The row is static and outlives the test, so its state is reset before it is attached again.
    tusb_row.cf_fstate = CFSTATE_NOTFOUND;
    parent = config_attach_pseudo(&tusb_row);
    ASSERT_NE(parent, nullptr);
    saved_cn_tab = cn_tab;
    cn_tab = &host::capture_cons;
    saved_cold = cold;
    // With cold set the core's waits do not really sleep, so a test can enumerate devices on its
    // own thread. TearDown restores the old value.
    cold = 1;
    tdev_detach_error = 0;
    tdev_on_detach = nullptr;
    usb_once_init();
    usbfake::init(&hc);
    hc.bus.ub_usbctl = parent;
    // dummy acts as the port above the root hub and offers the full power budget.
    dummy.power = USB_MAX_POWER;
    dummy.portno = 0;
    // The event queue and the captured console are global, so leftovers would show up in the
    // test's own expectations.
    drain_events();
    (void)host::console_take();
}

void usb_tree::TearDown() {
    // Set only if the test enumerated a root hub. That tree has to go before its parent is
    // detached.
    if (dummy.device != nullptr) {
        EXPECT_EQ(usb_disconnect_port(&dummy, parent, CFDETACH_FORCE), 0);
    }
    EXPECT_EQ(config_detach(parent, CFDETACH_FORCE), 0);
    EXPECT_EQ(config_cfdata_detach(usb_rows), 0);
    EXPECT_EQ(config_cfattach_detach("tif", &tif_ca), 0);
    EXPECT_EQ(config_cfattach_detach("tdev", &tdev_ca), 0);
    EXPECT_EQ(config_cfattach_detach("tusb", &tusb_ca), 0);
    EXPECT_EQ(config_cfdriver_detach(&tif_cd), 0);
    EXPECT_EQ(config_cfdriver_detach(&tdev_cd), 0);
    EXPECT_EQ(config_cfdriver_detach(&tusb_cd), 0);
    // Everything the core allocated is back.
    EXPECT_TRUE(hc.live_xfers.empty());
    // Checked after the detaches, which release the devices' memory, and before fini ends the
    // controller.
    EXPECT_EQ(hc.allocm_calls, hc.freem_calls);
    drain_events();
    usbfake::fini(&hc);
    cold = saved_cold;
    cn_tab = saved_cn_tab;
}

// models owns the device while the controller routes through the plain pointer. The pointer stays
// valid as models grows, because only the unique_ptr moves.
usbfake::device_model* usb_tree::keep(std::unique_ptr<usbfake::device_model> m) {
    usbfake::device_model* p = m.get();
    models.push_back(std::move(m));
    hc.models.push_back(p);
    return p;
}

usbfake::device_model* usb_tree::attach_root(int nports, bool self_powered) {
    usbfake::device_model* r = keep(usbfake::make_hub(nports, self_powered));
    // No hub port sits above the root hub to reset it, so the model is put at the default address
    // 0 by hand, where enumeration looks for it.
    r->addr = 0;
    EXPECT_EQ(usbd_new_device(parent, &hc.bus, 0, USB_SPEED_FULL, 0, &dummy), USBD_NORMAL_COMPLETION);
    hc.bus.ub_roothub = dummy.device;
    return r;
}

void usb_tree::plug(usbfake::device_model* hub, int port, usbfake::device_model* dev) {
    usbfake::port_model& pm = hub->hub->ports[(size_t)port - 1];
    pm.dev = dev;
    pm.status |= UPS_CURRENT_CONNECT_STATUS;
    pm.change |= UPS_C_CONNECT_STATUS;
    // The device stays silent until a port reset moves it to address 0, even if it had an address
    // from an earlier plug.
    dev->addr = -1;
}

void usb_tree::unplug(usbfake::device_model* hub, int port) {
    usbfake::port_model& pm = hub->hub->ports[(size_t)port - 1];
    // An empty port is accepted: there is no model to silence, but the connection change is still
    // reported.
    if (pm.dev != nullptr) pm.dev->addr = -1;
    pm.dev = nullptr;
    pm.status &= ~(UPS_CURRENT_CONNECT_STATUS | UPS_PORT_ENABLED | UPS_LOW_SPEED);
    pm.change |= UPS_C_CONNECT_STATUS;
}

void usb_tree::notify(struct usbd_device* hub, std::initializer_list<int> ports) {
    struct usbd_interface* iface;
    ASSERT_EQ(usbd_device2interface_handle(hub, 0, &iface), USBD_NORMAL_COMPLETION);
    ASSERT_NE(iface->ui_pipes, nullptr);
    // Bit 0 of the status bitmap stands for the hub itself and bit p for port p, hence the extra
    // 1. Seven ports need (7 + 1 + 7) / 8 = 1 byte and eight need 2; port 9 is bit 1 of byte 1.
    std::vector<uint8_t> map((hub->ud_hub->hubdesc.bNbrPorts + 1 + 7) / 8);
    for (int p : ports) map[(size_t)p / 8] |= (uint8_t)(1 << (p % 8));
    // Ends the hub's waiting status transfer with the bitmap, as if the hub had reported the
    // change itself.
    usbfake::complete_head(&hc, iface->ui_pipes, map, USBD_NORMAL_COMPLETION);
}

void usb_tree::explore() {
    // The request flag is cleared before exploring, so a request made during the exploration is
    // still set afterwards.
    mutex_enter(hc.bus.ub_lock);
    hc.bus.ub_needsexplore = 0;
    mutex_exit(hc.bus.ub_lock);
    root()->ud_hub->explore(root());
}

std::unique_ptr<usbfake::device_model> usb_tree::plain_device() {
    auto m = std::make_unique<usbfake::device_model>();
    // The last three arguments are the string indexes for maker, product and serial number, filled
    // in below as "Acme", "Widget" and "42".
    m->ddesc = usbfake::device_desc(0x5555, 0x0001, 0x0100, 0, 1, 64, 1, 2, 3);
    m->configs.push_back(usbfake::config_desc(
        1, UC_BUS_POWERED, 50,
        {{0, 0, 0xfe, 0, 0, {{0x81, UE_BULK, 64, 0}, {0x02, UE_BULK, 64, 0}, {0x83, UE_INTERRUPT, 8, 10}}}}));
    m->strings[1] = {'A', 'c', 'm', 'e'};
    m->strings[2] = {'W', 'i', 'd', 'g', 'e', 't'};
    m->strings[3] = {'4', '2'};
    return m;
}

struct usbd_device* usb_tree::enumerate(usbfake::device_model* m) {
    usbfake::device_model* r = attach_root(2);
    if (m == nullptr) m = keep(plain_device());
    plug(r, 1, m);
    explore();
    // Null if the model is no longer on port 1 or the core made no device there, so callers check
    // the result.
    return r->hub->ports[0].dev != nullptr ? root()->ud_hub->ports[0].device : nullptr;
}

// Empties the queue, oldest event first, holding the event lock throughout as it calls
// usb_get_next_event.
std::vector<usb_event> usb_tree::drain_events() {
    std::vector<usb_event> v;
    mutex_enter(&usb_event_lock);
    usb_event e;
    while (usb_get_next_event(&e)) v.push_back(e);
    mutex_exit(&usb_event_lock);
    return v;
}

}  // namespace usbtest

// Receives the core's kthread_create calls through the linker's wrap option. No thread starts
// here: the formatted name, function and argument are kept in wanted_threads, and 0 reports
// success.
extern "C" int __wrap_kthread_create(pri_t, int, struct cpu_info*, void (*func)(void*), void* arg, struct lwp** lp,
                                     const char* fmt, ...) {
    char name[32];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    usbtest::wanted_threads.push_back({name, func, arg});
    // Not null, as for a thread that exists; the test runs func when it wants.
    static char token;
    if (lp != nullptr) *lp = reinterpret_cast<struct lwp*>(&token);
    return 0;
}
