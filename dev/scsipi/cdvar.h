// The CD-ROM driver's per-unit state and the routines its block side
// (dev/scsipi/cd.cpp), its control requests (cd_ioctl.cpp) and its MMC
// and DVD requests (cd_mmc.cpp) share.
//
// Concurrency: the buffer queue, the restart callout and the bounce
// records change at splbio() (cdstart also runs from the midlayer's
// completion path there); the open masks, the label and CDF_LABELLING are
// guarded by sc_lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/scsipi/scsipiconf.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/mutex.h"
#include "sys/rnd.h"

struct buf;
struct bufq;
struct disklabel;
struct lwp;
struct uio;
struct cd_mmc_track_record;

// Quirks only this driver acts on (named in scsipiconf.h).
#ifndef PQ_LITTLETOC
#define PQ_LITTLETOC 0x00000400  // TOC lengths and addresses come little-endian
#endif
#ifndef PQ_NOCAPACITY
#define PQ_NOCAPACITY 0x00000800  // READ CAPACITY is useless: one 2048-byte block
#endif

// Unit flags.
#define CDF_LABELLING 0x08  // setdisklabel runs: the label sector may be written
#define CDF_ANCIENT 0x10    // a parallel-SCSI periph of version 0 (255-block transfers)

#define CD_BOUNCE_MAX 65536  // bytes one bounce pass reads at most
#define CD_TIMEOUT 30000     // ms, the I/O and most control commands
#define CD_RETRIES 4

struct cd_parms {
    uint32_t blksize;      // bytes per drive block
    uint32_t disksize;     // blocks (last address + 1)
    uint32_t disksize512;  // 512-byte units, low word
};

struct cd_unit_state {
    device_t sc_dev;
    struct disk sc_dk;
    kmutex_t sc_lock;
    uint32_t flags;  // CDF_*
    struct scsipi_periph* sc_periph;
    struct cd_parms params;
    struct bufq* buf_queue;
    callout_t sc_callout;  // cdrestart after a shortage of transfers
    krndsource_t rnd_source;
};

// A request whose size or offset does not fit the drive's blocks is read
// through one of these in passes of at most CD_BOUNCE_MAX bytes.
struct cd_bounce_state {
    struct buf* obp;  // the caller's buffer
    int doff;         // where the next pass's bytes go in the caller's data
    int soff;         // where they start in the bounce data
    int resid;        // bytes still to deliver
    int bcount;       // bytes this pass delivers
};

extern "C" {
extern struct cfattach cd_ca;
extern struct cfdriver cd_cd;
extern const struct bdevsw cd_bdevsw;
extern const struct cdevsw cd_cdevsw;
extern const struct dkdriver cddkdriver;
extern const struct scsipi_periphsw cd_switch;
extern const struct scsipi_inqpattern cd_patterns[3];

int cdmatch(device_t parent, struct cfdata* cf, void* aux);
void cdattach(device_t parent, device_t self, void* aux);
int cddetach(device_t self, int flags);
int cdopen(dev_t dev, int flag, int fmt, struct lwp* l);
int cdclose(dev_t dev, int flag, int fmt, struct lwp* l);
int cdread(dev_t dev, struct uio* uio, int ioflag);
int cdwrite(dev_t dev, struct uio* uio, int ioflag);
void cdstrategy(struct buf* bp);
int cdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int cddump(dev_t dev, int64_t blkno, void* va, size_t size);
int cdsize(dev_t dev);
void cdstart(struct scsipi_periph* periph);
void cddone(struct scsipi_xfer* xs, int error);
int cd_interpret_sense(struct scsipi_xfer* xs);
void cdminphys(struct buf* bp);
void cdrestart(void* arg);
void cdbounce(struct buf* bp);

// 0 or the READ CAPACITY error; the block size is always usable.  May sleep.
int read_cd_capacity(struct scsipi_periph* periph, uint32_t* blksize, uint32_t* last_lba);
// The same, with the block size as the drive reported it.
int cd_read_capacity(struct scsipi_periph* periph, uint32_t* reported, uint32_t* blksize, uint32_t* last_lba);
// MODE SENSE / SELECT of one page of psize bytes after the header (and,
// for a sense, any block descriptors the drive puts before it: the caller
// checks that the page lies inside buf).  *big tells which form was used.
int cd_mode_sense(struct scsipi_periph* periph, int byte1, void* buf, size_t psize, int page, int flags, int* big);
int cd_mode_select(struct scsipi_periph* periph, void* buf, size_t psize, int flags, int big);
int cdcachesync(struct scsipi_periph* periph, int flags);
void cdgetdisklabel(struct cd_unit_state* cd);
// toc: a scratch buffer of at least 12 bytes.
void cdgetdefaultlabel(struct cd_unit_state* cd, void* toc, struct disklabel* lp);
int cdreadmsaddr(struct cd_unit_state* cd, void* toc, int* addr);

// The control requests of cd_mmc.cpp: EPASSTHROUGH for a request they do
// not serve.
int cd_mmc_ioctl(struct cd_unit_state* cd, unsigned long cmd, void* data, int flag, struct lwp* l);
int mmc_gettrackinfo(struct scsipi_periph* periph, struct cd_mmc_track_record* trackinfo);
int mmc_doclose(struct scsipi_periph* periph, int number, int func);
int mmc_do_reserve_track(struct scsipi_periph* periph, uint32_t extent);
}
