// The memory disk: units md0, md1, ... (block and character major 18)
// present a range of memory as a disk.  A unit is made by opening its raw
// partition and configured once, either with kernel memory the driver
// allocates or with the memory of a user process that serves the disk
// itself: that process's configuring request does not return while it
// serves, and it copies every request between the buffer and its own
// address space.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/mutex.h"

struct buf;
struct bufq;
struct lwp;
struct uio;

// ---- The configuration: the request's record and the unit's own
// (little-endian; laid out for the 32-bit target).
struct md_conf {
    void* md_addr;   // kernel address (kernel memory), the server's user address (user memory)
    size_t md_size;  // bytes
    int md_type;     // MD_*
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct md_conf) == 12, "configuration record is 12 bytes");
static_assert(offsetof(struct md_conf, md_addr) == 0 && offsetof(struct md_conf, md_size) == 4);
static_assert(offsetof(struct md_conf, md_type) == 8);
#endif

// md_type
#define MD_UNCONFIGURED 0
#define MD_KMEM_FIXED 1      // kernel memory given to the unit; no request sets it
#define MD_KMEM_ALLOCATED 2  // kernel memory the driver allocated
#define MD_UMEM_SERVER 3     // a user process's memory, served by that process

// Requests (group 'r') on the raw partition.  The lengths are those of the
// 32-bit target's record.
#define MD_GETCONF 0x400c7200UL  // out: struct md_conf
#define MD_SETCONF 0x800c7201UL  // in: struct md_conf
#if __SIZEOF_POINTER__ == 4
static_assert(((MD_GETCONF >> 16) & 0x1fff) == sizeof(struct md_conf));
static_assert(((MD_SETCONF >> 16) & 0x1fff) == sizeof(struct md_conf));
#endif

// A served range must end below the top of user space.
#define MD_UMEM_LIMIT 0xeffff000u

// ---- The unit.
//
// Locks: md_device_lock orders unit creation and removal and is taken
// before sc_lock and the disk's dk_openlock.  sc_lock (sleeping) guards
// sc_md, sc_buflist and the server's wait on sc_cv; kernel-memory copies
// run under it, the server copies with it released.  While the unit is
// served only the server changes sc_md.
struct md_softc {
    device_t sc_dev;
    struct disk sc_dkdev;     // driver record mddkdriver
    struct md_conf sc_md;
    kmutex_t sc_lock;
    kcondvar_t sc_cv;         // "mdidle": the server waits here for work
    struct bufq* sc_buflist;  // requests for the server, "fcfs"
};

extern "C" {
extern kmutex_t md_device_lock;
extern struct cfdriver md_cd;
extern struct cfattach md_ca;
extern const struct bdevsw md_bdevsw;
extern const struct cdevsw md_cdevsw;

// The pseudo-device's start-up: the unit lock and the attachment.
void mdattach(int count);

int mdopen(dev_t dev, int flag, int fmt, struct lwp* l);
// The last close removes the unit; a configured unit stays, and that
// close answers EBUSY.
int mdclose(dev_t dev, int flag, int fmt, struct lwp* l);
int mdread(dev_t dev, struct uio* uio, int flags);
int mdwrite(dev_t dev, struct uio* uio, int flags);
void mdstrategy(struct buf* bp);
// A server's set-configuration request sleeps here until a signal ends
// the service.
int mdioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
// Sectors of a configured unit, else 0.
int mdsize(dev_t dev);
}
