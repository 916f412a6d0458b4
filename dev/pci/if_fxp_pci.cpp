// The PCI front end of the i8255x driver: recognises the functions, tells
// the chip generation from product and revision, maps the registers and
// hands over to the chip core; restores the configuration registers the
// chip loses across a power transition.
#include "dev/pci/if_fxp_pcivar.h"

#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// Looks a function up by product id, derives its feature flags and printed name from the PCI
// revision, maps memory or I/O registers and attaches the chip core. The configuration registers
// are saved into pci_saved once, after bus mastering is on, and fxp_pci_confreg_restore writes
// them back during attach, on enable and on resume. A mapsize of 0 marks the registers as
// unmapped, which attach's give_up and detach both rely on. Detach lets the core go first and then
// releases the interrupt before the mapping.
constexpr uint16_t kVendorIntel = 0x8086;
constexpr int kCfgMemBase = 0x10;
constexpr int kCfgIoBase = 0x14;
// The registers a transition through D3 clears: command (its low half),
// cache line/latency, and the three BARs the driver can use.
constexpr int kSavedRegs[] = {PCI_COMMAND_STATUS_REG, 0x0c, 0x10, 0x14, 0x18};
// Ties the list to its storage: five registers need 20 bytes of pci_saved. Without this check a
// sixth entry would make save_confregs write past the array.
static_assert(sizeof kSavedRegs / sizeof kSavedRegs[0] == sizeof(fxp_dev_state::pci_saved) / 4);

constexpr const char kVe[] = "Intel PRO/100 VE Network Controller";
constexpr const char kVmConn[] = "Intel PRO/100 VM Network Connection";
constexpr const char kVm[] = "Intel PRO/100 VM Network Controller";

// The core passes only its own state; the cast works because sc_fxp is the first member of
// fxp_pci_state.
struct fxp_pci_state* pci_state(struct fxp_dev_state* sc) { return reinterpret_cast<struct fxp_pci_state*>(sc); }

// Slot i holds register kSavedRegs[i], and the restore treats slot 0 as the command register, so
// that one must stay first in the list.
void save_confregs(struct fxp_pci_state* psc) {
    for (size_t i = 0; i < sizeof kSavedRegs / sizeof kSavedRegs[0]; i++)
        psc->sc_fxp.pci_saved[i] = pci_conf_read(psc->pc, psc->tag, kSavedRegs[i]);
}

// The i82559-class functions of the I/O controller hubs that need the
// EEPROM repair.
bool dyn_standby_product(uint16_t p) { return (p >= 0x1031 && p <= 0x1038) || p == 0x2449; }

}  // namespace

// One id can cover several chip generations, as 0x1229 does, so the name here is only a default
// that fxp_pci_generation may replace.
const struct fxp_pci_product fxp_pci_products[] = {
    {0x10fe, "Intel i82552 10/100 Network Connection"},
    {0x1229, "Intel i8255x Ethernet"},
    {0x1209, "Intel i82559ER Ethernet"},
    {0x1030, "Intel InBusiness Ethernet"},
    {0x1029, "Intel PRO/100 Ethernet"},
    {0x1031, kVe},
    {0x1032, kVe},
    {0x1039, "Intel PRO/100 VE Network Controller with 82562ET/EZ PHY"},
    {0x103a, "Intel PRO/100 VE Network Controller with 82562ET/EZ (CNR) PHY"},
    {0x103d, "Intel PRO/100 VE (MOB) Network Controller"},
    {0x1068, "Intel PRO/100 VE (LOM) Network Controller"},
    {0x1092, kVe},
    {0x1094, kVe},
    {0x1093, kVe},
    {0x1065, kVe},
    {0x106a, kVe},
    {0x106b, kVe},
    {0x1033, kVm},
    {0x1034, kVm},
    {0x1038, kVm},
    {0x103b, "Intel PRO/100 VM Network Controller with 82562EM/EX PHY"},
    {0x103c, "Intel PRO/100 VM Network Controller with 82562EM/EX (CNR) PHY"},
    {0x103e, "Intel PRO/100 VM (MOB) Network Controller"},
    {0x1050, "Intel PRO/100 VM Network Controller with 82562ET/EZ PHY"},
    {0x1052, kVmConn},
    {0x1053, kVmConn},
    {0x1054, kVmConn},
    {0x1055, kVmConn},
    {0x1056, kVmConn},
    {0x1057, kVmConn},
    {0x1066, kVmConn},
    {0x1067, kVmConn},
    {0x1091, kVmConn},
    {0x1095, kVmConn},
    {0x1059, "Intel PRO/100 M Network Controller"},
    {0x2449, "Intel i82562 Ethernet"},
    {0x2459, "Intel i82801E Ethernet"},
    {0x245d, "Intel i82801E Ethernet"},
    {0x1051, "Intel 82801EB/ER (ICH5) Network Controller"},
    {0x266c, "Intel i82801FB LAN Controller"},
    {0x1064, "Intel i82801FB LAN Controller"},
    {0x27dc, "Intel 82801GB/GR (ICH7) Network Controller"},
    {0x1069, "Intel 82801GB 10/100 Network Controller"},
    {0, nullptr},
};

struct cfattach fxp_pci_ca = {
    "fxp_pci", {nullptr, nullptr}, sizeof(struct fxp_pci_state), DEVF_PRIV_ALLOC, fxp_pci_match, fxp_pci_attach,
    fxp_pci_detach, nullptr, nullptr, nullptr,
};

const struct fxp_pci_product* fxp_pci_lookup(const struct pci_attach_info* pa) {
    if (PCI_VENDOR(pa->pai_id) != kVendorIntel) return nullptr;
    for (const struct fxp_pci_product* fpp = fxp_pci_products; fpp->name != nullptr; fpp++)
        if (PCI_PRODUCT(pa->pai_id) == fpp->product) return fpp;
    return nullptr;
}

// Overwrites *flags rather than adding to it. Id 0x1229 at revision 8 gives flow control, inline
// buffers, the checksum trailer, standby off, MWI if allowed, and the name "i82559 Ethernet"; at
// revision 3 it gives no flags and the table's name.
const char* fxp_pci_generation(const struct fxp_pci_product* fpp, int rev, bool mwi_ok, int* flags) {
    // Either the flag or 0, so the cases below can OR it in without a test. The default case
    // leaves it out, whatever mwi_ok says.
    const int mwi = mwi_ok ? FXPF_MWI : 0;
    int f = 0;
    const char* name = fpp->name;
    switch (fpp->product) {
        case 0x1229:
        case 0x1030:
            // Tested apart from the chain below because all later revisions keep these features;
            // the chain adds what is particular to each range.
            if (rev >= 4) f |= FXPF_FLOW_CONTROL | FXPF_INLINE_BUFFERS | mwi;
            if (rev >= 4 && rev <= 7) {
                name = "i82558 Ethernet";
            } else if (rev >= 8 && rev <= 11) {
                f |= FXPF_RX_CSUM_TRAILER | FXPF_DYN_STANDBY_OFF;
                name = rev == 8 ? "i82559 Ethernet" : "i82559S Ethernet";
            } else if (rev >= 12) {
                // From revision 12 checksum work goes through the offload descriptors, so the
                // receive trailer flag is not set along with it.
                f |= FXPF_OFFLOAD_DESC | FXPF_DYN_STANDBY_OFF;
                name = rev <= 13 ? "i82550 Ethernet" : "i82551 Ethernet";
            }
            break;
        case 0x1209:
            // Here the flags do not depend on the revision; it only selects the name, from 14
            // upwards.
            f = FXPF_FLOW_CONTROL | FXPF_INLINE_BUFFERS | FXPF_DYN_STANDBY_OFF | mwi;
            if (rev >= 14) name = "Intel i82551ER Ethernet";
            break;
        default:
            // The three tests add up: 0x1031 at revision 9 gets standby off, flow control, inline
            // buffers and the trailer, while 0x2449 at revision 3 gets standby off alone.
            if (dyn_standby_product(fpp->product)) f |= FXPF_DYN_STANDBY_OFF;
            if (rev >= 4) f |= FXPF_FLOW_CONTROL | FXPF_INLINE_BUFFERS;
            if (rev >= 8) f |= FXPF_RX_CSUM_TRAILER;
            break;
    }
    *flags = f;
    return name;
}

extern "C" {

int fxp_pci_match(device_t, struct cfdata*, void* aux) {
    return fxp_pci_lookup(static_cast<const struct pci_attach_info*>(aux)) != nullptr ? 1 : 0;
}

// Needs an earlier save_confregs; before it, the slots hold nothing read from the chip. It may be
// repeated, since it never alters the saved copy.
void fxp_pci_confreg_restore(struct fxp_pci_state* psc) {
    const uint32_t* saved = psc->sc_fxp.pci_saved;
    // The status half is the chip's own; only the command half is ours.
    const pcireg_t cmd = pci_conf_read(psc->pc, psc->tag, PCI_COMMAND_STATUS_REG);
    pci_conf_write(psc->pc, psc->tag, PCI_COMMAND_STATUS_REG, (cmd & 0xffff0000u) | (saved[0] & 0xffffu));
    // Starts at 1 because slot 0 was merged with the live status half above.
    for (size_t i = 1; i < sizeof kSavedRegs / sizeof kSavedRegs[0]; i++)
        pci_conf_write(psc->pc, psc->tag, kSavedRegs[i], saved[i]);
}

int fxp_pci_enable(struct fxp_dev_state* sc) {
    fxp_pci_confreg_restore(pci_state(sc));
    return 0;
}

// The power framework hands over the device, so the state comes from device_private rather than
// from the cast that fxp_pci_enable uses.
bool fxp_pci_resume(device_t dev, const pmf_qual_t*) {
    fxp_pci_confreg_restore(static_cast<struct fxp_pci_state*>(device_private(dev)));
    return true;
}

void fxp_pci_attach(device_t, device_t self, void* aux) {
    auto* psc = static_cast<struct fxp_pci_state*>(device_private(self));
    struct fxp_dev_state* sc = &psc->sc_fxp;
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;

    sc->dev = self;
    psc->pc = pc;
    psc->tag = pa->pai_tag;

    bus_space_tag_t st = nullptr;
    bus_space_handle_t sh = 0;
    bus_size_t size = 0;
    // The memory window is tried only if PCIF_MEM says memory space is usable. Otherwise, or if
    // that mapping fails, the I/O window is tried, and st, sh and size describe whichever one
    // worked.
    bool mapped = (pa->pai_flags & PCIF_MEM) != 0 &&
                  pci_mapreg_map(pa, kCfgMemBase, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0, &st, &sh,
                                 nullptr, &size) == 0;
    if (!mapped) mapped = pci_mapreg_map(pa, kCfgIoBase, PCI_MAPREG_TYPE_IO, 0, &st, &sh, nullptr, &size) == 0;
    if (!mapped) {
        aprint_error(": unable to map device registers\n");
        return;
    }
    sc->st = st;
    sc->sh = sh;
    sc->mapsize = size;
    sc->dmat = pa->pai_dmat;
    // Used on the failure paths after mapping; zeroing mapsize keeps a later detach from unmapping
    // a second time.
    auto give_up = [&] {
        bus_space_unmap(sc->st, sc->sh, sc->mapsize);
        sc->mapsize = 0;
    };

    const struct fxp_pci_product* fpp = fxp_pci_lookup(pa);
    if (fpp == nullptr) panic("fxp_pci_attach: impossible");
    sc->rev = PCI_REVISION(pa->pai_class);
    int flags = 0;
    const char* name = fxp_pci_generation(fpp, sc->rev, (pa->pai_flags & PCIF_MWI) != 0, &flags);
    // ORed in, so flags already present in the state survive.
    sc->flags |= flags;
    pci_aprint_devinfo_fancy(pa, "Ethernet controller", name, 1);

    pci_conf_write(pc, psc->tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, psc->tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    // Must follow the bus-master write, or each restore would turn DMA off, and must precede
    // pci_activate, which may clear these registers.
    save_confregs(psc);

    const int error = pci_activate(pc, psc->tag, self, nullptr);
    if (error == 0) {
        sc->enable = fxp_pci_enable;
    } else if (error != EOPNOTSUPP) {
        aprint_error_dev(self, "cannot activate %d\n", error);
        give_up();
        return;
    }
    sc->disable = nullptr;
    // Puts back what a power change in pci_activate may have cleared; if nothing was lost it
    // rewrites the same values. It comes before the interrupt is hooked because fxp_intr needs
    // working register addresses.
    fxp_pci_confreg_restore(psc);
    sc->enabled = true;

    sc->ih = pci_intr_attach(pa, self, SPL_VM, fxp_intr, sc);
    if (sc->ih == nullptr) {
        give_up();
        return;
    }

    fxp_attach(sc);
    if (sc->disable != nullptr) fxp_disable(sc);

    // A failure here is only reported and the interface stays attached, but it is then not
    // registered with the power framework's network class either.
    if (!pmf_device_register(self, nullptr, fxp_pci_resume))
        aprint_error_dev(self, "couldn't establish power handler\n");
    else
        pmf_class_network_register(self, &sc->ec.ec_if);
}

int fxp_pci_detach(device_t self, int) {
    auto* psc = static_cast<struct fxp_pci_state*>(device_private(self));
    struct fxp_dev_state* sc = &psc->sc_fxp;
    // Asked first, so that if the core refuses, the error goes back with the handler, interrupt
    // and mapping all still in place.
    const int error = fxp_detach(sc);
    if (error != 0) return error;
    pmf_device_deregister(self);
    // The handler goes before the mapping because it uses the registers. Clearing ih and mapsize
    // makes both steps skip if detach runs again.
    if (sc->ih != nullptr) {
        pci_intr_disestablish(psc->pc, sc->ih);
        sc->ih = nullptr;
    }
    if (sc->mapsize != 0) {
        bus_space_unmap(sc->st, sc->sh, sc->mapsize);
        sc->mapsize = 0;
    }
    return 0;
}

}  // extern "C"
