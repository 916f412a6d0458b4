// The USB network adapters of --usb-device (udav, url; the other chips add
// theirs beside): their keys split into the adapter's (the --nic keys, the
// USB faults, vid/pid/bcd) and the chip's.
#pragma once

#include <memory>
#include <string>

#include "board/registry.h"
#include "dev/usb/usb_ether.h"

namespace emu {

// The adapter keys of a --usb-device spec, with the ids defaulting to
// `vid`, `pid`, `bcd`; the keys the USB tree takes (at=, bus=, plug-ms=,
// the device faults) are left out.  False with a reason.
bool usb_ether_options(const DeviceSpec& spec, uint16_t vid, uint16_t pid, uint16_t bcd, usb::EtherOptions& o,
                       std::string& err);
// Every network port: --nic's, in order, then the USB adapters'.
std::vector<NetPort*> net_ports(const HostBacking& host);
// udav[,nophy] or url; nullptr with err empty when `spec` names another kind.
std::unique_ptr<usb::Device> make_usb_ether_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                   std::string& err);

}  // namespace emu
