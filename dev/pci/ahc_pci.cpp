// The aic7xxx PCI front end: recognises the chip and board from the PCI
// IDs, fixes chip identity, features, bugs and channel per board, maps the
// registers, prepares the PCI configuration, probes external SCB memory,
// reads the EEPROM settings and termination, and hands over to the core.
// Also the PCI bus-error routine the core calls for a PCI hard error.
#include "dev/pci/ahc_pcivar.h"

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/aic7xxxreg.h"
#include "dev/ic/aic7xxxvar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proplib.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kVendorAdaptec2 = 0x9005;
constexpr int kCfgSubsys = 0x2c;
constexpr pcireg_t kCommandInvalidate = 0x00000010u;
constexpr pcireg_t kCommandParity = 0x00000040u;
// Subsystem device bits of 0x9005 boards.
constexpr unsigned kSubidMultiFunc = 0x1000;
constexpr unsigned kSubidTypeMask = 0x000f;  // 0 card, 1 low-cost card
constexpr unsigned kDevidTypeMask = 0x000f;  // 0 host adapter
// The PCI status bits the bus-error routine reports, high byte of the
// command/status register.
constexpr unsigned kStatusDetectedParity = 0x80;
constexpr unsigned kStatusSignalledSystemError = 0x40;
constexpr unsigned kStatusMasterAbort = 0x20;
constexpr unsigned kStatusTargetAbortReceived = 0x10;
constexpr unsigned kStatusTargetAbortSignalled = 0x08;
constexpr unsigned kStatusMasterParity = 0x01;
// HCNTRL: the chip is powered down (no BIOS ever woke it).
constexpr uint8_t kHcntrlPowerDown = 0x40;
// This is the resting value of SEQCTL. PERRORDIS keeps parity errors quiet, so probe_ext_scbram
// has to lift it while testing and put it back afterwards.
constexpr uint8_t kSeqctlDefault = PERRORDIS | FAILDIS;
constexpr uint8_t kOptionModeDefault = 0x5b;
constexpr uint8_t kCrcControl1Default = 0x78;
// The buffer is handled as 16-bit words, so 64 bytes hold 32 of them.
constexpr int kEepromImageBytes = 64;


// ---- Setup functions, one per board family.

void set_chip(struct ahc_adapter_state* ahc, unsigned chip, uint32_t features) {
    // Only the chip ID field is replaced and other bits in chip survive. The features word is
    // overwritten, not merged, so a setup function must add extra features after this call.
    ahc->chip = (ahc->chip & ~static_cast<uint32_t>(AHC_CHIPID_MASK)) | chip;
    ahc->features = features;
}

// The revision is the low byte of the class register, which the attach arguments already carry, so
// no configuration read is needed.
int rev_of(const struct pci_attach_info* pa) { return PCI_REVISION(pa->pai_class); }

// The second function of a dual chip drives channel B.
char channel_by_function(const struct pci_attach_info* pa) { return pa->pai_function == 1 ? 'B' : 'A'; }

// The setup functions return 0 to go on or an errno to make attach stop. They run before the
// registers are mapped, so they may use configuration space but not ahc_inb or ahc_outb.
int aic785X_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    ahc->channel = 'A';
    set_chip(ahc, AHC_AIC7850, 0x30101);
    ahc->bugs |= AHC_TMODE_WIDEODD_BUG | AHC_CACHETHEN_BUG | AHC_PCI_MWI_BUG;
    if (rev_of(pa) >= 1) ahc->bugs |= AHC_PCI_2_1_RETRY_BUG;
    return 0;
}

int aic7860_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    ahc->channel = 'A';
    set_chip(ahc, AHC_AIC7860, 0x30101);
    ahc->bugs |= AHC_TMODE_WIDEODD_BUG | AHC_CACHETHEN_BUG | AHC_PCI_MWI_BUG;
    if (rev_of(pa) >= 1) ahc->bugs |= AHC_PCI_2_1_RETRY_BUG;
    return 0;
}

int apa1480_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    // The base setup goes first because its set_chip call would wipe AHC_REMOVABLE if that were
    // added earlier.
    aic7860_setup(pa, ahc);
    ahc->features |= AHC_REMOVABLE;
    return 0;
}

int aic7870_setup(const struct pci_attach_info*, struct ahc_adapter_state* ahc) {
    ahc->channel = 'A';
    set_chip(ahc, AHC_AIC7870, 0x20000);
    ahc->bugs |= AHC_TMODE_WIDEODD_BUG | AHC_CACHETHEN_BUG | AHC_PCI_MWI_BUG;
    return 0;
}

int aic7880_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    ahc->channel = 'A';
    set_chip(ahc, AHC_AIC7880, 0x20001);
    // Revision 0 has the CACHETHEN and MWI bugs. From revision 1 on these are replaced by the PCI
    // 2.1 retry bug, which makes attach clear a 4-byte cache line size.
    if (rev_of(pa) >= 1)
        ahc->bugs |= AHC_TMODE_WIDEODD_BUG | AHC_PCI_2_1_RETRY_BUG;
    else
        ahc->bugs |= AHC_TMODE_WIDEODD_BUG | AHC_CACHETHEN_BUG | AHC_PCI_MWI_BUG;
    return 0;
}

int aha2940Pro_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    ahc->flags |= AHC_INT50_SPEEDFLEX;
    return aic7880_setup(pa, ahc);
}

int aic7890_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    ahc->channel = 'A';
    set_chip(ahc, AHC_AIC7890, 0x256f2);
    ahc->flags |= AHC_NEWEEPROM_FMT;
    // Only revision 0 needs these two workarounds. Later revisions keep CACHETHEN on when attach
    // programs DSCOMMAND0.
    if (rev_of(pa) == 0) ahc->bugs |= AHC_AUTOFLUSH_BUG | AHC_CACHETHEN_BUG;
    return 0;
}

int aic7892_setup(const struct pci_attach_info*, struct ahc_adapter_state* ahc) {
    ahc->channel = 'A';
    set_chip(ahc, AHC_AIC7892, 0x3def2);
    ahc->flags |= AHC_NEWEEPROM_FMT;
    ahc->bugs |= AHC_SCBCHAN_UPLOAD_BUG;
    return 0;
}

int aic7895_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    // Function 0 becomes channel A and function 1 channel B, so the two halves of the chip attach
    // as separate adapters.
    ahc->channel = channel_by_function(pa);
    ahc->bugs |= AHC_TMODE_WIDEODD_BUG | AHC_CACHETHEN_BUG | AHC_PCI_2_1_RETRY_BUG;
    // Revision 4 and up is handled as the 7895C, with its own chip ID and feature word.
    if (rev_of(pa) >= 4) {
        set_chip(ahc, AHC_AIC7895C, 0x36231);
    } else {
        set_chip(ahc, AHC_AIC7895, 0x36031);
        ahc->bugs |= AHC_PCI_MWI_BUG;
        // The older part needs memory-write-invalidate on to work at all.
        const pcireg_t command = pci_conf_read(pa->pai_pc, pa->pai_tag, PCI_COMMAND_STATUS_REG);
        pci_conf_write(pa->pai_pc, pa->pai_tag, PCI_COMMAND_STATUS_REG, command | kCommandInvalidate);
    }
    ahc->flags |= AHC_NEWEEPROM_FMT;
    return 0;
}

int aic7896_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    ahc->channel = channel_by_function(pa);
    set_chip(ahc, AHC_AIC7896, 0x276f2);
    ahc->flags |= AHC_NEWEEPROM_FMT;
    ahc->bugs |= AHC_CACHETHEN_DIS_BUG;
    return 0;
}

int aic7899_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    ahc->channel = channel_by_function(pa);
    set_chip(ahc, AHC_AIC7899, 0x3fef2);
    ahc->flags |= AHC_NEWEEPROM_FMT;
    ahc->bugs |= AHC_SCBCHAN_UPLOAD_BUG;
    return 0;
}

int aha29160C_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    aic7899_setup(pa, ahc);
    ahc->features |= AHC_REMOVABLE;
    return 0;
}

// Boards with one single-function chip per channel, told apart by the PCI
// device number behind the board's bridge.
void channel_by_slot(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc, const int* slots, int n) {
    // The position in the slot list gives the letter. With the list 4, 8, 12, device 8 is at index
    // 1 and becomes channel B.
    for (int i = 0; i < n; i++)
        if (pa->pai_device == slots[i]) {
            ahc->channel = static_cast<char>('A' + i);
            return;
        }
    aprint_normal("adapter at unexpected slot %d\nunable to map to a channel\n", pa->pai_device);
    // An unknown slot is not fatal: the adapter still attaches, as channel A.
    ahc->channel = 'A';
}

// The order of these lists matters, since the index is turned into the channel letter. The counts
// passed to channel_by_slot must match the list lengths.
constexpr int k394XSlots[] = {4, 5};
constexpr int k398XSlots[] = {4, 8, 12};
constexpr int k494XSlots[] = {4, 5, 6, 7};

int aha394X_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    aic7870_setup(pa, ahc);
    // This must follow the chip setup, which sets the channel to A and would undo the slot's
    // choice.
    channel_by_slot(pa, ahc, k394XSlots, 2);
    return 0;
}

int aha394XU_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    aic7880_setup(pa, ahc);
    channel_by_slot(pa, ahc, k394XSlots, 2);
    return 0;
}

int aha398X_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    aic7870_setup(pa, ahc);
    channel_by_slot(pa, ahc, k398XSlots, 3);
    // AHC_LARGE_SEEPROM has to be set during setup, as the EEPROM is read later in attach.
    ahc->flags |= AHC_LARGE_SEEPROM;
    return 0;
}

int aha398XU_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    aic7880_setup(pa, ahc);
    channel_by_slot(pa, ahc, k398XSlots, 3);
    ahc->flags |= AHC_LARGE_SEEPROM;
    return 0;
}

int aha494X_setup(const struct pci_attach_info* pa, struct ahc_adapter_state* ahc) {
    aic7870_setup(pa, ahc);
    channel_by_slot(pa, ahc, k494XSlots, 4);
    ahc->flags |= AHC_LARGE_SEEPROM;
    return 0;
}

// The RAID memory controllers are listed so that they are recognised and named, but the ENXIO
// returned here ends attach before any register is mapped.
int raid_setup(const struct pci_attach_info*, struct ahc_adapter_state* ahc) {
    aprint_normal_dev(ahc->sc_dev, "RAID functionality unsupported\n");
    return ENXIO;
}

// An ID key holds, from the top, 16 bits each of product, vendor, subsystem product and subsystem
// vendor. A mask bit of 1 means the bit must match.
constexpr uint64_t kIdAll = 0xffffffffffffffffull;
constexpr uint64_t kIdDevVendor = 0xffffffff00000000ull;
// The low digit of the product is ignored as well as the subsystem, so 0x0010 and 0x001f at vendor
// 0x9005 fall in the same family.
constexpr uint64_t kIdFamily = 0xfff0ffff00000000ull;

}  // namespace

// The first matching row wins, so exact rows must stay above the wider ones. The 2930CU row with
// its full subsystem ID, for instance, comes before the general 0x3860 row, which would otherwise
// claim the board under the aic7859 name. A row with a null setup refuses the device.
const struct ahc_pci_identity ahc_pci_ident_table[AHC_PCI_IDENT_ROWS] = {
    {0x5078900478509004ull, kIdAll, "Adaptec 2902/04/10/15/20/30C SCSI adapter", aic785X_setup},
    {0x3860900438699004ull, kIdAll, "Adaptec 2930CU SCSI adapter", aic7860_setup},
    {0x6075900400000000ull, kIdDevVendor, "Adaptec 1480A Ultra SCSI adapter", apa1480_setup},
    {0x6178900400000000ull, kIdDevVendor, "Adaptec 2940A Ultra SCSI adapter", aic7860_setup},
    {0x2178900400000000ull, kIdDevVendor, "Adaptec 2940A/CN Ultra SCSI adapter", aic7860_setup},
    {0x6038900400000000ull, kIdDevVendor, "Adaptec 2930C Ultra SCSI adapter (VAR)", aic7860_setup},
    {0x7178900400000000ull, kIdAll, "Adaptec 2940 SCSI adapter", aic7870_setup},
    {0x7278900400000000ull, kIdAll, "Adaptec 3940 SCSI adapter", aha394X_setup},
    {0x7378900400000000ull, kIdAll, "Adaptec 398X SCSI RAID adapter", aha398X_setup},
    {0x7478900400000000ull, kIdAll, "Adaptec 2944 SCSI adapter", aic7870_setup},
    {0x7578900400000000ull, kIdAll, "Adaptec 3944 SCSI adapter", aha394X_setup},
    {0x7678900400000000ull, kIdAll, "Adaptec 4944 SCSI adapter", aha494X_setup},
    {0x8178900400000000ull, kIdDevVendor, "Adaptec 2940 Ultra SCSI adapter", aic7880_setup},
    {0x8278900400000000ull, kIdDevVendor, "Adaptec 3940 Ultra SCSI adapter", aha394XU_setup},
    {0x8478900400000000ull, kIdDevVendor, "Adaptec 2944 Ultra SCSI adapter", aic7880_setup},
    {0x8578900400000000ull, kIdDevVendor, "Adaptec 3944 Ultra SCSI adapter", aha394XU_setup},
    {0x8378900400000000ull, kIdDevVendor, "Adaptec 398X Ultra SCSI RAID adapter", aha398XU_setup},
    {0x8678900400000000ull, kIdDevVendor, "Adaptec 4944 Ultra SCSI adapter", aic7880_setup},
    {0x8878900400000000ull, kIdDevVendor, "Adaptec 2930 Ultra SCSI adapter", aic7880_setup},
    {0x8778900400000000ull, kIdDevVendor, "Adaptec 2940 Pro Ultra SCSI adapter", aha2940Pro_setup},
    {0x0078900400000000ull, kIdDevVendor, "Adaptec 2940/CN Ultra SCSI adapter", aic7880_setup},
    // 0x9005 devices whose number ends in 5 are not host adapters; this
    // row comes before the family rows that would take them.
    {0x0005900500000000ull, 0x000fffff00000000ull, nullptr, nullptr},
    {0x0011900501819005ull, kIdAll, "Adaptec 2930 Ultra2 SCSI adapter", aic7890_setup},
    {0x00109005a1009005ull, kIdAll, "Adaptec 2940B Ultra2 SCSI adapter", aic7890_setup},
    {0x0010900521809005ull, kIdAll, "Adaptec 2940 Ultra2 SCSI adapter (OEM)", aic7890_setup},
    {0x00109005a1809005ull, kIdAll, "Adaptec 2940 Ultra2 SCSI adapter", aic7890_setup},
    {0x00109005e1009005ull, kIdAll, "Adaptec 2950 Ultra2 SCSI adapter", aic7890_setup},
    {0x00139005000f9005ull, kIdAll, "Adaptec aic7890/91 Ultra2 SCSI adapter (ARO)", aic7890_setup},
    {0x0013900500039005ull, kIdAll, "Adaptec AAA-131 Ultra2 RAID adapter", aic7890_setup},
    {0x00809005e2a09005ull, kIdAll, "Adaptec 29160 Ultra160 SCSI adapter", aic7892_setup},
    {0x00809005e2a00e11ull, kIdAll, "Adaptec (Compaq OEM) 29160 Ultra160 SCSI adapter", aic7892_setup},
    {0x0080900562a09005ull, kIdAll, "Adaptec 29160N Ultra160 SCSI adapter", aic7892_setup},
    {0x0080900562209005ull, kIdAll, "Adaptec 29160C Ultra160 SCSI adapter", aha29160C_setup},
    {0x00809005e2209005ull, kIdAll, "Adaptec 29160B Ultra160 SCSI adapter", aic7892_setup},
    {0x0081900562a19005ull, kIdAll, "Adaptec 19160B Ultra160 SCSI adapter", aic7892_setup},
    {0x00839005ffff9005ull, kIdAll, "Adaptec aic7892 Ultra160 SCSI adapter (ARO)", aic7892_setup},
    {0x0082900502109005ull, kIdAll, "Adaptec 2915LP Ultra160 SCSI adapter", aic7892_setup},
    {0x7895900478919004ull, kIdAll, "Adaptec 2940/DUAL Ultra SCSI adapter", aic7895_setup},
    {0x7895900478929004ull, kIdAll, "Adaptec 3940A Ultra SCSI adapter", aic7895_setup},
    {0x7895900478949004ull, kIdAll, "Adaptec 3944A Ultra SCSI adapter", aic7895_setup},
    {0x7890900478939004ull, 0xfff0ffffffffffffull, "Adaptec aic7895 Ultra SCSI adapter (ARO)", aic7895_setup},
    {0x00509005ffff9005ull, kIdAll, "Adaptec 3950B Ultra2 SCSI adapter", aic7896_setup},
    {0x00509005f5009005ull, kIdAll, "Adaptec 3950B Ultra2 SCSI adapter", aic7896_setup},
    {0x00519005ffff9005ull, kIdAll, "Adaptec 3950D Ultra2 SCSI adapter", aic7896_setup},
    {0x00519005b5009005ull, kIdAll, "Adaptec 3950D Ultra2 SCSI adapter", aic7896_setup},
    {0x00539005ffff9005ull, kIdAll, "Adaptec aic7896/97 Ultra2 SCSI adapter (ARO)", aic7896_setup},
    {0x00c09005f6209005ull, kIdAll, "Adaptec 3960D Ultra160 SCSI adapter", aic7899_setup},
    {0x00c09005f6200e11ull, kIdAll, "Adaptec (Compaq OEM) 3960D Ultra160 SCSI adapter", aic7899_setup},
    {0x00c39005ffff9005ull, kIdAll, "Adaptec aic7899 Ultra160 SCSI adapter (ARO)", aic7899_setup},
    {0x5078900400000000ull, kIdDevVendor, "Adaptec aic7850 SCSI adapter", aic785X_setup},
    {0x5578900400000000ull, kIdDevVendor, "Adaptec aic7855 SCSI adapter", aic785X_setup},
    {0x3860900400000000ull, kIdDevVendor, "Adaptec aic7859 SCSI adapter", aic7860_setup},
    {0x6078900400000000ull, kIdDevVendor, "Adaptec aic7860 Ultra SCSI adapter", aic7860_setup},
    {0x7078900400000000ull, kIdDevVendor, "Adaptec aic7870 SCSI adapter", aic7870_setup},
    {0x8078900400000000ull, kIdDevVendor, "Adaptec aic7880 Ultra SCSI adapter", aic7880_setup},
    {0x0010900500000000ull, kIdFamily, "Adaptec aic7890/91 Ultra2 SCSI adapter", aic7890_setup},
    {0x0080900500000000ull, kIdFamily, "Adaptec aic7892 Ultra160 SCSI adapter", aic7892_setup},
    {0x7895900400000000ull, kIdDevVendor, "Adaptec aic7895 Ultra SCSI adapter", aic7895_setup},
    {0x0050900500000000ull, kIdFamily, "Adaptec aic7896/97 Ultra2 SCSI adapter", aic7896_setup},
    {0x00c0900500000000ull, kIdFamily, "Adaptec aic7899 Ultra160 SCSI adapter", aic7899_setup},
    {0x1078900400000000ull, kIdDevVendor, "Adaptec aic7810 RAID memory controller", raid_setup},
    {0x7815900400000000ull, kIdDevVendor, "Adaptec aic7815 RAID memory controller", raid_setup},
};
#if UINTPTR_MAX == 0xffffffffu
// Two 64-bit words and two 32-bit pointers make 8 + 8 + 4 + 4 = 24 bytes, so padding or a new
// field breaks the build on 32-bit machines.
static_assert(sizeof(struct ahc_pci_identity) == 24, "rows of 24 bytes");
#endif

struct cfattach ahc_pci_ca = {
    "ahc_pci", {nullptr, nullptr}, sizeof(struct ahc_adapter_state), DEVF_PRIV_ALLOC, ahc_pci_probe, ahc_pci_attach,
    nullptr, nullptr, nullptr, nullptr,
};

namespace {

int ahc_pci_intr_handler(void* arg) { return ahc_intr(static_cast<struct ahc_adapter_state*>(arg)); }

pcireg_t devconfig_read(struct ahc_adapter_state* ahc) {
    return pci_conf_read(ahc->bd.pc, ahc->bd.tag, AHC_PCI_DEVCONFIG);
}

// External SCB memory is fitted and wired to this function.
bool ext_scbram_present(struct ahc_adapter_state* ahc) {
    // Where the RAM-present bit lives depends on the chip: DSCOMMAND0 on Ultra2 parts, DEVCONFIG
    // on other chips from the aic7870 up. The comparison relies on the numeric order of the chip
    // IDs. The two 7895 variants are excluded by name and count as having no external memory.
    const unsigned chip = ahc->chip & AHC_CHIPID_MASK;
    const pcireg_t devconfig = devconfig_read(ahc);
    bool ramps;
    if ((ahc->features & AHC_ULTRA2) != 0)
        ramps = (ahc_inb(ahc, DSCOMMAND0) & RAMPS) != 0;
    else if (chip >= AHC_AIC7870 && chip != AHC_AIC7895 && chip != AHC_AIC7895C)
        ramps = (devconfig & AHC_RAMPSM) != 0;
    else
        ramps = false;
    // The memory counts as present only when the port mode bit is set too.
    return ramps && (devconfig & AHC_MPORTMODE) != 0;
}

void clear_parity_and_brkadr(struct ahc_adapter_state* ahc) {
    // Both latches are cleared, so that an error raised by one trial is not blamed on the next.
    ahc_outb(ahc, CLRINT, CLRPARERR);
    ahc_outb(ahc, CLRINT, CLRBRKADRINT);
}

// A probe of SCB memory raised no parity error.
bool no_parity_error(struct ahc_adapter_state* ahc) {
    // A trial fails only if BRKADRINT is pending and the error register names a memory parity
    // error. A BRKADRINT with some other cause does not count.
    return (ahc_inb(ahc, INTSTAT) & BRKADRINT) == 0 || (ahc_inb(ahc, AHC_ERROR) & MPARERR) == 0;
}

// Finds the fastest external SCB memory set-up that still reads back what
// is written: parity checking, fast timing, 64-byte SCBs, each kept only
// when the slot probe agrees.
void probe_ext_scbram(struct ahc_adapter_state* ahc) {
    if (!ext_scbram_present(ahc)) return;
    // The search starts from the most cautious settings: no parity, slow timing, 32-byte SCBs. A
    // setting is raised only after its own trial passes, and later trials build on what was
    // already accepted.
    int enable = 1, pcheck = 0, fast = 0, large = 0;

    ahc_scbram_config(ahc, enable, pcheck, fast, large);
    // This count from the slow set-up is the yardstick for the fast and large trials.
    int num_scbs = ahc_probe_scbs(ahc);
    if (num_scbs == 0) {
        // No slot answered, so the closing ahc_scbram_config call switches the chip back to its
        // internal SCB memory.
        enable = 0;
    } else {
        // Writing zero clears PERRORDIS. With parity reporting still disabled, the trials below
        // could not see a parity failure and would accept bad settings.
        ahc_outb(ahc, SEQCTL, 0);
        clear_parity_and_brkadr(ahc);

        // The slot count of this trial is thrown away, because only the absence of a parity error
        // decides whether checking stays on.
        ahc_scbram_config(ahc, enable, 1, fast, large);
        (void)ahc_probe_scbs(ahc);
        if (no_parity_error(ahc)) pcheck = 1;
        clear_parity_and_brkadr(ahc);

        ahc_scbram_config(ahc, enable, pcheck, 1, large);
        int test_num = ahc_probe_scbs(ahc);
        // Fast timing must find exactly as many slots as slow timing. If slow finds 32 and fast
        // finds 16, the memory cannot keep up and slow timing is kept.
        if (test_num == num_scbs && no_parity_error(ahc)) fast = 1;
        clear_parity_and_brkadr(ahc);

        if ((ahc->features & AHC_LARGE_SCBS) != 0) {
            ahc_scbram_config(ahc, enable, pcheck, fast, 1);
            test_num = ahc_probe_scbs(ahc);
            // Large SCBs are accepted only if no slots are lost. With 32 found before, a result of
            // 32 or more switches to 64-byte SCBs, and 16 keeps the small ones.
            if (test_num >= num_scbs) {
                large = 1;
                num_scbs = test_num;
                // Setting AHC_SCB_BTT takes at least 64 large slots; a board with small SCBs does
                // not get it however many slots it has.
                if (num_scbs >= 64) ahc->flags |= AHC_SCB_BTT;
            }
        }
    }

    // Parity reporting goes back to its default and leftovers from the last trial are cleared
    // before normal operation.
    ahc_outb(ahc, SEQCTL, kSeqctlDefault);
    clear_parity_and_brkadr(ahc);
    if (enable)
        aprint_normal("%s: External SRAM, %s access%s, %dbytes/SCB\n", ahc->name, fast ? "fast" : "slow",
                      pcheck ? ", parity checking enabled" : "", large ? 64 : 32);
    // The last trial may have been a rejected one and still be in the registers, so the accepted
    // set is programmed again. This also brings AHC_LSCBS_ENABLED back in line with it.
    ahc_scbram_config(ahc, enable, pcheck, fast, large);
}

bool property_true(device_t dev, const char* key) {
    bool v = false;
    // A missing property counts as false, the same as one set to false.
    return prop_dictionary_get_bool(device_properties(dev), key, &v) && v;
}

}  // namespace

extern "C" {

// Probe and attach both call this, so they agree on which devices are taken. A null result covers
// unknown IDs, rows without a setup function and unused second functions.
const struct ahc_pci_identity* ahc_find_pci_device(pcireg_t id, pcireg_t subid, unsigned func) {
    // Product 0x0080, vendor 0x9005 and subsystem 0xe2a0/0x9005 give 0x00809005e2a09005, which
    // hits the 29160 row. Each field is widened to 64 bits before a shift that would not fit in
    // 32.
    const uint64_t full_id = static_cast<uint64_t>(PCI_PRODUCT(id)) << 48 | static_cast<uint64_t>(PCI_VENDOR(id)) << 32 |
                             static_cast<uint64_t>(PCI_PRODUCT(subid)) << 16 | PCI_VENDOR(subid);
    // A second function of a 0x9005 card is used only when the board
    // enables it.
    if (func > 0 && PCI_VENDOR(id) == kVendorAdaptec2 && PCI_VENDOR(subid) == kVendorAdaptec2 &&
        PCI_PRODUCT(subid) != PCI_PRODUCT(id) && (PCI_PRODUCT(subid) & kSubidTypeMask) <= 1 &&
        (PCI_PRODUCT(id) & kDevidTypeMask) == 0 && (PCI_PRODUCT(subid) & kSubidMultiFunc) == 0)
        return nullptr;
    // Bits of a row outside its mask must be zero or it can never match. The refusing row shows
    // the masks at work: product 0x0085 of vendor 0x9005 ends in 5 and stops there, although the
    // aic7892 family row further down would accept it.
    for (const struct ahc_pci_identity& row : ahc_pci_ident_table)
        if ((full_id & row.id_mask) == row.full_id) return row.setup != nullptr ? &row : nullptr;
    return nullptr;
}

// The chip is not touched here beyond reading configuration space, and nothing is saved for
// attach, which does the lookup again.
int ahc_pci_probe(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    const pcireg_t subid = pci_conf_read(pa->pai_pc, pa->pai_tag, kCfgSubsys);
    return ahc_find_pci_device(pa->pai_id, subid, static_cast<unsigned>(pa->pai_function)) != nullptr ? 1 : 0;
}

// Programs one combination of SCB memory settings. It can be called repeatedly, since all bits
// involved are set or cleared explicitly and nothing remains from an earlier call.
void ahc_scbram_config(struct ahc_adapter_state* ahc, int enable, int pcheck, int fast, int large) {
    // The PCI function number goes into SCBBADDR on multi-function chips, before any SCB access
    // under the new settings.
    if ((ahc->features & AHC_MULTI_FUNC) != 0) ahc_outb(ahc, SCBBADDR, static_cast<uint8_t>(ahc->bd.func));
    // The flag follows the hardware setting, even during trials, so the slot probe and later users
    // see the SCB size now in force.
    if (large)
        ahc->flags |= AHC_LSCBS_ENABLED;
    else
        ahc->flags &= ~AHC_LSCBS_ENABLED;

    pcireg_t devconfig = devconfig_read(ahc);
    // The select and size bits are inverted with respect to the arguments: INTSCBRAMSEL means
    // internal memory and USCBSIZE32 means small SCBs. In this branch fast changes no register.
    if ((ahc->features & AHC_ULTRA2) != 0) {
        uint8_t dscommand0 = ahc_inb(ahc, DSCOMMAND0);
        if (enable)
            dscommand0 &= ~INTSCBRAMSEL;
        else
            dscommand0 |= INTSCBRAMSEL;
        if (large)
            dscommand0 &= ~USCBSIZE32;
        else
            dscommand0 |= USCBSIZE32;
        ahc_outb(ahc, DSCOMMAND0, dscommand0);
    } else {
        if (fast)
            devconfig &= ~AHC_EXTSCBTIME;
        else
            devconfig |= AHC_EXTSCBTIME;
        // Here too a set bit is the conservative choice: internal memory, 32-byte SCBs and slow
        // timing.
        if (enable)
            devconfig &= ~AHC_SCBRAMSEL;
        else
            devconfig |= AHC_SCBRAMSEL;
        if (large)
            devconfig &= ~AHC_SCBSIZE32;
        else
            devconfig |= AHC_SCBSIZE32;
    }
    // Parity checking sits in DEVCONFIG for both kinds of chip, which is why the write below is
    // shared.
    if (pcheck)
        devconfig |= AHC_EXTSCBPEN;
    else
        devconfig &= ~AHC_EXTSCBPEN;
    pci_conf_write(ahc->bd.pc, ahc->bd.tag, AHC_PCI_DEVCONFIG, devconfig);
}

int ahc_pci_intr(struct ahc_adapter_state* ahc) {
    // Returning 0 says the hard error was not a PCI one. Nothing has been changed and the chip has
    // not been unpaused, so the caller still has to deal with it.
    if ((ahc_inb(ahc, AHC_ERROR) & PCIERRSTAT) == 0) return 0;

    const pcireg_t status = pci_conf_read(ahc->bd.pc, ahc->bd.tag, PCI_COMMAND_STATUS_REG);
    kern::printf("%s: PCI error Interrupt at seqaddr = 0x%x\n", ahc->name,
           ahc_inb(ahc, SEQADDR0) | ahc_inb(ahc, SEQADDR1) << 8);
    static const struct {
        unsigned bit;
        const char* text;
    } kErrors[] = {
        {kStatusDetectedParity, "Data Parity Error Detected during address or write data phase"},
        {kStatusSignalledSystemError, "Signal System Error Detected"},
        {kStatusMasterAbort, "Received a Master Abort"},
        {kStatusTargetAbortReceived, "Received a Target Abort"},
        {kStatusTargetAbortSignalled, "Signaled a Target Abort"},
        {kStatusMasterParity, "Data Parity Error has been reported via PERR#"},
    };
    // The status register is the upper half of the 32-bit word, so its error bits end up in the
    // top byte. A word of 0x22900007 gives 0x22, and its 0x20 bit is reported as a master abort.
    const unsigned high = status >> 24;
    bool any = false;
    for (const auto& e : kErrors)
        if (high & e.bit) {
            kern::printf("%s: %s\n", ahc->name, e.text);
            any = true;
        }
    // The status bits clear when written back as ones.
    pci_conf_write(ahc->bd.pc, ahc->bd.tag, PCI_COMMAND_STATUS_REG, status);
    if (!any)
        kern::printf("%s: Latched PCIERR interrupt with no status bits set\n", ahc->name);
    else
        ahc_outb(ahc, CLRINT, CLRPARERR);
    // The sequencer is set running again here, so after a return of 1 the caller must not assume
    // that the chip is still paused.
    ahc_unpause(ahc);
    return 1;
}

// The order is strict: identity and quirks first, then register mapping, core state, what the BIOS
// left, reset, interrupt, bus settings, EEPROM and external memory, and finally the core's own
// init and attach. Later steps read the features, bugs and flags set by earlier ones.
void ahc_pci_attach(device_t, device_t self, void* aux) {
    auto* ahc = static_cast<struct ahc_adapter_state*>(device_private(self));
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;
    const pcitag_t tag = pa->pai_tag;

    ahc->sc_dev = self;
    // The name is set early because messages from here on print ahc->name.
    ahc_set_name(ahc, device_xname(self));
    ahc->parent_dmat = pa->pai_dmat;

    pcireg_t command = pci_conf_read(pc, tag, PCI_COMMAND_STATUS_REG);
    const pcireg_t subid = pci_conf_read(pc, tag, kCfgSubsys);
    const struct ahc_pci_identity* entry =
        ahc_find_pci_device(pa->pai_id, subid, static_cast<unsigned>(pa->pai_function));
    if (entry == nullptr) return;
    aprint_normal(": %s\n", entry->name);

    // devconfig_read, ahc_scbram_config and ahc_pci_intr do not get the attach arguments and reach
    // configuration space through these saved values.
    ahc->bd.pc = pc;
    ahc->bd.tag = tag;
    ahc->bd.dev = pa->pai_device;
    ahc->bd.func = pa->pai_function;
    ahc->bd.class_reg = pa->pai_class;
    // This fills in chip, channel, features, bugs and flags, which nearly all the code below
    // tests.
    if (entry->setup(pa, ahc) != 0) return;

    // Memory space when the chip decodes it, I/O space otherwise.
    bus_space_tag_t memt = nullptr, iot = nullptr;
    bus_space_handle_t memh = 0, ioh = 0;
    // The mapping must be asked for with the type the base address register reports, and only
    // 32-bit and 64-bit memory types are accepted.
    const pcireg_t memtype = pci_mapreg_type(pc, tag, AHC_PCI_MEMADDR);
    bool mem_ok = false;
    if (memtype == (PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT) ||
        memtype == (PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_64BIT))
        mem_ok = pci_mapreg_map(pa, AHC_PCI_MEMADDR, memtype, 0, &memt, &memh, nullptr, nullptr) == 0;
    // The I/O range is mapped even when memory worked, but is used only as the fallback.
    const bool io_ok = pci_mapreg_map(pa, AHC_PCI_IOADDR, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, nullptr) == 0;
    if (mem_ok) {
        ahc->tag = memt;
        ahc->bsh = memh;
    } else if (io_ok) {
        ahc->tag = iot;
        ahc->bsh = ioh;
    } else {
        aprint_error(": unable to map registers\n");
        return;
    }
    // The window depends on the tag and handle just chosen, and must exist before the first
    // register access.
    ahc->regwin = static_cast<volatile uint8_t*>(bus_space_vaddr(ahc->tag, ahc->bsh));
    ahc->chip |= AHC_PCI;
    // Interrupts are turned off at the chip until a handler is installed and the core is ready.
    ahc_intr_enable(ahc, 0);

    pcireg_t devconfig = pci_conf_read(pc, tag, AHC_PCI_DEVCONFIG);
    // DACEN lets the chip issue dual address cycles, which addresses above 4 GB need.
    if ((ahc->flags & AHC_39BIT_ADDRESSING) != 0) {
        aprint_normal("%s: Enabling 39Bit Addressing\n", ahc->name);
        devconfig |= AHC_DACEN;
    }
    // The chip must not raise SERR# for its own PCI errors: they reach the
    // driver through the hard-error register.
    devconfig |= AHC_PCIERRGENDIS;
    pci_conf_write(pc, tag, AHC_PCI_DEVCONFIG, devconfig);
    // Without bus mastering the chip cannot do DMA, so this is turned on whatever firmware chose.
    command |= PCI_COMMAND_MASTER_ENABLE;
    pci_conf_write(pc, tag, PCI_COMMAND_STATUS_REG, command);
    if ((ahc->flags & AHC_DISABLE_PCI_PERR) != 0) {
        // Clearing the parity bit in the command register stops the chip from reporting PCI parity
        // errors, for boards flagged as unable to do so properly.
        command &= ~kCommandParity;
        pci_conf_write(pc, tag, PCI_COMMAND_STATUS_REG, command);
    }

    ahc->flags |= AHC_PAGESCBS;
    if (ahc_softc_init(ahc) != 0) {
        ahc_free(ahc);
        return;
    }
    // The core reaches ahc_pci_intr through this pointer, which keeps PCI knowledge out of it.
    ahc->bus_intr = ahc_pci_intr;

    // What a BIOS left: its SCSI ID, termination power and whether it ran
    // the bus (a sequence register it set up).
    unsigned our_id, sxfrctl1, scsiseq;
    // These values are read before ahc_reset, which could disturb them. The chip is paused first
    // so that a sequencer still running from the BIOS cannot change them during the reads.
    if ((ahc_inb(ahc, HCNTRL) & kHcntrlPowerDown) == 0) {
        ahc_pause(ahc);
        // The ID register is at a different address on Ultra2 chips. The mask keeps only our own
        // ID.
        our_id = ahc_inb(ahc, (ahc->features & AHC_ULTRA2) != 0 ? SCSIID_ULTRA2 : SCSIID) & OID;
        sxfrctl1 = ahc_inb(ahc, SXFRCTL1) & STPWEN;
        scsiseq = ahc_inb(ahc, SCSISEQ);
    } else {
        // A powered-down chip holds nothing useful, so the usual host ID 7 with termination on is
        // assumed. The zero scsiseq later tells the defaults code that no BIOS ran the bus.
        our_id = 7;
        sxfrctl1 = STPWEN;
        scsiseq = 0;
    }

    if (ahc_reset(ahc) != 0) {
        ahc_free(ahc);
        return;
    }
    if ((ahc->features & AHC_DT) != 0) {
        // OPTIONMODE is reachable only while ALT_MODE is set. The bit must be cleared again before
        // CRCCONTROL1 and the other normal registers are used.
        const uint8_t sfunct = ahc_inb(ahc, SFUNCT) & ~ALT_MODE;
        ahc_outb(ahc, SFUNCT, sfunct | ALT_MODE);
        ahc_outb(ahc, OPTIONMODE, kOptionModeDefault);
        ahc_outb(ahc, SFUNCT, sfunct);
        ahc_outb(ahc, CRCCONTROL1, kCrcControl1Default);
    }

    if (pci_intr_attach(pa, self, SPL_VM, ahc_pci_intr_handler, ahc) == nullptr) {
        ahc_free(ahc);
        return;
    }

    // CACHETHEN is turned on for everyone and then taken back for chips with the bug, so the order
    // of these lines matters. Ultra2 parts also lose DPARCKEN, whatever its earlier state.
    uint8_t dscommand0 = ahc_inb(ahc, DSCOMMAND0);
    dscommand0 |= MPARCKEN | CACHETHEN;
    if ((ahc->features & AHC_ULTRA2) != 0) dscommand0 &= ~DPARCKEN;
    if ((ahc->bugs & AHC_CACHETHEN_BUG) != 0) dscommand0 &= ~CACHETHEN;
    ahc_outb(ahc, DSCOMMAND0, dscommand0);

    const pcireg_t bhlc = pci_conf_read(pc, tag, PCI_BHLC_REG);
    // The register counts 32-bit words, so a value of 8 is a 32-byte cache line.
    ahc->pci_cachesize = static_cast<int>(bhlc & 0x3f) * 4;
    // A cache line size of one word, 4 bytes, triggers the retry bug. The low byte is cleared in
    // the device and the recorded size is set to 0 to match.
    if ((ahc->bugs & AHC_PCI_2_1_RETRY_BUG) != 0 && ahc->pci_cachesize == 4) {
        // Only the cache-line size goes; the latency timer stays.
        pci_conf_write(pc, tag, PCI_BHLC_REG, bhlc & ~0xffu);
        ahc->pci_cachesize = 0;
    }

    // Ultra timing needs the external resistor the board may lack.
    if (!property_true(self, "aic7xxx-override-ultra") && (ahc->features & AHC_ULTRA) != 0 &&
        (devconfig & AHC_REXTVALID) == 0)
        ahc->features &= ~AHC_ULTRA;

    // The allocation may not sleep, so it can fail and has to be checked. The zero fill keeps
    // stale memory from looking like EEPROM contents.
    ahc->seep_config = static_cast<uint16_t*>(kern_malloc(kEepromImageBytes, M_NONBLOCK | M_ZEROFILL));
    if (ahc->seep_config == nullptr) {
        ahc_free(ahc);
        return;
    }
    // Passing sxfrctl1 by address lets the EEPROM settings replace the termination found earlier.
    // The result is used when AHC_TERM_ENB_A is decided.
    ahc_check_extport(ahc, &sxfrctl1);

    // The activity LED is released from diagnostic control by clearing both its enable and its on
    // bit.
    ahc_outb(ahc, SBLKCTL, ahc_inb(ahc, SBLKCTL) & ~(DIAGLEDEN | DIAGLEDON));
    if ((ahc->features & AHC_ULTRA2) != 0)
        ahc_outb(ahc, DFF_THRSH, DFF_THRSH_VALUE);
    else
        ahc_outb(ahc, DFF_THRSH_OLD, DFF_THRSH_OLD_VALUE);

    // This block runs only when no usable EEPROM settings were found. Otherwise our_id and the
    // termination value are left as the EEPROM code set them.
    if ((ahc->flags & AHC_USEDEFAULTS) != 0) {
        // A nonzero scsiseq shows that a BIOS had been driving the bus, so its ID and termination
        // are taken over unless the board is flagged as never initialised by one.
        if ((ahc->flags & AHC_NO_BIOS_INIT) == 0 && scsiseq != 0) {
            aprint_normal("%s: Using left over BIOS settings\n", ahc->name);
            // The settings now count as real ones, so the core does not replace them with its own
            // defaults.
            ahc->flags &= ~AHC_USEDEFAULTS;
            if (property_true(self, "aic7xxx-use-target-defaults")) ahc->flags |= AHC_USETARGETDEFAULTS;
            ahc->flags |= AHC_BIOS_ENABLED;
            ahc_outb(ahc, SCSICONF, static_cast<uint8_t>(our_id | RESET_SCSI | ENSPCHK));
        } else {
            // With nothing to inherit, any ID or termination read earlier is dropped in favour of
            // ID 7 and termination on.
            our_id = 7;
            sxfrctl1 = STPWEN;
            ahc_outb(ahc, SCSICONF, static_cast<uint8_t>(our_id | RESET_SCSI | ENSPCHK));
        }
        ahc->our_id = static_cast<uint8_t>(our_id);
    }

    // This has to come before ahc_init so that the core sizes its SCBs for the memory finally
    // chosen.
    probe_ext_scbram(ahc);

    // By now sxfrctl1 holds the final choice from the EEPROM, the BIOS or the defaults, so this
    // test must not move above those steps.
    if ((sxfrctl1 & STPWEN) != 0) ahc->flags |= AHC_TERM_ENB_A;
    if (ahc_init(ahc) != 0) {
        ahc_free(ahc);
        return;
    }
    // Reached only when all earlier steps succeeded, this hands the adapter to the core.
    ahc_attach(ahc);
}

}  // extern "C"
