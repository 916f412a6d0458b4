// The task-file controller core: the controller record that PCI IDE and
// other drivers of classic ATA channels fill (register handles, drives per
// channel, DMA and PIO hooks), and the register-level primitives the ATA
// disk and ATAPI command code use.
//
// Concurrency: every register sequence runs at the block-I/O level
// (splbio) or in the interrupt handler; the records below are guarded by
// that level.  Routines that may sleep say so.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/device.h"
#include "dev/ata/atavar.h"
#include "dev/ic/wdcreg.h"

// One channel's registers, filled by the controller driver.
struct wdc_channel_regs {
    bus_space_tag_t cmd_iot;          // command block
    bus_space_handle_t cmd_baseioh;
    bus_size_t cmd_ios;
    // data, error, sector count, sector, cylinder low, cylinder high,
    // drive/head, command, status, features (wdcreg.h wd_*).
    bus_space_handle_t cmd_iohs[WDC_NREGS];
    bus_space_tag_t ctl_iot;          // control block (device control)
    bus_space_handle_t ctl_ioh;
    bus_size_t ctl_ios;
    bus_space_tag_t data32iot;        // 32-bit data port
    bus_space_handle_t data32ioh;
    bus_space_tag_t sata_iot;         // SATA PHY registers
    bus_space_handle_t sata_baseioh;
    bus_space_handle_t sata_control;
    bus_space_handle_t sata_status;
    bus_space_handle_t sata_error;
};

// wdc_controller::cap.
#define WDC_CAP_NO_EXTRA_RESETS 0x100  // skip the presence test before the reset
#define WDC_CAP_PREATA 0x200           // look for pre-ATA drives
#define WDC_CAP_WIDEREGS 0x400         // 16-bit writes of the 48-bit register pairs
#define WDC_CAP_NO_AUXCTL 0x800        // no control-block register

// dma_init flags.
#define WDC_DMA_READ 0x01   // device to memory
#define WDC_DMA_LBA48 0x04  // 48-bit command

// dma_finish "how" and its result bits.
#define DMAEND_END 0
#define DMAEND_ABORT 1
#define DMAEND_ABORT_QUIET 2
#define DMAST_NOIRQ 0x1  // the engine has not finished
#define DMAST_ERR 0x2
#define DMAST_UNDER 0x4

// The controller's private data; starts with the generic part, so a
// channel's atac pointer is also a pointer to this record.
struct wdc_controller {
    struct ata_controller ata;
    struct wdc_channel_regs* regs;  // nchannels records (wdc_allocate_regs)
    int maxdrives;                  // drives per channel (2 for parallel ATA)
    int cap;                        // WDC_CAP_*

    // Bus-master DMA, supplied by the controller driver; dma_arg is its cookie.
    void* dma_arg;
    // 0, EINVAL (this transfer cannot use DMA) or another error.
    int (*dma_init)(void* arg, int channel, int drive, void* databuf, size_t datalen, int flags);
    void (*dma_start)(void* arg, int channel, int drive);
    // DMAST_* bits; 0 is success.
    int (*dma_finish)(void* arg, int channel, int drive, int how);
    int dma_status;  // last dma_finish result

    void (*select)(struct ata_channel* chp, int drive);  // optional, before each selection
    void (*irqack)(struct ata_channel* chp);              // optional
    void (*reset)(struct ata_channel* chp, int poll);     // default wdc_do_reset
    void (*datain_pio)(struct ata_channel* chp, int flags, void* buf, size_t len);
    void (*dataout_pio)(struct ata_channel* chp, int flags, void* buf, size_t len);
};

inline struct wdc_controller* CHAN_TO_WDC(struct ata_channel* chp) {
    return reinterpret_cast<struct wdc_controller*>(chp->atac);
}
inline struct wdc_channel_regs* CHAN_TO_WDC_REGS(struct ata_channel* chp) {
    return &CHAN_TO_WDC(chp)->regs[chp->channel];
}

// Wait results.
#define WAIT_OK 0
#define WAIT_TIMEOUT -1
#define WAIT_THREAD 1  // the wait was handed to the channel thread

extern const struct ata_bustype wdc_ata_bustype;

// Controller attachment.  wdcprobe returns a drive mask (bit 0 drive 0,
// bit 1 drive 1) and needs no interrupt; wdcattach fills the hooks left
// unset and attaches the channel's atabus.
int wdcprobe(struct ata_channel* chp);
void wdcattach(struct ata_channel* chp);
int wdcdetach(device_t self, int flags);
void wdc_childdetached(device_t self, device_t child);
void wdc_allocate_regs(struct wdc_controller* wdc);  // may sleep
void wdc_init_shadow_regs(struct ata_channel* chp);
void wdc_drvprobe(struct ata_channel* chp);          // channel thread
void wdc_sataprobe(struct ata_channel* chp);         // channel thread

// Resets.  wdcreset returns 1 when a drive did not come back, else 0.
int wdcreset(struct ata_channel* chp, int poll);
void wdc_do_reset(struct ata_channel* chp, int poll);
void wdc_reset_channel(struct ata_channel* chp, int flags);
void wdc_reset_drive(struct ata_drive* drvp, int flags);

// Waits: for (status & (mask | BSY)) == bits, up to ms milliseconds; the
// status and error are left in chp->status and chp->error.  Without
// CMDF_WAIT and outside the channel thread a wait that needs sleeping is
// handed to the thread (WAIT_THREAD).
int wdcwait(struct ata_channel* chp, int mask, int bits, int ms, int flags);
int wdc_dmawait(struct ata_channel* chp, struct ata_xfer* xfer, int ms);

// Commands.
int wdc_exec_command(struct ata_drive* drvp, struct ata_command* cmd);
void wdccommand(struct ata_channel* chp, uint8_t drive, uint8_t command, uint16_t cylin, uint8_t head,
                uint8_t sector, uint8_t count, uint8_t features);
void wdccommandext(struct ata_channel* chp, uint8_t drive, uint8_t command, uint64_t blkno, uint16_t count,
                   uint16_t features, uint8_t device);
void wdccommandshort(struct ata_channel* chp, int drive, int command);

// Interrupt entry (1 handled, 0 not ours), the lost-interrupt callout and
// the restart at the block-I/O level.
int wdcintr(void* arg);
void wdctimeout(void* arg);
void wdcrestart(void* arg);

void wdcbit_bucket(struct ata_channel* chp, int size);
void wdc_datain_pio(struct ata_channel* chp, int flags, void* buf, size_t len);
void wdc_dataout_pio(struct ata_channel* chp, int flags, void* buf, size_t len);

int wdc_ata_addref(struct ata_drive* drvp);
void wdc_ata_delref(struct ata_drive* drvp);

// "ctrl:chan:drive: msg\n" for the active transfer, else "ctrl:chan: msg\n".
void __wdcerror(struct ata_channel* chp, const char* msg);

// ATA disk commands over the task file (dev/ata/ata_wdc.cpp): the
// ata_bio bus method.  Called at splbio.
int wdc_ata_bio(struct ata_drive* drvp, struct ata_bio* ata_bio);

// The ATAPI bus attachment over the task file.
void wdc_atapibus_attach(struct atabus_softc* ata_sc);
