// i8255x serial EEPROM (a 93Cx6 bit-banged through the SCB's EEPROM
// register), the chip information read at attach with the one-time
// dynamic-standby repair, MDI register access and the two media back ends:
// an MII PHY run by the MII layer, or the Seeq 80c24 serial interface,
// which has no management at all.
#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>

#include "dev/ic/fxpvar.h"
#include "net/if_media.h"
#include "sys/systm.h"

namespace {

// The part needs 40 us around every edge at the slowest clock it accepts.
constexpr unsigned kEepromUs = 40;
constexpr unsigned kEepromWriteUs = 4;
constexpr unsigned kEepromBusyUs = 50;
constexpr int kEepromBusyPolls = 1000;

// 3-bit commands: the start bit and two opcode bits.
constexpr int kOpRead = 6;
constexpr int kOpWrite = 5;
constexpr int kOpEnable = 4;  // with address 11xx.. enable, 00xx.. disable

constexpr int kWordPhy = 6;
constexpr int kWordId = 10;
constexpr uint16_t kIdDynStandby = 0x0002;
constexpr int kWordCompat = 3;
constexpr uint16_t kEepromSum = 0xbaba;
constexpr int kPhy80c24 = 6;

constexpr uint32_t kMdiOpRead = 0x08000000u;
constexpr uint32_t kMdiOpWrite = 0x04000000u;
constexpr int kMdiWaits = 10000;
constexpr unsigned kMdiUs = 10;

void ee_out(struct fxp_dev_state* sc, uint16_t v) { FXP_WRITE_2(sc, FXP_CSR_EEPROMCONTROL, v); }
bool ee_in(struct fxp_dev_state* sc) { return (FXP_READ_2(sc, FXP_CSR_EEPROMCONTROL) & FXP_EEPROM_EEDO) != 0; }

inline struct fxp_dev_state* state_of(device_t dev) { return static_cast<struct fxp_dev_state*>(device_private(dev)); }
inline struct fxp_dev_state* state_of(struct ifnet* ifp) { return static_cast<struct fxp_dev_state*>(ifp->if_softc); }

uint16_t read_word(struct fxp_dev_state* sc, int off) {
    uint16_t w = 0;
    fxp_read_eeprom(sc, &w, off, 1);
    return w;
}

int last_word(const struct fxp_dev_state* sc) { return (1 << sc->eeprom_size) - 1; }

// Every word, checksum included, sums to 0xBABA on a sound part.
bool eeprom_sum_ok(struct fxp_dev_state* sc, uint16_t* cksum) {
    const int last = last_word(sc);
    uint16_t sum = 0;
    for (int i = 0; i <= last; i++) {
        const uint16_t w = read_word(sc, i);
        sum = static_cast<uint16_t>(sum + w);
        if (i == last) *cksum = w;
    }
    return sum == kEepromSum;
}

// Rewrites word 10 without dynamic standby.  The part keeps the station
// address and PHY description too, so it is written only when its checksum
// shows the contents were read right (a mis-sized or corrupt part stays as
// it is), and every write is checked by reading it back.
void disable_dyn_standby(struct fxp_dev_state* sc, uint16_t id) {
    device_t dev = sc->dev;
    uint16_t cksum = 0;
    if (!eeprom_sum_ok(sc, &cksum)) {
        aprint_error_dev(dev, "EEPROM checksum bad; dynamic standby mode left enabled\n");
        return;
    }
    aprint_error_dev(dev, "WARNING: Disabling dynamic standby mode in EEPROM to work around a\n");
    aprint_normal_dev(dev, "WARNING: hardware bug.  You must reset the system before using this\n");
    aprint_normal_dev(dev, "WARNING: interface.\n");
    uint16_t old = id;
    id = static_cast<uint16_t>(id & ~kIdDynStandby);
    fxp_write_eeprom(sc, &id, kWordId, 1);
    const uint16_t back = read_word(sc, kWordId);
    if (back != id) {
        // The old checksum still matches the old word.
        aprint_error_dev(dev, "EEPROM kept ID 0x%04x; not rewritten\n", back);
        return;
    }
    aprint_normal_dev(dev, "new EEPROM ID: 0x%04x\n", id);
    fxp_eeprom_update_cksum(sc);
    // The sum was 0xBABA; it stays so when the checksum took up the change.
    if (read_word(sc, last_word(sc)) != static_cast<uint16_t>(cksum + old - id)) {
        // The old word matches the checksum the part still holds.
        fxp_write_eeprom(sc, &old, kWordId, 1);
        aprint_error_dev(dev, "EEPROM checksum not rewritten; ID 0x%04x put back\n", old);
    }
}

}  // namespace

extern "C" {

const struct fxp_phytype fxp_phytype_table[] = {
    {kPhy80c24, fxp_80c24_initmedia},
    {-1, fxp_mii_initmedia},
};

void fxp_eeprom_shiftin(struct fxp_dev_state* sc, int data, int length) {
    for (int x = 1 << (length - 1); x != 0; x >>= 1) {
        const uint16_t reg = static_cast<uint16_t>(FXP_EEPROM_EECS | ((data & x) ? FXP_EEPROM_EEDI : 0));
        delay(kEepromUs);
        ee_out(sc, reg);
        delay(kEepromUs);
        ee_out(sc, reg | FXP_EEPROM_EESK);
        delay(kEepromUs);
        ee_out(sc, reg);
    }
    delay(kEepromUs);
}

// Clocks address zeros after a read command until the part answers with its
// dummy zero: the bits it took are its address width.
void fxp_autosize_eeprom(struct fxp_dev_state* sc) {
    ee_out(sc, FXP_EEPROM_EECS);
    delay(kEepromUs);
    fxp_eeprom_shiftin(sc, kOpRead, 3);
    for (int n = 1; n <= 8; n++) {
        ee_out(sc, FXP_EEPROM_EECS);
        delay(kEepromUs);
        ee_out(sc, FXP_EEPROM_EECS | FXP_EEPROM_EESK);
        delay(kEepromUs);
        if (!ee_in(sc)) {
            ee_out(sc, 0);
            delay(kEepromUs);
            if (n == 6 || n == 8) sc->eeprom_size = n;
            return;
        }
        delay(kEepromUs);
        ee_out(sc, FXP_EEPROM_EECS);
        delay(kEepromUs);
    }
    ee_out(sc, 0);
    delay(kEepromUs);
}

void fxp_read_eeprom(struct fxp_dev_state* sc, uint16_t* data, int offset, int words) {
    for (int i = 0; i < words; i++) {
        ee_out(sc, FXP_EEPROM_EECS);
        fxp_eeprom_shiftin(sc, kOpRead, 3);
        fxp_eeprom_shiftin(sc, offset + i, sc->eeprom_size);
        uint16_t w = 0;
        for (int x = 16; x > 0; x--) {
            ee_out(sc, FXP_EEPROM_EECS | FXP_EEPROM_EESK);
            delay(kEepromUs);
            if (ee_in(sc)) w = static_cast<uint16_t>(w | (1u << (x - 1)));
            ee_out(sc, FXP_EEPROM_EECS);
            delay(kEepromUs);
        }
        data[i] = w;
        ee_out(sc, 0);
        delay(kEepromUs);
    }
}

void fxp_write_eeprom(struct fxp_dev_state* sc, uint16_t* data, int offset, int words) {
    const int width = sc->eeprom_size;
    for (int i = 0; i < words; i++) {
        ee_out(sc, FXP_EEPROM_EECS);
        fxp_eeprom_shiftin(sc, kOpEnable, 3);
        fxp_eeprom_shiftin(sc, 3 << (width - 2), width);
        ee_out(sc, 0);
        delay(kEepromWriteUs);

        ee_out(sc, FXP_EEPROM_EECS);
        fxp_eeprom_shiftin(sc, kOpWrite, 3);
        fxp_eeprom_shiftin(sc, offset + i, width);
        fxp_eeprom_shiftin(sc, data[i], 16);
        ee_out(sc, 0);
        delay(kEepromWriteUs);

        // Raising chip select again shows the part busy (data out low)
        // until the cell is programmed.
        ee_out(sc, FXP_EEPROM_EECS);
        delay(kEepromWriteUs);
        for (int j = 0; j < kEepromBusyPolls; j++) {
            if (ee_in(sc)) break;
            delay(kEepromBusyUs);
        }
        ee_out(sc, 0);
        delay(kEepromWriteUs);

        ee_out(sc, FXP_EEPROM_EECS);
        fxp_eeprom_shiftin(sc, kOpEnable, 3);
        fxp_eeprom_shiftin(sc, 0, width);
        ee_out(sc, 0);
        delay(kEepromWriteUs);
    }
}

void fxp_eeprom_update_cksum(struct fxp_dev_state* sc) {
    const int last = last_word(sc);
    uint16_t sum = 0;
    for (int i = 0; i < last; i++) sum = static_cast<uint16_t>(sum + read_word(sc, i));
    uint16_t cksum = static_cast<uint16_t>(kEepromSum - sum);
    const uint16_t old = read_word(sc, last);
    fxp_write_eeprom(sc, &cksum, last, 1);
    log(LOG_INFO, "%s: EEPROM checksum @ 0x%x: 0x%04x -> 0x%04x\n", device_xname(sc->dev), last, old, cksum);
}

void fxp_get_info(struct fxp_dev_state* sc, uint8_t* enaddr) {
    FXP_WRITE_4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
    delay(100);

    sc->eeprom_size = 0;
    fxp_autosize_eeprom(sc);
    if (sc->eeprom_size == 0) {
        aprint_error_dev(sc->dev, "failed to detect EEPROM size\n");
        sc->eeprom_size = 6;
    }

    sc->phy_primary_device = (read_word(sc, kWordPhy) >> 8) & 0x3f;

    uint16_t addr[3];
    fxp_read_eeprom(sc, addr, 0, 3);
    for (int i = 0; i < 3; i++) {
        enaddr[2 * i] = static_cast<uint8_t>(addr[i] & 0xff);
        enaddr[2 * i + 1] = static_cast<uint8_t>(addr[i] >> 8);
    }

    if (sc->flags & FXPF_DYN_STANDBY_OFF) {
        const uint16_t id = read_word(sc, kWordId);
        if (id & kIdDynStandby) disable_dyn_standby(sc, id);
    }

    if ((read_word(sc, kWordCompat) & 3) != 3) aprint_verbose_dev(sc->dev, "May need receiver lock-up workaround\n");
}

// ---- MDI register access.

namespace {
uint32_t mdi_run(struct fxp_dev_state* sc, uint32_t cmd, const char* what) {
    FXP_WRITE_4(sc, FXP_CSR_MDICONTROL, cmd);
    uint32_t v;
    int count = kMdiWaits;
    while (((v = FXP_READ_4(sc, FXP_CSR_MDICONTROL)) & FXP_MDI_READY) == 0 && count-- > 0) delay(kMdiUs);
    if (count <= 0) log(LOG_WARNING, "%s: %s: timed out\n", device_xname(sc->dev), what);
    return v;
}
}  // namespace

int fxp_mdi_read(device_t dev, int phy, int reg) {
    struct fxp_dev_state* sc = state_of(dev);
    const uint32_t cmd = (uint32_t(phy) << 21) | (uint32_t(reg) << 16) | kMdiOpRead;
    return static_cast<int>(mdi_run(sc, cmd, "fxp_mdi_read") & 0xffff);
}

void fxp_mdi_write(device_t dev, int phy, int reg, int value) {
    struct fxp_dev_state* sc = state_of(dev);
    const uint32_t cmd = (uint32_t(phy) << 21) | (uint32_t(reg) << 16) | kMdiOpWrite | (uint32_t(value) & 0xffff);
    (void)mdi_run(sc, cmd, "fxp_mdi_write");
}

// The MAC takes duplex and speed from the PHY by itself.
void fxp_statchg(struct ifnet*) {}

// ---- Media back ends.

void fxp_mii_initmedia(struct fxp_dev_state* sc) {
    sc->flags |= FXPF_MII;
    sc->mii.ifp = &sc->ec.ec_if;
    sc->mii.read_register = fxp_mdi_read;
    sc->mii.write_register = fxp_mdi_write;
    sc->mii.status_changed = fxp_statchg;
    sc->ec.ec_mii = &sc->mii;
    ifmedia_init(&sc->mii.media, IFM_IMASK, ether_mediachange, fxp_mii_mediastatus);
    int flags = MII_FLAG_NO_ISOLATE;
    if (sc->flags & FXPF_FLOW_CONTROL) flags |= MII_FLAG_PAUSE | MII_FLAG_FORCE_AUTONEG;
    mii_attach(sc->dev, &sc->mii, 0xffffffff, MII_PHY_ANY, MII_OFFSET_ANY, flags);
    if (sc->mii.phys.lh_first == nullptr) {
        ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
    }
}

void fxp_mii_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr) {
    struct fxp_dev_state* sc = state_of(ifp);
    if (!FXP_IS_ENABLED(sc)) {
        ifmr->ifm_active = IFM_ETHER | IFM_NONE;
        ifmr->ifm_status = 0;
        return;
    }
    ether_mediastatus(ifp, ifmr);
}

void fxp_80c24_initmedia(struct fxp_dev_state* sc) {
    aprint_normal_dev(sc->dev, "Seeq 80c24 AutoDUPLEX media interface present\n");
    ifmedia_init(&sc->mii.media, 0, fxp_80c24_mediachange, fxp_80c24_mediastatus);
    ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_MANUAL, 0, nullptr);
    ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_MANUAL);
}

// The serial interface negotiates duplex itself and reports no link.
int fxp_80c24_mediachange(struct ifnet*) { return 0; }

void fxp_80c24_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr) {
    struct fxp_dev_state* sc = state_of(ifp);
    ifmr->ifm_status = 0;
    ifmr->ifm_active = sc->mii.media.ifm_cur != nullptr ? sc->mii.media.ifm_cur->ifm_media : IFM_ETHER | IFM_MANUAL;
}

}  // extern "C"
