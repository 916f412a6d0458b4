// The PCI front end of the Tulip driver: finds the chip, names its exact
// variant by revision, maps its registers, gets the ROM and the station
// address, picks the media method, runs the board quirks recognised by the
// address prefix and sets up the interrupt, which the functions of a
// multi-port board may share through one handler.

#include "dev/pci/if_tlp_pcivar.h"

#include <machine/cpu.h>
#include <machine/intr.h>

#include "kern/kern_malloc_fault.h"
#include "lib/libkern/libkern.h"
#include "net/if_ether.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proplib.h"
#include "sys/systm.h"

namespace {

constexpr int kCfgIoBase = 0x10;
constexpr int kCfgMemBase = 0x14;
constexpr int kCfgSubsys = 0x2c;
constexpr int kCfgDevice = 0x40;  // the DEC-style power register
constexpr uint32_t kCfgDeviceSleep = 0x80000000u;
constexpr uint32_t kCfgDeviceSnooze = 0x40000000u;
constexpr int kCfgAdmtekId = 0x80;

constexpr uint16_t kSubsysIgnored = 0x1376;

inline struct tlp_pci_state* pci_state(struct tlp_ctrl_state* sc) {
    return reinterpret_cast<struct tlp_pci_state*>(sc);
}

using sharing_list = ilist<&tlp_pci_state::intrq>;
sharing_list sharers(struct tlp_pci_state* master) { return sharing_list(master->intrslaves.lh_first); }

// The other tlp functions attached through this front end.
template <class F>
void for_each_tlp(struct tlp_pci_state* self, F f) {
    for (int i = 0; i < tlp_cd.cd_ndevs; i++) {
        device_t d = tlp_cd.cd_devs[i];
        if (d == nullptr || d == self->sc_tulip.dev) continue;
        if (device_cfattach(d) != &tlp_pci_ca) continue;
        auto* cur = static_cast<struct tlp_pci_state*>(device_private(d));
        if (cur == nullptr) continue;
        f(d, cur);
    }
}

uint16_t rom_word(const uint8_t* rom, int off) { return static_cast<uint16_t>(rom[off] | (rom[off + 1] << 8)); }

void set_name(struct tlp_ctrl_state* sc, const char* text) { libkern::strlcpy(sc->name, text, sizeof sc->name); }

// Bytes [off, off + len) of the ROM copy exist.
bool rom_has(const struct tlp_ctrl_state* sc, int off, int len) {
    return sc->srom != nullptr && off >= 0 && off + len <= TLP_ROM_SIZE(sc->srom_addrbits);
}

bool rom_address(const struct tlp_ctrl_state* sc, int off, uint8_t* enaddr) {
    if (!rom_has(sc, off, ETHER_ADDR_LEN)) return false;
    libkern::memcpy(enaddr, sc->srom + off, ETHER_ADDR_LEN);
    return true;
}

}  // namespace

const struct tlp_pci_product tlp_pci_products[] = {
    {0x1011, 0x0002, TULIP_CHIP_21040},   {0x1011, 0x0014, TULIP_CHIP_21041},
    {0x1011, 0x0009, TULIP_CHIP_21140},   {0x1011, 0x0019, TULIP_CHIP_21142},
    {0x11ad, 0x0002, TULIP_CHIP_82C168},  {0x11ad, 0xc115, TULIP_CHIP_82C115},
    {0x10d9, 0x0512, TULIP_CHIP_MX98713}, {0x10d9, 0x0531, TULIP_CHIP_MX98715},
    {0x11f6, 0x9881, TULIP_CHIP_MX98713}, {0x1050, 0x0840, TULIP_CHIP_WB89C840F},
    {0x11f6, 0x2011, TULIP_CHIP_WB89C840F}, {0x1282, 0x9102, TULIP_CHIP_DM9102},
    {0x1317, 0x0981, TULIP_CHIP_AL981},   {0x1317, 0x0985, TULIP_CHIP_AN985},
    {0x1317, 0x9511, TULIP_CHIP_AN985},   {0x1317, 0x9513, TULIP_CHIP_AN985},
    {0x1113, 0x1216, TULIP_CHIP_AN985},   {0x10b7, 0x9300, TULIP_CHIP_AN985},
    {0x125b, 0x1400, TULIP_CHIP_AX88140}, {0x14f1, 0x1803, TULIP_CHIP_RS7112},
    {0, 0, 0},
};

// ---- Quirk actions, declared for the tables.
namespace {
void tlp_pci_dec_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_znyx_21040_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_smc_21040_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_cogent_21040_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_accton_21040_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_e100_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_asante_21140_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_adaptec_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_phobos_21140_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_smc_21140_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_vpc_21140_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_cobalt_21142_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_algor_21142_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_netwinder_21142_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_phobos_21142_quirks(struct tlp_pci_state*, const uint8_t*);
void tlp_pci_znyx_21142_quirks(struct tlp_pci_state*, const uint8_t*);
}  // namespace

const struct tlp_pci_quirk tlp_pci_21040_quirks[] = {
    {tlp_pci_znyx_21040_quirks, {0x00, 0xc0, 0x95}},
    {tlp_pci_smc_21040_quirks, {0x00, 0x00, 0xc0}},
    {tlp_pci_cogent_21040_quirks, {0x00, 0x00, 0x92}},
    {tlp_pci_accton_21040_quirks, {0x00, 0x00, 0xe8}},
    {nullptr, {0, 0, 0}},
};

const struct tlp_pci_quirk tlp_pci_21041_quirks[] = {
    {tlp_pci_dec_quirks, {0x08, 0x00, 0x2b}},
    {tlp_pci_dec_quirks, {0x00, 0x00, 0xf8}},
    {nullptr, {0, 0, 0}},
};

const struct tlp_pci_quirk tlp_pci_21140_quirks[] = {
    {tlp_pci_dec_quirks, {0x08, 0x00, 0x2b}},
    {tlp_pci_dec_quirks, {0x00, 0x00, 0xf8}},
    {tlp_pci_e100_quirks, {0x00, 0xa0, 0x59}},
    {tlp_pci_asante_21140_quirks, {0x00, 0x00, 0x94}},
    {tlp_pci_adaptec_quirks, {0x00, 0x00, 0x92}},
    {tlp_pci_adaptec_quirks, {0x00, 0x00, 0xd1}},
    {tlp_pci_phobos_21140_quirks, {0x00, 0x60, 0xf5}},
    {tlp_pci_smc_21140_quirks, {0x00, 0x00, 0xc0}},
    {tlp_pci_vpc_21140_quirks, {0x00, 0x03, 0xff}},
    {nullptr, {0, 0, 0}},
};

const struct tlp_pci_quirk tlp_pci_21142_quirks[] = {
    {tlp_pci_dec_quirks, {0x08, 0x00, 0x2b}},
    {tlp_pci_dec_quirks, {0x00, 0x00, 0xf8}},
    {tlp_pci_cobalt_21142_quirks, {0x00, 0x10, 0xe0}},
    {tlp_pci_algor_21142_quirks, {0x00, 0x40, 0xbc}},
    {tlp_pci_adaptec_quirks, {0x00, 0x00, 0xd1}},
    {tlp_pci_netwinder_21142_quirks, {0x00, 0x10, 0x57}},
    {tlp_pci_phobos_21142_quirks, {0x00, 0x60, 0xf5}},
    {tlp_pci_znyx_21142_quirks, {0x00, 0xc0, 0x95}},
    {nullptr, {0, 0, 0}},
};

const struct tlp_mediasw tlp_cogent_em1x0_mediasw = {
    tlp_cogent_em1x0_tmsw_init,
    tlp_21140_gpio_get,
    tlp_21140_gpio_set,
};

const struct tlp_mediasw tlp_smc9332dst_mediasw = {
    tlp_smc9332dst_tmsw_init,
    tlp_21140_gpio_get,
    tlp_21140_gpio_set,
};

struct cfattach tlp_pci_ca = {
    "tlp_pci", {nullptr, nullptr}, sizeof(struct tlp_pci_state), DEVF_PRIV_ALLOC, tlp_pci_match, tlp_pci_attach,
    tlp_pci_detach, nullptr, nullptr, nullptr,
};

const struct tlp_pci_product* tlp_pci_lookup(const struct pci_attach_info* pa) {
    // Functions of this subsystem vendor are not Tulips to this driver.
    const pcireg_t subsys = pci_conf_read(pa->pai_pc, pa->pai_tag, kCfgSubsys);
    if (PCI_VENDOR(subsys) == kSubsysIgnored) return nullptr;
    for (const struct tlp_pci_product* tpp = tlp_pci_products; tpp->chip != 0; tpp++)
        if (PCI_VENDOR(pa->pai_id) == tpp->vendor && PCI_PRODUCT(pa->pai_id) == tpp->product) return tpp;
    return nullptr;
}

int tlp_pci_match(device_t, struct cfdata*, void* aux) {
    return tlp_pci_lookup(static_cast<const struct pci_attach_info*>(aux)) != nullptr ? 10 : 0;
}

int tlp_pci_refine_chip(int chip, int rev, uint32_t reg80) {
    switch (chip) {
        case TULIP_CHIP_21140:
            return rev > 0x1f ? TULIP_CHIP_21140A : chip;
        case TULIP_CHIP_21142:
            return rev > 0x1f ? TULIP_CHIP_21143 : chip;
        case TULIP_CHIP_82C168:
            return rev > 0x1f ? TULIP_CHIP_82C169 : chip;
        case TULIP_CHIP_MX98713:
            return rev > 0x0f ? TULIP_CHIP_MX98713A : chip;
        case TULIP_CHIP_MX98715:
            if (rev <= 0x1f) return TULIP_CHIP_MX98715;
            if (rev <= 0x24) return TULIP_CHIP_MX98715A;
            if (rev <= 0x2f) return TULIP_CHIP_MX98715AEC_X;
            return TULIP_CHIP_MX98725;
        case TULIP_CHIP_DM9102:
            return rev > 0x2f ? TULIP_CHIP_DM9102A : chip;
        case TULIP_CHIP_AN985:
            return reg80 == 0x09851317u ? TULIP_CHIP_AN983 : chip;
        case TULIP_CHIP_AX88140:
            return rev > 0x0f ? TULIP_CHIP_AX88141 : chip;
        default:
            return chip;
    }
}

void tlp_pci_get_quirks(struct tlp_pci_state* psc, const uint8_t* enaddr, const struct tlp_pci_quirk* tpq) {
    for (; tpq->tpq_func != nullptr; tpq++) {
        if (libkern::memcmp(enaddr, tpq->tpq_oui, 3) == 0) {
            tpq->tpq_func(psc, enaddr);
            return;
        }
    }
}

void tlp_pci_check_slaved(struct tlp_pci_state* psc, int shared, int slave) {
    device_t parent = device_parent(psc->sc_tulip.dev);
    struct tlp_pci_state* best = nullptr;
    for_each_tlp(psc, [&](device_t d, struct tlp_pci_state* cur) {
        if (device_parent(d) != parent) return;
        if ((cur->pci_flags & shared) == 0) return;
        // A function that gave up its attach serves no other.
        if ((cur->sc_tulip.flags & tlpf::attached) == 0) return;
        if (best == nullptr || cur->sc_tulip.devno < best->sc_tulip.devno) best = cur;
    });
    if (best != nullptr) {
        psc->master = best;
        psc->pci_flags |= shared | slave;
    }
}

int tlp_pci_shared_intr(void* arg) {
    auto* master = static_cast<struct tlp_pci_state*>(arg);
    int rv = 0;
    for (struct tlp_pci_state* cur : sharers(master)) rv |= tlp_intr(&cur->sc_tulip);
    return rv;
}

namespace {

// Releases what attach set up from the register mapping on.
void give_up(struct tlp_pci_state* psc, bus_space_tag_t iot, bus_space_handle_t ioh, bus_size_t iosize,
             bus_space_tag_t memt, bus_space_handle_t memh, bus_size_t memsize) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    if (psc->ih != nullptr) {
        pci_intr_disestablish(psc->pc, psc->ih);
        psc->ih = nullptr;
    }
    if (sharing_list::linked(psc)) sharing_list::remove(psc);
    if (iosize != 0) bus_space_unmap(iot, ioh, iosize);
    if (memsize != 0) bus_space_unmap(memt, memh, memsize);
    psc->mapsize = 0;
    // A slave's copy is its master's.
    if ((psc->pci_flags & TULIP_PCI_SLAVEROM) == 0) kern_free(sc->srom);
    sc->srom = nullptr;
}

// What one attach carries from step to step.
struct tlp_attach_ctx {
    struct tlp_pci_state* psc;
    struct tlp_ctrl_state* sc;
    device_t self;
    uint8_t enaddr[ETHER_ADDR_LEN] = {};
    bool prop_address = false;  // the address came from the "mac-address" property
    bool isv_address = false;   // the address came from an ISV-format ROM
};

// The register mappings attach holds, which give_up() releases.
struct tlp_maps {
    bus_space_tag_t iot = nullptr, memt = nullptr;
    bus_space_handle_t ioh = 0, memh = 0;
    bus_size_t iosize = 0, memsize = 0;
};

struct tlp_chip_quirk;
using tlp_rom_reader = bool (*)(tlp_attach_ctx&);
using tlp_address_reader = bool (*)(tlp_attach_ctx&, const tlp_chip_quirk&);

// What attach does differently per chip: the pass it needs at least, the
// power register it wakes, how its ROM is read, how its station address
// and media method are found (the ROM offset and method some readers
// use), and the board quirks its address prefix selects.
struct tlp_chip_quirk {
    int chip = TULIP_CHIP_INVALID;
    int min_rev = 0;                       // an earlier pass is refused
    const char* too_old = nullptr;         // ... with this line
    bool wake = false;                     // sleep and snooze cleared in the power register
    tlp_rom_reader read_rom = nullptr;     // nullptr: the address property or the serial ROM
    tlp_address_reader address = nullptr;  // nullptr: a chip attach cannot handle
    int rom_off = 0;                       // where in the ROM the address lies, for the readers that take it
    const struct tlp_mediasw* mediasw = nullptr;
    const struct tlp_pci_quirk* boards = nullptr;  // by address prefix, once there is an address
};

// The serial address ROM of the 21040: a byte per read once ready.
bool read_21040_rom(tlp_attach_ctx& a) {
    struct tlp_ctrl_state* sc = a.sc;
    sc->srom_addrbits = 6;
    sc->srom = static_cast<uint8_t*>(kern_malloc(TLP_ROM_SIZE(6), M_NONBLOCK | M_ZEROFILL));
    if (sc->srom == nullptr) {
        aprint_error_dev(a.self, "unable to allocate the address ROM copy\n");
        return false;
    }
    TULIP_WRITE(sc, TLP_CSR_ROMMII, 1);
    for (int i = 0; i < TLP_ROM_SIZE(6); i++) {
        uint32_t val = 0;
        for (int j = 0; j < 10000; j++) {
            val = TULIP_READ(sc, TLP_CSR_ROMMII);
            if ((val & TLP_ROM_DATA_BUSY) == 0) break;
        }
        sc->srom[i] = val & 0xff;
    }
    return true;
}

// The PNIC's EEPROM: three words read through its own register.
bool read_pnic_rom(tlp_attach_ctx& a) {
    struct tlp_ctrl_state* sc = a.sc;
    sc->srom_addrbits = 2;
    sc->srom = static_cast<uint8_t*>(kern_malloc(8, M_NONBLOCK | M_ZEROFILL));
    if (sc->srom == nullptr) {
        aprint_error_dev(a.self, "unable to allocate the EEPROM copy\n");
        return false;
    }
    for (int i = 0; i < 3; i++) {
        TULIP_WRITE(sc, TLP_CSR_PNIC_EEPROM, 0x600 | i);
        uint32_t val = 0;
        int j;
        for (j = 0; j < 500; j++) {
            delay(2);
            val = TULIP_READ(sc, TLP_CSR_ROMMII);
            if ((val & TLP_ROM_DATA_BUSY) == 0) break;
        }
        if (j == 500) {
            aprint_error_dev(a.self, "EEPROM timed out\n");
            return false;
        }
        sc->srom[i * 2] = (val >> 8) & 0xff;
        sc->srom[i * 2 + 1] = val & 0xff;
    }
    return true;
}

// The other chips: the firmware's "mac-address" property, else the serial
// ROM (a master's, on a board that shares one).
bool read_serial_rom(tlp_attach_ctx& a) {
    struct tlp_ctrl_state* sc = a.sc;
    struct tlp_pci_state* psc = a.psc;
    prop_data_t ea = static_cast<prop_data_t>(prop_dictionary_get(device_properties(a.self), "mac-address"));
    if (ea != nullptr && prop_object_type(ea) == PROP_TYPE_DATA && prop_data_size(ea) >= ETHER_ADDR_LEN) {
        libkern::memcpy(a.enaddr, prop_data_data_nocopy(ea), ETHER_ADDR_LEN);
        a.prop_address = true;
        sc->srom_addrbits = 6;
        sc->srom = static_cast<uint8_t*>(kern_malloc(TLP_ROM_SIZE(6), M_NONBLOCK | M_ZEROFILL));
        if (sc->srom == nullptr) {
            aprint_error_dev(a.self, "unable to allocate the ROM copy\n");
            return false;
        }
        libkern::memcpy(sc->srom, a.enaddr, ETHER_ADDR_LEN);
        if (tlp_srom_debug) {
            aprint_normal("SROM CONTENTS:");
            for (int i = 0; i < TLP_ROM_SIZE(6); i++) {
                if ((i % 8) == 0) aprint_normal("\n\t");
                aprint_normal("0x%02x ", sc->srom[i]);
            }
            aprint_normal("\n");
        }
        return true;
    }
    tlp_pci_check_slaved(psc, TULIP_PCI_SHAREDROM, TULIP_PCI_SLAVEROM);
    if (psc->pci_flags & TULIP_PCI_SLAVEROM) {
        sc->srom_addrbits = psc->master->sc_tulip.srom_addrbits;
        sc->srom = psc->master->sc_tulip.srom;
    } else if (tlp_read_srom(sc) == 0 || sc->srom == nullptr) {
        aprint_error_dev(a.self, "unable to read the serial ROM\n");
        return false;
    }
    return true;
}

bool isv_address(tlp_attach_ctx& a) { return a.isv_address = tlp_isv_srom_enaddr(a.sc, a.enaddr) != 0; }

bool old_rom_address(tlp_attach_ctx& a) { return tlp_parse_old_srom(a.sc, a.enaddr) != 0; }

// The address at a fixed offset of the ROM.
bool address_at(tlp_attach_ctx& a, const tlp_chip_quirk& q) {
    const bool have = rom_address(a.sc, q.rom_off, a.enaddr);
    a.sc->mediasw = q.mediasw;
    return have;
}

// The address where the ROM's byte at rom_off points.
bool address_pointed_to(tlp_attach_ctx& a, const tlp_chip_quirk& q) {
    const bool have = rom_has(a.sc, q.rom_off, 1) && rom_address(a.sc, a.sc->srom[q.rom_off], a.enaddr);
    a.sc->mediasw = q.mediasw;
    return have;
}

bool address_old_rom(tlp_attach_ctx& a, const tlp_chip_quirk& q) {
    const bool have = old_rom_address(a);
    a.sc->mediasw = q.mediasw;
    return have;
}

bool address_isv_or_old_rom(tlp_attach_ctx& a, const tlp_chip_quirk& q) {
    const bool have = isv_address(a) || old_rom_address(a);
    a.sc->mediasw = q.mediasw;
    return have;
}

// An ISV-format ROM names the media itself; an old-format one leaves the
// method to the board quirks.
bool address_isv_media_or_old_rom(tlp_attach_ctx& a, const tlp_chip_quirk&) {
    if (isv_address(a)) {
        a.sc->mediasw = &tlp_2114x_isv_mediasw;
        return true;
    }
    return old_rom_address(a);
}

bool address_isv_media_old_rom_or_at(tlp_attach_ctx& a, const tlp_chip_quirk& q) {
    if (isv_address(a)) {
        a.sc->mediasw = &tlp_2114x_isv_mediasw;
        return true;
    }
    return old_rom_address(a) || rom_address(a.sc, q.rom_off, a.enaddr);
}

bool address_isv_media_or_pointed_to(tlp_attach_ctx& a, const tlp_chip_quirk& q) {
    if (isv_address(a)) {
        a.sc->mediasw = &tlp_2114x_isv_mediasw;
        return true;
    }
    return address_pointed_to(a, q);
}

// An ISV-format ROM or the property, else the address at rom_off.
bool address_isv_prop_or_at(tlp_attach_ctx& a, const tlp_chip_quirk& q) {
    const bool have = isv_address(a) || a.prop_address || rom_address(a.sc, q.rom_off, a.enaddr);
    a.sc->mediasw = q.mediasw;
    return have;
}

constexpr tlp_chip_quirk kChipQuirks[] = {
    {.chip = TULIP_CHIP_21040, .min_rev = 0x20, .too_old = "21040 must be at least pass 2.0\n",
     .read_rom = read_21040_rom, .address = address_old_rom, .mediasw = &tlp_21040_mediasw,
     .boards = tlp_pci_21040_quirks},
    {.chip = TULIP_CHIP_21041, .address = address_isv_or_old_rom, .mediasw = &tlp_21041_mediasw,
     .boards = tlp_pci_21041_quirks},
    {.chip = TULIP_CHIP_21140, .min_rev = 0x11, .too_old = "21140 must be at least pass 1.1\n", .wake = true,
     .address = address_isv_media_or_old_rom, .boards = tlp_pci_21140_quirks},
    {.chip = TULIP_CHIP_21140A, .wake = true, .address = address_isv_media_or_old_rom,
     .boards = tlp_pci_21140_quirks},
    {.chip = TULIP_CHIP_21142, .wake = true, .address = address_isv_media_old_rom_or_at, .rom_off = 20,
     .boards = tlp_pci_21142_quirks},
    {.chip = TULIP_CHIP_21143, .wake = true, .address = address_isv_media_old_rom_or_at, .rom_off = 20,
     .boards = tlp_pci_21142_quirks},
    {.chip = TULIP_CHIP_82C168, .read_rom = read_pnic_rom, .address = address_at, .mediasw = &tlp_pnic_mediasw},
    {.chip = TULIP_CHIP_82C169, .read_rom = read_pnic_rom, .address = address_at, .mediasw = &tlp_pnic_mediasw},
    {.chip = TULIP_CHIP_82C115, .address = address_pointed_to, .rom_off = 0x70, .mediasw = &tlp_pmac_mediasw},
    {.chip = TULIP_CHIP_MX98713, .address = address_isv_media_or_pointed_to, .rom_off = 0x70,
     .mediasw = &tlp_pmac_mediasw},
    {.chip = TULIP_CHIP_MX98713A, .wake = true, .address = address_pointed_to, .rom_off = 0x70,
     .mediasw = &tlp_pmac_mediasw},
    {.chip = TULIP_CHIP_MX98715, .wake = true},
    {.chip = TULIP_CHIP_MX98715A, .wake = true, .address = address_pointed_to, .rom_off = 0x70,
     .mediasw = &tlp_pmac_mediasw},
    {.chip = TULIP_CHIP_MX98715AEC_X, .wake = true, .address = address_pointed_to, .rom_off = 0x70,
     .mediasw = &tlp_pmac_mediasw},
    {.chip = TULIP_CHIP_MX98725, .wake = true, .address = address_pointed_to, .rom_off = 0x70,
     .mediasw = &tlp_pmac_mediasw},
    {.chip = TULIP_CHIP_WB89C840F, .address = address_at, .mediasw = &tlp_sio_mii_mediasw},
    {.chip = TULIP_CHIP_DM9102, .wake = true, .address = address_isv_prop_or_at, .rom_off = 20,
     .mediasw = &tlp_dm9102_mediasw},
    {.chip = TULIP_CHIP_DM9102A, .wake = true, .address = address_isv_prop_or_at, .rom_off = 20,
     .mediasw = &tlp_dm9102_mediasw},
    {.chip = TULIP_CHIP_AL981, .address = address_at, .rom_off = 8, .mediasw = &tlp_al981_mediasw},
    {.chip = TULIP_CHIP_AN983, .address = address_at, .rom_off = 8, .mediasw = &tlp_an985_mediasw},
    {.chip = TULIP_CHIP_AN985, .address = address_at, .rom_off = 8, .mediasw = &tlp_an985_mediasw},
    {.chip = TULIP_CHIP_AX88140, .wake = true, .address = address_at, .rom_off = 20, .mediasw = &tlp_asix_mediasw},
    {.chip = TULIP_CHIP_AX88141, .wake = true, .address = address_at, .rom_off = 20, .mediasw = &tlp_asix_mediasw},
    {.chip = TULIP_CHIP_RS7112, .wake = true, .address = address_at, .rom_off = 410, .mediasw = &tlp_rs7112_mediasw},
};

// A chip with no row of its own has none of the quirks and no address.
constexpr tlp_chip_quirk kNoChipQuirk = {};

const tlp_chip_quirk& chip_quirk(int chip) {
    for (const tlp_chip_quirk& q : kChipQuirks)
        if (q.chip == chip) return q;
    return kNoChipQuirk;
}

// Registers through memory space where the chip decodes it, else I/O.
bool map_registers(struct tlp_pci_state* psc, const struct pci_attach_info* pa, tlp_maps& m) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    const bool ioh_valid = pci_mapreg_map(pa, kCfgIoBase, PCI_MAPREG_TYPE_IO, 0, &m.iot, &m.ioh, nullptr,
                                          &m.iosize) == 0;
    const bool memh_valid = pci_mapreg_map(pa, kCfgMemBase, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0,
                                           &m.memt, &m.memh, nullptr, &m.memsize) == 0;
    if (memh_valid) {
        sc->st = m.memt;
        sc->sh = m.memh;
        psc->mapsize = m.memsize;
        if (ioh_valid) bus_space_unmap(m.iot, m.ioh, m.iosize);
        m.iosize = 0;
    } else if (ioh_valid) {
        sc->st = m.iot;
        sc->sh = m.ioh;
        psc->mapsize = m.iosize;
        m.memsize = 0;
    } else {
        return false;
    }
    return true;
}

// The station address and media method; false for a board attach cannot
// handle.
bool find_address(tlp_attach_ctx& a, const tlp_chip_quirk& q) {
    struct tlp_ctrl_state* sc = a.sc;
    struct tlp_pci_state* psc = a.psc;
    const bool have_address = q.address != nullptr && q.address(a, q);
    if (have_address && q.boards != nullptr) tlp_pci_get_quirks(psc, a.enaddr, q.boards);
    if (!have_address || sc->mediasw == nullptr) return false;
    // The ROM copy behind a "mac-address" property holds nothing but that
    // address, so the ROM offsets of the clones must not replace it.
    if (a.prop_address) libkern::memcpy(a.enaddr, sc->srom, ETHER_ADDR_LEN);
    // A function on a shared ROM reads its master's address, unless the
    // ROM describes each controller; the board numbers its ports by device.
    const bool rom_per_port = a.isv_address && sc->srom[TLP_ROM_CHIP_COUNT] > 1;
    if ((psc->pci_flags & TULIP_PCI_SLAVEROM) && !rom_per_port)
        a.enaddr[5] = static_cast<uint8_t>(a.enaddr[5] + (sc->devno - psc->master->sc_tulip.devno));
    return true;
}

// The interrupt: its own, or its master's on a board whose functions
// share one.
bool setup_interrupt(tlp_attach_ctx& a, const struct pci_attach_info* pa) {
    struct tlp_pci_state* psc = a.psc;
    if (psc->pci_flags & TULIP_PCI_SHAREDINTR) {
        if (psc->master != nullptr && psc->master != psc)
            psc->pci_flags |= TULIP_PCI_SLAVEINTR;
        else
            tlp_pci_check_slaved(psc, TULIP_PCI_SHAREDINTR, TULIP_PCI_SLAVEINTR);
        if (psc->master == nullptr) psc->master = psc;
        sharers(psc->master).insert_head(psc);
    }
    if (psc->pci_flags & TULIP_PCI_SLAVEINTR) {
        aprint_normal_dev(a.self, "sharing interrupt with %s\n", device_xname(psc->master->sc_tulip.dev));
        return true;
    }
    pci_intr_handle_t ih;
    if (pci_intr_map(pa, &ih) != 0) {
        aprint_error_dev(a.self, "unable to map interrupt\n");
        return false;
    }
    char intrbuf[64];
    const char* intrstr = pci_intr_string(psc->pc, ih, intrbuf, sizeof intrbuf);
    psc->ih = pci_intr_establish(psc->pc, ih, SPL_VM,
                                 (psc->pci_flags & TULIP_PCI_SHAREDINTR) ? tlp_pci_shared_intr : tlp_intr, psc);
    if (psc->ih == nullptr) {
        aprint_error_dev(a.self, "unable to establish interrupt");
        if (intrstr != nullptr) aprint_error(" at %s", intrstr);
        aprint_error("\n");
        return false;
    }
    aprint_normal_dev(a.self, "interrupting at %s\n", intrstr != nullptr ? intrstr : "?");
    return true;
}

}  // namespace

void tlp_pci_attach(device_t, device_t self, void* aux) {
    auto* psc = static_cast<struct tlp_pci_state*>(device_private(self));
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;

    sc->dev = self;
    sc->devno = pa->pai_device;
    psc->pc = pc;
    psc->pcitag = pa->pai_tag;
    sharing_list(psc->intrslaves.lh_first).init();
    sharing_list::init_entry(psc);

    const struct tlp_pci_product* tpp = tlp_pci_lookup(pa);
    if (tpp == nullptr) panic("tlp_pci_attach: impossible");
    sc->flags |= tlpf::enabled;
    sc->regshift = 3;
    sc->rev = PCI_REVISION(pa->pai_class);
    const uint32_t reg80 = tpp->chip == TULIP_CHIP_AN985 ? pci_conf_read(pc, pa->pai_tag, kCfgAdmtekId) : 0;
    sc->chip = tlp_pci_refine_chip(tpp->chip, sc->rev, reg80);
    if (sc->chip == TULIP_CHIP_WB89C840F) sc->regshift = 2;
    const tlp_chip_quirk& quirk = chip_quirk(sc->chip);

    aprint_normal(": %s Ethernet, pass %d.%d\n", tlp_chip_name(sc->chip), (sc->rev >> 4) & 0xf, sc->rev & 0xf);
    if (sc->rev < quirk.min_rev) {
        aprint_normal_dev(self, "%s", quirk.too_old);
        return;
    }

    // Wake the chips that sleep or snooze through their power register.
    if (quirk.wake) {
        const pcireg_t reg = pci_conf_read(pc, pa->pai_tag, kCfgDevice);
        if ((reg & (kCfgDeviceSleep | kCfgDeviceSnooze)) != 0)
            pci_conf_write(pc, pa->pai_tag, kCfgDevice, reg & ~(kCfgDeviceSleep | kCfgDeviceSnooze));
    }

    const int error = pci_activate(pc, pa->pai_tag, self, nullptr);
    if (error != 0 && error != EOPNOTSUPP) {
        aprint_error_dev(self, "cannot activate %d\n", error);
        return;
    }

    tlp_maps m;
    if (!map_registers(psc, pa, m)) {
        aprint_error_dev(self, "unable to map device registers\n");
        return;
    }
    sc->dmat = pa->pai_dmat;

    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    sc->cacheline = PCI_CACHELINE(pci_conf_read(pc, pa->pai_tag, PCI_BHLC_REG));
    if (pa->pai_flags & PCIF_MRL) sc->flags |= tlpf::pci_mrl;
    if (pa->pai_flags & PCIF_MRM) sc->flags |= tlpf::pci_mrm;
    if (pa->pai_flags & PCIF_MWI) sc->flags |= tlpf::pci_mwi;

    tlp_attach_ctx a{psc, sc, self};
    bool ok = (quirk.read_rom != nullptr ? quirk.read_rom : read_serial_rom)(a);
    // A master that shares a ROM but never got one, or a board whose
    // address or media attach cannot find.
    if (ok && (sc->srom == nullptr || !find_address(a, quirk))) {
        aprint_error_dev(self, "sorry, unable to handle your board\n");
        ok = false;
    }
    if (ok && setup_interrupt(a, pa) && tlp_attach(sc, a.enaddr) == 0) return;
    give_up(psc, m.iot, m.ioh, m.iosize, m.memt, m.memh, m.memsize);
}

int tlp_pci_detach(device_t self, int) {
    auto* psc = static_cast<struct tlp_pci_state*>(device_private(self));
    struct tlp_ctrl_state* sc = &psc->sc_tulip;

    // A master serves its slaves' interrupts and holds their ROM copy.
    bool serving = false;
    for_each_tlp(psc, [&](device_t, struct tlp_pci_state* cur) {
        if (cur->master == psc) serving = true;
    });
    if (serving) return EBUSY;

    // Off the master's list before the core state goes, so the shared
    // handler never reaches a detached function.
    {
        splnet_scope s;
        if (sharing_list::linked(psc)) sharing_list::remove(psc);
    }
    uint8_t* const srom = sc->srom;
    if (psc->pci_flags & TULIP_PCI_SLAVEROM) sc->srom = nullptr;
    const int rv = tlp_detach(sc);
    if (rv != 0) {
        sc->srom = srom;
        return rv;
    }
    if (psc->ih != nullptr) {
        pci_intr_disestablish(psc->pc, psc->ih);
        psc->ih = nullptr;
    }
    if (psc->mapsize != 0) {
        bus_space_unmap(sc->st, sc->sh, psc->mapsize);
        psc->mapsize = 0;
    }
    return 0;
}

// ---- Quirk actions.
namespace {

void tlp_pci_dec_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    set_name(sc, "DEC ");
    const bool model = rom_has(sc, 29, 8) && (libkern::memcmp(sc->srom + 29, "DE500", 5) == 0 ||
                                              libkern::memcmp(sc->srom + 29, "DE450", 5) == 0);
    if (model) {
        char model[9];
        libkern::memcpy(model, sc->srom + 29, 8);
        model[8] = '\0';
        libkern::strlcat(sc->name, model, sizeof sc->name);
    } else {
        sc->name[3] = '\0';
    }
}

void znyx_zx314(struct tlp_ctrl_state* sc, struct tlp_pci_state* psc, bool shared_intr) {
    set_name(sc, "ZNYX ZX314");
    if (shared_intr) psc->pci_flags |= TULIP_PCI_SHAREDINTR;
    psc->pci_flags |= TULIP_PCI_SHAREDROM;
    sc->mediasw = &tlp_21040_tp_mediasw;
}

void znyx_zx315(struct tlp_ctrl_state* sc, struct tlp_pci_state* psc, bool shared_intr) {
    set_name(sc, "ZNYX ZX315");
    if (shared_intr) psc->pci_flags |= TULIP_PCI_SHAREDINTR;
    psc->pci_flags |= TULIP_PCI_SHAREDROM;
}

void tlp_pci_znyx_21040_quirks(struct tlp_pci_state* psc, const uint8_t* enaddr) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    if (psc->pci_flags & TULIP_PCI_SLAVEROM) {
        libkern::strlcpy(sc->name, psc->master->sc_tulip.name, sizeof sc->name);
        sc->mediasw = psc->master->sc_tulip.mediasw;
        psc->pci_flags |= psc->master->pci_flags & TULIP_PCI_SHAREDINTR;
        return;
    }
    if (rom_has(sc, 32, 6) && sc->srom[32] == 0x4a && sc->srom[33] == 0x52) {
        const uint16_t id = static_cast<uint16_t>((sc->srom[36] << 8) | sc->srom[37]);
        switch (id) {
            case 0x0602:
                set_name(sc, "ZNYX ZX312");
                return;
            case 0x0622:
                set_name(sc, "ZNYX ZX312T");
                sc->mediasw = &tlp_21040_tp_mediasw;
                return;
            case 0x0701:
                znyx_zx314(sc, psc, true);
                return;
            case 0x0711:
                znyx_zx314(sc, psc, false);
                return;
            case 0x0801:
                znyx_zx315(sc, psc, true);
                return;
            case 0x0811:
                znyx_zx315(sc, psc, false);
                return;
            default:
                break;
        }
    }
    // Without a ZNYX ROM id the board is told by its address.
    if ((enaddr[3] & 0xfc) == 0xf0 && (enaddr[5] & 3) == 0)
        znyx_zx314(sc, psc, true);
    else if ((enaddr[3] & 0xfc) == 0xf4 && (enaddr[5] & 1) == 0)
        znyx_zx315(sc, psc, true);
    else if ((enaddr[3] & 0xfc) == 0xec)
        set_name(sc, "ZNYX ZX312");
    else
        set_name(sc, "ZNYX ZX31x");
}

void tlp_pci_smc_21040_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    if (!rom_has(sc, 96, 8)) return;
    const uint16_t id1 = rom_word(sc->srom, 96), id2 = rom_word(sc->srom, 98), id3 = rom_word(sc->srom, 102);
    const bool bnc = (id1 & 0x1) == 0;
    const bool tp = (id1 & 0xff) > 0x32;
    const bool aui = (id1 & 0x4000) == 0;
    set_name(sc, "SMC 8432");
    if (bnc) libkern::strlcat(sc->name, "B", sizeof sc->name);
    if (tp) libkern::strlcat(sc->name, "T", sizeof sc->name);
    if (aui) libkern::strlcat(sc->name, "A", sizeof sc->name);
    if (id2 == 0x15) {
        sc->name[7] = '4';
        libkern::strlcat(sc->name, id3 == 0 ? "-CH1" : "-CH2", sizeof sc->name);
    }
    if (tp && !bnc && !aui)
        sc->mediasw = &tlp_21040_tp_mediasw;
    else if (!tp && (bnc || aui))
        sc->mediasw = &tlp_21040_auibnc_mediasw;
}

void tlp_pci_cogent_21040_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    set_name(&psc->sc_tulip, "Cogent multi-port");
    psc->pci_flags |= TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM;
}

void tlp_pci_accton_21040_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    set_name(&psc->sc_tulip, "ACCTON EN1203");
}

void asante_like(struct tlp_pci_state* psc, const char* name) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    if (sc->mediasw == &tlp_2114x_isv_mediasw) return;
    set_name(sc, name);
    sc->reset = tlp_pci_asante_21140_reset;
    sc->mediasw = &tlp_sio_mii_mediasw;
    sc->gp_dir = 0xbf;
}

void tlp_pci_asante_21140_quirks(struct tlp_pci_state* psc, const uint8_t*) { asante_like(psc, "Asante"); }
void tlp_pci_e100_quirks(struct tlp_pci_state* psc, const uint8_t*) { asante_like(psc, "UMAX E100"); }

void tlp_pci_adaptec_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    if (sc->mediasw != nullptr) {
        // An ISV ROM: the subsystem identifiers lead it.
        if (!rom_has(sc, 0, 4)) return;
        const uint16_t vendor = rom_word(sc->srom, 0), id = rom_word(sc->srom, 2);
        if (vendor == 0x1109) {
            switch (id) {
                case 0x1900:
                    set_name(sc, "Adaptec ANA-6911");
                    return;
                case 0x2b00:
                    set_name(sc, "Adaptec ANA-6911A");
                    return;
                case 0x2400:
                    set_name(sc, "Adaptec ANA-6944A");
                    psc->pci_flags |= TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM;
                    return;
                case 0x3000:
                    set_name(sc, "Adaptec ANA-6922");
                    psc->pci_flags |= TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM;
                    return;
                default:
                    break;
            }
        }
        aprint_normal("%s: unknown Adaptec/Cogent board ID 0x%04x/0x%04x\n", device_xname(sc->dev), vendor, id);
        return;
    }
    if (!rom_has(sc, 32, 1)) return;
    switch (sc->srom[32]) {
        case 0x12:
            set_name(sc, "Cogent EM100TX");
            sc->mediasw = &tlp_cogent_em1x0_mediasw;
            break;
        case 0x13:
            set_name(sc, "Cogent ???");
            sc->mediasw = &tlp_cogent_em1x0_mediasw;
            psc->pci_flags |= TULIP_PCI_SHAREDINTR | TULIP_PCI_SHAREDROM;
            break;
        case 0x15:
            set_name(sc, "Cogent EM100FX");
            sc->mediasw = &tlp_cogent_em1x0_mediasw;
            break;
        default:
            aprint_normal("%s: unknown Cogent board ID 0x%02x\n", device_xname(sc->dev), sc->srom[32]);
            break;
    }
}

void tlp_pci_smc_21140_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    set_name(&psc->sc_tulip, "SMC 9332DST");
    psc->sc_tulip.mediasw = &tlp_smc9332dst_mediasw;
}

void tlp_pci_phobos_21140_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    sc->mediasw = &tlp_sio_mii_mediasw;
    sc->reset = tlp_pci_phobos_21140_reset;
    sc->flags |= tlpf::be_buffers | tlpf::be_descriptors;
}

void tlp_pci_phobos_21142_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    sc->mediasw = &tlp_sio_mii_mediasw;
    sc->reset = tlp_pci_phobos_21142_reset;
    sc->flags |= tlpf::be_buffers | tlpf::be_descriptors;
}

void tlp_pci_vpc_21140_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    const int romsize = TLP_ROM_SIZE(sc->srom_addrbits);
    size_t n = 0;
    for (int off = 32; off < romsize && n + 1 < sizeof sc->name && sc->srom[off] != 0; off++, n++)
        sc->name[n] = (sc->srom[off] & 0x80) ? ' ' : static_cast<char>(sc->srom[off]);
    sc->name[n] = '\0';
}

void tlp_pci_cobalt_21142_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    sc->reset = tlp_pci_cobalt_21142_reset;
    sc->mediasw = &tlp_sio_mii_mediasw;
    sc->txthresh = 4;  // store and forward
}

void tlp_pci_algor_21142_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    psc->sc_tulip.mediasw = &tlp_sio_mii_mediasw;
}

void tlp_pci_netwinder_21142_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    psc->sc_tulip.mediasw = &tlp_sio_mii_mediasw;
    psc->sc_tulip.reset = tlp_pci_netwinder_21142_reset;
}

void tlp_pci_znyx_21142_quirks(struct tlp_pci_state* psc, const uint8_t*) {
    struct tlp_ctrl_state* sc = &psc->sc_tulip;
    const pcireg_t subsys = pci_conf_read(psc->pc, psc->pcitag, kCfgSubsys);
    if (PCI_VENDOR(subsys) != 0x110d) return;
    switch ((subsys >> 16) & 0xff) {
        case 0x12:
        case 0x13:
        case 0x14:
        case 0x18:
        case 0x19:
        case 0x1a:
        case 0x1b:
        case 0x23:
        case 0x24:
        case 0x29:
        case 0x2b:
        case 0x2c:
        case 0x2d:
        case 0x2e:
            aprint_normal_dev(sc->dev, "QS6611 PHY\n");
            sc->reset = tlp_pci_znyx_21142_qs6611_reset;
            break;
        default:
            break;
    }
}

}  // namespace

// ---- Board resets, run after every chip reset.

void tlp_pci_asante_21140_reset(struct tlp_ctrl_state* sc) {
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, sc->gp_dir | TLP_GPIO_DIR_WRITE);
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, 0x8);
    delay(100);
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, 0);
}

void tlp_pci_phobos_21140_reset(struct tlp_ctrl_state* sc) {
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, 0x1fd);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, 0xfd);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, 0);
}

void tlp_pci_phobos_21142_reset(struct tlp_ctrl_state* sc) {
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x880f0000u);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x800f0000u);
    delay(10);
}

void tlp_pci_cobalt_21142_reset(struct tlp_ctrl_state* sc) {
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x08010000u);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x08000000u);
    delay(10);
}

void tlp_pci_netwinder_21142_reset(struct tlp_ctrl_state* sc) {
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x08210000u);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x10000u);
    delay(10);
}

void tlp_pci_znyx_21142_qs6611_reset(struct tlp_ctrl_state* sc) {
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x082f0008u);
    delay(200);
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, 0x40000u);
    delay(10000);
}

// ---- Board media methods.

namespace {

struct tlp_media_info* new_gpio_medium(const char* name, uint32_t opmode) {
    auto* tm = static_cast<struct tlp_media_info*>(kern_malloc(sizeof(struct tlp_media_info), M_ZEROFILL));
    tm->name = name;
    tm->media_opmode = opmode;
    tm->gp_data = 9;
    return tm;
}

void add_gpio_medium(struct tlp_ctrl_state* sc, int word, const char* name, uint32_t opmode, const char** sep) {
    ifmedia_add(&sc->mii.media, word, 0, new_gpio_medium(name, opmode));
    aprint_normal("%s%s", *sep, name);
    *sep = ", ";
}

}  // namespace

void tlp_cogent_em1x0_tmsw_init(struct tlp_ctrl_state* sc) {
    sc->gp_dir = 0x3f;
    sc->opmode = 0x2040000;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
    ifmedia_init(&sc->mii.media, 0, tlp_mediachange, tlp_mediastatus);
    aprint_normal("%s: ", device_xname(sc->dev));
    const char* sep = "";
    if (rom_has(sc, 32, 1) && sc->srom[32] == 0x15) {
        add_gpio_medium(sc, IFM_ETHER | IFM_100_FX, "100baseFX", 0x840000, &sep);
        add_gpio_medium(sc, IFM_ETHER | IFM_100_FX | IFM_FDX, "100baseFX-FDX", 0x840200, &sep);
        aprint_normal("\n");
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_100_FX);
    } else {
        add_gpio_medium(sc, IFM_ETHER | IFM_100_TX, "100baseTX", 0x1840000, &sep);
        add_gpio_medium(sc, IFM_ETHER | IFM_100_TX | IFM_FDX, "100baseTX-FDX", 0x1840200, &sep);
        aprint_normal("\n");
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_100_TX);
    }
}

void tlp_smc9332dst_tmsw_init(struct tlp_ctrl_state* sc) {
    sc->opmode = 0x2040000;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
    sc->gp_dir = 0x3f;
    ifmedia_init(&sc->mii.media, 0, tlp_mediachange, tlp_mediastatus);
    aprint_normal("%s: ", device_xname(sc->dev));
    const char* sep = "";
    add_gpio_medium(sc, IFM_ETHER | IFM_10_T, "10baseT", 0x400000, &sep);
    add_gpio_medium(sc, IFM_ETHER | IFM_10_T | IFM_FDX, "10baseT-FDX", 0x400200, &sep);
    add_gpio_medium(sc, IFM_ETHER | IFM_100_TX, "100baseTX", 0x1840000, &sep);
    add_gpio_medium(sc, IFM_ETHER | IFM_100_TX | IFM_FDX, "100baseTX-FDX", 0x1840200, &sep);
    aprint_normal("\n");

    // Sense the speed: both link bits high for long enough means 100 Mb/s.
    tlp_reset(sc);
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode | 0x1800000);
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, sc->gp_dir | TLP_GPIO_DIR_WRITE);
    delay(10);
    TULIP_WRITE(sc, TLP_CSR_SIASTAT, 9);
    delay(200000);
    int cnt = 0;
    for (int i = 0; i < 1000; i++) {
        const uint32_t reg = TULIP_READ(sc, TLP_CSR_SIASTAT);
        if ((reg & 0x80) == 0) break;
        if ((reg & 0x40) != 0) {
            if (++cnt > 100) break;
        } else {
            cnt = 0;
        }
        delay(1000);
    }
    ifmedia_set(&sc->mii.media, cnt > 100 ? IFM_ETHER | IFM_100_TX : IFM_ETHER | IFM_10_T);
}
