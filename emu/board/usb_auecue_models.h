// The ADMtek (aue) and CATC (cue) USB Ethernet adapters of --usb-device.
#pragma once

#include <memory>
#include <string>

#include "board/registry.h"
#include "dev/usb/usb_device.h"

namespace emu {

// aue or cue with the adapters' keys; nullptr with err empty when `spec`
// names another kind.
std::unique_ptr<usb::Device> make_usb_auecue_device(Clock& clock, const DeviceSpec& spec,
                                                    const usb::DeviceFaults& f, std::string& err);

}  // namespace emu
