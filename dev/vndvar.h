// The vnode disk: units vnd0, vnd1, ... (block and character major 19)
// present a regular file of a mounted file system as a disk.  A unit is
// made by the first open of one of its nodes, bound to a file by the
// configure request, served by one kernel thread while configured, and
// removed by a close while unconfigured.  Requests reach the file either
// straight through the file system's block map to the device beneath
// (the strategy path) or through ordinary file reads and writes (the
// read/write path); the thread chooses once per configuration.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/kauth.h"
#include "sys/pool.h"

struct bufq;
struct lwp;
struct uio;
struct vnode;

// ---- User records (little-endian).

// The presented geometry; every field is a count.
struct vnd_geom {
    uint32_t vg_secsize;     // bytes per sector
    uint32_t vg_nsectors;    // sectors per track
    uint32_t vg_ntracks;     // tracks per cylinder
    uint32_t vg_ncylinders;
};
static_assert(sizeof(struct vnd_geom) == 16, "geometry record is 16 bytes");

// Argument of the configure and unconfigure requests.  vc_file is a user
// address: the record is laid out for the 32-bit target.
struct vnd_config {
    const char* vc_file;      // path name of the file
    int vc_flags;             // VNDIOF_*
    struct vnd_geom vc_geom;  // with VNDIOF_HASGEOM
    uint32_t vc_osize;        // out: size in bytes, low 32 bits
    uint32_t vc_pad;
    uint64_t vc_size;         // out: size in bytes (not in the 28-byte form)
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct vnd_config) == 40, "configuration record is 40 bytes");
static_assert(offsetof(struct vnd_config, vc_flags) == 4 && offsetof(struct vnd_config, vc_geom) == 8);
static_assert(offsetof(struct vnd_config, vc_osize) == 24 && offsetof(struct vnd_config, vc_size) == 32);
#endif
// The short form is the first 28 bytes of the record.
#define VND_CONFIG_SHORT_SIZE 28

// vc_flags
#define VNDIOF_HASGEOM 0x0001     // use vc_geom
#define VNDIOF_READONLY 0x0002    // open the file for reading only
#define VNDIOF_FORCE 0x0004       // unconfigure even when partitions are open
#define VNDIOF_COMPRESSED 0x0400  // compressed images are not served

// Argument of the query request: which file backs a unit.
struct vnd_query {
    int vq_unit;      // -1: the unit the request is issued on (written back)
    uint32_t vq_pad;
    uint64_t vq_dev;  // device number of the file system holding the file
    uint64_t vq_ino;  // the file's number
};
static_assert(sizeof(struct vnd_query) == 24, "query record is 24 bytes");
static_assert(offsetof(struct vnd_query, vq_dev) == 8 && offsetof(struct vnd_query, vq_ino) == 16);

// The older query forms, with narrower device and file numbers.
struct vnd_query16 {
    int vq_unit;
    uint32_t vq_dev;
    uint64_t vq_ino;
};
static_assert(sizeof(struct vnd_query16) == 16 && offsetof(struct vnd_query16, vq_ino) == 8);

struct vnd_query12 {
    int vq_unit;
    uint32_t vq_dev;
    uint32_t vq_ino;
};
static_assert(sizeof(struct vnd_query12) == 12);

// Requests (group 'F').  The configuration requests' lengths are those of
// the 32-bit target.
#define VNDIOCSET 0xc0284600UL       // in/out: struct vnd_config
#define VNDIOCCLR 0x80284601UL       // in: struct vnd_config
#define VNDIOCSET_SHORT 0xc01c4600UL // in/out: the 28-byte form
#define VNDIOCCLR_SHORT 0x801c4601UL // in: the 28-byte form
#define VNDIOCGET 0xc0184603UL       // in/out: struct vnd_query
#define VNDIOCGET16 0xc0104603UL     // in/out: struct vnd_query16
#define VNDIOCGET12 0xc00c4602UL     // in/out: struct vnd_query12
static_assert(((VNDIOCGET >> 16) & 0x1fff) == sizeof(struct vnd_query));
static_assert(((VNDIOCGET16 >> 16) & 0x1fff) == sizeof(struct vnd_query16));
static_assert(((VNDIOCGET12 >> 16) & 0x1fff) == sizeof(struct vnd_query12));
static_assert(((VNDIOCSET_SHORT >> 16) & 0x1fff) == VND_CONFIG_SHORT_SIZE);
#if __SIZEOF_POINTER__ == 4
static_assert(((VNDIOCSET >> 16) & 0x1fff) == sizeof(struct vnd_config));
static_assert(((VNDIOCCLR >> 16) & 0x1fff) == sizeof(struct vnd_config));
#endif

// ---- The unit.

// sc_flags
#define VNF_INITED 0x0001      // configured
#define VNF_WLABEL 0x0002      // label sectors writable
#define VNF_LABELLING 0x0004   // a set-label or write-label request runs
#define VNF_WANTED 0x0008      // a thread waits for the unit lock
#define VNF_LOCKED 0x0010      // the unit lock is held
#define VNF_READONLY 0x0020
#define VNF_VLABEL 0x0080      // the in-core label is valid
#define VNF_KTHREAD 0x0100     // the thread runs
#define VNF_VUNCONF 0x0200     // the thread must exit
#define VNF_CLEARING 0x0800    // unconfiguring: opens fail
#define VNF_USE_VN_RDWR 0x1000 // the read/write path

// A transfer in flight: the buffer handed to the file system and its unit.
struct vnd_xfer {
    struct buf vx_buf;
    struct vnd_softc* vx_vnd;
};

// Locking: sc_flags' lock bits, the open masks and the label change under
// the unit lock (vndlock); the queue, the counters and VNF_KTHREAD /
// VNF_VUNCONF at the block-I/O interrupt level.
struct vnd_softc {
    device_t sc_dev;
    int sc_flags;
    uint64_t sc_size;           // 512-byte blocks of the file, rounded down
    struct vnode* sc_vp;        // the open file
    kauth_cred_t sc_cred;       // the configurer's, for all file I/O
    int sc_maxactive;           // transfers the thread keeps in flight
    struct bufq* sc_tab;        // queued requests, by raw block number
    int sc_pending;             // queued, not yet taken (read/write path)
    int sc_active;              // taken, not yet completed
    struct disk sc_dkdev;
    struct vnd_geom sc_geom;
    struct pool sc_vxpool;      // struct vnd_xfer, from configure to unconfigure
    struct lwp* sc_kthread;
};

extern "C" {
extern struct cfdriver vnd_cd;
extern struct cfattach vnd_ca;
extern const struct bdevsw vnd_bdevsw;
extern const struct cdevsw vnd_cdevsw;

void vndattach(int num);

int vndopen(dev_t dev, int flags, int fmt, struct lwp* l);
int vndclose(dev_t dev, int flags, int fmt, struct lwp* l);
int vndread(dev_t dev, struct uio* uio, int flags);
int vndwrite(dev_t dev, struct uio* uio, int flags);
int vndioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
void vndstrategy(struct buf* bp);
int vndsize(dev_t dev);
int vnddump(dev_t dev, int64_t blkno, void* va, size_t size);
}
