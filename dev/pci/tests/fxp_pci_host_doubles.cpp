// Stand-ins for fxp_pci_host_tests only: the i8255x chip core routines the
// PCI front end calls, recording what it hands them.  The program is built
// without the real core, so these are its only definitions.
#include "dev/pci/tests/fxp_pci_host_doubles.h"

namespace fxp_test {

core_calls& core() {
    static core_calls c;
    return c;
}

}  // namespace fxp_test

using fxp_test::core;

extern "C" {

void fxp_attach(struct fxp_dev_state* sc) {
    core().attached.push_back({sc, sc->flags, sc->rev, sc->enabled, sc->enable, sc->disable});
}
int fxp_detach(struct fxp_dev_state* sc) {
    core().detached.push_back(sc);
    return core().detach_error;
}
int fxp_intr(void*) { return 1; }
void fxp_disable(struct fxp_dev_state* sc) { core().disabled.push_back(sc); }

}  // extern "C"
