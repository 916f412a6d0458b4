// Test doubles of the i8255x chip core under the PCI front end's host
// tests (fxp_pci_host_tests): what the front end handed the core.
#pragma once

#include <vector>

#include "dev/ic/fxpvar.h"

namespace fxp_test {

struct attach_call {
    struct fxp_dev_state* sc;
    int flags;
    int rev;
    bool enabled;
    int (*enable)(struct fxp_dev_state*);
    void (*disable)(struct fxp_dev_state*);
};

struct core_calls {
    std::vector<attach_call> attached;
    std::vector<struct fxp_dev_state*> detached;
    std::vector<struct fxp_dev_state*> disabled;
    int detach_error = 0;
};

core_calls& core();

}  // namespace fxp_test
