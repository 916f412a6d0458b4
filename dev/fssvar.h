// The file-system snapshot device: units fss0, fss1, ... (block and
// character major 163) each show a frozen, read-only image of a mounted
// file system.  Blocks the file system is about to overwrite are copied,
// a cluster at a time, into a small cache and from there by the unit's
// thread into a backing store; reads combine the live device with the
// saved clusters.  A backing store that is a regular file on the
// snapshotted file system itself makes that file system take its own
// snapshot into the file (a persistent snapshot), which the unit then
// only reads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/mutex.h"
#include "sys/time.h"

struct buf;
struct bufq;
struct disk;
struct lwp;
struct uio;
struct mount;
struct vnode;
struct vfs_hooks;

// ---- User records (little-endian).  The path fields are user addresses:
// the record is laid out for the 32-bit target.

struct fss_set {
    const char* fss_mount;   // mount point path
    const char* fss_bstore;  // backing store path
    int fss_csize;           // wanted cluster size in bytes; <= 0: the default
    int fss_flags;           // FSS_UNCONFIG_ON_CLOSE, FSS_UNLINK_ON_CREATE
};

// The older form without the flags word (flags 0).
struct fss_set50 {
    const char* fss_mount;
    const char* fss_bstore;
    int fss_csize;
};

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct fss_set) == 16, "configuration record is 16 bytes");
static_assert(offsetof(struct fss_set, fss_csize) == 8 && offsetof(struct fss_set, fss_flags) == 12);
static_assert(sizeof(struct fss_set50) == 12, "old configuration record is 12 bytes");
#endif

#define FSS_MNTNAME_LEN 90

struct fss_get {
    char fsg_mount[FSS_MNTNAME_LEN];
    uint8_t fsg_pad0[6];
    int64_t fsg_time_sec;
    int32_t fsg_time_usec;
    uint8_t fsg_pad1[4];
    uint32_t fsg_csize;        // cluster size in bytes
    uint8_t fsg_pad2[4];
    uint64_t fsg_mount_size;   // device size in clusters
    uint64_t fsg_bs_size;      // backing-store size in clusters
};
static_assert(sizeof(struct fss_get) == 136, "status record is 136 bytes");
static_assert(offsetof(struct fss_get, fsg_time_sec) == 96 && offsetof(struct fss_get, fsg_time_usec) == 104);
static_assert(offsetof(struct fss_get, fsg_csize) == 112 && offsetof(struct fss_get, fsg_mount_size) == 120);
static_assert(offsetof(struct fss_get, fsg_bs_size) == 128);

// The older form with 32-bit seconds.
struct fss_get50 {
    char fsg_mount[FSS_MNTNAME_LEN];
    uint8_t fsg_pad0[2];
    int32_t fsg_time_sec;
    int32_t fsg_time_usec;
    uint32_t fsg_csize;
    uint64_t fsg_mount_size;
    uint64_t fsg_bs_size;
};
static_assert(sizeof(struct fss_get50) == 120, "old status record is 120 bytes");
static_assert(offsetof(struct fss_get50, fsg_time_sec) == 92 && offsetof(struct fss_get50, fsg_csize) == 100);
static_assert(offsetof(struct fss_get50, fsg_mount_size) == 104 && offsetof(struct fss_get50, fsg_bs_size) == 112);

// Requests (group 'F').  The configuration records' lengths are those of
// the 32-bit target.
#define FSSIOCSET 0x80104605UL    // in: struct fss_set
#define FSSIOCSET50 0x800c4600UL  // in: struct fss_set50
#define FSSIOCCLR 0x20004602UL    // unconfigure
#define FSSIOCGET 0x40884601UL    // out: struct fss_get
#define FSSIOCGET50 0x40784601UL  // out: struct fss_get50
#define FSSIOFSET 0x80044603UL    // in: int, the user flags
#define FSSIOFGET 0x40044604UL    // out: int, the user flags
static_assert(((FSSIOCGET >> 16) & 0x1fff) == sizeof(struct fss_get));
static_assert(((FSSIOCGET50 >> 16) & 0x1fff) == sizeof(struct fss_get50));
#if __SIZEOF_POINTER__ == 4
static_assert(((FSSIOCSET >> 16) & 0x1fff) == sizeof(struct fss_set));
static_assert(((FSSIOCSET50 >> 16) & 0x1fff) == sizeof(struct fss_set50));
#endif

// User flags.
#define FSS_UNCONFIG_ON_CLOSE 0x01  // unconfigure at the last close
#define FSS_UNLINK_ON_CREATE 0x02   // unlink the backing store once opened

// ---- The unit.

// sc_flags
#define FSS_ACTIVE 0x01      // configured
#define FSS_ERROR 0x02       // the snapshot is no longer valid
#define FSS_BS_THREAD 0x04   // the thread runs; cleared to stop it
#define FSS_PERSISTENT 0x20  // the file system's own snapshot
#define FSS_CDEV_OPEN 0x40
#define FSS_BDEV_OPEN 0x80
#define FSS_ISVALID(sc) (((sc)->sc_flags & (FSS_ACTIVE | FSS_ERROR)) == FSS_ACTIVE)
#define FSS_ISPERSISTENT(sc) (((sc)->sc_flags & FSS_PERSISTENT) != 0)

// fc_type
#define FSS_CACHE_FREE 0
#define FSS_CACHE_BUSY 1   // being read from the device
#define FSS_CACHE_VALID 2  // holds the old contents of fc_cluster

#define FSS_CLUSTER_MAX (1u << 24)  // clusters covering a device, at most
#define FSS_CLSHIFT_MAX 31

struct fss_cache {
    int fc_type;
    uint32_t fc_cluster;
    kcondvar_t fc_state_cv;  // "cowwait1": the slot left the busy state
    void* fc_data;           // one cluster
};

// Locks: sc_slock guards sc_flags, sc_uflags, the cache slots, sc_copied,
// sc_bufq and the thread's sleep; sc_lock serialises the configuration
// requests; the map fields (sc_clnext and sc_indir_*) belong to the
// thread.  fss_device_lock orders unit creation and removal and is taken
// before sc_lock.
struct fss_softc {
    device_t sc_dev;
    kmutex_t sc_slock;
    kmutex_t sc_lock;
    kcondvar_t sc_work_cv;   // "fssbs": wakes the thread
    kcondvar_t sc_cache_cv;  // "cowwait": a cache slot became free
    int sc_flags;
    int sc_uflags;
    struct disk* sc_dkdev;  // attached while the thread runs
    struct mount* sc_mount;
    char sc_mntname[FSS_MNTNAME_LEN];
    struct timeval sc_time;
    dev_t sc_bdev;  // NODEV when not configured
    struct vnode* sc_bs_vp;
    int sc_bs_bshift;
    uint32_t sc_bs_bmask;
    struct lwp* sc_bs_lwp;
    int sc_clshift;
    uint32_t sc_clmask;
    uint32_t sc_clcount;
    uint8_t* sc_copied;  // one bit per cluster
    long sc_clresid;     // bytes of the device in the last cluster
    int sc_cache_size;
    struct fss_cache* sc_cache;
    struct bufq* sc_bufq;
    uint32_t sc_clnext;
    int sc_indir_size;
    uint8_t* sc_indir_valid;  // one bit per map cluster ever written
    uint32_t sc_indir_cur;
    int sc_indir_dirty;
    uint32_t* sc_indir_data;  // the map cluster in memory
};

// The cluster layout of a non-persistent snapshot.
struct fss_geometry {
    int clshift;
    uint32_t clmask;
    uint32_t clcount;
    long clresid;
    int cache_size;
    int indir_size;
};

extern "C" {
extern const struct bdevsw fss_bdevsw;
extern const struct cdevsw fss_cdevsw;
extern struct cfdriver fss_cd;
extern struct cfattach fss_ca;
extern kmutex_t fss_device_lock;
extern int fss_num_attached;
extern struct vfs_hooks fss_vfs_hooks;

void fssattach(int num);

// The layout for a device of devsize bytes over a backing store with
// blocks of 2^bs_bshift bytes and a wanted cluster size csize (<= 0: the
// default 64 KiB); 0 or EINVAL when no cluster size fits.
int fss_cluster_geometry(uint64_t devsize, int bs_bshift, int csize, struct fss_geometry* g);

int fss_open(dev_t dev, int flags, int mode, struct lwp* l);
int fss_close(dev_t dev, int flags, int mode, struct lwp* l);
int fss_read(dev_t dev, struct uio* uio, int flags);
int fss_write(dev_t dev, struct uio* uio, int flags);
int fss_ioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
void fss_strategy(struct buf* bp);
int fss_copy_on_write(void* arg, struct buf* bp, bool data_valid);
void fss_unmount_hook(struct mount* mp);
}
