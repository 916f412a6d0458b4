// The USB audio kind of --usb-device: `audio` (an Audio Class 1.0 function:
// its unit graph built in or from desc=FILE, the formats of rates=, bits=,
// channels= and format=), and the hooks of its data path (out=, in=,
// in-maxpacket=: board/usb_audio_stream_models.cpp).
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "core/device_spec.h"
#include "dev/usb/usb_audio.h"

namespace emu {

// The device for spec when its kind is `audio` (`handled` set), else
// nullptr with `handled` clear.  A bad key or file: nullptr, `err` set.
// `common` are the keys every kind takes (at=, bus=, ...).
std::unique_ptr<usb::Device> make_usb_audio_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                   std::initializer_list<const char*> common, bool& handled,
                                                   std::string& err);

// The data path's keys, and its part of the options (before the device
// is built) and its stream (after); false with `err` set.
bool usb_audio_stream_key(const std::string& key);
bool usb_audio_stream_options(const DeviceSpec& spec, usb::AudioOptions& o, std::string& err);
bool usb_audio_attach_stream(const DeviceSpec& spec, usb::AudioFunction& dev, std::string& err);

}  // namespace emu
