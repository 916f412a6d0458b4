// The ISA bus: resets the Plug-and-Play cards, sets up the DMA controllers,
// attaches the devices the platform reported and then offers every
// configured ISA row to its driver, with the row's locators as resource
// lists.  Runs in the configuration thread under the configuration lock.

#include "dev/isa/isavar.h"

#include "sys/malloc.h"
#include "sys/ilist.h"
#include "sys/pmf.h"
#include "sys/systm.h"

int isa_slotcount = -1;

struct cfattach isa_ca = {
    "isa", {nullptr, nullptr}, sizeof(struct isa_bus_state), DEVF_PRIV_ALLOC,
    isamatch, isaattach, isadetach, nullptr, isarescan, isachilddetached,
};

namespace {

using known_queue = itailq<&isa_knowndev::ik_list>;

void knowndevs_init(struct isa_bus_state* sc) {
    known_queue(sc->sc_knowndevs).init();
}

void isa_attach_knowndevs(struct isa_bus_state* sc) {
    for (struct isa_knowndev* ik : known_queue(sc->sc_knowndevs)) {
        if (ik->ik_claimedby != nullptr) continue;
        struct isa_attach_info iai{};
        iai.iai_iot = sc->sc_iot;
        iai.iai_memt = sc->sc_memt;
        iai.iai_dmat = sc->sc_dmat;
        iai.iai_ic = sc->sc_ic;
        iai.iai_pnpname = ik->ik_pnpname;
        iai.iai_pnpcompatnames = ik->ik_pnpcompatnames;
        iai.iai_io = ik->ik_io;
        iai.iai_nio = ik->ik_nio;
        iai.iai_iomem = ik->ik_iomem;
        iai.iai_niomem = ik->ik_niomem;
        iai.iai_irq = ik->ik_irq;
        iai.iai_nirq = ik->ik_nirq;
        iai.iai_drq = ik->ik_drq;
        iai.iai_ndrq = ik->ik_ndrq;
        iai.iai_aux = nullptr;
        ik->ik_claimedby = config_found_sm_loc(sc->sc_dev, "isa", nullptr, &iai, isaprint, isasubmatch);
    }
}

void isa_free_knowndevs(struct isa_bus_state* sc) {
    struct isa_knowndev* ik;
    while ((ik = known_queue(sc->sc_knowndevs).remove_head()) != nullptr) {
        if (ik->ik_pnpname != nullptr) kern_free(ik->ik_pnpname);
        struct isa_pnpname* ipn;
        while ((ipn = ik->ik_pnpcompatnames) != nullptr) {
            ik->ik_pnpcompatnames = ipn->ipn_next;
            kern_free(ipn->ipn_name);
            kern_free(ipn);
        }
        if (ik->ik_io != nullptr) kern_free(ik->ik_io);
        if (ik->ik_iomem != nullptr) kern_free(ik->ik_iomem);
        if (ik->ik_irq != nullptr) kern_free(ik->ik_irq);
        if (ik->ik_drq != nullptr) kern_free(ik->ik_drq);
        kern_free(ik);
    }
    knowndevs_init(sc);
}

// A locator passes when it is "any" or names the resource the arguments
// hold; with no such resource it must be "any".
bool loc_fits(int loc, bool present, int value) { return loc == -1 || (present && loc == value); }

// A card on the pin called IRQ 2 interrupts on IRQ 9 (the cascade input
// takes 2), so a row saying 2 means 9.
int row_irq(int loc) { return loc == 2 ? 9 : loc; }

int checkattachargs(const struct isa_attach_info* iai, const int* loc) {
    if (!loc_fits(loc[ISACF_PORT], iai->iai_nio > 0, iai->iai_nio > 0 ? iai->iai_io[0].ir_addr : 0)) return 0;
    if (!loc_fits(loc[ISACF_IOMEM], iai->iai_niomem > 0, iai->iai_niomem > 0 ? iai->iai_iomem[0].ir_addr : 0))
        return 0;
    if (!loc_fits(row_irq(loc[ISACF_IRQ]), iai->iai_nirq > 0, iai->iai_nirq > 0 ? iai->iai_irq[0].ir_irq : 0)) return 0;
    if (!loc_fits(loc[ISACF_DRQ], iai->iai_ndrq > 0, iai->iai_ndrq > 0 ? iai->iai_drq[0].ir_drq : 0)) return 0;
    if (!loc_fits(loc[ISACF_DRQ2], iai->iai_ndrq > 1, iai->iai_ndrq > 1 ? iai->iai_drq[1].ir_drq : 0)) return 0;
    return 1;
}

int isasearch(device_t parent, struct cfdata* cf, const int*, void*) {
    auto* sc = static_cast<struct isa_bus_state*>(device_private(parent));
    const int* loc = cf->cf_loc;
    int tryagain;
    do {
        struct isa_io io[1];
        struct isa_iomem mem[1];
        struct isa_irq irq[1];
        struct isa_drq drq[2];
        io[0] = {loc[ISACF_PORT], 0};
        mem[0] = {loc[ISACF_IOMEM], loc[ISACF_IOSIZ]};
        irq[0].ir_irq = row_irq(loc[ISACF_IRQ]);
        drq[0].ir_drq = loc[ISACF_DRQ];
        drq[1].ir_drq = loc[ISACF_DRQ2];

        struct isa_attach_info iai{};
        iai.iai_iot = sc->sc_iot;
        iai.iai_memt = sc->sc_memt;
        iai.iai_dmat = sc->sc_dmat;
        iai.iai_ic = sc->sc_ic;
        iai.iai_io = io;
        iai.iai_nio = 1;
        iai.iai_iomem = mem;
        iai.iai_niomem = 1;
        iai.iai_irq = irq;
        iai.iai_nirq = 1;
        iai.iai_drq = drq;
        iai.iai_ndrq = 2;

        tryagain = 0;
        if (!checkattachargs(&iai, loc)) return 0;
        if (config_match(parent, cf, &iai) <= 0) return 0;
        int locs[ISACF_NLOCS];
        locs[ISACF_PORT] = iai.iai_nio > 0 ? iai.iai_io[0].ir_addr : -1;
        locs[ISACF_SIZE] = iai.iai_nio > 0 ? iai.iai_io[0].ir_size : 0;
        locs[ISACF_IOMEM] = iai.iai_niomem > 0 ? iai.iai_iomem[0].ir_addr : -1;
        locs[ISACF_IOSIZ] = iai.iai_niomem > 0 ? iai.iai_iomem[0].ir_size : 0;
        locs[ISACF_IRQ] = iai.iai_nirq > 0 ? iai.iai_irq[0].ir_irq : -1;
        locs[ISACF_DRQ] = iai.iai_ndrq > 0 ? iai.iai_drq[0].ir_drq : -1;
        locs[ISACF_DRQ2] = iai.iai_ndrq > 1 ? iai.iai_drq[1].ir_drq : -1;
        (void)config_attach_loc(parent, cf, locs, &iai, isaprint);
        // One wildcard row may attach several devices.
        tryagain = cf->cf_fstate == CFSTATE_STAR;
    } while (tryagain);
    return 0;
}

}  // namespace

int isamatch(device_t, struct cfdata*, void*) { return 1; }

void isaattach(device_t parent, device_t self, void* aux) {
    auto* sc = static_cast<struct isa_bus_state*>(device_private(self));
    auto* iba = static_cast<struct isabus_attach_info*>(aux);
    sc->sc_dev = self;
    knowndevs_init(sc);
    sc->sc_dynamicdevs = 0;

    isa_attach_hook(parent, self, iba);
    aprint_naive("\n");
    aprint_normal("\n");

    sc->sc_iot = iba->iba_iot;
    sc->sc_memt = iba->iba_memt;
    sc->sc_dmat = iba->iba_dmat;
    sc->sc_ic = iba->iba_ic;

    isapnp_isa_attach_hook(sc);
    _isa_dmainit(&sc->sc_ic->ic_dmastate, sc->sc_iot, sc->sc_dmat, self);

    isa_attach_knowndevs(sc);
    if (sc->sc_dynamicdevs == 0) isa_free_knowndevs(sc);

    static const int wildcard[ISACF_NLOCS] = {-1, -1, -1, -1, -1, -1, -1};
    (void)isarescan(self, "isa", wildcard);

    if (!pmf_device_register1(self, nullptr, nullptr, nullptr))
        aprint_error_dev(self, "couldn't establish power handler\n");
}

int isadetach(device_t self, int flags) {
    auto* sc = static_cast<struct isa_bus_state*>(device_private(self));
    int rc = config_detach_children(self, flags);
    if (rc != 0) return rc;
    pmf_device_deregister(self);
    isa_free_knowndevs(sc);
    _isa_dmadestroy(&sc->sc_ic->ic_dmastate);
    isa_detach_hook(sc->sc_ic, self);
    return 0;
}

int isarescan(device_t self, const char* ifattr, const int* locators) {
    prop_dictionary_t props = device_properties(self);
    bool no_legacy = false;
    if (props != nullptr && prop_dictionary_get_bool(props, "no-legacy-devices", &no_legacy) && no_legacy) {
        aprint_debug_dev(self, "platform reports no legacy devices\n");
        return 0;
    }
    int locs[ISACF_NLOCS];
    for (int i = 0; i < ISACF_NLOCS; i++) locs[i] = locators[i];
    if (locs[ISACF_SIZE] == -1) locs[ISACF_SIZE] = 0;
    if (locs[ISACF_IOSIZ] == -1) locs[ISACF_IOSIZ] = 0;
    (void)config_search_loc(isasearch, self, ifattr, locs, nullptr);
    return 0;
}

void isachilddetached(device_t self, device_t child) {
    auto* sc = static_cast<struct isa_bus_state*>(device_private(self));
    for (struct isa_knowndev* ik = sc->sc_knowndevs.tqh_first; ik != nullptr; ik = ik->ik_list.tqe_next)
        if (ik->ik_claimedby == child) ik->ik_claimedby = nullptr;
}

int isasubmatch(device_t parent, struct cfdata* cf, const int*, void* aux) {
    if (!checkattachargs(static_cast<const struct isa_attach_info*>(aux), cf->cf_loc)) return 0;
    return config_match(parent, cf, aux);
}

int isaprint(void* aux, const char* pnp) {
    auto* iai = static_cast<const struct isa_attach_info*>(aux);
    if (pnp != nullptr) {
        if (iai->iai_pnpname != nullptr) aprint_normal("%s", iai->iai_pnpname);
        if (iai->iai_pnpcompatnames != nullptr) {
            const char* sep = "";
            aprint_normal(" (");
            for (const struct isa_pnpname* ipn = iai->iai_pnpcompatnames; ipn != nullptr; ipn = ipn->ipn_next) {
                aprint_normal("%s%s", sep, ipn->ipn_name);
                sep = " ";
            }
            aprint_normal(")");
        }
        aprint_normal(" at %s", pnp);
    }
    if (iai->iai_nio > 0) {
        const char* sep = "";
        aprint_normal(" port ");
        for (int i = 0; i < iai->iai_nio; i++) {
            const struct isa_io& r = iai->iai_io[i];
            if (r.ir_size == 0) continue;
            aprint_normal("%s0x%x", sep, r.ir_addr);
            if (r.ir_size > 1) aprint_normal("-0x%x", r.ir_addr + r.ir_size - 1);
            sep = ",";
        }
    }
    if (iai->iai_niomem > 0) {
        const char* sep = "";
        aprint_normal(" iomem ");
        for (int i = 0; i < iai->iai_niomem; i++) {
            const struct isa_iomem& r = iai->iai_iomem[i];
            if (r.ir_size == 0) continue;
            aprint_normal("%s0x%x", sep, r.ir_addr);
            if (r.ir_size > 1) aprint_normal("-0x%x", r.ir_addr + r.ir_size - 1);
            sep = ",";
        }
    }
    if (iai->iai_nirq > 0) {
        const char* sep = "";
        aprint_normal(" irq ");
        for (int i = 0; i < iai->iai_nirq; i++) {
            if (iai->iai_irq[i].ir_irq == -1) continue;
            aprint_normal("%s%d", sep, iai->iai_irq[i].ir_irq);
            sep = ",";
        }
    }
    if (iai->iai_ndrq > 0) {
        const char* sep = "";
        aprint_normal(" drq ");
        for (int i = 0; i < iai->iai_ndrq; i++) {
            if (iai->iai_drq[i].ir_drq == -1) continue;
            aprint_normal("%s%d", sep, iai->iai_drq[i].ir_drq);
            sep = ",";
        }
    }
    return UNCONF;
}

const char* isa_intr_typename(int type) {
    switch (type) {
    case IST_NONE: return "none";
    case IST_PULSE: return "pulsed";
    case IST_EDGE: return "edge-triggered";
    case IST_LEVEL: return "level-triggered";
    default: panic("isa_intr_typename: invalid type %d", type);
    }
}

int isa_get_slotcount(void) { return isa_slotcount; }
void isa_set_slotcount(int n) { isa_slotcount = n; }
