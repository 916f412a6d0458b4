// --usb-device usscanner (the SCSI-over-USB scanner) and isd-ata (the
// USB-to-IDE adapter), each over a --disk image.
#pragma once

#include <memory>
#include <string>

#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

// nullptr with err empty when the kind is neither.
std::unique_ptr<usb::Device> make_usb_uisd_device(Clock& clock, const DeviceSpec& spec,
                                                       const usb::DeviceFaults& f, std::string& err);

}  // namespace emu
