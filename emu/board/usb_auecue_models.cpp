/*
 * Matches the spec's name to one of two adapter chips, parses its keys over that chip's default
 * ids and hands the options to the chip's maker.
 */
#include "board/usb_auecue_models.h"

#include "board/usb_ether_models.h"
#include "dev/usb/usb_aue_cue.h"

namespace emu {

std::unique_ptr<usb::Device> make_usb_auecue_device(Clock& clock, const DeviceSpec& spec,
                                                    const usb::DeviceFaults& f, std::string& err) {
    usb::EtherOptions o;
    if (spec.name == "aue") {
        // The ADM8515 row (a second-generation part).
        if (!usb_ether_options(spec, 0x07a6, 0x8515, 0x0101, o, err)) return nullptr;
        return usb::make_aue(clock, o, f, err);
    }
    if (spec.name == "cue") {
        // The Netmate row.
        if (!usb_ether_options(spec, 0x0423, 0x000a, 0x0130, o, err)) return nullptr;
        return usb::make_cue(clock, o, f, err);
    }
    // Empty text marks the kind as another's, so anything already in err has to go.
    err.clear();
    return nullptr;
}

}  // namespace emu
