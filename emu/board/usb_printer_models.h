// The printer, scanner and Rio player kinds of --usb-device:
//
//   printer[,file=PATH,bidi=no,back=FILE,busy-us=N,paperout@BYTES,never-select,reset=21]
//       a printer-class interface (dev/usb/usb_printer.h): what it is
//       sent goes to PATH; bidi=no leaves out the bidirectional alternate;
//       back=FILE is sent once on the back channel; busy-us=N NAKs the
//       data endpoint N us after every packet; paperout@BYTES (repeatable)
//       reports paper empty from that byte count for 16 KiB; never-select
//       never reports the printer selected; reset=21 stalls the soft reset
//       sent to recipient "other", taking only the class's own form.
//   scanner[,reply=FILE,vid=,pid=]
//       a bulk pair (dev/usb/usb_scanner.h), FILE's bytes its one reply.
//   rio[,vid=,pid=]
//       a Rio player: a bulk loopback and vendor requests.
#pragma once

#include <memory>
#include <string>

#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

// The models of this family: null with err empty when `spec.name` is none
// of them.
std::unique_ptr<usb::Device> make_usb_printer_device(Clock& clock, const DeviceSpec& spec,
                                                     const usb::DeviceFaults& f, std::string& err);

}  // namespace emu
