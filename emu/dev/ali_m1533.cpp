#include "dev/ali_m1533.h"

namespace emu {

namespace {
PciFunction::Ids ali_ids() {
    PciFunction::Ids ids;
    ids.vendor = AliM1533::kVendorId;
    ids.device = AliM1533::kDeviceId;
    ids.revision = AliM1533::kRevisionId;
    ids.class_code = AliM1533::kClass;
    ids.header_type = 0;
    return ids;
}
}  // namespace

AliM1533::AliM1533() : PciFunction(ali_ids()) {
    // The chip's own registers (ISA decode, interrupt routing, ...) are kept
    // as plain storage: nothing on the board depends on their effect yet,
    // and software that programs them reads back what it wrote.
    for (unsigned r = 0x40; r < 0x100; r += 4) set_writable(r, 4, 0xffffffff);
}

void AliM1533::reset() {
    PciFunction::reset();
    log58_.clear();
}

bool AliM1533::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    if (reg <= kIdeStateReg && kIdeStateReg < reg + size)
        log58_.push_back({clock_ ? clock_->now() : 0, static_cast<uint8_t>(v >> (8 * (kIdeStateReg - reg)))});
    return false;  // the store keeps the value
}

}  // namespace emu
