// The layer every PCI IDE driver shares: the controller record that
// extends the task-file controller's, the per-channel record, the product
// table rows, channel mapping in compatibility or native mode, the
// bus-master DMA engine and its descriptor tables, the interrupt handlers
// and detach.
//
// Exclusion: uniprocessor; the ATA stack, this layer and the disk queues
// exclude each other by raising the level to splbio().  Nothing here takes
// a lock.  Attach and detach run in the autoconfiguration thread; the DMA
// hooks and the acknowledge hook are called by the task-file core with the
// channel's interrupt blocked.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/ata/atavar.h"
#include "dev/ic/wdcvar.h"
#include "dev/pci/pciidereg.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "sys/bus.h"
#include "sys/device.h"

#include <machine/intr.h>

struct cy82c693_handle;

// Debugging output, selected by bits of atadebug_pciide_mask.
#define PCIIDE_DEBUG_DMA 0x01    // each descriptor as it is built
#define PCIIDE_DEBUG_XFERS 0x02  // DMA start and finish
#define PCIIDE_DEBUG_PROBE 0x10  // configuration space, table addresses, timings
extern int atadebug_pciide_mask;

#define PCIIDE_MAX_CHANNELS 4
#define PCIIDE_MAX_DRIVES 2

// Attachment configuration flags (cf_flags of the configuration row).
#define PCIIDE_OPTIONS_DMA 0x01    // the generic driver may use DMA
#define PCIIDE_OPTIONS_NODMA 0x02  // no controller uses DMA

// Per-drive DMA resources of a channel.  A drive has them exactly when
// dma_table is set; every piece is then valid.
struct pciide_dma_maps {
    bus_dma_segment_t dmamap_table_seg;  // memory of the descriptor table
    int dmamap_table_nseg;
    bus_dmamap_t dmamap_table;      // the table, loaded once
    struct idedma_table* dma_table;  // its kernel address; NULL = none
    bus_dmamap_t dmamap_xfer;       // the data of a transfer
    int dma_flags;                  // WDC_DMA_READ of the transfer in progress
};

struct pciide_channel {
    // First, so that a pointer to either record is a pointer to both.
    struct ata_channel ata_channel;
    const char* name;  // "primary", "secondary" or the chip's own
    int compat;        // 1: legacy ports and interrupt; 0: native-PCI
    void* ih;          // the compatibility handle or the shared native one
    // The native control block (PCIIDE_CTL_SIZE bytes); size 0 when unmapped.
    bus_space_handle_t ctl_baseioh;
    bus_size_t ctl_ios;
    struct pciide_dma_maps dma_maps[PCIIDE_MAX_DRIVES];
    // One handle per byte offset of the channel's bus-master block.
    bus_space_handle_t dma_iohs[IDEDMA_NREGS];
    uint8_t idedma_cmd;  // bits always set in the DMA command register
};

struct pciide_softc;

// One row of a chip driver's product table; tables end with a row whose
// chip_map is NULL.
struct pciide_product_desc {
    uint32_t ide_product;  // PCI product (upper 16 bits of the identifier)
    int ide_flags;         // IDE_16BIT_IOSPACE
    const char* ide_name;  // NULL: the chip mapping prints its own description
    void (*chip_map)(struct pciide_softc* sc, const struct pci_attach_info* pa);
};
// The bus-master block is only usable below I/O address 0x10000.
#define IDE_16BIT_IOSPACE 0x0002

struct pciide_softc {
    struct wdc_controller sc_wdcdev;  // first: the task-file controller
    pci_chipset_tag_t sc_pc;
    pcitag_t sc_tag;
    void* sc_pci_ih;  // the native interrupt; NULL until established
    int sc_dma_ok;    // 0 or 1
    // The whole bus-master block; sc_dma_ios 0 when unmapped.
    bus_space_tag_t sc_dma_iot;
    bus_space_handle_t sc_dma_ioh;
    bus_size_t sc_dma_ios;
    bus_dma_tag_t sc_dmat;
    bus_size_t sc_dma_maxsegsz;   // default IDEDMA_BYTE_COUNT_MAX
    bus_size_t sc_dma_boundary;   // default IDEDMA_BYTE_COUNT_ALIGN

    // Chip-private words.
    bus_size_t sc_apo_regbase;  // VIA/AMD/NVIDIA timing registers
    const struct cy82c693_handle* sc_cy_handle;  // Cypress south bridge, or NULL
    int sc_cy_compatchan;                        // Cypress: 0 function 1, 1 function 2
    uint8_t sis_type;
    // A second register window (SATA chips); sc_ba5_en tells whether the
    // Silicon Image window is mapped.
    bus_space_tag_t sc_ba5_st;
    bus_space_handle_t sc_ba5_sh;
    bus_size_t sc_ba5_ss;
    int sc_ba5_en;

    pcireg_t sc_pci_id;
    const struct pciide_product_desc* sc_pp;
    // The channel array handed to the generic layer.
    struct ata_channel* wdc_chanarray[PCIIDE_MAX_CHANNELS];
    struct pciide_channel pciide_channels[PCIIDE_MAX_CHANNELS];
    pcireg_t sc_pm_reg[4];  // saved at suspend (VIA family)
};

// From a generic channel to this layer's records.
inline struct pciide_channel* CHAN_TO_PCHAN(struct ata_channel* chp) {
    return reinterpret_cast<struct pciide_channel*>(chp);
}
inline struct pciide_softc* CHAN_TO_PCIIDE(struct ata_channel* chp) {
    return reinterpret_cast<struct pciide_softc*>(chp->atac);
}
static_assert(offsetof(struct pciide_channel, ata_channel) == 0);
static_assert(offsetof(struct pciide_softc, sc_wdcdev) == 0);

// Byte access to configuration registers, as the chips' byte-wide timing
// and control registers need; the rest of the word is written back as read.
inline uint8_t pciide_pci_read(pci_chipset_tag_t pc, pcitag_t tag, int reg) {
    return (pci_conf_read(pc, tag, reg & ~0x3) >> ((reg & 0x3) * 8)) & 0xff;
}
inline void pciide_pci_write(pci_chipset_tag_t pc, pcitag_t tag, int reg, uint8_t val) {
    const int shift = (reg & 0x3) * 8;
    pcireg_t word = pci_conf_read(pc, tag, reg & ~0x3);
    word &= ~(0xffu << shift);
    word |= (pcireg_t)val << shift;
    pci_conf_write(pc, tag, reg & ~0x3, word);
}

// Drive flags change with disk interrupts blocked.
inline void pciide_clear_drive_flags(struct ata_drive* drvp, uint16_t bits) {
    const int s = splvm();
    drvp->drive_flags &= ~bits;
    splx(s);
}

inline const char* PCIIDE_CHANNEL_NAME(int chan) { return chan == 0 ? "primary" : "secondary"; }

// "%s:%d: unable to %s table DMA map for drive %d, error=%d\n"
extern const char dmaerrfmt[];
extern const struct pciide_product_desc default_product_desc;

// ---- The generic attachment.
int pciide_match(device_t parent, struct cfdata* match, void* aux);
void pciide_attach(device_t parent, device_t self, void* aux);
extern struct cfattach pciide_ca;

// ---- Attach and detach (every attachment of the family).
const struct pciide_product_desc* pciide_lookup_product(pcireg_t id, const struct pciide_product_desc* pp);
void pciide_common_attach(struct pciide_softc* sc, const struct pci_attach_info* pa,
                          const struct pciide_product_desc* pp);
int pciide_detach(device_t self, int flags);
int pciide_common_detach(struct pciide_softc* sc, int flags);

// ---- Channel mapping.
int pciide_chipen(struct pciide_softc* sc, const struct pci_attach_info* pa);
void pciide_mapreg_dma(struct pciide_softc* sc, const struct pci_attach_info* pa);
int pciide_chansetup(struct pciide_softc* sc, int channel, pcireg_t interface);
void pciide_mapchan(const struct pci_attach_info* pa, struct pciide_channel* cp, pcireg_t interface,
                    int (*pci_intr)(void*));
void pciide_mapregs_compat(const struct pci_attach_info* pa, struct pciide_channel* cp, int compatchan);
void pciide_mapregs_native(const struct pci_attach_info* pa, struct pciide_channel* cp, int (*pci_intr)(void*));
void pciide_map_compat_intr(const struct pci_attach_info* pa, struct pciide_channel* cp, int compatchan);
void pciide_unmap_compat_intr(pci_chipset_tag_t pc, struct pciide_channel* cp, int compatchan);
// pciide_mapreg_dma, saying so in the verbose attach line.
void pciide_mapreg_dma_verbose(struct pciide_softc* sc, const struct pci_attach_info* pa);
// A channel the chip has switched off: said, and marked disabled.
void pciide_channel_ignored(struct pciide_softc* sc, struct pciide_channel* cp);

// ---- Interrupts.
int pciide_pci_intr(void* arg);     // arg: the controller
int pciide_compat_intr(void* arg);  // arg: the channel record
void pciide_irqack(struct ata_channel* chp);

// ---- Bus-master DMA.
void pciide_channel_dma_setup(struct pciide_channel* cp);
[[nodiscard]] int pciide_dma_table_setup(struct pciide_softc* sc, int channel, int drive);
void pciide_dma_table_teardown(struct pciide_softc* sc, int channel, int drive);
[[nodiscard]] int pciide_dma_dmamap_setup(struct pciide_softc* sc, int channel, int drive, void* databuf,
                                          size_t datalen, int flags);
// The wdc_controller DMA hooks; v is the controller.
[[nodiscard]] int pciide_dma_init(void* v, int channel, int drive, void* databuf, size_t datalen, int flags);
void pciide_dma_start(void* v, int channel, int drive);
int pciide_dma_finish(void* v, int channel, int drive, int force);

// ---- Generic chip mapping and the SATA mode hook.
void default_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void sata_setup_channel(struct ata_channel* chp);

// ---- Chip attachments built here.
// Cypress 82C693 (vendor 0x1080): one channel per PCI function 1 and 2.
int cypide_match(device_t parent, struct cfdata* match, void* aux);
void cypide_attach(device_t parent, device_t self, void* aux);
void cy693_setup_channel(struct ata_channel* chp);
extern struct cfattach cypide_ca;

// Acer Labs M5229 (vendor 0x10B9).
int aceride_match(device_t parent, struct cfdata* match, void* aux);
void aceride_attach(device_t parent, device_t self, void* aux);
void acer_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void acer_setup_channel(struct ata_channel* chp);
int acer_pci_intr(void* arg);
int acer_dma_init(void* v, int channel, int drive, void* databuf, size_t datalen, int flags);
void acer_do_reset(struct ata_channel* chp, int poll);
int acer_pcib_match(const struct pci_attach_info* pa);
// The Ultra-DMA mode a revision can run, at most the highest the timing
// table covers.
uint8_t acer_udma_cap(int rev);
extern struct cfattach aceride_ca;

// OPTi 82C621 family (vendor 0x1045).
int optiide_match(device_t parent, struct cfdata* match, void* aux);
void optiide_attach(device_t parent, device_t self, void* aux);
void opti_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void opti_setup_channel(struct ata_channel* chp);
extern struct cfattach optiide_ca;

// VIA (vendor 0x1106), AMD (0x1022) and NVIDIA (0x10DE) IDE and SATA.
const struct pciide_product_desc* viaide_lookup(pcireg_t id);
int viaide_match(device_t parent, struct cfdata* match, void* aux);
void viaide_attach(device_t parent, device_t self, void* aux);
bool viaide_suspend(device_t dv, const struct pmf_qual* qual);
bool viaide_resume(device_t dv, const struct pmf_qual* qual);
int via_pcib_match(const struct pci_attach_info* pa);
// The Ultra-DMA mode a VIA parallel-ATA function can run, by the product
// and revision of the ISA bridge beside it, with the two parts of the
// line that names the chip.
uint8_t via_bridge_udma_cap(pcireg_t bridge_id, int rev, const char** model, const char** text);
void via_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void via_sata_chip_map_6(struct pciide_softc* sc, const struct pci_attach_info* pa);
void via_sata_chip_map_7(struct pciide_softc* sc, const struct pci_attach_info* pa);
void via_sata_chip_map_new(struct pciide_softc* sc, const struct pci_attach_info* pa);
void via_setup_channel(struct ata_channel* chp);
extern struct cfattach viaide_ca;
// CMD Technology PCI0640/064x and Silicon Image 0680 (vendor 0x1095).
int cmdide_match(device_t parent, struct cfdata* match, void* aux);
void cmdide_attach(device_t parent, device_t self, void* aux);
int cmdide_detach(device_t self, int flags);
void cmd_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void cmd0643_9_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void cmd680_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void cmd_channel_map(const struct pci_attach_info* pa, struct pciide_softc* sc, int channel);
void cmd0643_9_setup_channel(struct ata_channel* chp);
void cmd680_setup_channel(struct ata_channel* chp);
int cmd_pci_intr(void* arg);
void cmd646_9_irqack(struct ata_channel* chp);
extern struct cfattach cmdide_ca;

// HighPoint (vendor 0x1103).
int hptide_match(device_t parent, struct cfdata* match, void* aux);
void hptide_attach(device_t parent, device_t self, void* aux);
void hpt_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void hpt_setup_channel(struct ata_channel* chp);
int hpt_pci_intr(void* arg);
// The chip's description (NULL for an unknown one: then 0), channels per
// function and Ultra-DMA mode, at most the highest its timing table covers.
int hpt_identify(uint32_t product, int rev, const char** text, int* nchannels, uint8_t* udma_cap);
// The PIO mode the chip's timing table reaches, at most 4.
uint8_t hpt_pio_cap(uint32_t product, int rev);
extern struct cfattach hptide_ca;

// Acard (vendor 0x1191).
int acardide_match(device_t parent, struct cfdata* match, void* aux);
void acardide_attach(device_t parent, device_t self, void* aux);
void acard_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void acard_setup_channel(struct ata_channel* chp);
extern struct cfattach acardide_ca;

// SiS (vendor 0x1039).
struct sis_hostbr_type {
    uint16_t id;
    uint8_t rev;  // lowest revision of the row
    uint8_t udma_cap;
    const char* name;
    uint8_t type;  // SIS_TYPE_*
};
extern const struct sis_hostbr_type sis_hostbr_type[];
extern const size_t sis_hostbr_type_count;
// The row sis_hostbr_match chose last.
extern const struct sis_hostbr_type* sis_hostbr_type_match;
// The last row for the product whose lowest revision is not above rev.
const struct sis_hostbr_type* sis_hostbr_lookup(uint16_t product, uint8_t rev);
int sis_hostbr_match(const struct pci_attach_info* pa);
int sis_south_match(const struct pci_attach_info* pa);
int siside_match(device_t parent, struct cfdata* match, void* aux);
void siside_attach(device_t parent, device_t self, void* aux);
void sis_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void sis_sata_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void sis_setup_channel(struct ata_channel* chp);
void sis96x_setup_channel(struct ata_channel* chp);
extern struct cfattach siside_ca;

// Symphony Labs 82C105 (vendor 0x10AD) and Winbond W83C553F (vendor 0x1050).
int slide_match(device_t parent, struct cfdata* match, void* aux);
void slide_attach(device_t parent, device_t self, void* aux);
void sl82c105_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void sl82c105_setup_channel(struct ata_channel* chp);
int sl82c105_bugchk(const struct pci_attach_info* pa);
extern struct cfattach slide_ca;

// Promise Ultra parallel-ATA chips (vendor 0x105A).
int pdcide_match(device_t parent, struct cfdata* match, void* aux);
void pdcide_attach(device_t parent, device_t self, void* aux);
void pdc202xx_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void pdc202xx_setup_channel(struct ata_channel* chp);
void pdc20268_setup_channel(struct ata_channel* chp);
int pdc202xx_pci_intr(void* arg);
int pdc20265_pci_intr(void* arg);
void pdc20262_dma_start(void* v, int channel, int drive);
int pdc20262_dma_finish(void* v, int channel, int drive, int force);
// The old chips' timing word for drive `drive` as its record now says.
uint32_t pdc202xx_drive_timing(const struct ata_drive* drvp, int drive);
extern struct cfattach pdcide_ca;

// Promise SATA and Ultra/133 chips with one register window (vendor 0x105A).
int pdcsata_match(device_t parent, struct cfdata* match, void* aux);
void pdcsata_attach(device_t parent, device_t self, void* aux);
void pdcsata_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void pdc203xx_setup_channel(struct ata_channel* chp);
int pdcsata_pci_intr(void* arg);
void pdc203xx_irqack(struct ata_channel* chp);
int pdc203xx_dma_init(void* v, int channel, int drive, void* databuf, size_t datalen, int flags);
void pdc203xx_dma_start(void* v, int channel, int drive);
int pdc203xx_dma_finish(void* v, int channel, int drive, int force);
void pdcsata_do_reset(struct ata_channel* chp, int poll);
void pdc203xx_combo_probe(struct ata_channel* chp);
extern struct cfattach pdcsata_ca;

// Silicon Image SATALink 3112/3114 (vendor 0x1095).
int satalink_match(device_t parent, struct cfdata* match, void* aux);
void satalink_attach(device_t parent, device_t self, void* aux);
void sii3112_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void sii3114_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
void sii3112_setup_channel(struct ata_channel* chp);
void sii3112_drv_probe(struct ata_channel* chp);
void sii_fixup_cacheline(struct pciide_softc* sc, const struct pci_attach_info* pa, int nports);
// The cache-line registers' minimum in 32-byte units for a PCI cache line
// size of `cls` words; *newcls is the size the function must be given.
uint8_t sii_cacheline_units(uint8_t cls, uint8_t* newcls);
uint32_t ba5_read_4_ind(struct pciide_softc* sc, bus_size_t off);
void ba5_write_4_ind(struct pciide_softc* sc, bus_size_t off, uint32_t v);
extern struct cfattach satalink_ca;

// Intel 31244 (vendor 0x8086).
int artsata_match(device_t parent, struct cfdata* match, void* aux);
void artsata_attach(device_t parent, device_t self, void* aux);
void artisea_chip_map(struct pciide_softc* sc, const struct pci_attach_info* pa);
extern struct cfattach artsata_ca;
