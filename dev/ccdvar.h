// The concatenated disk: units ccd0, ccd1, ... (block and character major
// 21) join several component disks, named by path, into one.  Components
// are laid end to end, or striped: the unit's address space is cut into
// interleave-sized stripes that rotate over the components, and where the
// components differ in size the rotation shrinks to those still long
// enough.  A configured unit has one thread that restarts requests held
// back while memory is short.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/module.h"
#include "sys/mutex.h"

struct buf;
struct bufq;
struct lwp;
struct uio;
struct vnode;
struct sysctllog;

// ---- User records (little-endian).  The address fields are user
// addresses: the records are laid out for the 32-bit target.

// Argument of CCDIOCSET and CCDIOCCLR.
struct ccd_config {
    char** cio_disks;     // user array of cio_ndisks user path addresses
    uint32_t cio_ndisks;  // 1 .. CCD_MAXCOMPONENTS
    int cio_ileave;       // interleave in 512-byte blocks; 0: concatenation
    int cio_flags;        // CCDF_UNIFORM, CCDF_NOLABEL
    int cio_unit;         // out
    uint32_t cio_pad;
    uint64_t cio_size;    // out: 512-byte blocks
};

// The older form: the size cut to 32 bits.
struct ccd_config_24 {
    char** cio_disks;
    uint32_t cio_ndisks;
    int cio_ileave;
    int cio_flags;
    int cio_unit;
    uint32_t cio_size;  // out: low 32 bits
};

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct ccd_config) == 32, "configuration record is 32 bytes");
static_assert(offsetof(struct ccd_config, cio_ndisks) == 4 && offsetof(struct ccd_config, cio_ileave) == 8);
static_assert(offsetof(struct ccd_config, cio_flags) == 12 && offsetof(struct ccd_config, cio_unit) == 16);
static_assert(offsetof(struct ccd_config, cio_size) == 24);
static_assert(sizeof(struct ccd_config_24) == 24, "old configuration record is 24 bytes");
static_assert(offsetof(struct ccd_config_24, cio_unit) == 16 && offsetof(struct ccd_config_24, cio_size) == 20);
#endif

// The kern.ccd.info record.
struct ccddiskinfo {
    int ccd_ileave;
    uint32_t ccd_ndisks;
    uint64_t ccd_size;
    int ccd_flags;
    uint32_t ccd_pad;
};
static_assert(sizeof(struct ccddiskinfo) == 24, "kern.ccd.info record is 24 bytes");
static_assert(offsetof(struct ccddiskinfo, ccd_size) == 8 && offsetof(struct ccddiskinfo, ccd_flags) == 16);

// Requests (group 'F').  The lengths are those of the 32-bit records.
#define CCDIOCSET 0xc0204610UL
#define CCDIOCCLR 0x80204611UL
#define CCDIOCSET_24 0xc0184610UL
#define CCDIOCCLR_24 0x80184611UL
#if __SIZEOF_POINTER__ == 4
static_assert(((CCDIOCSET >> 16) & 0x1fff) == sizeof(struct ccd_config));
static_assert(((CCDIOCSET_24 >> 16) & 0x1fff) == sizeof(struct ccd_config_24));
#endif

#define CCD_MAXCOMPONENTS 65536
#define CCD_PATHBUF 1024  // longest component path, with its NUL
#define CCD_MAJOR 21
#define DTYPE_CCD 11

// sc_flags.  Only CCDF_USERMASK comes from the user.
#define CCDF_UNIFORM 0x02    // every component used only up to the smallest's size
#define CCDF_NOLABEL 0x04    // ignore any label on the unit
#define CCDF_USERMASK (CCDF_UNIFORM | CCDF_NOLABEL)
#define CCDF_INITED 0x10     // configured
#define CCDF_WLABEL 0x20     // label sectors writable
#define CCDF_LABELLING 0x40  // a set-label request runs
#define CCDF_KLABEL 0x80     // keep the label valid across the last close
#define CCDF_VLABEL 0x100    // in-core label valid
#define CCDF_RLABEL 0x200    // label being read

// ---- The unit.

struct ccd_component {
    struct vnode* cc_vp;  // the open component
    dev_t cc_dev;
    uint64_t cc_size;     // usable size in 512-byte blocks
    char* cc_path;        // kernel copy, cc_pathlen bytes with the NUL
    size_t cc_pathlen;
};

// One region of the unit's address space, striped over ie_ndisk
// components; the table ends with ie_ndisk 0.
struct ccd_itab_entry {
    int ie_ndisk;
    int64_t ie_startblk;  // first stripe of the region, in interleave units of the unit
    int64_t ie_startoff;  // the region's offset on each of its components, in interleave units
    int* ie_index;        // ie_ndisk component numbers
    size_t ie_indexsz;    // bytes
};

struct ccd_geom {
    uint32_t ccg_secsize;
    uint32_t ccg_nsectors;
    uint32_t ccg_ntracks;
    uint32_t ccg_ncylinders;
};

// Locks: sc_cfglock serialises open, close, ioctl and the label;
// sc_iolock guards the queue, the disk's busy state, CCDF_INITED as I/O
// sees it, sc_thread and sc_zap; ccd_lock guards sc_link, sc_refs,
// sc_gone and the list.
// The layout fields (sc_size .. sc_itab) change only under sc_cfglock
// while CCDF_INITED is clear.
struct ccd_softc {
    int sc_unit;
    int sc_flags;
    uint64_t sc_size;  // 512-byte blocks
    int sc_ileave;     // 512-byte blocks; 0: concatenation
    unsigned sc_ncomp;
    struct ccd_component* sc_comp;
    struct ccd_itab_entry* sc_itab;  // sc_ncomp + 1 entries
    struct ccd_geom sc_geom;
    // "ccd" and up to five digits of unit number need nine bytes.
    char sc_xname[16];
    struct disk sc_dkdev;
    kmutex_t sc_cfglock;
    struct bufq* sc_bufq;
    kmutex_t* sc_iolock;
    kcondvar_t sc_stopcv;  // "ccdstop": I/O drained
    struct lwp* sc_thread;
    kcondvar_t sc_pushcv;  // "ccdthr": wakes the thread
    bool sc_zap;           // the thread must leave
    // Entry points running on the unit (ccd_lock).  An unconfigured unit
    // is taken off the list at once and freed when the last one leaves.
    int sc_refs;
    bool sc_gone;
    struct {
        struct ccd_softc* le_next;
        struct ccd_softc** le_prev;
    } sc_link;
};

// A piece of a request on one component.
struct ccd_compbuf {
    struct buf cb_buf;
    struct buf* cb_parent;
    struct ccd_softc* cb_unit;
    int cb_comp;
};

extern "C" {
extern const struct bdevsw ccd_bdevsw;
extern const struct cdevsw ccd_cdevsw;
extern const modinfo_t modinfo_ccd;
extern kmutex_t ccd_lock;

void ccdattach(int count);
int ccd_modcmd(modcmd_t cmd, void* arg);
// The unit's record, made on first use; null for a negative unit.
struct ccd_softc* ccdget(int unit);

int ccdopen(dev_t dev, int flags, int fmt, struct lwp* l);
int ccdclose(dev_t dev, int flags, int fmt, struct lwp* l);
int ccdread(dev_t dev, struct uio* uio, int flags);
int ccdwrite(dev_t dev, struct uio* uio, int flags);
int ccdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
void ccdstrategy(struct buf* bp);
int ccdsize(dev_t dev);
void sysctl_kern_ccd_setup(struct sysctllog** clog);
}
