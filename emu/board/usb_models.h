// The USB host controllers of --usb and the devices of --usb-device, as
// the board builds them (dev/usb/).
#pragma once

#include <string>
#include <vector>

#include "board/registry.h"
#include "dev/usb/usb_tree.h"

namespace emu {

class CatsBoard;

// The board's USB devices, plugged into the controllers' root ports and
// the hubs among them.  A warm reboot leaves the cables as they are.
class UsbDevices : public Device {
public:
    explicit UsbDevices(Clock& clock) : tree(clock) {}
    void reset() override {}
    usb::UsbTree tree;
};

// Builds controller k of `controllers` (ohci0, ohci1, ... on PCI device 20
// + k unless dev= says otherwise) and then each device; false with a
// reason naming the option.
bool create_usb(CatsBoard& board, const std::vector<DeviceSpec>& controllers, const std::vector<DeviceSpec>& devices,
                std::string& err);
// The --help lines of --usb and --usb-device.
std::string usb_options_help();

}  // namespace emu
