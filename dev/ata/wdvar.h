// The ATA disk driver's per-unit state and the routines its block side
// (dev/ata/wd.cpp) and control side (dev/ata/wd_ioctl.cpp) share.
//
// Concurrency: sc_q, sc_bp, openings, retries and sc_wdc_bio change at
// splbio() (the completion runs in the controller's interrupt); the open
// masks and the label are guarded by sc_dk.dk_openlock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dev/ata/atareg.h"
#include "dev/ata/atavar.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/pmf.h"
#include "sys/rnd.h"

struct buf;
struct bufq;
struct disklabel;
struct lwp;
struct uio;

// sc_quirks
#define SPLIT_MOD15_WRITE 0x0001  // writes of 15n+1 sectors corrupt data: split them
#define FORCE_LBA48 0x0002        // named in the quirk format only
#define WD_QUIRK_FMT "\20\1SPLIT_MOD15_WRITE\2FORCE_LBA48"

// sc_flags
#define WDF_WLABEL 0x004     // the label sector may be written
#define WDF_LABELLING 0x008  // a label is being set
#define WDF_LOADED 0x010     // parameters and label are valid
#define WDF_LBA 0x040
#define WDF_KLABEL 0x080     // keep the label after the last close
#define WDF_LBA48 0x100

// Device numbers: minor = unit * 8 + (part & 7) + ((part & 8) << 16).
#define WD_MAXPARTITIONS 16
#define WDUNIT(dev) static_cast<int>((wd_minor(dev) % 524288u) / 8u)
#define WDPART(dev) static_cast<int>((wd_minor(dev) % 8u) + 8u * (wd_minor(dev) / 524288u))
static inline uint32_t wd_minor(dev_t dev) {
    return static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & 0xfff00));
}
// The device number of partition part of unit on major maj.
static inline dev_t wd_makedev(int maj, int unit, int part) {
    const uint32_t mi = static_cast<uint32_t>(unit) * 8u + (static_cast<uint32_t>(part) & 7u) +
                        ((static_cast<uint32_t>(part) & 8u) << 16);
    return static_cast<dev_t>((mi & 0xffu) | ((static_cast<uint32_t>(maj) & 0xfffu) << 8) |
                              ((mi & 0xfff00u) << 12));
}

struct wd_softc {
    device_t sc_dev;
    struct disk sc_dk;
    struct bufq* sc_q;
    callout_t sc_restart_ch;  // wdrestart: delayed retry or restart
    int sc_quirks;            // SPLIT_MOD15_WRITE ...
    struct ata_bio sc_wdc_bio;  // the one request in flight
    struct buf* sc_bp;          // the buffer in flight, NULL when idle
    struct ata_drive* drvp;
    const struct ata_bustype* atabus;
    int openings;               // requests that may still be issued
    struct ataparams sc_params;  // identification block
    int sc_flags;               // WDF_*
    uint64_t sc_capacity;       // total sectors
    uint32_t sc_capacity28;     // sectors reachable with 28-bit commands
    int retries;                // of the request in flight
    krndsource_t rnd_source;
};

extern "C" {
extern struct cfattach wd_ca;
extern struct cfdriver wd_cd;
extern const struct bdevsw wd_bdevsw;
extern const struct cdevsw wd_cdevsw;
extern const struct dkdriver wddkdriver;

int wdprobe(device_t parent, struct cfdata* cf, void* aux);
void wdattach(device_t parent, device_t self, void* aux);
int wddetach(device_t self, int flags);

int wdopen(dev_t dev, int flag, int fmt, struct lwp* l);
int wdclose(dev_t dev, int flag, int fmt, struct lwp* l);
int wdread(dev_t dev, struct uio* uio, int flags);
int wdwrite(dev_t dev, struct uio* uio, int flags);
void wdstrategy(struct buf* bp);
int wdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int wddump(dev_t dev, int64_t blkno, void* va, size_t size);
int wdsize(dev_t dev);
int wddiscard(dev_t dev, int64_t pos, int64_t len);
void wdminphys(struct buf* bp);

// The drive's completion notice (drv_done), at splbio().
void wddone(device_t self);
void wdstart(struct wd_softc* wd);
void wdstart1(struct wd_softc* wd, struct buf* bp);
void wdrestart(void* v);
void wd_split_mod15_write(struct buf* nbp);
// The raw-command requests' strategy (ATAIOCCOMMAND).
void wdioctlstrategy(struct buf* bp);

int wd_get_params(struct wd_softc* wd, int flags, struct ataparams* params);
void wdgetdisklabel(struct wd_softc* wd);
void wdgetdefaultlabel(struct wd_softc* wd, struct disklabel* lp);
void bad144intern(struct wd_softc* wd);
void wdperror(const struct wd_softc* wd);
int wdlastclose(device_t self);

int wd_flushcache(struct wd_softc* wd, int flags);
int wd_standby(struct wd_softc* wd, int flags);
int wd_getcache(struct wd_softc* wd, int* bitsp);
int wd_setcache(struct wd_softc* wd, int bits);
int wd_trim(struct wd_softc* wd, int part, int64_t bno, uint32_t count);
bool wd_suspend(device_t dv, const pmf_qual_t* qual);
bool wd_shutdown(device_t dv, int how);

// The crash-dump state: a dump is running, and the drive has been reset
// for it.
extern int wddoingadump;
extern int wddumprecalibrated;
}
