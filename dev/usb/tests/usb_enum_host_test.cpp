// Enumeration, configuration, driver matching and the hub driver, on the
// fake controller with scripted hubs and devices.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dev/usb/tests/usb_test_tree.h"
#include "tests/host/host_kernel.h"

namespace {

using usbtest::usb_tree;

// Runs enumeration and the hub driver against scripted device models and compares three views of
// the result: the device tree, the console text and the event queue. A test usually attaches a
// root hub, plugs models into its ports and calls explore, which makes the hub driver look at
// them; a later change on a port is reported with notify before the next explore. The requests
// seen by the fake controller stay in hc.requests, so tests can also check what went over the bus.
// Text and events pile up until they are taken, so tests drain them before the step they want to
// judge.
class usb_enum : public usb_tree {
protected:
    bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
    // Counts the recorded requests whose type, request and value all match. The index, which holds
    // the port for hub requests, is not compared, so one request to each of two ports counts as 2.
    int count(int type, int request, int value) {
        int n = 0;
        for (const auto& r : hc.requests) n += r.type == type && r.request == request && r.value == value;
        return n;
    }
};

TEST_F(usb_enum, RootHubAndADeviceAttachWithTheirTexts) {
    usbfake::device_model* r = attach_root(2);
    EXPECT_EQ(host::console_take(), "uhub0 at tusb0: vendor 0x1111 product 0x2222, class 9/0, rev 1.10/1.00, addr 1\n");
    ASSERT_NE(root(), nullptr);
    EXPECT_EQ(root()->ud_addr, 1);
    EXPECT_EQ(r->addr, 1);
    ASSERT_NE(root()->ud_hub, nullptr);
    // The hub descriptor has been read and the ports set up by the time the root hub is attached.
    EXPECT_EQ(root()->ud_hub->hubdesc.bNbrPorts, 2);
    // Both ports powered.
    EXPECT_EQ(count(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_POWER), 2);

    usbfake::device_model* d = keep(plain_device());
    plug(r, 2, d);
    explore();
    const std::string text = host::console_take();
    EXPECT_TRUE(has(text, "Acme Widget, class 0/0, rev 1.10/1.00, addr 2, uhub0 port 2 not configured\n")) << text;
    // Ports are numbered from 1 on the bus and in messages but from 0 in the array, so port 2 is
    // ports[1].
    struct usbd_device* dev = root()->ud_hub->ports[1].device;
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->ud_addr, 2);
    // The text says "not configured" because no driver took the device; configuration 1 was still
    // selected while looking for one and stays selected.
    EXPECT_EQ(dev->ud_config, 1);
    EXPECT_EQ(d->config, 1);
    EXPECT_EQ(dev->ud_depth, 1);
    EXPECT_EQ(dev->ud_power, 100);

    // Events: the root hub's device attach, uhub0's driver attach, the device.
    std::vector<usb_event> ev = drain_events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].ue_type, USB_EVENT_DEVICE_ATTACH);
    EXPECT_EQ(ev[1].ue_type, USB_EVENT_DRIVER_ATTACH);
    EXPECT_STREQ(ev[1].u.ue_driver.ue_devname, "uhub0");
    EXPECT_EQ(ev[2].ue_type, USB_EVENT_DEVICE_ATTACH);
    EXPECT_STREQ(ev[2].u.ue_device.udi_vendor, "Acme");
    EXPECT_STREQ(ev[2].u.ue_device.udi_product, "Widget");
    EXPECT_STREQ(ev[2].u.ue_device.udi_serial, "42");
    EXPECT_STREQ(ev[2].u.ue_device.udi_release, "1.00");
    EXPECT_EQ(ev[2].u.ue_device.udi_addr, 2);
    EXPECT_EQ(ev[2].u.ue_device.udi_vendorNo, 0x5555);

    // Unplugging changes the model alone; notify tells the hub driver which port to look at and
    // explore does the work.
    unplug(r, 2);
    notify(root(), {2});
    explore();
    EXPECT_EQ(root()->ud_hub->ports[1].device, nullptr);
    ev = drain_events();
    // No driver was attached to the device, so its removal gives a device event without a driver
    // event.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].ue_type, USB_EVENT_DEVICE_DETACH);
    EXPECT_EQ(hc.bus.ub_devices[2], nullptr);
}

TEST_F(usb_enum, DeviceInformationOfAHubShowsItsPorts) {
    usbfake::device_model* r = attach_root(3);
    usbfake::device_model* d = keep(plain_device());
    plug(r, 1, d);
    r->hub->ports[2].status = UPS_PORT_POWER;  // port 3 powered, empty
    explore();
    struct usb_device_info di;
    // Filled with a pattern so that a field the call leaves unwritten shows up, such as the empty
    // second device name.
    memset(&di, 0x5a, sizeof di);
    usbd_fill_deviceinfo(root(), &di, 0);
    EXPECT_EQ(di.udi_nports, 3);
    // An entry holds the address of the attached device if there is one, and otherwise a code for
    // the state of the port.
    EXPECT_EQ(di.udi_ports[0], 2);  // the device's address
    EXPECT_EQ(di.udi_ports[1], USB_PORT_POWERED);
    EXPECT_EQ(di.udi_ports[2], USB_PORT_POWERED);
    EXPECT_STREQ(di.udi_devnames[0], "uhub0");
    EXPECT_STREQ(di.udi_devnames[1], "");
    EXPECT_STREQ(di.udi_vendor, "vendor 0x1111");
    EXPECT_EQ(di.udi_power, 0);  // self-powered
    struct usb_device_info_old old;
    // The old structure is filled separately and has to agree with the current one on address,
    // power and names.
    usbd_fill_deviceinfo_old(root()->ud_hub->ports[0].device, &old, 1);
    EXPECT_STREQ(old.udi_product, "Widget");
    EXPECT_EQ(old.udi_addr, 2);
    EXPECT_EQ(old.udi_power, 100);
}

TEST_F(usb_enum, ConfigurationIndexBoundsAndUnconfiguring) {
    struct usbd_device* dev = enumerate();
    ASSERT_NE(dev, nullptr);
    (void)host::console_take();
    // The device has one configuration, so index 0 is the only valid one besides the special -1.
    EXPECT_EQ(usbd_set_config_index(dev, 1, 1), USBD_INVAL);  // index = bNumConfigurations
    EXPECT_EQ(host::console_take(), "usbd_set_config_index: illegal index\n");
    EXPECT_EQ(dev->ud_config, 1) << "an illegal index changes nothing";
    // Index -1 stands for no configuration: it sends SET_CONFIGURATION (request 9) with value 0
    // and drops the stored descriptor, so interface calls fail with USBD_NOT_CONFIGURED
    // afterwards.
    EXPECT_EQ(usbd_set_config_index(dev, -1, 1), USBD_NORMAL_COMPLETION);
    const auto& r = hc.requests.back();
    EXPECT_EQ(std::make_tuple(r.type, r.request, r.value), std::make_tuple(0x00, 9, 0));
    EXPECT_EQ(dev->ud_config, 0);
    EXPECT_EQ(dev->ud_cdesc, nullptr);
    uint8_t n;
    EXPECT_EQ(usbd_interface_count(dev, &n), USBD_NOT_CONFIGURED);
    // This call takes the configuration's own number and not its index: number 1 is found at index
    // 0, number 7 is in no descriptor.
    EXPECT_EQ(usbd_set_config_no(dev, 1, 0), USBD_NORMAL_COMPLETION);
    EXPECT_EQ(dev->ud_config, 1);
    EXPECT_EQ(usbd_set_config_no(dev, 7, 0), USBD_INVAL);
}

// A hub that lives on bus power can pass 100 mA to each port, so a device asking for more must not
// be configured there.
TEST_F(usb_enum, PowerBudgetOfABusPoweredHub) {
    usbfake::device_model* r = attach_root(1);
    usbfake::device_model* hub = keep(usbfake::make_hub(2, false));
    plug(r, 1, hub);
    explore();
    struct usbd_device* hubdev = root()->ud_hub->ports[0].device;
    ASSERT_NE(hubdev, nullptr);
    ASSERT_NE(hubdev->ud_hub, nullptr);
    EXPECT_EQ(hubdev->ud_hub->ports[0].power, 100);

    auto hungry = plain_device();
    // Byte 8 of a configuration descriptor is bMaxPower in units of 2 mA, so 250 asks for five
    // times what the port has.
    hungry->configs[0][8] = 250;  // 500 mA
    usbfake::device_model* d = keep(std::move(hungry));
    plug(hub, 1, d);
    (void)host::console_take();
    (void)drain_events();
    // The device hangs from the second hub, so that hub and not the root has to report the change.
    // The root hub has address 1 and this hub 2, which makes the new device 3.
    notify(hubdev, {1});
    explore();
    const std::string text = host::console_take();
    EXPECT_TRUE(has(text, "tusb0: device addr 3 (config 1) exceeds power budget, 500 mA > 100 mA\n")) << text;
    EXPECT_TRUE(has(text, "uhub1: port 1, set config at addr 3 failed\n")) << text;
    EXPECT_TRUE(has(text, "uhub1: device problem, disabling port 1\n")) << text;
    EXPECT_EQ(hubdev->ud_hub->ports[0].device, nullptr);
    EXPECT_EQ(hc.bus.ub_devices[3], nullptr);
    // Announced, then gone: the event reader is not left holding it.
    auto ev = drain_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].ue_type, USB_EVENT_DEVICE_ATTACH);
    EXPECT_EQ(ev[1].ue_type, USB_EVENT_DEVICE_DETACH);
    EXPECT_EQ(ev[1].u.ue_device.udi_addr, 3);
    // The cookie ties the two events to the same device, so a reader can pair them even if the
    // address is used again.
    EXPECT_EQ(ev[1].u.ue_device.udi_cookie.cookie, ev[0].u.ue_device.udi_cookie.cookie);
}

// The last argument of usbd_set_config_index decides whether the refusal is printed; the status is
// returned either way.
TEST_F(usb_enum, PowerBudgetMessageOnlyWhenAsked) {
    struct usbd_device* dev = enumerate();
    ASSERT_NE(dev, nullptr);
    // Lowers the budget of the supplying port below the 500 mA set below, without needing a
    // bus-powered hub.
    dev->ud_powersrc->power = 100;
    usbfake::device_model* m = hc.models.back() == hc.models[0] ? hc.models[0] : hc.models[1];
    // Ends with the last model that is not a hub, which is the device made by enumerate.
    for (auto* mm : hc.models)
        if (!mm->hub) m = mm;
    m->configs[0][8] = 250;
    (void)host::console_take();
    EXPECT_EQ(usbd_set_config_index(dev, 0, 0), USBD_NO_POWER);
    EXPECT_EQ(host::console_take(), "");
    // The former configuration is gone by the time the power is checked, so a refusal leaves the
    // device unconfigured and not in its old state.
    EXPECT_EQ(dev->ud_config, 0);
}

TEST_F(usb_enum, WholeDeviceDriverTakesItBeforeInterfaces) {
    usbfake::device_model* r = attach_root(1);
    auto t = plain_device();
    // The vendor number 0x1234 is what the test's tdev driver matches; plain_device alone is left
    // without a driver.
    t->ddesc = usbfake::device_desc(0x1234, 0x0001, 0x0200, 0xff, 1, 64, 0, 0, 0);
    usbfake::device_model* d = keep(std::move(t));
    plug(r, 1, d);
    explore();
    EXPECT_TRUE(has(host::console_take(), "tdev0 at uhub0 port 1\n"));
    struct usbd_device* dev = root()->ud_hub->ports[0].device;
    ASSERT_NE(dev, nullptr);
    // A whole-device driver occupies one slot and counts as one claim, which keeps the interfaces
    // from being offered to others.
    EXPECT_EQ(dev->ud_subdevlen, 1);
    EXPECT_EQ(dev->ud_nifaces_claimed, 1);
    EXPECT_EQ(dev->ud_config, 0) << "a whole-device driver configures for itself";
}

TEST_F(usb_enum, InterfaceDriverClaimingTwoInterfacesLeavesNoneForAnother) {
    usbfake::device_model* r = attach_root(1);
    auto t = plain_device();
    // Two vendor-specific interfaces, numbered 0 and 1, in one configuration; the driver that
    // attaches to the first claims the second as well.
    t->configs[0] = usbfake::config_desc(1, UC_BUS_POWERED, 50, {{0, 0, 0xff, 2, 0, {}}, {1, 0, 0xff, 0, 0, {}}});
    usbfake::device_model* d = keep(std::move(t));
    plug(r, 1, d);
    explore();
    const std::string text = host::console_take();
    EXPECT_TRUE(has(text, "tif0 at uhub0 port 1 configuration 1 interface 0\n")) << text;
    EXPECT_FALSE(has(text, "tif1")) << text;
    struct usbd_device* dev = root()->ud_hub->ports[0].device;
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->ud_nifaces_claimed, 2);
    ASSERT_EQ(dev->ud_subdevlen, 2);
    // Both slots point at the same driver instance. Code that walks the slots must not take them
    // for two devices.
    EXPECT_EQ(dev->ud_subdevs[0], dev->ud_subdevs[1]);
    // A rescan with any interface offers nothing new.
    EXPECT_EQ(usbd_reattach_device(root()->ud_hub->ports[0].parent->ud_subdevs[0], dev, 1, nullptr),
              USBD_NORMAL_COMPLETION);
    // Both interfaces are still claimed, so the rescan has nothing to offer.
    EXPECT_FALSE(has(host::console_take(), "tif1"));
    // Unplugged: the one driver goes once, its slots with it.
    unplug(r, 1);
    notify(root(), {1});
    explore();
    // Exact text: although two slots name the driver, it is detached and reported once.
    EXPECT_EQ(host::console_take(), "tif0: detached\ntif0: at uhub0 port 1 (addr 2) disconnected\n");
}

TEST_F(usb_enum, RefusedDetachLeavesTheDeviceAttached) {
    usbfake::device_model* r = attach_root(1);
    auto t = plain_device();
    t->ddesc = usbfake::device_desc(0x1234, 0x0001, 0x0200, 0xff, 1);
    plug(r, 1, keep(std::move(t)));
    explore();
    // The hook makes the driver refuse. Without the force flag the disconnect has to pass EBUSY up
    // and leave the port's device and the driver's slot as they were.
    usbtest::tdev_detach_error = EBUSY;
    struct usbd_port* up = &root()->ud_hub->ports[0];
    EXPECT_EQ(usb_disconnect_port(up, root()->ud_subdevs[0], 0), EBUSY);
    EXPECT_NE(up->device, nullptr);
    EXPECT_NE(up->device->ud_subdevs[0], nullptr);
    // The hook is shared by the tests, so it is reset before the tree is taken down, where the
    // driver must be able to go.
    usbtest::tdev_detach_error = 0;
}

// A driver's detach may sleep (waiting for its threads) while the cable
// goes back in: the connection seen after the disconnect is enumerated,
// not wiped with the change of the one that ended.
TEST_F(usb_enum, DeviceReturningDuringItsDriversDetachIsEnumerated) {
    usbfake::device_model* r = attach_root(1);
    auto t = plain_device();
    t->ddesc = usbfake::device_desc(0x1234, 0x0001, 0x0200, 0xff, 1);
    usbfake::device_model* first = keep(std::move(t));
    plug(r, 1, first);
    explore();
    EXPECT_TRUE(has(host::console_take(), "tdev0 at uhub0 port 1\n"));
    usbfake::device_model* second = keep(plain_device());
    // Runs inside the driver's detach, so the new connection appears after the hub driver has
    // begun to handle the old one's end.
    usbtest::tdev_on_detach = [&] { plug(r, 1, second); };
    unplug(r, 1);
    notify(root(), {1});
    explore();
    // The lambda refers to this test's local variables and must not stay set for a later detach.
    usbtest::tdev_on_detach = nullptr;
    const std::string text = host::console_take();
    EXPECT_TRUE(has(text, "tdev0: at uhub0 port 1 (addr 2) disconnected\n")) << text;
    struct usbd_device* dev = root()->ud_hub->ports[0].device;
    ASSERT_NE(dev, nullptr) << text;
    // The vendor tells the two apart: 0x5555 is the returning plain device, 0x1234 was the one
    // that left.
    EXPECT_EQ(UGETW(dev->ud_ddesc.idVendor), 0x5555);
    EXPECT_TRUE(has(text, "addr 2, uhub0 port 1 not configured\n")) << text;
}

TEST_F(usb_enum, HubWithEightPortsReadsTheLongerDescriptor) {
    attach_root(8);
    std::vector<int> lengths;
    for (const auto& r : hc.requests)
        if (r.type == UT_READ_CLASS_DEVICE && r.request == UR_GET_DESCRIPTOR) lengths.push_back(r.length);
    // Nine bytes hold the descriptor of a hub with up to seven ports. The removable map reserves
    // bit 0, so eight ports need nine bits, a second map byte and ten bytes in total; the driver
    // learns the port count from the first read and then reads again.
    EXPECT_EQ(lengths, (std::vector<int>{9, 10}));
    EXPECT_EQ(root()->ud_hub->hubdesc.bNbrPorts, 8);
}

TEST_F(usb_enum, HubCountsItsPortsInWords) {
    struct {
        int ports;
        // A map of the ports whose device is fixed: bit n stands for port n and a set bit means
        // not removable. 0x06 sets bits 1 and 2, so two of four ports are removable; 0x00 leaves
        // the single port removable.
        uint8_t removable;
        const char* line;
    } const cases[] = {
        {1, 0x00, "uhub0: 1 port with 1 removable, self powered\n"},
        {4, 0x06, "uhub0: 4 ports with 2 removable, self powered\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ports);
        models.clear();
        // Cleared together with models, so the controller keeps no pointer to the device of the
        // round before.
        hc.models.clear();
        // The first round has no device on the dummy port yet; later rounds must remove the last
        // root hub before a new one takes its place.
        if (dummy.device != nullptr) usb_disconnect_port(&dummy, parent, CFDETACH_FORCE);
        auto m = usbfake::make_hub(c.ports, true);
        m->hub->hubdesc = usbfake::hub_desc(c.ports, c.removable);
        usbfake::device_model* r = keep(std::move(m));
        r->addr = 0;
        // The line with the port count belongs to a verbose boot, so the flag is set for this one
        // enumeration and cleared after it.
        boothowto |= AB_VERBOSE;
        (void)host::console_take();
        EXPECT_EQ(usbd_new_device(parent, &hc.bus, 0, USB_SPEED_FULL, 0, &dummy), USBD_NORMAL_COMPLETION);
        boothowto &= ~AB_VERBOSE;
        // The enumeration is called directly here, so the test records the root hub in the bus
        // itself.
        hc.bus.ub_roothub = dummy.device;
        EXPECT_TRUE(has(host::console_take(), c.line));
    }
}

TEST_F(usb_enum, EnumerationRetriesAndResetsThenGivesUp) {
    struct {
        // Number of device descriptor reads that fail before the device answers.
        int failures;
        bool attached;
        int resets;  // of port 1: the exploring one, after the 4th and 8th failures, the settling one
        // Reads of the descriptor in all. With 5 failures the sixth read succeeds, and the resets
        // are the exploring one, the one after the fourth failure and the settling one: 3. With 10
        // failures the tenth read is the last, and the second and third resets follow the fourth
        // and eighth failures, with no settling one.
        int reads;
    } const cases[] = {
        {0, true, 2, 1},
        {5, true, 3, 6},
        {10, false, 3, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        hc.requests.clear();
        models.clear();
        hc.models.clear();
        if (dummy.device != nullptr) usb_disconnect_port(&dummy, parent, CFDETACH_FORCE);
        usbfake::device_model* r = attach_root(1);
        auto t = plain_device();
        t->fail_ddesc = c.failures;
        usbfake::device_model* d = keep(std::move(t));
        plug(r, 1, d);
        // Cleared again after the root hub is attached, so that its own descriptor reads and port
        // requests are not counted.
        hc.requests.clear();
        (void)host::console_take();
        explore();
        const std::string text = host::console_take();
        EXPECT_EQ(root()->ud_hub->ports[0].device != nullptr, c.attached);
        EXPECT_EQ(count(UT_WRITE_CLASS_OTHER, UR_SET_FEATURE, UHF_PORT_RESET), c.resets);
        int reads = 0;
        // The first look at a device asks for 64 bytes of its device descriptor, value 0x0100; the
        // length keeps reads made later in the enumeration out of the count.
        for (const auto& q : hc.requests) reads += q.type == UT_READ_DEVICE && q.value == 0x0100 && q.length == 64;
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(has(text, "uhub0: device problem, disabling port 1\n"), !c.attached) << text;
        // Giving up has to switch the port off as well, seen both as a request and in the state of
        // the model.
        if (!c.attached) {
            EXPECT_EQ(count(UT_WRITE_CLASS_OTHER, UR_CLEAR_FEATURE, UHF_PORT_ENABLE), 1);
            EXPECT_EQ(r->hub->ports[0].status & UPS_PORT_ENABLED, 0);
        }
    }
}

// A device that cannot be given an address must leave no trace: neither the port nor a slot of the
// address table may point at it. Slot 1 is skipped because the root hub holds it.
TEST_F(usb_enum, SetAddressFailureLeavesThePortEmpty) {
    usbfake::device_model* r = attach_root(1);
    auto t = plain_device();
    t->setaddr_fails = true;
    plug(r, 1, keep(std::move(t)));
    explore();
    EXPECT_EQ(root()->ud_hub->ports[0].device, nullptr);
    for (int a = 2; a < USB_MAX_DEVICES; a++) EXPECT_EQ(hc.bus.ub_devices[a], nullptr);
}

TEST_F(usb_enum, PortErrorsRestartFiveTimesThenGiveUp) {
    usbfake::device_model* r = attach_root(1);
    auto t = plain_device();
    t->setaddr_fails = true;  // never enumerates, so the restarts add up
    plug(r, 1, keep(std::move(t)));
    explore();
    (void)host::console_take();
    std::vector<std::string> rounds;
    for (int i = 0; i < 6; i++) {
        // A change of the enable bit with the port now disabled is how a hub reports a port error;
        // the connection itself did not change.
        r->hub->ports[0].change |= UPS_C_PORT_ENABLED;
        r->hub->ports[0].status &= ~UPS_PORT_ENABLED;
        notify(root(), {1});
        explore();
        rounds.push_back(host::console_take());
    }
    const std::string restart = "uhub0: port error, restarting port 1\n";
    const std::string problem = "uhub0: device problem, disabling port 1\n";
    // Rounds 0 to 4 are the five restarts, each ending in a failed enumeration. The first is
    // silent, so the restart line appears from round 1 on.
    EXPECT_EQ(rounds[0], problem) << "the first error restarts silently";
    for (int i = 1; i < 5; i++) EXPECT_EQ(rounds[(size_t)i], restart + problem) << "round " << i;
    // The sixth error still prints the restart line but then gives up, so no enumeration follows
    // and the problem line is missing.
    EXPECT_EQ(rounds[5], restart + "uhub0: port error, giving up port 1\n");
}

TEST_F(usb_enum, PortErrorWithADeviceReconnectsIt) {
    usbfake::device_model* r = attach_root(1);
    usbfake::device_model* d = keep(plain_device());
    plug(r, 1, d);
    explore();
    // Scripts one error for port 1; this table is indexed by port number, unlike ports[].
    r->hub->port_errors[1] = 1;
    (void)drain_events();
    notify(root(), {1});
    explore();
    std::vector<usb_event> ev = drain_events();
    // The device never left the port, but a port error is handled as a disconnect and a new
    // connection, so readers see it go and come back.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].ue_type, USB_EVENT_DEVICE_DETACH);
    EXPECT_EQ(ev[1].ue_type, USB_EVENT_DEVICE_ATTACH);
    ASSERT_NE(root()->ud_hub->ports[0].device, nullptr);
    EXPECT_EQ(root()->ud_hub->ports[0].restartcnt, 0) << "a good enumeration starts the count again";
}

TEST_F(usb_enum, HubsNestFiveDeepAndTheSixthIsIgnored) {
    usbfake::device_model* r = attach_root(1);
    usbfake::device_model* up = r;
    // Builds a chain with each hub in port 1 of the one before. The root is at depth 0, so these
    // get depths 1 to 6, and one explore call works its way down the whole chain.
    for (int i = 0; i < 6; i++) {
        usbfake::device_model* h = keep(usbfake::make_hub(1, true));
        plug(up, 1, h);
        up = h;
    }
    explore();
    const std::string text = host::console_take();
    EXPECT_TRUE(has(text, "uhub5 at uhub4 port 1")) << text;
    EXPECT_TRUE(has(text, "uhub6: hub depth (5) exceeded, hub ignored\n")) << text;
    struct usbd_device* d = root();
    // Each pass first needs the hub above to be running and then steps down to its device, so the
    // loop ends at the device of depth 6, which is enumerated but has no hub driver state.
    for (int depth = 1; depth <= 6; depth++) {
        ASSERT_NE(d->ud_hub, nullptr) << "depth " << depth - 1;
        d = d->ud_hub->ports[0].device;
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->ud_depth, depth);
    }
    EXPECT_EQ(d->ud_hub, nullptr) << "the hub at depth 6 has no ports";
}

TEST_F(usb_enum, LowSpeedDeviceGetsAnEightBytePipeFirst) {
    usbfake::device_model* r = attach_root(1);
    auto t = plain_device();
    t->low_speed = true;
    // Byte 7 of the device descriptor is the packet size of endpoint 0, and 8 is the only size
    // low-speed devices may use.
    t->ddesc[7] = 8;
    usbfake::device_model* d = keep(std::move(t));
    plug(r, 1, d);
    explore();
    struct usbd_device* dev = root()->ud_hub->ports[0].device;
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->ud_speed, USB_SPEED_LOW);
    EXPECT_EQ(UGETW(dev->ud_ep0desc.wMaxPacketSize), 8);
}

TEST_F(usb_enum, HighSpeedPacketSizesAreForced) {
    usbfake::device_model* r = attach_root(1);
    auto t = plain_device();
    // Deliberately too small: at high speed the packet size of endpoint 0 is 64 by specification,
    // and the driver uses that whatever the descriptor says.
    t->ddesc[7] = 8;
    usbfake::device_model* d = keep(std::move(t));
    plug(r, 1, d);
    // Set after plug, so that the speed is added to the connected port's status before the hub
    // driver reads it.
    r->hub->ports[0].status |= UPS_HIGH_SPEED;
    explore();
    struct usbd_device* dev = root()->ud_hub->ports[0].device;
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->ud_speed, USB_SPEED_HIGH);
    EXPECT_EQ(UGETW(dev->ud_ep0desc.wMaxPacketSize), 64);
    struct usbd_interface* iface;
    ASSERT_EQ(usbd_device2interface_handle(dev, 0, &iface), USBD_NORMAL_COMPLETION);
    // Bulk endpoints are raised to 512, the one size allowed at high speed, even though the model
    // describes them otherwise.
    EXPECT_EQ(UGETW(iface->ui_endpoints[0].edesc->wMaxPacketSize), 512);
    EXPECT_EQ(UGETW(iface->ui_endpoints[2].edesc->wMaxPacketSize), 8) << "interrupt endpoints keep theirs";
}

// A slower device below a high-speed hub is reached with split transactions, which name the hub
// and port where the speed changes; ud_myhsport keeps that port for the controller driver.
TEST_F(usb_enum, DevicesBehindAHighSpeedHubKnowItsPort) {
    usbfake::device_model* r = attach_root(1);
    usbfake::device_model* hub = keep(usbfake::make_hub(3, true));
    plug(r, 1, hub);
    r->hub->ports[0].status |= UPS_HIGH_SPEED;
    explore();
    struct usbd_device* hubdev = root()->ud_hub->ports[0].device;
    ASSERT_NE(hubdev, nullptr);
    EXPECT_EQ(hubdev->ud_speed, USB_SPEED_HIGH);
    EXPECT_EQ(hubdev->ud_myhsport, nullptr) << "nothing high-speed above it";
    usbfake::device_model* d = keep(plain_device());
    plug(hub, 2, d);
    notify(hubdev, {2});
    explore();
    struct usbd_device* dev = hubdev->ud_hub->ports[1].device;
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->ud_speed, USB_SPEED_FULL);
    // The port where high speed ends: port 2 of the hub, at array index 1.
    EXPECT_EQ(dev->ud_myhsport, &hubdev->ud_hub->ports[1]);
}

// Calls the parser on a device built on the stack, with no controller involved. The interface
// promises one endpoint and what follows it is broken in a different way each time.
TEST_F(usb_enum, BadEndpointDescriptorsAreRefusedWithTheReason) {
    struct {
        const char* what;
        std::vector<uint8_t> body;  // after the interface descriptor
        const char* reason;
    } const cases[] = {
        {"zero length", {0, 5, 0x81, 2, 64, 0, 0}, "0 length"},
        {"next interface", {9, 4, 1, 0, 0, 0xff, 0, 0, 0}, "iface desc"},
        {"out of data", {}, "out of data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A nine-byte configuration header and a nine-byte interface descriptor with bNumEndpoints
        // 1. The total length starts as 0 and is set below to the real size: 18, 25 or 27 bytes.
        std::vector<uint8_t> cd = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xff, 0, 0, 0};
        cd.insert(cd.end(), c.body.begin(), c.body.end());
        USETW(reinterpret_cast<usb_config_descriptor_t*>(cd.data())->wTotalLength, (unsigned)cd.size());
        struct usbd_device d {};
        struct usbd_interface ifc[2] {};
        d.ud_cdesc = reinterpret_cast<usb_config_descriptor_t*>(cd.data());
        d.ud_ifaces = ifc;
        (void)host::console_take();
        EXPECT_EQ(usbd_fill_iface_data(&d, 0, 0), USBD_INVAL);
        EXPECT_EQ(host::console_take(), std::string("usbd_fill_iface_data: bad descriptor(s): ") + c.reason + "\n");
        // A refused interface must not keep an endpoint array, or cleanup and later users would
        // take it for a valid one.
        EXPECT_EQ(ifc[0].ui_endpoints, nullptr);
    }
}

// Each function spoils one byte of a good configuration: byte 2 is the low half of the total
// length, 4 being less than the nine-byte header; byte 4 is the number of interfaces; byte 1 is
// the descriptor type, which must be 2.
TEST_F(usb_enum, MalformedConfigurationsLeaveTheDeviceUnconfigured) {
    struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
        usbd_status want;
    } const cases[] = {
        {"total shorter than its header", [](std::vector<uint8_t>& c) { c[2] = 4; }, USBD_INVAL},
        {"no interface descriptor", [](std::vector<uint8_t>& c) { c[4] = 2; }, USBD_INVAL},
        {"not a configuration", [](std::vector<uint8_t>& c) { c[1] = 7; }, USBD_INVAL},
    };
    struct usbd_device* dev = enumerate();
    ASSERT_NE(dev, nullptr);
    usbfake::device_model* m = nullptr;
    for (auto* mm : hc.models)
        if (!mm->hub) m = mm;
    const std::vector<uint8_t> good = m->configs[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from the good bytes again, so each case has a single error.
        m->configs[0] = good;
        c.spoil(m->configs[0]);
        EXPECT_EQ(usbd_set_config_index(dev, 0, 0), c.want);
        // The device was configured before the first case; the failure must leave number,
        // descriptor and interfaces all cleared, since a partly set state would be used by later
        // calls.
        EXPECT_EQ(dev->ud_config, 0);
        EXPECT_EQ(dev->ud_cdesc, nullptr);
        EXPECT_EQ(dev->ud_ifaces, nullptr);
    }
    m->configs[0] = good;
}

TEST_F(usb_enum, DevinfoTrimsBlanksAndFallsBackToIds) {
    struct usbd_device* dev = enumerate();
    ASSERT_NE(dev, nullptr);
    usbfake::device_model* m = nullptr;
    for (auto* mm : hc.models)
        if (!mm->hub) m = mm;
    // String 1 names the vendor and gets blanks on both ends; string 2, the product, is removed so
    // that its name has to come from the product number.
    m->strings[1] = {' ', ' ', 'A', 'c', 'm', 'e', ' '};
    m->strings.erase(2);
    // Forgets the language chosen during enumeration, so the strings are looked up afresh.
    dev->ud_langid = USBD_NOLANG;
    char v[64], p[64];
    usbd_devinfo_vp(dev, v, sizeof v, p, sizeof p, 1, 1);
    EXPECT_STREQ(v, "Acme");
    EXPECT_STREQ(p, "product 0x0001");
    // The returned text is allocated for the caller, who gives it back with usbd_devinfo_free.
    char* text = usbd_devinfo_alloc(dev, 0);
    EXPECT_STREQ(text, "Acme product 0x0001, rev 1.10/1.00, addr 2");
    usbd_devinfo_free(text);
}

TEST_F(usb_enum, NoFreeAddressIgnoresTheDevice) {
    usbfake::device_model* r = attach_root(1);
    struct usbd_device* fake = root();
    // Fills each free slot with the root hub's pointer; the search for an address needs no more
    // than a slot that is not null.
    for (int a = 2; a < USB_MAX_DEVICES; a++) hc.bus.ub_devices[a] = fake;
    plug(r, 1, keep(plain_device()));
    explore();
    const std::string text = host::console_take();
    EXPECT_TRUE(has(text, "tusb0: No free USB addresses, new device ignored.\n")) << text;
    EXPECT_TRUE(has(text, "uhub0: device problem, disabling port 1\n")) << text;
    // The slots were borrowed pointers to the root hub and are emptied before the tree is taken
    // down, so it is not met again under these addresses.
    for (int a = 2; a < USB_MAX_DEVICES; a++) hc.bus.ub_devices[a] = nullptr;
}

}  // namespace
