// The PCI configuration printer, its capability decoders, the one-line
// description and the name module, over configuration images held in
// memory: exact lines for the header and capability forms, and the walks
// that must end on corrupt capability lists.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/pci/pci_subr.h"
#include "dev/pci/pci_verbose.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace {

// One function's configuration space.  barmask holds the writable bits
// of a base-address register (0: read-only), so that sizing reads back
// what hardware of that size would.
struct conf_image {
    // Indexed by 32-bit word, so a byte offset is shifted right by two: register 0x3c is regs[15].
    pcireg_t regs[PCI_CONF_NWORDS] = {};
    pcireg_t barmask[PCI_CONF_NWORDS] = {};
    // Counts write calls, including those whose bits the mask then discards, so a count of zero
    // shows that sizing was not even tried.
    int writes = 0;

    // Sets a register directly, past the write mask. The low two bits of off are dropped, so a
    // field inside a word has to be given as part of the whole word.
    void set(int off, pcireg_t v) { regs[off >> 2] = v; }
    // A BAR of `size` bytes (a power of two) at `base`; flags in the low bits.
    void bar(int off, pcireg_t base, pcireg_t size, pcireg_t flags) {
        // The flag bits stay out of the mask, so they survive the all-ones write that sizing
        // makes. Memory of size 0x1000 with flags 0x8 gets the mask 0xfffff000 and reads back
        // 0xfffff008; I/O of size 0x100 gets 0xff00 and reads back 0x0000ff01. The lowest bit that
        // reads back as one above the flags gives the size.
        regs[off >> 2] = base | flags;
        // I/O decodes 16 address bits unless a test widens the mask.
        barmask[off >> 2] = ~(size - 1) & ((flags & 1) ? 0xfffcu : ~0xfu);
    }
    // The window holds a pointer to this image, not a copy, so the image must outlive it and stay
    // where it is while the window is in use.
    pci_conf_window window() { return {this, read, write}; }

    static pcireg_t read(void* c, int reg) { return static_cast<conf_image*>(c)->regs[reg >> 2]; }
    // The context pointer is the image handed out by window(). Being static lets this function and
    // read() serve as plain callbacks.
    static void write(void* c, int reg, pcireg_t v) {
        auto* im = static_cast<conf_image*>(c);
        im->writes++;
        const pcireg_t m = im->barmask[reg >> 2];
        // Writable bits come from v and the rest keep their value. With mask 0xfffff000, writing
        // 0xffffffff over 0x40000008 leaves 0xfffff008, and writing 0x40000008 afterwards restores
        // the register exactly.
        im->regs[reg >> 2] = (v & m) | (im->regs[reg >> 2] & ~m);
    }
};

// A type-0 function of vendor 0x1234 (not in the name list).
conf_image plain_device(pcireg_t class_reg = 0x02000001) {
    conf_image im;
    im.set(0x00, 0x56781234);
    // Command 0x0007 and status 0x0200. The capability-list bit (bit 4 of status, 0x00100000 in
    // this word) is clear, so tests that want the list walked overwrite this register.
    im.set(0x04, 0x02000007);
    im.set(0x08, class_reg);
    // Header type 0 in bits 16-23, latency timer 0x40 and cache line size 8. Tests pick another
    // header layout by replacing this word.
    im.set(0x0c, 0x00004008);
    return im;
}

// The image is taken by reference because sizing writes to its registers; callers check afterwards
// that the values were put back.
std::string print(conf_image& im) {
    // Taking the console text here and dropping it clears what earlier code printed, so the second
    // take returns the output of this one dump.
    host::console_take();
    pci_conf_window w = im.window();
    pci_conf_print_window(&w, nullptr);
    return host::console_take();
}

// Runs a snapshot-level decoder and returns what it printed.
template <class Fn>
std::string capture(Fn&& fn) {
    // Same discard as in print(): without it, text left by an earlier call would end up in the
    // result and break the exact comparisons.
    host::console_take();
    fn();
    return host::console_take();
}

// Finds the piece at any position, so a multi-line piece also proves that its lines are adjacent
// and in order, but says nothing about what stands before or after it.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Counts occurrences by start position. The search resumes one character after each hit, so
// overlapping matches would count separately.
size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The name hooks as the tests found them, put back after each test.
class PciNames : public ::testing::Test {
protected:
    // The hooks and flags are globals that outlive a test, so they are saved before anything is
    // changed; autoloading is switched off last, after its old value has been kept.
    void SetUp() override {
        vendor_ = pci_findvendor;
        product_ = pci_findproduct;
        unmatched_ = pci_unmatched;
        loaded_ = pciverbose_loaded;
        autoload_ = module_autoload_on;
        // As at boot: the stubs may not load the tables behind a test's back.
        module_autoload_on = false;
    }
    // Runs even when an ASSERT has left the test body early, before its MODULE_CMD_FINI, so a
    // failed test doesn't leave its hooks in place for the next one.
    void TearDown() override {
        pci_findvendor = vendor_;
        pci_findproduct = product_;
        pci_unmatched = unmatched_;
        pciverbose_loaded = loaded_;
        module_autoload_on = autoload_;
    }

private:
    const char* (*vendor_)(pcireg_t);
    const char* (*product_)(pcireg_t);
    // Saved along with the lookups because the description puts this prefix before the numeric
    // form, and whether it shows depends on the tables being loaded.
    const char* unmatched_;
    int loaded_;
    bool autoload_;
};

using PciPrinter = PciNames;

// Each word repeats its own index in all four bytes, so the expected text shows which word was
// read: offset 0x48 is word 0x12 and prints as 0x12121212.
TEST(PciConfRegs, LinesStartAtTheFirstWordAndEverySixteenBytes) {
    pcireg_t regs[PCI_CONF_NWORDS];
    for (int i = 0; i < PCI_CONF_NWORDS; ++i) regs[i] = 0x01010101u * static_cast<pcireg_t>(i);
    const struct {
        // The end offset is exclusive. From 0x48 to 0x54 the words 0x48, 0x4c and 0x50 are
        // printed, with a new line at 0x50 because that is a multiple of 16. An empty range prints
        // nothing, not even an offset.
        int first, end;
        const char* text;
    } cases[] = {
        {0x00, 0x10, "    0x00: 0x00000000 0x01010101 0x02020202 0x03030303\n"},
        {0x48, 0x54,
         "    0x48: 0x12121212 0x13131313\n"
         "    0x50: 0x14141414\n"},
        {0x44, 0x48, "    0x44: 0x11111111\n"},
        {0x40, 0x40, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture([&] { pci_conf_print_regs(regs, c.first, c.end); }), c.text)
            << std::hex << c.first << "-" << c.end;
    }
}

// PciPrinter is another name for the PciNames fixture, so the hooks replaced by the module load
// below are put back after this test too.
TEST_F(PciPrinter, CommonHeaderSpellsOutEveryField) {
    // Loads the name tables. Autoloading is off in this fixture, so without this call the vendor
    // and device would print as numbers.
    pciverbose_modcmd(MODULE_CMD_INIT, nullptr);
    conf_image im;
    im.set(0x00, 0x00241011);    // a known vendor and product
    // The upper half is status, the lower half command. Command 0x0147 has bits 0, 1, 2, 6 and 8
    // set. Status 0x0c90 has bits 4, 7 and 11 set, and the DEVSEL field in bits 9-10 holds 2,
    // which prints as slow.
    im.set(0x04, 0x0c900147);    // io, mem, master, parity, SERR; caps, fast b2b, DEVSEL slow, target abort
    im.set(0x08, 0x06040102);    // PCI bridge, subtractive decode, revision 2
    // The cache line size is held in 32-bit words, so 0x10 prints as 64 bytes. Header type 0x81
    // splits into the multi-function bit 0x80 and layout 1, which selects the type 1 section at
    // the end of the expected text.
    im.set(0x0c, 0x80810810);    // BIST 0x80, multi-function type 1, latency 8, cache line 0x10
    const std::string out = print(im);
    pciverbose_modcmd(MODULE_CMD_FINI, nullptr);
    // One unbroken block, so a line that is missing, added or moved anywhere in the common header
    // fails the test.
    const char* expected =
        "    Vendor Name: Digital Equipment (0x1011)\n"
        "    Device Name: DC21152 PCI-PCI Bridge (0x0024)\n"
        "    Command register: 0x0147\n"
        "      I/O space accesses: on\n"
        "      Memory space accesses: on\n"
        "      Bus mastering: on\n"
        "      Special cycles: off\n"
        "      MWI transactions: off\n"
        "      Palette snooping: off\n"
        "      Parity error checking: on\n"
        "      Address/data stepping: off\n"
        "      System error (SERR): on\n"
        "      Fast back-to-back transactions: off\n"
        "      Interrupt disable: off\n"
        "    Status register: 0x0c90\n"
        "      Interrupt status: inactive\n"
        "      Capability List support: on\n"
        "      66 MHz capable: off\n"
        "      User Definable Features (UDF) support: off\n"
        "      Fast back-to-back capable: on\n"
        "      Data parity error detected: off\n"
        "      DEVSEL timing: slow (0x2)\n"
        "      Slave signaled Target Abort: on\n"
        "      Master received Target Abort: off\n"
        "      Master received Master Abort: off\n"
        "      Asserted System Error (SERR): off\n"
        "      Parity error detected: off\n"
        "    Class Name: bridge (0x06)\n"
        "    Subclass Name: PCI (0x04)\n"
        "    Interface: 0x01\n"
        "    Revision ID: 0x02\n"
        "    BIST: 0x80\n"
        "    Header Type: 0x01+multifunction (0x81)\n"
        "    Latency Timer: 0x08\n"
        "    Cache Line Size: 64bytes (0x10)\n"
        "\n"
        "  Type 1 (PCI-PCI bridge) header:\n";
    EXPECT_TRUE(has(out, expected)) << out;
}

TEST_F(PciPrinter, ClassLinesByHowMuchTheTreeKnows) {
    const struct {
        // Class is the top byte and subclass the next. A known pair prints two names, an unknown
        // class prints two numbers, and a known class with an unknown subclass prints a name and
        // then a number. Class 0xff has a name but no subclass names, so its subclass 0x00 stays
        // numeric.
        pcireg_t class_reg;
        const char* lines;
    } cases[] = {
        {0x00000000, "    Class Name: prehistoric (0x00)\n    Subclass Name: miscellaneous (0x00)\n"},
        {0x12340000, "    Class ID: 0x12\n    Subclass ID: 0x34\n"},
        {0x02770000, "    Class Name: network (0x02)\n    Subclass ID: 0x77\n"},
        {0xff000000, "    Class Name: undefined (0xff)\n    Subclass ID: 0x00\n"},
    };
    for (const auto& c : cases) {
        conf_image im = plain_device(c.class_reg);
        EXPECT_TRUE(has(print(im), c.lines)) << std::hex << c.class_reg;
    }
}

TEST_F(PciPrinter, BarsAreSizedExceptOnHostBridges) {
    conf_image dev = plain_device();
    dev.bar(0x10, 0x0000e000, 0x100, 0x1);         // 16-bit decode i/o
    dev.bar(0x14, 0x40000000, 0x1000, 0x8);        // 32-bit prefetchable memory
    // bar() limits I/O masks to 16 bits, and a 0x10000-byte window has no writable bits within
    // them, so the mask it sets here comes out as zero.
    dev.bar(0x18, 0x00010000, 0x10000, 0x1);       // 32-bit decode i/o
    // Makes the upper 16 bits writable, so sizing reads back 0xffff0001. That gives size 0x10000
    // and the 32-bit I/O type, whereas the BAR at 0x10 reads back 0x0000ff01 and is reported as
    // 16-bit.
    dev.barmask[0x18 >> 2] |= 0xffff0000;
    const std::string out = print(dev);
    // The register at 0x1c was never set: it holds zero and has no writable bits, which is the
    // case printed as not implemented.
    EXPECT_TRUE(has(out,
                    "    Base address register at 0x10\n"
                    "      type: 16-bit i/o\n"
                    "      base: 0x0000e000, size: 0x00000100\n"
                    "    Base address register at 0x14\n"
                    "      type: 32-bit prefetchable memory\n"
                    "      base: 0x40000000, size: 0x00001000\n"
                    "    Base address register at 0x18\n"
                    "      type: 32-bit i/o\n"
                    "      base: 0x00010000, size: 0x00010000\n"
                    "    Base address register at 0x1c\n"
                    "      not implemented(?)\n"))
        << out;
    // Sizing put every register back.
    EXPECT_EQ(dev.regs[0x10 >> 2], 0x0000e001u);
    // The prefetchable flag 0x8 is part of the restored value, not just the base address.
    EXPECT_EQ(dev.regs[0x14 >> 2], 0x40000008u);

    // Class 0x06 with subclass 0x00 is a host bridge. Sizing briefly replaces a BAR with all ones,
    // which changes the addresses it decodes, so for this class the base is printed and the size
    // is not probed.
    conf_image host = plain_device(0x06000000);
    host.bar(0x10, 0x40000000, 0x1000, 0x0);
    const std::string hout = print(host);
    EXPECT_TRUE(has(hout,
                    "    Base address register at 0x10\n"
                    "      type: 32-bit nonprefetchable memory\n"
                    "      base: 0x40000000, not sized\n"))
        << hout;
    // Comparing register values would miss a write followed by a restore; the write counter
    // catches it.
    EXPECT_EQ(host.writes, 0);
}

TEST_F(PciPrinter, SixtyFourBitBarTakesTwoRegisters) {
    conf_image im = plain_device();
    // Type flag 0x4 marks a 64-bit memory BAR, so the next register holds the upper half of the
    // address: 0x2 above 0x00100000 gives 0x200100000.
    im.bar(0x10, 0x00100000, 0x100000, 0x4);
    im.set(0x14, 0x00000002);
    // The upper half must accept all ones as well. Together the halves read back
    // 0xfffffffffff00004, and with the flags cleared the lowest set bit gives size 0x100000.
    im.barmask[0x14 >> 2] = 0xffffffff;
    // An ordinary BAR right after the pair shows that the walk goes on at 0x18, having stepped
    // over two registers.
    im.bar(0x18, 0x50000000, 0x1000, 0x0);
    const std::string out = print(im);
    EXPECT_TRUE(has(out,
                    "    Base address register at 0x10\n"
                    "      type: 64-bit nonprefetchable memory\n"
                    "      base: 0x0000000200100000, size: 0x0000000000100000\n"
                    "    Base address register at 0x18\n"))
        << out;
    // The upper half must not also be printed as a BAR of its own.
    EXPECT_FALSE(has(out, "Base address register at 0x14")) << out;
}

TEST(PciConfType1, IoWindowForms) {
    const struct {
        // In r1c the lowest byte is the I/O base and the next the limit: the high nibble gives
        // address bits 12-15 and a low nibble of 1 means 32-bit decode. r30 holds the upper 16
        // bits, base in the low half and limit in the high half. So 0xf1a1 with 0x00020001 gives
        // base 0x0001a000 and limit 0x0002ffff, the limit being filled with ones below bit 12. In
        // the first case base 0xf000 exceeds limit 0x0fff, which prints as not set.
        pcireg_t r1c, r30;
        const char* lines;
    } cases[] = {
        // 32-bit I/O whose base is above its limit.
        {0x000001f1, 0x00000000,
         "      32bit I/O: on\n"
         "      base upper 16 bits register:  0x0000\n"
         "      limit upper 16 bits register: 0x0000\n"
         "      range:  not set\n"},
        {0x0000f1a1, 0x00020001,
         "      32bit I/O: on\n"
         "      base upper 16 bits register:  0x0001\n"
         "      limit upper 16 bits register: 0x0002\n"
         "      range:  0x0001a000-0x0002ffff\n"},
        {0x00002010, 0x00000000,
         "      32bit I/O: off\n"
         "      base upper 16 bits register:  0x0000\n"
         "      limit upper 16 bits register: 0x0000\n"
         "      range:  0x1000-0x2fff\n"},
    };
    for (const auto& c : cases) {
        conf_image im = plain_device(0x06040000);
        // Header type 1, in keeping with the type 1 decoder that is called directly below.
        im.set(0x0c, 0x00010000);
        im.set(0x1c, c.r1c);
        im.set(0x30, c.r30);
        pci_conf_window w = im.window();
        // The image's own registers serve as the snapshot here, so the decoder and the window see
        // the same values.
        const std::string out = capture([&] { pci_conf_print_type1(&w, im.regs, 1); });
        EXPECT_TRUE(has(out, c.lines)) << out;
    }
}

TEST(PciConfType1, PrefetchableWindowForms) {
    const struct {
        // r24 holds the base in its low half and the limit in its high half; each gives address
        // bits 20-31, with the width code in the low nibble. 0x4ff04000 covers 0x40000000 to
        // 0x4fffffff. r28 and r2c are the upper 32 bits of base and limit, used in the second
        // case, where the code is 1. With code 2 the 64-bit line says off but the range still
        // prints in 16 digits. 0x40005000 has its base above its limit and prints as not set.
        pcireg_t r24, r28, r2c;
        const char* lines;
    } cases[] = {
        {0x4ff04000, 0, 0, "      64bit memory address: off\n      range:  0x40000000-0x4fffffff\n"},
        {0x4ff14001, 1, 1,
         "      64bit memory address: on\n      range:  0x0000000140000000-0x000000014fffffff\n"},
        {0x4ff24002, 0, 0,
         "      64bit memory address: off\n      range:  0x0000000040000000-0x000000004fffffff\n"},
        {0x40005000, 0, 0, "      64bit memory address: off\n      range:  not set\n"},
    };
    for (const auto& c : cases) {
        conf_image im = plain_device(0x06040000);
        im.set(0x24, c.r24);
        im.set(0x28, c.r28);
        im.set(0x2c, c.r2c);
        pci_conf_window w = im.window();
        const std::string out = capture([&] { pci_conf_print_type1(&w, im.regs, 1); });
        EXPECT_TRUE(has(out, c.lines)) << out;
    }
}

TEST_F(PciPrinter, UnknownHeaderTypeDumpsRawAndSkipsCapabilities) {
    conf_image im = plain_device();
    // Sets the capability-list status bit. With the pointer and the entry at 0x40 also in place,
    // the header type is the one thing left that can keep the capability section from being
    // printed.
    im.set(0x04, 0x00100000);
    // Header type 3, a layout the printer has no decoder for, so the words from 0x10 to 0x3f
    // appear as raw values.
    im.set(0x0c, 0x00030000);
    im.set(0x34, 0x40);
    im.set(0x40, 0x00000001);
    const std::string out = print(im);
    EXPECT_TRUE(has(out,
                    "  Type 3 header:\n"
                    "    0x10: 0x00000000 0x00000000 0x00000000 0x00000000\n"
                    "    0x20: 0x00000000 0x00000000 0x00000000 0x00000000\n"
                    "    0x30: 0x00000000 0x00000040 0x00000000 0x00000000\n"
                    "\n"
                    "    Don't know how to pretty-print type 3 header.\n"
                    "\n"
                    "  Device-dependent header:\n"
                    "    0x40: 0x00000001"))
        << out;
    EXPECT_FALSE(has(out, "Capability register")) << out;
}

TEST_F(PciPrinter, CapabilitySectionOnlyWithTheStatusBit) {
    conf_image im = plain_device();
    // Status is zero here, yet the pointer at 0x34 and the entry at 0x40 are filled in, so a
    // printer that followed the pointer without checking the status bit would fail.
    im.set(0x04, 0x00000007);
    im.set(0x34, 0x40);
    im.set(0x40, 0x00000001);
    const std::string out = print(im);
    EXPECT_FALSE(has(out, "Capability register")) << out;
    // Without the status bit the word at 0x34 isn't read as a capability pointer, and its value is
    // shown raw as reserved.
    EXPECT_TRUE(has(out, "    Reserved @ 0x34: 0x00000040\n")) << out;
}

TEST_F(PciPrinter, CapabilitiesListedInOrderAndDecodedGroupedById) {
    conf_image im = plain_device();
    im.set(0x04, 0x00100000);
    im.set(0x34, 0x40);
    // In each entry the low byte is the id and the next byte the offset of the following entry;
    // zero ends the list. MSI comes first on purpose of the ordering check: the listing keeps
    // chain order, while the decoded sections come out by id.
    im.set(0x40, 0x00005005);  // MSI, next 0x50
    im.set(0x50, 0x00006001);  // PM, next 0x60
    im.set(0x60, 0x00007015);  // unknown id 0x15, next 0x70
    im.set(0x70, 0x00000005);  // a second MSI, end
    const std::string out = print(im);
    // The Power Management section follows the listing directly, although its entry is second in
    // the chain, since id 0x01 is decoded ahead of 0x05.
    EXPECT_TRUE(has(out,
                    "  Capability register at 0x40\n"
                    "    type: 0x05 (MSI)\n"
                    "  Capability register at 0x50\n"
                    "    type: 0x01 (Power Management)\n"
                    "  Capability register at 0x60\n"
                    "    type: 0x15 (unknown)\n"
                    "  Capability register at 0x70\n"
                    "    type: 0x05 (MSI)\n"
                    "\n  PCI Power Management Capabilities Register\n"))
        << out;
    // find() gives npos for missing text. A missing MSI section would therefore still pass the
    // comparison below, and the count of two after it is what rules that out.
    const size_t pm = out.find("PCI Power Management Capabilities Register");
    const size_t msi = out.find("PCI Message Signaled Interrupt");
    EXPECT_LT(pm, msi);
    EXPECT_EQ(count(out, "PCI Message Signaled Interrupt"), 2u);
}

TEST_F(PciPrinter, CorruptCapabilityListsEnd) {
    const struct {
        const char* what;
        // Offset and value of each word to set. In the loop case 0x40 leads to 0x50 and back, so
        // two entries are listed. A next pointer of 0x10 lies below 0x40 and ends the walk after
        // one. 0x53 has its low two bits cleared and leads to 0x50.
        std::vector<std::pair<int, pcireg_t>> words;
        size_t entries;
    } cases[] = {
        {"loop back to the first entry", {{0x40, 0x00005001}, {0x50, 0x00004005}}, 2},
        {"entry pointing at itself", {{0x40, 0x00004001}}, 1},
        {"pointer into the header", {{0x40, 0x00001001}}, 1},
        {"reserved pointer bits masked", {{0x40, 0x00005301}, {0x50, 0x00000005}}, 2},
    };
    for (const auto& c : cases) {
        conf_image im = plain_device();
        im.set(0x04, 0x00100000);
        im.set(0x34, 0x40);
        for (const auto& [off, v] : c.words) im.set(off, v);
        const std::string out = print(im);
        EXPECT_EQ(count(out, "  Capability register at"), c.entries) << c.what << "\n" << out;
        // The section after the capabilities shows that the dump ran on past the bad list instead
        // of stopping there.
        EXPECT_TRUE(has(out, "  Device-dependent header:\n")) << c.what;
    }
    // Every one of the 48 slots in a chain that wraps: each printed once.
    conf_image im = plain_device();
    im.set(0x04, 0x00100000);
    im.set(0x34, 0x40);
    // Each word points at the one after it, and the last, at 0xfc, points back to 0x40. From 0x40
    // to 0xfc there are 0xc0 / 4 = 48 entries, so a walk with a smaller limit would stop early,
    // and one that didn't notice the repeat would go round again.
    for (int off = 0x40; off < 0x100; off += 4) im.set(off, (off == 0xfc ? 0x40u : off + 4u) << 8 | 0x09);
    EXPECT_EQ(count(print(im), "  Capability register at"), 48u);
}

TEST(PciCaps, CapabilityAtTheEndReadsNothingBeyondTheSpace) {
    // A version-2 root port at 0xf0 would need words up to 0xf0 + 48.
    pcireg_t regs[PCI_CONF_NWORDS] = {};
    // Id 0x10, version 2 and device type 4, a root port: the form that brings in the slot, root
    // and version-2 sections and so reaches furthest past the capability's start.
    regs[0xf0 >> 2] = 0x00420010;
    regs[0xf4 >> 2] = 0x00000001;
    // The last word of the space, 12 bytes into the capability, is the link capabilities register
    // and must still be read.
    regs[0xfc >> 2] = 0x00000041;
    const std::string out = capture([&] { pci_conf_print_pcie_cap(regs, 0xf0); });
    EXPECT_TRUE(has(out, "    Device Capabilities Register: 0x00000001\n")) << out;
    EXPECT_TRUE(has(out, "    Link Capabilities Register: 0x00000041\n")) << out;
    // Link control would be at 0xf0 + 16 = 0x100, one word past the array. Registers out there
    // print as zero, and reading them would run off the end of regs.
    EXPECT_TRUE(has(out, "    Link Control Register: 0x0000\n")) << out;
    EXPECT_TRUE(has(out, "    Link Capabilities 2: 0x00000000\n")) << out;
}

TEST(PciCaps, MsiVectorCountsAndLayouts) {
    const struct {
        // The fields are the capability's words at +0, +4, +8, +0xc, +0x10 and +0x14. What the
        // later ones mean depends on the control register in the upper half of the first word.
        pcireg_t control, w4, w8, wc, w10, w14;
        // Vector counts are stored as powers of two. Control 0x0007 has the enable bit and capable
        // code 3, hence 8 vectors; 0x0010 has enabled code 1, hence 2. Control 0x0180 sets the
        // 64-bit and masking bits, so w8 becomes the upper address, wc the data, and w10 and w14
        // the mask and pending words. In the 32-bit layout the data is in w8.
        std::vector<const char*> lines;
    } cases[] = {
        {0x00070005, 0xfee00000, 0x4021, 0, 0, 0,
         {"    Message Control register: 0x0007\n", "      MSI Enabled: on\n",
          "      Multiple Message Capable: yes (8 vectors)\n", "      Multiple Message Enabled: off (1 vector)\n",
          "    Message Address register: 0xfee00000\n", "    Message Data register: 0x00004021\n"}},
        {0x00100005, 0, 0, 0, 0, 0,
         {"      Multiple Message Capable: no (1 vector)\n", "      Multiple Message Enabled: on (2 vectors)\n"}},
        {0x01800005, 0xfee00000, 0x1, 0x55, 0xf0, 0x0f,
         {"      64 Bit Address Capable: on\n", "      Per-Vector Masking Capable: on\n",
          "    Message Address (lower) register: 0xfee00000\n", "    Message Address (upper) register: 0x00000001\n",
          "    Message Data register: 0x00000055\n", "    Vector Mask register: 0x000000f0\n",
          "    Vector Pending register: 0x0000000f\n"}},
    };
    for (const auto& c : cases) {
        pcireg_t regs[PCI_CONF_NWORDS] = {};
        regs[0x50 >> 2] = c.control;
        regs[0x54 >> 2] = c.w4;
        regs[0x58 >> 2] = c.w8;
        regs[0x5c >> 2] = c.wc;
        regs[0x60 >> 2] = c.w10;
        regs[0x64 >> 2] = c.w14;
        const std::string out = capture([&] { pci_conf_print_msi_cap(regs, 0x50); });
        for (const char* l : c.lines) EXPECT_TRUE(has(out, l)) << l << "\n" << out;
        // This is the per-vector masking bit, bit 8 of the control register. When it is clear the
        // two mask words are not part of the capability and must not be printed.
        if (!(c.control & 0x01000000)) {
            EXPECT_FALSE(has(out, "Vector Mask register")) << out;
        }
    }
}

TEST(PciCaps, MsixControlRegisterShowsAllSixteenBits) {
    pcireg_t regs[PCI_CONF_NWORDS] = {};
    // Control 0xc007 has enable in bit 15 and function mask in bit 14. The size field holds one
    // less than the number of entries, so 7 prints as 8.
    regs[0x70 >> 2] = 0xc0070011;
    // The low three bits select the BAR and the rest is the offset: 0x2004 is offset 0x2000 in BAR
    // 4. The pending-array word below splits the same way.
    regs[0x74 >> 2] = 0x00002004;
    regs[0x78 >> 2] = 0x00003005;
    const std::string out = capture([&] { pci_conf_print_msix_cap(regs, 0x70); });
    EXPECT_TRUE(has(out,
                    "\n  MSI-X Capability Register\n"
                    "    Message Control register: 0xc007\n"
                    "      Table Size: 8\n"
                    "      Function Mask: on\n"
                    "      MSI-X Enable: on\n"
                    "    Table offset register: 0x00002004\n"
                    "      Table offset: 00002000\n"
                    "      BIR: 0x4\n"
                    "    Pending bit array register: 0x00003005\n"
                    "      Pending bit array offset: 00003000\n"
                    "      BIR: 0x5\n"))
        << out;
}

TEST(PciCaps, PowerManagementFields) {
    pcireg_t regs[PCI_CONF_NWORDS] = {};
    regs[0x40 >> 2] = 0xc6830001;  // version 1.2, aux current code 2, D1, D2, PME from D3 hot and cold
    // Three registers share this word: control/status 0x8103 in the low half, bridge extensions
    // 0xc0, and data 0x40 in the top byte. In 0x8103 the low two bits give D3, bit 8 enables PME#
    // and bit 15 is its status.
    regs[0x44 >> 2] = 0x40c08103;
    const std::string out = capture([&] { pci_conf_print_pcipm_cap(regs, 0x40); });
    EXPECT_TRUE(has(out,
                    "    Capabilities register: 0xc683\n"
                    "      Version: 1.2\n"
                    "      PME# clock: off\n"
                    "      Device specific initialization: off\n"
                    "      3.3V auxiliary current: 100 mA\n"
                    "      D1 power management state support: on\n"
                    "      D2 power management state support: on\n"
                    "      PME# support D0: off\n"
                    "      PME# support D1: off\n"
                    "      PME# support D2: off\n"
                    "      PME# support D3 hot: on\n"
                    "      PME# support D3 cold: on\n"
                    "    Control/status register: 0x8103\n"
                    "      Power state: D3\n"
                    "      PCI Express reserved: off\n"
                    "      No soft reset: off\n"
                    "      PME# assertion: enabled\n"
                    "      PME# status: on\n"
                    "    Bridge Support Extensions register: 0xc0\n"
                    "      B2/B3 support: on\n"
                    "      Bus Power/Clock Control Enable: on\n"
                    "    Data register: 0x40\n"))
        << out;
}

TEST(PciCaps, PciExpressSectionsByTypeAndVersion) {
    const struct {
        const char* what;
        // Version is in bits 16-19, device type in bits 20-23 and the interrupt message number in
        // bits 25-29. 0x3e01 in the upper half is thus version 1, type 0, message 0x1f. Type and
        // version together decide which sections are printed.
        pcireg_t cap;
        // The absent texts are kept short on purpose of matching widely: "Link Capabilities" also
        // rules out the "Link Capabilities 2" line.
        std::vector<const char*> present, absent;
    } cases[] = {
        {"v1 endpoint", 0x3e010010,
         {"      Device type: PCI Express Endpoint device\n", "      Interrupt Message Number: 1f\n",
          "    Link Capabilities Register:"},
         {"Slot Capability", "Root Control", "Device Capabilities 2"}},
        {"v2 endpoint", 0x00020010,
         {"    Device Capabilities 2:", "    Link Capabilities 2:", "    Link Control 2:"},
         {"Slot Capability", "Root Control"}},
        {"v2 root port", 0x00420010,
         {"      Device type: Root Port of PCI Express Root Complex\n", "    Slot Capability Register:",
          "    Root Control Register:", "    Link Capabilities 2:"},
         {}},
        {"v2 event collector", 0x00a20010,
         {"      Device type: Root Complex Event Collector\n", "    Root Control Register:",
          "    Device Capabilities 2:"},
         {"Link Capabilities", "Slot Capability"}},
        {"v1 upstream switch port", 0x00510010,
         {"      Device type: Upstream Port of PCI Express Switch\n"},
         {"Link Capabilities", "Slot Capability", "Root Control", "Device Capabilities 2"}},
        {"type 3", 0x00310010, {"      Device type: unknown\n"}, {}},
    };
    for (const auto& c : cases) {
        pcireg_t regs[PCI_CONF_NWORDS] = {};
        // The other words stay zero, so differences between the cases come from the capability
        // word alone.
        regs[0x80 >> 2] = c.cap;
        const std::string out = capture([&] { pci_conf_print_pcie_cap(regs, 0x80); });
        for (const char* l : c.present) EXPECT_TRUE(has(out, l)) << c.what << ": " << l << "\n" << out;
        for (const char* l : c.absent) EXPECT_FALSE(has(out, l)) << c.what << ": " << l << "\n" << out;
    }
}

TEST(PciCaps, PciExpressLinkAndTimeoutFields) {
    pcireg_t regs[PCI_CONF_NWORDS] = {};
    // Registers are given relative to the capability: +12 link capabilities, +16 link control and
    // status, +40 device control 2, +44 link capabilities 2 and +48 link control 2.
    const int p = 0x80;
    regs[p >> 2] = 0x00020010;
    // From the low end: speed code 2, width 4, power management code 3, L0s code 5 in bits 12-14,
    // L1 code 1 in bits 15-17 and the port number in the top byte. The two latency codes differ
    // but print the same text, as each has its own scale.
    regs[(p + 12) >> 2] = 0x0500dc42;   // 5.0 GT/s x4, L0s+L1, exit latencies 5 and 1, port 5
    // Link control is the low half, where bit 3 selects the 128-byte boundary. Link status 0x3014
    // is the high half: speed code 4, width 1 in bits 4-9, and link active in bit 13.
    regs[(p + 16) >> 2] = 0x30140048;   // negotiated 4 (unknown), x1, DLL active; RCB 128
    regs[(p + 40) >> 2] = 0x00000002;   // completion timeout value 2
    // The speed vector starts at bit 1, bit 0 being reserved, so 0x0e means the first three
    // speeds.
    regs[(p + 44) >> 2] = 0x0000000e;   // 2.5, 5.0 and 8.0 GT/s
    regs[(p + 48) >> 2] = 0x00000002;
    const std::string out = capture([&] { pci_conf_print_pcie_cap(regs, p); });
    EXPECT_TRUE(has(out,
                    "    Link Capabilities Register: 0x0500dc42\n"
                    "      Maximum Link Speed: 5.0GT/s\n"
                    "      Maximum Link Width: x4 lanes\n"
                    "      Active State PM Support: L0s and L1 supported\n"
                    "      L0 Exit Latency: 1us to less than 2us\n"
                    "      L1 Exit Latency: 1us to less than 2us\n"
                    "      Port Number: 5\n"))
        << out;
    EXPECT_TRUE(has(out, "      Read Completion Boundary Control: 128bytes\n")) << out;
    EXPECT_TRUE(has(out, "      Negotiated Link Speed: unknown 4 value\n")) << out;
    EXPECT_TRUE(has(out, "      Negotiated Link Width: x1 lanes\n")) << out;
    EXPECT_TRUE(has(out, "      Data Link Layer Link Active: on\n")) << out;
    EXPECT_TRUE(has(out, "      Completion Timeout Value: unknown 2 value\n")) << out;
    EXPECT_TRUE(has(out, "      Supported Link Speed Vector: 2.5GT/s 5.0GT/s 8.0GT/s\n")) << out;
    EXPECT_TRUE(has(out, "      Target Link Speed: 5.0GT/s\n")) << out;
}

TEST(PciCaps, LatencyTexts) {
    const char* l0s[] = {"Less than 64ns\n",       "64ns to less than 128ns\n", "128ns to less than 256ns\n",
                         "256ns to less than 512ns\n", "512ns to less than 1us\n", "1us to less than 2us\n",
                         "2us - 4us\n",            "More than 4us\n"};
    const char* l1[] = {"Less than 1us\n",         "1us to less than 2us\n",  "2us to less than 4us\n",
                        "4us to less than 8us\n",  "8us to less than 16us\n", "16us to less than 32us\n",
                        "32us - 64us\n",           "More than 64us\n"};
    // The field has three bits, so these eight codes cover its whole range. The decoders print
    // just the text and its newline; the label before it comes from the caller.
    for (uint32_t code = 0; code < 8; ++code) {
        EXPECT_EQ(capture([&] { pci_print_pcie_L0s_latency(code); }), l0s[code]) << code;
        EXPECT_EQ(capture([&] { pci_print_pcie_L1_latency(code); }), l1[code]) << code;
    }
}

TEST(PciCaps, LinkTextForms) {
    const struct {
        // Width is the number of lanes as such, while speed is the link-speed code: code 3 prints
        // as 8.0GT/s.
        unsigned width, speed;
        const char* text;
    } cases[] = {
        {4, 2, "x4 @ 5.0GT/s"}, {1, 1, "x1 @ 2.5GT/s"}, {16, 3, "x16 @ 8.0GT/s"},
        {8, 4, "x8 @ 10.0GT/s"}, {2, 5, "x2 @ 12.5GT/s"},
    };
    for (const auto& c : cases) {
        char buf[32];
        pcie_link_text(buf, sizeof buf, c.width, c.speed);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(PciCaps, SmallDecoders) {
    pcireg_t regs[PCI_CONF_NWORDS] = {};
    // The revision is in the third byte, major in the high nibble and minor in the low one: 0x30
    // is 3.0.
    regs[0x40 >> 2] = 0x00300002;
    regs[0x50 >> 2] = 0x00180009;
    // The upper half, 0x6123, packs the BAR number into its top three bits (3) and the port offset
    // into the lower thirteen (0x0123).
    regs[0x60 >> 2] = 0x6123000a;
    regs[0x70 >> 2] = 0x0000000d;
    regs[0x74 >> 2] = 0xabcd1234;
    // The third byte is the length, zero here, and the fourth holds the capability bits, with 0x03
    // setting both. The next word has control in its lowest byte and status in the one above, so
    // 0x0100 is control 0x00 and status 0x01.
    regs[0x80 >> 2] = 0x03000013;
    regs[0x84 >> 2] = 0x00000100;
    // These decoders are compared for equality, not searched, so an extra line fails as well.
    EXPECT_EQ(capture([&] { pci_conf_print_agp_cap(regs, 0x40); }),
              "\n  AGP Capabilities Register\n    Revision: 3.0\n");
    EXPECT_EQ(capture([&] { pci_conf_print_vendspec_cap(regs, 0x50); }),
              "\n  PCI Vendor Specific Capabilities Register\n    Capabilities length: 0x18\n");
    EXPECT_EQ(capture([&] { pci_conf_print_debugport_cap(regs, 0x60); }),
              "\n  Debugport Capability Register\n    Debug base Register: 0x6123\n"
              "      port offset: 0x0123\n      BAR number: 3\n");
    EXPECT_EQ(capture([&] { pci_conf_print_subsystem_cap(regs, 0x70); }),
              "\n  Subsystem ID Capability Register\n    Subsystem ID : 0xabcd1234\n");
    EXPECT_EQ(capture([&] { pci_conf_print_pciaf_cap(regs, 0x80); }),
              "\n  Advanced Features Capability Register\n"
              "    AF Capabilities register: 0x03\n      Transaction Pending: on\n"
              "      Function Level Reset: on\n    AF Control register: 0x00\n"
              "    AF Status register: 0x01\n      Transaction Pending: on\n");
}

TEST(PciCaps, PcixLayoutFollowsTheHeaderType) {
    // The header type at 0x0c starts as zero, so the first call decodes the non-bridge layout.
    pcireg_t regs[PCI_CONF_NWORDS] = {};
    // Command 0x0034: bits 2-3 hold code 1, a burst of 512 << 1 = 1024, and bits 4-6 hold code 3,
    // which stands for 4 split transactions.
    regs[0x60 >> 2] = 0x00340007;          // max burst 1024, 4 splits
    // The low half locates the function: 0x030a is bus 3, device 0x0a >> 3 = 1, function 2. In the
    // high half, bit 20 marks a bridge device, code 1 in bits 21-22 is 1024 bytes and code 1 in
    // bits 26-28 is 16.
    regs[0x64 >> 2] = 0x04b0030a;          // bus 3, device 1, function 2; bridge device; 1024; 16
    std::string out = capture([&] { pci_conf_print_pcix_cap(regs, 0x60); });
    EXPECT_TRUE(has(out,
                    "\n  PCI-X Non-bridge Capabilities Register\n"
                    "    Command register: 0x0034\n"
                    "      Data Parity Error Recovery: off\n"
                    "      Enable Relaxed Ordering: off\n"
                    "      Maximum Burst Read Count: 1024\n"
                    "      Maximum Split Transactions: 4\n"
                    "    Status register: 0x04b0030a\n"
                    "      Function: 2\n"
                    "      Device: 1\n"
                    "      Bus: 3\n"))
        << out;
    EXPECT_TRUE(has(out, "      Device Complexity: bridge device\n")) << out;
    EXPECT_TRUE(has(out, "      Designed max memory read byte count: 1024\n")) << out;
    EXPECT_TRUE(has(out, "      MAX cumulative Read Size: 16\n")) << out;

    // Changing the header type to 1 gives the same capability words another meaning: 0x0034 is now
    // the secondary status and the word at 0x64 the bridge status.
    regs[0x0c >> 2] = 0x00010000;
    // Capacity is the low half, 0x10 = 16, and the commitment limit the high half, 0x20 = 32.
    regs[0x68 >> 2] = 0x00200010;
    out = capture([&] { pci_conf_print_pcix_cap(regs, 0x60); });
    EXPECT_TRUE(has(out, "\n  PCI-X Bridge Capabilities Register\n    Secondary status register: 0x0034\n")) << out;
    EXPECT_TRUE(has(out, "    Bridge Status register: 0x04b0030a\n")) << out;
    EXPECT_TRUE(has(out,
                    "    Upstream split transaction control register: 0x00200010\n"
                    "      Capacity: 16\n"
                    "      Commitment Limit: 32\n"))
        << out;
    EXPECT_FALSE(has(out, "Device Complexity")) << out;
}

// A bus double for the chipset form of the dump: accesses by tag, in order.
struct fake_chipset {
    // Borrowed, not owned: the image must outlive this double.
    conf_image* image;
    std::vector<std::pair<char, int>> accesses;  // 'r' or 'w', register
};
// This and the write below are found through the type of their first argument, which lies in this
// namespace, when the templated dump is instantiated. They must therefore stay in the same
// namespace as fake_chipset.
pcireg_t pci_conf_read(fake_chipset* pc, int tag, int reg) {
    // 0x0800 is the tag the test passes to the dump, so this fails if the tag is changed on its
    // way to the accessors.
    EXPECT_EQ(tag, 0x0800);
    pc->accesses.push_back({'r', reg});
    return conf_image::read(pc->image, reg);
}
void pci_conf_write(fake_chipset* pc, int tag, int reg, pcireg_t v) {
    EXPECT_EQ(tag, 0x0800);
    pc->accesses.push_back({'w', reg});
    // Goes through the masked write, so a BAR behind this double can be sized just as through a
    // window.
    conf_image::write(pc->image, reg, v);
}

// The printer is a plain function with no context argument, so it leaves what it was given in
// these globals for the test to check.
fake_chipset* devdep_pc;
int devdep_tag;
pcireg_t devdep_id;
void devdep_printer(fake_chipset* pc, int tag, const pcireg_t* regs) {
    devdep_pc = pc;
    devdep_tag = tag;
    // The first word holds the vendor and product ids; keeping it shows that the driver's printer
    // got the filled snapshot.
    devdep_id = regs[0];
    kern::printf("    driver's own lines\n");
}

TEST_F(PciPrinter, ChipsetFormReadsOnceAndCallsTheDriversPrinter) {
    conf_image im = plain_device();
    im.bar(0x10, 0x40000000, 0x1000, 0x0);
    fake_chipset pc{&im, {}};
    host::console_take();
    pci_conf_print_chipset(&pc, 0x0800, devdep_printer);
    const std::string out = host::console_take();
    EXPECT_EQ(devdep_pc, &pc);
    EXPECT_EQ(devdep_tag, 0x0800);
    EXPECT_EQ(devdep_id, 0x56781234u);
    EXPECT_TRUE(has(out, "  Device-dependent header:\n    0x40: 0x00000000"));
    // The driver's lines must come last, followed by a single newline that closes the dump.
    const std::string tail = "    driver's own lines\n\n";
    // The size is checked first because the subtraction is unsigned and would wrap if the output
    // were shorter than the tail.
    EXPECT_TRUE(out.size() > tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0) << out;
    // The snapshot: every word once, in ascending order; then only the
    // sizing of the one implemented BAR, put back as it was.
    std::vector<std::pair<char, int>> expected;
    // 64 reads, one per word. Some registers change when read, so decoding works from this
    // snapshot instead of going back to the device.
    for (int r = 0; r < 0x100; r += 4) expected.push_back({'r', r});
    // Sizing writes the probe value, reads it back and writes the old value. The BARs left at zero
    // get no accesses beyond the snapshot.
    expected.insert(expected.end(), {{'w', 0x10}, {'r', 0x10}, {'w', 0x10}});
    EXPECT_EQ(pc.accesses, expected);
    EXPECT_EQ(im.regs[0x10 >> 2], 0x40000000u);

    // Empties the record before the second dump, which has no driver printer and must print the
    // fallback line instead.
    pc.accesses.clear();
    // The template arguments are spelled out because a null pointer gives the compiler no function
    // type to deduce them from.
    pci_conf_print_chipset<fake_chipset*, int>(&pc, 0x0800, nullptr);
    EXPECT_TRUE(has(host::console_take(),
                    "    Don't know how to pretty-print device-dependent header.\n\n"));
}

TEST_F(PciPrinter, CardBusHeaderLines) {
    conf_image im = plain_device(0x06070000);
    // Status 0x0210 has the capability-list bit, needed for the section at the end of the expected
    // text.
    im.set(0x04, 0x02100007);
    im.set(0x0c, 0x00020000);
    im.bar(0x10, 0x40001000, 0x1000, 0x0);
    // In this layout the capability pointer is the low byte of 0x14, not 0x34. Secondary status
    // 0x02a0 has bits 5 and 7 set and DEVSEL code 1, medium.
    im.set(0x14, 0x02a00080);  // secondary status, capability pointer 0x80
    // One byte each from the low end: PCI bus 3, CardBus bus 4, subordinate bus 5, latency timer
    // 0xb0.
    im.set(0x18, 0xb0050403);
    im.set(0x1c, 0x41000000);
    im.set(0x20, 0x41fff000);
    im.set(0x2c, 0x00004000);
    im.set(0x30, 0x000040ff);
    im.set(0x3c, 0x0580010a);
    im.set(0x40, 0x12345678);
    // A 4-byte I/O window: the mask is 0xfffc, the probe reads back 0xfffd, and the size comes out
    // as 4. The raw dump shows the register as 0x3e1 because bit 0 marks I/O.
    im.bar(0x44, 0x000003e0, 0x4, 0x1);
    im.set(0x80, 0x00000001);
    const std::string out = print(im);
    EXPECT_TRUE(has(out,
                    "  Type 2 (PCI-CardBus bridge) header:\n"
                    "    0x10: 0x40001000 0x02a00080 0xb0050403 0x41000000\n"
                    "    0x20: 0x41fff000 0x00000000 0x00000000 0x00004000\n"
                    "    0x30: 0x000040ff 0x00000000 0x00000000 0x0580010a\n"
                    "    0x40: 0x12345678 0x000003e1\n"
                    "\n"
                    "    Base address register at 0x10 (CardBus socket/ExCA registers)\n"
                    "      type: 32-bit nonprefetchable memory\n"
                    "      base: 0x40001000, size: 0x00001000\n"
                    "    Capability list pointer: 0x80\n"
                    "    Secondary status register: 0x02a0\n"
                    "      66 MHz capable: on\n"
                    "      User Definable Features (UDF) support: off\n"
                    "      Fast back-to-back capable: on\n"
                    "      Data parity error detected: off\n"
                    "      DEVSEL timing: medium (0x1)\n"
                    "      Signalled target abort: off\n"
                    "      Received target abort: off\n"
                    "      Received master abort: off\n"
                    "      Received system error: off\n"
                    "      Detected parity error: off\n"
                    "    PCI bus number: 0x03\n"
                    "    CardBus bus number: 0x04\n"
                    "    Subordinate bus number: 0x05\n"
                    "    CardBus latency timer: 0xb0\n"
                    "    CardBus memory region 0:\n"
                    "      base register:  0x41000000\n"
                    "      limit register: 0x41fff000\n"
                    "    CardBus memory region 1:\n"
                    "      base register:  0x00000000\n"
                    "      limit register: 0x00000000\n"
                    "    CardBus I/O region 0:\n"
                    "      base register:  0x00004000\n"
                    "      limit register: 0x000040ff\n"
                    "    CardBus I/O region 1:\n"
                    "      base register:  0x00000000\n"
                    "      limit register: 0x00000000\n"
                    "    Interrupt line: 0x0a\n"
                    "    Interrupt pin: 0x01 (pin A)\n"
                    "    Bridge control register: 0x0580\n"
                    "      Parity error response: off\n"
                    "      SERR# enable: off\n"
                    "      ISA enable: off\n"
                    "      VGA enable: off\n"
                    "      Master abort mode: off\n"
                    "      Secondary (CardBus) bus reset: off\n"
                    "      Functional interrupts routed by ExCA registers: on\n"
                    "      Memory window 0 prefetchable: on\n"
                    "      Memory window 1 prefetchable: off\n"
                    "      Write posting enable: on\n"
                    "    Subsystem vendor ID: 0x5678\n"
                    "    Subsystem ID: 0x1234\n"
                    "    Base address register at 0x44 (legacy-mode registers)\n"
                    "      type: 16-bit i/o\n"
                    "      base: 0x000003e0, size: 0x00000004\n"
                    "\n"
                    "  Capability register at 0x80\n"
                    "    type: 0x01 (Power Management)\n"))
        << out;
    // The CardBus header runs to 0x47, so the device-dependent words start at 0x48 here and not at
    // 0x40.
    EXPECT_TRUE(has(out, "  Device-dependent header:\n    0x48: 0x00000000")) << out;
}

TEST_F(PciPrinter, InterruptPinTexts) {
    // Indexed by the pin value. Pins 1 to 4 are A to D; 5 is past the last one and stands for the
    // undefined values.
    const char* texts[] = {"(none)", "(pin A)", "(pin B)", "(pin C)", "(pin D)", "(? ? ?)"};
    for (unsigned pin = 0; pin <= 5; ++pin) {
        conf_image im = plain_device();
        im.set(0x3c, 0x00000000u | pin << 8 | 0x0e);
        const std::string out = print(im);
        char line[64];
        // Both lines are in one piece to fix their order: this header prints the pin before the
        // line, the reverse of the CardBus header.
        snprintf(line, sizeof line, "    Interrupt pin: 0x%02x %s\n    Interrupt line: 0x0e\n", pin, texts[pin]);
        EXPECT_TRUE(has(out, line)) << out;
    }
}

TEST_F(PciNames, DescriptionForms) {
    pciverbose_modcmd(MODULE_CMD_INIT, nullptr);
    const struct {
        // The id has the product in its high half and the vendor in its low half. The class word
        // ends in interface and revision, and each is left out when zero and adds nothing:
        // 0x06040102 names interface 0x01 and revision 2, while 0x06040000 gives just "PCI
        // bridge". An interface without a name, such as 0x45, prints as a number.
        pcireg_t id, class_reg;
        // Zero leaves out the whole parenthesised part, class and revision alike.
        int showclass;
        const char* text;
    } cases[] = {
        {0x00241011, 0x06040000, 1, "Digital Equipment DC21152 PCI-PCI Bridge (PCI bridge)"},
        {0x00241011, 0x06040102, 1, "Digital Equipment DC21152 PCI-PCI Bridge (PCI bridge, subtractive decode, "
                                    "revision 0x02)"},
        {0xbeef8086, 0x0c032000, 1, "Intel product 0xbeef (USB serial bus, EHCI)"},
        {0x56781234, 0x12340000, 1, "unmatched vendor 0x1234 product 0x5678 (class 0x12, subclass 0x34)"},
        {0x56781234, 0x02770000, 1, "unmatched vendor 0x1234 product 0x5678 (network, subclass 0x77)"},
        {0x56781234, 0x03000000, 1, "unmatched vendor 0x1234 product 0x5678 (VGA display)"},
        {0x56781234, 0x03004501, 1, "unmatched vendor 0x1234 product 0x5678 (VGA display, interface 0x45, "
                                    "revision 0x01)"},
        {0x56781234, 0x03000000, 0, "unmatched vendor 0x1234 product 0x5678"},
    };
    for (const auto& c : cases) {
        char buf[256];
        pci_devinfo(c.id, c.class_reg, c.showclass, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text);
    }
    pciverbose_modcmd(MODULE_CMD_FINI, nullptr);
}

TEST_F(PciNames, DescriptionStaysWithinTheBuffer) {
    pciverbose_modcmd(MODULE_CMD_INIT, nullptr);
    const std::string full = "Digital Equipment DC21152 PCI-PCI Bridge (PCI bridge, revision 0x02)";
    // The lengths cut at the edges of the parts. 18 holds exactly the vendor name, 41 exactly
    // vendor and product, 40 drops the last letter of the product, and 60 ends inside the class
    // text. Length 1 leaves room for the terminator alone and gives an empty string.
    for (size_t len : {1u, 2u, 10u, 18u, 40u, 41u, 60u}) {
        char buf[80];
        // The filler makes a write past len visible; the loop below checks that each byte from len
        // to the end of the array is untouched.
        std::memset(buf, '#', sizeof buf);
        pci_devinfo(0x00241011, 0x06040002, 1, buf, len);
        EXPECT_EQ(std::string(buf), full.substr(0, len - 1)) << len;
        for (size_t i = len; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << len << " at " << i;
    }
    pciverbose_modcmd(MODULE_CMD_FINI, nullptr);
}

TEST_F(PciNames, UnmatchedPrefixOnlyOnceTheTablesAreLoaded) {
    // At boot autoloading is refused: the stubs answer nothing and the
    // numeric form has no prefix.
    module_autoload_on = false;
    char buf[128];
    pci_devinfo(0x56781234, 0, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "vendor 0x1234 product 0x5678");
    // This id is in the tables, so getting numbers here shows that the tables were not consulted.
    pci_devinfo(0x00241011, 0, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "vendor 0x1011 product 0x0024");
    EXPECT_EQ(pciverbose_loaded, 0);

    // The checks that follow need the tables, so a failed load ends the test at once.
    ASSERT_EQ(pciverbose_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(pciverbose_loaded, 1);
    pci_devinfo(0x56781234, 0, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "unmatched vendor 0x1234 product 0x5678");
    // The stubs, called directly after the load, go to the tables.
    EXPECT_STREQ(pci_findvendor_stub(0x00008086), "Intel");

    ASSERT_EQ(pciverbose_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(pciverbose_loaded, 0);
    // Unloading has to point the hooks back at the stubs; otherwise later lookups would still go
    // into the unloaded module.
    EXPECT_EQ(pci_findvendor, &pci_findvendor_stub);
    EXPECT_EQ(pci_findproduct, &pci_findproduct_stub);
    pci_devinfo(0x56781234, 0, 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "vendor 0x1234 product 0x5678");
    // A command other than load and unload is refused with an error, and the hooks are left to the
    // earlier calls.
    EXPECT_EQ(pciverbose_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
}

TEST(PciVerbose, TableLookups) {
    const struct {
        // The vendor lookup uses just the low half, while the product lookup needs both halves to
        // match. So 0x77771011 still yields a vendor, and 0x00241012 yields nothing although
        // product 0x0024 is listed under another vendor.
        pcireg_t id;
        const char* vendor;
        const char* product;
    } cases[] = {
        {0x00008086, "Intel", nullptr},
        {0x000010de, "NVIDIA", nullptr},
        {0x905010b7, "3Com", "3c905 100BaseTX"},  // words that start with a digit
        {0x00241011, "Digital Equipment", "DC21152 PCI-PCI Bridge"},
        {0x153310b9, "Acer Labs", "M1533/M1535/M1543 PCI to ISA Bridge"},
        {0x77771011, "Digital Equipment", nullptr},   // product 0x7777 not listed
        {0x00241012, nullptr, nullptr},               // vendor 0x1012 not listed
        {0x10118086, "Intel", nullptr},               // the ids are not swapped
        {0xffffffff, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The table lookups are called directly, not through the hooks, so no module load and no
        // fixture are needed.
        const char* v = pci_findvendor_real(c.id);
        // The vendor string is still intact after this call because the two kinds of lookup use
        // separate buffers.
        const char* p = pci_findproduct_real(c.id);
        if (c.vendor) EXPECT_STREQ(v, c.vendor) << std::hex << c.id;
        else EXPECT_EQ(v, nullptr) << std::hex << c.id;
        if (c.product) EXPECT_STREQ(p, c.product) << std::hex << c.id;
        else EXPECT_EQ(p, nullptr) << std::hex << c.id;
    }
}

TEST(PciVerbose, NextLookupOfAKindReusesTheBuffer) {
    const char* intel = pci_findvendor_real(0x8086);
    ASSERT_STREQ(intel, "Intel");
    const char* nvidia = pci_findvendor_real(0x10de);
    // Same address, new contents: a caller that needs a name after the next lookup of the same
    // kind has to copy it first.
    EXPECT_EQ(intel, nvidia);
    EXPECT_STREQ(intel, "NVIDIA");
    // A product lookup has a buffer of its own.
    const char* bridge = pci_findproduct_real(0x00241011);
    // The vendor name survives the product lookup, which is what lets a caller hold one of each at
    // the same time.
    EXPECT_STREQ(nvidia, "NVIDIA");
    EXPECT_STREQ(bridge, "DC21152 PCI-PCI Bridge");
}

TEST(PciVerbose, TablesAreWellFormed) {
    // Every record ends inside its table and every token names a word.
    EXPECT_EQ(pci_words[0], '.');
    // Ends up as the index of the last word's terminator. Words start at index 1, after the
    // leading dot, and each adds its length plus one: with "Intel" as the sole word the result
    // would be 6, where its terminator stands.
    size_t words_len = 0;
    for (int n = 0; n < pci_nwords; ++n) words_len += std::strlen(pci_words + words_len + 1) + 1;
    const struct {
        const uint16_t* t;
        size_t n;
        // How many id entries open a record: the vendor alone, or vendor and product. The tokens
        // follow, and a zero ends the record.
        size_t ids;
    } tables[] = {{pci_vendors, pci_nvendors, 1}, {pci_products, pci_nproducts, 2}};
    for (const auto& tab : tables) {
        size_t i = 0;
        while (i < tab.n) {
            // Ids are skipped without testing for zero, since zero marks the end just among the
            // tokens. A vendor record of id, two tokens and zero moves i from 0 to 1, then to 3,
            // then to 4, where the next record starts.
            i += tab.ids;
            // ASSERT rather than EXPECT, because the next line indexes the table with i.
            ASSERT_LT(i, tab.n);
            ASSERT_NE(tab.t[i], 0) << "a record without words at " << i;
            for (; i < tab.n && tab.t[i] != 0; ++i) {
                // A token is the index of a word's first character. This bound comes first so that
                // the lookup on the next line stays inside the word list.
                ASSERT_LE(tab.t[i], words_len);
                // The character before a word is the previous word's terminator, or the leading
                // dot for the first word at index 1. Anything else means the token points into the
                // middle of a word.
                ASSERT_EQ(pci_words[tab.t[i] - 1], tab.t[i] == 1 ? '.' : '\0') << "token mid-word";
            }
            // The token loop also stops at the end of the table, so this tells a record closed by
            // zero from one that was cut off.
            ASSERT_LT(i, tab.n) << "last record has no end";
            ++i;
        }
    }
}

}  // namespace
