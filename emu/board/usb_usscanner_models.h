// --usb-device usscanner: the SCSI-over-USB scanner over a --disk unit.
#pragma once

#include <memory>
#include <string>

#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

// nullptr with err empty when the kind is not this one.
std::unique_ptr<usb::Device> make_usb_usscanner_device(Clock& clock, const DeviceSpec& spec,
                                                       const usb::DeviceFaults& f, std::string& err);

}  // namespace emu
