// The root bus: it attaches the CPU and the host bridge from their
// configuration rows, each with the locators of its row.

#include <machine/mainbus.h>

#include "sys/device.h"

namespace {

int mainbusmatch(device_t, struct cfdata*, void*) { return 1; }

// Prints just the locators that are set, -1 meaning unset.
int mainbusprint(void* aux, const char*) {
    const auto* mba = static_cast<const struct mainbus_attach_args*>(aux);
    if (mba->mba_base != -1) aprint_normal(" base 0x%x", static_cast<unsigned>(mba->mba_base));
    // The end is inclusive: base 0x1000 with size 0x100 prints "-0x10ff". Sizes 0 and 1 print no
    // range.
    if (mba->mba_size > 1) aprint_normal("-0x%x", static_cast<unsigned>(mba->mba_base + mba->mba_size - 1));
    if (mba->mba_irq != -1) aprint_normal(" irq %d", mba->mba_irq);
    if (mba->mba_drq != -1) aprint_normal(" drq 0x%08x", static_cast<unsigned>(mba->mba_drq));
    if (mba->mba_core != -1) aprint_normal(" core %d", mba->mba_core);
    return QUIET;
}

// Attaches every row that matches; never chooses one.
int mainbussearch(device_t parent, struct cfdata* cf, const int*, void*) {
    // These arguments live on this stack frame, so a child that needs them after its attach
    // returns must copy them.
    struct mainbus_attach_args mba;
    mba.mba_iot = &mainbus_bs_tag;
    const int* loc = cf->cf_loc;
    mba.mba_base = loc[MAINBUSCF_BASE];
    mba.mba_size = loc[MAINBUSCF_SIZE];
    mba.mba_drq = loc[MAINBUSCF_DACK];
    mba.mba_irq = loc[MAINBUSCF_IRQ];
    mba.mba_loc4 = loc[MAINBUSCF_INTRBASE];
    mba.mba_core = loc[MAINBUSCF_CORE];
    // A row without a base also loses its size, irq and drq, whatever it gives for them, so
    // mainbusprint shows at most its core.
    if (mba.mba_base == -1) {
        mba.mba_size = 0;
        mba.mba_irq = -1;
        mba.mba_drq = -1;
    }
    if (config_match(parent, cf, &mba) > 0) (void)config_attach(parent, cf, &mba, mainbusprint);
    // Zero keeps the row from winning the search, so config_search_ia goes on to the next one and
    // its result can be ignored.
    return 0;
}

void mainbusattach(device_t, device_t self, void*) {
    aprint_naive("\n");
    aprint_normal("\n");
    (void)config_search_ia(mainbussearch, self, "mainbus", nullptr);
}

}  // namespace

// Size 0, since the bus keeps no state of its own.
struct cfattach mainbus_ca = {
    "mainbus", {}, 0, DEVF_PRIV_ALLOC, mainbusmatch, mainbusattach, nullptr, nullptr, nullptr, nullptr,
};
