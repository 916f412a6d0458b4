// The PCI bus over a fake chipset whose functions are configuration
// images: enumeration and quirks, interrupt pins behind bridges, BAR
// sizing and decoding, windows, expansion ROMs, capabilities and power
// states, vital product data, the bridge driver's PCI Express report, the
// device node, and the host bridge's configuration addresses and interrupt
// routing.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "arch/cats/footbridge_intr.h"
#include "arch/cats/footbridge_pci.h"
#include "dev/isa/isavar.h"
#include "dev/pci/pci_usrreq.h"
#include "dev/pci/pcidevs.h"
#include "dev/pci/pcivar.h"
#include "dev/pci/ppbvar.h"
#include "dev/pci/tests/pci_mmap_answer.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"

namespace {

// ---- The fake chipset.

// One function: 64 registers; a BAR answers the all-ones probe with its
// mask until the next write.  Registers in `ro` ignore writes.
struct fake_fn {
    // Indexed by register offset divided by four, so 64 words cover the 256 bytes of configuration
    // space. Words a test leaves alone read as zero.
    uint32_t cfg[64] = {};
    // Keyed by register offset, not by word index. It is looked up with operator[], so a BAR
    // without an entry answers the sizing probe with 0, which the decoding code must take as "no
    // such window".
    std::map<int, uint32_t> bar_mask;
    // True from the all-ones write to a BAR until the next other value is written there. While it
    // is set, reads of that register give the mask instead of the stored word.
    std::map<int, bool> sizing;
    std::map<int, bool> ro;
    // VPD: polls until the flag flips, counted down per operation.
    int vpd_reg = -1;
    // The number of reads of the address register one operation takes. fake_write copies it into
    // vpd_left when the address register is written, so a transfer of two words waits the full
    // count twice.
    int vpd_polls = 0;
    int vpd_left = 0;
};

// The state behind the fake chipset. Tests keep references to a fake_fn while adding further
// functions; that works because std::map does not move its elements on insertion. After
// fns.clear() those references dangle, so the table-driven tests call add_fn or pm_fn again for
// each row.
struct fake_bus {
    std::map<std::tuple<int, int, int>, fake_fn> fns;
    // Every write is logged before it is decided whether it has an effect, so sizing probes and
    // writes to absent functions show up here too. Tests that count writes clear the log just
    // before the call they examine.
    std::vector<std::pair<int, uint32_t>> writes;  // (reg, value) in order
    // Reads and writes both draw on it. A test that goes through many rows has to refill it, or
    // one endless walk would make the later rows fail as well.
    long budget = 100000;                           // accesses before a walk counts as endless

    // The tag holds the bus from bit 16, the device from bit 11 and the function from bit 8.
    // Function 0:3:1 has tag 0x1900: 0x1900 >> 11 is 3, and (0x1900 >> 8) & 7 is 1. The result is
    // null when no such function was added, which the callers turn into the behaviour of an empty
    // slot.
    fake_fn* find(pcitag_t tag) {
        auto it = fns.find({(tag >> 16) & 0xff, (tag >> 11) & 0x1f, (tag >> 8) & 7});
        return it == fns.end() ? nullptr : &it->second;
    }
    // Throwing gets the test out of a loop inside the code under test, which would otherwise hang
    // the program. Tests that expect such loops catch the exception and report it against the row
    // at hand.
    void spend() {
        if (--budget < 0) throw std::runtime_error("configuration walk does not end");
    }
};

// The chipset's cookie is null, so its callbacks reach the machine through this pointer. The
// fixture sets it in SetUp and clears it in TearDown; a configuration access outside that span
// dereferences null.
fake_bus* bus;

// Tags are built by the host bridge's own routine, so the fake's decoding in find() and the tests'
// tag() helper agree with the layout that the address tests check.
pcitag_t fake_make_tag(void*, int b, int d, int f) { return footbridge::pci_make_tag(b, d, f); }
// A caller may pass null for a part it does not need, as with the real chipset's routine.
void fake_decompose_tag(void*, pcitag_t tag, int* b, int* d, int* f) {
    if (b) *b = (tag >> 16) & 0xff;
    if (d) *d = (tag >> 11) & 0x1f;
    if (f) *f = (tag >> 8) & 7;
}
// Devices 0 to 20 are walked on any bus. A function placed at device 21 exists in the map but must
// not be found by an enumeration.
int fake_maxdevs(void*, int) { return 21; }
void fake_attach_hook(device_t, device_t, struct pcibus_attach_info*) {}

// The order of the checks matters. An absent function reads as all ones, the way a master abort
// does; a BAR being sized answers with its mask; the VPD countdown comes next and may change the
// stored word; the last line returns that word, so the read that completes the countdown already
// sees the flipped flag.
pcireg_t fake_read(void*, pcitag_t tag, int reg) {
    bus->spend();
    fake_fn* f = bus->find(tag);
    if (f == nullptr) return 0xffffffffu;
    if (f->sizing[reg]) return f->bar_mask[reg];
    // With vpd_polls at 2, the first read after the address write lowers the count to 1 and
    // returns the flag as written; the second reaches 0, flips the flag and returns it flipped.
    // Flipping rather than setting it serves both directions, since a read waits for the flag to
    // rise and a write for it to fall.
    if (reg == f->vpd_reg && f->vpd_left > 0) {
        // The flag reads as written until the device has done.
        if (--f->vpd_left == 0) f->cfg[reg / 4] ^= PCI_VPD_OPFLAG;
    }
    return f->cfg[reg / 4];
}

// The write is charged and logged first, then dropped if the function is absent or the register is
// marked read-only. The log therefore shows what the code under test sent, not what took effect.
void fake_write(void*, pcitag_t tag, int reg, pcireg_t v) {
    bus->spend();
    bus->writes.push_back({reg, v});
    fake_fn* f = bus->find(tag);
    if (f == nullptr || f->ro[reg]) return;
    // A BAR register without a mask is unimplemented: it sizes as 0.
    if ((reg >= PCI_MAPREG_START && reg < PCI_MAPREG_END) || reg == PCI_MAPREG_ROM) {
        // The all-ones value is not stored, so the stored address survives the probe. Any other
        // value ends the probe and is stored, which is how the caller's restoring write leaves
        // sizing mode.
        f->sizing[reg] = v == 0xffffffffu;
        if (f->sizing[reg]) return;
    }
    f->cfg[reg / 4] = v;
    // Writing the address register starts a new operation and reloads the countdown. Writes to the
    // data register beside it do not.
    if (reg == f->vpd_reg) f->vpd_left = f->vpd_polls;
}

// Tags, limits and configuration access are fake, while interrupt mapping and naming come from the
// host bridge's code. The null entries include the establish and disestablish routines, so the
// tests of those use footbridge_pci_chipset instead.
const struct pci_chipset fake_chipset = {
    nullptr, fake_attach_hook, fake_maxdevs, fake_make_tag, fake_decompose_tag, fake_read, fake_write,
    nullptr, footbridge_pci_intr_map, footbridge_pci_intr_string, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A function with the given identification, class and header word.
fake_fn& add_fn(int b, int d, int f, uint32_t id, uint32_t class_reg = 0x02000000, uint32_t bhlc = 0x00000008) {
    // Creates the function, or reuses one already at that place and overwrites just the three
    // words below, leaving its other registers. The default header word means a type 0 header, a
    // single function and a nonzero cache line size; 0x00800000 in that word is the multi-function
    // bit.
    fake_fn& fn = bus->fns[{b, d, f}];
    fn.cfg[PCI_ID_REG / 4] = id;
    fn.cfg[PCI_CLASS_REG / 4] = class_reg;
    fn.cfg[PCI_BHLC_REG / 4] = bhlc;
    return fn;
}

// Capabilities: a chain at the given offsets, each {offset, id, next,
// upper half of the first word}.
struct cap_entry {
    // One capability as it lies in configuration space. `next` is stored unchecked, so a row can
    // describe a chain that loops, is misaligned or points into the header.
    int offset;
    unsigned id;
    unsigned next;
    uint32_t upper;
};
// Announces the list in the status half of the command word, ORed in so that command bits set
// before are kept, and points the header at the first entry. An entry {0x40, 1, 0, 0x0600} becomes
// the word 0x06000001 at 0x40: id in the low byte, next pointer in the second, upper half above.
void add_caps(fake_fn& fn, std::initializer_list<cap_entry> caps) {
    fn.cfg[PCI_COMMAND_STATUS_REG / 4] |= PCI_STATUS_CAPLIST_SUPPORT;
    fn.cfg[PCI_CAPLISTPTR_REG / 4] = caps.size() ? caps.begin()->offset : 0;
    for (const cap_entry& c : caps) fn.cfg[c.offset / 4] = c.id | (c.next << 8) | (c.upper << 16);
}

// Fixture for tests on a single bus: a fresh fake machine and a bus state `sc` describing bus 0.
// `sc` is filled in directly instead of by pciattach, so a test can turn it into a bus behind a
// bridge by changing its fields.
class PciTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The kernel state and the captured console text live outside the fixture, so they are
        // reset here; otherwise the exact comparisons of text and delay totals would include what
        // an earlier test left.
        host::reset_machine_state();
        bus = &fake;
        host::delay_total_us = 0;
        (void)host::console_take();
        sc = {};
        sc.sc_pc = &fake_chipset;
        sc.sc_bus = 0;
        sc.sc_maxndevs = 21;
        // All command flags are on, so a test can see which of them the walk takes away from a
        // function.
        sc.sc_flags = PCIF_IO | PCIF_MEM | PCIF_MRL | PCIF_MRM | PCIF_MWI;
    }
    void TearDown() override { bus = nullptr; }

    pcitag_t tag(int b, int d, int f) { return footbridge::pci_make_tag(b, d, f); }

    fake_bus fake;
    struct pci_bus_state sc;
};

// Every function a walk offers, as (device, function), and the arguments.
std::vector<std::pair<int, int>> seen;
// Copies of the attach arguments, so that they can be examined after the walk has returned. They
// are in the same order as `seen`.
std::vector<struct pci_attach_info> seen_pa;
// Returning 0 means "no match", which makes the enumeration go on to the next function; the walk
// is recorded in full and nothing is attached.
int record_match(const struct pci_attach_info* pa) {
    seen.push_back({pa->pai_device, pa->pai_function});
    seen_pa.push_back(*pa);
    return 0;
}

// Runs one enumeration with the given locators, -1 standing for any device or function, and
// returns what was offered. The lists are global and are cleared first, so seen_pa describes the
// latest walk. The enumeration must return 0 because record_match does not accept anything.
std::vector<std::pair<int, int>> walk(struct pci_bus_state* sc, int dev = -1, int fn = -1) {
    seen.clear();
    seen_pa.clear();
    const int locs[2] = {dev, fn};
    EXPECT_EQ(pci_enumerate_bus(sc, locs, record_match, nullptr), 0);
    return seen;
}

using dfs = std::vector<std::pair<int, int>>;

// ---- The host bridge's chipset arithmetic.

TEST(FootbridgePci, ConfigurationAddresses) {
    // The address is a window base plus the tag plus the register. For 0:3:1 register 0x10 that is
    // 0xffc00000 + 0x1900 + 0x10 = 0xffc01910; for 2:3:0 the type 1 window gives 0xfe000000 +
    // 0x21800 = 0xfe021800.
    struct {
        int bus, dev, fn, reg;
        uintptr_t addr;
    } const cases[] = {
        {0, 3, 1, 0x10, 0xffc01910},  // type 0: bus 0
        {2, 3, 0, 0x00, 0xfe021800},  // type 1: any other bus
        {0, 20, 7, 0xfc, 0xffc0a7fc},
        {255, 31, 7, 0xfc, 0xfeffffff & ~3u},
        // Each end of the bus field picks the type 1 window on its own.
        {1, 0, 0, 0x04, 0xfe010004},
        {128, 0, 0, 0x3c, 0xfe80003c},
        {0, 31, 0, 0x00, 0xffc0f800},
    };
    for (const auto& c : cases) {
        const pcitag_t t = footbridge::pci_make_tag(c.bus, c.dev, c.fn);
        EXPECT_EQ(footbridge::pci_conf_addr(t, c.reg), c.addr) << c.bus << ":" << c.dev << ":" << c.fn;
        // The -1 values show that each part is really written. The call with three null pointers
        // further down checks that leaving a part out is accepted.
        int b = -1, d = -1, f = -1;
        footbridge_pci_chipset.pc_decompose_tag(nullptr, t, &b, &d, &f);
        EXPECT_EQ(b, c.bus);
        EXPECT_EQ(d, c.dev);
        EXPECT_EQ(f, c.fn);
        footbridge_pci_chipset.pc_decompose_tag(nullptr, t, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(footbridge_pci_chipset.pc_bus_maxdevs(nullptr, 0), 21);
    EXPECT_EQ(footbridge_pci_chipset.pc_bus_maxdevs(nullptr, 7), 21);
}

TEST(FootbridgePci, InterruptLines) {
    struct {
        unsigned line, pin;
        int ret;
        pci_intr_handle_t ih;
        const char* text;  // intr_string, or the console message on failure
    } const cases[] = {
        {1, 1, 0, 18, "irq 18"},
        {2, 1, 0, 8, "irq 8"},
        {3, 2, 0, 9, "irq 9"},
        {4, 1, 0, 11, "irq 11"},
        {0x45, 1, 0, 5, "irq 5"},
        {0x5f, 1, 0, 31, "irq 31"},
        {0x80, 1, 0, 0x80, "isairq 0"},
        {0x8e, 1, 0, 0x8e, "isairq 14"},
        {0, 1, 1, PCI_INTR_HANDLE_NONE, "pci_intr_map: no mapping for pin A\n"},
        {0xff, 3, 1, PCI_INTR_HANDLE_NONE, "pci_intr_map: no mapping for pin C\n"},
        {0x30, 2, 1, PCI_INTR_HANDLE_NONE, "footbridge_pci_intr_map: out of range interruptpin 2 line 48 (0x30)\n"},
        {0x90, 1, 1, PCI_INTR_HANDLE_NONE, "footbridge_pci_intr_map: out of range interruptpin 1 line 144 (0x90)\n"},
    };
    host::reset_machine_state();
    (void)host::console_take();
    for (const auto& c : cases) {
        struct pci_attach_info pa = {};
        pa.pai_pc = &footbridge_pci_chipset;
        pa.pai_intrline = static_cast<uint8_t>(c.line);
        pa.pai_intrpin = static_cast<uint8_t>(c.pin);
        // An arbitrary start value: on failure the handle must be overwritten with
        // PCI_INTR_HANDLE_NONE, not merely left alone.
        pci_intr_handle_t ih = 12345;
        EXPECT_EQ(pci_intr_map(&pa, &ih), c.ret) << c.line;
        EXPECT_EQ(ih, c.ih) << c.line;
        if (c.ret == 0) {
            char buf[64];
            EXPECT_STREQ(pci_intr_string(pa.pai_pc, ih, buf, sizeof(buf)), c.text);
            EXPECT_EQ(host::console_take(), "");
        } else {
            EXPECT_EQ(host::console_take(), c.text);
        }
    }
    char buf[64];
    // Handle 0 does not come out of any successful mapping above, so asking for its name is
    // treated as a bug in the caller and panics.
    HOST_EXPECT_PANIC(footbridge_pci_intr_string(nullptr, 0, buf, sizeof(buf)),
                      "footbridge_pci_intr_string: bogus handle 0x0");
}

TEST(FootbridgePci, EstablishKeepsTheNameAndDisestablishesWhereHeld) {
    host::reset_machine_state();
    host::intr_claims.clear();
    // The cookie handed back is compared below with the address of an element of this list.
    // Reserving room up front keeps a later claim from moving the elements and invalidating that
    // address.
    host::intr_claims.reserve(4);
    host::intr_disestablished.clear();
    int arg = 0;
    auto handler = [](void*) { return 1; };
    // Handle 11 is below the ISA range, so the claim goes to the host bridge's interrupt code with
    // the same number, level 5 and the name "irq 11". The event counter must be the one that
    // belongs to that source.
    void* cookie = pci_intr_establish(&footbridge_pci_chipset, 11, 5, handler, &arg);
    ASSERT_NE(cookie, nullptr);
    ASSERT_EQ(host::intr_claims.size(), 1u);
    EXPECT_EQ(host::intr_claims[0].irq, 11);
    EXPECT_EQ(host::intr_claims[0].ipl, 5);
    EXPECT_EQ(host::intr_claims[0].name, "irq 11");
    EXPECT_EQ(host::intr_claims[0].arg, &arg);
    EXPECT_EQ(pci_intr_evcnt(&footbridge_pci_chipset, 11), &footbridge_intrq[11].iq_ev);
    pci_intr_disestablish(&footbridge_pci_chipset, cookie);
    ASSERT_EQ(host::intr_disestablished.size(), 1u);
    // The bridge gets back its own cookie, not the chipset's.
    EXPECT_EQ(host::intr_disestablished[0], &host::intr_claims[0]);

    // When the bridge refuses the claim the chipset must return null, so that a driver can tell it
    // has no interrupt. The switch is global and is turned off again for the tests that follow.
    host::intr_claim_fails = true;
    EXPECT_EQ(pci_intr_establish(&footbridge_pci_chipset, 9, 5, handler, &arg), nullptr);
    host::intr_claim_fails = false;
}

TEST(FootbridgePci, IsaHandlesGoToTheIsaController) {
    host::reset_machine_state();
    host::intr_claims.clear();
    host::intr_disestablished.clear();
    host::isa_calls = {};
    host::isa_accept = true;
    auto handler = [](void*) { return 1; };
    // The 0x80 bit selects the ISA controller and the rest is the interrupt number: 0x8e becomes
    // ISA 14, established as edge triggered. No claim may appear at the bridge, and on release the
    // ISA controller must get its own cookie back.
    void* cookie = pci_intr_establish(&footbridge_pci_chipset, 0x8e, 5, handler, nullptr);
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(host::isa_calls.establishes, 1);
    EXPECT_EQ(host::isa_calls.irq, 14);
    EXPECT_EQ(host::isa_calls.type, IST_EDGE);
    EXPECT_EQ(host::isa_calls.level, 5);
    EXPECT_TRUE(host::intr_claims.empty());
    (void)pci_intr_evcnt(&footbridge_pci_chipset, 0x8e);
    EXPECT_EQ(host::isa_calls.evcnt_irq, 14);
    pci_intr_disestablish(&footbridge_pci_chipset, cookie);
    EXPECT_EQ(host::isa_calls.disestablished, &host::isa_calls);
    EXPECT_TRUE(host::intr_disestablished.empty());
    // Refused by the controller: nothing is kept.
    host::isa_accept = false;
    EXPECT_EQ(pci_intr_establish(&footbridge_pci_chipset, 0x83, 5, handler, nullptr), nullptr);
    host::isa_calls = {};
}

// ---- Enumeration.

TEST_F(PciTest, WalksFunctionZeroThenTheOthersOfMultiFunctionDevices) {
    add_fn(0, 1, 0, PCI_ID_CODE(0x1234, 0x0001));
    add_fn(0, 1, 3, PCI_ID_CODE(0x1234, 0x0002));           // ignored: device 1 is single-function
    add_fn(0, 4, 0, PCI_ID_CODE(0x1234, 0x0003), 0x02000000, 0x00800008);  // multi-function
    add_fn(0, 4, 2, PCI_ID_CODE(0x1234, 0x0004));
    add_fn(0, 6, 1, PCI_ID_CODE(0x1234, 0x0005));            // no function 0: skipped
    add_fn(0, 7, 0, PCI_ID_CODE(0x1234, 0x0006), 0, 0x00030000);  // header type 3
    add_fn(0, 8, 0, PCI_ID_CODE(0x0000, 0x0006));            // vendor 0
    add_fn(0, 21, 0, PCI_ID_CODE(0x1234, 0x0007));           // beyond bus_maxdevs
    // Device 4 shows that a gap does not end the scan of a multi-function device: function 1 is
    // absent, yet function 2 is still offered.
    EXPECT_EQ(walk(&sc), (dfs{{1, 0}, {4, 0}, {4, 2}}));
    // Locators narrow the walk without changing its rules. A device number alone gives all the
    // functions found there, a full pair gives one, and a device with nothing behind it gives an
    // empty list instead of an error.
    EXPECT_EQ(walk(&sc, 4, -1), (dfs{{4, 0}, {4, 2}}));
    EXPECT_EQ(walk(&sc, 4, 2), (dfs{{4, 2}}));
    EXPECT_EQ(walk(&sc, 5, -1), (dfs{}));
}

TEST_F(PciTest, QuirkRows) {
    // Multi-function bit clear, probed at all eight functions.
    add_fn(0, 2, 0, PCI_ID_CODE(PCI_VENDOR_INTEL, PCI_PRODUCT_INTEL_82371FB_ISA));
    // Function 0 keeps the default header word without the multi-function bit, so by the ordinary
    // rule functions 1 and 7 would stay hidden; they are found because the quirk table has a row
    // for function 0's id.
    add_fn(0, 2, 1, PCI_ID_CODE(PCI_VENDOR_INTEL, 0x1230));
    add_fn(0, 2, 7, PCI_ID_CODE(PCI_VENDOR_INTEL, 0x1231));
    // Functions 1 and 2 skipped although present.
    add_fn(0, 5, 0, PCI_ID_CODE(PCI_VENDOR_NVIDIA, PCI_PRODUCT_NVIDIA_HOST_02A5), 0x06000000, 0x00800000);
    // The multi-function bit is set and all eight functions exist, so the absence of 1 and 2 from
    // the result can come from nothing but the quirk.
    for (int f = 1; f < 8; f++) add_fn(0, 5, f, PCI_ID_CODE(PCI_VENDOR_NVIDIA, 0x0100 + f));
    EXPECT_EQ(walk(&sc), (dfs{{2, 0}, {2, 1}, {2, 7}, {5, 0}, {5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}}));

    const struct pci_quirkdata* q = pci_lookup_quirkdata(PCI_VENDOR_NVIDIA, PCI_PRODUCT_NVIDIA_HOST_02A5);
    ASSERT_NE(q, nullptr);
    // The two bits are the skip marks for functions 1 and 2. The printing test below sees the same
    // value spelled out as skipfunc1,skipfunc2.
    EXPECT_EQ(q->quirks, 0x18);
    EXPECT_EQ(pci_lookup_quirkdata(PCI_VENDOR_INTEL, 0x1230), nullptr);
}

TEST_F(PciTest, AttachArgumentsSwizzleBehindABridgeAndDropCacheCommands) {
    // The pin seen on the far side of a bridge is ((pin - 1 + swizzle) mod 4) + 1, where the
    // swizzle is the bus's own value, 0 here, plus the device number. INTA at device 2 gives (0 +
    // 2) mod 4 + 1 = 3; INTD at device 3 gives (3 + 3) mod 4 + 1 = 3 as well.
    fake_fn& a = add_fn(1, 2, 0, PCI_ID_CODE(0x1234, 0x0001));
    a.cfg[PCI_INTERRUPT_REG / 4] = 0x0100 | 0x0b;  // INTA, line 11
    fake_fn& b = add_fn(1, 3, 0, PCI_ID_CODE(0x1234, 0x0002), 0x02000000, 0x00000000);  // cache line 0
    b.cfg[PCI_INTERRUPT_REG / 4] = 0x0400;  // INTD
    add_fn(1, 4, 0, PCI_ID_CODE(0x1234, 0x0003));  // no pin

    const pcitag_t bridge = tag(0, 9, 0);
    sc.sc_bus = 1;
    // A non-null bridge tag is what makes the bus count as one behind a bridge. The bus state
    // keeps a pointer to the local variable, so `bridge` has to outlive the walk.
    sc.sc_bridgetag = &bridge;
    sc.sc_intrswiz = 0;
    sc.sc_intrtag = bridge;
    ASSERT_EQ(walk(&sc), (dfs{{2, 0}, {3, 0}, {4, 0}}));
    EXPECT_EQ(seen_pa[0].pai_rawintrpin, 1);
    EXPECT_EQ(seen_pa[0].pai_intrpin, 3);  // INTC
    EXPECT_EQ(seen_pa[0].pai_intrswiz, 2);
    EXPECT_EQ(seen_pa[0].pai_intrtag, bridge);
    EXPECT_EQ(seen_pa[0].pai_intrline, 0x0b);
    EXPECT_EQ(seen_pa[0].pai_bus, 1);
    EXPECT_EQ(seen_pa[0].pai_tag, tag(1, 2, 0));
    EXPECT_EQ(seen_pa[0].pai_flags, PCIF_IO | PCIF_MEM | PCIF_MRL | PCIF_MRM | PCIF_MWI);
    EXPECT_EQ(seen_pa[1].pai_intrpin, 3);  // INTD + 3 wraps to INTC
    // With a cache line size of 0 the commands that work on whole cache lines cannot be used, so
    // the read-line, read-multiple and write-invalidate flags are taken away while the two space
    // flags remain.
    EXPECT_EQ(seen_pa[1].pai_flags, PCIF_IO | PCIF_MEM);
    // Pin 0 means the function has no interrupt and must stay 0; running it through the swizzle
    // would invent a pin.
    EXPECT_EQ(seen_pa[2].pai_intrpin, 0);

    // On the root bus the function routes by its own tag, unswizzled.
    add_fn(0, 2, 0, PCI_ID_CODE(0x1234, 0x0001)).cfg[PCI_INTERRUPT_REG / 4] = 0x0100;
    sc.sc_bus = 0;
    // Clearing the bridge tag makes this a root bus again. sc_intrtag still holds the bridge's
    // tag, and the checks below show that it is not used in that case.
    sc.sc_bridgetag = nullptr;
    ASSERT_EQ(walk(&sc), (dfs{{2, 0}}));
    EXPECT_EQ(seen_pa[0].pai_intrpin, 1);
    EXPECT_EQ(seen_pa[0].pai_intrswiz, 0);
    EXPECT_EQ(seen_pa[0].pai_intrtag, tag(0, 2, 0));
}

TEST_F(PciTest, FindDeviceStopsAtTheFirstMatchAndCopiesItsArguments) {
    add_fn(0, 1, 0, PCI_ID_CODE(0x1234, 0x0001));
    add_fn(0, 3, 0, PCI_ID_CODE(0x10b9, 0x5229));
    add_fn(0, 5, 0, PCI_ID_CODE(0x10b9, 0x5229));
    struct pci_attach_info out = {};
    const int locs[2] = {-1, -1};
    // The match routine answers 7 instead of 1 to show that the enumeration passes the matcher's
    // own nonzero value back. Devices 3 and 5 both fit, so the 3 in the copied arguments proves
    // that the walk stopped at the first.
    auto ide = [](const struct pci_attach_info* pa) { return PCI_PRODUCT(pa->pai_id) == 0x5229 ? 7 : 0; };
    EXPECT_EQ(pci_enumerate_bus(&sc, locs, ide, &out), 7);
    EXPECT_EQ(out.pai_device, 3);
}

TEST_F(PciTest, BusMatchAndSurroundings) {
    int loc[1] = {-1};
    struct cfdata cf = {"pci", "pci", 0, CFSTATE_STAR, loc, 0, nullptr};
    struct pcibus_attach_info pba = {};
    // A locator of -1 accepts any bus, but the bus number must still lie in 0 to 255, so 256 and
    // -1 are refused even with the wildcard.
    const struct {
        int locator, bus, want;
    } cases[] = {{-1, 0, 1}, {-1, 255, 1}, {2, 2, 1}, {2, 3, 0}, {-1, 256, 0}, {-1, -1, 0}};
    for (const auto& c : cases) {
        loc[0] = c.locator;
        pba.pba_bus = c.bus;
        EXPECT_EQ(pcimatch(nullptr, &cf, &pba), c.want) << c.locator << " " << c.bus;
    }
    uint8_t order[32];
    // The result is the number of entries written: the 21 devices of the bus, or the size of the
    // array if that is smaller. Devices are listed in ascending order, so entry n holds n.
    EXPECT_EQ(pci_bus_devorder(&fake_chipset, 0, order, 32), 21);
    EXPECT_EQ(order[20], 20);
    EXPECT_EQ(pci_bus_devorder(&fake_chipset, 0, order, 5), 5);
    EXPECT_EQ(order[4], 4);
    pci_chipset_handle pc = nullptr;
    EXPECT_EQ(pci_chipset_tag_create(&fake_chipset, 0, nullptr, nullptr, &pc), EOPNOTSUPP);
    EXPECT_FALSE(pci_dma64_available(nullptr));
}

TEST_F(PciTest, AttachReportsTheSpacesAndCommands) {
    struct {
        int flags;
        int howto;
        const char* text;
    } const cases[] = {
        {PCIF_IO | PCIF_MEM | PCIF_MRL | PCIF_MWI, AB_VERBOSE,
         "\npci0: i/o space, memory space enabled, rd/line, wr/inv ok\n"},
        {PCIF_MEM | PCIF_MRM, AB_VERBOSE, "\npci0: memory space enabled, rd/mult ok\n"},
        {PCIF_IO, AB_VERBOSE, "\npci0: i/o space enabled\n"},
        {PCIF_IO | PCIF_MEM, 0, "\n"},
        {PCIF_MRL, AB_VERBOSE, "\npci0: no spaces enabled!\n"},
    };
    // Each row gets its own bus and device, so that the values checked below can come from this
    // attach alone. The fake machine has no functions, hence no children print anything into the
    // compared text.
    for (const auto& c : cases) {
        struct pci_bus_state bus_sc = {};
        struct device self = {};
        strlcpy(self.dv_xname, "pci0", sizeof(self.dv_xname));
        self.dv_private = &bus_sc;
        struct pcibus_attach_info pba = {};
        pba.pba_pc = &fake_chipset;
        pba.pba_flags = c.flags;
        boothowto = c.howto;
        (void)host::console_take();
        pciattach(nullptr, &self, &pba);
        // Put back before the checks, since the flag is global and the text has been captured by
        // now.
        boothowto = 0;
        EXPECT_EQ(host::console_take(), c.text) << c.flags;
        // A bus with neither space enabled is not walked: its device limit stays 0 and it gets no
        // hook for registering children. The power handlers are registered in either case.
        const bool enabled = (c.flags & (PCIF_IO | PCIF_MEM)) != 0;
        EXPECT_EQ(bus_sc.sc_maxndevs, enabled ? 21 : 0) << c.flags;
        EXPECT_EQ(self.dv_driver_child_register, enabled ? pci_child_register : nullptr) << c.flags;
        EXPECT_NE(self.dv_flags & DEVF_POWER_HANDLERS, 0) << c.flags;
        EXPECT_EQ(bus_sc.sc_dev, &self);
    }
}

TEST(PciModule, DriverModuleAndAutoloadAtBoot) {
    EXPECT_STREQ(modinfo_pci.mi_name, "pci");
    EXPECT_EQ(modinfo_pci.mi_class, MODULE_CLASS_DRIVER);
    EXPECT_EQ(modinfo_pci.mi_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(modinfo_pci.mi_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(modinfo_pci.mi_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    EXPECT_EQ(modinfo_pci.mi_modcmd(MODULE_CMD_AUTOUNLOAD, nullptr), ENOTTY);
    // While automatic loading is off, as it is at boot, a driver's lookup of
    // the names module is refused and the bus prints numbers.
    const bool saved = module_autoload_on;
    // Switched off explicitly so that the result does not depend on what ran before, and restored
    // afterwards.
    module_autoload_on = false;
    EXPECT_EQ(module_autoload("pciverbose", MODULE_CLASS_MISC), EPERM);
    module_autoload_on = saved;
}

// ---- Base-address registers.

TEST_F(PciTest, IoAndMemoryDecodes) {
    // The size is the lowest address bit set in the mask once the type bits are removed. The mask
    // 0xffffff01 becomes 0xffffff00, so 0x100. The mask 0x0000fffd becomes 0xfffc, so 4, which
    // shows that an I/O window decoding just 16 address bits is sized correctly. Flag value 4 is
    // the prefetchable mark.
    struct {
        const char* what;
        uint32_t value, mask;
        pcireg_t type;
        int ret;
        bus_addr_t base;
        bus_size_t size;
        int flags;
        const char* message;
    } const cases[] = {
        {"io 256", 0x0000e001, 0xffffff01, PCI_MAPREG_TYPE_IO, 0, 0xe000, 0x100, 0, ""},
        {"io 4", 0x0000e0a1, 0x0000fffd, PCI_MAPREG_TYPE_IO, 0, 0xe0a0, 4, 0, ""},
        {"io void", 0x00000001, 0x00000001, PCI_MAPREG_TYPE_IO, 1, 0, 0, 0, ""},
        {"io asked, mem found", 0xe0000000, 0xfff00000, PCI_MAPREG_TYPE_IO, 1, 0, 0, 0, ""},
        {"mem 1 MB", 0xe0000000, 0xfff00000, PCI_MAPREG_TYPE_MEM, 0, 0xe0000000, 0x100000, 0, ""},
        {"mem prefetchable", 0xe8000008, 0xffff0008, PCI_MAPREG_TYPE_MEM, 0, 0xe8000000, 0x10000, 4, ""},
        {"mem asked, io found", 0x0000e001, 0xffffff01, PCI_MAPREG_TYPE_MEM, 1, 0, 0, 0,
         "pci_mem_find: expected type mem, found i/o\n"},
        {"below 1 MB asked, 32-bit found", 0xe0000000, 0xfff00000, PCI_MAPREG_MEM_TYPE_32BIT_1M, 1, 0, 0, 0,
         "pci_mem_find: expected mem type 00000002, found 00000000\n"},
        {"reserved type", 0xe0000006, 0xfff00006, PCI_MAPREG_MEM_TYPE_RESERVED, 1, 0, 0, 0,
         "pci_mem_find: reserved mapping register type\n"},
        {"mem void", 0x00000000, 0x00000000, PCI_MAPREG_TYPE_MEM, 1, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        fake.fns.clear();
        fake_fn& f = add_fn(0, 1, 0, PCI_ID_CODE(0x1234, 1));
        f.cfg[0x10 / 4] = c.value;
        f.bar_mask[0x10] = c.mask;
        bus_addr_t base = 0;
        bus_size_t size = 0;
        // Starts at -1 so that a successful call must store the flags even when they are 0.
        int flags = -1;
        EXPECT_EQ(pci_mapreg_info(&fake_chipset, tag(0, 1, 0), 0x10, c.type, &base, &size, &flags), c.ret) << c.what;
        if (c.ret == 0) {
            EXPECT_EQ(base, c.base) << c.what;
            EXPECT_EQ(size, c.size) << c.what;
            EXPECT_EQ(flags, c.flags) << c.what;
        }
        EXPECT_EQ(host::console_take(), c.message) << c.what;
        // Sizing always puts the value back.
        EXPECT_EQ(f.cfg[0x10 / 4], c.value) << c.what;
        // The stored value alone would prove little, because the fake does not overwrite it during
        // a probe. That sizing mode has ended shows that a restoring write was really made.
        EXPECT_FALSE(f.sizing[0x10]) << c.what;
    }
}

TEST_F(PciTest, SixtyFourBitBars) {
    // For a mask of 0xff00000c the type bits go and 0xff000000 is left, whose lowest set bit is
    // 0x01000000, or 16 MB. A window can be refused either because its address has bits in the
    // upper half or because its size does not fit in 32 bits; the 8 GB row is of the second kind.
    struct {
        const char* what;
        uint32_t mask, upper, upper_mask;
        pcireg_t type;
        int ret;
        bool upper_sized;
        const char* message;
    } const cases[] = {
        // A lower mask with bit 31 set leaves the upper half unsized.
        {"16 MB, upper 0", 0xff00000c, 0, 0xffffffff, PCI_MAPREG_MEM_TYPE_64BIT, 0, false, ""},
        {"16 MB, upper set", 0xff00000c, 1, 0xffffffff, PCI_MAPREG_MEM_TYPE_64BIT, 1, false,
         "pci_mem_find: 64-bit memory map which is inaccessible on a 32-bit platform\n"},
        // A 32-bit request neither sizes nor looks at the upper half.
        {"16 MB, upper set, 32-bit request", 0xff00000c, 1, 0xffffffff, PCI_MAPREG_MEM_TYPE_32BIT, 0, false, ""},
        {"8 GB", 0x0000000c, 0, 0xfffffffe, PCI_MAPREG_MEM_TYPE_64BIT, 1, true,
         "pci_mem_find: 64-bit memory map which is inaccessible on a 32-bit platform\n"},
        // 4 GB decodes no bit of the lower half: no size this machine can use.
        {"4 GB", 0x0000000c, 0, 0xffffffff, PCI_MAPREG_MEM_TYPE_64BIT, 1, true, ""},
    };
    for (const auto& c : cases) {
        fake.fns.clear();
        fake.writes.clear();
        fake_fn& f = add_fn(0, 1, 0, PCI_ID_CODE(0x1234, 1));
        // The BAR pair takes 0x18 and 0x1c, the second being the upper half of the address. Its
        // contents come from the row.
        f.cfg[0x18 / 4] = 0xe000000c;  // 64-bit, prefetchable
        f.bar_mask[0x18] = c.mask;
        f.cfg[0x1c / 4] = c.upper;
        f.bar_mask[0x1c] = c.upper_mask;
        bus_addr_t base = 0;
        bus_size_t size = 0;
        int flags = -1;
        EXPECT_EQ(pci_mapreg_info(&fake_chipset, tag(0, 1, 0), 0x18, c.type, &base, &size, &flags), c.ret) << c.what;
        if (c.ret == 0) {
            EXPECT_EQ(base, 0xe0000000u) << c.what;
            EXPECT_EQ(size, 0x1000000u) << c.what;
            EXPECT_EQ(flags, BUS_SPACE_MAP_PREFETCHABLE) << c.what;
        }
        EXPECT_EQ(host::console_take(), c.message) << c.what;
        EXPECT_EQ(f.cfg[0x1c / 4], c.upper) << c.what;
        bool upper_written = false;
        // Sizing a register needs writes to it, so the log tells whether the upper half was
        // probed. The results alone would not show an unneeded probe.
        for (const auto& w : fake.writes) upper_written |= w.first == 0x1c;
        EXPECT_EQ(upper_written, c.upper_sized) << c.what;
    }
    // Bit 31 already decoded by the lower half: the upper half is not sized.
    fake.fns.clear();
    fake_fn& f = add_fn(0, 1, 0, PCI_ID_CODE(0x1234, 1));
    // This is a 2 GB window: the mask without its type bits is 0x80000000. Base and flags are
    // passed as null, which must be accepted.
    f.cfg[0x10 / 4] = 0x80000004;
    f.bar_mask[0x10] = 0x80000004;
    f.bar_mask[0x14] = 0x00000001;  // would fail if it were sized
    bus_size_t size = 0;
    EXPECT_EQ(pci_mapreg_info(&fake_chipset, tag(0, 1, 0), 0x10, PCI_MAPREG_MEM_TYPE_64BIT, nullptr, &size, nullptr), 0);
    EXPECT_EQ(size, 0x80000000u);
    // The three calls break preconditions, so they panic instead of returning an error. Register
    // 0x24 is the last BAR and has no register after it for an upper half; 0x0c lies before the
    // BARs; 0x12 is not a multiple of four.
    HOST_EXPECT_PANIC(pci_mapreg_info(&fake_chipset, tag(0, 1, 0), 0x24, PCI_MAPREG_MEM_TYPE_64BIT, nullptr,
                                      nullptr, nullptr),
                      "pci_mem_find: bad 64-bit request");
    HOST_EXPECT_PANIC(pci_mapreg_info(&fake_chipset, tag(0, 1, 0), 0x0c, PCI_MAPREG_TYPE_MEM, nullptr, nullptr,
                                      nullptr),
                      "pci_mem_find: bad request");
    HOST_EXPECT_PANIC(pci_mapreg_info(&fake_chipset, tag(0, 1, 0), 0x12, PCI_MAPREG_TYPE_IO, nullptr, nullptr,
                                      nullptr),
                      "pci_io_find: bad request");
}

TEST_F(PciTest, ProbeAndType) {
    fake_fn& f = add_fn(0, 1, 0, PCI_ID_CODE(0x1234, 1));
    f.cfg[0x10 / 4] = 0xe0000004;
    f.bar_mask[0x10] = 0xfff00004;
    f.cfg[0x18 / 4] = 0x0000e001;
    f.bar_mask[0x18] = 0xffffff01;
    // A mask of 0 stands for an unimplemented BAR. The probe answers 0 for it, and takes a null
    // pointer for the type.
    f.bar_mask[0x1c] = 0;
    // An impossible type, so the check after the probe shows that it was filled in.
    pcireg_t type = 99;
    EXPECT_EQ(pci_mapreg_probe(&fake_chipset, tag(0, 1, 0), 0x10, &type), 1);
    EXPECT_EQ(type, PCI_MAPREG_MEM_TYPE_64BIT);
    EXPECT_EQ(pci_mapreg_type(&fake_chipset, tag(0, 1, 0), 0x10), PCI_MAPREG_MEM_TYPE_64BIT);
    EXPECT_EQ(pci_mapreg_probe(&fake_chipset, tag(0, 1, 0), 0x18, &type), 1);
    EXPECT_EQ(type, PCI_MAPREG_TYPE_IO);
    EXPECT_EQ(pci_mapreg_type(&fake_chipset, tag(0, 1, 0), 0x18), PCI_MAPREG_TYPE_IO);
    EXPECT_EQ(pci_mapreg_probe(&fake_chipset, tag(0, 1, 0), 0x1c, nullptr), 0);
}

// A tag whose map records what it was asked.
struct map_call {
    // The arguments of one call to a tag's map routine, kept so that a test can compare them with
    // the window it asked for.
    bus_addr_t addr;
    bus_size_t size;
    int flags;
};
std::vector<map_call> map_calls;
// The handle is derived from the address, so a test can tell that the handle passed back belongs
// to the window that was mapped. This routine does not refuse anything; a failure seen by the
// caller therefore arose before the map call.
int record_map(void*, bus_addr_t addr, bus_size_t size, int flags, bus_space_handle_t* hp) {
    map_calls.push_back({addr, size, flags});
    *hp = 0x5000 + addr;
    return 0;
}

TEST_F(PciTest, Windows) {
    struct bus_space memt = {};
    memt.bs_map = record_map;
    // Both tags record through the same routine. They are separate objects so that the address of
    // the returned tag shows which space was chosen.
    struct bus_space iot = memt;
    fake_fn& f = add_fn(0, 1, 0, PCI_ID_CODE(0x1234, 1));
    f.cfg[0x10 / 4] = 0xe0000008;
    f.bar_mask[0x10] = 0xffffff08;  // 256 bytes, prefetchable
    f.cfg[0x14 / 4] = 0x0000e001;
    f.bar_mask[0x14] = 0xffffff01;
    struct pci_attach_info pa = {};
    pa.pai_pc = &fake_chipset;
    pa.pai_tag = tag(0, 1, 0);
    pa.pai_memt = &memt;
    pa.pai_iot = &iot;
    pa.pai_flags = PCIF_IO | PCIF_MEM;

    // The BAR spans 0x100 bytes. A window of 0x80 at offset 0x80 ends exactly at 0x100 and fits;
    // 0x100 at 0x80 would end at 0x180 and is refused. Window 0 means the whole BAR, which leaves
    // no room for a nonzero offset.
    struct {
        const char* what;
        bus_size_t window, offset;
        int ret;
    } const cases[] = {
        {"whole", 0, 0, 0},           {"window at 0", 0x100, 0, 0},   {"window at 0x80", 0x80, 0x80, 0},
        {"past the end", 0x100, 0x80, 1}, {"larger", 0x200, 0, 1},  {"offset with size 0", 0, 0x80, 1},
    };
    for (const auto& c : cases) {
        map_calls.clear();
        bus_space_tag_t t = nullptr;
        bus_space_handle_t h = 0;
        bus_addr_t base = 0;
        bus_size_t size = 0;
        EXPECT_EQ(pci_mapreg_submap(&pa, 0x10, PCI_MAPREG_TYPE_MEM, BUS_SPACE_MAP_LINEAR, c.window, c.offset, &t, &h,
                                    &base, &size),
                  c.ret)
            << c.what;
        if (c.ret != 0) {
            // A refused request must not have reached the bus space, otherwise a mapping would be
            // left that nobody unmaps.
            EXPECT_TRUE(map_calls.empty()) << c.what;
            continue;
        }
        const bus_size_t want = c.window != 0 ? c.window : 0x100;
        ASSERT_EQ(map_calls.size(), 1u) << c.what;
        EXPECT_EQ(map_calls[0].addr, 0xe0000000u + c.offset) << c.what;
        EXPECT_EQ(map_calls[0].size, want) << c.what;
        // The caller's flags are combined with the prefetchable flag found in the BAR; neither
        // replaces the other.
        EXPECT_EQ(map_calls[0].flags, BUS_SPACE_MAP_LINEAR | BUS_SPACE_MAP_PREFETCHABLE) << c.what;
        EXPECT_EQ(t, &memt);
        EXPECT_EQ(base, 0xe0000000u + c.offset);
        EXPECT_EQ(size, want);
        EXPECT_EQ(h, 0x5000 + 0xe0000000u + c.offset);
    }
    map_calls.clear();
    bus_space_tag_t t = nullptr;
    // The handle, base and size pointers may be null when the caller has no use for them.
    EXPECT_EQ(pci_mapreg_map(&pa, 0x14, PCI_MAPREG_TYPE_IO, 0, &t, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(t, &iot);
    ASSERT_EQ(map_calls.size(), 1u);
    EXPECT_EQ(map_calls[0].addr, 0xe000u);
    // A space the bus did not enable is not mapped.
    pa.pai_flags = PCIF_MEM;
    EXPECT_EQ(pci_mapreg_map(&pa, 0x14, PCI_MAPREG_TYPE_IO, 0, nullptr, nullptr, nullptr, nullptr), 1);
    // The reverse case: now I/O is enabled and the memory BAR is refused.
    pa.pai_flags = PCIF_IO;
    EXPECT_EQ(pci_mapreg_map(&pa, 0x10, PCI_MAPREG_TYPE_MEM, 0, nullptr, nullptr, nullptr, nullptr), 1);

    // The ROM BAR is switched on when it is mapped.
    pa.pai_flags = PCIF_MEM;
    f.cfg[PCI_MAPREG_ROM / 4] = 0xc0000000;
    f.bar_mask[PCI_MAPREG_ROM] = 0xffff0000;
    EXPECT_EQ(pci_mapreg_map(&pa, PCI_MAPREG_ROM, PCI_MAPREG_TYPE_MEM, 0, nullptr, nullptr, nullptr, nullptr), 0);
    // Bit 0 of this BAR is its address decode enable. Without it the mapping would exist, but the
    // ROM would not answer.
    EXPECT_EQ(f.cfg[PCI_MAPREG_ROM / 4], 0xc0000001u);
}

// ---- Memory ranges recorded at attach.

TEST_F(PciTest, RangesRecordedPerFunction) {
    // A display function of this vendor with a 16 MB window gets two ranges, one per 8 MB half,
    // each 0x800000 - 0x1000 = 0x7ff000 bytes long, so the last page of each half is left out. The
    // BARs are then read in order, and the 64-bit one uses up 0x18 and 0x1c, so the next range
    // comes from 0x20.
    fake_fn& f = add_fn(0, 1, 0, PCI_ID_CODE(PCI_VENDOR_ATI, 0x4750), 0x03000000);
    f.cfg[0x10 / 4] = 0xe0000008;
    f.bar_mask[0x10] = 0xff000008;  // 16 MB: split in two apertures
    f.cfg[0x14 / 4] = 0x0000e001;
    f.bar_mask[0x14] = 0xffffff01;  // I/O: not recorded
    f.cfg[0x18 / 4] = 0xd0000004;
    f.bar_mask[0x18] = 0xfffff004;  // 64-bit, 4 KB
    f.bar_mask[0x1c] = 0xffffffff;
    f.cfg[0x20 / 4] = 0xd8000000;
    f.bar_mask[0x20] = 0xffff0000;
    struct pci_function_slot* slot = PCI_SC_SLOT(&sc, 1, 0);
    // Probing with a match routine records the ranges and attaches nothing.
    EXPECT_EQ(pci_probe_device(&sc, tag(0, 1, 0), record_match, nullptr), 0);
    const struct pci_range want[] = {
        {0xe0000000, 0x7ff000, 6},
        {0xe0800000, 0x7ff000, 6},
        {0xd0000000, 0x1000, 0},
        {0xd8000000, 0x10000, 0},
        {0, 0, 0},
    };
    // The last row is an empty entry. It matters because a range of size 0 ends the list for those
    // who search it.
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        EXPECT_EQ(slot->c_range[i].r_offset, want[i].r_offset) << i;
        EXPECT_EQ(slot->c_range[i].r_size, want[i].r_size) << i;
        EXPECT_EQ(slot->c_range[i].r_flags, want[i].r_flags) << i;
    }
    EXPECT_EQ(slot->c_dev, nullptr);
}

// ---- Expansion ROMs.

struct fake_rom {
    // The ROM's contents and the number of byte reads made so far. The count is the guard against
    // a walk that does not advance.
    std::vector<uint8_t> bytes;
    long reads = 0;
};
fake_rom* rom;
// Handles are plain offsets into the image. Reads past its end give 0xff instead of touching
// memory outside the vector, so a test can offer a truncated ROM.
uint8_t rom_r1(void*, bus_space_handle_t h, bus_size_t o) {
    if (++rom->reads > 100000) throw std::runtime_error("ROM walk does not end");
    return h + o < rom->bytes.size() ? rom->bytes[h + o] : 0xff;
}
// Wider reads are put together from byte reads in little-endian order, so the bounds check and the
// read count in rom_r1 apply to them as well.
uint16_t rom_r2(void* c, bus_space_handle_t h, bus_size_t o) { return rom_r1(c, h, o) | rom_r1(c, h, o + 1) << 8; }
uint32_t rom_r4(void* c, bus_space_handle_t h, bus_size_t o) { return rom_r2(c, h, o) | uint32_t(rom_r2(c, h, o + 2)) << 16; }
int rom_subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nh) {
    *nh = h + o;
    return 0;
}

// An image at `at` of `units` 512-byte units for the given ids and code type.
void put_image(std::vector<uint8_t>& b, size_t at, uint16_t vendor, uint16_t product, uint32_t class_code, uint8_t code,
               uint16_t units, bool last) {
    // Grows the buffer just enough for the header and data structure and does not shrink it, so
    // several images can be laid down in turn. The length claimed in `units` is independent of
    // this; the cases resize the buffer afterwards to the ROM size they want.
    if (b.size() < at + 0x100) b.resize(at + 0x100, 0);
    auto put16 = [&](size_t o, uint16_t v) {
        b[o] = v & 0xff;
        b[o + 1] = v >> 8;
    };
    put16(at, 0xaa55);
    // The word at 0x18 is the pointer to the data structure, relative to the start of the image.
    // With the image at 0x400 the structure lies at 0x440.
    put16(at + 0x18, 0x40);
    const size_t d = at + 0x40;
    b[d] = 'P';
    b[d + 1] = 'C';
    b[d + 2] = 'I';
    b[d + 3] = 'R';
    put16(d + 4, vendor);
    put16(d + 6, product);
    put16(d + 0x10, units);
    b[d + 0xd] = class_code & 0xff;
    b[d + 0xe] = (class_code >> 8) & 0xff;
    b[d + 0xf] = (class_code >> 16) & 0xff;
    b[d + 0x14] = code;
    // Bit 7 of this byte marks the last image, where the search has to stop.
    b[d + 0x15] = last ? 0x80 : 0;
}

TEST_F(PciTest, RomImages) {
    struct bus_space romt = {};
    romt.bs_r_1 = rom_r1;
    romt.bs_r_2 = rom_r2;
    romt.bs_r_4 = rom_r4;
    romt.bs_subregion = rom_subregion;
    struct pci_attach_info pa = {};
    pa.pai_id = PCI_ID_CODE(0x1002, 0x4750);
    // The revision in the low byte must not take part in the comparison, since the image carries
    // the three class bytes without it.
    pa.pai_class = 0x03000000 | 0x01;  // display, revision 1
    fake_rom r;
    rom = &r;

    // Images are found by adding lengths in 512-byte units. The first image has 2 units, so the
    // second starts at 0x400, and its 4 units give size 0x800. A mismatch in ids or code type
    // moves the search on to the next image, unless the image is marked last.
    struct {
        const char* what;
        void (*build)(std::vector<uint8_t>&);
        int type;
        int ret;
        bus_space_handle_t at;
        bus_size_t size;
        const char* message;
    } const cases[] = {
        {"second image", [](std::vector<uint8_t>& b) {
             put_image(b, 0, 0x1002, 0x4750, 0x030000, 0, 2, false);
             put_image(b, 0x400, 0x1002, 0x4750, 0x030000, 1, 4, true);
             b.resize(0x1000, 0);
         }, 1, 0, 0x400, 0x800, ""},
        {"first image", [](std::vector<uint8_t>& b) {
             put_image(b, 0, 0x1002, 0x4750, 0x030000, 0, 2, false);
             put_image(b, 0x400, 0x1002, 0x4750, 0x030000, 1, 4, true);
             b.resize(0x1000, 0);
         }, 0, 0, 0, 0x400, ""},
        {"other ids", [](std::vector<uint8_t>& b) {
             put_image(b, 0, 0x1002, 0x4751, 0x030000, 1, 2, true);
             b.resize(0x1000, 0);
         }, 1, 1, 0, 0, ""},
        {"stops at the last image", [](std::vector<uint8_t>& b) {
             put_image(b, 0, 0x1002, 0x4750, 0x030000, 0, 2, true);
             put_image(b, 0x400, 0x1002, 0x4750, 0x030000, 1, 2, true);
             b.resize(0x1000, 0);
         }, 1, 1, 0, 0, ""},
        {"zero-length image", [](std::vector<uint8_t>& b) {
             // A length of 0 would make the search look at the same image again without end. It
             // has to give up, and the read limit in rom_r1 turns a failure to do so into an
             // error.
             put_image(b, 0, 0x1002, 0x4750, 0x030000, 0, 0, false);
             b.resize(0x1000, 0);
         }, 1, 1, 0, 0, ""},
        {"bad signature", [](std::vector<uint8_t>& b) {
             put_image(b, 0, 0x1002, 0x4750, 0x030000, 1, 2, true);
             b[0x40] = 'X';
             b.resize(0x1000, 0);
         }, 1, 1, 0, 0, "pci_find_rom: bad rom data signature\n"},
        {"data pointer outside", [](std::vector<uint8_t>& b) {
             put_image(b, 0, 0x1002, 0x4750, 0x030000, 1, 2, true);
             // The two bytes form the pointer 0x0ff0. It lies inside the 0x1000-byte ROM, but just
             // 16 bytes remain after it, too few for the data structure, so checking the start
             // alone would not be enough.
             b[0x18] = 0xf0;
             b[0x19] = 0x0f;
             b.resize(0x1000, 0);
         }, 1, 1, 0, 0, "pci_find_rom: rom data ptr out of range\n"},
        {"too small", [](std::vector<uint8_t>& b) {
             put_image(b, 0, 0x1002, 0x4750, 0x030000, 1, 2, true);
             // One byte short of the 0x400 bytes the image claims. The ROM is refused without a
             // message.
             b.resize(0x3ff);
         }, 1, 1, 0, 0, ""},
    };
    for (const auto& c : cases) {
        r.bytes.clear();
        r.reads = 0;
        c.build(r.bytes);
        bus_space_handle_t h = 0xdead;
        bus_size_t size = 0;
        int ret = -1;
        // An endless walk arrives as an exception from rom_r1. Catching it here names the row and
        // lets the remaining rows run.
        try {
            ret = pci_find_rom(&pa, &romt, 0, r.bytes.size(), c.type, &h, &size);
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        }
        EXPECT_EQ(ret, c.ret) << c.what;
        if (c.ret == 0) {
            EXPECT_EQ(h, c.at) << c.what;
            EXPECT_EQ(size, c.size) << c.what;
        }
        EXPECT_EQ(host::console_take(), c.message) << c.what;
    }
}

// ---- Capabilities and power states.

TEST_F(PciTest, CapabilityChains) {
    // In the broken chains the wanted id is absent, so the walk has to follow the bad link. It
    // must then report the function and return "not found" instead of looping or reading the
    // header as a capability.
    struct {
        const char* what;
        std::vector<cap_entry> caps;
        uint32_t bhlc;
        bool caplist;
        int found;  // offset of id 0x01, or 0
        const char* message;
    } const cases[] = {
        {"third entry", {{0x40, 0x05, 0x50, 0}, {0x50, 0x10, 0x60, 0}, {0x60, 0x01, 0, 0x0003}}, 0, true, 0x60, ""},
        {"absent", {{0x40, 0x05, 0x50, 0}, {0x50, 0x10, 0, 0}}, 0, true, 0, ""},
        {"no list bit", {{0x40, 0x01, 0, 0}}, 0, false, 0, ""},
        {"unsupported header", {{0x40, 0x01, 0, 0}}, 0x00030000, true, 0, ""},
        {"loops on itself", {{0x40, 0x05, 0x40, 0}}, 0, true, 0, "Skipping broken PCI header on 0:3:0\n"},
        {"loops through two", {{0x40, 0x05, 0x80, 0}, {0x80, 0x10, 0x40, 0}}, 0, true, 0,
         "Skipping broken PCI header on 0:3:0\n"},
        {"misaligned", {{0x40, 0x05, 0x51, 0}}, 0, true, 0, "Skipping broken PCI header on 0:3:0\n"},
        {"into the header", {{0x40, 0x05, 0x3c, 0}}, 0, true, 0, "Skipping broken PCI header on 0:3:0\n"},
    };
    for (const auto& c : cases) {
        fake.fns.clear();
        // Refilled per row because a chain that loops may use up a good part of the allowance.
        fake.budget = 100000;
        fake_fn& f = add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 1), 0x02000000, c.bhlc);
        f.cfg[PCI_CAPLISTPTR_REG / 4] = c.caps.front().offset;
        for (const cap_entry& e : c.caps) f.cfg[e.offset / 4] = e.id | (e.next << 8) | (e.upper << 16);
        // The chain is written in every row, but announced in the status register just where the
        // row says so. In the "no list bit" row a valid entry therefore exists and must still be
        // ignored.
        if (c.caplist) f.cfg[PCI_COMMAND_STATUS_REG / 4] |= PCI_STATUS_CAPLIST_SUPPORT;
        int offset = -1;
        pcireg_t value = 0;
        int ret = -1;
        try {
            ret = pci_get_capability(&fake_chipset, tag(0, 3, 0), PCI_CAP_PWRMGMT, &offset, &value);
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        }
        EXPECT_EQ(ret, c.found != 0) << c.what;
        if (c.found) {
            EXPECT_EQ(offset, c.found) << c.what;
            // The value is the first word of the capability: id 1 in the low byte and the row's
            // upper half, 3, from bit 16.
            EXPECT_EQ(value, 0x00030001u) << c.what;
        }
        EXPECT_EQ(host::console_take(), c.message) << c.what;
    }
    // A CardBus bridge keeps its pointer at 0x14.
    fake.fns.clear();
    fake_fn& cb = add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 1), 0x06070000, 0x00020000);
    cb.cfg[PCI_COMMAND_STATUS_REG / 4] = PCI_STATUS_CAPLIST_SUPPORT;
    // The ordinary pointer register is left at 0, so the capability can be found just by choosing
    // the register according to header type 2.
    cb.cfg[0x14 / 4] = 0x80;
    cb.cfg[0x80 / 4] = 0x01;
    int offset = 0;
    EXPECT_EQ(pci_get_capability(&fake_chipset, tag(0, 3, 0), PCI_CAP_PWRMGMT, &offset, nullptr), 1);
    EXPECT_EQ(offset, 0x80);
}

// A function with power management at 0x40; `pmc` is the upper half of the
// capability word, `state` the current state.
fake_fn& pm_fn(fake_bus& fb, uint32_t pmc, int state) {
    // Works on the given bus instead of the global one and always uses 0:3:0. The class and header
    // words are not set, so on a new function they are 0, a plain type 0 header.
    fake_fn& f = fb.fns[{0, 3, 0}];
    f.cfg[PCI_ID_REG / 4] = PCI_ID_CODE(0x1234, 1);
    add_caps(f, {{0x40, PCI_CAP_PWRMGMT, 0, pmc}});
    // The control and status register is 4 bytes into the capability. Its low two bits are the
    // power state; 0x100 is there so that a test can see that a transition changes nothing else.
    f.cfg[0x44 / 4] = 0x00000100 | static_cast<uint32_t>(state);  // other control bits kept
    return f;
}

TEST_F(PciTest, PowerStateTransitions) {
    constexpr uint32_t kD1D2 = 0x0600;  // PMC bits 9 and 10
    // Changes to or from D3 wait 10 ms and those to or from D2 wait 200 microseconds; D1 needs no
    // wait. The refused transitions between low-power states have both support bits set, so the
    // error is due to the transition itself and not to a missing state.
    struct {
        const char* what;
        uint32_t pmc;
        int from, to;
        int ret;
        unsigned long delay_us;
        const char* message;
    } const cases[] = {
        {"same state", kD1D2, 3, 3, 0, 0, ""},
        {"D0 to D3", 0, 0, 3, 0, 10000, ""},
        {"D3 to D0", 0, 3, 0, 0, 10000, ""},
        {"D0 to D1", kD1D2, 0, 1, 0, 0, ""},
        {"D1 to D0", kD1D2, 1, 0, 0, 0, ""},
        {"D0 to D2", kD1D2, 0, 2, 0, 200, ""},
        {"D2 to D0", kD1D2, 2, 0, 0, 200, ""},
        {"D3 to D1", kD1D2, 3, 1, EINVAL, 0, "invalid transition from 3 to D1\n"},
        {"D2 to D1", kD1D2, 2, 1, EINVAL, 0, "invalid transition from 2 to D1\n"},
        {"D3 to D2", kD1D2, 3, 2, EINVAL, 0, "invalid transition from 3 to D2\n"},
        {"D1 unsupported", 0, 0, 1, EOPNOTSUPP, 0, "D1 not supported\n"},
        {"D2 unsupported", 0, 0, 2, EOPNOTSUPP, 0, "D2 not supported\n"},
        {"beyond D3", 0, 0, 4, EINVAL, 0, ""},
    };
    for (const auto& c : cases) {
        fake.fns.clear();
        fake.writes.clear();
        host::delay_total_us = 0;
        fake_fn& f = pm_fn(fake, c.pmc, c.from);
        EXPECT_EQ(pci_set_powerstate(&fake_chipset, tag(0, 3, 0), c.to), c.ret) << c.what;
        EXPECT_EQ(host::delay_total_us, c.delay_us) << c.what;
        EXPECT_EQ(host::console_take(), c.message) << c.what;
        // A request that fails or asks for the current state must not touch the function. A
        // successful one makes a single write, and nothing but the state bits changes.
        const bool moved = c.ret == 0 && c.from != c.to;
        EXPECT_EQ(fake.writes.size(), moved ? 1u : 0u) << c.what;
        EXPECT_EQ(f.cfg[0x44 / 4], 0x100u | static_cast<uint32_t>(moved ? c.to : c.from)) << c.what;
        int state = -1;
        EXPECT_EQ(pci_get_powerstate(&fake_chipset, tag(0, 3, 0), &state), 0);
        EXPECT_EQ(state, moved ? c.to : c.from) << c.what;
    }
    fake.fns.clear();
    add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 1));
    int state = -1;
    EXPECT_EQ(pci_get_powerstate(&fake_chipset, tag(0, 3, 0), &state), EOPNOTSUPP);
    // Without the capability even a request for D0 is refused, so a caller has to be ready for
    // this error from functions without power management.
    EXPECT_EQ(pci_set_powerstate(&fake_chipset, tag(0, 3, 0), 0), EOPNOTSUPP);
    EXPECT_EQ(host::console_take(), "pci_set_powerstate not supported\n");
}

TEST_F(PciTest, ActivateWakesToD0) {
    struct device dev = {};
    strlcpy(dev.dv_xname, "tst0", sizeof(dev.dv_xname));
    // The wake routine is passed as a plain function pointer, so the lambda cannot capture and
    // counts in a static. It is reset here because a static outlives one run of the test.
    static int wakes;
    wakes = 0;
    auto wake = [](pci_chipset_handle, pcitag_t, device_t, int) {
        wakes++;
        return 0;
    };
    auto failing = [](pci_chipset_handle, pcitag_t, device_t, int) { return EIO; };
    fake_fn& f = pm_fn(fake, 0, 3);
    // Leaving D3 may lose the function's registers, so a wake routine is required; without one the
    // function stays asleep. An error from the routine is passed on and also leaves the state at
    // D3.
    EXPECT_EQ(pci_activate(&fake_chipset, tag(0, 3, 0), &dev, nullptr), EOPNOTSUPP);
    EXPECT_EQ(host::console_take(), "tst0: unable to wake up from power state D3\n");
    EXPECT_EQ(pci_activate(&fake_chipset, tag(0, 3, 0), &dev, failing), EIO);
    EXPECT_EQ(f.cfg[0x44 / 4] & 3, 3u);
    EXPECT_EQ(pci_activate(&fake_chipset, tag(0, 3, 0), &dev, wake), 0);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(host::console_take(), "tst0: waking up from power state D3\n");
    EXPECT_EQ(f.cfg[0x44 / 4] & 3, 0u);
    // The function is already in D0, so the wake routine is not called a second time.
    EXPECT_EQ(pci_activate(&fake_chipset, tag(0, 3, 0), &dev, wake), 0);
    EXPECT_EQ(wakes, 1);
    // The state bits were 0, so this puts the function in D1. From there it can be woken without a
    // wake routine.
    f.cfg[0x44 / 4] |= 1;
    EXPECT_EQ(pci_activate(&fake_chipset, tag(0, 3, 0), &dev, nullptr), 0);
    EXPECT_EQ(host::console_take(), "tst0: waking up from power state D1\n");
    EXPECT_EQ(pci_activate_null(&fake_chipset, tag(0, 3, 0), &dev, 3), 0);
}

TEST_F(PciTest, VitalProductData) {
    // The reader polls at most 20 times and waits 4 microseconds per poll. A flag that rises on
    // poll 20 is still accepted; with 21 the operation fails.
    struct {
        const char* what;
        int polls;  // reads of the address register before the flag flips
        int ret;
    } const cases[] = {
        {"at once", 1, 0},
        {"on the last poll", 20, 0},
        {"never", 21, 1},
    };
    for (const auto& c : cases) {
        fake.fns.clear();
        fake_fn& f = add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 1));
        add_caps(f, {{0x48, PCI_CAP_VPD, 0, 0}});
        f.vpd_reg = 0x48;
        f.vpd_polls = c.polls;
        f.cfg[0x4c / 4] = 0x11223344;
        fake.writes.clear();
        host::delay_total_us = 0;
        pcireg_t data[2] = {};
        EXPECT_EQ(pci_vpd_read(&fake_chipset, tag(0, 3, 0), 0x10, 2, data), c.ret) << c.what;
        if (c.ret == 0) {
            EXPECT_EQ(data[0], 0x11223344u);
            ASSERT_EQ(fake.writes.size(), 2u);
            // The upper half of the word is the VPD address, 0x10, with the flag in bit 31 clear
            // to ask for a read. The low half keeps the capability's id byte, 3.
            EXPECT_EQ(fake.writes[0], (std::pair<int, uint32_t>{0x48, 0x00100003u}));
            // The flag the device set is cleared again for the next word.
            EXPECT_EQ(fake.writes[1], (std::pair<int, uint32_t>{0x48, 0x00140003u}));
            // Two words were read and each waited through the full number of polls: with 20 polls
            // that is 2 * 4 * 20 = 160 microseconds.
            EXPECT_EQ(host::delay_total_us, 2u * 4 * c.polls) << c.what;
        } else {
            EXPECT_EQ(host::delay_total_us, 20u * 4) << c.what;
            // After the first word times out, the second is not attempted, so there is one address
            // write and 80 microseconds of waiting.
            EXPECT_EQ(fake.writes.size(), 1u) << c.what;
        }
    }
    // A write puts the data first and waits for the flag to clear.
    fake.fns.clear();
    fake_fn& f = add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 1));
    add_caps(f, {{0x48, PCI_CAP_VPD, 0, 0}});
    f.vpd_reg = 0x48;
    f.vpd_polls = 2;
    fake.writes.clear();
    const pcireg_t out[1] = {0xcafef00d};
    EXPECT_EQ(pci_vpd_write(&fake_chipset, tag(0, 3, 0), 0x20, 1, out), 0);
    ASSERT_EQ(fake.writes.size(), 2u);
    // The data must be in place before the address write, because that write starts the transfer.
    // In 0x80200003 the flag is set to ask for a write, and 0x20 is the address.
    EXPECT_EQ(fake.writes[0], (std::pair<int, uint32_t>{0x4c, 0xcafef00du}));
    EXPECT_EQ(fake.writes[1], (std::pair<int, uint32_t>{0x48, 0x80200003u}));
    // 30 polls are more than the limit of 20, so the write reports failure instead of waiting on.
    f.vpd_polls = 30;
    EXPECT_EQ(pci_vpd_write(&fake_chipset, tag(0, 3, 0), 0x20, 1, out), 1);
    fake.fns.clear();
    add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 1));
    pcireg_t data[1];
    EXPECT_EQ(pci_vpd_read(&fake_chipset, tag(0, 3, 0), 0, 1, data), 1);
}

TEST_F(PciTest, HeaderRestoreWritesOnlyWhatChangedTopDown) {
    fake_fn& f = add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 1));
    // Each header word gets a value that names it, word n holding 0x100 * n, so the log below
    // shows both which word was restored and that it received its own value.
    for (int i = 1; i < 16; i++) f.cfg[i] = 0x100 * i;
    pcireg_t saved[PCI_CONF_HEADER_WORDS];
    pci_conf_capture(&fake_chipset, tag(0, 3, 0), saved);
    f.cfg[PCI_COMMAND_STATUS_REG / 4] = 0;
    f.cfg[0x10 / 4] = 0;
    f.cfg[0x3c / 4] = 0;
    fake.writes.clear();
    pci_conf_restore(&fake_chipset, tag(0, 3, 0), saved);
    // Going from 0x3c down, the BARs are back before the command register at 0x04 is written. The
    // other way round, the function would decode its windows at the wrong addresses for a moment.
    EXPECT_EQ(fake.writes, (std::vector<std::pair<int, uint32_t>>{{0x3c, 0xf00}, {0x10, 0x400}, {0x04, 0x100}}));
}

// ---- Children's power hooks.

class PciChildPmTest : public PciTest {
protected:
    // The base fixture comes first, since it fills `sc`, which the parent device then carries as
    // its private data. The child is known by its parent and its locators alone, device 3 and
    // function 0; registration has to work out the tag from those.
    void SetUp() override {
        PciTest::SetUp();
        parent = {};
        child = {};
        parent.dv_private = &sc;
        strlcpy(child.dv_xname, "tst0", sizeof(child.dv_xname));
        child.dv_parent = &parent;
        child.dv_locators = locs;
    }
    void TearDown() override {
        // Done while the fake bus is still in place, since the base TearDown clears `bus`. It also
        // keeps a registration from outliving the child object that it belongs to.
        device_pmf_bus_deregister(&child);
        PciTest::TearDown();
    }
    // A function at 0:3:0 with command bits 0-2 on and power management.
    fake_fn& function(uint32_t class_reg) {
        fake_fn& f = pm_fn(fake, 0, 0);
        f.cfg[PCI_CLASS_REG / 4] = class_reg;
        f.cfg[PCI_COMMAND_STATUS_REG / 4] |= 0x7;
        f.cfg[PCI_INTERRUPT_REG / 4] = 0x010b;
        return f;
    }
    struct device parent, child;
    int locs[2] = {3, 0};
};

TEST_F(PciChildPmTest, SuspendTurnsTheFunctionOffAndResumeBringsItBack) {
    fake_fn& f = function(0x02000000);
    ASSERT_TRUE(pci_child_register(&child));
    auto* pm = static_cast<struct pci_child_pm*>(device_pmf_bus_private(&child));
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->pcm_tag, tag(0, 3, 0));
    EXPECT_EQ(pm->pcm_pm_offset, 0x40);
    EXPECT_TRUE(pm->pcm_has_pm);

    // Suspend clears the I/O, memory and bus-master enables and moves the function to D3, which
    // accounts for the 10 ms. Resume must return it to D0 before the header can be written back.
    ASSERT_TRUE(child.dv_bus_suspend(&child, nullptr));
    EXPECT_EQ(f.cfg[PCI_COMMAND_STATUS_REG / 4] & 0x7, 0u);
    EXPECT_EQ(f.cfg[0x44 / 4] & 3, 3u);
    EXPECT_EQ(host::delay_total_us, 10000u);
    // What the function lost while off comes back with the header.
    f.cfg[PCI_INTERRUPT_REG / 4] = 0;
    ASSERT_TRUE(child.dv_bus_resume(&child, nullptr));
    EXPECT_EQ(f.cfg[0x44 / 4] & 3, 0u);
    EXPECT_EQ(f.cfg[PCI_COMMAND_STATUS_REG / 4] & 0x7, 0x7u);
    EXPECT_EQ(f.cfg[PCI_INTERRUPT_REG / 4], 0x010bu);

    // Shutdown puts back only the bus-master bit it had at registration.
    f.cfg[PCI_COMMAND_STATUS_REG / 4] &= ~0x5u;
    // The command bits were 0x7, and clearing 0x5 leaves 0x2. Shutdown adds 0x4, giving 0x6; the
    // I/O enable stays off, because that bit is not part of what shutdown restores.
    EXPECT_TRUE(child.dv_bus_shutdown(&child, 0));
    EXPECT_EQ(f.cfg[PCI_COMMAND_STATUS_REG / 4] & 0x7, 0x6u);
}

TEST_F(PciChildPmTest, DisplaysAndFunctionsWithoutPowerManagementStayOn) {
    // Class 0x03 is a display. It has the power capability here, so it stays on because of its
    // class; the second half of the test covers a function that lacks the capability.
    fake_fn& f = function(0x03000000);
    ASSERT_TRUE(pci_child_register(&child));
    ASSERT_TRUE(child.dv_bus_suspend(&child, nullptr));
    EXPECT_EQ(f.cfg[PCI_COMMAND_STATUS_REG / 4] & 0x7, 0x7u);
    EXPECT_EQ(f.cfg[0x44 / 4] & 3, 0u);
    // The old registration has to go before the same child is registered again for the second
    // function.
    device_pmf_bus_deregister(&child);

    fake.fns.clear();
    fake_fn& g = add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 1));
    g.cfg[PCI_COMMAND_STATUS_REG / 4] = 0x7;
    ASSERT_TRUE(pci_child_register(&child));
    auto* pm = static_cast<struct pci_child_pm*>(device_pmf_bus_private(&child));
    EXPECT_EQ(pm->pcm_pm_offset, -1);
    EXPECT_FALSE(pm->pcm_has_pm);
    ASSERT_TRUE(child.dv_bus_suspend(&child, nullptr));
    EXPECT_EQ(g.cfg[PCI_COMMAND_STATUS_REG / 4] & 0x7, 0x7u);
    // Stands for a change while suspended. The header had 0 here when it was captured, and resume
    // must bring that back even though the power state was not touched.
    g.cfg[0x10 / 4] = 0x1230;
    ASSERT_TRUE(child.dv_bus_resume(&child, nullptr));
    EXPECT_EQ(g.cfg[0x10 / 4], 0u);
}

// ---- Printing.

TEST_F(PciTest, PrintWithTheConfigurationDump) {
    struct pci_attach_info pa = {};
    pa.pai_pc = &fake_chipset;
    pa.pai_device = 4;
    pa.pai_function = 1;
    pa.pai_id = PCI_ID_CODE(0x1234, 0x5678);
    pa.pai_class = 0x02000001;
    pa.pai_flags = PCIF_MEM;
    pa.pai_intrswiz = 2;
    pa.pai_intrpin = 3;
    EXPECT_EQ(pciprint(&pa, nullptr), UNCONF);
    // With the dump switched off and no parent name, the text is just the position on the bus.
    EXPECT_EQ(host::console_take(), " dev 4 function 1");
    pci_config_dump = 1;
    EXPECT_EQ(pciprint(&pa, "pci0"), UNCONF);
    std::string text = host::console_take();
    // The output starts with the place and ends with this summary. The description and register
    // dump in between are not compared, so the test looks at the two ends separately.
    const std::string tail = " dev 4 function 1 (intrswiz 0x2, intrpin 0x3, i/o off, mem on, no quirks)";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    EXPECT_NE(text.find(" at pci0 dev 4 function 1: "), std::string::npos) << text;
    pa.pai_id = PCI_ID_CODE(PCI_VENDOR_NVIDIA, PCI_PRODUCT_NVIDIA_HOST_02A5);
    (void)pciprint(&pa, nullptr);
    text = host::console_take();
    pci_config_dump = 0;
    EXPECT_NE(text.find(" at ? dev 4 function 1 ("), std::string::npos) << text;
    const std::string quirks = ", mem on, quirks 0x18<skipfunc1,skipfunc2>)";
    ASSERT_GE(text.size(), quirks.size());
    EXPECT_EQ(text.substr(text.size() - quirks.size()), quirks) << text;
}

// ---- The bridge driver's PCI Express report.

class PpbTest : public PciTest {
protected:
    // Builds the bridge's software state by hand instead of going through ppbattach, so that the
    // report, suspend and resume can be called on their own.
    void SetUp() override {
        PciTest::SetUp();
        st = {};
        dev = {};
        strlcpy(dev.dv_xname, "ppb0", sizeof(dev.dv_xname));
        dev.dv_private = &st;
        st.sc_dev = &dev;
        st.sc_pc = &fake_chipset;
        st.sc_tag = tag(0, 3, 0);
    }
    // A port with the capability at 0x50: capability word, link
    // capabilities, link status and slot control.
    fake_fn& port(uint32_t xcap, uint32_t lcap, uint32_t lcsr, uint32_t slcsr) {
        // Header type 1, as a bridge has. add_caps puts `xcap` in the upper half of the
        // capability's first word, which is why the rows give it as a 16-bit value.
        fake_fn& f = add_fn(0, 3, 0, PCI_ID_CODE(0x1011, 0x0024), 0x06040000, 0x00010000);
        add_caps(f, {{0x50, PCI_CAP_PCIEXPRESS, 0, xcap}});
        f.cfg[(0x50 + PCIE_LCAP) / 4] = lcap;
        f.cfg[(0x50 + PCIE_LCSR) / 4] = lcsr;
        f.cfg[(0x50 + PCIE_SLCSR) / 4] = slcsr;
        return f;
    }
    struct ppb_state st;
    struct device dev;
};

TEST_F(PpbTest, ExpressReports) {
    // In 0x0042 the low four bits are the capability version, 2, and the next four the port type,
    // 4 for a root port. Link capabilities 0x42 mean width 4 at speed code 2, 5.0GT/s. The link
    // status has the speed at bit 16 and the width at bit 20, and a second line is printed just
    // when the link is up and differs from the capability.
    struct {
        const char* what;
        uint32_t xcap, lcap, lcsr;
        const char* text;
    } const cases[] = {
        {"root port, slower link", 0x0042, 0x42, PCIE_LCSR_DLACTIVE | (1u << 20) | (1u << 16),
         "ppb0: PCI Express capability version 2 <Root Port of PCI-E Root Complex> x4 @ 5.0GT/s\n"
         "ppb0: link is x1 @ 2.5GT/s\n"},
        {"link as fast as it can", 0x0042, 0x42, PCIE_LCSR_DLACTIVE | (4u << 20) | (2u << 16),
         "ppb0: PCI Express capability version 2 <Root Port of PCI-E Root Complex> x4 @ 5.0GT/s\n"},
        {"link down", 0x0042, 0x42, (1u << 20) | (1u << 16),
         "ppb0: PCI Express capability version 2 <Root Port of PCI-E Root Complex> x4 @ 5.0GT/s\n"},
        {"speed code 4", 0x0061, 0x84, PCIE_LCSR_DLACTIVE | (8u << 20) | (4u << 16),
         "ppb0: PCI Express capability version 1 <Downstream Port of PCI-E Switch> x8 @ 10.0GT/s\n"},
        {"speed code 5 on the link", 0x0081, 0x13, PCIE_LCSR_DLACTIVE | (1u << 20) | (5u << 16),
         "ppb0: PCI Express capability version 1 <PCI/PCI-X to PCI-E Bridge> x1 @ 8.0GT/s\n"
         "ppb0: link is x1 @ 12.5GT/s\n"},
        {"upstream port: no link line", 0x0052, 0x42, 0,
         "ppb0: PCI Express capability version 2 <Upstream Port of PCI-E Switch>\n"},
        {"endpoint", 0x0002, 0, 0, "ppb0: PCI Express capability version 2 <PCI-E Endpoint device>\n"},
        {"odd type", 0x00f2, 0, 0, "ppb0: PCI Express capability version 2 <Device/Port Type 0xf>\n"},
        {"version 3", 0x0043, 0x42, 0, "ppb0: PCI Express capability version unsupported (0x3)\n"},
    };
    for (const auto& c : cases) {
        fake.fns.clear();
        port(c.xcap, c.lcap, c.lcsr, 0);
        ppb_fix_pcie(&dev);
        EXPECT_EQ(host::console_take(), c.text) << c.what;
    }
}

TEST_F(PpbTest, NotificationsOffUnlessTheVersionIsUnknown) {
    // The low six bits of the slot control word enable notifications and are cleared: 0x1234003f
    // becomes 0x12340000. The upper half goes back as it was read. In a version the driver does
    // not know, the meaning of the register is uncertain, so no write may happen.
    fake_fn& f = port(0x0042, 0x42, 0, 0x1234003f);
    fake.writes.clear();
    ppb_fix_pcie(&dev);
    ASSERT_EQ(fake.writes.size(), 1u);
    EXPECT_EQ(fake.writes[0], (std::pair<int, uint32_t>{0x50 + PCIE_SLCSR, 0x12340000u}));
    EXPECT_EQ(f.cfg[(0x50 + PCIE_SLCSR) / 4], 0x12340000u);
    (void)host::console_take();

    fake.fns.clear();
    port(0x0043, 0x42, 0, 0x1234003f);
    fake.writes.clear();
    ppb_fix_pcie(&dev);
    EXPECT_TRUE(fake.writes.empty());
    (void)host::console_take();

    // Without the capability there is nothing to say.
    fake.fns.clear();
    add_fn(0, 3, 0, PCI_ID_CODE(0x1011, 0x0024), 0x06040000, 0x00010000);
    ppb_fix_pcie(&dev);
    EXPECT_EQ(host::console_take(), "");
}

TEST_F(PpbTest, SuspendAndResumeKeepTheDeviceRegisters) {
    fake_fn& f = port(0x0052, 0, 0, 0);
    // Gives each register from 0x60 to 0xfc a value that contains its offset, so the log shows
    // whether a value went back to the right place. The slot control register at 0x50 + 0x18 =
    // 0x68 is among them.
    for (int r = 0x60; r < 0x100; r += 4) f.cfg[r / 4] = 0xa0000000u + r;
    EXPECT_TRUE(ppb_suspend(&dev, nullptr));
    f.cfg[0x80 / 4] = 0;
    f.cfg[0xfc / 4] = 0;
    // Just the two registers changed since the suspend are written back. The third write is the
    // fix-up: 0xa0000068 with the low six bits cleared is 0xa0000040.
    fake.writes.clear();
    EXPECT_TRUE(ppb_resume(&dev, nullptr));
    // The registers come back first; then the fix-up turns the slot's
    // notifications (bits in 0x68) off again.
    EXPECT_EQ(fake.writes, (std::vector<std::pair<int, uint32_t>>{
                               {0x80, 0xa0000080u}, {0xfc, 0xa00000fcu}, {0x68, 0xa0000040u}}));
    (void)host::console_take();
}

TEST(Ppb, MatchesPciPciBridgesOnly) {
    struct pci_attach_info pa = {};
    pa.pai_class = 0x06040000;
    EXPECT_EQ(ppbmatch(nullptr, nullptr, &pa), 1);
    pa.pai_class = 0x06040100;  // subtractive decode: still a PCI-PCI bridge
    EXPECT_EQ(ppbmatch(nullptr, nullptr, &pa), 1);
    pa.pai_class = 0x06010000;
    EXPECT_EQ(ppbmatch(nullptr, nullptr, &pa), 0);
    // The subclass byte is the same as a bridge's, but the class is not, so comparing the subclass
    // alone would match wrongly.
    pa.pai_class = 0x07040000;
    EXPECT_EQ(ppbmatch(nullptr, nullptr, &pa), 0);
}

// ---- The device node.

struct mmap_call {
    bus_addr_t addr;
    int flags;
};
std::vector<mmap_call> mmap_calls;
// Returns the cookie plus the address, so the result shows which of the two spaces was asked, and
// records the flags, which the result cannot show.
paddr_t record_mmap(void* cookie, bus_addr_t addr, off_t, int, int flags) {
    mmap_calls.push_back({addr, flags});
    return reinterpret_cast<uintptr_t>(cookie) + addr;
}

class PciNodeTest : public PciTest {
protected:
    void SetUp() override {
        PciTest::SetUp();
        // Device nodes find their bus through this driver table, which is global. It is saved here
        // and replaced by a table with one unit, so unit 0 is this fixture's bus and unit 1 does
        // not exist.
        saved_devs = pci_cd.cd_devs;
        saved_ndevs = pci_cd.cd_ndevs;
        busdev = {};
        strlcpy(busdev.dv_xname, "pci0", sizeof(busdev.dv_xname));
        busdev.dv_private = &sc;
        devs[0] = &busdev;
        pci_cd.cd_devs = devs;
        pci_cd.cd_ndevs = 1;
        iot = {};
        // The cookies are not memory addresses to be used; they differ so that a result from the
        // I/O space can be told from one of the memory space.
        iot.bs_cookie = reinterpret_cast<void*>(0x10000000);
        iot.bs_mmap = record_mmap;
        memt = iot;
        memt.bs_cookie = reinterpret_cast<void*>(0x20000000);
        sc.sc_iot = &iot;
        sc.sc_memt = &memt;
        sc.sc_dev = &busdev;
        mmap_calls.clear();
    }
    void TearDown() override {
        // Restored because the table points into the fixture, which is gone once the test ends.
        pci_cd.cd_devs = saved_devs;
        pci_cd.cd_ndevs = saved_ndevs;
        PciTest::TearDown();
    }
    device_t* saved_devs;
    int saved_ndevs;
    device_t devs[1];
    struct device busdev;
    struct bus_space iot, memt;
};

TEST_F(PciNodeTest, OpenNeedsTheUnit) {
    EXPECT_EQ(pciopen(0x5800, FREAD, 0, nullptr), 0);   // major 88, unit 0
    // The minor number is the unit, so 0x5801 asks for unit 1, which is not in the table.
    EXPECT_EQ(pciopen(0x5801, FREAD, 0, nullptr), ENXIO);
    EXPECT_EQ(pci_cdevsw.d_open, pciopen);
    EXPECT_EQ(pci_cdevsw.d_read(0x5800, nullptr, 0), ENODEV);
    EXPECT_EQ(pci_cdevsw.d_write(0x5800, nullptr, 0), ENODEV);
    EXPECT_EQ(pci_cdevsw.d_close(0x5800, 0, 0, nullptr), 0);
}

TEST_F(PciNodeTest, ConfigurationRequests) {
    fake_fn& f = add_fn(0, 3, 1, PCI_ID_CODE(0x1234, 0x5678));
    add_fn(2, 20, 0, PCI_ID_CODE(0x4321, 0x8765));
    // The bus in a request selects the bus to address and need not be that of the opened unit, so
    // unit 0 can read 2:20:0. An absent function is no error and reads as all ones. The limits are
    // checked before any access, so a value that is too large cannot spill into a neighbouring
    // field of the tag.
    struct {
        const char* what;
        unsigned long cmd;
        u_int bus, dev, fn, reg;
        int flag;
        int ret;
        uint32_t value;
    } const cases[] = {
        {"read", PCIDEV_IOC_CFGREAD, 0, 3, 1, 0, FREAD, 0, 0x56781234},
        {"read another bus", PCIDEV_IOC_CFGREAD, 2, 20, 0, 0, FREAD, 0, 0x87654321},
        {"read nothing there", PCIDEV_IOC_CFGREAD, 0, 4, 0, 0, FREAD, 0, 0xffffffff},
        {"misaligned", PCIDEV_IOC_CFGREAD, 0, 3, 1, 0x3e, FREAD, EINVAL, 0},
        {"bus 256", PCIDEV_IOC_CFGREAD, 256, 3, 1, 0, FREAD, EINVAL, 0},
        {"device 21", PCIDEV_IOC_CFGREAD, 0, 21, 1, 0, FREAD, EINVAL, 0},
        {"function 8", PCIDEV_IOC_CFGREAD, 0, 3, 8, 0, FREAD, EINVAL, 0},
        // Past the 256 bytes the register would reach another function.
        {"register 0x100", PCIDEV_IOC_CFGREAD, 0, 3, 0, 0x100, FREAD, EINVAL, 0},
    };
    for (const auto& c : cases) {
        // The value starts as a recognisable pattern, so a read that returns 0 without storing
        // anything is noticed.
        struct pciio_bdf_cfgreg r = {c.bus, c.dev, c.fn, {c.reg, 0xdeadbeef}};
        EXPECT_EQ(pciioctl(0x5800, c.cmd, &r, c.flag, nullptr), c.ret) << c.what;
        if (c.ret == 0) { EXPECT_EQ(r.cfgreg.val, c.value) << c.what; }
    }

    struct pciio_bdf_cfgreg w = {0, 3, 1, {0x10, 0xe0000000}};
    fake.writes.clear();
    EXPECT_EQ(pciioctl(0x5800, PCIDEV_IOC_CFGWRITE, &w, FREAD, nullptr), EBADF);
    EXPECT_TRUE(fake.writes.empty());
    // Pointing a BAR or bus mastering anywhere needs the same right as
    // mapping unmanaged memory.
    {
        // The answer holds for as long as this object lives. The inner block ends it before the
        // allowing one is set up.
        machdep_answer deny(KA_DENY);
        EXPECT_EQ(pciioctl(0x5800, PCIDEV_IOC_CFGWRITE, &w, FREAD | FWRITE, nullptr), EPERM);
        EXPECT_TRUE(fake.writes.empty());
    }
    machdep_answer allow(KA_ALLOW);
    EXPECT_EQ(pciioctl(0x5800, PCIDEV_IOC_CFGWRITE, &w, FREAD | FWRITE, nullptr), 0);
    EXPECT_EQ(f.cfg[0x10 / 4], 0xe0000000u);
    w.cfgreg.reg = 0x12;
    // Being allowed to write does not lift the check of the offset: 0x12 is not a multiple of
    // four.
    EXPECT_EQ(pciioctl(0x5800, PCIDEV_IOC_CFGWRITE, &w, FREAD | FWRITE, nullptr), EINVAL);

    struct pciio_businfo bi = {};
    sc.sc_bus = 0;
    EXPECT_EQ(pciioctl(0x5800, PCIDEV_IOC_BUSINFO, &bi, FREAD, nullptr), 0);
    EXPECT_EQ(bi.busno, 0u);
    EXPECT_EQ(bi.maxdevs, 21u);
    EXPECT_EQ(pciioctl(0x5800, 0x20005099, &bi, FREAD, nullptr), ENOTTY);
    EXPECT_EQ(pciioctl(0x5801, PCIDEV_IOC_BUSINFO, &bi, FREAD, nullptr), ENXIO);
}

TEST_F(PciNodeTest, DriverNames) {
    struct device child = {};
    // Fifteen characters, to show that a long device name comes back whole.
    strlcpy(child.dv_xname, "abcdefghijklmno", sizeof(child.dv_xname));
    PCI_SC_SLOT(&sc, 3, 1)->c_dev = &child;
    struct pciio_drvname dn = {3, 1, {}};
    EXPECT_EQ(pciioctl(0x5800, PCIDEV_IOC_DRVNAME, &dn, FREAD, nullptr), 0);
    EXPECT_STREQ(dn.name, "abcdefghijklmno");
    // Function 2 is a valid place with no driver attached, which gives ENXIO. Numbers outside the
    // range, device 21 or function 8, give EINVAL, so a caller can tell the two apart.
    dn = {3, 2, {}};
    EXPECT_EQ(pciioctl(0x5800, PCIDEV_IOC_DRVNAME, &dn, FREAD, nullptr), ENXIO);
    dn = {21, 0, {}};
    EXPECT_EQ(pciioctl(0x5800, PCIDEV_IOC_DRVNAME, &dn, FREAD, nullptr), EINVAL);
    dn = {3, 8, {}};
    EXPECT_EQ(pciioctl(0x5800, PCIDEV_IOC_DRVNAME, &dn, FREAD, nullptr), EINVAL);
}

TEST_F(PciNodeTest, DeviceRequestsPassOnWhatTheyDoNotKnow) {
    fake_fn& f = add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 0x5678));
    machdep_answer allow(KA_ALLOW);
    struct pciio_cfgreg r = {0, 0};
    EXPECT_EQ(pci_devioctl(&fake_chipset, tag(0, 3, 0), PCIDEV_IOC_DEVREAD, &r, FREAD, nullptr), 0);
    EXPECT_EQ(r.val, 0x56781234u);
    r = {0x40, 7};
    // The permission is granted throughout this test, so EBADF can come from nothing but the
    // missing FWRITE.
    EXPECT_EQ(pci_devioctl(&fake_chipset, tag(0, 3, 0), PCIDEV_IOC_DEVWRITE, &r, FREAD, nullptr), EBADF);
    EXPECT_EQ(f.cfg[0x40 / 4], 0u);
    EXPECT_EQ(pci_devioctl(&fake_chipset, tag(0, 3, 0), PCIDEV_IOC_DEVWRITE, &r, FWRITE, nullptr), 0);
    EXPECT_EQ(f.cfg[0x40 / 4], 7u);
    // A request that belongs to the bus node is unknown to a driver's node. EPASSTHROUGH tells the
    // driver to go on looking for a handler; it is negative, so it cannot be confused with an
    // ordinary errno value.
    EXPECT_EQ(pci_devioctl(&fake_chipset, tag(0, 3, 0), PCIDEV_IOC_BUSINFO, &r, FREAD, nullptr), EPASSTHROUGH);
    EXPECT_EQ(EPASSTHROUGH, -4);
}

// A driver's node keeps to one aligned word of the function's space, and
// a write needs the right to touch unmanaged memory as well as FWRITE.
TEST_F(PciNodeTest, DeviceRequestsCheckTheOffsetAndTheWriter) {
    fake_fn& f = add_fn(0, 3, 0, PCI_ID_CODE(0x1234, 0x5678));
    // The offset 0xfffffffc is aligned, so the range check has to catch it by itself. The denied
    // read succeeds because reading does not need the permission. The read-only write has the
    // permission and fails for its descriptor.
    struct {
        const char* what;
        unsigned long cmd;
        u_int reg;
        int flag;
        bool deny;
        int error;
    } const cases[] = {
        {"read, last word", PCIDEV_IOC_DEVREAD, 0xfc, FREAD, false, 0},
        {"read, misaligned", PCIDEV_IOC_DEVREAD, 0x3e, FREAD, false, EINVAL},
        {"read, past the space", PCIDEV_IOC_DEVREAD, 0x100, FREAD, false, EINVAL},
        {"read, far past", PCIDEV_IOC_DEVREAD, 0xfffffffc, FREAD, false, EINVAL},
        {"read, not for the writer check", PCIDEV_IOC_DEVREAD, 0x40, FREAD, true, 0},
        {"write, misaligned", PCIDEV_IOC_DEVWRITE, 0x41, FWRITE, false, EINVAL},
        {"write, past the space", PCIDEV_IOC_DEVWRITE, 0x400, FWRITE, false, EINVAL},
        {"write, denied", PCIDEV_IOC_DEVWRITE, 0x40, FREAD | FWRITE, true, EPERM},
        {"write, read-only descriptor", PCIDEV_IOC_DEVWRITE, 0x40, FREAD, false, EBADF},
        {"write, allowed", PCIDEV_IOC_DEVWRITE, 0xfc, FREAD | FWRITE, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        machdep_answer answer(c.deny ? KA_DENY : KA_ALLOW);
        fake.writes.clear();
        // Both registers that a row may write are cleared, so a value left by an earlier row
        // cannot make a later check pass.
        f.cfg[0x40 / 4] = f.cfg[0xfc / 4] = 0;
        struct pciio_cfgreg r = {c.reg, 9};
        EXPECT_EQ(pci_devioctl(&fake_chipset, tag(0, 3, 0), c.cmd, &r, c.flag, nullptr), c.error);
        const bool wrote = c.cmd == PCIDEV_IOC_DEVWRITE && c.error == 0;
        EXPECT_EQ(fake.writes.empty(), !wrote);
        if (wrote) { EXPECT_EQ(f.cfg[c.reg / 4], 9u); }
    }
}

// A bridge whose secondary bus is its own bus, or a bus that already has a
// "pci" bus attached, would have the walk attach that bus below itself
// without end: it is reported and left without a child bus.
TEST_F(PciNodeTest, BridgeBackToAWalkedBusIsRefused) {
    // In the first row the attached unit is bus 0, so the refusal comes from the bridge leading
    // back to its own bus. In the other two the secondary bus is that of the attached unit,
    // numbered once below and once above the bridge's bus, so a plain comparison of numbers would
    // not be enough.
    struct {
        const char* what;
        int own, attached, secondary;
    } const cases[] = {
        {"its own bus", 1, 0, 1},
        {"the attached bus above it", 3, 2, 2},
        {"an attached bus numbered above it", 3, 7, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sc.sc_bus = c.attached;  // the one attached "pci" unit
        fake_fn& f = add_fn(c.own, 4, 0, PCI_ID_CODE(0x1011, 0x0024), 0x06040000, 0x00010000);
        // The register holds the primary, secondary and subordinate bus numbers from the low byte
        // up. For the second row, bus 3 with secondary 2, the word is 0x00020203.
        f.cfg[PPB_REG_BUSINFO / 4] = static_cast<uint32_t>(c.own | c.secondary << 8 | c.secondary << 16);
        struct ppb_state st = {};
        struct device self = {};
        strlcpy(self.dv_xname, "ppb1", sizeof(self.dv_xname));
        self.dv_private = &st;
        struct pci_attach_info pa = {};
        pa.pai_pc = &fake_chipset;
        pa.pai_tag = tag(c.own, 4, 0);
        pa.pai_bus = c.own;
        pa.pai_device = 4;
        (void)host::console_take();
        ppbattach(&busdev, &self, &pa);
        const std::string text = host::console_take();
        const std::string want =
            "ppb1: secondary bus " + std::to_string(c.secondary) + " is already attached, not configured\n";
        ASSERT_GE(text.size(), want.size()) << text;
        // Just the end of the text is compared, because attaching prints other lines first. That
        // nothing follows the message shows that no child bus was attached afterwards.
        EXPECT_EQ(text.substr(text.size() - want.size()), want) << text;
    }
    sc.sc_bus = 0;
}

TEST_F(PciNodeTest, MappingsTakeTheLastMatchingRangesFlags) {
    struct device a = {}, b = {};
    // Within a function the first range holding the offset counts; across
    // functions the last one.
    PCI_SC_SLOT(&sc, 1, 0)->c_dev = &a;
    // This 16 MB range covers the 4 KB one in the next entry and also the start of function 2's
    // range. Offset 0xe0001000 therefore gets flags 0 from this entry, while 0xe0800000 gets 6,
    // because the later function overrides.
    PCI_SC_SLOT(&sc, 1, 0)->c_range[0] = {0xe0000000, 0x1000000, 0};
    PCI_SC_SLOT(&sc, 1, 0)->c_range[1] = {0xe0001000, 0x1000, 4};
    PCI_SC_SLOT(&sc, 2, 0)->c_dev = &b;
    PCI_SC_SLOT(&sc, 2, 0)->c_range[0] = {0xe0800000, 0x1000, 6};
    PCI_SC_SLOT(&sc, 2, 0)->c_range[2] = {0xc0000000, 0x1000, 4};  // behind an empty range: not looked at
    // A free slot's ranges do not count.
    PCI_SC_SLOT(&sc, 3, 0)->c_range[0] = {0xd0000000, 0x1000000, 6};
    struct {
        const char* what;
        // Signed and 64 bits wide, so the rows can hold a negative offset and one beyond the
        // 32-bit bus addresses. Both must be refused before the space is asked.
        int64_t offset;
        bool ok;
        // The address the space must be given. Offsets in the 64 KiB from 0x7c000000 are I/O
        // ports, counted from the start of that window, so 0x7c0003f8 becomes 0x3f8. Other offsets
        // are used unchanged as memory addresses, and one that no range covers is still mapped,
        // with flags 0.
        bus_addr_t addr;
        int flags;
        bool io;
    } const cases[] = {
        {"I/O port 0x3f8", 0x7c0003f8, true, 0x3f8, 0, true},
        {"last I/O port", 0x7c00ffff, true, 0xffff, 0, true},
        {"just past I/O", 0x7c010000, true, 0x7c010000, 0, false},
        {"first range of a function", 0xe0001000, true, 0xe0001000, 0, false},
        {"last function wins", 0xe0800000, true, 0xe0800000, 6, false},
        {"after an empty range", 0xc0000000, true, 0xc0000000, 0, false},
        {"free slot", 0xd0000000, true, 0xd0000000, 0, false},
        {"negative", -4096, false, 0, 0, false},
        {"beyond 32 bits", 0x100000000LL, false, 0, 0, false},
    };
    // Held by pointer so that the allowing answer can be withdrawn in the middle of the test,
    // before the denying one takes its place.
    auto allow = std::make_unique<machdep_answer>(KA_ALLOW);
    for (const auto& c : cases) {
        mmap_calls.clear();
        const intptr_t want = c.ok ? intptr_t(c.io ? 0x10000000 : 0x20000000) + intptr_t(c.addr) : -1;
        EXPECT_EQ(pcimmap(0x5800, c.offset, 1), want) << c.what;
        if (!c.ok) {
            EXPECT_TRUE(mmap_calls.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(mmap_calls.size(), 1u) << c.what;
        EXPECT_EQ(mmap_calls[0].addr, c.addr) << c.what;
        EXPECT_EQ(mmap_calls[0].flags, c.flags) << c.what;
    }
    allow.reset();
    machdep_answer deny(KA_DENY);
    mmap_calls.clear();
    // The same offset was mapped in the first row, so the refusal is due to the permission. The
    // empty record shows that the check comes before the space is asked.
    EXPECT_EQ(pcimmap(0x5800, 0x7c0003f8, 1), -1);
    EXPECT_TRUE(mmap_calls.empty());
}

}  // namespace
