// --usb-device midi[,jacks=O/I,eps=N,cables=global|per-ep,garble,out=FILE,
// in=FILE,vid=,pid=,mps=]: the USB-MIDI function of dev/usb/usb_midi.h.
#pragma once

#include <memory>
#include <string>

#include "core/device_spec.h"
#include "dev/usb/usb_device.h"

namespace emu {

// The device of `spec` when it names midi, else nullptr with `err` empty;
// nullptr with a reason for a bad key or file.
std::unique_ptr<usb::Device> make_usb_midi_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                  std::string& err);

}  // namespace emu
