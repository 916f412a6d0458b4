// The PCI front end of the 3Com EtherLink XL driver: recognises the parts,
// maps their I/O registers (and the MiniPCI parts' function-status window,
// where their interrupts are acknowledged), brings a part found in D3 back
// with its configuration restored, and hands over to the core.

#include "dev/pci/if_ex_pcivar.h"

#include <machine/intr.h>

#include "sys/errno.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// Attach maps the registers, copies the product's flags, takes a snapshot of the configuration
// registers, wakes the chip, hooks the interrupt and calls ex_config. The snapshot in ex_pci_state
// feeds ex_pci_enable, which the core reaches through sc->enable; ex_d3tod0 does its own save and
// rewrite from locals while pci_activate runs. The fn_window flag decides whether the second
// window is mapped, acknowledged and restored. The snapshot has to follow the bus-master write and
// precede pci_activate.
constexpr int kCfgIoBase = 0x10;
constexpr int kCfgBar1 = 0x14;
constexpr int kCfgFnWindow = 0x18;
constexpr int kCfgPowerCsr = 0xe0;
constexpr uint32_t kFnEventAck = 0x8000;

// Valid only because sc_ex is the first member of ex_pci_state and each core state seen here is
// embedded in one. Moving that member would break both hooks the core calls.
inline struct ex_pci_state* pci_state(struct ex_ctrl_state* sc) { return reinterpret_cast<struct ex_pci_state*>(sc); }

}  // namespace

// The middle column is copied unchanged into sc->flags, where exf bits such as fn_window are
// tested. Adding a part therefore means choosing its flags as well as its id.
const struct ex_pci_product ex_pci_products[] = {
    {0x9000, 0x000, "3c900-TPO Ethernet"},
    {0x9001, 0x000, "3c900-COMBO Ethernet"},
    {0x9050, 0x001, "3c905-TX 10/100 Ethernet"},
    {0x9051, 0x001, "3c905-T4 10/100 Ethernet"},
    {0x9004, 0x004, "3c900B-TPO Ethernet"},
    {0x9005, 0x004, "3c900B-COMBO Ethernet"},
    {0x9006, 0x004, "3c900B-TPC Ethernet"},
    {0x9055, 0x007, "3c905B-TX 10/100 Ethernet"},
    {0x9056, 0x005, "3c905B-T4 10/100 Ethernet"},
    {0x9058, 0x004, "3c905B-COMBO 10/100 Ethernet"},
    {0x905a, 0x004, "3c905B-FX 10/100 Ethernet"},
    {0x9800, 0x004, "3c980 Server Adapter 10/100 Ethernet"},
    {0x9805, 0x005, "3c980C-TXM 10/100 Ethernet"},
    {0x9200, 0x005, "3c905C-TX 10/100 Ethernet with mngmt"},
    {0x4500, 0x004, "3c450-TX 10/100 Ethernet"},
    {0x7646, 0x004, "3cSOHO100-TX 10/100 Ethernet"},
    {0x5055, 0x0c5, "3c555 MiniPCI 10/100 Ethernet"},
    {0x6055, 0x3f5, "3c556 MiniPCI 10/100 Ethernet"},
    {0x6056, 0x775, "3c556B MiniPCI 10/100 Ethernet"},
    {0x9201, 0x005, "3c905CX-TX 10/100 Ethernet with mngmt"},
    {0x9202, 0x005, "3c920B-EMB-WNM Integrated Fast Ethernet"},
    {0, 0, nullptr},
};

struct cfattach ex_pci_ca = {
    "ex_pci", {nullptr, nullptr}, sizeof(struct ex_pci_state), DEVF_PRIV_ALLOC, ex_pci_match, ex_pci_attach,
    nullptr, nullptr, nullptr, nullptr,
};

// The scan ends on the null name, not on the zero id, so a new row must have a name or it hides
// those after it.
const struct ex_pci_product* ex_pci_lookup(const struct pci_attach_info* pa) {
    if (PCI_VENDOR(pa->pai_id) != EX_PCI_VENDOR_3COM) return nullptr;
    for (const struct ex_pci_product* epp = ex_pci_products; epp->epp_name != nullptr; epp++)
        if (PCI_PRODUCT(pa->pai_id) == epp->epp_prodid) return epp;
    return nullptr;
}

// Above the EtherLink III front end, which also lists the 3c90x parts.
int ex_pci_match(device_t, struct cfdata*, void* aux) {
    // For id 0x9050 ep_pci_match bids 1 and this bids 2, and autoconfiguration gives the device to
    // the highest bidder.
    return ex_pci_lookup(static_cast<const struct pci_attach_info*>(aux)) != nullptr ? 2 : 0;
}

// Installed as sc->intr_ack only after the function window has been mapped; on other parts
// sc_funct and sc_funch are never filled, so it must not be called for them.
void ex_pci_intr_ack(struct ex_ctrl_state* sc) {
    struct ex_pci_state* psc = pci_state(sc);
    bus_space_write_4(psc->sc_funct, psc->sc_funch, 4, kFnEventAck);
}

// Rewrites the configuration registers from the snapshot taken in attach, so it must not run
// before that snapshot is complete. It does not change the power state itself and always returns
// 0.
int ex_pci_enable(struct ex_ctrl_state* sc) {
    struct ex_pci_state* psc = pci_state(sc);
    aprint_debug_dev(sc->dev, "going to power state D0\n");
    const pcireg_t cmd = pci_conf_read(psc->sc_pc, psc->sc_pcitag, PCI_COMMAND_STATUS_REG);
    // The status half comes from the fresh read and the command half from the snapshot: a current
    // 0x02900000 with a saved 0x02100005 is written as 0x02900005.
    pci_conf_write(psc->sc_pc, psc->sc_pcitag, PCI_COMMAND_STATUS_REG,
                   (cmd & 0xffff0000u) | (psc->sc_cmd & 0xffffu));
    pci_conf_write(psc->sc_pc, psc->sc_pcitag, PCI_BHLC_REG, psc->sc_bhlc);
    pci_conf_write(psc->sc_pc, psc->sc_pcitag, kCfgIoBase, psc->sc_iobase);
    // sc_fnbase is read only on parts with the window; elsewhere this would write a value that
    // never came from the chip.
    if (sc->flags & exf::fn_window) pci_conf_write(psc->sc_pc, psc->sc_pcitag, kCfgFnWindow, psc->sc_fnbase);
    pci_conf_write(psc->sc_pc, psc->sc_pcitag, PCI_INTERRUPT_REG, psc->sc_intr);
    return 0;
}

// Passed to pci_activate as its wake-up hook. Any state other than D3 returns 0 with nothing
// touched, because the registers are then still intact.
int ex_d3tod0(pci_chipset_handle pc, pcitag_t tag, device_t self, int state) {
    if (state != PCI_PMCSR_STATE_D3) return 0;
    aprint_normal_dev(self, "found in power state D%d, attempting to recover.\n", state);
    // Leaving D3 loses the configuration: keep what the firmware set.
    const pcireg_t base0 = pci_conf_read(pc, tag, kCfgIoBase);
    const pcireg_t base1 = pci_conf_read(pc, tag, kCfgBar1);
    const pcireg_t romaddr = pci_conf_read(pc, tag, PCI_MAPREG_ROM);
    const pcireg_t bhlc = pci_conf_read(pc, tag, PCI_BHLC_REG);
    const pcireg_t intr = pci_conf_read(pc, tag, PCI_INTERRUPT_REG);
    // A zero power-state field selects D0. All reads must come before this write, since afterwards
    // the registers no longer hold the firmware's values.
    pci_conf_write(pc, tag, kCfgPowerCsr, 0);
    pci_conf_write(pc, tag, kCfgIoBase, base0);
    pci_conf_write(pc, tag, kCfgBar1, base1);
    pci_conf_write(pc, tag, PCI_MAPREG_ROM, romaddr);
    pci_conf_write(pc, tag, PCI_INTERRUPT_REG, intr);
    pci_conf_write(pc, tag, PCI_BHLC_REG, bhlc);
    // Decoding is turned on last, once the bases are back, so the chip does not answer at a wrong
    // address. Memory decoding stays off here.
    pci_conf_write(pc, tag, PCI_COMMAND_STATUS_REG, PCI_COMMAND_IO_ENABLE | PCI_COMMAND_MASTER_ENABLE);
    aprint_normal_dev(self, "changed power state to D0.\n");
    return 0;
}

void ex_pci_attach(device_t, device_t self, void* aux) {
    auto* psc = static_cast<struct ex_pci_state*>(device_private(self));
    struct ex_ctrl_state* sc = &psc->sc_ex;
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    pci_chipset_handle pc = pa->pai_pc;

    sc->dev = self;
    aprint_naive(": Ethernet controller\n");

    if (pci_mapreg_map(pa, kCfgIoBase, PCI_MAPREG_TYPE_IO, 0, &sc->st, &sc->sh, nullptr, nullptr) != 0) {
        aprint_error(": can't map i/o space\n");
        return;
    }
    const struct ex_pci_product* epp = ex_pci_lookup(pa);
    if (epp == nullptr) {
        aprint_normal("\n");
        panic("ex_pci_attach: impossible");
    }
    aprint_normal(": 3Com %s (rev. 0x%x)\n", epp->epp_name, (unsigned)PCI_REVISION(pa->pai_class));

    sc->dmat = pa->pai_dmat;
    // Set before the fn_window tests below, which depend on it.
    sc->flags = epp->epp_flags;
    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);

    // The snapshot is taken after bus mastering is turned on, so sc_cmd carries that bit; taken
    // earlier, every later ex_pci_enable would switch DMA off again.
    psc->sc_pc = pc;
    psc->sc_pcitag = pa->pai_tag;
    psc->sc_cmd = pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG);
    psc->sc_bhlc = pci_conf_read(pc, pa->pai_tag, PCI_BHLC_REG);
    psc->sc_iobase = pci_conf_read(pc, pa->pai_tag, kCfgIoBase);
    // A failed mapping returns before the acknowledge hook is set and before the interrupt is
    // hooked, so no handler can write through an unmapped window.
    if (sc->flags & exf::fn_window) {
        if (pci_mapreg_map(pa, kCfgFnWindow, PCI_MAPREG_TYPE_MEM, 0, &psc->sc_funct, &psc->sc_funch, nullptr,
                           nullptr) != 0) {
            aprint_error_dev(self, "unable to map function status window\n");
            return;
        }
        sc->intr_ack = ex_pci_intr_ack;
        psc->sc_fnbase = pci_conf_read(pc, pa->pai_tag, kCfgFnWindow);
    }
    psc->sc_intr = pci_conf_read(pc, pa->pai_tag, PCI_INTERRUPT_REG);

    const int error = pci_activate(pc, pa->pai_tag, self, ex_d3tod0);
    // Success installs the power hook; with EOPNOTSUPP the hooks are left alone and the attach
    // goes on.
    if (error == 0) {
        sc->enable = ex_pci_enable;
        sc->disable = nullptr;
        // Waking from D3 restores neither the function window's base nor
        // memory decoding, and the window is written before any enable.
        if (sc->flags & exf::fn_window) (void)ex_pci_enable(sc);
    } else if (error != EOPNOTSUPP) {
        aprint_error_dev(self, "cannot activate %d\n", error);
        return;
    }
    sc->enabled = 1;

    sc->intrhand = pci_intr_attach(pa, self, SPL_VM, ex_intr, sc);
    // Without a handler ex_config is skipped, so the core is never configured.
    if (sc->intrhand == nullptr) return;

    ex_config(sc);
    // Acknowledges once anything raised in the window while ex_config ran, with the same write as
    // ex_pci_intr_ack.
    if (sc->flags & exf::fn_window) bus_space_write_4(psc->sc_funct, psc->sc_funch, 4, kFnEventAck);
}
