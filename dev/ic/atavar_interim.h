// INTERIM: the ATA channel, drive, queue and transfer records that the
// controller core builds on, declared here only until dev/ata/atavar.h
// exists on this branch.  wdcvar.h includes this file only when that
// header is missing; delete it once the real header is in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/device.h"

// Describes ATA hardware as linked records. A controller holds an array of channel pointers, each
// channel points to its drives and to its transfer queue, and drives and transfers point back to
// their channel. Commands and block requests are separate records that a transfer can refer to
// through an untyped pointer. The status, error and flag macros are grouped beside the record or
// call that takes them. Nothing here allocates or locks, so ownership and ordering are up to the
// code that includes it.
struct ata_channel;
struct ata_drive;
struct ata_xfer;
struct ata_command;
struct ata_bio;
struct atabus_softc;
struct lwp;

#define ACAP_DATA16 0x0001
#define ACAP_DATA32 0x0002
#define ACAP_DMA 0x0008
#define ACAP_UDMA 0x0010
#define ACAP_ATA_NOSTREAM 0x0040
#define ACAP_ATAPI_NOSTREAM 0x0080
#define ACAP_NOIRQ 0x1000
#define ACAP_RAID 0x4000

struct ata_bustype {
    int type;
    int (*ata_bio)(struct ata_drive*, struct ata_bio*);
    void (*reset_drive)(struct ata_drive*, int);
    void (*reset_channel)(struct ata_channel*, int);
    int (*exec_command)(struct ata_drive*, struct ata_command*);
    int (*get_params)(struct ata_drive*, uint8_t, void*);
    int (*addref)(struct ata_drive*);
    void (*delref)(struct ata_drive*);
    void (*kill_pending)(struct ata_drive*);
};
#define SCSIPI_BUSTYPE_ATA 2

struct ata_controller {
    device_t dev;
    uint32_t cap;
    uint8_t pio_cap, dma_cap, udma_cap;
    struct ata_channel** channels;
    int nchannels;
    const struct ata_bustype* bustype_ata;
    void (*atapibus_attach)(struct atabus_softc*);
    void (*probe)(struct ata_channel*);
    int (*claim_hw)(struct ata_channel*, int);
    void (*free_hw)(struct ata_channel*);
    void (*set_modes)(struct ata_channel*);
};

#define CHF_SHUTDOWN 0x002
#define CHF_IRQ_WAIT 0x010
#define CHF_DMA_WAIT 0x020
#define CHF_DISABLED 0x080
#define CHF_TH_RUN 0x100
#define CHF_TH_RESET 0x200
#define CHF_TH_RESCAN 0x400

#define DRVF_CAP32 0x01
#define DRVF_DMA 0x02
#define DRVF_UDMA 0x04
#define DRVF_MODE 0x08
#define DRVF_RESET 0x10
#define DRVF_WAITDRAIN 0x20
#define DRVF_NOSTREAM 0x40

// Drive types are consecutive numbers, not bits: DRVT_OLD (3) equals DRVT_ATA | DRVT_ATAPI, so
// compare for equality and don't mask.
#define DRVT_NONE 0
#define DRVT_ATA 1
#define DRVT_ATAPI 2
#define DRVT_OLD 3
#define DRVT_PM 4

struct ata_drive {
    uint8_t drive;
    int8_t ata_version;
    uint16_t drive_flags;
    uint8_t drive_type;
    uint8_t pio_mode, dma_mode, udma_mode;
    uint8_t pio_cap, dma_cap, udma_cap;
    uint8_t state;
    uint8_t n_dmaerrs;
    uint32_t n_xfers;
    void (*drv_done)(device_t);
    device_t drv_softc;
    struct ata_channel* chnl;
};

// Doubly linked list entry in the BSD queue style. le_prev holds the address of the pointer that
// leads to this entry, so an entry can be unlinked without finding its predecessor or treating the
// first one specially.
struct ata_xfer_link {
    struct ata_xfer* le_next;
    struct ata_xfer** le_prev;
};

struct ata_queue {
    struct {
        // Tail queue head in the BSD style: tqh_last holds the address of the final next pointer,
        // or of tqh_first while the queue is empty. A zero-filled head is therefore not a valid
        // empty queue.
        struct ata_xfer* tqh_first;
        struct ata_xfer** tqh_last;
    } queue_xfer;
    int queue_freeze;
    struct ata_xfer* queue_active;
    int queue_flags;
};
#define QF_IDLE_WAIT 0x1

struct ata_channel {
    callout_t callout;
    int channel;
    struct ata_controller* atac;
    int flags;
    uint8_t status, error;
    int reset_flags;
    int ndrives;
    struct ata_drive* drives;
    device_t atabus;
    device_t atapibus;
    struct ata_queue* queue;
    struct lwp* thread;
    int satapmp_nports;
};

#define XF_ATAPI 0x01
#define XF_TIMEOUT 0x02
#define XF_POLL 0x04
#define XF_DMA 0x08
#define XF_WAIT 0x10
#define XF_WAITACT 0x20
#define XF_FREE 0x40

#define KILL_GONE 1
#define KILL_RESET 2

// One unit of work for a channel. The three function pointers travel with the transfer, so queue
// code can start, finish or kill it without knowing what kind it is. c_cmd is untyped, so the
// functions installed here must agree with whoever set it on what it points to.
struct ata_xfer {
    uint32_t c_flags;
    struct ata_channel* c_chp;
    int c_drive;
    void* c_cmd;
    void* c_databuf;
    int c_bcount;
    int c_skip;
    int c_dscpoll;
    int c_lenoff;
    struct ata_xfer_link c_link;
    void (*c_start)(struct ata_channel*, struct ata_xfer*);
    int (*c_intr)(struct ata_channel*, struct ata_xfer*, int);
    void (*c_kill_xfer)(struct ata_channel*, struct ata_xfer*, int);
};

// These results are numbers, not bits: EXEC_TRY_AGAIN (3) has both bits of the other two, so a
// mask test would confuse them.
#define EXEC_COMPLETE 1
#define EXEC_QUEUED 2
#define EXEC_TRY_AGAIN 3

#define CMDF_READ 0x0001
#define CMDF_WRITE 0x0002
#define CMDF_WAIT 0x0008
#define CMDF_POLL 0x0010
#define CMDF_DONE 0x0020
#define CMDF_XFDONE 0x0040
#define CMDF_ERROR 0x0080
#define CMDF_TIMEOUT 0x0100
#define CMDF_DF 0x0200
#define CMDF_RESET 0x0400
#define CMDF_GONE 0x0800
#define CMDF_READREG 0x1000
#define CMDF_LBA 0x2000
#define CMDF_LBA48 0x4000
// Both reset flags lie above bit 15. They fit an int argument but would be cut off if stored in
// the 16-bit flags of ata_command.
#define RST_EMERG 0x10000
#define RST_NOCMD 0x20000

struct ata_command {
    uint64_t r_lba;
    uint16_t r_count;
    uint16_t r_features;
    uint8_t r_command;
    uint8_t r_device;
    uint8_t r_st_bmask;
    uint8_t r_st_pmask;
    // Holds the CMDF_ bits. The highest in use is 0x4000, which leaves a single free bit before
    // this field must grow.
    uint16_t flags;
    int timeout;
    void* data;
    int bcount;
    void (*callback)(void*);
    void* callback_arg;
};

#define BIOF_POLL 0x02
#define BIOF_DONE 0x04
#define BIOF_SINGLE 0x08
#define BIOF_LBA 0x10
#define BIOF_READ 0x20
#define BIOF_CORR 0x40
#define BIOF_LBA48 0x80

#define BIOE_NOERROR 0
#define BIOE_ERROR 1
#define BIOE_DF 2
#define BIOE_DMA 3
#define BIOE_TIMEOUT 4
#define BIOE_NODEV 5
#define BIOE_RESET 6

struct disklabel;

#define ATA_NBADSECT 127  // entries of the replacement map, before its -1
struct ata_bio {
    uint16_t flags;
    int multi;
    struct disklabel* lp;
    int64_t blkno;
    int64_t blkdone;
    int64_t nblks;
    int nbytes;
    int bcount;
    void* databuf;
    int error;
    uint8_t r_error;
    // Room for 127 sector numbers and the closing -1. At 8 bytes an entry the map takes 1024
    // bytes, so a request is a large object to place on a kernel stack.
    int64_t badsect[ATA_NBADSECT + 1];
};

#define ATAXF_NOSLEEP 0x1

struct ata_xfer* ata_get_xfer(int flags);
void ata_free_xfer(struct ata_channel*, struct ata_xfer*);
void ata_exec_xfer(struct ata_channel*, struct ata_xfer*);
void atastart(struct ata_channel*);
void ata_kill_pending(struct ata_drive*);
void ata_reset_channel(struct ata_channel*, int);
int ata_addref(struct ata_channel*);
void ata_delref(struct ata_channel*);
void ata_delay(int ms, const char* msg, int flags);
int atabus_alloc_drives(struct ata_channel*, int);
void atabus_free_drives(struct ata_channel*);
void ata_channel_attach(struct ata_channel*);
int ata_get_params(struct ata_drive*, uint8_t, void*);
void ata_dmaerr(struct ata_drive*, int);
int sata_reset_interface(struct ata_channel*, bus_space_tag_t, bus_space_handle_t, bus_space_handle_t, int);
