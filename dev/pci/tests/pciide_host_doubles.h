// Test doubles under the PCI IDE layer in pciide_host_tests: the
// task-file core's entry points and the Cypress south bridge.  They record
// what the layer asks for.  (The board's compatibility-interrupt hook is
// the real one, over the host's ISA interrupt record.)
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "dev/pci/pciidevar.h"
#include "sys/cons.h"

namespace pciide_test {

struct doubles {
    // wdcprobe's answer for a channel (default: no drives).
    std::function<int(struct ata_channel*)> probe = [](struct ata_channel*) { return 0; };
    // wdcintr's answer for a channel (default: handled).
    std::function<int(struct ata_channel*)> intr = [](struct ata_channel*) { return 1; };
    int detach_error = 0;
    bool cy_handle_present = true;

    std::vector<struct ata_channel*> attached;  // wdcattach, in order
    std::vector<struct ata_channel*> probed;
    std::vector<struct ata_channel*> interrupted;
    std::vector<std::pair<struct ata_channel*, int>> resets;  // wdc_do_reset (channel, poll)
    std::vector<std::pair<int, uint8_t>> cy_writes;             // south bridge (index, value)
};

// Reset to the defaults by every test's set-up.
doubles& dbl();
void reset_doubles();

// The real bus DMA code, with no ranges of its own.
struct arm32_bus_dma_tag dma_tag();
// A console like the board's early one: what it prints reaches
// host::console_take.
extern struct consdev capture_cons;

}  // namespace pciide_test
