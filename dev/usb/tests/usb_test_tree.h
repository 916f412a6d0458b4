// The device tree of the USB core's host tests: a bus device "tusb"
// offering the root-hub attribute, the hub driver's rows under it and
// under every hub, and two test drivers: "tdev", a whole-device driver for
// vendor 0x1234 product 0x0001, and "tif", an interface driver for class
// 0xff interfaces that also claims the next interface when the subclass
// is 2.  The fixture owns a fake controller (usb_fake_hc.h), the root
// hub's dummy port and the cold flag (set, so delays do not sleep).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dev/usb/tests/usb_fake_hc.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"

struct consdev;

namespace usbtest {

extern int tdev_detach_error;  // what tdev's detach answers
extern std::function<void()> tdev_on_detach;  // run inside tdev's detach (a driver that sleeps there)

// The task threads' functions, as the first bus's start-up asked for them
// (kthread_create is wrapped: no thread is made).
struct wanted_thread {
    std::string name;
    void (*func)(void*);
    void* arg;
};
extern std::vector<wanted_thread> wanted_threads;

class usb_tree : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The root hub: a model with nports ports enumerated at port 0.
    usbfake::device_model* attach_root(int nports, bool self_powered = true);
    // Plugs a model into a hub model's port (1-based) with a connection change.
    void plug(usbfake::device_model* hub, int port, usbfake::device_model* dev);
    void unplug(usbfake::device_model* hub, int port);
    // Tells the hub (by its interrupt pipe) that these ports changed and
    // explores from the root, as the event thread would.
    void notify(struct usbd_device* hub, std::initializer_list<int> ports);
    void explore();
    struct usbd_device* root() { return hc.bus.ub_roothub; }
    // Keeps a model alive and routable.
    usbfake::device_model* keep(std::unique_ptr<usbfake::device_model> m);
    // A plain device model: vendor 0x5555 product 0x0001, one configuration
    // with one vendor interface (bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83).
    std::unique_ptr<usbfake::device_model> plain_device();
    // Enumerates a plain (or the given) device on port 1 of a fresh root hub.
    struct usbd_device* enumerate(usbfake::device_model* m = nullptr);
    std::vector<usb_event> drain_events();

    usbfake::fake_hc hc;
    struct usbd_port dummy {};
    device_t parent = nullptr;
    std::vector<std::unique_ptr<usbfake::device_model>> models;
    int saved_cold = 0;
    struct consdev* saved_cn_tab = nullptr;
};

}  // namespace usbtest
