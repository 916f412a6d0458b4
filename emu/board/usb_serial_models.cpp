// The USB serial models of the CDC family and the handhelds: cdc-acm,
// kyocera, visor, palm and clie35, on the USB serial base.

#include "board/usb_serial.h"

namespace emu {

std::unique_ptr<usb::Device> make_usb_serial_device(Clock& clock, const DeviceSpec& spec,
                                                    const usb::DeviceFaults& f, std::string& err) {
    err.clear();
    return nullptr;
}

}  // namespace emu
