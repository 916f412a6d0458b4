#include "dev/chipset/ali_m1533.h"

#include <cstdio>

namespace emu {

namespace {
constexpr uint64_t kCyclesPerUs = Clock::kCpuHz / 1'000'000;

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
    put8(kIdeStateReg, kIdeStateRunning);
}

void AliM1533::reset() {
    PciFunction::reset();
    log58_.clear();
    low_since_[0] = low_since_[1] = 0;
}

bool AliM1533::cfg_write_hook(unsigned reg, unsigned size, uint32_t v) {
    if (reg <= kIdeStateReg && kIdeStateReg < reg + size) {
        const uint64_t now = clock_ ? clock_->now() : 0;
        const uint8_t old = static_cast<uint8_t>(get16(kIdeStateReg));
        const uint8_t b = static_cast<uint8_t>(v >> (8 * (kIdeStateReg - reg)));
        log58_.push_back({now, b});
        if (note_) {
            char line[96];
            std::snprintf(line, sizeof line, "m1533: byte 0x58 <- 0x%02x at %llu us", b,
                          static_cast<unsigned long long>(now / kCyclesPerUs));
            note_(note_ctx_, line);
        }
        for (unsigned c = 0; c < 2; ++c) {
            const uint8_t bit = static_cast<uint8_t>(0x04 << c);
            if ((old & bit) && !(b & bit)) low_since_[c] = now;
            if (!(old & bit) && (b & bit) && note_) {
                char line[96];
                std::snprintf(line, sizeof line, "m1533: IDE channel %u state machine held low for %llu us", c,
                              static_cast<unsigned long long>((now - low_since_[c]) / kCyclesPerUs));
                note_(note_ctx_, line);
            }
        }
    }
    return false;  // the store keeps the value
}

}  // namespace emu
