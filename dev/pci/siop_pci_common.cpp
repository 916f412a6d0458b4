// The 53c8xx PCI attachment both SCRIPTS drivers use.

#include "dev/pci/siop_pci_common.h"

#include <machine/bus_funcs.h>
#include <machine/intr.h>

#include "dev/ic/siopreg.h"
#include "dev/pci/pcireg.h"
#include "sys/device.h"
#include "sys/proplib.h"
#include "sys/systm.h"

namespace {

// Attaches a 53c8xx on PCI for a SCRIPTS driver. siop_pci_attach_common finds the product row,
// copies its limits and features into the driver's record, maps registers and on-chip RAM, then
// establishes the interrupt and enables bus mastering. It leaves siop_pci_reset in sc_reset, so
// the driver can reprogram the chip's PCI-side registers from the same features and maxburst. The
// caller sets sc_dev first and goes on to its own attachment only when 1 is returned.
constexpr uint32_t kVendorSymbios = 0x1000;

// The DMODE and neighbouring bits the PCI features ask for.
constexpr uint8_t DMODE_ERL = 0x08;   // read line
constexpr uint8_t DMODE_ERMP = 0x04;  // read multiple
constexpr uint8_t DMODE_BOF = 0x02;   // burst opcode fetch
// The burst length code occupies the top two bits of DMODE.
constexpr uint8_t DMODE_BL_MASK = 0xc0;
constexpr uint8_t DCNTL_CLSE = 0x80;
constexpr uint8_t CTEST3_WRIE = 0x01;
constexpr uint8_t CTEST4_BDIS = 0x80;
constexpr uint8_t CTEST5_BL2 = 0x40;

}  // namespace

// Several rows may share a product number and differ in the lowest revision they cover. The row
// with a null name ends the search.
const struct siop_product_desc siop_products[] = {
    {0x01, 0x00, "Symbios Logic 53c810 (fast scsi)", 0x1008000, 4, 8, 3, 250, 0},
    {0x01, 0x10, "Symbios Logic 53c810a (fast scsi)", 0x500a000, 4, 8, 3, 250, 0},
    {0x04, 0x00, "Symbios Logic 53c815 (fast scsi)", 0x5000000, 4, 8, 3, 250, 0},
    {0x02, 0x00, "Symbios Logic 53c820 (fast wide scsi)", 0x1008001, 4, 8, 3, 250, 0},
    {0x03, 0x00, "Symbios Logic 53c825 (fast wide scsi)", 0x5000001, 4, 8, 3, 250, 0},
    {0x03, 0x10, "Symbios Logic 53c825a (fast wide scsi)", 0x1b01f001, 7, 8, 3, 250, 4096},
    {0x06, 0x00, "Symbios Logic 53c860 (ultra scsi)", 0x1b00a002, 4, 8, 5, 125, 0},
    {0x0f, 0x00, "Symbios Logic 53c875 (ultra-wide scsi)", 0x1b01f003, 7, 16, 5, 125, 4096},
    {0x0f, 0x02, "Symbios Logic 53c875 (ultra-wide scsi)", 0x1b01f403, 7, 16, 5, 125, 4096},
    {0x8f, 0x00, "Symbios Logic 53c875j (ultra-wide scsi)", 0x1b01f403, 7, 16, 5, 125, 4096},
    {0x0d, 0x00, "Symbios Logic 53c885 (ultra-wide scsi)", 0x1b01f403, 7, 16, 5, 125, 4096},
    {0x0c, 0x00, "Symbios Logic 53c895 (ultra2-wide scsi)", 0x1b01f805, 7, 31, 7, 62, 4096},
    {0x0b, 0x00, "Symbios Logic 53c896 (ultra2-wide scsi)", 0x1b01fa05, 7, 31, 7, 62, 8192},
    {0x12, 0x00, "Symbios Logic 53c895a (ultra2-wide scsi)", 0x1b01fa05, 7, 31, 7, 62, 8192},
    {0x20, 0x00, "Symbios Logic 53c1010-33 rev 0 (ultra3-wide scsi)", 0x1b0bf609, 7, 31, 0, 62, 8192},
    {0x20, 0x01, "Symbios Logic 53c1010-33 (ultra3-wide scsi)", 0x1b0ff609, 7, 62, 0, 62, 8192},
    {0x21, 0x00, "Symbios Logic 53c1010-66 (ultra3-wide scsi)", 0x1b17f609, 7, 62, 0, 62, 8192},
    {0x0a, 0x00, "Symbios Logic 53c1510d (ultra2-wide scsi)", 0x1b01f805, 7, 31, 7, 62, 4096},
    {0, 0, nullptr, 0, 0, 0, 0, 0, 0},
};

// Picks, among the rows for this product, the one with the highest revision not above rev,
// whatever the row order. For product 0x0f, revision 1 gets the row for 0x00 and revision 0x26 the
// row for 0x02. Another vendor or an unlisted product gives null.
const struct siop_product_desc* siop_lookup_product(uint32_t id, int rev) {
    if (PCI_VENDOR(id) != kVendorSymbios) return nullptr;
    const struct siop_product_desc* best = nullptr;
    for (const struct siop_product_desc* pp = siop_products; pp->name != nullptr; pp++) {
        if (pp->product != PCI_PRODUCT(id) || pp->revision > rev) continue;
        if (best == nullptr || pp->revision > best->revision) best = pp;
    }
    return best;
}

// Returns 1 when the chip is ready for the driver and 0 after printing why it is not. On-board RAM
// is the one resource whose mapping may fail without ending the attachment.
int siop_pci_attach_common(struct siop_pci_common_softc* pci_sc, struct siop_common_state* sc,
                           const struct pci_attach_info* pa, int (*intr)(void*)) {
    pci_chipset_handle pc = pa->pai_pc;
    pcitag_t tag = pa->pai_tag;
    device_t self = sc->sc_dev;

    aprint_naive(": SCSI controller\n");
    pci_sc->sc_pp = siop_lookup_product(pa->pai_id, static_cast<int>(PCI_REVISION(pa->pai_class)));
    if (pci_sc->sc_pp == nullptr) {
        aprint_error("sym: broken match/attach!!\n");
        return 0;
    }
    const struct siop_product_desc* pp = pci_sc->sc_pp;
    // Copied into the controller's record because the bits are adjusted per device below, while
    // the table is constant and shared.
    sc->features = pp->features;
    bool use_pciclock = false;
    // The property must both exist and be true; a missing one leaves the table's features
    // unchanged.
    if (prop_dictionary_get_bool(device_properties(self), "use_pciclock", &use_pciclock) && use_pciclock)
        sc->features |= SF_CHIP_USEPCIC;
    sc->maxburst = pp->maxburst;
    sc->maxoff = pp->maxoff;
    sc->clock_div = pp->clock_div;
    sc->clock_period = pp->clock_period;
    sc->ram_size = pp->ram_size;
    sc->sc_reset = siop_pci_reset;
    aprint_normal(": %s\n", pp->name);
    pci_sc->pa_pc = pc;
    pci_sc->pa_tag = tag;
    sc->sc_dmat = pa->pai_dmat;

    // Registers: memory space when the chip decodes it, else I/O space.
    const pcireg_t memtype = pci_mapreg_type(pc, tag, 0x14);
    bool mapped = false;
    if (PCI_MAPREG_TYPE(memtype) == PCI_MAPREG_TYPE_MEM &&
        (PCI_MAPREG_MEM_TYPE(memtype) == PCI_MAPREG_MEM_TYPE_32BIT ||
         PCI_MAPREG_MEM_TYPE(memtype) == PCI_MAPREG_MEM_TYPE_64BIT)) {
        bus_space_tag_t memt, iot;
        bus_space_handle_t memh, ioh;
        bus_addr_t memaddr, ioaddr;
        const bool mem_ok = pci_mapreg_map(pa, 0x14, memtype, 0, &memt, &memh, &memaddr, nullptr) == 0;
        const bool io_ok = pci_mapreg_map(pa, 0x10, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, &ioaddr, nullptr) == 0;
        // Memory space is preferred, and sc_rmem is set for it alone; I/O space serves when the
        // memory mapping failed.
        if (mem_ok) {
            sc->sc_rt = memt;
            sc->sc_rh = memh;
            sc->sc_raddr = memaddr;
            sc->sc_rmem = true;
            mapped = true;
        } else if (io_ok) {
            sc->sc_rt = iot;
            sc->sc_rh = ioh;
            sc->sc_raddr = ioaddr;
            mapped = true;
        }
    } else {
        mapped = pci_mapreg_map(pa, 0x10, PCI_MAPREG_TYPE_IO, 0, &sc->sc_rt, &sc->sc_rh, &sc->sc_raddr, nullptr) == 0;
    }
    if (!mapped) {
        aprint_error_dev(self, "unable to map device registers\n");
        return 0;
    }

    if ((sc->features & SF_CHIP_RAM) != 0) {
        int bar;
        // A 64-bit BAR fills two 4-byte slots. With 32-bit registers at 0x14 the RAM BAR follows
        // at 0x18; with 64-bit ones it moves to 0x1c.
        switch (PCI_MAPREG_MEM_TYPE(memtype)) {
            case PCI_MAPREG_MEM_TYPE_32BIT:
                bar = 0x18;
                break;
            case PCI_MAPREG_MEM_TYPE_64BIT:
                bar = 0x1c;
                break;
            default:
                aprint_error_dev(self, "invalid memory type %d\n", static_cast<int>(memtype));
                return 0;
        }
        const pcireg_t ramtype = pci_mapreg_type(pc, tag, bar);
        if (pci_mapreg_map(pa, bar, ramtype, 0, &sc->sc_ramt, &sc->sc_ramh, &sc->sc_scriptaddr, nullptr) == 0) {
            aprint_normal_dev(self, "using on-board RAM\n");
        } else {
            aprint_error_dev(self, "can't map on-board RAM\n");
            // Clearing the bit tells the driver there is no RAM to use, as sc_scriptaddr is filled
            // in here only by a successful mapping.
            sc->features &= ~SF_CHIP_RAM;
        }
    }

    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(self, "couldn't map interrupt\n");
        return 0;
    }
    char intrbuf[64];
    const char* intrstr = pci_intr_string(pc, ih, intrbuf, sizeof intrbuf);
    // The handler is called with sc, so intr must accept a pointer to the common state.
    pci_sc->sc_ih = pci_intr_establish(pc, ih, SPL_VM, intr, sc);
    if (pci_sc->sc_ih == nullptr) {
        aprint_error_dev(self, "couldn't establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return 0;
    }
    aprint_normal_dev(self, "interrupting at %s\n", intrstr != nullptr ? intrstr : "unknown interrupt");
    // Bus mastering is added to the bits already in the command register, after all the steps that
    // can fail.
    pci_conf_write(pc, tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    return 1;
}

// Reprograms the PCI-side registers through the mapped handle. Changes to DMODE are gathered in
// dmode and written once at the end; the other registers are read and rewritten in place, keeping
// their remaining bits.
void siop_pci_reset(struct siop_common_state* sc) {
    bus_space_tag_t t = sc->sc_rt;
    bus_space_handle_t h = sc->sc_rh;
    uint8_t dmode = bus_space_read_1(t, h, SIOP_DMODE);
    if ((sc->features & SF_PCI_RL) != 0) dmode |= DMODE_ERL;
    if ((sc->features & SF_PCI_RM) != 0) dmode |= DMODE_ERMP;
    if ((sc->features & SF_PCI_BOF) != 0) dmode |= DMODE_BOF;
    if ((sc->features & SF_PCI_CLS) != 0)
        bus_space_write_1(t, h, SIOP_DCNTL, bus_space_read_1(t, h, SIOP_DCNTL) | DCNTL_CLSE);
    if ((sc->features & SF_PCI_WRI) != 0)
        bus_space_write_1(t, h, SIOP_CTEST3, bus_space_read_1(t, h, SIOP_CTEST3) | CTEST3_WRIE);
    // A nonzero maxburst enables bursts and encodes the length as maxburst - 1 in DMODE: 4 gives 3
    // << 6 = 0xc0.
    if (sc->maxburst != 0) {
        bus_space_write_1(t, h, SIOP_CTEST4, bus_space_read_1(t, h, SIOP_CTEST4) & ~CTEST4_BDIS);
        dmode = static_cast<uint8_t>((dmode & ~DMODE_BL_MASK) | (((sc->maxburst - 1) << 6) & DMODE_BL_MASK));
        bus_space_write_1(t, h, SIOP_CTEST5, bus_space_read_1(t, h, SIOP_CTEST5) & ~CTEST5_BL2);
    } else {
        // With a maxburst of 0 bursts are disabled, and the length bits in DMODE keep the value
        // read.
        bus_space_write_1(t, h, SIOP_CTEST4, bus_space_read_1(t, h, SIOP_CTEST4) | CTEST4_BDIS);
    }
    bus_space_write_1(t, h, SIOP_DMODE, dmode);
}
