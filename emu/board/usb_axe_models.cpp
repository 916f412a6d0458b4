// --usb-device axe[,chip=172|178|772|772b,eeprom17=N]: an ASIX USB
// Ethernet adapter (emu/dev/usb/usb_axe_device.h) with the adapter keys
// of board/usb_ether_models.h.

#include "board/usb_axe_models.h"

#include "board/usb_ether_models.h"
#include "dev/usb/usb_axe_device.h"

namespace emu {

std::unique_ptr<usb::Device> make_usb_axe_device(Clock& clock, const DeviceSpec& spec, const usb::DeviceFaults& f,
                                                 std::string& err) {
    err.clear();
    if (spec.name != "axe") return nullptr;
    // The ids default to the chip's own row of the driver's table.
    usb::AxeKind kind = usb::AxeKind::Ax88772;
    if (const std::string* c = spec.get("chip")) {
        if (*c == "172") kind = usb::AxeKind::Ax88172;
        else if (*c == "178") kind = usb::AxeKind::Ax88178;
        else if (*c == "772b") kind = usb::AxeKind::Ax88772B;
    }
    uint16_t vid, pid;
    usb::AxeDevice::default_ids(kind, vid, pid);
    usb::EtherOptions o;
    if (!usb_ether_options(spec, vid, pid, 0x0001, o, err)) return nullptr;
    return usb::make_axe(clock, o, f, err);
}

}  // namespace emu
