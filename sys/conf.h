// Device switches: the block and character entry points of each driver,
// indexed by major number, and the name table tying a driver name to its
// two majors.
//
// A dev_t is 64 bits: the major is bits 8-19 of the low word, every other
// bit (0-7 and 20-31) belongs to the minor and is carried through the
// conversions unchanged.
//
// Locking: device_lock guards the three tables (registration, the name
// conversions and the open-time lookups).  The plain lookups and the
// non-open wrappers read the arrays without it, so a switch must stay
// installed while any of its devices is open.  The wrappers call the driver
// with no lock held, whatever DEVSW_MPSAFE says.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/mutex.h"

typedef uint64_t dev_t;
#ifndef NODEV
#define NODEV ((dev_t) ~(dev_t)0)
#endif

struct buf;
struct knote;
struct lwp;
struct tty;
struct uio;
struct sysctlnode;

#define DEVSW_MAX_SLOTS 512

#define DEVSW_TYPEMASK 0xff
#define DEVSW_OTHER 0
#define DEVSW_TAPE 1
#define DEVSW_DISK 2
#define DEVSW_TTY 3
#define DEVSW_MPSAFE 0x100

#include "sys/poll.h"

static inline uint32_t devsw_major(dev_t dev) { return static_cast<uint32_t>(dev >> 8) & 0xfffu; }
// The minor number: bits 0-7 and 20-31.
static inline uint32_t devsw_minor(dev_t dev) {
    const uint32_t lo = static_cast<uint32_t>(dev);
    return (lo & 0xffu) | ((lo >> 12) & 0xfff00u);
}
// The device number of a major and a minor, the minor split around the major.
static inline dev_t devsw_dev(uint32_t major, uint32_t minor) {
    return (minor & 0xffu) | ((major & 0xfffu) << 8) | ((minor & 0xfff00u) << 12);
}
// The low word of dev with its major replaced.
static inline dev_t devsw_makedev(dev_t dev, uint32_t major) {
    return (static_cast<uint32_t>(dev) & ~0xfff00u) | ((major & 0xfffu) << 8);
}

struct bdevsw {
    int (*d_open)(dev_t dev, int flags, int devtype, struct lwp* l);
    int (*d_close)(dev_t dev, int flags, int devtype, struct lwp* l);
    void (*d_strategy)(struct buf* bp);
    int (*d_ioctl)(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
    int (*d_dump)(dev_t dev, int64_t blkno, void* va, size_t size);
    int (*d_psize)(dev_t dev);
    int (*d_discard)(dev_t dev, int64_t pos, int64_t len);
    int d_flag;
};

struct cdevsw {
    int (*d_open)(dev_t dev, int flags, int devtype, struct lwp* l);
    int (*d_close)(dev_t dev, int flags, int devtype, struct lwp* l);
    int (*d_read)(dev_t dev, struct uio* uio, int flag);
    int (*d_write)(dev_t dev, struct uio* uio, int flag);
    int (*d_ioctl)(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
    void (*d_stop)(struct tty* tp, int rw);
    struct tty* (*d_tty)(dev_t dev);
    int (*d_poll)(dev_t dev, int events, struct lwp* l);
    intptr_t (*d_mmap)(dev_t dev, int64_t off, int prot);  // page cookie, -1 = fail
    int (*d_kqfilter)(dev_t dev, struct knote* kn);
    int (*d_discard)(dev_t dev, int64_t pos, int64_t len);
    int d_flag;
};

// A row of the name table.  Only the first three fields are used; the
// node-creation fields are carried along (zero in rows added at run time).
struct devsw_conv {
    const char* d_name;  // NULL: a free row
    int d_bmajor;        // -1: none
    int d_cmajor;        // -1: none
    int d_class;
    int d_flags;
    int d_vectdim[2];
};

extern "C" {
extern const struct bdevsw** bdevsw;
extern const struct cdevsw** cdevsw;
extern int max_bdevsws, max_cdevsws;
extern const int sys_bdevsws, sys_cdevsws;
extern struct devsw_conv* devsw_conv;
extern int max_devsw_convs;
extern struct devsw_conv devsw_conv0[];
extern kmutex_t device_lock;

void devsw_init(void);
[[nodiscard]] int devsw_attach(const char* devname, const struct bdevsw* bdev, int* bmajor,
                               const struct cdevsw* cdev, int* cmajor);
int devsw_detach(const struct bdevsw* bdev, const struct cdevsw* cdev);

const struct bdevsw* bdevsw_lookup(dev_t dev);
const struct cdevsw* cdevsw_lookup(dev_t dev);
int bdevsw_lookup_major(const struct bdevsw* bdev);
int cdevsw_lookup_major(const struct cdevsw* cdev);

int devsw_name2blk(const char* name, char* buf, size_t len);
int devsw_name2chr(const char* name, char* buf, size_t len);
const char* devsw_blk2name(int bmajor);
const char* bdevsw_getname(int bmajor);
const char* cdevsw_getname(int cmajor);
dev_t devsw_chr2blk(dev_t cdev);
dev_t devsw_blk2chr(dev_t bdev);

int bdev_open(dev_t dev, int flags, int devtype, struct lwp* l);
int bdev_close(dev_t dev, int flags, int devtype, struct lwp* l);
void bdev_strategy(struct buf* bp);
int bdev_ioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
int bdev_dump(dev_t dev, int64_t blkno, void* va, size_t size);
int bdev_type(dev_t dev);
int bdev_size(dev_t dev);
int bdev_discard(dev_t dev, int64_t pos, int64_t len);

int cdev_open(dev_t dev, int flags, int devtype, struct lwp* l);
int cdev_close(dev_t dev, int flags, int devtype, struct lwp* l);
int cdev_read(dev_t dev, struct uio* uio, int flag);
int cdev_write(dev_t dev, struct uio* uio, int flag);
int cdev_ioctl(dev_t dev, unsigned long cmd, void* data, int flag, struct lwp* l);
void cdev_stop(struct tty* tp, int rw);
struct tty* cdev_tty(dev_t dev);
int cdev_poll(dev_t dev, int events, struct lwp* l);
intptr_t cdev_mmap(dev_t dev, int64_t off, int prot);
int cdev_kqfilter(dev_t dev, struct knote* kn);
int cdev_discard(dev_t dev, int64_t pos, int64_t len);
int cdev_type(dev_t dev);

// kern.drivers (a sysctl handler, sys/sysctl.h): one 32-byte record per
// named row of the name table.
int sysctl_kern_drivers(const int* name, unsigned int namelen, void* oldp, size_t* oldlenp, const void* newp,
                        size_t newlen, const int* oname, struct lwp* l, const struct sysctlnode* rnode);

}
