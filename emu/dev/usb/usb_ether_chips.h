// The Davicom-type (udav) and Realtek RTL8150L (url) USB Ethernet bridges
// on the shared adapter base (usb_ether.h).
#pragma once

#include <memory>
#include <string>

#include "dev/usb/usb_ether.h"

namespace emu::usb {

// --usb-device udav[,nophy] and url, with the adapters' keys; the ids
// default to a row of the driver's table (ST268; QF9700 with nophy;
// RTL8150L).  nullptr with a reason.
std::unique_ptr<Device> make_udav(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::string& err);
std::unique_ptr<Device> make_url(Clock& clock, const EtherOptions& o, const DeviceFaults& f, std::string& err);

}  // namespace emu::usb
