// The i8042 keyboard controller: the port layer's low-level operations
// over its data and command/status ports, the auxiliary port's detection,
// the interrupt's routing of bytes to slots, and the console keyboard
// before autoconfiguration.
//
// Every wait on the controller is bounded: a controller that stays busy
// or silent makes the operation fail, never hang.

#include "dev/ic/pckbcvar.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "dev/ic/i8042reg.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/spl.h"
#include "sys/systm.h"

struct pckbc_internal pckbc_consdata;
int pckbc_console;
int pckbc_console_attached;
const char* const pckbc_slot_names[PCKBPORT_NSLOTS] = {"kbd", "aux"};

namespace {

struct pckbc_slotdata pckbc_cons_slotdata;

constexpr int kWriteWaits = 100000;
constexpr int kPollTries = 100;
// A controller holds one byte at a time; more than this in one interrupt
// is a status register that never clears.
constexpr int kMaxBytesPerIntr = 128;

// {enable, disable} per slot.
constexpr uint8_t pckbc_portcmd[PCKBPORT_NSLOTS][2] = {
    {I8042_CMD_KBDENABLE, I8042_CMD_KBDDISABLE},
    {I8042_CMD_AUXENABLE, I8042_CMD_AUXDISABLE},
};

// Waits for the input buffer to empty; 0 when it stays full.
int pckbc_wait_output(bus_space_tag_t iot, bus_space_handle_t ioh_c) {
    for (int i = kWriteWaits; i > 0; i--)
        if ((bus_space_read_1(iot, ioh_c, 0) & I8042_STAT_IBF) == 0) return 1;
    return 0;
}

pckbport_slot_t byte_slot(const struct pckbc_internal* t, uint8_t stat) {
    return t->t_haveaux && (stat & I8042_STAT_AUX) != 0 ? PCKBPORT_AUX_SLOT : PCKBPORT_KBD_SLOT;
}

bool collecting(const krndsource_t* rs) { return rs->flags != 0 && (rs->flags & RND_FLAG_NO_COLLECT) == 0; }

int pckbc_send_devcmd(void* pt, pckbport_slot_t slot, unsigned char val) {
    auto* t = static_cast<struct pckbc_internal*>(pt);
    if (slot == PCKBPORT_AUX_SLOT && !pckbc_send_cmd(t->t_iot, t->t_ioh_c, I8042_CMD_AUXWRITE)) return 0;
    if (!pckbc_wait_output(t->t_iot, t->t_ioh_c)) return 0;
    delay(8);
    bus_space_write_1(t->t_iot, t->t_ioh_d, 0, val);
    return 1;
}

int pckbc_xt_translation(void* pt, pckbport_slot_t slot, int on) {
    auto* t = static_cast<struct pckbc_internal*>(pt);
    if ((t->t_flags & PCKBC_CANT_TRANSLATE) != 0) return -1;
    // The auxiliary port never translates.
    if (slot == PCKBPORT_AUX_SLOT) return on ? 0 : 1;
    const bool want = on != 0;
    if (((t->t_cmdbyte & I8042_CB_TRANSLATE) != 0) == want) return 1;
    const uint8_t old = t->t_cmdbyte;
    t->t_cmdbyte = static_cast<uint8_t>(old ^ I8042_CB_TRANSLATE);
    if (!pckbc_put8042cmd(t)) {
        t->t_cmdbyte = old;  // never written: the controller still has the old one
        return 0;
    }
    // Read back what the controller made of it.
    if (!pckbc_send_cmd(t->t_iot, t->t_ioh_c, I8042_CMD_RDCMDBYTE)) return 0;
    const int c = pckbc_poll_data1(t, PCKBPORT_KBD_SLOT);
    if (c == -1) return 0;
    t->t_cmdbyte = static_cast<uint8_t>(c);
    return ((c & I8042_CB_TRANSLATE) != 0) == want ? 1 : 0;
}

void pckbc_slot_enable(void* pt, pckbport_slot_t slot, int on) {
    auto* t = static_cast<struct pckbc_internal*>(pt);
    if (!pckbc_send_cmd(t->t_iot, t->t_ioh_c, pckbc_portcmd[slot][on ? 0 : 1]))
        kern::printf("pckbc: pckbc_slot_enable(%d) failed\n", on);
}

void pckbc_intr_establish(void* pt, pckbport_slot_t slot) {
    auto* t = static_cast<struct pckbc_internal*>(pt);
    // The console keyboard before the device attaches has no interrupt yet.
    if (t->t_sc != nullptr && t->t_sc->intr_establish != nullptr) t->t_sc->intr_establish(t->t_sc, slot);
}

void pckbc_set_poll(void* pt, pckbport_slot_t slot, int on) {
    auto* t = static_cast<struct pckbc_internal*>(pt);
    if (t->t_slotdata[slot] != nullptr) t->t_slotdata[slot]->polling = on;
    if (!on && t->t_sc != nullptr) {
        // Bytes that came in while polling were left in the controller.
        const int s = splvm();
        (void)pckbcintr(t->t_sc);
        splx(s);
    }
}

}  // namespace

const struct pckbport_accessops pckbc_ops = {
    pckbc_xt_translation, pckbc_send_devcmd, pckbc_poll_data1,
    pckbc_slot_enable,    pckbc_intr_establish, pckbc_set_poll,
};

int pckbc_send_cmd(bus_space_tag_t iot, bus_space_handle_t ioh_c, uint8_t val) {
    if (!pckbc_wait_output(iot, ioh_c)) return 0;
    delay(8);
    bus_space_write_1(iot, ioh_c, 0, val);
    return 1;
}

// No controller shows every status bit at once (a busy one never has a byte
// for both ports and reserved bits besides); a floating bus does.  Spending
// the full write wait on such a bus would stall the boot for nothing.
int pckbc_bus_floats(bus_space_tag_t iot, bus_space_handle_t ioh_c) {
    return bus_space_read_1(iot, ioh_c, 0) == 0xff ? 1 : 0;
}

int pckbc_put8042cmd(struct pckbc_internal* t) {
    if (!pckbc_send_cmd(t->t_iot, t->t_ioh_c, I8042_CMD_WRCMDBYTE)) return 0;
    if (!pckbc_wait_output(t->t_iot, t->t_ioh_c)) return 0;
    delay(8);
    bus_space_write_1(t->t_iot, t->t_ioh_d, 0, t->t_cmdbyte);
    return 1;
}

// At splhigh, so the interrupt routine cannot take the byte meanwhile.
int pckbc_poll_data1(void* pt, pckbport_slot_t slot) {
    auto* t = static_cast<struct pckbc_internal*>(pt);
    const int s = splhigh();
    for (int i = 0; i < kPollTries; i++) {
        const uint8_t stat = bus_space_read_1(t->t_iot, t->t_ioh_c, 0);
        if ((stat & I8042_STAT_OBF) != 0) {
            delay(8);
            const uint8_t c = bus_space_read_1(t->t_iot, t->t_ioh_d, 0);
            if (byte_slot(t, stat) == slot) {
                splx(s);
                return c;
            }
            // The other slot's byte is dropped; it costs this try.
        }
        delay(1000);
    }
    splx(s);
    return -1;
}

int pckbcintr(void* vsc) {
    auto* sc = static_cast<struct pckbc_softc*>(vsc);
    struct pckbc_internal* t = sc->id;
    int served = 0;
    for (int n = 0; n < kMaxBytesPerIntr; n++) {
        const uint8_t stat = bus_space_read_1(t->t_iot, t->t_ioh_c, 0);
        if ((stat & I8042_STAT_OBF) == 0) break;
        const pckbport_slot_t slot = byte_slot(t, stat);
        struct pckbc_slotdata* q = t->t_slotdata[slot];
        if (q != nullptr && q->polling) return 0;  // the poller's byte
        served = 1;
        delay(8);
        const uint8_t data = bus_space_read_1(t->t_iot, t->t_ioh_d, 0);
        if (q != nullptr && collecting(&q->rnd_source))
            _rnd_add_uint32(&q->rnd_source, static_cast<uint32_t>(stat) << 8 | data);
        pckbportintr(t->t_pt, slot, data);
    }
    return served;
}

int pckbc_attach_slot(struct pckbc_softc* sc, struct pckbc_internal* t, pckbport_slot_t slot) {
    bool fresh = false;
    if (t->t_slotdata[slot] == nullptr) {
        auto* sd = static_cast<struct pckbc_slotdata*>(kmem_zalloc(sizeof(struct pckbc_slotdata), KM_NONBLOCK));
        if (sd == nullptr) {
            aprint_error_dev(sc->sc_dv, "no memory\n");
            return 0;
        }
        t->t_slotdata[slot] = sd;
        fresh = true;
    }
    device_t child = pckbport_attach_slot(sc->sc_dv, t->t_pt, slot);
    if (child == nullptr) {
        if (fresh) {
            kmem_free(t->t_slotdata[slot], sizeof(struct pckbc_slotdata));
            t->t_slotdata[slot] = nullptr;
        }
        return 0;
    }
    rnd_attach_source(&t->t_slotdata[slot]->rnd_source, device_xname(child), RND_TYPE_TTY,
                      RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_TIME);
    return 1;
}

void pckbc_attach(struct pckbc_softc* sc) {
    struct pckbc_internal* t = sc->id;
    t->t_pt = pckbport_attach(t, &pckbc_ops);
    if (t->t_pt == nullptr) {
        aprint_error(": attach failed\n");
        return;
    }
    (void)pckbc_poll_data1(t, PCKBPORT_KBD_SLOT);
    if (!pckbc_put8042cmd(t)) {
        kern::printf("pckbc: cmd word write error\n");
        return;
    }

    uint8_t intrbits = 0;
    if (pckbc_attach_slot(sc, t, PCKBPORT_KBD_SLOT)) intrbits |= I8042_CB_KBDINTR;

    // The auxiliary port is there when a byte echoed through it comes back.
    const bus_space_tag_t iot = t->t_iot;
    int res = -1;
    if (!pckbc_send_cmd(iot, t->t_ioh_c, I8042_CMD_AUXECHO)) {
        kern::printf("pckbc: aux echo error 1\n");
    } else if (!pckbc_wait_output(iot, t->t_ioh_c)) {
        kern::printf("pckbc: aux echo error 2\n");
    } else {
        t->t_haveaux = 1;
        delay(8);
        bus_space_write_1(iot, t->t_ioh_d, 0, I8042_AUXECHO_BYTE);
        res = pckbc_poll_data1(t, PCKBPORT_AUX_SLOT);
        if (res == -1 && (t->t_flags & PCKBC_NEED_AUXWRITE) != 0 &&
            pckbc_send_cmd(iot, t->t_ioh_c, I8042_CMD_AUXWRITE) && pckbc_wait_output(iot, t->t_ioh_c)) {
            delay(8);
            bus_space_write_1(iot, t->t_ioh_d, 0, I8042_AUXECHO_BYTE);
            res = pckbc_poll_data1(t, PCKBPORT_AUX_SLOT);
        }
    }
    if (res != -1) {
        if (pckbc_attach_slot(sc, t, PCKBPORT_AUX_SLOT)) intrbits |= I8042_CB_AUXINTR;
    } else {
        t->t_haveaux = 0;
    }

    t->t_cmdbyte |= intrbits;
    if (!pckbc_put8042cmd(t)) kern::printf("pckbc: cmd word write error\n");
}

int pckbc_cnattach(bus_space_tag_t iot, bus_addr_t addr, bus_size_t cmd_offset, pckbport_slot_t slot, int flags) {
    if (slot < 0 || slot >= PCKBPORT_NSLOTS) return EINVAL;
    bus_space_handle_t ioh_d, ioh_c;
    if (bus_space_map(iot, addr, 1, 0, &ioh_d) != 0) return ENXIO;
    if (bus_space_map(iot, addr + cmd_offset, 1, 0, &ioh_c) != 0) {
        bus_space_unmap(iot, ioh_d, 1);
        return ENXIO;
    }
    if (pckbc_bus_floats(iot, ioh_c)) {
        bus_space_unmap(iot, ioh_c, 1);
        bus_space_unmap(iot, ioh_d, 1);
        return ENXIO;
    }
    struct pckbc_internal* t = &pckbc_consdata;
    *t = {};
    t->t_iot = iot;
    t->t_ioh_d = ioh_d;
    t->t_ioh_c = ioh_c;
    t->t_addr = addr;
    t->t_flags = flags;

    (void)pckbc_poll_data1(t, PCKBPORT_KBD_SLOT);
    t->t_cmdbyte = I8042_CB_SYSFLAG;
    int res = 0;
    if (!pckbc_put8042cmd(t)) {
        kern::printf("pckbc: cmd word write error\n");
        res = EIO;
    }
    if (res == 0) {
        // The keyboard driver may switch the slot to polling meanwhile.
        pckbc_cons_slotdata = {};
        t->t_slotdata[slot] = &pckbc_cons_slotdata;
        res = pckbport_cnattach(t, &pckbc_ops, slot);
    }
    if (res != 0) {
        t->t_slotdata[slot] = nullptr;
        bus_space_unmap(iot, ioh_c, 1);
        bus_space_unmap(iot, ioh_d, 1);
        return res;
    }
    t->t_pt = &pckbport_cntag;
    pckbc_console = 1;
    return 0;
}

int pckbc_is_console(bus_space_tag_t iot, bus_addr_t addr) {
    return pckbc_console && !pckbc_console_attached && pckbc_consdata.t_iot == iot && pckbc_consdata.t_addr == addr
               ? 1
               : 0;
}

bool pckbc_resume(device_t dv, const pmf_qual_t*) {
    auto* sc = static_cast<struct pckbc_softc*>(device_private(dv));
    struct pckbc_internal* t = sc->id;
    (void)pckbc_poll_data1(t, PCKBPORT_KBD_SLOT);
    if (!pckbc_send_cmd(t->t_iot, t->t_ioh_c, I8042_CMD_SELFTEST)) return false;
    (void)pckbc_poll_data1(t, PCKBPORT_KBD_SLOT);
    (void)pckbc_put8042cmd(t);
    const int s = splvm();
    (void)pckbcintr(sc);
    splx(s);
    return true;
}
