// The ASIX USB Ethernet adapters of --usb-device (board/usb_axe_models.cpp).
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

// An axe device from its --usb-device text; nullptr with `err` empty when
// the kind is another's.
std::unique_ptr<usb::Device> make_usb_axe_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                 std::string& err);

}  // namespace emu
