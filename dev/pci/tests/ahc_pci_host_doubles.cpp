// Stand-ins for ahc_pci_host_tests only: the aic7xxx core routines the PCI
// front end calls, recording what it hands them.  The program is built
// without the real core, so these are its only definitions.
#include "dev/pci/tests/ahc_pci_host_doubles.h"

namespace ahc_test {

core_calls& core() {
    static core_calls c;
    return c;
}

}  // namespace ahc_test

using ahc_test::core;

extern "C" {

void ahc_set_name(struct ahc_adapter_state* ahc, const char* name) { ahc->name = name; }
int ahc_softc_init(struct ahc_adapter_state* ahc) {
    core().calls.push_back("softc_init");
    ahc->unpause = 0;
    ahc->pause = PAUSE;
    return core().softc_init_error;
}
int ahc_reset(struct ahc_adapter_state* ahc) {
    core().calls.push_back("reset");
    ahc->flags |= core().reset_sets_flags;
    return core().reset_error;
}
void ahc_intr_enable(struct ahc_adapter_state*, int enable) {
    core().calls.push_back(enable ? "intr_enable" : "intr_disable");
}
int ahc_init(struct ahc_adapter_state* ahc) {
    core().calls.push_back("init");
    core().init_flags = ahc->flags;
    core().init_features = ahc->features;
    core().init_our_id = ahc->our_id;
    return core().init_error;
}
int ahc_attach(struct ahc_adapter_state*) {
    core().calls.push_back("attach");
    return 1;
}
void ahc_free(struct ahc_adapter_state*) { core().calls.push_back("free"); }
int ahc_intr(struct ahc_adapter_state*) {
    core().intr_calls++;
    return 1;
}
int ahc_probe_scbs(struct ahc_adapter_state* ahc) {
    core().calls.push_back("probe_scbs");
    return core().probe_scbs ? core().probe_scbs(ahc) : 16;
}

}  // extern "C"
