// The HID kinds of --usb-device: `hid` (any report descriptor, timed
// input reports from a file, GET/SET_REPORT recorded).
#pragma once

#include <memory>
#include <string>

#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

// The device for spec when its kind is a HID one (`handled` set), else
// nullptr with `handled` clear.  A bad key or file: nullptr, `err` set.
// `common` are the keys every kind takes (at=, bus=, ...).
std::unique_ptr<usb::Device> make_usb_hid_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                 std::initializer_list<const char*> common, bool& handled,
                                                 std::string& err);

}  // namespace emu
