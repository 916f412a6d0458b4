// PCI functions that --device adds for tests of the kernel's PCI code.
//
// "ppb": a transparent PCI-PCI bridge (DC21152 identification, class
// 0x060400) on bus 0 with one plain function behind it.  Keys: dev=N (its
// device number on bus 0, default 9), behind=N (the function's device
// number on the secondary bus, default 0), pin=N (that function's INTx,
// 0-4, default 1), unnumbered (the firmware leaves the bridge's bus
// numbers at 0, so nothing behind it is reachable), loop=N (a second
// bridge at device N of the secondary bus, which the firmware numbers as
// leading back to that same bus).  The function behind
// has vendor 0x5356, device 0x0002, class 0xff0000 and one 4 KiB memory
// BAR with nothing behind it.
//
// "pcidma": a bus-master test function on bus 0 (vendor 0x5356, device
// 0x0001, class 0xff0000, INTA).  Keys: dev=N (default 10).  BAR 0 is a
// 32-byte memory window of 32-bit registers:
//   0x00 SRC    bus address the copy reads from
//   0x04 DST    bus address the copy writes to
//   0x08 LEN    bytes to copy (at most 1 MiB)
//   0x0c CTRL   write: bit 0 starts the copy, bit 1 asks for INTA when it
//               ends; reads back bit 1
//   0x10 STATUS bit 0 done, bit 1 error (a byte of either range outside the
//               host bridge's inbound window onto RAM, LEN too large, or bus
//               mastering off in the command register); write ones to clear,
//               which also drops INTA
//   0x14 COUNT  copies started since reset
// The copy runs at once, through the bridge's inbound window (RAM at PCI
// 0x20000000 as the kernel sets it up): LEN bytes from SRC into a buffer,
// then to DST.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/device.h"
#include "dev/pci.h"

namespace emu {

constexpr uint16_t kTestPciVendor = 0x5356;

class PciBridgeModel : public Device {
public:
    // loop_dev: the looping bridge's device on the secondary bus, or -1.
    PciBridgeModel(unsigned behind_pin, bool unnumbered, int loop_dev = -1);
    // Places the bridge at bus 0 device `dev` and the function behind it
    // at `behind`; false when a slot is taken.
    bool place(PciBus& bus, unsigned dev, unsigned behind);
    void reset() override {}  // the functions are reset with their buses
    PciBridge& bridge() { return bridge_; }
    PciFunction& behind() { return behind_; }

private:
    PciBridge bridge_;
    PciFunction behind_;
    PciBridge loop_;
    int loop_dev_;
};

class PciDmaTester : public PciFunction, public Device {
public:
    static constexpr uint32_t kSrc = 0x00, kDst = 0x04, kLen = 0x08, kCtrl = 0x0c, kStatus = 0x10, kCount = 0x14;
    static constexpr uint32_t kCtrlStart = 0x1, kCtrlIrq = 0x2;
    static constexpr uint32_t kStatusDone = 0x1, kStatusError = 0x2;
    static constexpr uint32_t kMaxLen = 0x100000;

    explicit PciDmaTester(DmaPort& dma);
    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

private:
    void start();
    void update_irq();

    DmaPort& dma_;
    uint32_t src_ = 0, dst_ = 0, len_ = 0, ctrl_ = 0, status_ = 0, count_ = 0;
    std::vector<uint8_t> buf_;
};

}  // namespace emu
