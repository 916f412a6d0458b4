// What the board cases of sd0 share, whichever bus it sits on: the seeded
// sector patterns the host checkers generate too, requests through the
// block switch, and sd0 once the device tree has found it.
#pragma once

#include <stdint.h>

#include "dev/scsipi/sdvar.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/systm.h"
#include "ufs/tests/ffs_board_support.h"

namespace sd_board {

constexpr uint32_t kSdMajor = 24;
constexpr int kSector = 512;

// The bytes of a sector under a seed: the host generates the same.
inline uint8_t pattern_byte(uint32_t sector, uint32_t off, uint32_t seed) {
    return static_cast<uint8_t>(sector * 37 + off * 7 + seed + (off >> 9));
}

inline void fill(uint8_t* p, uint32_t sector, int count, uint32_t seed) {
    for (int s = 0; s < count; s++)
        for (int i = 0; i < kSector; i++)
            p[s * kSector + i] = pattern_byte(sector + static_cast<uint32_t>(s), static_cast<uint32_t>(i), seed);
}

inline bool matches(const uint8_t* p, uint32_t sector, int count, uint32_t seed) {
    for (int s = 0; s < count; s++)
        for (int i = 0; i < kSector; i++)
            if (p[s * kSector + i] != pattern_byte(sector + static_cast<uint32_t>(s), static_cast<uint32_t>(i), seed))
                return false;
    return true;
}

// Through the block switch, as the file systems reach a disk.
inline struct buf* start_io(dev_t dev, bool read, int64_t blkno, void* data, int len) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = read ? B_READ : B_WRITE;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_data = data;
    bp->b_bcount = bp->b_resid = len;
    bdev_strategy(bp);
    return bp;
}

inline int finish_io(struct buf* bp) {
    const int error = biowait(bp);
    putiobuf(bp);
    return error;
}

inline int unit_io(dev_t dev, bool read, int64_t blkno, void* data, int len) {
    return finish_io(start_io(dev, read, blkno, data, len));
}

// The device tree, once per boot, and sd0 once its bus's probe has
// attached it (waiting at most `ticks`).
inline struct sd_softc* sd_unit0(int ticks = 3000) {
    static bool configured;
    if (!configured) {
        ffs_board::setup s;
        s.ndrives = 0;
        configured = ffs_board::configure(s);
        if (!configured) return nullptr;
    }
    for (int i = 0; i < ticks; i++) {
        if (device_t d = device_find_by_xname("sd0"); d != nullptr && device_is_active(d))
            return static_cast<struct sd_softc*>(device_private(d));
        kpause("sdwait", false, 1, nullptr);
    }
    return nullptr;
}

}  // namespace sd_board
