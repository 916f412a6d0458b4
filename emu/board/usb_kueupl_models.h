// --usb-device kue[,warm,mcast=N,fw-fail=code|fixup|trigger] and upl
// [,pcap=FILE]: USB network devices on a port of --nic's keys (net=, mac=,
// link=, frame faults) given on the device's line, with vid=, pid= and
// tx-hang@N (from that bulk-out transfer on, none is taken).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/device_spec.h"
#include "dev/net/net_backend.h"
#include "dev/usb/usb_device.h"

namespace emu {

struct NetLinkKeys {
    std::array<uint8_t, 6> mac{};
    uint64_t tx_hang = 0;
};

// The device of `spec` when it names kue or upl, else nullptr with `err`
// untouched; nullptr with a reason for a bad key.
std::unique_ptr<usb::Device> make_usb_kueupl_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                    std::string& err);
// Their ports, for the run loop to look after (tap, tun and socket peers).
const std::vector<HostIo*>& usb_kueupl_ports();

}  // namespace emu
