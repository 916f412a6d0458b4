// The USB keyboard and mouse of --usb-device (`kbd[,apple]`,
// `mouse[,buttons=N,wheel,z,pan,absolute=WxH,pen]`) on the HID function:
// --input lines after "to usb:PORT" drive them, and the keyboard's LED
// reports answer "wait leds=N".
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

// The device for spec when its kind is kbd or mouse (`handled` set), else
// nullptr with `handled` clear.  A bad key: nullptr, `err` set.  `common`
// are the keys every kind takes (at=, bus=, ...).
std::unique_ptr<usb::Device> make_usb_input_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                   std::initializer_list<const char*> common, bool& handled,
                                                   std::string& err);

}  // namespace emu
