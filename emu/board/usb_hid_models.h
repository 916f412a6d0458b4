// The HID kinds of --usb-device: `hid` (any report descriptor, timed
// input reports from a file, GET/SET_REPORT recorded) and `cypress-serial`
// (a serial line in HID reports, its far end taking --com's keys).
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

// cypress-serial[,report=8|32] (board/usb_cypress.cpp).
std::unique_ptr<usb::Device> make_usb_cypress_device(Clock& clock, const DeviceSpec& spec,
                                                     const usb::DeviceFaults& f, std::string& err);

}  // namespace emu
