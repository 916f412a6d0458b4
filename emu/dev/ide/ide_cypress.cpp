/*
 * Builds one PCI device out of a bridge function and two single-channel IDE functions with the
 * same vendor and device numbers. IdeCypress owns all three, and place gives the bus plain
 * pointers to them.
 */
#include "dev/ide/ide_cypress.h"

namespace emu {

namespace {

PciFunction::Ids cy_ids(uint32_t class_code, uint8_t pin) {
    PciFunction::Ids ids;
    ids.vendor = IdeCypressFunction::kVendorId;
    ids.device = IdeCypressFunction::kDeviceId;
    ids.revision = 0x00;
    ids.class_code = class_code;
    ids.header_type = 0x80;  // multi-function
    ids.int_pin = pin;
    return ids;
}

}  // namespace

// The function number doubles as the interrupt pin: 1 is INTA, 2 is INTB. Function 2 also takes
// the secondary legacy ports and IRQ 15.
IdeCypressFunction::IdeCypressFunction(DeviceContext& ctx, unsigned function, uint8_t progif)
    : PciIdeFunction(ctx, cy_ids(0x010100 | progif, static_cast<uint8_t>(function)), 1, function == 2 ? 1 : 0) {
    set_writable(kTimingReg, 4, 0xffffffff);
    // A settable channel may be switched to native mode.
    if (progif & 0x02) set_progif_writable(0x01);
}

IdeCypress::IdeCypress(DeviceContext& ctx, uint8_t progif)
    : fn0_(std::make_unique<PciFunction>(cy_ids(0x060100, 0))),
      ide_{std::make_unique<IdeCypressFunction>(ctx, 1, progif), std::make_unique<IdeCypressFunction>(ctx, 2, progif)} {}

bool IdeCypress::place(PciBus& bus, unsigned dev) {
    // All three slots are checked before the first add, so an occupied one leaves the bus
    // unchanged.
    for (unsigned f = 0; f < 3; ++f)
        if (bus.function(dev, f)) return false;
    return bus.add(dev, 0, fn0_.get()) && bus.add(dev, 1, ide_[0].get()) && bus.add(dev, 2, ide_[1].get());
}

}  // namespace emu
