// Stand-ins for tlp_host_tests only: the Tulip chip core, its ROM and media
// code and the MII layer (see tlp_host_doubles.h).

#include "dev/pci/tests/tlp_host_doubles.h"

#include <memory>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace tlp_test {

namespace {
// Answers the front end's calls into the chip core, the ROM readers, the media code and the MII
// layer from one shared record, so a test sets results beforehand and reads the recorded calls
// afterwards. The recording functions reach that record through dbl(), which creates it on first
// use. reset_doubles() swaps in a new one, dropping hooks, preset results and recorded calls
// together, so hooks must be set after the reset and a reference from dbl() dangles once it has
// run. Functions with nothing to record do nothing or return a fixed value.
std::unique_ptr<doubles> current;
}

doubles& dbl() {
    if (!current) current = std::make_unique<doubles>();
    return *current;
}

void reset_doubles() { current = std::make_unique<doubles>(); }

}  // namespace tlp_test

using tlp_test::dbl;

// ---- Chip core.

const char* tlp_chip_name(int chip) {
    // The table is positional: its order must follow the TULIP_CHIP_ codes, and a code added at
    // the end without a string would yield null rather than "?".
    static const char* const names[TULIP_CHIP_NCODES] = {
        nullptr, "DE-425", "DECchip 21040", "DECchip 21041", "DECchip 21140", "DECchip 21140A",
        "DECchip 21142", "DECchip 21143", "Lite-On 82C168", "Lite-On 82C169", "Lite-On 82C115",
        "Macronix MX98713", "Macronix MX98713A", "Macronix MX98715", "Macronix MX98715A",
        "Macronix MX98715AEC-x", "Macronix MX98725", "Winbond 89C840F", "Davicom DM9102",
        "Davicom DM9102A", "ADMtek AL981", "ADMtek AN983", "ADMtek AN985", "ASIX AX88140",
        "ASIX AX88141", "Xircom X3201-3", "Conexant RS7112",
    };
    return chip > 0 && chip < TULIP_CHIP_NCODES ? names[chip] : "?";
}

int tlp_attach(struct tlp_ctrl_state* sc, const uint8_t* enaddr) {
    // The name is copied into the record, so tests can still read it after the state has been
    // released.
    tlp_test::doubles::attach_call c{sc, {}, sc->name};
    libkern::memcpy(c.enaddr, enaddr, 6);
    dbl().attached.push_back(c);
    // A call made to fail is recorded too, so tests tell success from failure by this flag and not
    // by the size of attached.
    if (dbl().attach_error == 0) sc->flags |= tlpf::attached;
    return dbl().attach_error;
}

int tlp_detach(struct tlp_ctrl_state* sc) {
    dbl().detached.push_back(sc);
    // The core frees the ROM copy it was given.
    kern_free(sc->srom);
    // Cleared because the fixture's release() frees a ROM copy that a state still points to.
    sc->srom = nullptr;
    return 0;
}

int tlp_intr(void* arg) {
    dbl().interrupted.push_back(static_cast<struct tlp_ctrl_state*>(arg));
    return dbl().intr_result;
}

void tlp_reset(struct tlp_ctrl_state* sc) {
    // The same list receives the fixture's register writes, so whatever the hook writes appears
    // after "reset" and a test can check the order.
    dbl().events.push_back("reset");
    if (sc->reset != nullptr) sc->reset(sc);
}
void tlp_idle(struct tlp_ctrl_state*, uint32_t bits) { dbl().idled.push_back(bits); }
void tlp_start(struct ifnet* ifp) { dbl().started.push_back(static_cast<struct tlp_ctrl_state*>(ifp->if_softc)); }
int tlp_mediachange(struct ifnet*) { return 0; }
void tlp_mediastatus(struct ifnet*, struct ifmediareq*) {}
void tlp_2114x_preinit(struct tlp_ctrl_state*) {}
void tlp_2114x_mii_preinit(struct tlp_ctrl_state*) {}

// ---- Serial ROM.

int tlp_srom_debug = 0;

int tlp_read_srom(struct tlp_ctrl_state* sc) {
    dbl().read_srom_calls++;
    const size_t size = dbl().rom.size();
    // The copy is as long as the test's rom vector, which lets a test choose a 128-byte or a
    // 512-byte ROM. The state owns it until tlp_detach or release() frees it.
    sc->srom = static_cast<uint8_t*>(kern_malloc(size, M_NONBLOCK));
    // The call has been counted by now, and srom stays null on this path.
    if (sc->srom == nullptr) return 0;
    libkern::memcpy(sc->srom, dbl().rom.data(), size);
    sc->srom_addrbits = dbl().rom_addrbits;
    return 1;
}

// Unless a test installs a hook, this and the old-ROM parser return 0, meaning no address was
// found.
int tlp_isv_srom_enaddr(struct tlp_ctrl_state* sc, uint8_t* enaddr) { return dbl().isv_enaddr(sc, enaddr); }
int tlp_parse_old_srom(struct tlp_ctrl_state* sc, uint8_t* enaddr) { return dbl().parse_old(sc, enaddr); }

// ---- Media methods: distinct tables the front end chooses between.

const struct tlp_mediasw tlp_21040_mediasw = {};
const struct tlp_mediasw tlp_21040_tp_mediasw = {};
const struct tlp_mediasw tlp_21040_auibnc_mediasw = {};
const struct tlp_mediasw tlp_21041_mediasw = {};
const struct tlp_mediasw tlp_2114x_isv_mediasw = {};
const struct tlp_mediasw tlp_sio_mii_mediasw = {};
const struct tlp_mediasw tlp_pnic_mediasw = {};
const struct tlp_mediasw tlp_pmac_mediasw = {};
const struct tlp_mediasw tlp_al981_mediasw = {};
const struct tlp_mediasw tlp_an985_mediasw = {};
const struct tlp_mediasw tlp_dm9102_mediasw = {};
const struct tlp_mediasw tlp_asix_mediasw = {};
const struct tlp_mediasw tlp_rs7112_mediasw = {};

void tlp_21140_gpio_get(struct tlp_ctrl_state*, struct ifmediareq*) {}
int tlp_21140_gpio_set(struct tlp_ctrl_state*) { return 0; }
int tlp_sia_media(struct tlp_ctrl_state*, struct tlp_media_info* tm) {
    dbl().sia_applied.push_back(tm);
    return 0;
}

// ---- MII layer.

extern "C" {

void mii_attach(device_t, struct mii_bus_state* mii, int, int, int, int) {
    // Each PHY found brings its auto entry, as a PHY driver's media do.
    static struct mii_phy_state phys[4];
    // The four PHY slots are static and each call reuses them, so only one bus at a time can hold
    // PHYs.
    for (int i = 0; i < dbl().phys_found && i < 4; i++) {
        phys[i] = {};
        // Each PHY goes to the head of the list: with three found the list runs 2, 1, 0, while
        // their media entries are added as 0, 1, 2.
        phys[i].list.le_next = mii->phys.lh_first;
        mii->phys.lh_first = &phys[i];
        ifmedia_add(&mii->media, IFM_ETHER | IFM_AUTO | (i << IFM_ISHIFT), 0, nullptr);
    }
}

void mii_pollstat(struct mii_bus_state*) { dbl().mii_polls++; }

int mii_mediachg(struct mii_bus_state*) {
    dbl().events.push_back("mediachg");
    return dbl().mediachg_result;
}

void mii_tick(struct mii_bus_state*) { dbl().mii_ticks++; }

// The result mixes the hook's upper 16 bits with the PHY and register numbers, so it shows which
// were passed: 0x00080000 with PHY 1 and register 2 gives 0x8 ^ 0x20 ^ 0x2 = 0x2a.
int mii_bitbang_readreg(device_t dev, const struct mii_bitbang_table* ops, int phy, int reg) {
    dbl().bitbang_reads++;
    dbl().bitbang_ops = ops;
    dbl().bitbang_dev = dev;
    // Touch the register through the table's hook, as a frame does.
    return static_cast<int>((ops->read_bits(dev) >> 16) & 0xffff) ^ (phy << 5) ^ reg;
}

void mii_bitbang_writereg(device_t dev, const struct mii_bitbang_table* ops, int, int, int val) {
    dbl().bitbang_ops = ops;
    dbl().bitbang_dev = dev;
    // The whole value goes to the hook in one call, not bit by bit, and the PHY and register
    // numbers are dropped.
    ops->write_bits(dev, static_cast<uint32_t>(val));
}

}  // extern "C"
