// The generic disk record every disk driver embeds in its per-unit state,
// the common routines around it (life cycle, the "disk-info" geometry
// property, the common disk ioctls, the bounds check against the medium,
// the failed-transfer report) and the routines other layers use to open a
// disk or ask a disk vnode for its size.
//
// Locking: dk_openlock guards the open masks and the wedge list;
// dk_rawlock guards dk_rawopens and dk_rawvp.  The statistics counters
// are serialised by the driver (its lock or the block-I/O level).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/disklabel.h"
#include "sys/iostat.h"
#include "sys/mutex.h"
#include "sys/proplib.h"

struct buf;
struct device;
struct dkwedge_record;
struct dkwedge_softc;
struct lwp;
struct vnode;

// One static instance per driver, never freed.
struct dkdriver {
    void (*d_strategy)(struct buf* bp);
    void (*d_minphys)(struct buf* bp);  // may be null
};

// The geometry the driver fills (clearing the whole area first) and
// disk_set_info completes.  The words after cylinders_per_unit belong to
// the drivers; this layer does not read them.
struct disk_geom {
    uint64_t sectors_per_unit;  // total sectors
    uint32_t sector_size;       // bytes; 0 is published as 512
    uint32_t sectors_per_track;
    uint32_t tracks_per_cylinder;
    uint32_t cylinders_per_unit;
    uint32_t geom_spare[6];
};

struct disk {
    const char* dk_name;    // driver name and unit; the driver keeps it alive
    prop_dictionary_t dk_info;  // the "disk-info" dictionary last published (one reference), or null
    struct disk_geom dk_geom;
    uint32_t dk_bopenmask;  // partitions open through the block device (dk_openlock)
    uint32_t dk_copenmask;  // ... through the character device
    uint32_t dk_openmask;   // the union of the two
    int dk_blkshift;        // log2(block size / 512)
    int dk_byteshift;       // log2(block size)
    struct iostat_entry* dk_stats;  // from disk_attach to disk_detach
    const struct dkdriver* dk_driver;
    kmutex_t dk_rawlock;     // guards dk_rawopens and dk_rawvp
    unsigned dk_rawopens;    // wedge opens sharing dk_rawvp
    struct vnode* dk_rawvp;  // the raw partition's vnode, for wedge I/O
    kmutex_t dk_openlock;    // guards the open masks and the wedge list
    unsigned dk_nwedges;
    struct {
        struct dkwedge_softc* lh_first;
    } dk_wedges;
    int64_t dk_labelsector;            // sector of the native label
    struct disklabel* dk_label;        // 408 bytes, from disk_attach
    struct disk_machine_label* dk_cpulabel;  // 576 bytes, from disk_attach
};

// disk_begindetach flags
#ifndef DETACH_FORCE
#define DETACH_FORCE 0x01
#endif

extern "C" {
// Record life cycle.  disk_init allocates nothing; disk_attach allocates
// the label areas and the statistics record and may sleep.
void disk_init(struct disk* dk, const char* name, const struct dkdriver* driver);
void disk_attach(struct disk* dk);
// 0 when no partition is open; else EBUSY unless flags has DETACH_FORCE,
// when lastclose(self) is returned (0 without lastclose).  Holds
// dk_openlock across lastclose.
int disk_begindetach(struct disk* dk, int (*lastclose)(struct device*), struct device* self, int flags);
void disk_detach(struct disk* dk);
void disk_destroy(struct disk* dk);

// A transfer handed to the hardware, and its completion with the bytes
// actually moved.  Called at the block-I/O level or under the driver's lock.
void disk_busy(struct disk* dk);
void disk_unbusy(struct disk* dk, long bcount, int read);
bool disk_isbusy(struct disk* dk);
void disk_blocksize(struct disk* dk, int blocksize);
// The disk whose statistics record is named name, or null.
struct disk* disk_find(const char* name);

// Completes dk_geom and publishes it as dk_info and, when dev is given,
// as the device's "disk-info" property.  type is kept, not copied.
void disk_set_info(struct device* dev, struct disk* dk, const char* type);

// 0, an error, or -4 for a request it does not handle.
int disk_ioctl(struct disk* dk, u_long cmd, void* data, int flag, struct lwp* l);
// The strategy requests of a driver's buffer queue (DIOCGSTRATEGY,
// DIOCSSTRATEGY); the queue is swapped at the disk interrupt level, the
// writes waiting in the old one moved to the new.
struct bufq;
struct disk_strategy;
// The label reads every disk driver answers the same way from its label
// (DIOCGDINFO, ODIOCGDINFO, DIOC_PARTINFO for partition `part`); -4 for any
// other request.
struct disklabel;
int disk_label_ioctl(struct disklabel* lp, int part, u_long cmd, void* data);
int disk_strategy_get(struct bufq* q, struct disk_strategy* dks);
int disk_strategy_set(struct bufq** qp, struct disk_strategy* dks);

// 1: the request (possibly shortened) may proceed; 0: complete it without
// I/O, with b_error or b_resid set.  b_blkno is in units of secsize.
int bounds_check_with_mediasize(struct buf* bp, int secsize, uint64_t mediasize);

// The standard failed-transfer line, without its end: printf when pri is
// -1, else a log line at pri.  lp may be null.
void diskerr(const struct buf* bp, const char* dname, const char* what, int pri, int blkdone,
             const struct disklabel* lp);

// The raw partition (a wedge: the wedge) of dv opened for reading and
// unlocked, or null.
struct vnode* opendisk(struct device* dv);
// Size and sector size of the disk or wedge behind vp; the out-arguments
// are written only on success.
int getdisksize(struct vnode* vp, uint64_t* numsecp, unsigned int* secsizep);
int getdiskinfo(struct vnode* vp, struct dkwedge_record* dkw);
}
