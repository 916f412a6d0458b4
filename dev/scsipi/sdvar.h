// The SCSI disk driver's per-unit state and the routines its I/O side
// (dev/scsipi/sd.cpp) and its parameter, sense, ioctl and cache side
// (dev/scsipi/sd_ioctl.cpp) share.
//
// Concurrency: the buffer queue, flags and the periph's counters change at
// splbio() (completions run at that level); the open masks and the label
// are guarded by sc_dk.dk_openlock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/scsipi/scsipiconf.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/dkio.h"
#include "sys/pmf.h"
#include "sys/rnd.h"

struct buf;
struct bufq;
struct disklabel;
struct lwp;
struct uio;

// flags
#define SD_WLABEL 0x04     // the label area may be written
#define SD_LABELLING 0x08  // a label is being set
#define SD_ANCIENT 0x10    // SCSI-1 device
#define SD_DIRTY 0x20      // written since the last cache flush
#define SD_FLUSHING 0x40   // a cache flush is in progress
// A write was in flight when the flush started, or started during it: the
// flush does not cover it, so the unit stays dirty.
#define SD_WRITE_IN_FLUSH 0x80

// sd_get_parms results
#define SDP_OK 0
#define SDP_OFFLINE 1
#define SDP_UNFORMATTED 2

#define SD_DEFAULT_BLKSIZE 512
#define SD_MAXPARTITIONS 16

// What sizing learns of a disk; an adapter's geometry hook fills the
// geometry words.
struct disk_parms {
    uint32_t heads;
    uint32_t cyls;
    uint32_t sectors;    // per track
    uint32_t blksize;    // bytes
    uint32_t rot_rate;   // rpm
    uint64_t disksize;   // blocks
    uint64_t disksize512;  // 512-byte units
};

struct sd_softc {
    device_t sc_dev;
    struct disk sc_dk;
    uint32_t flags;  // SD_*
    struct scsipi_periph* sc_periph;
    struct disk_parms params;
    struct bufq* buf_queue;
    callout_t sc_callout;  // sdrestart after a transfer shortage
    uint8_t type;          // INQUIRY device type
    char name[16];         // INQUIRY product, not terminated
    krndsource_t rnd_source;
    int sc_writes;  // writes handed to the periph and not yet done (splbio)
};

// The command blocks of the disk class.
#define SCSI_READ_6 0x08
#define SCSI_WRITE_6 0x0a
#define SCSI_READ_FORMAT_CAPACITIES 0x23
#define SCSI_READ_CAPACITY_10 0x25
#define SCSI_READ_10 0x28
#define SCSI_WRITE_10 0x2a
#define SCSI_SYNCHRONIZE_CACHE_10 0x35
#define SCSI_READ_16 0x88
#define SCSI_WRITE_16 0x8a
#define SCSI_SERVICE_ACTION_IN_16 0x9e
#define SRC16_SERVICE_ACTION 0x10
#define SCSI_PREVENT_ALLOW 0x1e

// START STOP UNIT and PREVENT ALLOW MEDIUM REMOVAL arguments.
#define SSS_STOP 0x00
#define SSS_START 0x01
#define SSS_LOEJ 0x02
#define SPAMR_ALLOW 0x00
#define SPAMR_PREVENT_DT 0x01

// The open flag asking for a silent open (the root device search's).
#ifndef FSILENT
#define FSILENT 0x40000000
#endif
// The cache bits of the get- and set-cache requests.
#ifndef DKCACHE_READ
#define DKCACHE_READ 0x000001
#define DKCACHE_WRITE 0x000002
#define DKCACHE_RCHANGE 0x000100
#define DKCACHE_WCHANGE 0x000200
#define DKCACHE_SAVE 0x010000
#endif

extern "C" {
extern struct cfattach sd_ca;
extern struct cfdriver sd_cd;
extern const struct bdevsw sd_bdevsw;
extern const struct cdevsw sd_cdevsw;
extern const struct dkdriver sddkdriver;
extern const struct scsipi_periphsw sd_switch;

int sdmatch(device_t parent, struct cfdata* cf, void* aux);
void sdattach(device_t parent, device_t self, void* aux);
int sddetach(device_t self, int flags);

int sdopen(dev_t dev, int flag, int fmt, struct lwp* l);
int sdclose(dev_t dev, int flag, int fmt, struct lwp* l);
int sdlastclose(device_t self);
int sdread(dev_t dev, struct uio* uio, int flags);
int sdwrite(dev_t dev, struct uio* uio, int flags);
void sdstrategy(struct buf* bp);
void sdstart(struct scsipi_periph* periph);
void sddone(struct scsipi_xfer* xs, int error);
void sdrestart(void* arg);
void sdminphys(struct buf* bp);
int sdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int sdsize(dev_t dev);
int sddump(dev_t dev, int64_t blkno, void* va, size_t size);
// A crash dump is being written (set by sddump until it succeeds).
extern int sddoingadump;

// Sizing, labels, sense, cache.
uint64_t sd_read_capacity(struct scsipi_periph* periph, int* blksize, int flags);
int sd_validate_blksize(struct scsipi_periph* periph, int len);
int sd_mode_sense(struct sd_softc* sd, uint8_t byte2, void* sense, size_t size, int page, int flags, int* big);
int sd_get_parms_page4(struct sd_softc* sd, struct disk_parms* dp, int flags);
int sd_get_parms_page5(struct sd_softc* sd, struct disk_parms* dp, int flags);
int sd_get_parms(struct sd_softc* sd, struct disk_parms* dp, int flags);
void sdgetdefaultlabel(struct sd_softc* sd, struct disklabel* lp);
// Reads the label of a unit with medium: 0 or EIO (message printed).
int sdgetdisklabel(struct sd_softc* sd);
int sd_interpret_sense(struct scsipi_xfer* xs);
int sd_flush(struct sd_softc* sd, int flags);
int sd_getcache(struct sd_softc* sd, int* bitsp);
int sd_setcache(struct sd_softc* sd, int bits);
bool sd_shutdown(device_t dev, int how);
bool sd_suspend(device_t dev, const pmf_qual_t* qual);

}

// The unit of a device number, or null.
struct sd_softc* sd_lookup(dev_t dev);
// The raw partition of this unit as a block device (label I/O).
dev_t sd_labeldev(const struct sd_softc* sd);
