// The controller-independent records of the ATA/ATAPI stack: controller,
// channel, drive, the per-channel transfer queue and its transfers, the
// ATA bus-method table with its two request records, and the queue,
// probe and mode operations every controller driver builds on.
//
// Exclusion: this is a uniprocessor kernel.  Channel state, queues and
// drive records are changed only with the interrupt priority level raised
// to the block-I/O level (splbio()); the controller interrupt handlers run
// at that level.  Interrupt-level code never sleeps: it freezes the queue
// and hands the work to the channel thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/ata/atareg.h"
#include "dev/scsipi/scsipiconf.h"
#include "sys/callout.h"
#include "sys/systm.h"

struct lwp;
struct buf;
struct disklabel;
struct pool;
struct ata_channel;
struct ata_drive;
struct ata_xfer;
struct ata_bio;
struct ata_command;
struct atabus_softc;

// ---- The SCSI/ATAPI midlayer records (adapter, channel) come from
// dev/scsipi/scsipiconf.h.

// The controller's ATAPI adapter: the midlayer adapter followed by the
// hook that probes one target of the ATAPI bus.
struct atapi_adapter {
    struct scsipi_adapter _generic;
    void (*atapi_probe_device)(void* atapibus_sc, int target);
};

// ---- Controller.
#define ACAP_DATA16 0x0001          // 16-bit data port
#define ACAP_DATA32 0x0002          // 32-bit data port
#define ACAP_DMA 0x0008
#define ACAP_UDMA 0x0010
#define ACAP_ATA_NOSTREAM 0x0040
#define ACAP_ATAPI_NOSTREAM 0x0080
#define ACAP_NOIRQ 0x1000           // no interrupt: every command is polled
#define ACAP_RAID 0x4000            // the function is of the RAID class

// The generic part at the start of every ATA controller driver's private
// data; filled by the controller driver before its channels attach.
struct ata_controller {
    device_t dev;
    uint32_t cap;  // ACAP_*
    uint8_t pio_cap;
    uint8_t dma_cap;
    uint8_t udma_cap;
    struct ata_channel** channels;
    int nchannels;
    const struct ata_bustype* bustype_ata;
    struct atapi_adapter atapi_adapter;
    void (*atapibus_attach)(struct atabus_softc* sc);
    void (*probe)(struct ata_channel* chp);
    // Optional: 0 means the hardware is busy elsewhere, start nothing.
    int (*claim_hw)(struct ata_channel* chp, int may_sleep);
    void (*free_hw)(struct ata_channel* chp);  // optional
    // Optional: programs the timings from the drive records; without it
    // modes are never set on drives.
    void (*set_modes)(struct ata_channel* chp);
};

// ---- Transfer queue.
#define QF_IDLE_WAIT 0x1  // somebody sleeps in ata_queue_idle

struct ata_queue {
    struct {
        struct ata_xfer* tqh_first;
        struct ata_xfer** tqh_last;
    } queue_xfer;  // waiting transfers
    int queue_freeze;  // while above 0 nothing new is started
    struct ata_xfer* queue_active;  // the transfer on the hardware
    int queue_flags;  // QF_*
};

// ---- Channel.
#define CHF_SHUTDOWN 0x002   // the atabus is being detached; the thread exits
#define CHF_IRQ_WAIT 0x010   // a command is outstanding, an interrupt is expected
#define CHF_DMA_WAIT 0x020   // a DMA transfer is outstanding
#define CHF_DISABLED 0x080   // set by the controller driver: not attached
#define CHF_TH_RUN 0x100     // code runs in the channel thread (may sleep)
#define CHF_TH_RESET 0x200   // the thread must reset the channel
#define CHF_TH_RESCAN 0x400  // the thread must re-probe the channel

struct ata_channel {
    callout_t callout;  // command time-out
    int channel;        // number within the controller
    struct ata_controller* atac;
    int flags;  // CHF_*
    uint8_t status;  // last status register value read
    uint8_t error;   // last error register value read
    int reset_flags;  // RST_EMERG / RST_NOCMD handed to the thread
    int ndrives;
    struct ata_drive* drives;  // from atabus_alloc_drives
    device_t atabus;
    device_t atapibus;
    struct scsipi_channel atapi_channel;
    struct ata_queue* queue;  // may be shared by several channels
    struct lwp* thread;       // NULL once it has exited
    int satapmp_nports;       // ports of an attached port multiplier
};

// ---- Drive.
#define DRVT_NONE 0
#define DRVT_ATA 1
#define DRVT_ATAPI 2
#define DRVT_OLD 3  // pre-ATA drive
#define DRVT_PM 4   // SATA port multiplier

#define DRVF_CAP32 0x01      // use the 32-bit data port
#define DRVF_DMA 0x02        // multiword DMA in use
#define DRVF_UDMA 0x04       // Ultra-DMA in use
#define DRVF_MODE 0x08       // the drive reported its modes; they may be set
#define DRVF_RESET 0x10      // a reset is pending; atastart clears it and the state
#define DRVF_WAITDRAIN 0x20  // ata_kill_pending waits for the active transfer
#define DRVF_NOSTREAM 0x40   // host-order word access for data
#define DRVF_ATAPIDSC 0x80   // tape: completion waits for seek complete

// Port-multiplier signatures are recorded on this drive.
#define PMP_PORT_CTL 15
#define PMP_MAX_DRIVES 16

struct ata_drive {
    uint8_t drive;  // index in the channel's array
    int8_t ata_version;  // 0 = not determined yet
    uint16_t drive_flags;  // DRVF_*
    uint8_t drive_type;    // DRVT_*
    uint8_t pio_mode;
    uint8_t dma_mode;
    uint8_t udma_mode;
    uint8_t pio_cap;
    uint8_t dma_cap;
    uint8_t udma_cap;
    uint8_t state;  // 0: set up again before the next command, 1: ready
    uint8_t n_dmaerrs;  // DMA errors counted towards a downgrade
    uint32_t n_xfers;   // DMA transfers since the error window started
    void (*drv_done)(device_t drv_softc);  // completion notice of the child
    device_t drv_softc;  // the attached child
    struct ata_channel* chnl;
};

// DMA downgrade accounting.
#define NERRS_MAX 4   // a downgrade on this many errors inside a window
#define NXFER 4000    // transfers in an error window

// ---- Transfers.
#define XF_ATAPI 0x01
#define XF_TIMEOUT 0x02  // the time-out handler fired
#define XF_POLL 0x04
#define XF_DMA 0x08
#define XF_WAIT 0x10     // caller may sleep
#define XF_WAITACT 0x20  // caller sleeps until the transfer can become active
#define XF_FREE 0x40     // free it when the sleeper wakes

#define KILL_GONE 1   // drive detached
#define KILL_RESET 2  // channel reset

#define ATAXF_NOSLEEP 0x1  // ata_get_xfer: may not sleep

struct ata_xfer {
    uint32_t c_flags;  // XF_*
    struct ata_channel* c_chp;  // set by ata_exec_xfer
    int c_drive;
    void* c_cmd;  // struct ata_bio, struct ata_command or a midlayer transfer
    void* c_databuf;
    int c_bcount;  // bytes still to transfer
    int c_skip;    // bytes already transferred
    int c_dscpoll;  // ATAPI: seek-complete polls
    int c_lenoff;   // ATAPI: asked-for byte count minus the buffer
    struct {
        struct ata_xfer* tqe_next;
        struct ata_xfer** tqe_prev;
    } c_link;  // on queue_xfer
    void (*c_start)(struct ata_channel* chp, struct ata_xfer* xfer);
    // 0 when the interrupt was not for this transfer.
    int (*c_intr)(struct ata_channel* chp, struct ata_xfer* xfer, int irq);
    void (*c_kill_xfer)(struct ata_channel* chp, struct ata_xfer* xfer, int reason);
};

// ---- Bus methods.
#define EXEC_COMPLETE 1
#define EXEC_QUEUED 2
#define EXEC_TRY_AGAIN 3  // no transfer record available

struct ata_bustype {
    int type;  // SCSIPI_BUSTYPE_ATA
    int (*ata_bio)(struct ata_drive* drvp, struct ata_bio* ata_bio);
    void (*reset_drive)(struct ata_drive* drvp, int flags);
    void (*reset_channel)(struct ata_channel* chp, int flags);
    int (*exec_command)(struct ata_drive* drvp, struct ata_command* cmd);
    int (*get_params)(struct ata_drive* drvp, int flags, struct ataparams* params);
    int (*addref)(struct ata_drive* drvp);
    void (*delref)(struct ata_drive* drvp);
    void (*kill_pending)(struct ata_drive* drvp);
};

// Command flags; the same values are the flags of resets, waits and
// ata_get_params.
#define CMDF_READ 0x0001
#define CMDF_WRITE 0x0002
#define CMDF_WAIT 0x0008     // the caller may sleep
#define CMDF_POLL 0x0010     // poll, do not use the interrupt
#define CMDF_DONE 0x0020
#define CMDF_XFDONE 0x0040   // the data phase took place
#define CMDF_ERROR 0x0080
#define CMDF_TIMEOUT 0x0100
#define CMDF_DF 0x0200       // device fault
#define CMDF_RESET 0x0400    // killed by a channel reset
#define CMDF_GONE 0x0800     // killed because the drive went away
#define CMDF_READREG 0x1000  // read the registers back on completion
#define CMDF_LBA 0x2000
#define CMDF_LBA48 0x4000
#define RST_EMERG 0x10000    // emergency reset: kill nothing, reinitialise the queue
#define RST_NOCMD 0x20000    // reset the hardware only, keep the queued commands

// One non-block command, usually on the caller's stack.
struct ata_command {
    uint64_t r_lba;  // on completion with CMDF_READREG: read back
    uint16_t r_count;
    uint16_t r_features;  // on completion: the error register
    uint8_t r_command;    // on completion: the status register
    uint8_t r_device;
    uint8_t r_st_bmask;  // status bits required before the command is written
    uint8_t r_st_pmask;  // status bits required when it completes
    uint16_t flags;      // CMDF_*
    int timeout;         // milliseconds
    void* data;
    int bcount;
    void (*callback)(void* arg);  // when the caller does not wait
    void* callback_arg;
};

// One block transfer, owned by the disk driver.
#define BIOF_POLL 0x02
#define BIOF_DONE 0x04
#define BIOF_SINGLE 0x08  // one sector per command
#define BIOF_LBA 0x10
#define BIOF_READ 0x20
#define BIOF_CORR 0x40    // a corrected error occurred
#define BIOF_LBA48 0x80

#define BIOE_NOERROR 0
#define BIOE_ERROR 1  // see r_error
#define BIOE_DF 2
#define BIOE_DMA 3
#define BIOE_TIMEOUT 4
#define BIOE_NODEV 5
#define BIOE_RESET 6

#define ATA_BADSECT_MAX 127

struct ata_bio {
    uint16_t flags;  // BIOF_*
    int multi;       // sectors per interrupt in multiple mode (1: not used)
    struct disklabel* lp;
    int64_t blkno;    // next sector
    int64_t blkdone;  // sectors transferred so far
    int64_t nblks;    // sectors in the current chunk
    int nbytes;       // bytes in the current chunk
    int bcount;       // bytes left
    void* databuf;
    int error;  // BIOE_*
    uint8_t r_error;
    int64_t badsect[ATA_BADSECT_MAX];  // ended by -1
};

// ---- Results of identify and mode commands.
#define CMD_OK 0
#define CMD_ERR 1
#define CMD_AGAIN 2

// ---- The atabus device and its attach arguments.
struct atabus_softc {
    device_t dev;
    struct ata_channel* chan;
    int flags;  // ATABUSCF_OPEN
};
#define ATABUSCF_OPEN 0x1  // the control device is open

// Attach arguments of a disk at "ata_hl".
struct ata_device {
    const struct ata_bustype* bustype;
    int channel;
    int openings;  // always 1
    struct ata_drive* drv_data;
};

// Transfer records ("ataspl"), created by atabus_init.
extern struct pool ata_xfer_pool;

extern "C" {
// Drive arrays (splbio held or not: the allocation never sleeps).
int atabus_alloc_drives(struct ata_channel* chp, int ndrives);
void atabus_free_drives(struct ata_channel* chp);

// Queue operations.  ata_exec_xfer and atastart are called at splbio.
struct ata_xfer* ata_get_xfer(int flags);
void ata_free_xfer(struct ata_channel* chp, struct ata_xfer* xfer);
void ata_exec_xfer(struct ata_channel* chp, struct ata_xfer* xfer);
void atastart(struct ata_channel* chp);
void ata_kill_pending(struct ata_drive* drvp);
void ata_reset_channel(struct ata_channel* chp, int flags);
void ata_queue_idle(struct ata_queue* chq);
int ata_addref(struct ata_channel* chp);
void ata_delref(struct ata_channel* chp);
void ata_delay(int ms, const char* msg, int flags);
// Sleeps on ident until woken (tsleep at the disk-I/O priority); while
// the system is still cold, where tsleep returns at once and wakeup does
// nothing, it waits one clock tick instead.  Callers loop on their
// condition.  May be called at splvm.
void ata_sleep(const void* ident, const char* wmesg);
// Made by atabus_init.
void ata_sleep_init(void);

// For completion and kill paths: when somebody waits in ata_kill_pending
// for this drive, clear DRVF_WAITDRAIN and wake the waiter.  Returns
// whether a waiter was released.  splbio held.
bool ata_waitdrain_release(struct ata_channel* chp, struct ata_drive* drvp);

// Probing and modes.
int ata_get_params(struct ata_drive* drvp, int flags, struct ataparams* prms);
int ata_set_mode(struct ata_drive* drvp, uint8_t mode, int flags);
void ata_probe_caps(struct ata_drive* drvp);
void ata_print_modes(struct ata_channel* chp);
int ata_downgrade_mode(struct ata_drive* drvp, int flags);
void ata_dmaerr(struct ata_drive* drvp, int flags);

// The atabus device.
void ata_channel_attach(struct ata_channel* chp);
int atabusprint(void* aux, const char* pnp);
int ataprint(void* aux, const char* pnp);
void atabus_init(void);
}
