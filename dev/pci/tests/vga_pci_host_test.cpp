// The VGA driver's PCI attachment: matching, BAR recording, quirks, its
// requests and its mappings with and without the right to map unmanaged
// memory.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/host/host_kernel.h"

#include "dev/ic/tests/vga_fake_bus.h"
#include "dev/pci/pci_usrreq.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/tests/pci_mmap_answer.h"
#include "dev/pci/vga_pcivar.h"
#include "dev/wscons/wsdisplay_ioctl.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kauth.h"

namespace {

// One function's configuration space with six sizable BARs.
struct fake_conf {
    // The register file is indexed by dword, so byte offset 0x10 lands in cfg[4] and the 64
    // entries cover offsets 0x00 to 0xff.
    uint32_t cfg[64] = {};
    // Sizes must be powers of two, because pc_read turns them into an address mask with ~(size -
    // 1).
    uint32_t bar_size[6] = {};  // 0: not implemented
    // Set while a BAR has had all ones written to it and not yet been given another value; reads
    // return the size mask during that time.
    bool sizing[6] = {};
};
// The accessors ignore their cookie and tag, so they find the registers through this pointer.
// SetUp must set it before the driver touches configuration space.
fake_conf* conf;

// Maps the byte offsets 0x10 to 0x27 to BARs 0 to 5, for example 0x1c to 3, and any other register
// to -1.
int bar_of(int reg) { return reg >= 0x10 && reg < 0x28 ? (reg - 0x10) / 4 : -1; }
pcireg_t pc_read(void*, pcitag_t, int reg) {
    const int b = bar_of(reg);
    // A BAR of size 0 reads as zero when sized, unless the register before it has type bits 0x4,
    // which makes this one an upper half. The b > 0 test keeps BAR 0 from taking the register at
    // 0x0c for a lower half.
    if (b >= 0 && conf->sizing[b]) {
        // A 64-bit BAR's upper half sizes as all ones.
        if (conf->bar_size[b] == 0) return (b > 0 && (conf->cfg[(reg - 4) / 4] & 0x6) == 0x4) ? 0xffffffffu : 0;
        // The low four bits keep the BAR's type while the rest becomes the mask: 0xe0000008 with
        // size 0x1000000 reads as 0xff000008.
        return ~(conf->bar_size[b] - 1) | (conf->cfg[reg / 4] & 0xf);
    }
    return conf->cfg[reg / 4];
}
void pc_write(void*, pcitag_t, int reg, pcireg_t v) {
    const int b = bar_of(reg);
    if (b >= 0) {
        // The all-ones write only sets the flag and is not stored, so the programmed base survives
        // sizing. Writing any other value clears the flag and is stored as usual.
        conf->sizing[b] = v == 0xffffffffu;
        if (conf->sizing[b]) return;
    }
    conf->cfg[reg / 4] = v;
}
// The tag holds the bus from bit 16, the device from bit 11 and the function from bit 8, so 8 <<
// 11 is device 8 on bus 0. Null outputs are skipped.
void pc_decompose(void*, pcitag_t t, int* b, int* d, int* f) {
    if (b) *b = (t >> 16) & 0xff;
    if (d) *d = (t >> 11) & 0x1f;
    if (f) *f = (t >> 8) & 7;
}
// The initialisers are positional and must follow the member order of struct pci_chipset. A driver
// path that called one of the null hooks would crash the test.
const struct pci_chipset fake_chipset = {
    nullptr, nullptr, nullptr, nullptr, pc_decompose, pc_read, pc_write, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

class VgaPciTest : public ::testing::Test {
protected:
    vga_fake hw;
    fake_conf c;
    struct device dev = {};
    struct vga_pci_softc psc = {};
    struct pci_attach_info pa = {};
    struct consdev* saved_cn = nullptr;

    void SetUp() override {
        conf = &c;
        snprintf(dev.dv_xname, sizeof dev.dv_xname, "vga0");
        psc.sc_vga.sc_dev = &dev;
        psc.sc_pc = &fake_chipset;
        psc.sc_pcitag = 8 << 11;
        pa.pai_pc = &fake_chipset;
        pa.pai_tag = psc.sc_pcitag;
        pa.pai_iot = &hw.iot;
        pa.pai_memt = &hw.memt;
        pa.pai_class = 0x03000000;
        pa.pai_id = 0x12345678;
        // This is a copy, so it has to come after the fields of pa are filled in; later changes to
        // pa do not reach the softc.
        psc.sc_paa = pa;
        c.cfg[1] = PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MEM_ENABLE;
        saved_cn = cn_tab;
        // Console output goes to the capture buffer, which is then drained so that tests comparing
        // the exact text see only their own warnings.
        cn_tab = &host::capture_cons;
        (void)host::console_take();
    }
    void TearDown() override { cn_tab = saved_cn; }
};

// In the csr column bit 0 is I/O decoding and bit 1 memory decoding, so 3 enables both and the
// rows with 2 and 1 each lack one.
TEST_F(VgaPciTest, Match) {
    const struct {
        const char* what;
        pcireg_t cls;
        uint32_t csr;
        bool is_vga;
        int want;
    } cases[] = {
        {"VGA display", 0x03000000, 3, true, 1},
        {"VGA display with revision", 0x03000012, 3, true, 1},
        {"pre-class VGA", 0x00010000, 3, true, 1},
        {"pre-class other", 0x00000000, 3, true, 0},
        {"XGA display", 0x03010000, 3, true, 0},
        {"class 0 subclass 0", 0x00000000, 3, true, 0},
        {"I/O decoding off", 0x03000000, 2, true, 0},
        {"memory decoding off", 0x03000000, 1, true, 0},
        {"no VGA behind it", 0x03000000, 3, false, 0},
    };
    for (const auto& k : cases) {
        pa.pai_class = k.cls;
        c.cfg[1] = k.csr;
        hw.atc_sticks = k.is_vga;
        EXPECT_EQ(vga_pci_match(nullptr, nullptr, &pa), k.want) << k.what;
        // Matching may map registers to probe the hardware, but must leave nothing mapped whether
        // it accepts or rejects the device.
        EXPECT_EQ(hw.live_maps, 0) << k.what;
    }
}

// The vendor is the low half of the id and the product the high half. Two different products of
// vendor 0x1002 get the same quirk, while 0x10021234 has that number in the product half and must
// get none.
TEST_F(VgaPciTest, Quirks) {
    const struct {
        pcireg_t id;
        int quirks;
    } cases[] = {
        {0x0712126f, VGA_QUIRK_NOFASTSCROLL},
        {0x01041078, VGA_QUIRK_NOFASTSCROLL},
        {0x47521002, VGA_QUIRK_ONEFONT},
        {0x00011002, VGA_QUIRK_ONEFONT},
        {0x0712126e, 0},
        {0x10021234, 0},
    };
    for (const auto& k : cases) EXPECT_EQ(vga_pci_lookup_quirks(k.id), k.quirks) << std::hex << k.id;
}

TEST_F(VgaPciTest, BarRecording) {
    // BAR 0: 16 MB prefetchable memory; BAR 1: I/O; BAR 2: absent;
    // BAR 3: 64-bit memory (BAR 4 its upper half); BAR 5: 4 KB memory.
    c.cfg[4] = 0xe0000008;
    c.bar_size[0] = 0x1000000;
    c.cfg[5] = 0x00001001;
    c.bar_size[1] = 0x100;
    c.cfg[7] = 0xd0000004;
    c.bar_size[3] = 0x100000;
    c.cfg[8] = 0x00000000;
    c.cfg[9] = 0xc0001000;
    c.bar_size[5] = 0x1000;
    vga_pci_record_bars(&psc);
    EXPECT_EQ(psc.sc_bars[0].vb_base, 0xe0000000u);
    EXPECT_EQ(psc.sc_bars[0].vb_size, 0x1000000u);
    EXPECT_EQ(psc.sc_bars[0].vb_flags, BUS_SPACE_MAP_PREFETCHABLE);
    EXPECT_EQ(psc.sc_bars[1].vb_size, 0u) << "I/O BARs are not recorded";
    EXPECT_EQ(psc.sc_bars[2].vb_size, 0u);
    EXPECT_EQ(psc.sc_bars[3].vb_size, 0u) << "64-bit BAR ignored";
    EXPECT_EQ(psc.sc_bars[4].vb_size, 0u) << "and its upper half skipped";
    EXPECT_EQ(psc.sc_bars[5].vb_base, 0xc0001000u);
    EXPECT_EQ(psc.sc_bars[5].vb_size, 0x1000u);
    EXPECT_EQ(psc.sc_bars[5].vb_flags, 0);
    // Comparing the whole text also proves that the I/O BAR, the absent BAR and the skipped upper
    // half print nothing. Offset 0x1c is BAR 3, 0x10 + 3 * 4.
    EXPECT_EQ(host::console_take(), "vga0: WARNING: ignoring 64-bit BAR @ 0x1c\n");
}

// The scan must step over two registers and then carry on, which BAR 2 at 0x18 shows by being
// recorded.
TEST_F(VgaPciTest, SixtyFourBitFirstBarLeavesBothUnrecorded) {
    c.cfg[4] = 0xe0000004;
    c.bar_size[0] = 0x1000000;
    c.cfg[5] = 0;
    c.cfg[6] = 0xc0000000;
    c.bar_size[2] = 0x1000;
    vga_pci_record_bars(&psc);
    EXPECT_EQ(psc.sc_bars[0].vb_size, 0u);
    EXPECT_EQ(psc.sc_bars[1].vb_size, 0u);
    EXPECT_EQ(psc.sc_bars[2].vb_size, 0x1000u);
    EXPECT_EQ(host::console_take(), "vga0: WARNING: ignoring 64-bit BAR @ 0x10\n");
}

// Memory offsets are split into a region base and a distance: 0xb8000 becomes base 0xa0000 plus
// 0x18000. I/O offsets start at 0x7c000000 and the port itself becomes the address with distance
// 0, so 0x7c0003c0 gives 0x3c0.
TEST_F(VgaPciTest, MmapRanges) {
    psc.sc_bars[0] = {0xe0000000, 0x1000000, 0, BUS_SPACE_MAP_PREFETCHABLE};
    psc.sc_bars[2] = {0xc0000000, 0x1000, 0, 0};
    const struct {
        const char* what;
        int64_t offset;
        bool ok, io;
        bus_addr_t addr;
        off_t off;
        int flags;
    } cases[] = {
        {"first byte of BAR 0", 0xe0000000, true, false, 0xe0000000, 0, BUS_SPACE_MAP_PREFETCHABLE},
        {"inside BAR 0", 0xe0123456, true, false, 0xe0000000, 0x123456, BUS_SPACE_MAP_PREFETCHABLE},
        {"past BAR 0", 0xe1000000, false, false, 0, 0, 0},
        {"BAR 2", 0xc0000ffc, true, false, 0xc0000000, 0xffc, 0},
        {"text memory", 0xb8000, true, false, 0xa0000, 0x18000, 0},
        {"legacy start", 0xa0000, true, false, 0xa0000, 0, 0},
        {"legacy end", 0xfffff, true, false, 0xa0000, 0x5ffff, 0},
        {"past legacy", 0x100000, false, false, 0, 0, 0},
        {"below legacy", 0x9ffff, false, false, 0, 0, 0},
        {"VGA registers' page", 0x7c0003c0, true, true, 0x3c0, 0, BUS_SPACE_MAP_LINEAR},
        {"last I/O port", 0x7c00ffff, true, true, 0xffff, 0, BUS_SPACE_MAP_LINEAR},
        {"past I/O", 0x7c010000, false, false, 0, 0, 0},
        {"negative", -4096, false, false, 0, 0, 0},
    };
    {
        // The enclosing block ends this answer's lifetime before the denying one below is
        // constructed.
        machdep_answer allow(KA_ALLOW);
        for (const auto& k : cases) {
            hw.mmaps.clear();
            const intptr_t got = vga_pci_mmap(&psc, k.offset, 1);
            if (!k.ok) {
                EXPECT_EQ(got, -1) << k.what;
                EXPECT_TRUE(hw.mmaps.empty()) << k.what;
                continue;
            }
            // A fatal assertion, since the checks after it index the first element.
            ASSERT_EQ(hw.mmaps.size(), 1u) << k.what;
            EXPECT_EQ(hw.mmaps[0].io, k.io) << k.what;
            EXPECT_EQ(hw.mmaps[0].addr, k.addr) << k.what;
            EXPECT_EQ(hw.mmaps[0].off, k.off) << k.what;
            EXPECT_EQ(hw.mmaps[0].flags, k.flags) << k.what;
            EXPECT_NE(got, -1) << k.what;
        }
    }
    // Without the right, even offsets inside a BAR or the legacy range fail, and they must do so
    // before the bus is asked for a mapping.
    machdep_answer deny(KA_DENY);
    for (const auto& k : cases) {
        hw.mmaps.clear();
        EXPECT_EQ(vga_pci_mmap(&psc, k.offset, 1), -1) << k.what;
        EXPECT_TRUE(hw.mmaps.empty()) << k.what;
    }
}

TEST_F(VgaPciTest, ConfigurationRequests) {
    c.cfg[0] = 0x12345678;
    struct pciio_cfgreg r = {0, 0};
    EXPECT_EQ(vga_pci_ioctl(&psc, PCIDEV_IOC_DEVREAD, &r, FREAD, nullptr), 0);
    EXPECT_EQ(r.val, 0x12345678u);
    // Register 0x40 is a byte offset, so the write is looked for in cfg[0x10], which starts at
    // zero.
    r = {0x40, 0xdeadbeef};
    {
        machdep_answer deny(KA_DENY);
        EXPECT_EQ(vga_pci_ioctl(&psc, PCIDEV_IOC_DEVWRITE, &r, FREAD | FWRITE, nullptr), EPERM);
        EXPECT_EQ(c.cfg[0x10], 0u);
    }
    {
        machdep_answer allow(KA_ALLOW);
        // Authorisation alone is not enough: the descriptor must also be open for writing.
        EXPECT_EQ(vga_pci_ioctl(&psc, PCIDEV_IOC_DEVWRITE, &r, FREAD, nullptr), EBADF) << "read-only descriptor";
        EXPECT_EQ(vga_pci_ioctl(&psc, PCIDEV_IOC_DEVWRITE, &r, FREAD | FWRITE, nullptr), 0);
        EXPECT_EQ(c.cfg[0x10], 0xdeadbeefu);
    }
    int v;
    // A request this handler does not know is handed back as EPASSTHROUGH rather than as a plain
    // failure.
    EXPECT_EQ(vga_pci_ioctl(&psc, WSDISPLAYIO_GTYPE, &v, 0, nullptr), EPASSTHROUGH);
}

TEST_F(VgaPciTest, BusIdentification) {
    struct device bus = {};
    // The domain reported is the parent bus's unit number; bus, device and function come from
    // decomposing the tag, here 1, 8 and 3.
    bus.dv_unit = 2;
    dev.dv_parent = &bus;
    psc.sc_pcitag = (1 << 16) | (8 << 11) | (3 << 8);
    struct wsdisplayio_bus_id id;
    // The nonzero fill makes any byte the driver leaves untouched visible in the pad check at the
    // end.
    memset(&id, 0xa5, sizeof id);
    ASSERT_EQ(vga_pci_ioctl(&psc, WSDISPLAYIO_GET_BUSID, &id, FREAD, nullptr), 0);
    EXPECT_EQ(id.bus_type, uint32_t{WSDISPLAYIO_BUS_PCI});
    EXPECT_EQ(id.ubus.pci.domain, 2u);
    EXPECT_EQ(id.ubus.pci.bus, 1u);
    EXPECT_EQ(id.ubus.pci.device, 8u);
    EXPECT_EQ(id.ubus.pci.function, 3u);
    EXPECT_EQ(id.ubus.pad[31], 0) << "the record is cleared before it is filled";
}

}  // namespace
