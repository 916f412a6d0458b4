// Test doubles under the Tulip PCI front end and the NWay/MII glue in
// tlp_host_tests: the chip core, the ROM and media code and the MII layer,
// recording what the code under test asks of them.  The program is built
// without the real ones, so these are the only definitions it links.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dev/ic/tulipvar.h"

namespace tlp_test {

struct doubles {
    // tlp_read_srom: the ROM the chip holds and its address width.
    std::vector<uint8_t> rom = std::vector<uint8_t>(128, 0);
    int rom_addrbits = 6;
    // Address extraction: a result and where the address comes from.
    std::function<int(struct tlp_ctrl_state*, uint8_t*)> isv_enaddr = [](struct tlp_ctrl_state*, uint8_t*) {
        return 0;
    };
    std::function<int(struct tlp_ctrl_state*, uint8_t*)> parse_old = [](struct tlp_ctrl_state*, uint8_t*) {
        return 0;
    };
    int attach_error = 0;
    int intr_result = 0;
    int mediachg_result = 0;
    int phys_found = 0;  // PHYs mii_attach finds

    struct attach_call {
        struct tlp_ctrl_state* sc;
        uint8_t enaddr[6];
        std::string name;
    };
    std::vector<attach_call> attached;
    std::vector<struct tlp_ctrl_state*> detached;
    std::vector<struct tlp_ctrl_state*> interrupted;
    std::vector<struct tlp_ctrl_state*> started;
    std::vector<uint32_t> idled;
    std::vector<struct tlp_media_info*> sia_applied;
    std::vector<std::string> events;  // "mediachg", "csr14=0", ... in order
    int read_srom_calls = 0;
    int mii_ticks = 0;
    int mii_polls = 0;
    int bitbang_reads = 0;
    const struct mii_bitbang_table* bitbang_ops = nullptr;
    device_t bitbang_dev = nullptr;
};

doubles& dbl();
void reset_doubles();

}  // namespace tlp_test
