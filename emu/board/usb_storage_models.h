// --usb-device msc: USB mass storage over --disk images (a LUN each).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "board/registry.h"
#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

// The host's disks and power switch the storage kinds take their units
// from; set before the USB devices are made (none: a disk kind fails).
void set_usb_storage_backing(HostBacking* host, PowerSwitch* power);

// create_usb with the storage kinds' backing set first.
bool create_usb_with_storage(CatsBoard& board, HostBacking& host, const std::vector<DeviceSpec>& controllers,
                             const std::vector<DeviceSpec>& devices, std::string& err);

// A storage kind's device; nullptr with err empty when the kind is not one.
std::unique_ptr<usb::Device> make_usb_storage_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                     std::string& err);

// The disk=N[+M...] key's units: each disk taken from the backing, its
// unit's configuration and medium.  False with a reason.
bool usb_storage_units(const DeviceSpec& spec, std::vector<scsi::LunConfig>& units,
                       std::vector<std::unique_ptr<scsi::Medium>>& media, std::string& err);

}  // namespace emu
