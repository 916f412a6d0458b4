// --usb-device kue[,warm,mcast=N,fw-fail=code|fixup|trigger] and upl
// [,pcap=FILE], with the adapter keys of usb_ether_models.h (--nic's keys
// on the device's line, the USB faults, vid=, pid=, bcd=).
#pragma once

#include <memory>
#include <string>

#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

// The device of `spec` when it names kue or upl, else nullptr with `err`
// empty; nullptr with a reason for a bad key.
std::unique_ptr<usb::Device> make_usb_kueupl_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                    std::string& err);

}  // namespace emu
