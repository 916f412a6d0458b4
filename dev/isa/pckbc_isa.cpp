// The i8042 keyboard controller on the ISA bus: at 0x60/0x64, with the
// keyboard on IRQ 1 and the auxiliary device on IRQ 12 unless the row
// says otherwise.

#include "dev/isa/pckbc_isavar.h"

#include <machine/cpu.h>  // delay

#include "dev/ic/i8042reg.h"
#include "sys/kmem.h"
#include "sys/pmf.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// Finds an i8042 on the ISA bus and binds it to the common pckbc code. Match checks the configured
// resources and then runs the controller's self-test, unless it already serves as the console.
// Attach picks the interrupt numbers, takes over the console's record or builds a new one, and
// calls pckbc_attach. Interrupts are hooked up later, slot by slot, through the intr_establish
// callback.
constexpr int kKbdIrq = 1;
constexpr int kAuxIrq = 12;

// -1 is the wildcard for a resource the configuration leaves open: with want 1, both -1 and 1 pass
// and 5 does not.
bool unset_or(int v, int want) { return v == -1 || v == want; }

// A controller answers its self-test with 0x55.
bool selftest_passes(bus_space_tag_t iot) {
    bus_space_handle_t ioh_d, ioh_c;
    if (bus_space_map(iot, I8042_DATA_PORT, 1, 0, &ioh_d) != 0) return false;
    if (bus_space_map(iot, I8042_DATA_PORT + I8042_CMD_OFFSET, 1, 0, &ioh_c) != 0) {
        bus_space_unmap(iot, ioh_d, 1);
        return false;
    }
    // A floating bus is ruled out before anything is sent, and both mappings are undone on each
    // way out.
    if (pckbc_bus_floats(iot, ioh_c)) {
        bus_space_unmap(iot, ioh_c, 1);
        bus_space_unmap(iot, ioh_d, 1);
        return false;
    }
    struct pckbc_internal t {};
    t.t_iot = iot;
    t.t_ioh_d = ioh_d;
    t.t_ioh_c = ioh_c;
    (void)pckbc_poll_data1(&t, PCKBPORT_KBD_SLOT);
    // The poll just above throws away a byte left in the output buffer, which could otherwise be
    // taken for the self-test answer.
    bool ok = false;
    if (pckbc_send_cmd(iot, ioh_c, I8042_CMD_SELFTEST)) ok = pckbc_poll_data1(&t, PCKBPORT_KBD_SLOT) == I8042_SELFTEST_OK;
    bus_space_unmap(iot, ioh_c, 1);
    bus_space_unmap(iot, ioh_d, 1);
    return ok;
}

}  // namespace

int pckbc_isa_match(device_t, struct cfdata*, void* aux) {
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    if (ia->iai_pnpname != nullptr) return 0;
    if (ia->iai_nio < 1 || !unset_or(ia->iai_io[0].ir_addr, I8042_DATA_PORT)) return 0;
    if (ia->iai_niomem > 0 && ia->iai_iomem[0].ir_addr != -1) return 0;
    if (ia->iai_nirq < 1 || !unset_or(ia->iai_irq[0].ir_irq, kKbdIrq)) return 0;
    if (ia->iai_ndrq > 0 && ia->iai_drq[0].ir_drq != -1) return 0;

    // The order matters: a console controller is accepted without running the self-test on a
    // keyboard already in use.
    if (!pckbc_is_console(ia->iai_iot, I8042_DATA_PORT) && !selftest_passes(ia->iai_iot)) return 0;

    ia->iai_nio = 1;
    ia->iai_io[0].ir_addr = I8042_DATA_PORT;
    ia->iai_io[0].ir_size = I8042_NPORTS;
    ia->iai_niomem = 0;
    ia->iai_nirq = 0;
    ia->iai_ndrq = 0;
    return 1;
}

void pckbc_isa_attach(device_t, device_t self, void* aux) {
    auto* isc = static_cast<struct pckbc_isa_softc*>(device_private(self));
    struct pckbc_softc* sc = &isc->sc_pckbc;
    auto* ia = static_cast<struct isa_attach_info*>(aux);
    sc->sc_dv = self;
    isc->sc_ic = ia->iai_ic;
    // One interrupt serves both slots, two are taken in the order keyboard, auxiliary, and any
    // other count gives 1 and 12.
    if (ia->iai_nirq == 1) {
        isc->sc_irq[PCKBPORT_KBD_SLOT] = isc->sc_irq[PCKBPORT_AUX_SLOT] = ia->iai_irq[0].ir_irq;
    } else if (ia->iai_nirq == 2) {
        isc->sc_irq[PCKBPORT_KBD_SLOT] = ia->iai_irq[0].ir_irq;
        isc->sc_irq[PCKBPORT_AUX_SLOT] = ia->iai_irq[1].ir_irq;
    } else {
        isc->sc_irq[PCKBPORT_KBD_SLOT] = kKbdIrq;
        isc->sc_irq[PCKBPORT_AUX_SLOT] = kAuxIrq;
    }
    // Set before pckbc_attach, which receives this softc and with it the callback.
    sc->intr_establish = pckbc_isa_intr_establish;

    const bus_space_tag_t iot = ia->iai_iot;
    struct pckbc_internal* t;
    if (pckbc_is_console(iot, I8042_DATA_PORT)) {
        // The console's record is static and already set up, so it is adopted as it stands, with
        // no new mapping or allocation.
        t = &pckbc_consdata;
        pckbc_console_attached = 1;
    } else {
        bus_space_handle_t ioh_d, ioh_c;
        if (bus_space_map(iot, I8042_DATA_PORT, 1, 0, &ioh_d) != 0 ||
            bus_space_map(iot, I8042_DATA_PORT + I8042_CMD_OFFSET, 1, 0, &ioh_c) != 0)
            panic("pckbc_attach: couldn't map");
        t = static_cast<struct pckbc_internal*>(kmem_zalloc(sizeof(struct pckbc_internal), KM_SLEEPOK));
        t->t_iot = iot;
        t->t_ioh_d = ioh_d;
        t->t_ioh_c = ioh_c;
        t->t_addr = I8042_DATA_PORT;
        t->t_cmdbyte = I8042_CB_SYSFLAG;
    }
    t->t_sc = sc;
    sc->id = t;

    aprint_normal("\n");
    if (!pmf_device_register(self, nullptr, pckbc_resume)) aprint_error_dev(self, "couldn't establish power handler\n");
    pckbc_attach(sc);
}

void pckbc_isa_intr_establish(struct pckbc_softc* sc, pckbport_slot_t slot) {
    // The cast holds because sc_pckbc is the first member of the ISA softc.
    auto* isc = reinterpret_cast<struct pckbc_isa_softc*>(sc);
    // Each slot device sets its input handler again when it attaches.
    if (isc->sc_ih[slot] != nullptr) return;
    const int irq = isc->sc_irq[slot];
    isc->sc_ih[slot] = isa_intr_establish(isc->sc_ic, irq, IST_EDGE, SPL_VM, pckbcintr, sc);
    // After a failure the entry stays null, so a later call for the slot tries again.
    if (isc->sc_ih[slot] == nullptr)
        aprint_error_dev(sc->sc_dv, "unable to establish interrupt for %s slot\n", pckbc_slot_names[slot]);
    else
        aprint_normal_dev(sc->sc_dv, "using irq %d for %s slot\n", irq, pckbc_slot_names[slot]);
}

struct cfattach pckbc_isa_ca = {
    "pckbc_isa", {nullptr, nullptr}, sizeof(struct pckbc_isa_softc), DEVF_PRIV_ALLOC, pckbc_isa_match,
    pckbc_isa_attach, nullptr, nullptr, nullptr, nullptr,
};
