/*
 * Runs one channel's bus-master DMA. A host write that sets the start bit loads the walk state
 * from the table pointer and calls the start callback; the device side then calls transfer(),
 * which pulls descriptors through next_region() as each region runs out. The walk state survives
 * between calls, so one table can be consumed in several pieces. Errors and the end of the table
 * both clear the active bit but leave the start bit set.
 */
#include "dev/ide/pciide_bm.h"

#include <algorithm>

namespace emu {

void PciIdeBusMaster::reset() {
    cmd_ = 0;
    status_ = 0;
    prd_ = 0;
    entry_ = region_addr_ = region_left_ = 0;
    last_ = false;
}

uint32_t PciIdeBusMaster::read(unsigned off, unsigned size) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
        const unsigned o = (off + i) & 7;
        uint8_t b = 0;
        if (o == 0) b = cmd_;
        else if (o == 2) b = status_;
        else if (o >= 4) b = static_cast<uint8_t>(prd_ >> (8 * (o - 4)));
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

void PciIdeBusMaster::write(unsigned off, unsigned size, uint32_t v) {
    for (unsigned i = 0; i < size; ++i) {
        const unsigned o = (off + i) & 7;
        const uint8_t b = static_cast<uint8_t>(v >> (8 * i));
        if (o == 0) {
            const bool was = (cmd_ & kCmdStart) != 0;
            cmd_ = b & (kCmdStart | kCmdToMemory);
            // Only a 0 to 1 change of the start bit begins a walk. State is complete before the
            // callback, so that may call transfer() at once. Rewriting a set bit does not rewind
            // the table.
            if (!was && (cmd_ & kCmdStart)) {
                status_ |= kStActive;
                entry_ = prd_;
                region_left_ = 0;
                last_ = false;
                if (started_) started_(ctx_);
            } else if (was && !(cmd_ & kCmdStart)) {
                status_ &= ~kStActive;
            }
        } else if (o == 2) {
            // Active ignores host writes, and error and interrupt clear on ones: status 0x05
            // written with 0x24 becomes 0x21.
            status_ = static_cast<uint8_t>((status_ & (kStActive | kStError | kStIrq)) & ~(b & (kStError | kStIrq)));
            status_ |= b & (kStDrv0 | kStDrv1);
        } else if (o >= 4) {
            const unsigned sh = 8 * (o - 4);
            prd_ = (prd_ & ~(0xffu << sh)) | (uint32_t(b) << sh);
            prd_ &= ~3u;
        }
    }
}

bool PciIdeBusMaster::next_region() {
    uint8_t e[8];
    if (!dma_.dma_read(entry_, e, sizeof e)) return false;
    const uint32_t addr = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16 | uint32_t(e[3]) << 24;
    const uint32_t ctl = uint32_t(e[4]) | uint32_t(e[5]) << 8 | uint32_t(e[6]) << 16 | uint32_t(e[7]) << 24;
    const uint32_t count = (ctl & 0xffff) ? (ctl & 0xffff) : 0x10000;
    // A region may not cross a 64 KiB boundary.
    if ((addr & 0xffff) + count > 0x10000) return false;
    entry_ += 8;
    region_addr_ = addr;
    region_left_ = count;
    last_ = (ctl & kPrdEot) != 0;
    return true;
}

size_t PciIdeBusMaster::transfer(bool to_memory, uint8_t* buf, size_t len, bool& error) {
    error = false;
    if (!running()) return 0;
    auto fail = [&] {
        status_ = static_cast<uint8_t>((status_ | kStError) & ~kStActive);
        error = true;
    };
    if (to_memory != this->to_memory() || !master_(ctx_)) {
        fail();
        return 0;
    }
    size_t moved = 0;
    while (moved < len) {
        if (region_left_ == 0) {
            // A device asking for more than the table holds gets a short count with `error` false,
            // not a failure.
            if (last_) break;
            if (!next_region()) {
                fail();
                return moved;
            }
            continue;
        }
        const size_t k = std::min<size_t>(len - moved, region_left_);
        const bool ok = to_memory ? dma_.dma_write(region_addr_, buf + moved, k) : dma_.dma_read(region_addr_, buf + moved, k);
        if (!ok) {
            fail();
            return moved;
        }
        moved += k;
        region_addr_ += static_cast<uint32_t>(k);
        region_left_ -= static_cast<uint32_t>(k);
    }
    // The table is used up: the engine goes idle.  Otherwise (the device
    // moved less than the table describes) it stays active.
    if (region_left_ == 0 && last_) status_ &= ~kStActive;
    return moved;
}

}  // namespace emu
