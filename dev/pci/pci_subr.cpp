// The text forms of a PCI function: description, configuration dump,
// capability decoders and the class tree.  Every decoder reads the
// snapshot the dump took; only BAR sizing touches the device again.

#include "dev/pci/pci_subr.h"

#include <machine/intr.h>

#include "sys/module.h"
#include "sys/systm.h"


namespace {

// Configuration-space layout used here (byte offsets and fields).
constexpr int kIdReg = 0x00;
constexpr int kCommandStatusReg = 0x04;
constexpr int kClassReg = 0x08;
constexpr int kBhlcReg = 0x0c;
// Bytes of configuration space in the snapshot. word_at and cap_walk take their bounds from it,
// and pci_conf_print_window reads this much from the device.
constexpr int kConfSize = 0x100;
// First offset after the standard 64-byte header; cap_walk refuses a capability pointer below it.
constexpr int kCapsStart = 0x40;
// Bit 4 of the status register. That register is the upper half of the dword at 0x04, so the bit
// is number 20 here.
constexpr pcireg_t kStatusCapList = 0x00100000;

// The id dword has the vendor in its low half and the product in its high half: 0x56781234 is
// vendor 0x1234, product 0x5678.
constexpr unsigned vendor_of(pcireg_t id) { return id & 0xffff; }
constexpr unsigned product_of(pcireg_t id) { return id >> 16; }
// The class dword runs from the class in the top byte down to the revision: 0x0c033002 is class
// 0x0c, subclass 0x03, interface 0x30, revision 0x02.
constexpr unsigned class_of(pcireg_t c) { return c >> 24; }
constexpr unsigned subclass_of(pcireg_t c) { return (c >> 16) & 0xff; }
constexpr unsigned interface_of(pcireg_t c) { return (c >> 8) & 0xff; }
constexpr unsigned revision_of(pcireg_t c) { return c & 0xff; }
// Bit 7 of the header type is the multifunction flag and is dropped, so 0x81 gives type 1 and can
// serve as an index.
constexpr unsigned hdrtype_of(pcireg_t bhlc) { return (bhlc >> 16) & 0x7f; }

// The word at byte offset off of the snapshot; 0 past its end, so that a
// capability near 0xfc cannot make a decoder read beyond the snapshot.
// (unsigned: the type printf's %x takes on every build.)
unsigned word_at(const pcireg_t* regs, int off) {
    if (off < 0 || off >= kConfSize) return 0;
    // The shift rounds off down to its dword: offset 0x35 reads the dword at 0x34.
    return regs[off >> 2];
}

// Returns n bits of v starting at bit lo, moved down to bit 0: bits(0x00a10000, 20, 4) is 0xa. n
// must be below 32, since shifting by the full width is undefined.
unsigned bits(pcireg_t v, unsigned lo, unsigned n) { return (v >> lo) & ((1u << n) - 1); }
bool bit(pcireg_t v, unsigned b) { return ((v >> b) & 1) != 0; }

void onoff(const char* label, bool on) { kern::printf("      %s: %s\n", label, on ? "on" : "off"); }

// Flag lines for consecutive bits first.. of v.
void onoff_run(pcireg_t v, unsigned first, const char* const* labels, size_t n) {
    // A label's place in the array is its bit number less first. Adding or dropping a label in the
    // middle shifts the meaning of the ones after it.
    for (size_t i = 0; i < n; ++i) onoff(labels[i], bit(v, first + static_cast<unsigned>(i)));
}
template <size_t N>
void onoff_run(pcireg_t v, unsigned first, const char* const (&labels)[N]) {
    // The array length is deduced, so the number of bits printed follows from the label list and
    // no count has to be kept in step.
    onoff_run(v, first, labels, N);
}

// Searches up to the entry with a null name. A null table gives null, so a lookup can go from
// class to subclass to interface without testing whether an entry has children.
const struct pci_class* class_find(const struct pci_class* table, uint32_t code) {
    if (table == nullptr) return nullptr;
    for (; table->name != nullptr; ++table)
        if (table->val == code) return table;
    return nullptr;
}

// Appends to a bounded buffer as snprintf would, keeping the text
// NUL-terminated and never past len.
struct Appender {
    char* buf;
    size_t len;
    // Characters written so far, not counting the NUL. It is also the offset at which the next
    // piece of text starts.
    size_t used = 0;
    // The format is argument 2 for the checker, because the object itself counts as argument 1.
    void add(const char* fmt, ...) __printflike(2, 3) {
        // Further text is dropped once there is room for the NUL alone. Written as a sum, the test
        // also holds for a len of 0, where len - 1 would wrap round.
        if (used + 1 >= len) return;
        va_list ap;
        va_start(ap, fmt);
        int n = kern::vsnprintf(buf + used, len - used, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        used += static_cast<size_t>(n);
        // vsnprintf returns the length of the full text, even when it was cut. With len 16, used
        // 10 and n 20 the sum is 30; it is set back to 15, the place of the NUL, and later calls
        // return early.
        if (used >= len) used = len - 1;
    }
};

}  // namespace

// ---- Class tree.

namespace {

// Ends a table. class_find knows no table length, so a table without this entry would be read past
// its end.
#define PCI_CLASS_END {nullptr, 0, nullptr}

// An entry is a name, its code and the table for the next level, null where the tree ends. The
// tables run from the leaves up, since a table must be declared before another can point to it.
const struct pci_class pci_subclass_prehistoric[] = {
    {"miscellaneous", 0x00, nullptr}, {"VGA", 0x01, nullptr}, PCI_CLASS_END};

const struct pci_class pci_interface_ata[] = {
    {"with single DMA", 0x20, nullptr}, {"with chained DMA", 0x30, nullptr}, PCI_CLASS_END};
const struct pci_class pci_interface_sata[] = {{"vendor specific", 0x00, nullptr},
                                               {"AHCI 1.0", 0x01, nullptr},
                                               {"Serial Storage Bus Interface", 0x02, nullptr},
                                               PCI_CLASS_END};
const struct pci_class pci_interface_nvm[] = {
    {"vendor specific", 0x00, nullptr}, {"NVMHCI 1.0", 0x01, nullptr}, PCI_CLASS_END};
// Codes may have gaps, as between 0x08 and 0x80 here, because a lookup compares the code and does
// not index by it.
const struct pci_class pci_subclass_mass_storage[] = {
    {"SCSI", 0x00, nullptr}, {"IDE", 0x01, nullptr},       {"floppy", 0x02, nullptr},
    {"IPI", 0x03, nullptr},  {"RAID", 0x04, nullptr},      {"ATA", 0x05, pci_interface_ata},
    {"SATA", 0x06, pci_interface_sata}, {"SAS", 0x07, nullptr}, {"Flash", 0x08, pci_interface_nvm},
    {"miscellaneous", 0x80, nullptr}, PCI_CLASS_END};

const struct pci_class pci_subclass_network[] = {
    {"ethernet", 0x00, nullptr}, {"token ring", 0x01, nullptr},           {"FDDI", 0x02, nullptr},
    {"ATM", 0x03, nullptr},      {"ISDN", 0x04, nullptr},                 {"WorldFip", 0x05, nullptr},
    {"PCMIG Multi Computing", 0x06, nullptr}, {"miscellaneous", 0x80, nullptr}, PCI_CLASS_END};

const struct pci_class pci_interface_vga[] = {{"", 0x00, nullptr}, {"8514-compat", 0x01, nullptr}, PCI_CLASS_END};
const struct pci_class pci_subclass_display[] = {{"VGA", 0x00, pci_interface_vga},
                                                 {"XGA", 0x01, nullptr},
                                                 {"3D", 0x02, nullptr},
                                                 {"miscellaneous", 0x80, nullptr},
                                                 PCI_CLASS_END};

const struct pci_class pci_subclass_multimedia[] = {
    {"video", 0x00, nullptr},      {"audio", 0x01, nullptr},         {"telephony", 0x02, nullptr},
    {"mixed mode", 0x03, nullptr}, {"miscellaneous", 0x80, nullptr}, PCI_CLASS_END};

const struct pci_class pci_subclass_memory[] = {
    {"RAM", 0x00, nullptr}, {"flash", 0x01, nullptr}, {"miscellaneous", 0x80, nullptr}, PCI_CLASS_END};

const struct pci_class pci_interface_pcibridge[] = {
    {"", 0x00, nullptr}, {"subtractive decode", 0x01, nullptr}, PCI_CLASS_END};
const struct pci_class pci_interface_stpci[] = {
    {"primary side facing host", 0x40, nullptr}, {"secondary side facing host", 0x80, nullptr}, PCI_CLASS_END};
const struct pci_class pci_interface_advsw[] = {
    {"custom interface", 0x00, nullptr}, {"ASI-SIG", 0x01, nullptr}, PCI_CLASS_END};
const struct pci_class pci_subclass_bridge[] = {
    {"host", 0x00, nullptr},
    {"ISA", 0x01, nullptr},
    {"EISA", 0x02, nullptr},
    {"MicroChannel", 0x03, nullptr},
    {"PCI", 0x04, pci_interface_pcibridge},
    {"PCMCIA", 0x05, nullptr},
    {"NuBus", 0x06, nullptr},
    {"CardBus", 0x07, nullptr},
    {"RACEway", 0x08, nullptr},
    {"Semi-transparent PCI", 0x09, pci_interface_stpci},
    {"InfiniBand", 0x0a, nullptr},
    {"advanced switching", 0x0b, pci_interface_advsw},
    {"miscellaneous", 0x80, nullptr},
    PCI_CLASS_END};

const struct pci_class pci_interface_serial[] = {
    {"generic XT-compat", 0x00, nullptr}, {"16450-compat", 0x01, nullptr}, {"16550-compat", 0x02, nullptr},
    {"16650-compat", 0x03, nullptr},      {"16750-compat", 0x04, nullptr}, {"16850-compat", 0x05, nullptr},
    {"16950-compat", 0x06, nullptr},      PCI_CLASS_END};
const struct pci_class pci_interface_parallel[] = {
    {"", 0x00, nullptr},          {"bi-directional", 0x01, nullptr},      {"ECP 1.X-compat", 0x02, nullptr},
    {"IEEE1284 controller", 0x03, nullptr}, {"IEEE1284 target", 0xfe, nullptr}, PCI_CLASS_END};
const struct pci_class pci_interface_modem[] = {
    {"", 0x00, nullptr},                   {"Hayes&16450-compat", 0x01, nullptr},
    {"Hayes&16550-compat", 0x02, nullptr}, {"Hayes&16650-compat", 0x03, nullptr},
    {"Hayes&16750-compat", 0x04, nullptr}, PCI_CLASS_END};
const struct pci_class pci_subclass_communications[] = {
    {"serial", 0x00, pci_interface_serial}, {"parallel", 0x01, pci_interface_parallel},
    {"multi-port serial", 0x02, nullptr},   {"modem", 0x03, pci_interface_modem},
    {"GPIB", 0x04, nullptr},                {"smartcard", 0x05, nullptr},
    {"miscellaneous", 0x80, nullptr},       PCI_CLASS_END};

const struct pci_class pci_interface_pic[] = {
    {"generic 8259", 0x00, nullptr}, {"ISA PIC", 0x01, nullptr},    {"EISA PIC", 0x02, nullptr},
    {"IO APIC", 0x10, nullptr},      {"IO(x) APIC", 0x20, nullptr}, PCI_CLASS_END};
const struct pci_class pci_interface_dma[] = {
    {"generic 8237", 0x00, nullptr}, {"ISA", 0x01, nullptr}, {"EISA", 0x02, nullptr}, PCI_CLASS_END};
const struct pci_class pci_interface_tmr[] = {{"generic 8254", 0x00, nullptr},
                                              {"ISA", 0x01, nullptr},
                                              {"EISA", 0x02, nullptr},
                                              {"HPET", 0x03, nullptr},
                                              PCI_CLASS_END};
const struct pci_class pci_interface_rtc[] = {{"generic", 0x00, nullptr}, {"ISA", 0x01, nullptr}, PCI_CLASS_END};
const struct pci_class pci_subclass_system[] = {
    {"interrupt", 0x00, pci_interface_pic},
    {"DMA", 0x01, pci_interface_dma},
    {"timer", 0x02, pci_interface_tmr},
    {"RTC", 0x03, pci_interface_rtc},
    {"PCI Hot-Plug", 0x04, nullptr},
    {"SD Host Controller", 0x05, nullptr},
    {"IOMMU", 0x06, nullptr},
    {"Root Complex Event Collector", 0x07, nullptr},
    {"miscellaneous", 0x80, nullptr},
    PCI_CLASS_END};

const struct pci_class pci_interface_game[] = {{"generic", 0x00, nullptr}, {"legacy", 0x10, nullptr}, PCI_CLASS_END};
const struct pci_class pci_subclass_input[] = {
    {"keyboard", 0x00, nullptr}, {"digitizer", 0x01, nullptr},             {"mouse", 0x02, nullptr},
    {"scanner", 0x03, nullptr},  {"game port", 0x04, pci_interface_game}, {"miscellaneous", 0x80, nullptr},
    PCI_CLASS_END};

const struct pci_class pci_subclass_dock[] = {
    {"generic", 0x00, nullptr}, {"miscellaneous", 0x80, nullptr}, PCI_CLASS_END};

const struct pci_class pci_subclass_processor[] = {
    {"386", 0x00, nullptr},     {"486", 0x01, nullptr},  {"Pentium", 0x02, nullptr},
    {"Alpha", 0x10, nullptr},   {"PowerPC", 0x20, nullptr}, {"MIPS", 0x30, nullptr},
    {"Co-processor", 0x40, nullptr}, {"miscellaneous", 0x80, nullptr}, PCI_CLASS_END};

const struct pci_class pci_interface_ieee1394[] = {
    {"Firewire", 0x00, nullptr}, {"OpenHCI", 0x10, nullptr}, PCI_CLASS_END};
const struct pci_class pci_interface_usb[] = {
    {"UHCI", 0x00, nullptr}, {"OHCI", 0x10, nullptr},     {"EHCI", 0x20, nullptr},
    {"xHCI", 0x30, nullptr}, {"other HC", 0x80, nullptr}, {"device", 0xfe, nullptr}, PCI_CLASS_END};
const struct pci_class pci_interface_ipmi[] = {
    {"SMIC", 0x00, nullptr}, {"keyboard", 0x01, nullptr}, {"block transfer", 0x02, nullptr}, PCI_CLASS_END};
// For class 0x0c, subclass 0x03, interface 0x30 the lookup passes "serial bus" and takes "USB"
// here, then "xHCI" from pci_interface_usb.
const struct pci_class pci_subclass_serialbus[] = {
    {"IEEE1394", 0x00, pci_interface_ieee1394},
    {"ACCESS.bus", 0x01, nullptr},
    {"SSA", 0x02, nullptr},
    {"USB", 0x03, pci_interface_usb},
    {"Fiber Channel", 0x04, nullptr},
    {"SMBus", 0x05, nullptr},
    {"InfiniBand", 0x06, nullptr},
    {"IPMI", 0x07, pci_interface_ipmi},
    {"SERCOS", 0x08, nullptr},
    {"CANbus", 0x09, nullptr},
    {"miscellaneous", 0x80, nullptr},
    PCI_CLASS_END};

const struct pci_class pci_subclass_wireless[] = {
    {"IrDA", 0x00, nullptr},      {"Consumer IR", 0x01, nullptr},       {"RF", 0x10, nullptr},
    {"bluetooth", 0x11, nullptr}, {"broadband", 0x12, nullptr},         {"802.11a (5 GHz)", 0x20, nullptr},
    {"802.11b (2.4 GHz)", 0x21, nullptr}, {"miscellaneous", 0x80, nullptr}, PCI_CLASS_END};

const struct pci_class pci_interface_i2o[] = {{"FIFO at offset 0x40", 0x00, nullptr}, PCI_CLASS_END};
const struct pci_class pci_subclass_i2o[] = {
    {"standard", 0x00, pci_interface_i2o}, {"miscellaneous", 0x80, nullptr}, PCI_CLASS_END};

const struct pci_class pci_subclass_satcom[] = {
    {"TV", 0x01, nullptr},   {"audio", 0x02, nullptr},         {"voice", 0x03, nullptr},
    {"data", 0x04, nullptr}, {"miscellaneous", 0x80, nullptr}, PCI_CLASS_END};

const struct pci_class pci_subclass_crypto[] = {{"network/computing", 0x00, nullptr},
                                                {"entertainment", 0x10, nullptr},
                                                {"miscellaneous", 0x80, nullptr},
                                                PCI_CLASS_END};

const struct pci_class pci_subclass_dasp[] = {
    {"DPIO", 0x00, nullptr},       {"performance counters", 0x01, nullptr}, {"synchronization", 0x10, nullptr},
    {"management", 0x20, nullptr}, {"miscellaneous", 0x80, nullptr},        PCI_CLASS_END};

}  // namespace

// The root of the tree, searched by class code. The descent starts here for both pci_devinfo and
// pci_conf_print_common, so a new entry shows up in both outputs.
const struct pci_class pci_class[] = {
    {"prehistoric", 0x00, pci_subclass_prehistoric},
    {"mass storage", 0x01, pci_subclass_mass_storage},
    {"network", 0x02, pci_subclass_network},
    {"display", 0x03, pci_subclass_display},
    {"multimedia", 0x04, pci_subclass_multimedia},
    {"memory", 0x05, pci_subclass_memory},
    {"bridge", 0x06, pci_subclass_bridge},
    {"communications", 0x07, pci_subclass_communications},
    {"system", 0x08, pci_subclass_system},
    {"input", 0x09, pci_subclass_input},
    {"dock", 0x0a, pci_subclass_dock},
    {"processor", 0x0b, pci_subclass_processor},
    {"serial bus", 0x0c, pci_subclass_serialbus},
    {"wireless", 0x0d, pci_subclass_wireless},
    {"I2O", 0x0e, pci_subclass_i2o},
    {"satellite comm", 0x0f, pci_subclass_satcom},
    {"crypto", 0x10, pci_subclass_crypto},
    {"DASP", 0x11, pci_subclass_dasp},
    {"undefined", 0xff, nullptr},
    PCI_CLASS_END};

#undef PCI_CLASS_END

// ---- Name hooks.  The stubs ask for the module that holds the tables;
// while autoloading is refused (early in boot) they answer null and the
// caller prints numbers.

const char* (*pci_findvendor)(pcireg_t id) = pci_findvendor_stub;
// A hook of its own beside pci_findvendor: a vendor can have a name while the product has none,
// and callers have to test each result for null.
const char* (*pci_findproduct)(pcireg_t id) = pci_findproduct_stub;
// Put in front of the numeric form when pci_findvendor gives no name. It goes to a %s, so it must
// not be null.
const char* pci_unmatched = "";
// Nonzero keeps the stubs from asking for the module again, and is one of the two conditions for
// them to forward a call.
int pciverbose_loaded = 0;

void pci_load_verbose(void) {
    // The result is not needed: after a failure pciverbose_loaded is still 0, so the next lookup
    // simply tries again.
    if (pciverbose_loaded == 0) (void)module_autoload("pciverbose", MODULE_CLASS_MISC);
}

const char* pci_findvendor_stub(pcireg_t id) {
    pci_load_verbose();
    // A loaded module has replaced the hook; call the replacement, never
    // the stub again.
    if (pciverbose_loaded != 0 && pci_findvendor != pci_findvendor_stub) return pci_findvendor(id);
    return nullptr;
}

const char* pci_findproduct_stub(pcireg_t id) {
    pci_load_verbose();
    // Checked apart from the vendor hook, since each pointer is replaced by itself. If this one
    // still names the stub, calling it would recurse without end.
    if (pciverbose_loaded != 0 && pci_findproduct != pci_findproduct_stub) return pci_findproduct(id);
    return nullptr;
}

// ---- One-line description.

void pci_devinfo(pcireg_t id, pcireg_t class_reg, int showclass, char* buf, size_t len) {
    // With no room for even a NUL, nothing may be written at all.
    if (buf == nullptr || len == 0) return;
    // Makes buf a valid string from the start, whatever the appends below manage to add.
    buf[0] = '\0';
    Appender out{buf, len};

    // Both names come through the hooks, so the first call may load the name module. Without
    // names, id 0x56781234 and class register 0x0c033002 give, after the pci_unmatched prefix,
    // "vendor 0x1234 product 0x5678 (USB serial bus, xHCI, revision 0x02)".
    const char* vendor = pci_findvendor(id);
    const char* product = pci_findproduct(id);
    if (vendor == nullptr)
        out.add("%svendor 0x%04x product 0x%04x", pci_unmatched, vendor_of(id), product_of(id));
    else if (product != nullptr)
        out.add("%s %s", vendor, product);
    else
        out.add("%s product 0x%04x", vendor, product_of(id));

    if (showclass == 0) return;
    out.add(" (");
    const unsigned cls = class_of(class_reg), sub = subclass_of(class_reg);
    const unsigned iface = interface_of(class_reg), rev = revision_of(class_reg);
    // Each level is searched only if the one above was found, so an unknown class leaves all three
    // pointers null and the numbers are printed instead.
    const struct pci_class* c = class_find(pci_class, cls);
    const struct pci_class* s = c != nullptr ? class_find(c->subclasses, sub) : nullptr;
    const struct pci_class* i = s != nullptr ? class_find(s->subclasses, iface) : nullptr;
    if (c == nullptr)
        out.add("class 0x%02x, subclass 0x%02x", cls, sub);
    else if (s == nullptr)
        out.add("%s, subclass 0x%02x", c->name, sub);
    else
        out.add("%s %s", s->name, c->name);
    // An interface without an entry prints its number unless that is 0. One with an entry prints
    // its name, unless the name is empty.
    if (i == nullptr) {
        if (iface != 0) out.add(", interface 0x%02x", iface);
    } else if (i->name[0] != '\0') {
        out.add(", %s", i->name);
    }
    if (rev != 0) out.add(", revision 0x%02x", rev);
    // Goes through the same bounded append, so a description that was cut short also lacks this
    // parenthesis.
    out.add(")");
}

// ---- PCI Express link text.

const char* const pcie_linkspeed_strings[4] = {"0.0", "2.5", "5.0", "8.0"};

int pcie_link_text(char* buf, size_t len, unsigned width, unsigned speed) {
    // Speed codes up to 3 index the string table: width 4 with code 3 gives "x4 @ 8.0GT/s". The
    // result is that of snprintf, so it can be larger than what fitted into buf.
    if (speed <= 3) return kern::snprintf(buf, len, "x%u @ %sGT/s", width, pcie_linkspeed_strings[speed]);
    return kern::snprintf(buf, len, "x%u @ %u.%uGT/s", width, (speed * 25) / 10, (speed * 25) % 10);
}

// ---- Hex dump and the common header.

void pci_conf_print_regs(const pcireg_t* regs, int first, int end) {
    // True while a line has been started and still lacks its newline, so that a range ending in
    // mid-line gets one after the loop.
    bool open = false;
    for (int off = first; off < end; off += 4) {
        // The offset is printed at each multiple of 16 and also at first. A range from 0x48 starts
        // with "0x48:" and two words, then goes on with a full line at 0x50.
        if (off == first || (off % 16) == 0) {
            kern::printf("    0x%02x:", off);
            open = true;
        }
        kern::printf(" 0x%08x", word_at(regs, off));
        if ((off % 16) == 12) {
            kern::printf("\n");
            open = false;
        }
    }
    if (open) kern::printf("\n");
}

namespace {

const char* devsel_name(unsigned code) {
    static const char* const names[] = {"fast", "medium", "slow", "unknown/reserved"};
    // The mask keeps the index within the four names, whatever else the caller left in the upper
    // bits.
    return names[code & 3];
}

void print_devsel(unsigned code) { kern::printf("      DEVSEL timing: %s (0x%x)\n", devsel_name(code), code & 3); }

// Decodes the first 16 bytes, which have the same layout in each header type. The dwords are taken
// from the snapshot, but the names come through the hooks and may be null.
void pci_conf_print_common(const pcireg_t* regs) {
    const unsigned id = regs[kIdReg >> 2];
    const unsigned cs = regs[kCommandStatusReg >> 2];
    const unsigned cl = regs[kClassReg >> 2];
    const unsigned bhlc = regs[kBhlcReg >> 2];

    if (const char* v = pci_findvendor(id))
        kern::printf("    Vendor Name: %s (0x%04x)\n", v, vendor_of(id));
    else
        kern::printf("    Vendor ID: 0x%04x\n", vendor_of(id));
    if (const char* p = pci_findproduct(id))
        kern::printf("    Device Name: %s (0x%04x)\n", p, product_of(id));
    else
        kern::printf("    Device ID: 0x%04x\n", product_of(id));

    static const char* const command_bits[] = {
        "I/O space accesses",       "Memory space accesses", "Bus mastering",
        "Special cycles",           "MWI transactions",      "Palette snooping",
        "Parity error checking",    "Address/data stepping", "System error (SERR)",
        "Fast back-to-back transactions", "Interrupt disable"};
    kern::printf("    Command register: 0x%04x\n", cs & 0xffff);
    // The eleven labels cover bits 0 to 10 of the command register, the low half of the dword.
    onoff_run(cs, 0, command_bits);

    static const char* const status_low[] = {"Capability List support", "66 MHz capable",
                                             "User Definable Features (UDF) support", "Fast back-to-back capable",
                                             "Data parity error detected"};
    static const char* const status_high[] = {"Slave signaled Target Abort", "Master received Target Abort",
                                              "Master received Master Abort", "Asserted System Error (SERR)",
                                              "Parity error detected"};
    kern::printf("    Status register: 0x%04x\n", cs >> 16);
    // The status register is the high half, so its bit n is bit 16 + n here. Interrupt status, its
    // bit 3, is tested as 19, and it is printed apart from the run because it reads active or
    // inactive.
    kern::printf("      %s: %s\n", "Interrupt status", bit(cs, 19) ? "active" : "inactive");
    onoff_run(cs, 20, status_low);
    // The two-bit DEVSEL field at bits 25 and 26 lies between the flags. This is why the status
    // labels are split into two arrays, starting at bits 20 and 27.
    print_devsel(bits(cs, 25, 2));
    onoff_run(cs, 27, status_high);

    const struct pci_class* c = class_find(pci_class, class_of(cl));
    if (c == nullptr) {
        kern::printf("    Class ID: 0x%02x\n", class_of(cl));
        kern::printf("    Subclass ID: 0x%02x\n", subclass_of(cl));
    } else {
        kern::printf("    Class Name: %s (0x%02x)\n", c->name, class_of(cl));
        // The entry may have no subclass table; class_find then returns null and the number is
        // printed.
        const struct pci_class* s = class_find(c->subclasses, subclass_of(cl));
        if (s != nullptr)
            kern::printf("    Subclass Name: %s (0x%02x)\n", s->name, subclass_of(cl));
        else
            kern::printf("    Subclass ID: 0x%02x\n", subclass_of(cl));
    }
    kern::printf("    Interface: 0x%02x\n", interface_of(cl));
    kern::printf("    Revision ID: 0x%02x\n", revision_of(cl));
    kern::printf("    BIST: 0x%02x\n", bhlc >> 24);
    const unsigned ht = bits(bhlc, 16, 8);
    // Shows the type without the flag, then the raw byte: 0x80 prints as 0x00+multifunction
    // (0x80).
    kern::printf("    Header Type: 0x%02x%s (0x%02x)\n", ht & 0x7f, (ht & 0x80) ? "+multifunction" : "", ht);
    kern::printf("    Latency Timer: 0x%02x\n", bits(bhlc, 8, 8));
    // The register counts dwords, so 0x10 is a line of 64 bytes.
    kern::printf("    Cache Line Size: %ubytes (0x%02x)\n", bits(bhlc, 0, 8) * 4, bits(bhlc, 0, 8));
}

void print_interrupt_pin(pcireg_t r3c) {
    static const char* const pins[] = {"(none)", "(pin A)", "(pin B)", "(pin C)", "(pin D)"};
    const unsigned pin = bits(r3c, 8, 8);
    // The field is a whole byte while the table has five names, so the range is tested before the
    // index is used.
    kern::printf("    Interrupt pin: 0x%02x %s\n", pin, pin <= 4 ? pins[pin] : "(? ? ?)");
}
void print_interrupt_line(pcireg_t r3c) { kern::printf("    Interrupt line: 0x%02x\n", bits(r3c, 0, 8)); }

void print_caplist_pointer(const pcireg_t* regs, int reg) {
    const unsigned cs = regs[kCommandStatusReg >> 2];
    // The pointer register has a meaning only if the status register announces a capability list;
    // otherwise the whole dword is shown as reserved.
    if (cs & kStatusCapList)
        kern::printf("    Capability list pointer: 0x%02x\n", word_at(regs, reg) & 0xff);
    else
        kern::printf("    Reserved @ 0x%02x: 0x%08x\n", reg, word_at(regs, reg));
}

}  // namespace

// ---- Base-address registers.

int pci_conf_print_bar(const struct pci_conf_window* w, const pcireg_t* regs, int reg, const char* name,
                       int sizebar) {
    // Type, width and base come from the snapshot. The device is touched only to learn the size,
    // and only when sizebar is set.
    const unsigned rval = word_at(regs, reg);
    const bool io = (rval & 1) != 0;
    const unsigned memtype = bits(rval, 1, 2);
    // Bit 0 tells I/O from memory. The type field in bits 1 and 2 exists in memory BARs alone, so
    // it must not be trusted to mean 64-bit when the BAR is I/O.
    const bool is64 = !io && memtype == 2;
    // Bytes the BAR takes up. Callers add it to the offset, so that the upper half of a 64-bit BAR
    // is not decoded as a BAR of its own.
    const int width = is64 ? 8 : 4;
    const unsigned rval_hi = is64 ? word_at(regs, reg + 4) : 0;
    const uint64_t value = static_cast<uint64_t>(rval_hi) << 32 | rval;

    uint64_t mask = 0;
    // A register that reads 0 is reported below as not implemented, so it is left untouched here.
    if (sizebar && value != 0) {
        // Sizing leaves the register briefly at all ones: nothing may
        // reach the device through it meanwhile.
        const int s = splhigh();
        w->cw_write(w->cw_cookie, reg, 0xffffffff);
        pcireg_t lo = w->cw_read(w->cw_cookie, reg);
        // The value put back comes from the snapshot, not from a fresh read. The register must
        // therefore not have changed since the snapshot was taken.
        w->cw_write(w->cw_cookie, reg, rval);
        pcireg_t hi = 0;
        // The lower half is back in place before the upper one is written. Both pairs of writes
        // stay inside the same blocked section.
        if (is64) {
            w->cw_write(w->cw_cookie, reg + 4, 0xffffffff);
            hi = w->cw_read(w->cw_cookie, reg + 4);
            w->cw_write(w->cw_cookie, reg + 4, rval_hi);
        }
        splx(s);
        // For a 32-bit BAR hi is still 0, and the code below uses the low half of the mask.
        mask = static_cast<uint64_t>(hi) << 32 | lo;
    }

    kern::printf("    Base address register at 0x%02x", reg);
    if (name != nullptr) kern::printf(" (%s)", name);
    kern::printf("\n      ");
    if (value == 0) {
        kern::printf("not implemented(?)\n");
        return width;
    }
    kern::printf("type: ");
    if (io) {
        // If none of the upper 16 address bits stuck, the BAR decodes 16-bit I/O addresses.
        if (sizebar) kern::printf("%d-bit ", (mask & 0xffff0000u) != 0 ? 32 : 16);
        kern::printf("i/o\n");
        kern::printf("      base: 0x%08x, ", rval & ~3u);
        // Bits 0 and 1 are flags, not address. With a mask of 0xffffffe1 this leaves 0xffffffe0,
        // whose lowest set bit gives a size of 0x20.
        const unsigned m = static_cast<uint32_t>(mask) & ~3u;
        if (sizebar)
            kern::printf("size: 0x%08x", m & (~m + 1));
        else
            kern::printf("not sized");
    } else {
        // One name for each value of the two-bit type field, so memtype needs no range check.
        static const char* const types[] = {"32-bit", "32-bit-1M", "64-bit", "unknown (XXX)"};
        kern::printf("%s %sprefetchable memory\n", types[memtype], (rval & 8) ? "" : "non");
        if (is64) {
            // Bits 0 to 3 are flags. A mask of 0xfffffffffff0000c leaves 0xfffffffffff00000, hence
            // a size of 0x100000. The sum is done in 64 bits, so a size of 4 GB or more comes out
            // whole.
            const uint64_t m = mask & ~0xfull;
            kern::printf("      base: 0x%016llx, ", static_cast<unsigned long long>(value & ~0xfull));
            if (sizebar)
                kern::printf("size: 0x%016llx", static_cast<unsigned long long>(m & (~m + 1)));
            else
                kern::printf("not sized");
        } else {
            const unsigned m = static_cast<uint32_t>(mask) & ~0xfu;
            kern::printf("      base: 0x%08x, ", rval & ~0xfu);
            if (sizebar)
                kern::printf("size: 0x%08x", m & (~m + 1));
            else
                kern::printf("not sized");
        }
    }
    kern::printf("\n");
    return width;
}

// ---- Header decoders.

void pci_conf_print_ssr(pcireg_t ssr) {
    // ssr must hold the register in its low 16 bits. Bridges keep it in the upper half of a dword,
    // so the callers shift it down first.
    static const char* const low[] = {"66 MHz capable", "User Definable Features (UDF) support",
                                      "Fast back-to-back capable", "Data parity error detected"};
    static const char* const high[] = {"Signalled target abort", "Received target abort", "Received master abort",
                                       "Received system error", "Detected parity error"};
    kern::printf("    Secondary status register: 0x%04x\n", static_cast<u_int>(ssr & 0xffff));
    // Four flags from bit 5 and five from bit 11, with the DEVSEL field at bits 9 and 10 between
    // them.
    onoff_run(ssr, 5, low);
    print_devsel(bits(ssr, 9, 2));
    onoff_run(ssr, 11, high);
}

void pci_conf_print_type0(const struct pci_conf_window* w, const pcireg_t* regs, int sizebars) {
    // Steps by the width just decoded: a 64-bit BAR at 0x10 is followed by 0x18, a 32-bit one by
    // 0x14. The last BAR of this header is at 0x24.
    for (int off = 0x10; off <= 0x27;) off += pci_conf_print_bar(w, regs, off, nullptr, sizebars);
    kern::printf("    Cardbus CIS Pointer: 0x%08x\n", word_at(regs, 0x28));
    kern::printf("    Subsystem vendor ID: 0x%04x\n", word_at(regs, 0x2c) & 0xffff);
    kern::printf("    Subsystem ID: 0x%04x\n", word_at(regs, 0x2c) >> 16);
    kern::printf("    Expansion ROM Base Address: 0x%08x\n", word_at(regs, 0x30));
    print_caplist_pointer(regs, 0x34);
    kern::printf("    Reserved @ 0x38: 0x%08x\n", word_at(regs, 0x38));
    // One dword holds four byte fields: interrupt line, interrupt pin, minimum grant and maximum
    // latency, from the low byte up.
    const unsigned r3c = word_at(regs, 0x3c);
    kern::printf("    Maximum Latency: 0x%02x\n", bits(r3c, 24, 8));
    kern::printf("    Minimum Grant: 0x%02x\n", bits(r3c, 16, 8));
    print_interrupt_pin(r3c);
    print_interrupt_line(r3c);
}

namespace {

void print_range32(unsigned base, unsigned limit) {
    // A bridge window is closed by setting its base above its limit, so that order is reported as
    // not set instead of as a range.
    if (base < limit)
        kern::printf("      range:  0x%08x-0x%08x\n", base, limit);
    else
        kern::printf("      range:  not set\n");
}

void print_range64(uint64_t base, uint64_t limit) {
    if (base < limit)
        kern::printf("      range:  0x%016llx-0x%016llx\n", static_cast<unsigned long long>(base),
               static_cast<unsigned long long>(limit));
    else
        kern::printf("      range:  not set\n");
}

}  // namespace

void pci_conf_print_type1(const struct pci_conf_window* w, const pcireg_t* regs, int sizebars) {
    // A bridge header has room for two 32-bit BARs or a single 64-bit one; the bus numbers follow
    // at 0x18.
    for (int off = 0x10; off <= 0x17;) off += pci_conf_print_bar(w, regs, off, nullptr, sizebars);

    const unsigned r18 = word_at(regs, 0x18);
    kern::printf("    Primary bus number: 0x%02x\n", bits(r18, 0, 8));
    kern::printf("    Secondary bus number: 0x%02x\n", bits(r18, 8, 8));
    kern::printf("    Subordinate bus number: 0x%02x\n", bits(r18, 16, 8));
    kern::printf("    Secondary bus latency timer: 0x%02x\n", bits(r18, 24, 8));

    const unsigned r1c = word_at(regs, 0x1c);
    // The upper half of this dword is the secondary status, the lower half the I/O base and limit
    // bytes.
    pci_conf_print_ssr(r1c >> 16);
    const unsigned iobase = bits(r1c, 0, 8), iolimit = bits(r1c, 8, 8);
    const unsigned r30 = word_at(regs, 0x30);
    const unsigned upbase = r30 & 0xffff, uplimit = r30 >> 16;
    kern::printf("    I/O region:\n");
    kern::printf("      base register:  0x%02x\n", iobase);
    kern::printf("      limit register: 0x%02x\n", iolimit);
    // The low four bits of the base register tell the address width and are no part of the
    // address; 1 stands for 32-bit I/O.
    const bool io32 = (iobase & 0xf) == 1;
    onoff("32bit I/O", io32);
    kern::printf("      base upper 16 bits register:  0x%04x\n", upbase);
    kern::printf("      limit upper 16 bits register: 0x%04x\n", uplimit);
    if (io32) {
        // The upper four bits of each register are address bits 12 to 15, and the limit is filled
        // up to the end of its 4 KB block. Registers 0x21 and 0x31 with both upper halves at 1
        // give 0x00012000-0x00013fff.
        const unsigned base = upbase << 16 | (iobase & 0xf0) << 8;
        const unsigned limit = uplimit << 16 | (iolimit & 0xf0) << 8 | 0xfff;
        print_range32(base, limit);
    } else {
        // Same scheme without the upper halves: 0x20 and 0x30 give 0x2000-0x3fff. For 0xf0 and
        // 0x00 the base is 0xf000 and the limit 0x0fff, so the range is not set.
        const unsigned base = (iobase & 0xf0) << 8;
        const unsigned limit = (iolimit & 0xf0) << 8 | 0xfff;
        if (base < limit)
            kern::printf("      range:  0x%04x-0x%04x\n", base, limit);
        else
            kern::printf("      range:  not set\n");
    }

    const unsigned r20 = word_at(regs, 0x20);
    kern::printf("    Memory region:\n");
    kern::printf("      base register:  0x%04x\n", r20 & 0xffff);
    kern::printf("      limit register: 0x%04x\n", r20 >> 16);
    // Each register holds address bits 20 to 31 in its upper twelve bits, so windows are whole
    // megabytes. Base 0xfe00 and limit 0xfe10 give 0xfe000000-0xfe1fffff.
    print_range32((r20 & 0xfff0) << 16, (r20 >> 16 & 0xfff0) << 16 | 0xfffff);

    const unsigned r24 = word_at(regs, 0x24);
    const unsigned pbase = r24 & 0xffff, plimit = r24 >> 16;
    const unsigned pbase_hi = word_at(regs, 0x28), plimit_hi = word_at(regs, 0x2c);
    kern::printf("    Prefetchable memory region:\n");
    kern::printf("      base register:  0x%04x\n", pbase);
    kern::printf("      limit register: 0x%04x\n", plimit);
    kern::printf("      base upper 32 bits register:  0x%08x\n", pbase_hi);
    kern::printf("      limit upper 32 bits register: 0x%08x\n", plimit_hi);
    // The low four bits give the address width, so they are masked out of both the base and the
    // limit before the shift.
    const unsigned base32 = (pbase & 0xfff0) << 16, limit32 = (plimit & 0xfff0) << 16 | 0xfffff;
    if ((pbase & 0xf) == 0) {
        onoff("64bit memory address", false);
        print_range32(base32, limit32);
    } else {
        onoff("64bit memory address", (pbase & 1) != 0);
        // The upper halves count only here. On a bridge with 32-bit prefetchable addresses they
        // are printed above but left out of the range.
        print_range64(static_cast<uint64_t>(pbase_hi) << 32 | base32, static_cast<uint64_t>(plimit_hi) << 32 | limit32);
    }

    print_caplist_pointer(regs, 0x34);
    // The ROM register is at 0x38 in this header; a normal device has it at 0x30, where a bridge
    // keeps the upper I/O halves.
    kern::printf("    Expansion ROM Base Address: 0x%08x\n", word_at(regs, 0x38));
    const unsigned r3c = word_at(regs, 0x3c);
    print_interrupt_line(r3c);
    print_interrupt_pin(r3c);

    const unsigned bc = r3c >> 16;
    kern::printf("    Bridge control register: 0x%04x\n", bc);
    // The bit numbers are spelled out because bit 4 has no label here, and onoff_run handles
    // unbroken runs only.
    static const struct {
        unsigned bit;
        const char* label;
    } bcbits[] = {{0, "Parity error response"}, {1, "Secondary SERR forwarding"}, {2, "ISA enable"},
                  {3, "VGA enable"},           {5, "Master abort reporting"},    {6, "Secondary bus reset"},
                  {7, "Fast back-to-back capable"}};
    for (const auto& b : bcbits) onoff(b.label, bit(bc, b.bit));
}

void pci_conf_print_type2(const struct pci_conf_window* w, const pcireg_t* regs, int sizebars) {
    (void)pci_conf_print_bar(w, regs, 0x10, "CardBus socket/ExCA registers", sizebars);

    // This dword has the capability pointer in its low byte and the secondary status in its upper
    // half. The pointer is at 0x14 in this header, which is also what pci_headers gives to the
    // list walk.
    const unsigned r14 = word_at(regs, 0x14);
    if (regs[kCommandStatusReg >> 2] & kStatusCapList)
        kern::printf("    Capability list pointer: 0x%02x\n", r14 & 0xff);
    else
        kern::printf("    Reserved @ 0x14: 0x%04llx\n", static_cast<unsigned long long>(r14 & 0xffff));
    pci_conf_print_ssr(r14 >> 16);

    const unsigned r18 = word_at(regs, 0x18);
    kern::printf("    PCI bus number: 0x%02x\n", bits(r18, 0, 8));
    kern::printf("    CardBus bus number: 0x%02x\n", bits(r18, 8, 8));
    kern::printf("    Subordinate bus number: 0x%02x\n", bits(r18, 16, 8));
    kern::printf("    CardBus latency timer: 0x%02x\n", bits(r18, 24, 8));

    static const char* const regions[] = {"CardBus memory region 0", "CardBus memory region 1",
                                          "CardBus I/O region 0", "CardBus I/O region 1"};
    // The four windows are base and limit pairs, eight bytes apart: the first is at 0x1c and 0x20,
    // the last at 0x34 and 0x38.
    for (int i = 0; i < 4; ++i) {
        kern::printf("    %s:\n", regions[i]);
        kern::printf("      base register:  0x%08x\n", word_at(regs, 0x1c + 8 * i));
        kern::printf("      limit register: 0x%08x\n", word_at(regs, 0x20 + 8 * i));
    }

    const unsigned r3c = word_at(regs, 0x3c);
    print_interrupt_line(r3c);
    print_interrupt_pin(r3c);
    const unsigned bc = r3c >> 16;
    kern::printf("    Bridge control register: 0x%04x\n", bc);
    // As in the PCI bridge table, the numbers are explicit because bit 4 is passed over.
    static const struct {
        unsigned bit;
        const char* label;
    } bcbits[] = {{0, "Parity error response"},
                  {1, "SERR# enable"},
                  {2, "ISA enable"},
                  {3, "VGA enable"},
                  {5, "Master abort mode"},
                  {6, "Secondary (CardBus) bus reset"},
                  {7, "Functional interrupts routed by ExCA registers"},
                  {8, "Memory window 0 prefetchable"},
                  {9, "Memory window 1 prefetchable"},
                  {10, "Write posting enable"}};
    for (const auto& b : bcbits) onoff(b.label, bit(bc, b.bit));

    // The subsystem ids at 0x40 and the BAR at 0x44 belong to this header, which is why
    // pci_headers lets it end at 0x48 and not at 0x40.
    const unsigned r40 = word_at(regs, 0x40);
    kern::printf("    Subsystem vendor ID: 0x%04x\n", r40 & 0xffff);
    kern::printf("    Subsystem ID: 0x%04x\n", r40 >> 16);
    (void)pci_conf_print_bar(w, regs, 0x44, "legacy-mode registers", sizebars);
}

// ---- Capability decoders.

void pci_conf_print_subsystem_cap(const pcireg_t* regs, int p) {
    kern::printf("\n  Subsystem ID Capability Register\n");
    kern::printf("    Subsystem ID : 0x%08x\n", word_at(regs, p + 4));
}

void pci_conf_print_debugport_cap(const pcireg_t* regs, int p) {
    // The upper half packs two fields. A value of 0x20a0 there means BAR number 1, from the top
    // three bits, and port offset 0xa0, from the lower thirteen.
    const unsigned r = word_at(regs, p);
    kern::printf("\n  Debugport Capability Register\n");
    kern::printf("    Debug base Register: 0x%04x\n", r >> 16);
    kern::printf("      port offset: 0x%04x\n", bits(r, 16, 13));
    kern::printf("      BAR number: %u\n", bits(r, 29, 3));
}

void pci_conf_print_vendspec_cap(const pcireg_t* regs, int p) {
    kern::printf("\n  PCI Vendor Specific Capabilities Register\n");
    // Byte 2 of the capability, right after its id and its next pointer.
    kern::printf("    Capabilities length: 0x%02x\n", bits(word_at(regs, p), 16, 8));
}

void pci_conf_print_agp_cap(const pcireg_t* regs, int p) {
    const unsigned r = word_at(regs, p);
    kern::printf("\n  AGP Capabilities Register\n");
    // Byte 2 holds the major number in its upper half and the minor one in its lower half: 0x35
    // prints as 3.5.
    kern::printf("    Revision: %d.%d\n", static_cast<int>(bits(r, 20, 4)), static_cast<int>(bits(r, 16, 4)));
}

void pci_conf_print_pciaf_cap(const pcireg_t* regs, int p) {
    // The capability bits are in the top byte of the first dword; control and status are the two
    // low bytes of the second. Transaction Pending thus appears twice, first as a capability and
    // then as the current state.
    const unsigned r = word_at(regs, p);
    const unsigned r4 = word_at(regs, p + 4);
    kern::printf("\n  Advanced Features Capability Register\n");
    kern::printf("    AF Capabilities register: 0x%02x\n", bits(r, 24, 8));
    onoff("Transaction Pending", bit(r, 24));
    onoff("Function Level Reset", bit(r, 25));
    kern::printf("    AF Control register: 0x%02x\n", bits(r4, 0, 8));
    kern::printf("    AF Status register: 0x%02x\n", bits(r4, 8, 8));
    onoff("Transaction Pending", bit(r4, 8));
}

void pci_conf_print_msix_cap(const pcireg_t* regs, int p) {
    const unsigned r = word_at(regs, p);
    kern::printf("\n  MSI-X Capability Register\n");
    // The whole 16-bit message control register, so that the enable and
    // mask bits show in the value too.
    kern::printf("    Message Control register: 0x%04x\n", r >> 16);
    // The field holds the number of entries less one, so 0x1f means 32.
    kern::printf("      Table Size: %d\n", static_cast<int>(bits(r, 16, 11)) + 1);
    onoff("Function Mask", bit(r, 30));
    onoff("MSI-X Enable", bit(r, 31));
    const unsigned t = word_at(regs, p + 4);
    kern::printf("    Table offset register: 0x%08x\n", t);
    // Table offsets are multiples of 8, which frees the low three bits for the number of the BAR:
    // 0x2003 is offset 0x2000 in BAR 3. The pending bit array below is packed the same way.
    kern::printf("      Table offset: %08x\n", t & ~7u);
    kern::printf("      BIR: 0x%x\n", t & 7);
    const unsigned pba = word_at(regs, p + 8);
    kern::printf("    Pending bit array register: 0x%08x\n", pba);
    kern::printf("      Pending bit array offset: %08x\n", pba & ~7u);
    kern::printf("      BIR: 0x%x\n", pba & 7);
}

// The layout depends on two flags in the control register: a 64-bit address inserts one dword
// before the data, and per-vector masking adds two after it.
void pci_conf_print_msi_cap(const pcireg_t* regs, int p) {
    const unsigned r = word_at(regs, p);
    kern::printf("\n  PCI Message Signaled Interrupt\n");
    kern::printf("    Message Control register: 0x%04x\n", r >> 16);
    onoff("MSI Enabled", bit(r, 16));
    const unsigned mmc = bits(r, 17, 3), mme = bits(r, 20, 3);
    // Both fields are powers of two: 3 stands for 8 vectors, 0 for a single one. Enabled may be
    // less than capable.
    kern::printf("      Multiple Message Capable: %s (%d vector%s)\n", mmc ? "yes" : "no", 1 << mmc, mmc ? "s" : "");
    kern::printf("      Multiple Message Enabled: %s (%d vector%s)\n", mme ? "on" : "off", 1 << mme, mme ? "s" : "");
    onoff("64 Bit Address Capable", bit(r, 23));
    onoff("Per-Vector Masking Capable", bit(r, 24));
    // Offset of the next field. With a 64-bit address the data is at p + 12 and the mask at p +
    // 16; with a 32-bit one they are at p + 8 and p + 12.
    int next = p + 4;
    if (bit(r, 23)) {
        kern::printf("    Message Address %sregister: 0x%08x\n", "(lower) ", word_at(regs, next));
        kern::printf("    Message Address %sregister: 0x%08x\n", "(upper) ", word_at(regs, next + 4));
        next += 8;
    } else {
        kern::printf("    Message Address %sregister: 0x%08x\n", "", word_at(regs, next));
        next += 4;
    }
    kern::printf("    Message Data register: 0x%08x\n", word_at(regs, next));
    next += 4;
    // Without this flag the capability ends after the data, and the next dwords belong to
    // something else.
    if (bit(r, 24)) {
        kern::printf("    Vector Mask register: 0x%08x\n", word_at(regs, next));
        kern::printf("    Vector Pending register: 0x%08x\n", word_at(regs, next + 4));
    }
}

void pci_conf_print_pcipm_cap(const pcireg_t* regs, int p) {
    // Shifted down once, so that the bit numbers below count from bit 0 of the capabilities
    // register.
    const unsigned pmc = word_at(regs, p) >> 16;
    kern::printf("\n  PCI Power Management Capabilities Register\n");
    kern::printf("    Capabilities register: 0x%04x\n", pmc);
    static const char* const versions[] = {"unknown", "1.0", "1.1", "1.2"};
    const unsigned ver = bits(pmc, 0, 3);
    // The field has three bits but the table four names, so 4 to 7 are caught before the index.
    kern::printf("      Version: %s\n", ver <= 3 ? versions[ver] : "unknown");
    onoff("PME# clock", bit(pmc, 3));
    onoff("Device specific initialization", bit(pmc, 5));
    static const char* const currents[] = {"self-powered", "55 mA",  "100 mA", "160 mA",
                                           "220 mA",       "270 mA", "320 mA", "375 mA"};
    kern::printf("      3.3V auxiliary current: %s\n", currents[bits(pmc, 6, 3)]);
    static const char* const pm_bits[] = {"D1 power management state support",
                                          "D2 power management state support",
                                          "PME# support D0",
                                          "PME# support D1",
                                          "PME# support D2",
                                          "PME# support D3 hot",
                                          "PME# support D3 cold"};
    // Bits 9 and 10 are the optional power states, bits 11 to 15 the states from D0 to D3 cold
    // that can signal PME#.
    onoff_run(pmc, 9, pm_bits);

    // One dword carries three registers: control and status in the low half, the bridge extensions
    // in byte 2 and the data in byte 3.
    const unsigned csr = word_at(regs, p + 4);
    kern::printf("    Control/status register: 0x%04x\n", csr & 0xffff);
    kern::printf("      Power state: D%d\n", static_cast<int>(bits(csr, 0, 2)));
    onoff("PCI Express reserved", bit(csr, 2));
    onoff("No soft reset", bit(csr, 3));
    kern::printf("      PME# assertion: %sabled\n", bit(csr, 8) ? "en" : "dis");
    onoff("PME# status", bit(csr, 15));
    kern::printf("    Bridge Support Extensions register: 0x%02x\n", bits(csr, 16, 8));
    onoff("B2/B3 support", bit(csr, 22));
    onoff("Bus Power/Clock Control Enable", bit(csr, 23));
    kern::printf("    Data register: 0x%02x\n", bits(csr, 24, 8));
}

namespace {

// Maps the three-bit code to a count. The steps are irregular (code 4 is 8, code 5 is 12), so a
// shift would not do. The command and status registers share this encoding.
const int pcix_split_counts[8] = {1, 2, 3, 4, 8, 12, 16, 32};

}  // namespace

void pci_conf_print_pcix_cap(const pcireg_t* regs, int p) {
    const unsigned r = word_at(regs, p);
    // Bit 0 of the header type is set for a PCI bridge and clear for a normal device, and the
    // multifunction flag in bit 7 does not disturb it. The two kinds have different registers from
    // here on.
    const bool bridge = (bits(regs[kBhlcReg >> 2], 16, 8) & 1) != 0;
    kern::printf("\n  PCI-X %s Capabilities Register\n", bridge ? "Bridge" : "Non-bridge");
    if (bridge) {
        static const char* const sec[] = {"64bit device",
                                          "133MHz capable",
                                          "Split completion discarded",
                                          "Unexpected split completion",
                                          "Split completion overrun",
                                          "Split request delayed"};
        kern::printf("    Secondary status register: 0x%04x\n", r >> 16);
        onoff_run(r, 16, sec);
        kern::printf("      Secondary clock frequency: 0x%x\n", bits(r, 22, 4));
        kern::printf("      Version: 0x%x\n", bits(r, 28, 2));
        onoff("266MHz capable", bit(r, 30));
        onoff("533MHz capable", bit(r, 31));
    } else {
        kern::printf("    Command register: 0x%04x\n", r >> 16);
        onoff("Data Parity Error Recovery", bit(r, 16));
        onoff("Enable Relaxed Ordering", bit(r, 17));
        // Code 0 is 512 bytes and each step doubles it, up to 4096 for code 3.
        kern::printf("      Maximum Burst Read Count: %u\n", 512u << bits(r, 18, 2));
        kern::printf("      Maximum Split Transactions: %d\n", pcix_split_counts[bits(r, 20, 3)]);
    }

    const unsigned st = word_at(regs, p + 4);
    kern::printf("    %sStatus register: 0x%08x\n", bridge ? "Bridge " : "", st);
    kern::printf("      Function: %d\n", static_cast<int>(bits(st, 0, 3)));
    kern::printf("      Device: %d\n", static_cast<int>(bits(st, 3, 5)));
    kern::printf("      Bus: %d\n", static_cast<int>(bits(st, 8, 8)));
    static const char* const common[] = {"64bit device", "133MHz capable", "Split completion discarded",
                                         "Unexpected split completion"};
    // Bits 16 to 19 mean the same in both kinds. From bit 20 on the layouts part, until they meet
    // again at bits 30 and 31.
    onoff_run(st, 16, common);
    if (bridge) {
        onoff("Split completion overrun", bit(st, 20));
        onoff("Split request delayed", bit(st, 21));
    } else {
        kern::printf("      %s: %s\n", "Device Complexity", bit(st, 20) ? "bridge device" : "simple device");
        kern::printf("      Designed max memory read byte count: %d\n", 512 << bits(st, 21, 2));
        // Uses the same table as the command register: this is the designed maximum, the other the
        // value now set.
        kern::printf("      Designed max outstanding split transaction: %d\n", pcix_split_counts[bits(st, 23, 3)]);
        kern::printf("      MAX cumulative Read Size: %u\n", 8u << bits(st, 26, 3));
        onoff("Received split completion error", bit(st, 29));
    }
    onoff("266MHz capable", bit(st, 30));
    onoff("533MHz capable", bit(st, 31));

    if (bridge) {
        static const char* const dirs[] = {"Upstream", "Downstream"};
        for (int i = 0; i < 2; ++i) {
            // Two registers, at p + 8 and p + 12. They exist in the bridge form alone.
            const unsigned c = word_at(regs, p + 8 + 4 * i);
            kern::printf("    %s split transaction control register: 0x%08x\n", dirs[i], c);
            kern::printf("      Capacity: %d\n", static_cast<int>(c & 0xffff));
            kern::printf("      Commitment Limit: %d\n", static_cast<int>(c >> 16));
        }
    }
}

void pci_print_pcie_L0s_latency(uint32_t code) {
    // Cuts the code to its three bits, so that the shifts below stay small and the last branch can
    // stand for 7.
    code &= 7;
    // Codes 1 to 3 are computed as 32 shifted by the code: 1 gives 64ns to 128ns, 3 gives 256ns to
    // 512ns. Above that the unit changes, so the texts are written out. Each branch ends the line,
    // so a caller prints its label first and no newline.
    if (code == 0)
        kern::printf("Less than 64ns\n");
    else if (code <= 3)
        kern::printf("%dns to less than %dns\n", 32 << code, 32 << (code + 1));
    else if (code == 4)
        kern::printf("512ns to less than 1us\n");
    else if (code == 5)
        kern::printf("1us to less than 2us\n");
    else if (code == 6)
        kern::printf("2us - 4us\n");
    else
        kern::printf("More than 4us\n");
}

void pci_print_pcie_L1_latency(uint32_t code) {
    code &= 7;
    // Codes 1 to 5 double from 1us: 1 gives 1us to 2us, 5 gives 16us to 32us.
    if (code == 0)
        kern::printf("Less than 1us\n");
    else if (code <= 5)
        kern::printf("%dus to less than %dus\n", 1 << (code - 1), 1 << code);
    else if (code == 6)
        kern::printf("32us - 64us\n");
    else
        kern::printf("More than 64us\n");
}

namespace {

void print_pcie_speed(unsigned code) {
    // The table has an entry for code 0, yet 0 is reported as unknown here together with the codes
    // above 3. The newline is part of the output.
    if (code >= 1 && code <= 3)
        kern::printf("%sGT/s\n", pcie_linkspeed_strings[code]);
    else
        kern::printf("unknown %u value\n", code);
}

const char* indicator(uint32_t code) {
    // The names include the newline, so the callers' formats end in a bare %s.
    static const char* const names[] = {"reserved\n", "on\n", "blink\n", "off\n"};
    return names[code & 3];
}

}  // namespace

void pci_conf_print_pcie_cap(const pcireg_t* regs, int p) {
    // The capability is a series of register blocks at fixed distances from p. A block that is
    // skipped leaves the offsets of the later ones unchanged, and word_at gives 0 for a part that
    // would lie beyond the snapshot.
    const unsigned r = word_at(regs, p);
    const unsigned cap = r >> 16;
    const unsigned version = bits(r, 16, 4);
    // Set from the device type below; they choose which of the link, slot and root blocks are
    // printed. A type that sets none of them goes from the device registers straight to the
    // version test.
    bool link = false, slot = false, root = false;

    kern::printf("\n  PCI Express Capabilities Register\n");
    kern::printf("    Capability register: %04x\n", cap);
    kern::printf("      Capability version: %u\n", version);
    kern::printf("      Device type: ");
    switch (bits(r, 20, 4)) {
    case 0:
        kern::printf("PCI Express Endpoint device\n");
        link = true;
        break;
    case 1:
        kern::printf("Legacy PCI Express Endpoint device\n");
        link = true;
        break;
    case 4:
        kern::printf("Root Port of PCI Express Root Complex\n");
        link = slot = root = true;
        break;
    case 5:
        kern::printf("Upstream Port of PCI Express Switch\n");
        break;
    case 6:
        kern::printf("Downstream Port of PCI Express Switch\n");
        slot = root = true;
        break;
    case 7:
        kern::printf("PCI Express to PCI/PCI-X Bridge\n");
        break;
    case 8:
        kern::printf("PCI/PCI-X to PCI Express Bridge\n");
        break;
    case 9:
        kern::printf("Root Complex Integrated Endpoint\n");
        break;
    case 10:
        kern::printf("Root Complex Event Collector\n");
        root = true;
        break;
    default:
        kern::printf("unknown\n");
        break;
    }
    onoff("Slot implemented", bit(r, 24));
    kern::printf("      Interrupt Message Number: %x\n", bits(r, 25, 5));

    // Device capabilities, control and status.
    const unsigned dcap = word_at(regs, p + 4);
    kern::printf("    Device Capabilities Register: 0x%08x\n", dcap);
    // Code 0 is 128 bytes and each step doubles it: code 5 is 4096. The control register below
    // uses the same scale for both of its sizes.
    kern::printf("      Max Payload Size Supported: %u bytes max\n", 128u << bits(dcap, 0, 3));
    static const char* const phantom[] = {"not available\n", "MSB\n", "two MSB\n", "All three bits\n"};
    // The strings bring their own newline, as do the other tables printed through a bare %s in
    // this decoder.
    kern::printf("      Phantom Functions Supported: %s", phantom[bits(dcap, 3, 2)]);
    kern::printf("      Extended Tag Field Supported: %dbit\n", bit(dcap, 5) ? 8 : 5);
    kern::printf("      Endpoint L0 Acceptable Latency: ");
    pci_print_pcie_L0s_latency(bits(dcap, 6, 3));
    kern::printf("      Endpoint L1 Acceptable Latency: ");
    pci_print_pcie_L1_latency(bits(dcap, 9, 3));
    static const char* const dcap_bits[] = {"Attention Button Present", "Attention Indicator Present",
                                            "Power Indicator Present", "Role-Based Error Report"};
    onoff_run(dcap, 12, dcap_bits);
    kern::printf("      Captured Slot Power Limit Value: %d\n", static_cast<int>(bits(dcap, 18, 8)));
    kern::printf("      Captured Slot Power Limit Scale: %d\n", static_cast<int>(bits(dcap, 26, 2)));
    onoff("Function-Level Reset Capability", bit(dcap, 28));

    const unsigned dcsr = word_at(regs, p + 8);
    kern::printf("    Device Control Register: 0x%04x\n", dcsr & 0xffff);
    static const char* const dctl_low[] = {"Correctable Error Reporting Enable", "Non Fatal Error Reporting Enable",
                                           "Fatal Error Reporting Enable", "Unsupported Request Reporting Enable",
                                           "Enable Relaxed Ordering"};
    // Control is the low half of the dword. Its flags come in two runs, bits 0 to 4 and 8 to 11,
    // since the payload size takes up bits 5 to 7.
    onoff_run(dcsr, 0, dctl_low);
    kern::printf("      Max Payload Size: %d byte\n", 128 << bits(dcsr, 5, 3));
    static const char* const dctl_mid[] = {"Extended Tag Field Enable", "Phantom Functions Enable",
                                           "Aux Power PM Enable", "Enable No Snoop"};
    onoff_run(dcsr, 8, dctl_mid);
    kern::printf("      Max Read Request Size: %d byte\n", 128 << bits(dcsr, 12, 3));
    kern::printf("    Device Status Register: 0x%04x\n", dcsr >> 16);
    static const char* const dsta[] = {"Correctable Error Detected",   "Non Fatal Error Detected",
                                       "Fatal Error Detected",         "Unsupported Request Detected",
                                       "Aux Power Detected",           "Transaction Pending"};
    // Status is the upper half, so its bit 0 is bit 16 here.
    onoff_run(dcsr, 16, dsta);

    if (link) {
        const unsigned lcap = word_at(regs, p + 12);
        kern::printf("    Link Capabilities Register: 0x%08x\n", lcap);
        kern::printf("      Maximum Link Speed: ");
        print_pcie_speed(bits(lcap, 0, 4));
        kern::printf("      Maximum Link Width: x%u lanes\n", bits(lcap, 4, 6));
        kern::printf("      Active State PM Support: ");
        // Values 0 and 2 both end in the default branch.
        switch (bits(lcap, 10, 2)) {
        case 1:
            kern::printf("L0s Entry supported\n");
            break;
        case 3:
            kern::printf("L0s and L1 supported\n");
            break;
        default:
            kern::printf("Reserved value\n");
            break;
        }
        kern::printf("      L0 Exit Latency: ");
        // The exit latencies are coded like the acceptable latencies of the endpoint, so the same
        // two functions print them.
        pci_print_pcie_L0s_latency(bits(lcap, 12, 3));
        kern::printf("      L1 Exit Latency: ");
        pci_print_pcie_L1_latency(bits(lcap, 15, 3));
        kern::printf("      Port Number: %u\n", bits(lcap, 24, 8));
        static const char* const lcap_bits[] = {"Clock Power Management", "Surprise Down Error Report",
                                                "Data Link Layer Link Active", "Link BW Notification Capable",
                                                "ASPM Optionally Compliance"};
        onoff_run(lcap, 18, lcap_bits);

        const unsigned lcsr = word_at(regs, p + 16);
        kern::printf("    Link Control Register: 0x%04x\n", lcsr & 0xffff);
        static const char* const aspm[] = {"disabled\n", "L0s Entry Enabled\n", "L1 Entry Enabled\n",
                                           "L0s and L1 Entry Enabled\n"};
        kern::printf("      Active State PM Control: %s", aspm[bits(lcsr, 0, 2)]);
        kern::printf("      %s: %s\n", "Read Completion Boundary Control", bit(lcsr, 3) ? "128bytes" : "64bytes");
        static const char* const lctl[] = {"Link Disable",
                                           "Retrain Link",
                                           "Common Clock Configuration",
                                           "Extended Synch",
                                           "Enable Clock Power Management",
                                           "Hardware Autonomous Width Disable",
                                           "Link Bandwidth Management Interrupt Enable",
                                           "Link Autonomous Bandwidth Interrupt Enable"};
        onoff_run(lcsr, 4, lctl);
        kern::printf("    Link Status Register: 0x%04x\n", lcsr >> 16);
        kern::printf("      Negotiated Link Speed: ");
        // Speed and width as they are now, to be compared with the maximum values from the
        // capability register above.
        print_pcie_speed(bits(lcsr, 16, 4));
        kern::printf("      Negotiated Link Width: x%u lanes\n", bits(lcsr, 20, 6));
        static const char* const lsta[] = {"Training Error",
                                           "Link Training",
                                           "Slot Clock Configuration",
                                           "Data Link Layer Link Active",
                                           "Link Bandwidth Management Status",
                                           "Link Autonomous Bandwidth Status"};
        onoff_run(lcsr, 26, lsta);
    }

    if (slot) {
        const unsigned scap = word_at(regs, p + 20);
        kern::printf("    Slot Capability Register: %08x\n", scap);
        static const char* const scap_bits[] = {"Attention Button Present", "Power Controller Present",
                                                "MRL Sensor Present",       "Attention Indicator Present",
                                                "Power Indicator Present",  "Hot-Plug Surprise",
                                                "Hot-Plug Capable"};
        onoff_run(scap, 0, scap_bits);
        kern::printf("      Slot Power Limit Value: %d\n", static_cast<int>(bits(scap, 7, 8)));
        kern::printf("      Slot Power Limit Scale: %d\n", static_cast<int>(bits(scap, 15, 2)));
        onoff("Electromechanical Interlock Present", bit(scap, 17));
        onoff("No Command Completed Support", bit(scap, 18));
        // The slot number fills the top 13 bits, 19 to 31.
        kern::printf("      Physical Slot Number: %d\n", static_cast<int>(bits(scap, 19, 13)));

        const unsigned scsr = word_at(regs, p + 24);
        kern::printf("    Slot Control Register: %04x\n", scsr & 0xffff);
        static const char* const sctl[] = {"Attention Button Pressed Enabled",   "Power Fault Detected Enabled",
                                           "MRL Sensor Changed Enabled",         "Presense Detect Changed Enabled",
                                           "Command Completed Interrupt Enabled", "Hot-Plug Interrupt Enabled"};
        onoff_run(scsr, 0, sctl);
        // Two indicator fields of two bits each, at bits 6 and 8, split the control flags into the
        // runs from bit 0 and from bit 10.
        kern::printf("      Attention Indicator Control: %s", indicator(bits(scsr, 6, 2)));
        kern::printf("      Power Indicator Control: %s", indicator(bits(scsr, 8, 2)));
        static const char* const sctl_hi[] = {"Power Controller Control", "Electromechanical Interlock Control",
                                              "Data Link Layer State Changed Enable"};
        onoff_run(scsr, 10, sctl_hi);
        kern::printf("    Slot Status Register: %04x\n", scsr >> 16);
        static const char* const ssta[] = {"Attention Button Pressed",
                                           "Power Fault Detected",
                                           "MRL Sensor Changed",
                                           "Presense Detect Changed",
                                           "Command Completed",
                                           "MRL Open",
                                           "Card Present in slot",
                                           "Electromechanical Interlock engaged",
                                           "Data Link Layer State Changed"};
        // Nine flags from the upper half: bits 16 to 24.
        onoff_run(scsr, 16, ssta);
    }

    if (root) {
        // Control in the low half, capability in the upper half; the root status has a dword of
        // its own at p + 32.
        const unsigned rc = word_at(regs, p + 28);
        kern::printf("    Root Control Register: %04x\n", rc & 0xffff);
        static const char* const rctl[] = {"SERR on Correctable Error Enable", "SERR on Non-Fatal Error Enable",
                                           "SERR on Fatal Error Enable", "PME Interrupt Enable",
                                           "CRS Software Visibility Enable"};
        onoff_run(rc, 0, rctl);
        kern::printf("    Root Capability Register: %04x\n", rc >> 16);
        onoff("CRS Software Visibility", bit(rc, 16));
        const unsigned rs = word_at(regs, p + 32);
        kern::printf("    Root Status Register: %08x\n", rs);
        kern::printf("      PME Requester ID: %04x\n", rs & 0xffff);
        onoff("PME was asserted", bit(rs, 16));
        onoff("another PME is pending", bit(rs, 17));
    }

    // The registers from p + 36 on came with version 2 of the capability. For version 1 those
    // bytes may already belong to another capability, so they must not be decoded.
    if (version <= 1) return;

    const unsigned dcap2 = word_at(regs, p + 36);
    kern::printf("    Device Capabilities 2: 0x%08x\n", dcap2);
    kern::printf("      Completion Timeout Ranges Supported: %u \n", bits(dcap2, 0, 4));
    static const char* const dcap2_bits[] = {"Completion Timeout Disable Supported",
                                             "ARI Forwarding Supported",
                                             "AtomicOp Routing Supported",
                                             "32bit AtomicOp Completer Supported",
                                             "64bit AtomicOp Completer Supported",
                                             "128-bit CAS Completer Supported",
                                             "No RO-enabled PR-PR passing",
                                             "LTR Mechanism Supported"};
    onoff_run(dcap2, 4, dcap2_bits);
    kern::printf("      TPH Completer Supported: %u\n", bits(dcap2, 12, 2));
    static const char* const obff_sup[] = {"Not supported\n", "Message only\n", "WAKE# only\n", "Both\n"};
    kern::printf("      OBFF Supported: %s", obff_sup[bits(dcap2, 18, 2)]);
    onoff("Extended Fmt Field Supported", bit(dcap2, 20));
    onoff("End-End TLP Prefix Supported", bit(dcap2, 21));
    kern::printf("      Max End-End TLP Prefixes: %u\n", bits(dcap2, 22, 2));

    const unsigned dctl2 = word_at(regs, p + 40);
    kern::printf("    Device Control 2: 0x%04x\n", dctl2 & 0xffff);
    kern::printf("      Completion Timeout Value: ");
    // v lives inside the switch alone, where the default branch prints it. Values without a case
    // are shown as numbers.
    switch (const unsigned v = bits(dctl2, 0, 4)) {
    case 0:
        kern::printf("50us to 50ms\n");
        break;
    case 5:
        kern::printf("16ms to 55ms\n");
        break;
    case 6:
        kern::printf("65ms to 210ms\n");
        break;
    case 9:
        kern::printf("260ms to 900ms\n");
        break;
    case 10:
        kern::printf("1s to 3.5s\n");
        break;
    default:
        kern::printf("unknown %u value\n", v);
        break;
    }
    static const char* const dctl2_bits[] = {"Completion Timeout Disabled", "ARI Forwarding Enabled",
                                             "AtomicOp Rquester Enabled",   "AtomicOp Egress Blocking",
                                             "IDO Request Enabled",         "IDO Completion Enabled",
                                             "LTR Mechanism Enabled"};
    onoff_run(dctl2, 4, dctl2_bits);
    static const char* const obff[] = {"Disabled\n", "Enabled with Message Signaling Variation A\n",
                                       "Enabled with Message Signaling Variation B\n",
                                       "Enabled using WAKE# signaling\n"};
    kern::printf("      OBFF: %s", obff[bits(dctl2, 13, 2)]);
    onoff("End-End TLP Prefix Blocking on", bit(dctl2, 15));

    // The link registers of the second set follow the same flag as the first.
    if (!link) return;
    const unsigned lcap2 = word_at(regs, p + 44);
    kern::printf("    Link Capabilities 2: 0x%08x\n", lcap2);
    kern::printf("      Supported Link Speed Vector:");
    // Bit s of the vector stands for speed code s, so the index also fits the string table. Bit 0
    // is no speed, and the loop starts at 1.
    for (unsigned s = 1; s <= 3; ++s)
        if (bit(lcap2, s)) kern::printf(" %sGT/s", pcie_linkspeed_strings[s]);
    kern::printf("\n");
    onoff("Crosslink Supported", bit(lcap2, 8));

    const unsigned lcsr2 = word_at(regs, p + 48);
    kern::printf("    Link Control 2: 0x%04x\n", lcsr2 & 0xffff);
    kern::printf("      Target Link Speed: ");
    print_pcie_speed(bits(lcsr2, 0, 4));
    static const char* const lctl2[] = {"Enter Compliance Enabled", "HW Autonomous Speed Disabled",
                                        "Selectable De-emphasis"};
    onoff_run(lcsr2, 4, lctl2);
    kern::printf("      Transmit Margin: %u\n", bits(lcsr2, 7, 3));
    onoff("Enter Modified Compliance", bit(lcsr2, 10));
    onoff("Compliance SOS", bit(lcsr2, 11));
    kern::printf("      Compliance Present/De-emphasis: %u\n", bits(lcsr2, 12, 4));
    kern::printf("    Link Status 2: 0x%04x\n", lcsr2 >> 16);
    static const char* const lsta2[] = {"Current De-emphasis Level",       "Equalization Complete",
                                        "Equalization Phase 1 Successful", "Equalization Phase 2 Successful",
                                        "Equalization Phase 3 Successful", "Link Equalization Request"};
    onoff_run(lcsr2, 16, lsta2);
}

// ---- The capability list and the whole dump.

namespace {

struct pci_captab_entry {
    const char* name;
    // Null for a capability that has a name but no decoder; it is listed and not explained
    // further. capoff is the offset of the capability's first dword.
    void (*decoder)(const pcireg_t* regs, int capoff);
};

// The index is the capability id, so an entry without a decoder still has to keep its place: Power
// Management is 1, MSI 5, PCI Express 0x10.
constexpr pci_captab_entry pci_captab[] = {
    {"reserved", nullptr},
    {"Power Management", pci_conf_print_pcipm_cap},
    {"AGP", pci_conf_print_agp_cap},
    {"VPD", nullptr},
    {"SlotID", nullptr},
    {"MSI", pci_conf_print_msi_cap},
    {"CompactPCI Hot-swapping", nullptr},
    {"PCI-X", pci_conf_print_pcix_cap},
    {"HyperTransport", nullptr},
    {"Vendor-specific", pci_conf_print_vendspec_cap},
    {"Debug Port", pci_conf_print_debugport_cap},
    {"CompactPCI Resource Control", nullptr},
    {"Hot-Plug", nullptr},
    {"Subsystem vendor ID", pci_conf_print_subsystem_cap},
    {"AGP 8x", nullptr},
    {"Secure Device", nullptr},
    {"PCI Express", pci_conf_print_pcie_cap},
    {"MSI-X", pci_conf_print_msix_cap},
    {"SATA", nullptr},
    {"Advanced Features", pci_conf_print_pciaf_cap},
};
constexpr unsigned kNumCaps = sizeof pci_captab / sizeof pci_captab[0];
// Catches an entry added or lost by mistake. It cannot notice two that have changed places.
static_assert(kNumCaps == 0x14);

// Walks the capability list from the pointer register, calling fn(offset,
// id) for each entry.  The low two pointer bits are reserved and masked;
// a pointer into the header (below 0x40) or back to an entry already seen
// ends the walk, so a corrupt or looping list visits each of the 48
// possible entries at most once.
template <class Fn>
void cap_walk(const pcireg_t* regs, int ptrreg, Fn&& fn) {
    bool seen[kConfSize / 4] = {};
    int off = static_cast<int>(regs[ptrreg >> 2] & 0xfc);
    while (off != 0) {
        if (off < kCapsStart || seen[off >> 2]) return;
        // Marked before fn runs and before the next pointer is followed, so an entry that points
        // to itself is visited once.
        seen[off >> 2] = true;
        const unsigned r = regs[off >> 2];
        fn(off, r & 0xff);
        // The second byte of an entry is the offset of the next one; 0 ends the list.
        off = static_cast<int>((r >> 8) & 0xfc);
    }
}

void pci_conf_print_caplist(const pcireg_t* regs, int ptrreg) {
    // Which ids occur in the list. The first walk prints the entries in list order and fills this
    // in; the loop after it prints the details in order of id, and skips the ids that are absent.
    bool present[kNumCaps] = {};
    cap_walk(regs, ptrreg, [&](int off, unsigned id) {
        kern::printf("  Capability register at 0x%02x\n", off);
        kern::printf("    type: 0x%02x (", id);
        // The id comes from the device and can be any byte value. This test guards both the name
        // table and present[].
        if (id < kNumCaps) {
            kern::printf("%s)\n", pci_captab[id].name);
            present[id] = true;
        } else {
            kern::printf("unknown)\n");
        }
    });
    for (unsigned id = 0; id < kNumCaps; ++id) {
        if (!present[id] || pci_captab[id].decoder == nullptr) continue;
        // Walks the list anew for each id found, so a capability that occurs twice, as
        // vendor-specific ones may, is decoded at both offsets.
        cap_walk(regs, ptrreg, [&](int off, unsigned found) {
            if (found == id) pci_captab[id].decoder(regs, off);
        });
    }
    kern::printf("\n");
}

struct pci_header_kind {
    const char* name;
    // Offset of the register that holds the capability list pointer.
    int capptr;
    // Offset just past the header; the device-dependent dump goes on from here.
    int end;
    // Gets the window as well as the snapshot, because the decoder may size BARs. The last
    // argument says whether it should.
    void (*decoder)(const struct pci_conf_window*, const pcireg_t*, int);
};

// Indexed by the header type without its multifunction flag, so the order is fixed.
constexpr pci_header_kind pci_headers[] = {
    {"\"normal\" device", 0x34, 0x40, pci_conf_print_type0},
    {"PCI-PCI bridge", 0x34, 0x40, pci_conf_print_type1},
    {"PCI-CardBus bridge", 0x14, 0x48, pci_conf_print_type2},
};

}  // namespace

void pci_conf_print_window(const struct pci_conf_window* w, pci_conf_devdep_fn printfn) {
    // The snapshot. It is filled once and then passed to each decoder, so that the parts of the
    // dump agree with one another even if the device changes a register meanwhile.
    pcireg_t regs[PCI_CONF_NWORDS];

    kern::printf("PCI configuration registers:\n");
    // Reads 64 dwords through the window's accessor, before anything is sized.
    for (int off = 0; off < kConfSize; off += 4) regs[off >> 2] = w->cw_read(w->cw_cookie, off);

    // Host bridges are not sized: their BARs may map the memory the
    // processor is running from.
    const unsigned cl = regs[kClassReg >> 2];
    const int sizebars = (class_of(cl) == 0x06 && subclass_of(cl) == 0x00) ? 0 : 1;

    kern::printf("  Common header:\n");
    pci_conf_print_regs(regs, 0, 16);
    kern::printf("\n");
    pci_conf_print_common(regs);
    kern::printf("\n");

    const unsigned type = hdrtype_of(regs[kBhlcReg >> 2]);
    // Header types from 3 up have no entry; their dwords are still dumped, with a note in place of
    // the decoded text.
    const pci_header_kind* kind = type < 3 ? &pci_headers[type] : nullptr;
    // Used as it stands for an unknown type; a known one replaces it with the end of its own
    // header, 0x48 for a CardBus bridge.
    int end = 0x40;
    if (kind != nullptr) {
        kern::printf("  Type %d ", static_cast<int>(type));
        kern::printf("(%s) ", kind->name);
        kern::printf("header:\n");
        pci_conf_print_regs(regs, 0x10, kind->end);
        kern::printf("\n");
        kind->decoder(w, regs, sizebars);
        kern::printf("\n");
        end = kind->end;
    } else {
        kern::printf("  Type %d ", static_cast<int>(type));
        kern::printf("header:\n");
        pci_conf_print_regs(regs, 0x10, 0x40);
        kern::printf("\n");
        kern::printf("    Don't know how to pretty-print type %d header.\n", static_cast<int>(type));
        kern::printf("\n");
    }

    // An unknown header type leaves the place of the pointer register unknown, and without the
    // status bit the register holds no list. Either one is enough to skip the walk.
    if (kind != nullptr && (regs[kCommandStatusReg >> 2] & kStatusCapList)) pci_conf_print_caplist(regs, kind->capptr);

    kern::printf("  Device-dependent header:\n");
    // Starts where the header dump stopped, so the 256 bytes are printed without a gap or an
    // overlap.
    pci_conf_print_regs(regs, end, kConfSize);
    kern::printf("\n");
    // The caller may pass a decoder for the device's own registers. It gets the same snapshot, and
    // the window for reads of its own.
    if (printfn != nullptr) {
        printfn(w, regs);
        kern::printf("\n");
    } else {
        kern::printf("    Don't know how to pretty-print device-dependent header.\n");
        kern::printf("\n");
    }
}
