// Common routines for simple disk drivers: the per-unit record the library
// keeps (open masks, label, queue) and the driver's table of callbacks.
//
// Locking: the open masks and DKF_LABELLING change under the unit disk's
// dk_openlock; the queue is touched only at the block-I/O interrupt level.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/disk.h"
#include "sys/module.h"

struct buf;
struct dk_softc;
struct bufq;
struct disklabel;
struct lwp;
struct pathbuf;
struct vnode;
struct cfdriver;
struct cfattach;

typedef uint64_t dev_t;

// A driver's description of itself (one static table per driver).
struct dk_intf {
    int di_dtype;            // d_drive_type of default labels
    const char* di_dkname;   // label type name, and the name in messages
    int (*di_open)(dev_t dev, int flags, int fmt, struct lwp* l);
    int (*di_close)(dev_t dev, int flags, int fmt, struct lwp* l);
    void (*di_strategy)(struct buf* bp);
    void (*di_diskstart)(struct dk_softc* dksc);  // runs the queue after a put
};

#define DK_XNAME_SIZE 8

// Per-unit state; zero-filled by dk_sc_init.
struct dk_softc {
    void* sc_drvfirst;             // the driver's own, untouched here
    uint32_t sc_flags;             // DKF_*
    char sc_xname[DK_XNAME_SIZE];  // not NUL-terminated when 8 long
    struct disk sc_dkdev;          // dk_name points at sc_xname
    struct bufq* sc_bufq;
    void* sc_drvlast;              // the driver's own, untouched here
};

// sc_flags
#define DKF_INITED 0x10000        // configured; most entry points refuse otherwise
#define DKF_WLABEL 0x20000        // label sectors writable
#define DKF_LABELLING 0x40000     // a set-label or write-label request runs
#define DKF_WARNLABEL 0x80000     // say why no label could be read
#define DKF_LABELSANITY 0x100000  // check a label read against the disk's size
#define DKF_TAKEDUMP 0x200000     // the unit may take crash dumps

extern "C" {
// Set while a crash dump through these routines runs; unlocked (dumps run
// with the system stopped).
extern int dk_dumping;

void dk_sc_init(struct dk_softc* dksc, const char* xname);
int dk_open(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev, int flags, int fmt,
            struct lwp* l);
int dk_close(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev, int flags, int fmt,
             struct lwp* l);
void dk_strategy(const struct dk_intf* di, struct dk_softc* dksc, struct buf* bp);
int dk_size(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev);
int dk_dump(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev, int64_t blkno, void* va,
            size_t size);
int dk_ioctl(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev, unsigned long cmd,
             void* data, int flag, struct lwp* l);
void dk_getdefaultlabel(const struct dk_intf* di, struct dk_softc* dksc, struct disklabel* lp);
void dk_getdisklabel(const struct dk_intf* di, struct dk_softc* dksc, dev_t dev);
// The "dk_subr" module's command routine: load and unload succeed.
int dk_subr_modcmd(modcmd_t cmd, void* arg);
// Opens the block device the path names for reading and writing; *vpp is an
// unnamed vnode for it that keeps the device open on its own.
[[nodiscard]] int dk_lookup(struct pathbuf* pb, struct lwp* l, struct vnode** vpp);
// Attaches unit `unit` of a pseudo-disk made on its first open; its softc,
// or null when memory is short.
void* dk_attach_pseudo_unit(const struct cfdriver* cd, const struct cfattach* ca, int16_t unit);

// The label and open bookkeeping these routines keep, for the disks that
// keep their own unit records (ccd, vnd).  Callers hold their open lock.
//
// src in a label's name field of n bytes, zero-padded, NUL-terminated only
// when short.
void dk_copy_name(char* dst, const char* src, size_t n);
// The open masks for partition bit `bit` through fmt (S_IFCHR, S_IFBLK;
// other values change neither mask), and dk_openmask their union.
void dk_set_openmask(struct disk* dk, int fmt, uint32_t bit, bool open);
// A unit's label before one is read: geometry dg, the raw partition over
// the whole unit (clamped to 32 bits), a fictitious pack, checksummed.
void dk_fake_label(struct disklabel* lp, const struct disk_geom* dg, const char* type_name, int dtype);
// The label kept when none could be read: the raw partition becomes a fast
// file system of the pack "default label".
void dk_fake_label_ffs(struct disklabel* lp);
// Warns when a label read from a unit of `sectors` sectors disagrees with
// it: the total, or a partition that ends beyond it.
// xname is printed up to xname_size bytes (it need not be NUL-terminated).
void dk_check_label(const struct disklabel* lp, uint64_t sectors, const char* xname, size_t xname_size,
                    const char* dkname);
// Installs nlp as dk's label and, with `write`, writes it through strategy
// to the raw partition of dev's unit.
int dk_install_label(struct disk* dk, dev_t dev, void (*strategy)(struct buf*), struct disklabel* nlp, bool write);
}
