// Test doubles of the aic7xxx core under the PCI front end's host tests
// (ahc_pci_host_tests): the order of the core calls, what the adapter
// looked like at ahc_init, and scripted answers of the SCB slot probe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dev/ic/aic7xxxvar.h"

namespace ahc_test {

struct core_calls {
    std::vector<std::string> calls;  // "softc_init", "reset", "init", ...
    int softc_init_error = 0, reset_error = 0, init_error = 0;
    uint32_t reset_sets_flags = 0;  // what the reset finds (AHC_NO_BIOS_INIT)
    // The adapter as ahc_init found it.
    uint32_t init_flags = 0, init_features = 0;
    uint8_t init_our_id = 0;
    int intr_calls = 0;
    // Slots the probe finds; none set: 16.
    std::function<int(struct ahc_adapter_state*)> probe_scbs;
};

core_calls& core();

}  // namespace ahc_test
