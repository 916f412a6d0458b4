// The USB host controllers of --usb and the devices of --usb-device, as
// the board builds them (dev/usb/).
#pragma once

#include <string>
#include <vector>

#include "board/registry.h"
#include "dev/usb/ohci.h"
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

// --stats lines of the USB functions with a far end of their own: the
// serial ports' lines and the audio function's takes.
void print_usb_function_stats();

// Builds controller k of `controllers` (ohci0, ohci1, ... on PCI device 20
// + k unless dev= says otherwise) and then each device; false with a
// reason naming the option.
bool create_usb(CatsBoard& board, const std::vector<DeviceSpec>& controllers, const std::vector<DeviceSpec>& devices,
                std::string& err);
// The same in parts, for a host program that runs the models on its own
// clock and memory: a controller's options from its --usb text (number
// `index`: its PCI device and capture file too), and the devices of
// --usb-device texts plugged into `controllers` (bus=N picks one).
bool usb_controller_options(const DeviceSpec& spec, unsigned index, usb::OhciOptions& o, unsigned& pci_dev,
                            std::string& pcap_path, std::string& err);
bool plug_usb_devices(Clock& clock, usb::UsbTree& tree, const std::vector<usb::OhciCore*>& controllers,
                      const std::vector<DeviceSpec>& devices, std::string& err);
// The --help lines of --usb and --usb-device.
std::string usb_options_help();
// For a family's factory: whether `key` is one every kind takes (at=,
// bus=, the common faults), and a number key within lo..hi (def when not
// given), false with a reason.
bool usb_common_key(const std::string& key);
bool usb_spec_number(const DeviceSpec& spec, const char* key, uint64_t def, uint64_t lo, uint64_t hi, uint64_t& out,
                     std::string& err);

}  // namespace emu
