// The --device rows of the PCI crypto accelerators (dev/crypto/hifn.h, dev/crypto/ubsec.h).
#pragma once

#include <string>

#include "board/registry.h"

namespace emu {

extern const DeviceModel kHifnModel;
extern const DeviceModel kUbsecModel;

// The --help lines of both models, under --device.
std::string crypto_device_options_help();

}  // namespace emu
