// A RAM block driver for tests, attached through the device switches as
// "ramblk" (block and character majors chosen at attach).  Each unit is
// one disk of kUnitBytes with an in-core label: partition 'a' covers the
// disk after its first kLabelSectors sectors, 'c' the whole disk; the
// minor is unit * 8 + partition.  It answers DIOC_PARTINFO, moves bytes at
// once inside the strategy call or holds the request until the test
// completes it as from a hardware interrupt, and counts what it saw.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/disklabel.h"

namespace ramblk {

constexpr int kUnits = 2;
constexpr int kPartitions = 8;
constexpr size_t kUnitBytes = 512 * 1024;
constexpr uint32_t kLabelSectors = 16;
constexpr int kMaxHeld = 32;

// now: inside the strategy call; interrupt: held until complete_held,
// which completes each request from a played hardware interrupt.
enum class completion { now, interrupt };

struct unit {
    uint8_t* data;                  // kUnitBytes, kmem, kept across attaches
    struct disklabel label;
    completion mode;
    int opens[kPartitions];         // driver opens minus closes, per partition
    int open_calls, close_calls;    // every call, all partitions
    int last_close_flags;
    int strategy_calls, reads, writes;
    int ioctl_calls;
    int64_t last_bcount;            // of the last transfer
    int fail_next;                  // the next transfer fails with this, once
    int open_error;                 // opens fail with this while nonzero
    struct buf* held[kMaxHeld];
    int nheld;
};

extern unit units[kUnits];
extern int bmajor, cmajor;

// Attaches the driver once (later calls only reset), zeroes every unit's
// data and counters and writes fresh labels.
void attach();
// The block and character device numbers of a unit's partition.
dev_t bdev(int unit, int part);
dev_t cdev(int unit, int part);
// Completes the held requests of a unit in order; returns how many.
int complete_held(int unit);
// Sets partition part's file-system geometry (type, fragment size,
// fragments per block).
void set_fs(int unit, int part, uint8_t fstype, uint32_t frag_size, uint8_t frags_per_block);

}  // namespace ramblk
