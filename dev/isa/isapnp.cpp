// The ISA Plug-and-Play bus: the initiation key, isolation of every card
// by its serial identifier, choosing and writing a free configuration for
// each logical device, and attaching the devices to their drivers.

#include <stdint.h>

#include <machine/cpu.h>

#include "dev/isa/isadmavar.h"
#include "dev/isa/isapnpvar.h"
#include "dev/isa/isavar.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/pmf.h"
#include "sys/systm.h"

namespace {

// One record per ISA bus already matched: one `isapnp` per bus.
struct isapnp_probe_cookie {
    struct {
        struct isapnp_probe_cookie* le_next;
        struct isapnp_probe_cookie** le_prev;
    } ipc_link;
    // The key of the record: isapnp_match compares this pointer to tell whether the bus was
    // handled before.
    device_t ipc_parent;
};
// Records are added by isapnp_match and stay on the list for good, so a bus is never probed twice.
struct isapnp_probe_cookie* isapnp_probes;
using cookie_list = ilist<&isapnp_probe_cookie::ipc_link>;

// During isolation a card answers each bit with a pair of reads. Only 0x55 followed by 0xaa counts
// as a one; an undriven bus or any other pair is a zero. Both reads are always made, which keeps
// the host in step with the card.
bool read_bit(struct isapnp_bus_state* sc) {
    delay(250);
    const uint8_t v1 = bus_space_read_1(sc->sc_iot, sc->sc_read_ioh, 0);
    delay(250);
    const uint8_t v2 = bus_space_read_1(sc->sc_iot, sc->sc_read_ioh, 0);
    return v1 == 0x55 && v2 == 0xaa;
}

void unmap_regions(bus_space_tag_t t, struct isapnp_region* r, int n) {
    // Entries of length zero were never mapped and hold no handle, so they are skipped, just as
    // alloc_regions skips them.
    for (int i = n - 1; i >= 0; i--)
        if (r[i].length != 0) bus_space_unmap(t, r[i].h, r[i].length);
}

// Tries every candidate base of each region in turn; on failure unmaps
// what this call mapped, newest first.
int alloc_regions(bus_space_tag_t t, struct isapnp_region* r, int n) {
    for (int i = 0; i < n; i++) {
        // An unused entry gets base 0, which isapnp_configure then writes to the card as an
        // unassigned range.
        if (r[i].length == 0) {
            r[i].base = 0;
            continue;
        }
        // A minimum above the maximum leaves no candidate.
        int error = EINVAL;
        // With minbase 0x200, maxbase 0x280 and align 0x20 the bases tried are 0x200, 0x220 and so
        // on up to 0x280. The counter is 64 bits wide because a 32-bit one could wrap past the top
        // and never exceed maxbase.
        for (uint64_t base = r[i].minbase; base <= r[i].maxbase;) {
            error = bus_space_map(t, static_cast<bus_addr_t>(base), r[i].length, 0, &r[i].h);
            if (error == 0) {
                r[i].base = static_cast<uint32_t>(base);
                break;
            }
            // Without an alignment there is no step to the next candidate, so the minimum is the
            // sole choice.
            if (r[i].align == 0) break;
            base += r[i].align;
        }
        if (error != 0) {
            // Passing i as the count releases the entries before this one; entry i itself has no
            // mapping.
            unmap_regions(t, r, i);
            return error;
        }
    }
    return 0;
}

// Valid only when all three region lists are mapped, as after a successful isapnp_config; the
// order is the reverse of that in isapnp_testconfig.
void unmap_all(bus_space_tag_t iot, bus_space_tag_t memt, struct isapnp_attach_info* ipa) {
    unmap_regions(memt, ipa->ipi_mem32, ipa->ipi_nmem32);
    unmap_regions(memt, ipa->ipi_mem, ipa->ipi_nmem);
    unmap_regions(iot, ipa->ipi_io, ipa->ipi_nio);
}

// Builds the value of the card's interrupt type register, where bit 1 selects high polarity and
// bit 0 level triggering: high level is 3, low edge is 0. The high nibble, where isapnp_testconfig
// keeps its own type, is masked off.
uint8_t irq_type(uint8_t flags) {
    switch (flags & 0xf) {
    case ISAPNP_IRQTYPE_EDGE_PLUS:
        return 2;
    case ISAPNP_IRQTYPE_EDGE_MINUS:
        return 0;
    case ISAPNP_IRQTYPE_LEVEL_PLUS:
        return 3;
    case ISAPNP_IRQTYPE_LEVEL_MINUS:
        return 1;
    default:
        return 0;
    }
}

// Prints in the form " port 0x220/16,0x388/4": hexadecimal base, then decimal length unless it is
// zero.
void print_regions(const char* kind, const struct isapnp_region* r, int n) {
    if (n == 0) return;
    aprint_normal(" %s ", kind);
    for (int i = 0; i < n; i++) {
        aprint_normal("%s0x%x", i == 0 ? "" : ",", static_cast<unsigned>(r[i].base));
        if (r[i].length != 0) aprint_normal("/%d", static_cast<int>(r[i].length));
    }
}

void print_pins(const char* kind, const struct isapnp_pin* p, int n) {
    if (n == 0) return;
    kern::printf(" %s ", kind);
    for (int i = 0; i < n; i++) kern::printf("%s%d", i == 0 ? "" : ",", p[i].num);
}

// Unlinks `r` from `*head`.
void unlink(struct isapnp_attach_info** head, struct isapnp_attach_info* r) {
    for (; *head != nullptr; head = &(*head)->ipi_sibling) {
        if (*head == r) {
            *head = r->ipi_sibling;
            // The link is cleared so the removed node no longer leads into the list.
            r->ipi_sibling = nullptr;
            return;
        }
    }
}

// Alternatives of one logical device are separate list nodes sharing this identifier.
bool same_logical(const struct isapnp_attach_info* a, const struct isapnp_attach_info* b) {
    return strcmp(a->ipi_devlogic, b->ipi_devlogic) == 0;
}

}  // namespace

void isapnp_init(struct isapnp_bus_state* sc) {
    // The two zero writes return the cards' key detectors to their starting state, so an earlier
    // partial sequence cannot spoil the key.
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, 0);
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, 0);
    uint8_t v = ISAPNP_LFSR_INIT;
    // The cards run the same shift register and compare each byte, so all 32 values must arrive in
    // order with no other write to the address port between them.
    for (int i = 0; i < 32; i++) {
        bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, v);
        v = isapnp_lfsr_next(v);
    }
}

// Unpacks three 5-bit letters, where 1 is A, and four hex digits. Bytes 0x41 0xd0 0x05 0x01 give
// 16, 14, 16 and so "PNP0501". The buffer needs room for 8 characters.
void isapnp_id_to_vendor(char* v, const uint8_t* id) {
    static const char hex[] = "0123456789ABCDEF";
    v[0] = static_cast<char>(0x40 + ((id[0] >> 2) & 0x1f));
    v[1] = static_cast<char>(0x40 + (((id[0] & 0x3) << 3) | ((id[1] >> 5) & 0x7)));
    v[2] = static_cast<char>(0x40 + (id[1] & 0x1f));
    v[3] = hex[id[2] >> 4];
    v[4] = hex[id[2] & 0xf];
    v[5] = hex[id[3] >> 4];
    v[6] = hex[id[3] & 0xf];
    v[7] = '\0';
}

// Isolates one unnumbered card and assigns it a number. Returns 1 if a card was found, 0 if none
// answered with a valid checksum or the table is full; callers repeat it until it returns 0.
int isapnp_findcard(struct isapnp_bus_state* sc) {
    if (sc->sc_ncards == ISAPNP_MAX_CARDS) {
        aprint_error_dev(sc->sc_dev, "Too many pnp cards\n");
        return 0;
    }
    // Wake with number 0 addresses the cards that have no number yet; those numbered by earlier
    // calls drop out, so each call finds a different card.
    isapnp_write_reg(sc, ISAPNP_WAKE, 0);
    // The register holds bits 2 to 9 of the read port, with the low two bits implied as ones. Port
    // 0x203 is sent as 0x80, and the OR below makes sc_read_port agree with what the cards use.
    isapnp_write_reg(sc, ISAPNP_SET_RD_DATA, static_cast<uint8_t>((sc->sc_read_port >> 2) & 0xff));
    sc->sc_read_port |= 3;
    delay(1000);
    // Only the register index is written; the isolation bits are then fetched through the read
    // port.
    bus_space_write_1(sc->sc_iot, sc->sc_addr_ioh, 0, ISAPNP_SERIAL_ISOLATION);
    delay(1000);

    uint8_t* id = sc->sc_id[sc->sc_ncards];
    uint8_t cksum = ISAPNP_LFSR_INIT;
    for (int i = 0; i < ISAPNP_SERIAL_SIZE - 1; i++) {
        id[i] = 0;
        for (int b = 0; b < 8; b++) {
            const uint8_t bit = read_bit(sc) ? 1 : 0;
            // Bits arrive lowest first, and each one is also folded into the running checksum in
            // the same order as the card does it.
            id[i] |= static_cast<uint8_t>(bit << b);
            cksum = static_cast<uint8_t>(isapnp_lfsr_next(cksum) ^ (bit << 7));
        }
    }
    uint8_t got = 0;
    for (int b = 0; b < 8; b++) got |= static_cast<uint8_t>((read_bit(sc) ? 1 : 0) << b);
    id[ISAPNP_SERIAL_SIZE - 1] = got;
    // On a mismatch sc_ncards is not advanced, so the next attempt overwrites this identifier
    // slot.
    if (got != cksum) return 0;
    sc->sc_ncards++;
    // The count is raised first, so numbers start at 1 and entry c of sc_id belongs to card c + 1.
    // Zero stays reserved for unnumbered cards.
    isapnp_write_reg(sc, ISAPNP_CARD_SELECT_NUM, sc->sc_ncards);
    return 1;
}

// Writes a complete set of resources to logical device n of the card now awake. Descriptors beyond
// the ones in ipa are written too, so no earlier setting stays behind. It does not activate the
// device.
void isapnp_configure(struct isapnp_bus_state* sc, int n, const struct isapnp_attach_info* ipa) {
    static const struct isapnp_region zreg = {};
    static const struct isapnp_pin zpin = {};
    isapnp_write_reg(sc, ISAPNP_LOGICAL_DEV_NUM, static_cast<uint8_t>(n));
    for (int i = 0; i < ISAPNP_NUM_IO; i++) {
        const struct isapnp_region& r = i < ipa->ipi_nio ? ipa->ipi_io[i] : zreg;
        const uint8_t reg = static_cast<uint8_t>(ISAPNP_IO_DESC0 + 2 * i);
        isapnp_write_reg(sc, reg, static_cast<uint8_t>(r.base >> 8));
        isapnp_write_reg(sc, reg + 1, static_cast<uint8_t>(r.base));
    }
    for (int i = 0; i < ISAPNP_NUM_MEM; i++) {
        const struct isapnp_region& r = i < ipa->ipi_nmem ? ipa->ipi_mem[i] : zreg;
        const uint8_t reg = static_cast<uint8_t>(ISAPNP_MEM_DESC0 + 8 * i);
        // Only address bits 8 to 23 have registers, so base and length count in units of 256
        // bytes: base 0xd0000 is written as 0x0d, 0x00. Offset 2 is left unwritten.
        isapnp_write_reg(sc, reg, static_cast<uint8_t>(r.base >> 16));
        isapnp_write_reg(sc, reg + 1, static_cast<uint8_t>(r.base >> 8));
        isapnp_write_reg(sc, reg + 3, static_cast<uint8_t>(r.length >> 16));
        isapnp_write_reg(sc, reg + 4, static_cast<uint8_t>(r.length >> 8));
    }
    for (int i = 0; i < 2; i++) {
        const struct isapnp_pin& p = i < ipa->ipi_nirq ? ipa->ipi_irq[i] : zpin;
        const uint8_t reg = static_cast<uint8_t>(ISAPNP_IRQ_DESC0 + 2 * i);
        isapnp_write_reg(sc, reg, p.num);
        isapnp_write_reg(sc, reg + 1, irq_type(p.flags));
    }
    for (int i = 0; i < 2; i++) {
        const uint8_t chan = i < ipa->ipi_ndrq ? ipa->ipi_drq[i].num : ISAPNP_DMA_NONE;
        isapnp_write_reg(sc, static_cast<uint8_t>(ISAPNP_DMA_DESC0 + i), chan);
    }
    for (int i = 0; i < ISAPNP_NUM_MEM32; i++) {
        const struct isapnp_region& r = i < ipa->ipi_nmem32 ? ipa->ipi_mem32[i] : zreg;
        const uint8_t reg = ISAPNP_MEM32_DESC[i];
        // Most significant byte first: base goes to offsets 0 to 3 and length to 5 to 8, while
        // offset 4 is left alone.
        for (int k = 0; k < 4; k++) {
            isapnp_write_reg(sc, static_cast<uint8_t>(reg + k), static_cast<uint8_t>(r.base >> (24 - 8 * k)));
            isapnp_write_reg(sc, static_cast<uint8_t>(reg + 5 + k), static_cast<uint8_t>(r.length >> (24 - 8 * k)));
        }
    }
}

// Finds a free value for each resource and records it in ipa. With alloc zero the regions are
// unmapped again even on success, leaving just the choice; otherwise they stay mapped for the
// caller. On failure nothing remains mapped.
int isapnp_testconfig(bus_space_tag_t iot, bus_space_tag_t memt, struct isapnp_attach_info* ipa, int alloc) {
    int error = alloc_regions(iot, ipa->ipi_io, ipa->ipi_nio);
    if (error != 0) return error;
    error = alloc_regions(memt, ipa->ipi_mem, ipa->ipi_nmem);
    if (error != 0) {
        unmap_regions(iot, ipa->ipi_io, ipa->ipi_nio);
        return error;
    }
    error = alloc_regions(memt, ipa->ipi_mem32, ipa->ipi_nmem32);
    if (error != 0) {
        unmap_regions(memt, ipa->ipi_mem, ipa->ipi_nmem);
        unmap_regions(iot, ipa->ipi_io, ipa->ipi_nio);
        return error;
    }
    for (int i = 0; i < ipa->ipi_nirq && error == 0; i++) {
        struct isapnp_pin& p = ipa->ipi_irq[i];
        // Either level flag gives type 3, otherwise edge type 2. The type is stored in the high
        // nibble, beside the card's own flags in the low one: a level interrupt gets 0x30 added.
        const bool level = (p.flags & (ISAPNP_IRQTYPE_LEVEL_PLUS | ISAPNP_IRQTYPE_LEVEL_MINUS)) != 0;
        const int type = level ? 3 : 2;
        p.flags = static_cast<uint8_t>((p.flags & 0x0f) | (type << 4));
        // An empty mask means no interrupt is wanted, and 0 in the card's interrupt register
        // selects none.
        if (p.bits == 0) {
            p.num = 0;
            continue;
        }
        int irq;
        if (isa_intr_alloc(ipa->ipi_ic, p.bits, type, &irq) != 0) {
            error = EINVAL;
            break;
        }
        p.num = static_cast<uint8_t>(irq);
    }
    for (int i = 0; i < ipa->ipi_ndrq && error == 0; i++) {
        struct isapnp_pin& p = ipa->ipi_drq[i];
        if (p.bits == 0) {
            p.num = 0;
            continue;
        }
        int chan = 0;
        // Takes the lowest permitted channel that is free: mask 0x0a with channel 1 held gives 3.
        // The channel is not reserved here; _isa_drq_alloc does that.
        for (; chan < 8; chan++)
            if ((p.bits & (1u << chan)) != 0 && _isa_drq_isfree(&ipa->ipi_ic->ic_dmastate, chan)) break;
        if (chan == 8) {
            error = EINVAL;
            break;
        }
        p.num = static_cast<uint8_t>(chan);
    }
    if (error != 0 || alloc == 0) unmap_all(iot, memt, ipa);
    return error;
}

// Searches again from the first candidates and keeps the mappings, so the caller must release them
// with isapnp_unconfig.
int isapnp_config(bus_space_tag_t iot, bus_space_tag_t memt, struct isapnp_attach_info* ipa) {
    return isapnp_testconfig(iot, memt, ipa, 1);
}

void isapnp_unconfig(bus_space_tag_t iot, bus_space_tag_t memt, struct isapnp_attach_info* ipa) {
    unmap_all(iot, memt, ipa);
}

int isapnp_devmatch(const struct isapnp_attach_info* ipa, const struct isapnp_devinfo* dinfo, int* variant) {
    // Logical identifiers are all tried before any compatible one, so an exact entry wins over a
    // generic one. *variant is written only on a match.
    for (int i = 0; i < dinfo->nlogic; i++) {
        if (strcmp(dinfo->devlogic[i].name, ipa->ipi_devlogic) == 0) {
            *variant = dinfo->devlogic[i].variant;
            return 1;
        }
    }
    for (int i = 0; i < dinfo->ncompat; i++) {
        if (strcmp(dinfo->devcompat[i].name, ipa->ipi_devcompat) == 0) {
            *variant = dinfo->devcompat[i].variant;
            return 1;
        }
    }
    return 0;
}

int isapnp_print(void* aux, const char* pnp) {
    const struct isapnp_attach_info* ipa = static_cast<const struct isapnp_attach_info*>(aux);
    if (pnp != nullptr)
        aprint_normal("%s: <%s, %s, %s, %s>", pnp, ipa->ipi_devident, ipa->ipi_devlogic, ipa->ipi_devcompat,
                      ipa->ipi_devstring);
    print_regions("port", ipa->ipi_io, ipa->ipi_nio);
    print_regions("mem", ipa->ipi_mem, ipa->ipi_nmem);
    print_regions("mem32", ipa->ipi_mem32, ipa->ipi_nmem32);
    print_pins("irq", ipa->ipi_irq, ipa->ipi_nirq);
    print_pins("drq", ipa->ipi_drq, ipa->ipi_ndrq);
    return UNCONF;
}

int isapnp_submatch(device_t parent, struct cfdata* cf, const int*, void* aux) {
    return config_match(parent, cf, aux);
}

int isapnp_match(device_t parent, struct cfdata*, void* aux) {
    struct isa_attach_info* ia = static_cast<struct isa_attach_info*>(aux);
    // A machine that reports no ISA slots is not probed.
    if (isa_get_slotcount() == 0) return 0;
    for (struct isapnp_probe_cookie* c : cookie_list(isapnp_probes))
        if (c->ipc_parent == parent) return 0;
    struct isapnp_probe_cookie* c =
        static_cast<struct isapnp_probe_cookie*>(kern_malloc(sizeof(struct isapnp_probe_cookie), M_NONBLOCK));
    // The record is made before the port is tried, so a bus whose port cannot be mapped is not
    // probed again either.
    if (c == nullptr) panic("isapnp_match: can't allocate probe cookie");
    c->ipc_parent = parent;
    cookie_list::new_entry(c);
    cookie_list(isapnp_probes).insert_head(c);

    struct isapnp_bus_state tmp = {};
    tmp.sc_iot = ia->iai_iot;
    if (isapnp_map(&tmp) != 0) return 0;
    // Released at once, because isapnp_attach maps the port for itself.
    isapnp_unmap(&tmp);

    ia->iai_io[0].ir_addr = ISAPNP_ADDR;
    ia->iai_io[0].ir_size = 1;
    ia->iai_nio = 1;
    ia->iai_niomem = 0;
    ia->iai_nirq = 0;
    ia->iai_ndrq = 0;
    return 1;
}

void isapnp_attach(device_t, device_t self, void* aux) {
    struct isapnp_bus_state* sc = static_cast<struct isapnp_bus_state*>(device_private(self));
    const struct isa_attach_info* ia = static_cast<const struct isa_attach_info*>(aux);
    sc->sc_dev = self;
    sc->sc_iot = ia->iai_iot;
    sc->sc_memt = ia->iai_memt;
    sc->sc_ic = ia->iai_ic;
    sc->sc_dmat = ia->iai_dmat;
    sc->sc_ncards = 0;
    aprint_naive("\n");
    aprint_normal("\n");
    // Returning here leaves the callback unscheduled, so it never runs without the ports it writes
    // to.
    if (isapnp_map(sc) != 0) {
        aprint_error_dev(self, "unable to map PnP register\n");
        return;
    }
    // Waiting until the bus has attached its other devices lets isapnp_testconfig see the ports
    // and channels they hold and choose around them.
    config_defer(self, isapnp_callback);
    if (!pmf_device_register(self, nullptr, nullptr)) aprint_error_dev(self, "couldn't establish power handler\n");
}

void isapnp_callback(device_t self) {
    struct isapnp_bus_state* sc = static_cast<struct isapnp_bus_state*>(device_private(self));

    isapnp_init(sc);
    isapnp_write_reg(sc, ISAPNP_CONFIG_CONTROL, ISAPNP_CC_RESET_ALL);
    delay(2000);
    // The reset sends the cards back to waiting for the key, so it has to be sent once more before
    // they listen.
    isapnp_init(sc);
    delay(2000);

    int port;
    // Steps by 4 because the cards are given the port without its low two bits. A port that is
    // taken, or through which no card answers properly, is passed over; on success the loop leaves
    // the port mapped for all later reads.
    for (port = ISAPNP_RDDATA_MIN; port <= ISAPNP_RDDATA_MAX; port += 4) {
        sc->sc_read_port = port;
        if (isapnp_map_readport(sc) != 0) continue;
        if (isapnp_findcard(sc)) break;
        isapnp_unmap_readport(sc);
    }
    if (port > ISAPNP_RDDATA_MAX) {
        sc->sc_read_port = 0;
        aprint_verbose_dev(self, "no ISA Plug 'n Play devices found\n");
        return;
    }
    while (isapnp_findcard(sc)) continue;
    aprint_verbose_dev(self, "read port 0x%x\n", sc->sc_read_port);

    for (int c = 0; c < sc->sc_ncards; c++) {
        isapnp_write_reg(sc, ISAPNP_WAKE, static_cast<uint8_t>(c + 1));
        struct isapnp_attach_info* list = isapnp_get_resource(sc, c);
        if (list == nullptr) continue;
        // Number of the logical device on this card. It advances only when a device is settled,
        // not when one of its alternatives is dropped.
        int n = 0;
        while (list != nullptr) {
            // The most preferred alternative of the head's logical device.
            struct isapnp_attach_info* best = list;
            // The lowest ipi_pref wins and a tie keeps the earlier node. With alternatives of
            // preference 1, 0 and 2, the second is tried first, then the first, then the third.
            for (struct isapnp_attach_info* r = list->ipi_sibling; r != nullptr; r = r->ipi_sibling)
                if (same_logical(r, list) && r->ipi_pref < best->ipi_pref) best = r;
            // Needed before the test, which asks this chipset for interrupts and free DMA
            // channels.
            best->ipi_ic = sc->sc_ic;
            // A trial without keeping the mappings, so the driver that attaches can claim the same
            // ranges itself.
            const int error = isapnp_testconfig(sc->sc_iot, sc->sc_memt, best, 0);
            unlink(&list, best);
            if (error != 0) {
                best->ipi_pref = ISAPNP_DEP_CONFLICTING;
                bool others = false;
                for (struct isapnp_attach_info* r = list; r != nullptr && !others; r = r->ipi_sibling)
                    others = same_logical(r, best);
                // Another alternative is left for this device, so drop this one and go round again
                // with n unchanged.
                if (others) {
                    kern_free(best);
                    continue;
                }
            } else {
                // One alternative fits, so the rest for this device are freed. The successor is
                // read first because unlink clears the link and the node is then gone.
                for (struct isapnp_attach_info* r = list; r != nullptr;) {
                    struct isapnp_attach_info* next = r->ipi_sibling;
                    if (same_logical(r, best)) {
                        unlink(&list, r);
                        kern_free(r);
                    }
                    r = next;
                }
            }
            isapnp_configure(sc, n, best);
            if (best->ipi_pref == ISAPNP_DEP_CONFLICTING) {
                aprint_verbose_dev(self, "<%s, %s, %s, %s> ignored; %s\n", best->ipi_devident, best->ipi_devlogic,
                                   best->ipi_devcompat, best->ipi_devstring, "resource conflict");
            } else {
                best->ipi_iot = sc->sc_iot;
                best->ipi_memt = sc->sc_memt;
                best->ipi_dmat = sc->sc_dmat;
                best->ipi_ic = sc->sc_ic;
                // The device must be active before the driver's match and attach code touches its
                // ports; it is switched off again if no driver takes it.
                isapnp_write_reg(sc, ISAPNP_ACTIVATE, 1);
                if (config_found_sm_loc(self, "isapnp", nullptr, best, isapnp_print, isapnp_submatch) == nullptr)
                    isapnp_write_reg(sc, ISAPNP_ACTIVATE, 0);
            }
            // Freed whether or not a driver attached, so drivers must copy what they need and keep
            // no pointer to it.
            kern_free(best);
            n++;
        }
        // Card numbers start at 1, so waking 0 puts this card back to sleep before the next is
        // addressed.
        isapnp_write_reg(sc, ISAPNP_WAKE, 0);
    }
}

void isapnp_isa_attach_hook(struct isa_bus_state* isa_sc) {
    struct isapnp_bus_state tmp = {};
    tmp.sc_iot = isa_sc->sc_iot;
    // The state is temporary and has no read port, as only the address and write ports are needed
    // to reset the cards.
    if (isapnp_map(&tmp) != 0) return;
    // Some sound chips answer nothing until this port has been read.
    bus_space_handle_t ioh;
    if (bus_space_map(tmp.sc_iot, ISAPNP_WAKEUP_PORT, 1, 0, &ioh) == 0) {
        (void)bus_space_read_1(tmp.sc_iot, ioh, 0);
        bus_space_unmap(tmp.sc_iot, ioh, 1);
    }
    isapnp_init(&tmp);
    isapnp_write_reg(&tmp, ISAPNP_CONFIG_CONTROL, ISAPNP_CC_RESET_ALL);
    delay(2000);
    isapnp_unmap(&tmp);
}

// Autoconfiguration allocates the private state from the size given here, which is what
// device_private returns in isapnp_attach.
struct cfattach isapnp_ca = {
    "isapnp", {}, sizeof(struct isapnp_bus_state), DEVF_PRIV_ALLOC, isapnp_match, isapnp_attach, nullptr, nullptr,
    nullptr, nullptr,
};
