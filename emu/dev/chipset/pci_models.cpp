/*
 * Supplies PCI functions for exercising a host: a bridge with a function behind it and optionally
 * a second bridge, and a memory-to-memory copier. The copier's registers are written through its
 * BAR; a start bit runs the copy inside that write, and the interrupt level is then recomputed
 * from the control and status registers.
 */
#include "dev/chipset/pci_models.h"

namespace emu {

namespace {

PciFunction::Ids bridge_ids() {
    PciFunction::Ids i;
    i.vendor = 0x1011;
    i.device = 0x0024;
    i.revision = 0x02;
    i.class_code = 0x060400;
    i.header_type = 1;
    return i;
}

PciFunction::Ids test_ids(uint16_t device, uint8_t pin) {
    PciFunction::Ids i;
    i.vendor = kTestPciVendor;
    i.device = device;
    i.revision = 0x01;
    i.class_code = 0xff0000;
    i.int_pin = pin;
    return i;
}

}  // namespace

PciBridgeModel::PciBridgeModel(unsigned behind_pin, bool unnumbered, int loop_dev)
    : bridge_(bridge_ids()), behind_(test_ids(0x0002, static_cast<uint8_t>(behind_pin))), loop_(bridge_ids()),
      loop_dev_(loop_dev) {
    behind_.define_bar(0, PciFunction::BarKind::Mem32, 0x1000);
    bridge_.leave_unnumbered(unnumbered);
    loop_.point_back(true);
}

bool PciBridgeModel::place(PciBus& bus, unsigned dev, unsigned behind) {
    // The bridge joins the bus last, so failing at an earlier step leaves that bus unchanged. A
    // negative loop_dev_ leaves the second bridge out.
    if (bus.function(dev, 0) != nullptr || behind >= PciBus::kDevices) return false;
    if (!bridge_.secondary().add(behind, 0, &behind_)) return false;
    if (loop_dev_ >= 0 && !bridge_.secondary().add(static_cast<unsigned>(loop_dev_), 0, &loop_)) return false;
    return bus.add(dev, 0, &bridge_);
}

PciDmaTester::PciDmaTester(DmaPort& dma) : PciFunction(test_ids(0x0001, 1)), dma_(dma) {
    define_bar(0, BarKind::Mem32, 32);
}

void PciDmaTester::reset() {
    PciFunction::reset();
    src_ = dst_ = len_ = ctrl_ = status_ = count_ = 0;
    buf_.clear();
}

uint32_t PciDmaTester::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar != 0 || size != 4) return 0xffffffff;
    switch (off) {
    case kSrc: return src_;
    case kDst: return dst_;
    case kLen: return len_;
    case kCtrl: return ctrl_;
    case kStatus: return status_;
    case kCount: return count_;
    default: return 0;
    }
}

void PciDmaTester::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar != 0 || size != 4) return;
    switch (off) {
    case kSrc: src_ = v; break;
    case kDst: dst_ = v; break;
    case kLen: len_ = v; break;
    case kCtrl:
        // Only the interrupt enable is kept, so the start bit never reads back as set.
        ctrl_ = v & kCtrlIrq;
        if (v & kCtrlStart) start();
        break;
    case kStatus: status_ &= ~(v & (kStatusDone | kStatusError)); break;
    default: break;
    }
    update_irq();
}

void PciDmaTester::start() {
    ++count_;
    // The length is checked before the buffer is resized, so a huge value written by the host
    // allocates nothing. A refused start still counts and still reports done, with the error bit.
    bool ok = (command() & pcicfg::kCmdMaster) != 0 && len_ <= kMaxLen;
    if (ok) {
        buf_.resize(len_);
        // The source is read completely before the write, so overlapping ranges copy the original
        // bytes; if the read fails, no write is attempted.
        ok = dma_.dma_read(src_, buf_.data(), len_) && dma_.dma_write(dst_, buf_.data(), len_);
    }
    status_ |= kStatusDone | (ok ? 0 : kStatusError);
}

void PciDmaTester::update_irq() { set_intx((ctrl_ & kCtrlIrq) != 0 && (status_ & kStatusDone) != 0); }

}  // namespace emu
