// The OHCI driver and the USB core on the host over the emulator's OHCI
// controller and USB device models (ohci_model.h).  The fixture gives the
// driver a register window onto the model, a DMA tag of host memory the
// model reaches by bus address, and time: the driver's busy-waits (cold,
// so every USB delay is one) run the model forward with interrupts held
// off, and a callout every tick runs it one tick forward, then delivers
// its interrupt and the pending soft interrupts, as the board would.  A
// thread that sleeps for a transfer thus sees it finish when the idle
// thread ticks the clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/usb/ohcivar.h"
#include "dev/usb/tests/ohci_model.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"

namespace ohcitest {

class ohci_harness : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The model, then ohci_init; false (with a test failure) when the
    // model cannot be made.  The status is ohci_init's.
    bool start(const std::string& hc, const std::vector<std::string>& devices, usbd_status* status);
    // The root hub enumerated and (unless told not to) explored once.
    bool attach_root(bool explore_too = true);
    void explore();
    // The device at a bus address, or null.
    struct usbd_device* device(int addr) { return sc.sc_bus.ub_devices[addr]; }
    // Runs the model and the kernel's clock for ms milliseconds.
    void run_ms(unsigned ms);
    // What the kernel printed since the last call.
    std::string console();
    uint32_t reg(uint32_t off) { return ohci_model_read(model, off); }
    // A bus address's host memory (n bytes there must be mapped).
    void* host_ptr(uint32_t bus, size_t n);

    ohci_softc_t sc{};
    ohci_model* model = nullptr;
    device_t dev = nullptr;
    struct usbd_port dummy {};
    bool inited = false;
    callout_t pump{};
    bool pumping = false;
};

}  // namespace ohcitest
