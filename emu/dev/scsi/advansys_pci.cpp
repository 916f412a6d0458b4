// The AdvanSys chip as a PCI function: I/O BAR 0x10, INTA.
#include "dev/scsi/advansys.h"

namespace emu {

namespace {
PciFunction::Ids adv_ids(const AdvChip::Options& o) {
    PciFunction::Ids ids;
    ids.vendor = 0x10cd;
    ids.device = o.product;
    ids.revision = o.revision;
    ids.class_code = 0x010000;
    ids.int_pin = 1;
    return ids;
}
}  // namespace

// chip_ is built on *bus_, so the bus has to reach its member before the chip is constructed.
AdvPci::AdvPci(Clock& clock, std::unique_ptr<scsi::Bus> bus, std::vector<std::unique_ptr<scsi::Medium>> media,
               DmaPort& dma, const AdvChip::Options& o)
    : PciFunction(adv_ids(o)), bus_(std::move(bus)), media_(std::move(media)), chip_(clock, *bus_, dma, o) {
    define_bar(0, BarKind::Io, 16);
    // The chip's interrupt output is passed on as a level, so INTA falls when the chip drops it.
    chip_.set_irq_listener([this](bool level) { set_intx(level); });
}

void AdvPci::reset() {
    PciFunction::reset();
    chip_.reset();
}

uint32_t AdvPci::bar_read(unsigned bar, uint32_t off, unsigned size) {
    if (bar != 0) return 0xffffffff;
    // A 32-bit access becomes two 16-bit ones; at offset 4 the words at 4 and 6 form the low and
    // high halves.
    if (size == 4) return chip_.read(off, 2) | chip_.read(off + 2, 2) << 16;
    return chip_.read(off, size);
}

void AdvPci::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    if (bar != 0) return;
    // Writing 0x12345678 stores 0x5678 at off first, then 0x1234 at off + 2.
    if (size == 4) {
        chip_.write(off, 2, v & 0xffff);
        chip_.write(off + 2, 2, v >> 16);
        return;
    }
    chip_.write(off, size, v);
}

}  // namespace emu
