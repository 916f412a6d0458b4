/*
 * Finds an adapter by its index in the emulator's own list and passes on what its chip model
 * holds, giving an empty vector or 0 when the index is past the end.
 */
#include "dev/usb/tests/axe_model_probe.h"

#include "dev/usb/usb_axe_device.h"

namespace {

emu::usb::AxeDevice* adapter(unsigned n) {
    const auto& all = emu::usb::AxeDevice::all();
    return n < all.size() ? all[n] : nullptr;
}

}  // namespace

std::vector<uint8_t> axe_model_gpio_writes(unsigned n) {
    auto* a = adapter(n);
    return a ? a->chip().gpio_writes() : std::vector<uint8_t>{};
}

std::vector<uint8_t> axe_model_reset_writes(unsigned n) {
    auto* a = adapter(n);
    return a ? a->chip().reset_writes() : std::vector<uint8_t>{};
}

uint16_t axe_model_medium(unsigned n) {
    auto* a = adapter(n);
    // A missing adapter and a medium word of 0 look the same to the caller.
    return a ? a->chip().medium() : 0;
}

uint16_t axe_model_rx_control(unsigned n) {
    auto* a = adapter(n);
    return a ? a->chip().rx_control() : 0;
}
