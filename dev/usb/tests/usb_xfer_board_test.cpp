// Transfers on the board: the OHCI driver and the USB core attached by
// autoconfiguration on the emulator's controller, with the test device
// on root port 1 (address 2), driven with interrupts, the soft interrupt
// and the task threads running.  The runs (tests/ktest/tests.cmake) model
// the caches (--cache strict): a descriptor, the HCCA or a buffer that
// were cacheable would show stale data here, and the first test checks
// that the mappings are not.  Runs only with the word "usb_xfer" on the
// boot command line.

#include <stdint.h>

#include <machine/armreg.h>
#include <machine/cpufunc.h>
#include <machine/intr.h>

#include "arch/arm/bus_md.h"
#include "arch/arm/tests/dcache_on.h"
#include "dev/ata/tests/disk_board_support.h"
#include "dev/usb/ohcireg.h"
#include "dev/usb/ohcivar.h"
#include "dev/usb/usb.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/usb/usbdivar.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/kthread.h"
#include "sys/ktest.h"
#include "sys/mutex.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"

extern "C" const char user_usb_calls_elf[];
extern "C" const char user_usb_calls_elf_end[];

namespace {

using disk_board::boot_word;

struct suite_guard {
    running_clock clock;
    dcache_on dc;
};

bool configured;

struct ohci_softc* ohci_once() {
    if (!configured) {
        configured = true;
        prop_test_init();
        disk_board::start_disk_stack();
        // The bus finishes attaching once interrupts run and holds the
        // configuration until its first exploration is done.
        for (int i = 0; i < 3000 && config_pending > 0; i++) kpause("usbwait", false, 1, nullptr);
    }
    device_t d = device_find_by_xname("ohci0");
    return d != nullptr ? static_cast<struct ohci_softc*>(device_private(d)) : nullptr;
}

usb_device_request_t request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len) {
    usb_device_request_t r;
    r.bmRequestType = type;
    r.bRequest = req;
    USETW(r.wValue, value);
    USETW(r.wIndex, index);
    USETW(r.wLength, len);
    return r;
}

// The test device in configuration 1 with its vendor interface, a
// transfer record, and the pipes a test opens (aborted and closed at the
// end).
struct rig {
    suite_guard g;
    struct ohci_softc* sc = nullptr;
    struct usbd_device* d = nullptr;
    usbd_interface_handle iface = nullptr;
    struct usbd_xfer* xfer = nullptr;
    struct usbd_pipe* pipes[6] = {};
    int npipes = 0;
    bool ok = false;

    rig() {
        sc = ohci_once();
        if (sc == nullptr) return;
        d = sc->sc_bus.ub_devices[2];
        if (d == nullptr || UGETW(d->ud_ddesc.idVendor) != 0x1209) return;
        if (d->ud_config != 1 && usbd_set_config_no(d, 1, 1) != USBD_NORMAL_COMPLETION) return;
        if (usbd_device2interface_handle(d, 0, &iface) != USBD_NORMAL_COMPLETION) return;
        xfer = usbd_alloc_xfer(d);
        ok = xfer != nullptr;
    }
    ~rig() {
        for (int i = npipes - 1; i >= 0; i--) {
            usbd_abort_pipe(pipes[i]);
            usbd_close_pipe(pipes[i]);
        }
        if (xfer != nullptr) usbd_free_xfer(xfer);
    }
    rig(const rig&) = delete;
    rig& operator=(const rig&) = delete;

    struct usbd_pipe* open(usbd_interface_handle i, int addr) {
        struct usbd_pipe* p = nullptr;
        if (npipes == 6 || usbd_open_pipe(i, (uint8_t)addr, 0, &p) != USBD_NORMAL_COMPLETION) return nullptr;
        pipes[npipes++] = p;
        return p;
    }
    usbd_status sync(struct usbd_pipe* p, void* buf, uint32_t len, uint16_t flags, uint32_t timeout = 5000) {
        usbd_setup_xfer(xfer, p, nullptr, buf, len, flags | USBD_SYNCHRONOUS, timeout, nullptr);
        return usbd_transfer(xfer);
    }
    usbd_status vendor(uint8_t type, uint8_t req, uint16_t value, void* buf, uint16_t len) {
        usb_device_request_t r = request(type, req, value, 0, len);
        return usbd_do_request(d, &r, buf);
    }
    unsigned free_tds() {
        mutex_enter(&sc->sc_lock);
        const unsigned n = sc->sc_nfreetds;
        mutex_exit(&sc->sc_lock);
        return n;
    }
};

bool wait_done(struct usbd_xfer* x, int ms = 2000) {
    for (int t = 0; t < ms && !x->ux_done; t++) kpause("usbxfer", false, 1, nullptr);
    return x->ux_done;
}

// Seeded bytes: a small generator, a different stream for every length.
void fill(uint8_t* p, uint32_t len, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        p[i] = (uint8_t)(x >> 16);
    }
}

bool uncached(const void* p) {
    paddr_t pa;
    bool unc = false;
    return bus_md::kernel_pa(reinterpret_cast<vaddr_t>(p), &pa, &unc) && unc;
}

alignas(4096) uint8_t big_out[65536];
alignas(4096) uint8_t big_in[65536 + 64];

// What the completions saw.
struct seen {
    volatile int calls = 0;
    volatile usbd_status status = USBD_NORMAL_COMPLETION;
    char lwp[16] = {};
};

void note(usbd_xfer_handle, usbd_private_handle priv, usbd_status st) {
    seen* s = static_cast<seen*>(priv);
    s->status = st;
    if (curlwp->l_name != nullptr) strlcpy(s->lwp, curlwp->l_name, sizeof s->lwp);
    s->calls = s->calls + 1;
}

}  // namespace

// The HCCA, the EDs and TDs and the transfer buffers are mapped uncached
// (coherent memory), and the check tells: a cacheable mapping of the same
// page reads as cached, and after the controller wrote a buffer, that
// cacheable view warmed beforehand still holds the old bytes.
KTEST_AT(usb_xfer, hcca_descriptors_and_buffers_are_coherent_memory, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    KT_EXPECT_TRUE((cpufuncs.cf_control(0, 0) & CPU_CONTROL_DC_ENABLE) != 0);
    KT_EXPECT_TRUE(uncached(r.sc->sc_hcca));
    KT_EXPECT_TRUE(uncached(&r.sc->sc_ctrl_head->ed));
    KT_EXPECT_TRUE(uncached(&r.sc->sc_bulk_head->ed));
    KT_ASSERT_TRUE(r.sc->sc_freetds != nullptr);
    KT_EXPECT_TRUE(uncached(&r.sc->sc_freetds->td));
    uint8_t* buf = static_cast<uint8_t*>(usbd_alloc_buffer(r.xfer, 4096));
    KT_ASSERT_TRUE(buf != nullptr);
    KT_EXPECT_TRUE(uncached(buf));

    // The negative control: the buffer's page entered cacheable.
    paddr_t pa;
    bool unc = false;
    KT_ASSERT_TRUE(bus_md::kernel_pa(reinterpret_cast<vaddr_t>(buf), &pa, &unc));
    const vaddr_t va = bus_md::kva_alloc(PAGE_SIZE, 0, true);
    KT_ASSERT_TRUE(va != 0);
    bus_md::kenter(va, pa & ~(paddr_t)PAGE_MASK, true);
    bus_md::kupdate();
    volatile uint8_t* alias = reinterpret_cast<volatile uint8_t*>(va + (pa & PAGE_MASK));
    KT_EXPECT_FALSE(uncached(const_cast<uint8_t*>(alias)));
    memset(buf, 0x11, 64);
    cpu_dcache_wbinv_all();
    unsigned sum = 0;
    for (int i = 0; i < 64; i++) sum += alias[i];  // now in the data cache
    KT_EXPECT_EQ(sum, 64u * 0x11);
    struct usbd_pipe* out = r.open(r.iface, 0x01);
    struct usbd_pipe* in = r.open(r.iface, 0x82);
    KT_ASSERT_TRUE(out != nullptr && in != nullptr);
    uint8_t data[64];
    fill(data, sizeof data, 7);
    KT_ASSERT_EQ(r.sync(out, data, sizeof data, 0), USBD_NORMAL_COMPLETION);
    usbd_setup_xfer(r.xfer, in, nullptr, nullptr, 64, USBD_NO_COPY | USBD_SYNCHRONOUS | USBD_SHORT_XFER_OK, 5000,
                    nullptr);
    KT_ASSERT_EQ(usbd_transfer(r.xfer), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.xfer->ux_actlen, 64u);
    KT_EXPECT_MEMEQ(buf, data, 64);
    bool stale = true;
    for (int i = 0; i < 64; i++) stale = stale && alias[i] == 0x11;
    KT_EXPECT_TRUE(stale);  // the caches are modelled: the cacheable view did not see the device
    cpu_dcache_inv_range(va, PAGE_SIZE);
    KT_EXPECT_EQ(alias[0], data[0]);
    bus_md::kremove(va, PAGE_SIZE);
    bus_md::kupdate();
    bus_md::kva_free(va, PAGE_SIZE);
}

KTEST_AT(usb_xfer, control_requests_with_and_without_data, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    usb_device_descriptor_t dd;
    usb_device_request_t q = request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_DEVICE << 8, 0, sizeof dd);
    KT_ASSERT_EQ(usbd_do_request(r.d, &q, &dd), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(dd.bLength, 18);
    KT_EXPECT_EQ(UGETW(dd.idVendor), 0x1209);
    KT_EXPECT_EQ(UGETW(dd.idProduct), 0x0001);
    KT_EXPECT_EQ(dd.bNumConfigurations, 2);
    // The configuration descriptor's header, then the whole of it.
    uint8_t cd[256];
    q = request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_CONFIG << 8, 0, 9);
    KT_ASSERT_EQ(usbd_do_request(r.d, &q, cd), USBD_NORMAL_COMPLETION);
    const unsigned total = cd[2] | cd[3] << 8;
    KT_ASSERT_LE(total, sizeof cd);
    q = request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_CONFIG << 8, 0, (uint16_t)total);
    KT_ASSERT_EQ(usbd_do_request(r.d, &q, cd), USBD_NORMAL_COMPLETION);
    KT_EXPECT_MEMEQ(cd, r.d->ud_cdesc, total);
    // Vendor data stages of several lengths, in and out.
    static constexpr uint16_t kLens[] = {1, 8, 9, 64, 200};
    for (uint16_t len : kLens) {
        uint8_t in[200], out[200];
        memset(in, 0xee, sizeof in);
        KT_ASSERT_EQ(r.vendor(UT_READ_VENDOR_DEVICE, 0x04, 0, in, len), USBD_NORMAL_COMPLETION);
        bool counts = true;
        for (unsigned i = 0; i < len; i++) counts = counts && in[i] == (uint8_t)i;
        KT_EXPECT_TRUE(counts);
        fill(out, len, len);
        KT_ASSERT_EQ(r.vendor(UT_WRITE_VENDOR_DEVICE, 0x05, 0, out, len), USBD_NORMAL_COMPLETION);
        memset(in, 0, sizeof in);
        KT_ASSERT_EQ(r.vendor(UT_READ_VENDOR_DEVICE, 0x06, 0, in, len), USBD_NORMAL_COMPLETION);
        KT_EXPECT_MEMEQ(in, out, len);
    }
    // No data stage: empty the loopback.
    KT_EXPECT_EQ(r.vendor(UT_WRITE_VENDOR_DEVICE, 0x03, 0, nullptr, 0), USBD_NORMAL_COMPLETION);
    // An unknown request is stalled, and the default pipe goes on.
    KT_EXPECT_EQ(r.vendor(UT_READ_VENDOR_DEVICE, 0x7e, 0, cd, 4), USBD_STALLED);
    KT_EXPECT_EQ(usbd_do_request(r.d, &q, cd), USBD_NORMAL_COMPLETION);
}

KTEST_AT(usb_xfer, bulk_loopback_of_seeded_buffers_up_to_64k, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    struct usbd_pipe* out = r.open(r.iface, 0x01);
    struct usbd_pipe* in = r.open(r.iface, 0x82);
    KT_ASSERT_TRUE(out != nullptr && in != nullptr);
    static constexpr uint32_t kLens[] = {1, 63, 64, 65, 511, 4096, 10000, 65536};
    for (uint32_t len : kLens) {
        fill(big_out, len, len);
        memset(big_in, 0xee, len + 64);
        KT_ASSERT_EQ(r.sync(out, big_out, len, 0, 10000), USBD_NORMAL_COMPLETION);
        KT_EXPECT_EQ(r.xfer->ux_actlen, len);
        uint32_t got = 0;
        // Packet by packet it comes back; a short packet ends a read.
        while (got < len) {
            KT_ASSERT_EQ(r.sync(in, big_in + got, len - got, USBD_SHORT_XFER_OK, 10000), USBD_NORMAL_COMPLETION);
            KT_ASSERT_GT(r.xfer->ux_actlen, 0u);
            got += r.xfer->ux_actlen;
        }
        KT_EXPECT_EQ(got, len);
        KT_EXPECT_MEMEQ(big_in, big_out, len);
        KT_EXPECT_EQ(big_in[len], 0xee);
    }
}

// A read that may be short ends at the device's short packet with what
// came, whichever of its TDs the packet falls in (a 20000-byte read's
// second TD, say), and the toggle goes on: the next read works.
KTEST_AT(usb_xfer, a_short_packet_in_any_td_ends_the_read, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    struct usbd_pipe* out = r.open(r.iface, 0x01);
    struct usbd_pipe* in = r.open(r.iface, 0x82);
    KT_ASSERT_TRUE(out != nullptr && in != nullptr);
    static constexpr uint32_t kCases[][2] = {{100, 12288}, {9000, 20000}};
    for (const auto& c : kCases) {
        const uint32_t waiting = c[0], asked = c[1];
        fill(big_out, waiting, waiting);
        memset(big_in, 0xee, asked);
        KT_ASSERT_EQ(r.sync(out, big_out, waiting, 0, 10000), USBD_NORMAL_COMPLETION);
        KT_ASSERT_EQ(r.sync(in, big_in, asked, USBD_SHORT_XFER_OK, 2000), USBD_NORMAL_COMPLETION);
        KT_EXPECT_EQ(r.xfer->ux_actlen, waiting);
        KT_EXPECT_MEMEQ(big_in, big_out, waiting);
        KT_EXPECT_EQ(big_in[waiting], 0xee);
        static uint8_t again[3] = {7, 8, 9}, got[64];
        KT_ASSERT_EQ(r.sync(out, again, sizeof again, 0), USBD_NORMAL_COMPLETION);
        KT_ASSERT_EQ(r.sync(in, got, sizeof got, USBD_SHORT_XFER_OK, 2000), USBD_NORMAL_COMPLETION);
        KT_EXPECT_EQ(r.xfer->ux_actlen, 3u);
        KT_EXPECT_MEMEQ(got, again, 3);
    }
}

KTEST_AT(usb_xfer, interrupt_reports_count_up, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    struct usbd_pipe* in = r.open(r.iface, 0x83);
    KT_ASSERT_TRUE(in != nullptr);
    uint8_t r1[8], r2[8];
    KT_ASSERT_EQ(r.sync(in, r1, 8, 0), USBD_NORMAL_COMPLETION);
    KT_ASSERT_EQ(r.sync(in, r2, 8, 0), USBD_NORMAL_COMPLETION);
    KT_EXPECT_MEMEQ(r1 + 4, "SVK", 4);
    KT_EXPECT_MEMEQ(r2 + 4, "SVK", 4);
    uint32_t s1, s2;
    memcpy(&s1, r1, 4);
    memcpy(&s2, r2, 4);
    KT_EXPECT_GT(s2, s1);
}

KTEST_AT(usb_xfer, isochronous_in_out_and_a_late_frame_not_accessed, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    usbd_interface_handle if1;
    KT_ASSERT_EQ(usbd_device2interface_handle(r.d, 1, &if1), USBD_NORMAL_COMPLETION);
    KT_ASSERT_EQ(usbd_set_interface(if1, 1), USBD_NORMAL_COMPLETION);
    KT_ASSERT_EQ(r.vendor(UT_WRITE_VENDOR_DEVICE, 0x03, 0, nullptr, 0), USBD_NORMAL_COMPLETION);
    struct usbd_pipe* iin = r.open(if1, 0x84);
    struct usbd_pipe* iout = r.open(if1, 0x05);
    KT_ASSERT_TRUE(iin != nullptr && iout != nullptr);
    // IN over 40 frames (five ITDs, across a page): packet k holds (k + i).
    constexpr int kFrames = 40;
    uint16_t fr[kFrames];
    for (uint16_t& f : fr) f = 128;
    auto* mem = static_cast<uint8_t*>(usbd_alloc_buffer(r.xfer, kFrames * 128));
    KT_ASSERT_TRUE(mem != nullptr);
    memset(mem, 0xee, kFrames * 128);
    usbd_setup_isoc_xfer(r.xfer, iin, nullptr, fr, kFrames, USBD_NO_COPY, nullptr);
    KT_ASSERT_EQ(usbd_transfer(r.xfer), USBD_IN_PROGRESS);
    KT_ASSERT_TRUE(wait_done(r.xfer, 1000));
    KT_EXPECT_EQ(r.xfer->ux_status, USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.xfer->ux_actlen, (uint32_t)kFrames * 128);
    bool pattern = true;
    for (int f = 0; f < kFrames; f++) {
        pattern = pattern && fr[f] == 128 && mem[f * 128] == (uint8_t)(mem[0] + f);
        for (int i = 1; i < 128; i++) pattern = pattern && mem[f * 128 + i] == (uint8_t)(mem[f * 128] + i);
    }
    KT_EXPECT_TRUE(pattern);

    // OUT: 16 packets each counting up by one; the device checks them.
    for (int f = 0; f < 16; f++) {
        fr[f] = 128;
        for (int i = 0; i < 128; i++) mem[f * 128 + i] = (uint8_t)(f * 3 + i);
    }
    usbd_setup_isoc_xfer(r.xfer, iout, nullptr, fr, 16, USBD_NO_COPY, nullptr);
    KT_ASSERT_EQ(usbd_transfer(r.xfer), USBD_IN_PROGRESS);
    KT_ASSERT_TRUE(wait_done(r.xfer, 1000));
    KT_EXPECT_EQ(r.xfer->ux_status, USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.xfer->ux_actlen, 16u * 128);
    uint32_t stats[4] = {};
    KT_ASSERT_EQ(r.vendor(UT_READ_VENDOR_DEVICE, 0x01, 0, stats, sizeof stats), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(stats[0], 16u);  // good OUT packets
    KT_EXPECT_EQ(stats[1], 0u);   // bad ones

    // IN scheduled three frames in the past: those stay not accessed,
    // count 0, and the rest arrive.
    for (uint16_t& f : fr) f = 128;
    mutex_enter(&r.sc->sc_lock);
    reinterpret_cast<struct ohci_pipe*>(iin)->u.iso.next = (int)((r.sc->sc_hcca->hcca_frame_number - 3) & 0xffff);
    mutex_exit(&r.sc->sc_lock);
    usbd_setup_isoc_xfer(r.xfer, iin, nullptr, fr, 8, USBD_NO_COPY, nullptr);
    KT_ASSERT_EQ(usbd_transfer(r.xfer), USBD_IN_PROGRESS);
    KT_ASSERT_TRUE(wait_done(r.xfer, 1000));
    KT_EXPECT_EQ(r.xfer->ux_status, USBD_NORMAL_COMPLETION);
    int late = 0;
    while (late < 8 && fr[late] == 0) late++;
    KT_EXPECT_GE(late, 3);
    KT_EXPECT_LT(late, 8);
    bool rest = true;
    for (int f = late; f < 8; f++) rest = rest && fr[f] == 128;
    KT_EXPECT_TRUE(rest);
    KT_EXPECT_EQ(r.xfer->ux_actlen, (uint32_t)(8 - late) * 128);
}

KTEST_AT(usb_xfer, stall_then_clearing_the_halt, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    struct usbd_pipe* p = r.open(r.iface, 0x07);
    KT_ASSERT_TRUE(p != nullptr);
    uint8_t ok[4] = {1, 2, 3, 4}, bad[4] = {0xff, 0, 0, 0};
    KT_EXPECT_EQ(r.sync(p, ok, 4, 0), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.sync(p, bad, 4, 0), USBD_STALLED);
    // Still halted on the device until cleared.
    KT_EXPECT_EQ(r.sync(p, ok, 4, 0), USBD_STALLED);
    KT_EXPECT_EQ(usbd_clear_endpoint_stall(p), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.sync(p, ok, 4, 0), USBD_NORMAL_COMPLETION);
    // A halt set by request on the loopback's OUT, cleared the same way.
    struct usbd_pipe* out = r.open(r.iface, 0x01);
    KT_ASSERT_TRUE(out != nullptr);
    usb_device_request_t q = request(UT_WRITE_VENDOR_DEVICE, 0x02, 0, 0x01, 0);
    KT_ASSERT_EQ(usbd_do_request(r.d, &q, nullptr), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.sync(out, ok, 4, 0), USBD_STALLED);
    KT_EXPECT_EQ(usbd_clear_endpoint_stall(out), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.sync(out, ok, 4, 0), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.vendor(UT_WRITE_VENDOR_DEVICE, 0x03, 0, nullptr, 0), USBD_NORMAL_COMPLETION);
}

// The NAK-forever endpoint: the time-out's callout hands the abort to the
// "usbtask-hc" thread, which completes the transfer.
KTEST_AT(usb_xfer, nak_forever_times_out_through_the_task_thread, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    struct usbd_pipe* nak = r.open(r.iface, 0x86);
    KT_ASSERT_TRUE(nak != nullptr);
    const unsigned before = r.free_tds();
    seen s;
    uint8_t buf[64];
    usbd_setup_xfer(r.xfer, nak, &s, buf, sizeof buf, 0, 50, note);
    KT_ASSERT_EQ(usbd_transfer(r.xfer), USBD_IN_PROGRESS);
    KT_ASSERT_TRUE(wait_done(r.xfer, 1000));
    KT_EXPECT_EQ(s.calls, 1);
    KT_EXPECT_EQ(s.status, USBD_TIMEOUT);
    KT_EXPECT_STREQ(s.lwp, "usbtask-hc");
    KT_EXPECT_EQ(r.xfer->ux_actlen, 0u);
    KT_EXPECT_EQ(r.free_tds(), before);
    // The synchronous form the same, and the bus goes on.
    KT_EXPECT_EQ(r.sync(nak, buf, sizeof buf, 0, 30), USBD_TIMEOUT);
    struct usbd_pipe* out = r.open(r.iface, 0x01);
    KT_ASSERT_TRUE(out != nullptr);
    KT_EXPECT_EQ(r.sync(out, buf, 4, 0), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.vendor(UT_WRITE_VENDOR_DEVICE, 0x03, 0, nullptr, 0), USBD_NORMAL_COMPLETION);
}

// A transfer of several TDs keeps its time-out until it is done: here the
// first TD (8 KiB, two pages) fills from the loopback and the second then
// waits for data that never come, while the interrupt reports make the
// done queue be taken meanwhile (with the first TD on it).
void count_reports(usbd_xfer_handle, usbd_private_handle priv, usbd_status st) {
    if (st == USBD_NORMAL_COMPLETION) {
        auto* n = static_cast<volatile int*>(priv);
        *n = *n + 1;
    }
}

KTEST_AT(usb_xfer, time_out_after_the_first_of_several_tds, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    struct usbd_pipe* out = r.open(r.iface, 0x01);
    struct usbd_pipe* in = r.open(r.iface, 0x82);
    KT_ASSERT_TRUE(out != nullptr && in != nullptr);
    static uint8_t report[8];
    volatile int reports = 0;
    struct usbd_pipe* intr = nullptr;
    KT_ASSERT_EQ(usbd_open_pipe_intr(r.iface, 0x83, USBD_SHORT_XFER_OK, &intr, const_cast<int*>(&reports), report,
                                     sizeof report, count_reports, USBD_DEFAULT_INTERVAL),
                 USBD_NORMAL_COMPLETION);
    r.pipes[r.npipes++] = intr;
    KT_ASSERT_EQ(r.vendor(UT_WRITE_VENDOR_DEVICE, 0x03, 0, nullptr, 0), USBD_NORMAL_COMPLETION);
    const unsigned before = r.free_tds();
    fill(big_out, 8192, 5);
    KT_ASSERT_EQ(r.sync(out, big_out, 8192, 0), USBD_NORMAL_COMPLETION);
    seen s;
    auto* buf = static_cast<uint8_t*>(usbd_alloc_buffer(r.xfer, 12288));
    KT_ASSERT_TRUE(buf != nullptr);
    usbd_setup_xfer(r.xfer, in, &s, buf, 12288, USBD_NO_COPY | USBD_SHORT_XFER_OK, 200, note);
    KT_ASSERT_EQ(usbd_transfer(r.xfer), USBD_IN_PROGRESS);
    const bool done = wait_done(r.xfer, 300);
    if (!done) usbd_abort_pipe(in);
    KT_EXPECT_TRUE(done);
    KT_EXPECT_EQ(s.calls, 1);
    KT_EXPECT_EQ(s.status, USBD_TIMEOUT);
    KT_EXPECT_MEMEQ(buf, big_out, 8192);
    KT_EXPECT_GE(reports, 10);
    // The TDs come back once the done queue is next taken.
    KT_EXPECT_EQ(r.vendor(UT_WRITE_VENDOR_DEVICE, 0x03, 0, nullptr, 0), USBD_NORMAL_COMPLETION);
    KT_EXPECT_EQ(r.free_tds(), before);
}

// An abort takes the running transfer and the one queued behind it, each
// completed once with CANCELLED, their TDs back; a large bulk transfer
// aborted while it moves data stops on the bus and gets its chain back,
// the TDs the controller had retired included.
KTEST_AT(usb_xfer, aborts_of_the_running_and_the_queued_transfer, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    struct usbd_pipe* nak = r.open(r.iface, 0x86);
    KT_ASSERT_TRUE(nak != nullptr);
    struct usbd_xfer* second = usbd_alloc_xfer(r.d);
    KT_ASSERT_TRUE(second != nullptr);
    const unsigned before = r.free_tds();
    seen s1, s2;
    uint8_t b1[64], b2[64];
    usbd_setup_xfer(r.xfer, nak, &s1, b1, sizeof b1, 0, USBD_NO_TIMEOUT, note);
    KT_ASSERT_EQ(usbd_transfer(r.xfer), USBD_IN_PROGRESS);
    usbd_setup_xfer(second, nak, &s2, b2, sizeof b2, 0, USBD_NO_TIMEOUT, note);
    KT_ASSERT_EQ(usbd_transfer(second), USBD_IN_PROGRESS);
    kpause("usbxfer", false, 20, nullptr);
    KT_EXPECT_EQ(s1.calls, 0);
    usbd_abort_pipe(nak);
    KT_EXPECT_EQ(s1.calls, 1);
    KT_EXPECT_EQ(s2.calls, 1);
    KT_EXPECT_EQ(s1.status, USBD_CANCELLED);
    KT_EXPECT_EQ(s2.status, USBD_CANCELLED);
    KT_EXPECT_EQ(r.free_tds(), before);

    // 64 KiB out (some 55 frames' worth), aborted at several points while
    // it moves data: before the first TD is done, and later, with TDs the
    // controller retired but has not written back yet.
    struct usbd_pipe* out = r.open(r.iface, 0x01);
    KT_ASSERT_TRUE(out != nullptr);
    const unsigned with_out = r.free_tds();  // less the new pipe's idle tail
    fill(big_out, sizeof big_out, 3);
    static constexpr int kAfterUs[] = {2000, 10000, 20000, 30000};
    for (int after : kAfterUs) {
        seen s3;
        usbd_setup_xfer(second, out, &s3, big_out, sizeof big_out, 0, 10000, note);
        KT_ASSERT_EQ(usbd_transfer(second), USBD_IN_PROGRESS);
        delay(after);
        usbd_abort_pipe(out);
        KT_EXPECT_EQ(s3.calls, 1);
        KT_EXPECT_EQ(s3.status, USBD_CANCELLED);
        KT_EXPECT_LT(second->ux_actlen, (uint32_t)sizeof big_out);
        // Nothing of the aborted chain goes out afterwards: the loopback,
        // emptied, then holds just the next transfer's bytes (sent with
        // the toggle the abort kept).  Retired TDs not yet written back
        // come home with that transfer's.
        KT_EXPECT_EQ(r.vendor(UT_WRITE_VENDOR_DEVICE, 0x03, 0, nullptr, 0), USBD_NORMAL_COMPLETION);
        uint8_t b[4] = {9, 8, 7, 6};
        KT_EXPECT_EQ(r.sync(out, b, 4, 0), USBD_NORMAL_COMPLETION);
        uint32_t stats[4] = {};
        KT_EXPECT_EQ(r.vendor(UT_READ_VENDOR_DEVICE, 0x01, 0, stats, sizeof stats), USBD_NORMAL_COMPLETION);
        KT_EXPECT_EQ(stats[3], 4u);
        KT_EXPECT_EQ(r.free_tds(), with_out);
    }
    usbd_free_xfer(second);
    KT_EXPECT_EQ(r.vendor(UT_WRITE_VENDOR_DEVICE, 0x03, 0, nullptr, 0), USBD_NORMAL_COMPLETION);
}

// The bench case with the allocators' free checks in (tools/bench-kernel.sh
// runs the same transfers on the production kernel: bench.usb_bulk_4k_loopback,
// dev/usb/tests/usb_bulk_bench.cpp): usbbench=N rounds of a 4 KiB bulk
// loopback (4 KiB out, 4 KiB back), each transfer started with a callback
// and waited for; N=0 makes the same boot without them, so the profiles'
// difference is the transfers' own.  The callback is the mark
// usb_transfer_complete's share before it is measured against.  With
// usbnocopy the data stay in the transfer's own DMA buffer (USBD_NO_COPY),
// without the copy back and the automatic buffer.
extern "C" __attribute__((noinline)) void usb_xfer_bench_done(usbd_xfer_handle, usbd_private_handle priv,
                                                               usbd_status st) {
    *static_cast<volatile int*>(priv) = st == USBD_NORMAL_COMPLETION ? 1 : 2;
}

KTEST_AT(usb_xfer, bench_bulk_4k_loopback, KTEST_POINT_ROOT) {
    const int rounds = disk_board::boot_int("usbbench", -1);
    if (rounds < 0) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    struct usbd_pipe* out = r.open(r.iface, 0x01);
    struct usbd_pipe* in = r.open(r.iface, 0x82);
    KT_ASSERT_TRUE(out != nullptr && in != nullptr);
    constexpr uint32_t kLen = 4096;
    const bool nocopy = disk_board::boot_word("usbnocopy");
    uint8_t* dma = nullptr;
    if (nocopy) {
        dma = static_cast<uint8_t*>(usbd_alloc_buffer(r.xfer, kLen));
        KT_ASSERT_TRUE(dma != nullptr);
    }
    const uint16_t flags = nocopy ? USBD_NO_COPY : 0;
    bool same = true;
    for (int i = 0; i < rounds; i++) {
        fill(big_out, kLen, (uint32_t)i);
        if (nocopy) memcpy(dma, big_out, kLen);
        volatile int done = 0;
        usbd_setup_xfer(r.xfer, out, const_cast<int*>(&done), nocopy ? dma : big_out, kLen, flags, 5000,
                        usb_xfer_bench_done);
        KT_ASSERT_EQ(usbd_transfer(r.xfer), USBD_IN_PROGRESS);
        while (done == 0) kpause("usbbench", false, 1, nullptr);
        KT_ASSERT_EQ(done, 1);
        done = 0;
        if (nocopy) memset(dma, 0, kLen);
        usbd_setup_xfer(r.xfer, in, const_cast<int*>(&done), nocopy ? dma : big_in, kLen,
                        (uint16_t)(flags | USBD_SHORT_XFER_OK), 5000, usb_xfer_bench_done);
        KT_ASSERT_EQ(usbd_transfer(r.xfer), USBD_IN_PROGRESS);
        while (done == 0) kpause("usbbench", false, 1, nullptr);
        KT_ASSERT_EQ(done, 1);
        same = same && r.xfer->ux_actlen == kLen && memcmp(nocopy ? dma : big_in, big_out, kLen) == 0;
    }
    KT_EXPECT_TRUE(same);
    printf("# usbbench rounds %d%s\n", rounds, nocopy ? " no copy" : "");
}

// Control requests by ioctl from a user program (tests/user/usb_calls.c)
// through usb0's control node, made here in a scratch directory.  The
// launcher runs the clock itself: the rig (and its clock) only brings the
// bus up first.
KTEST_AT(usb_xfer, control_requests_from_a_user_program, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    {
        rig r;
        KT_ASSERT_TRUE(r.ok);
    }
    struct vnode* const saved = user_scratch_enter("/usb");
    KT_ASSERT_TRUE(saved != nullptr);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/usb/usb", 0x2000 | 0666, devsw_dev(64, 0), rv, UIO_SYSSPACE), 0);
    const char* const argv[] = {"usb_calls", nullptr};
    static const char* const envp[] = {nullptr};
    const unsigned files = user_files_in_use();
    struct user_result res;
    KT_EXPECT_EQ(user_launch_as(user_usb_calls_elf, (size_t)(user_usb_calls_elf_end - user_usb_calls_elf), argv,
                                envp, 0, &res),
                 0);
    KT_EXPECT_TRUE(res.reported);
    KT_EXPECT_EQ(res.failures, 0);
    KT_EXPECT_EQ(user_files_in_use(), files);
    KT_EXPECT_EQ(do_sys_unlink("/usb/usb", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}

// ---- A driver whose device goes away under its transfers.
//
// "utdet", registered here at run time on the hubs' interface attribute
// (not in the production configuration), takes the test device's
// interface 0 by a rescan, holds its bulk and interrupt pipes with
// transfers running and queued, and runs a thread of its own inside the
// driver.  The device then pulls its own cable (vendor request 0x07):
// the hub's exploration detaches the driver, whose detach aborts its
// pipes and waits for the thread before it closes them.

namespace {

enum { kNak, kOut, kOutQueued, kIn, kNxfers };

// What the driver saw; kept past the detach, which frees the softc.
struct utdet_record {
    seen xfers[kNxfers] = {};
    uint32_t actlen[kNxfers] = {};
    volatile int intr_ok = 0, intr_ioerror = 0, intr_cancelled = 0, intr_other = 0, intr_calls = 0;
    volatile usbd_status intr_last = USBD_NOT_STARTED;
    volatile int reader_calls = 0, reader_bad = 0, reader_in = 0;
    volatile usbd_status reader_last = USBD_NOT_STARTED;
    volatile bool attached = false, detached = false, reader_out = false;
    int detach_waits = 0, refcnt_at_close = -1;
};
constinit utdet_record utdet_rec;
bool utdet_armed;

struct utdet_softc {
    device_t sc_dev;
    struct usbd_device* sc_udev;
    usbd_interface_handle sc_iface;
    struct usbd_pipe *sc_out, *sc_in, *sc_nak, *sc_intr;
    struct usbd_xfer* sc_xfers[kNxfers];
    uint8_t sc_ibuf[8];
    kmutex_t sc_lock;
    kcondvar_t sc_detach_cv;
    int sc_refcnt;  // threads inside the driver
    volatile bool sc_dying;
};
utdet_softc* utdet_sc;

void utdet_intr(usbd_xfer_handle, usbd_private_handle, usbd_status st) {
    utdet_rec.intr_calls = utdet_rec.intr_calls + 1;
    utdet_rec.intr_last = st;
    volatile int& n = st == USBD_NORMAL_COMPLETION ? utdet_rec.intr_ok
                      : st == USBD_IOERROR          ? utdet_rec.intr_ioerror
                      : st == USBD_CANCELLED        ? utdet_rec.intr_cancelled
                                                    : utdet_rec.intr_other;
    n = n + 1;
}

void utdet_done(usbd_xfer_handle x, usbd_private_handle priv, usbd_status st) {
    seen* s = static_cast<seen*>(priv);
    utdet_rec.actlen[s - utdet_rec.xfers] = x->ux_actlen;
    note(x, priv, st);
}

// The driver's thread: synchronous reads, one after the other, on the
// endpoint that never answers until the driver dies, then some last work
// before it leaves.
void utdet_reader(void* arg) {
    utdet_softc* sc = static_cast<utdet_softc*>(arg);
    struct usbd_xfer* x = usbd_alloc_xfer(sc->sc_udev);
    uint8_t buf[64];
    utdet_rec.reader_in = 1;
    while (x != nullptr && !sc->sc_dying) {
        usbd_setup_xfer(x, sc->sc_nak, nullptr, buf, sizeof buf, USBD_SYNCHRONOUS, USBD_NO_TIMEOUT, nullptr);
        const usbd_status st = usbd_transfer(x);
        utdet_rec.reader_calls = utdet_rec.reader_calls + 1;
        utdet_rec.reader_last = st;
        if (st != USBD_CANCELLED && st != USBD_IOERROR) utdet_rec.reader_bad = utdet_rec.reader_bad + 1;
    }
    if (x != nullptr) usbd_free_xfer(x);
    kpause("utdetrd", false, 30, nullptr);  // detach has to wait for this
    utdet_rec.reader_out = true;
    mutex_enter(&sc->sc_lock);
    if (--sc->sc_refcnt == 0) usb_detach_broadcast(sc->sc_dev, &sc->sc_detach_cv);
    mutex_exit(&sc->sc_lock);
    kthread_exit(0);
}

int utdet_match(device_t, struct cfdata*, void* aux) {
    const auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    if (!utdet_armed || uiaa->vendor != 0x1209 || uiaa->product != 0x0001 || uiaa->ifaceno != 0) return UMATCH_NONE;
    return UMATCH_VENDOR_PRODUCT_CONF_IFACE;
}

void utdet_attach(device_t, device_t self, void* aux) {
    auto* sc = static_cast<utdet_softc*>(device_private(self));
    const auto* uiaa = static_cast<struct usbif_attach_arg*>(aux);
    aprint_naive("\n");
    aprint_normal("\n");
    sc->sc_dev = self;
    sc->sc_udev = uiaa->device;
    sc->sc_iface = uiaa->iface;
    mutex_init(&sc->sc_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&sc->sc_detach_cv, "utdetdt");
    if (usbd_open_pipe(sc->sc_iface, 0x01, 0, &sc->sc_out) != USBD_NORMAL_COMPLETION ||
        usbd_open_pipe(sc->sc_iface, 0x82, 0, &sc->sc_in) != USBD_NORMAL_COMPLETION ||
        usbd_open_pipe(sc->sc_iface, 0x86, 0, &sc->sc_nak) != USBD_NORMAL_COMPLETION ||
        usbd_open_pipe_intr(sc->sc_iface, 0x83, USBD_SHORT_XFER_OK, &sc->sc_intr, sc, sc->sc_ibuf,
                            sizeof sc->sc_ibuf, utdet_intr, USBD_DEFAULT_INTERVAL) != USBD_NORMAL_COMPLETION) {
        aprint_error_dev(self, "cannot open pipes\n");
        return;
    }
    for (struct usbd_xfer*& x : sc->sc_xfers)
        if ((x = usbd_alloc_xfer(sc->sc_udev)) == nullptr) return;
    utdet_sc = sc;
    utdet_rec.attached = true;
}

int utdet_detach(device_t self, int) {
    auto* sc = static_cast<utdet_softc*>(device_private(self));
    sc->sc_dying = true;
    struct usbd_pipe* const pipes[] = {sc->sc_intr, sc->sc_out, sc->sc_in, sc->sc_nak};
    for (struct usbd_pipe* p : pipes)
        if (p != nullptr) usbd_abort_pipe(p);
    mutex_enter(&sc->sc_lock);
    while (sc->sc_refcnt > 0) {
        utdet_rec.detach_waits++;
        usb_detach_wait(self, &sc->sc_detach_cv, &sc->sc_lock);
    }
    utdet_rec.refcnt_at_close = sc->sc_refcnt;
    mutex_exit(&sc->sc_lock);
    for (struct usbd_pipe* p : pipes)
        if (p != nullptr) usbd_close_pipe(p);
    for (struct usbd_xfer* x : sc->sc_xfers)
        if (x != nullptr) usbd_free_xfer(x);
    cv_destroy(&sc->sc_detach_cv);
    mutex_destroy(&sc->sc_lock);
    utdet_sc = nullptr;
    utdet_rec.detached = true;
    return 0;
}

struct cfdriver utdet_cd = {{}, {}, nullptr, "utdet", DEVCLASS_OTHER, 0, nullptr};
struct cfattach utdet_ca = {"utdet", {}, sizeof(utdet_softc), DEVF_PRIV_ALLOC, utdet_match, utdet_attach,
                            utdet_detach, nullptr, nullptr, nullptr};
const struct cfparent utdet_parent = {"usbifif", "uhub", DEVUNIT_ANY};
int utdet_locs[USB_NLOCATORS] = {-1, -1, -1, -1, -1, -1};
struct cfdata utdet_rows[] = {
    {"utdet", "utdet", 0, CFSTATE_STAR, utdet_locs, 0, &utdet_parent},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};

// What the controller and the DMA memory have out: descriptors in use and
// memory blocks beyond the descriptor chunks.
struct usb_use {
    unsigned tds, itds, eds, chunks;
    struct usb_mem_use mem;
};
usb_use usb_use_now(struct ohci_softc* sc) {
    usb_use u;
    mutex_enter(&sc->sc_lock);
    u.tds = sc->sc_nstds - sc->sc_nfreetds;
    u.itds = sc->sc_nsitds - sc->sc_nfreeitds;
    u.eds = sc->sc_nseds - sc->sc_nfreeeds;
    u.chunks = sc->sc_nstds / OHCI_STD_CHUNK + sc->sc_nsitds / OHCI_SITD_CHUNK + sc->sc_nseds / OHCI_SED_CHUNK;
    mutex_exit(&sc->sc_lock);
    u.mem = usb_mem_in_use();
    return u;
}

bool wait_for(volatile bool* flag, int ms) {
    for (int t = 0; t < ms && !*flag; t++) kpause("utdetw", false, 1, nullptr);
    return *flag;
}

}  // namespace

KTEST_AT(usb_xfer, detach_during_transfers, KTEST_POINT_ROOT) {
    if (!boot_word("usb_xfer")) return;
    rig r;
    KT_ASSERT_TRUE(r.ok);
    usbd_free_xfer(r.xfer);
    r.xfer = nullptr;
    const usb_use before = usb_use_now(r.sc);
    const unsigned reqs_before = r.sc->sc_nfreereqs;

    // The generic driver holds the whole device: without it the rescan
    // offers the device's interfaces.
    if (device_t gen = device_find_by_xname("ugen0"); gen != nullptr) KT_ASSERT_EQ(config_detach(gen, CFDETACH_FORCE), 0);
    KT_ASSERT_EQ(config_cfdriver_attach(&utdet_cd), 0);
    KT_ASSERT_EQ(config_cfattach_attach("utdet", &utdet_ca), 0);
    utdet_armed = true;
    KT_ASSERT_EQ(config_cfdata_attach(utdet_rows, 1), 0);  // the rescan offers the device's interfaces
    KT_EXPECT_TRUE(utdet_rec.attached);
    utdet_softc* sc = utdet_sc;
    KT_ASSERT_TRUE(sc != nullptr);
    KT_EXPECT_TRUE(device_find_by_xname("utdet0") != nullptr);
    KT_EXPECT_EQ(sc->sc_udev, r.d);
    for (int t = 0; t < 200 && utdet_rec.intr_ok < 2; t++) kpause("utdetw", false, 1, nullptr);
    KT_EXPECT_GE(utdet_rec.intr_ok, 2);  // the reports come in

    // Running and queued: a NAK-forever read, 64 KiB out with 4 KiB
    // behind it, 64 KiB in; and the driver's thread inside.
    fill(big_out, sizeof big_out, 11);
    struct {
        struct usbd_pipe* pipe;
        void* buf;
        uint32_t len;
    } const starts[kNxfers] = {{sc->sc_nak, big_in, 64},
                               {sc->sc_out, big_out, 65536},
                               {sc->sc_out, big_out, 4096},
                               {sc->sc_in, big_in, 65536}};
    for (int i = 0; i < kNxfers; i++) {
        usbd_setup_xfer(sc->sc_xfers[i], starts[i].pipe, &utdet_rec.xfers[i], starts[i].buf, starts[i].len,
                        USBD_SHORT_XFER_OK, USBD_NO_TIMEOUT, utdet_done);
        KT_EXPECT_EQ(usbd_transfer(sc->sc_xfers[i]), USBD_IN_PROGRESS);
    }
    mutex_enter(&sc->sc_lock);
    sc->sc_refcnt++;
    mutex_exit(&sc->sc_lock);
    KT_ASSERT_EQ(kthread_create(PRI_KERNEL, 0, nullptr, utdet_reader, sc, nullptr, "utdetrd"), 0);
    kpause("utdetw", false, 5, nullptr);
    KT_EXPECT_EQ(utdet_rec.reader_in, 1);
    for (const seen& s : utdet_rec.xfers) KT_EXPECT_EQ(s.calls, 0);

    // Off the bus 10 ms after this request (the 64 KiB out is then still
    // moving), back 500 ms later.
    const unsigned addr = r.d->ud_addr;
    usb_device_request_t leave = request(UT_WRITE_VENDOR_DEVICE, 0x07, 10, 500, 0);
    KT_ASSERT_EQ(usbd_do_request(r.d, &leave, nullptr), USBD_NORMAL_COMPLETION);
    KT_ASSERT_TRUE(wait_for(&utdet_rec.detached, 3000));
    r.d = nullptr;  // freed by the disconnect
    r.iface = nullptr;

    // Every transfer completed once, cancelled or with an I/O error; the
    // 64 KiB out did not get through.
    for (const seen& s : utdet_rec.xfers) {
        KT_EXPECT_EQ(s.calls, 1);
        KT_EXPECT_TRUE(s.status == USBD_CANCELLED || s.status == USBD_IOERROR);
    }
    KT_EXPECT_LT(utdet_rec.actlen[kOut], 65536u);
    printf("# detach: statuses %d %d %d %d, 64 KiB out stopped at %u, in at %u; %d reads, %d detach waits, "
           "%d reports then %d I/O errors, %d cancelled; the last read %d\n",
           utdet_rec.xfers[kNak].status, utdet_rec.xfers[kOut].status, utdet_rec.xfers[kOutQueued].status,
           utdet_rec.xfers[kIn].status, (unsigned)utdet_rec.actlen[kOut], (unsigned)utdet_rec.actlen[kIn],
           utdet_rec.reader_calls, utdet_rec.detach_waits, utdet_rec.intr_ok, utdet_rec.intr_ioerror,
           utdet_rec.intr_cancelled, utdet_rec.reader_last);
    // The thread's reads ended the same way, and detach waited for it.
    KT_EXPECT_GE(utdet_rec.reader_calls, 1);
    KT_EXPECT_EQ(utdet_rec.reader_bad, 0);
    KT_EXPECT_TRUE(utdet_rec.reader_out);
    KT_EXPECT_GE(utdet_rec.detach_waits, 1);
    KT_EXPECT_EQ(utdet_rec.refcnt_at_close, 0);
    // The interrupt pipe's transfer, always re-armed, is cancelled by the
    // abort, and the callback is not called again once the pipe is closed.
    KT_EXPECT_EQ(utdet_rec.intr_last, USBD_CANCELLED);
    KT_EXPECT_EQ(utdet_rec.intr_cancelled, 1);
    KT_EXPECT_EQ(utdet_rec.intr_other, 0);
    const int intr_calls = utdet_rec.intr_calls;
    kpause("utdetw", false, 50, nullptr);
    KT_EXPECT_EQ(utdet_rec.intr_calls, intr_calls);
    KT_EXPECT_TRUE(device_find_by_xname("utdet0") == nullptr);

    utdet_armed = false;
    KT_EXPECT_EQ(config_cfdata_detach(utdet_rows), 0);
    KT_EXPECT_EQ(config_cfattach_detach("utdet", &utdet_ca), 0);
    KT_EXPECT_EQ(config_cfdriver_detach(&utdet_cd), 0);

    // The device comes back as a new one at the same address, without a
    // driver; what the controller and the memory have out is as before
    // (descriptor chunks made meanwhile aside).
    struct usbd_device* back = nullptr;
    for (int t = 0; t < 3000 && back == nullptr; t++) {
        kpause("utdetw", false, 1, nullptr);
        back = r.sc->sc_bus.ub_devices[addr];
    }
    KT_ASSERT_TRUE(back != nullptr);
    for (int t = 0; t < 3000 && config_pending > 0; t++) kpause("utdetw", false, 1, nullptr);
    kpause("utdetw", false, 100, nullptr);  // its enumeration's requests done
    KT_EXPECT_EQ(UGETW(back->ud_ddesc.idVendor), 0x1209);
    const usb_use after = usb_use_now(r.sc);
    KT_EXPECT_EQ(after.tds, before.tds);
    KT_EXPECT_EQ(after.itds, before.itds);
    KT_EXPECT_EQ(after.eds, before.eds);
    KT_EXPECT_EQ(after.mem.blocks, before.mem.blocks + (after.chunks - before.chunks));
    KT_EXPECT_EQ(after.mem.frags, before.mem.frags);
    KT_EXPECT_EQ(r.sc->sc_nfreereqs, reqs_before);
}
