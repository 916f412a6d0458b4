// The wedge driver's own records: one softc per wedge and the slot table.
// For dev/dkwedge/dk.cpp and its tests only.
#pragma once

#include <stdint.h>

#include "sys/callout.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/dkwedge.h"
#include "sys/rwlock.h"

struct bufq;

typedef uint64_t dev_t;

// sc_flags
#define DK_F_DRAINWAIT 0x1  // a detach sleeps until sc_iopend drops to 0

// Locking: the slot table under dkwedges_lock; sc_plink under the parent's
// dk_openlock; sc_bufq, sc_iopend and sc_flags at the block-I/O level only.
// sc_state is set under dkwedges_lock and read by the entry points without
// a lock.
struct dkwedge_softc {
    device_t sc_dev;
    struct cfdata sc_cfdata;  // "dk"/"dk", unit = slot, a cloning row
    char sc_wname[DKW_WNAMELEN];
    int sc_state;  // DKW_STATE_*
    struct disk* sc_parent;
    int64_t sc_offset;  // in the parent's sectors
    uint64_t sc_size;
    char sc_ptype[DKW_PTYPELEN];
    dev_t sc_pdev;  // the parent's raw partition, block device
    struct {
        struct dkwedge_softc* le_next;
        struct dkwedge_softc** le_prev;
    } sc_plink;  // on the parent's dk_wedges
    struct disk sc_dk;
    struct bufq* sc_bufq;
    callout_t sc_restart;
    unsigned sc_iopend;  // accepted by dkstrategy, not yet completed
    int sc_flags;        // DK_F_*
};

extern "C" {
extern struct dkwedge_softc** dkwedges;
extern unsigned ndkwedges;
extern krwlock_t dkwedges_lock;
}
