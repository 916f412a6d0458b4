// Base-address registers: sizing, decoding, mapping a BAR or a window of
// it, and finding a function's image in its expansion ROM.
//
// Sizing writes all ones into a live register: the read, the write, the
// read-back and the restore run with every interrupt level blocked, and
// must not meet another access to the same function.

#include <machine/intr.h>

#include "dev/pci/pcivar.h"
#include "sys/systm.h"

namespace {

// Finds what a base-address register decodes by writing ones to it and seeing which bits stick,
// then reports the range or maps a window of it. pci_size_bar runs the register sequence, and
// pci_io_find and pci_mem_find turn its result into base, size and flags. pci_mapreg_info hands
// these on, while pci_mapreg_submap checks a window against them and maps it. With an expansion
// ROM mapped, pci_find_rom walks its images to the one matching the function. The finders and
// mappers return 0 on success, whereas pci_mapreg_probe returns 1 for a register that is there.
struct bar_sizing {
    pcireg_t saved;
    pcireg_t mask;
    pcireg_t saved_hi;
    pcireg_t mask_hi;
};

// One sizing sequence; with `wide` the upper half of a 64-bit BAR too,
// in the same blocked section.
bar_sizing pci_size_bar(pci_chipset_handle pc, pcitag_t tag, int reg, bool wide) {
    bar_sizing s = {};
    const int spl = splhigh();
    s.saved = pci_conf_read(pc, tag, reg);
    pci_conf_write(pc, tag, reg, 0xffffffffu);
    s.mask = pci_conf_read(pc, tag, reg);
    pci_conf_write(pc, tag, reg, s.saved);
    // The lower half is restored by now, so at most one half of the BAR holds all ones at a time.
    if (wide) {
        s.saved_hi = pci_conf_read(pc, tag, reg + 4);
        if ((s.mask & 0x80000000u) != 0) {
            // The lower half already decodes bit 31: the upper half cannot
            // be narrower, and is left alone.
            s.mask_hi = 0xffffffffu;
        } else {
            pci_conf_write(pc, tag, reg + 4, 0xffffffffu);
            s.mask_hi = pci_conf_read(pc, tag, reg + 4);
            pci_conf_write(pc, tag, reg + 4, s.saved_hi);
        }
    }
    splx(spl);
    return s;
}

// The lowest address bit that sticks gives the size: a mask of 0xfffff000 yields 0x1000. A mask of
// 0 yields 0, which the callers take as a void region.
constexpr uint32_t lowest_bit(uint32_t v) { return v & (~v + 1); }
constexpr uint64_t lowest_bit64(uint64_t v) { return v & (~v + 1); }

// A reg below PCI_MAPREG_START or off a 4-byte boundary panics. The out pointers may be null, and
// are written on success only.
int pci_io_find(pci_chipset_handle pc, pcitag_t tag, int reg, bus_addr_t* basep, bus_size_t* sizep, int* flagsp) {
    if (reg < PCI_MAPREG_START || (reg & 3) != 0) panic("pci_io_find: bad request");
    const bar_sizing s = pci_size_bar(pc, tag, reg, false);
    if (PCI_MAPREG_TYPE(s.saved) != PCI_MAPREG_TYPE_IO) {
        aprint_debug("pci_io_find: expected type i/o, found mem\n");
        return 1;
    }
    const uint32_t size = lowest_bit(PCI_MAPREG_IO_ADDR(s.mask));
    if (size == 0) {
        aprint_debug("pci_io_find: void region\n");
        return 1;
    }
    if (basep != nullptr) *basep = PCI_MAPREG_IO_ADDR(s.saved);
    if (sizep != nullptr) *sizep = size;
    if (flagsp != nullptr) *flagsp = 0;
    return 0;
}

// type is what the caller expects. A BAR that reports 64-bit also satisfies a 32-bit request, but
// a 64-bit request on a 32-bit BAR returns 1. The ROM register has no memory type bits, so the
// type checks are skipped for it.
int pci_mem_find(pci_chipset_handle pc, pcitag_t tag, int reg, pcireg_t type, bus_addr_t* basep, bus_size_t* sizep,
                 int* flagsp) {
    const bool is_rom = reg == PCI_MAPREG_ROM;
    if (!is_rom && (reg < PCI_MAPREG_START || (reg & 3) != 0)) panic("pci_mem_find: bad request");
    const bool wide_request = PCI_MAPREG_MEM_TYPE(type) == PCI_MAPREG_MEM_TYPE_64BIT;
    // The upper half is at reg + 4, so 0x20 is the last register where a 64-bit BAR can start;
    // from 0x24 it would take in 0x28, which is no BAR.
    if (wide_request && reg > 0x23) panic("pci_mem_find: bad 64-bit request");

    const bar_sizing s = pci_size_bar(pc, tag, reg, wide_request);
    pcireg_t mask_hi = s.mask_hi, saved_hi = s.saved_hi;
    if (!wide_request) {
        // The upper half was not read for a narrow request. These values let a 64-bit BAR pass the
        // check further down on its lower half alone.
        mask_hi = 0xffffffffu;
        saved_hi = 0;
    }
    const pcireg_t found = PCI_MAPREG_MEM_TYPE(s.saved);
    if (!is_rom) {
        if (PCI_MAPREG_TYPE(s.saved) != PCI_MAPREG_TYPE_MEM) {
            kern::printf("pci_mem_find: expected type mem, found i/o\n");
            return 1;
        }
        if (found != PCI_MAPREG_MEM_TYPE(type) && found != PCI_MAPREG_MEM_TYPE_64BIT) {
            kern::printf("pci_mem_find: expected mem type %08x, found %08x\n",
                   static_cast<unsigned>(PCI_MAPREG_MEM_TYPE(type)), static_cast<unsigned>(found));
            return 1;
        }
    }
    const uint32_t lo = PCI_MAPREG_MEM_ADDR(s.mask);
    // For a wide request both halves count as one mask: a lower half without address bits is not
    // void as long as the upper half has some.
    const bool void_region = wide_request ? lowest_bit64((uint64_t{mask_hi} << 32) | lo) == 0 : lowest_bit(lo) == 0;
    if (void_region) {
        aprint_debug("pci_mem_find: void region\n");
        return 1;
    }
    if (!is_rom) {
        switch (found) {
        case PCI_MAPREG_MEM_TYPE_32BIT:
        case PCI_MAPREG_MEM_TYPE_32BIT_1M: break;
        case PCI_MAPREG_MEM_TYPE_64BIT:
            // An upper mask short of all ones means a BAR larger than 4 GB, and a nonzero upper
            // half means one placed above 4 GB.
            if (mask_hi != 0xffffffffu || saved_hi != 0) {
                kern::printf("pci_mem_find: 64-bit memory map which is inaccessible on a 32-bit platform\n");
                return 1;
            }
            break;
        default: kern::printf("pci_mem_find: reserved mapping register type\n"); return 1;
        }
    }
    // A wide BAR larger than 4 GB decodes no low bit: nothing this machine
    // can map.
    const uint32_t size = lowest_bit(lo);
    if (size == 0) {
        aprint_debug("pci_mem_find: void region\n");
        return 1;
    }
    if (basep != nullptr) *basep = PCI_MAPREG_MEM_ADDR(s.saved);
    if (sizep != nullptr) *sizep = size;
    if (flagsp != nullptr) *flagsp = (is_rom || PCI_MAPREG_MEM_PREFETCHABLE(s.saved)) ? BUS_SPACE_MAP_PREFETCHABLE : 0;
    return 0;
}

}  // namespace

pcireg_t pci_mapreg_type(pci_chipset_handle pc, pcitag_t tag, int reg) {
    const pcireg_t v = pci_conf_read(pc, tag, reg);
    if (PCI_MAPREG_TYPE(v) == PCI_MAPREG_TYPE_IO) return PCI_MAPREG_TYPE_IO;
    // Keeps the space bit and the memory type but drops the prefetchable bit: 0xfebc000c gives
    // 0x4.
    return v & 0x7;
}

int pci_mapreg_probe(pci_chipset_handle pc, pcitag_t tag, int reg, pcireg_t* typep) {
    const bar_sizing s = pci_size_bar(pc, tag, reg, false);
    // An unimplemented register reads back 0 after the write of ones. *typep is left as it was
    // then.
    if (s.mask == 0) return 0;
    if (typep != nullptr)
        *typep = PCI_MAPREG_TYPE(s.saved) == PCI_MAPREG_TYPE_IO ? PCI_MAPREG_TYPE_IO : (s.saved & 0x7);
    return 1;
}

int pci_mapreg_info(pci_chipset_handle pc, pcitag_t tag, int reg, pcireg_t type, bus_addr_t* basep,
                    bus_size_t* sizep, int* flagsp) {
    if ((type & PCI_MAPREG_TYPE_IO) != 0) return pci_io_find(pc, tag, reg, basep, sizep, flagsp);
    return pci_mem_find(pc, tag, reg, type, basep, sizep, flagsp);
}

int pci_mapreg_map(const struct pci_attach_info* pa, int reg, pcireg_t type, int busflags, bus_space_tag_t* tagp,
                   bus_space_handle_t* handlep, bus_addr_t* basep, bus_size_t* sizep) {
    return pci_mapreg_submap(pa, reg, type, busflags, 0, 0, tagp, handlep, basep, sizep);
}

int pci_mapreg_submap(const struct pci_attach_info* pa, int reg, pcireg_t type, int busflags, bus_size_t maxsize,
                      bus_size_t offset, bus_space_tag_t* tagp, bus_space_handle_t* handlep, bus_addr_t* basep,
                      bus_size_t* sizep) {
    bus_space_tag_t tag;
    bus_addr_t base;
    bus_size_t size;
    int flags;
    if ((type & PCI_MAPREG_TYPE_IO) != 0) {
        // A space missing from pai_flags is refused before sizing touches the register.
        if ((pa->pai_flags & PCIF_IO) == 0) return 1;
        if (pci_io_find(pa->pai_pc, pa->pai_tag, reg, &base, &size, &flags) != 0) return 1;
        tag = pa->pai_iot;
    } else {
        if ((pa->pai_flags & PCIF_MEM) == 0) return 1;
        if (pci_mem_find(pa->pai_pc, pa->pai_tag, reg, type, &base, &size, &flags) != 0) return 1;
        tag = pa->pai_memt;
    }
    if (reg == PCI_MAPREG_ROM) {
        const int spl = splhigh();
        const pcireg_t rom = pci_conf_read(pa->pai_pc, pa->pai_tag, reg);
        // The enable bit is set after pci_mem_find, whose sizing puts the register back as it was,
        // and before the mapping is handed out, because the ROM does not answer reads until it is
        // enabled. The lock keeps the read and the write together.
        pci_conf_write(pa->pai_pc, pa->pai_tag, reg, rom | PCI_MAPREG_ROM_ENABLE);
        splx(spl);
    }
    // The window must lie inside the BAR; a size of 0 asks for all of it.
    if (maxsize == 0) maxsize = size;
    // Subtracting, instead of adding offset to maxsize, cannot wrap once the first test has
    // passed. In a BAR of 0x1000 a window of 0x100 may start at 0xf00 but not at 0xf01; with
    // maxsize 0 any nonzero offset fails.
    if (maxsize > size || offset > size - maxsize) return 1;
    bus_space_handle_t handle;
    if (bus_space_map(tag, base + offset, maxsize, busflags | flags, &handle) != 0) return 1;
    if (tagp != nullptr) *tagp = tag;
    if (handlep != nullptr) *handlep = handle;
    if (basep != nullptr) *basep = base + offset;
    if (sizep != nullptr) *sizep = maxsize;
    return 0;
}

int pci_find_rom(const struct pci_attach_info* pa, bus_space_tag_t bst, bus_space_handle_t bsh, bus_size_t sz,
                 int type, bus_space_handle_t* romh, bus_size_t* romsz) {
    if (sz < PCI_ROM_MIN_SIZE) return 1;
    bus_size_t offset = 0;
    for (;;) {
        // Every step reads within the ROM: the image header and its data
        // structure must fit.
        if (offset + PCI_ROM_PTR + 2 > sz) return 1;
        if (bus_space_read_2(bst, bsh, offset) != PCI_ROM_SIGNATURE) return 1;
        const uint16_t ptr = bus_space_read_2(bst, bsh, offset + PCI_ROM_PTR);
        const bus_size_t data = static_cast<uint16_t>(offset + ptr);
        // The indicator is the farthest field read from the data structure, so this one test
        // covers the reads below.
        if (data + PCI_ROM_INDICATOR + 1 > sz) {
            kern::printf("pci_find_rom: rom data ptr out of range\n");
            return 1;
        }
        if (bus_space_read_4(bst, bsh, data) != PCI_ROM_DATA_SIGNATURE) {
            kern::printf("pci_find_rom: bad rom data signature\n");
            return 1;
        }
        const unsigned vendor = bus_space_read_2(bst, bsh, data + PCI_ROM_VENDOR);
        const unsigned product = bus_space_read_2(bst, bsh, data + PCI_ROM_PRODUCT);
        const unsigned iface = bus_space_read_1(bst, bsh, data + PCI_ROM_INTERFACE);
        const unsigned subclass = bus_space_read_1(bst, bsh, data + PCI_ROM_SUBCLASS);
        const unsigned klass = bus_space_read_1(bst, bsh, data + PCI_ROM_CLASS);
        const unsigned code = bus_space_read_1(bst, bsh, data + PCI_ROM_CODE_TYPE);
        const unsigned indicator = bus_space_read_1(bst, bsh, data + PCI_ROM_INDICATOR);
        // The length is stored in units of 512 bytes: 0x80 stands for 65536 bytes.
        const bus_size_t length = bus_size_t{bus_space_read_2(bst, bsh, data + PCI_ROM_IMAGE_LENGTH)} * 512;
        if (vendor == PCI_VENDOR(pa->pai_id) && product == PCI_PRODUCT(pa->pai_id) &&
            klass == PCI_CLASS(pa->pai_class) && subclass == PCI_SUBCLASS(pa->pai_class) &&
            iface == PCI_INTERFACE(pa->pai_class) && code == static_cast<unsigned>(type)) {
            *romsz = length;
            // *romsz is set before the subregion is made, so it counts only when the result is 0.
            return bus_space_subregion(bst, bsh, offset, length, romh) != 0 ? 1 : 0;
        }
        // Tested after the match, so that the last image can still be the one returned.
        if ((indicator & PCI_ROM_INDICATOR_LAST) != 0) return 1;
        // An image of length 0 would be read again and again.
        if (length == 0) return 1;
        offset += length;
        if (offset >= sz) return 1;
    }
}
