// Instruction cost of the OHCI driver's bulk path on the production kernel
// (bench.usb_bulk_4k_loopback, profiled by tools/bench-kernel.sh on a
// board with the emulator's controller and the test device on root port 1,
// caches strict): usbbench=N rounds (default 16) of 4 KiB out and the same
// 4 KiB back on the device's loopback, each transfer started with a
// callback and waited for; N=0 makes the same boot without them, so that
// the profiles' difference is the transfers' own.  The callback is the
// mark usb_transfer_complete's share before it is measured against.  With
// usbnocopy the data stay in the transfer's own DMA buffer (USBD_NO_COPY),
// without the copy back and the automatic buffer.
//
// The same transfers as the test image's usb_xfer.bench_bulk_4k_loopback,
// which runs them with the allocators' free checks compiled in.

#include <stdint.h>

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/intr.h>

#include "arch/arm/tests/dcache_on.h"
#include "dev/ata/tests/disk_bench_support.h"
#include "dev/usb/ohcivar.h"
#include "dev/usb/usb.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/systm.h"

extern "C" {

// The callback: the end of usb_transfer_complete's measured share.
__attribute__((noinline)) void bench_usb_bulk_done(usbd_xfer_handle, usbd_private_handle priv, usbd_status st) {
    *static_cast<volatile int*>(priv) = st == USBD_NORMAL_COMPLETION ? 1 : 2;
}
}

namespace {

constexpr uint32_t kLen = 4096;
alignas(4096) uint8_t data_out[kLen];
alignas(4096) uint8_t data_in[kLen];

void fill(uint8_t* p, uint32_t len, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        p[i] = (uint8_t)(x >> 16);
    }
}

// One transfer on pipe p, started with the callback and waited for.
bool run(struct usbd_xfer* x, struct usbd_pipe* p, void* buf, uint16_t flags) {
    volatile int done = 0;
    usbd_setup_xfer(x, p, const_cast<int*>(&done), buf, kLen, flags, 5000, bench_usb_bulk_done);
    if (usbd_transfer(x) != USBD_IN_PROGRESS) return false;
    for (int t = 0; t < 5000 && done == 0; t++) kpause("usbbench", false, 1, nullptr);
    return done == 1;
}

}  // namespace

KTEST_AT(bench, usb_bulk_4k_loopback, KTEST_POINT_ROOT) {
    const int rounds = disk_board::boot_int("usbbench", 16);
    const bool nocopy = disk_board::boot_word("usbnocopy");
    ktest_clock::running_clock clock;
    dcache_on dc;
    disk_board::start_bench_disk_stack();
    // The bus finishes attaching once interrupts run and holds the
    // configuration until its first exploration is done.
    for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("usbbcfg", false, 1, nullptr);
    device_t dev = device_find_by_xname("ohci0");
    KT_ASSERT_TRUE(dev != nullptr);
    auto* sc = static_cast<struct ohci_softc*>(device_private(dev));
    struct usbd_device* d = sc->sc_bus.ub_devices[2];
    KT_ASSERT_TRUE(d != nullptr);
    KT_ASSERT_EQ(UGETW(d->ud_ddesc.idVendor), 0x1209);
    if (d->ud_config != 1) KT_ASSERT_EQ(usbd_set_config_no(d, 1, 1), USBD_NORMAL_COMPLETION);
    usbd_interface_handle iface = nullptr;
    KT_ASSERT_EQ(usbd_device2interface_handle(d, 0, &iface), USBD_NORMAL_COMPLETION);
    struct usbd_pipe *out = nullptr, *in = nullptr;
    KT_ASSERT_EQ(usbd_open_pipe(iface, 0x01, 0, &out), USBD_NORMAL_COMPLETION);
    KT_ASSERT_EQ(usbd_open_pipe(iface, 0x82, 0, &in), USBD_NORMAL_COMPLETION);
    struct usbd_xfer* x = usbd_alloc_xfer(d);
    KT_ASSERT_TRUE(x != nullptr);
    uint8_t* dma = nullptr;
    if (nocopy) {
        dma = static_cast<uint8_t*>(usbd_alloc_buffer(x, kLen));
        KT_ASSERT_TRUE(dma != nullptr);
    }
    const uint16_t flags = nocopy ? USBD_NO_COPY : 0;
    bool ok = true, same = true;
    for (int i = 0; i < rounds && ok; i++) {
        fill(data_out, kLen, (uint32_t)i);
        if (nocopy) memcpy(dma, data_out, kLen);
        ok = run(x, out, nocopy ? dma : data_out, flags);
        if (!ok) break;
        if (nocopy) memset(dma, 0, kLen);
        ok = run(x, in, nocopy ? dma : data_in, (uint16_t)(flags | USBD_SHORT_XFER_OK));
        same = same && x->ux_actlen == kLen && memcmp(nocopy ? dma : data_in, data_out, kLen) == 0;
    }
    KT_EXPECT_TRUE(ok);
    KT_EXPECT_TRUE(same);
    usbd_free_xfer(x);
    usbd_abort_pipe(in);
    usbd_close_pipe(in);
    usbd_abort_pipe(out);
    usbd_close_pipe(out);
    printf("# usbbench rounds %d%s\n", rounds, nocopy ? " no copy" : "");
}
