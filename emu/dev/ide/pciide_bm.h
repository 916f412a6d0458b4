// The bus-master IDE DMA engine of one channel (PCI IDE bus-master
// programming interface): 8 bytes of registers, a descriptor table of
// physical regions in memory, walked with bus-master cycles through the
// host bridge's inbound window.
//
//   +0 command  0x01 start/stop, 0x08 direction (1: device to memory)
//   +2 status   0x01 active, 0x02 error, 0x04 interrupt (0x02, 0x04 write
//               one to clear), 0x20 / 0x40 drive 0 / 1 DMA capable (plain)
//   +4 descriptor table pointer (32 bits, dword aligned)
//
// A region descriptor: 32-bit address, then byte count in bits 0-15 (0
// means 64 KiB) and end of table in bit 31.  A region that crosses a 64 KiB
// boundary or reaches outside memory stops the engine with the error bit.
// The engine stays active when the device moved less than the table holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dev/device.h"

namespace emu {

class PciIdeBusMaster {
public:
    static constexpr uint8_t kCmdStart = 0x01, kCmdToMemory = 0x08;
    static constexpr uint8_t kStActive = 0x01, kStError = 0x02, kStIrq = 0x04;
    static constexpr uint8_t kStDrv0 = 0x20, kStDrv1 = 0x40;
    static constexpr uint32_t kPrdEot = 0x80000000u;

    // `dma` reaches memory; `master_enabled` tells whether the function may
    // master the bus (PCI command bit 2).
    using MasterFn = bool (*)(void* ctx);
    using StartFn = void (*)(void* ctx);
    PciIdeBusMaster(DmaPort& dma, MasterFn master_enabled, StartFn started, void* ctx)
        : dma_(dma), master_(master_enabled), started_(started), ctx_(ctx) {}

    void reset();
    // Register access, `off` 0-7.
    uint32_t read(unsigned off, unsigned size) const;
    void write(unsigned off, unsigned size, uint32_t v);

    bool running() const { return (cmd_ & kCmdStart) != 0 && (status_ & kStActive) != 0; }
    bool to_memory() const { return (cmd_ & kCmdToMemory) != 0; }
    // The device side: moves up to `len` bytes of the current transfer,
    // continuing where the last call stopped.  Returns the bytes moved;
    // `error` when the engine stopped with its error bit.  A direction that
    // does not match the command register is an error too.
    size_t transfer(bool to_memory, uint8_t* buf, size_t len, bool& error);
    // The device raised its interrupt: the interrupt bit is set.
    void device_interrupt() { status_ |= kStIrq; }

    uint8_t command() const { return cmd_; }
    uint8_t status() const { return status_; }
    uint32_t table() const { return prd_; }

private:
    bool next_region();

    DmaPort& dma_;
    MasterFn master_;
    StartFn started_;
    void* ctx_;
    uint8_t cmd_ = 0, status_ = 0;
    uint32_t prd_ = 0;
    // Walk state of the running transfer.
    uint32_t entry_ = 0;        // bus address of the next descriptor
    uint32_t region_addr_ = 0;  // current region, what is left of it
    uint32_t region_left_ = 0;
    bool last_ = false;         // the current region is the table's last
};

}  // namespace emu
