// The Level One LXT970 and LXT971/2 10/100 PHYs, with a fibre port.

#include "dev/mii/ukphyvar.h"
#include "sys/device.h"
#include "sys/systm.h"

namespace {

// The fibre bit lives in a register with other settings, so it is changed by reading, altering one
// bit and writing back.
constexpr int MII_LXTPHY_CONFIG = 19;  // configuration
constexpr int CONFIG_100BASEFX = 0x0004;
// This layout applies to the LXT970 only, which is why the LXT971 has a separate ops table.
constexpr int MII_LXTPHY_CSR = 20;  // chip status (LXT970)
constexpr int CSR_LINK = 0x2000;
constexpr int CSR_DUPLEX = 0x1000;
constexpr int CSR_SPEED = 0x0800;  // 100 Mb/s
constexpr int MII_LXTPHY_IER = 17;  // interrupt enable
constexpr int IER_INTEN = 0x0002;
constexpr int LXT971 = 0x0e;

const struct mii_phydesc lxtphys[] = {
    {0x782000, 0x00, "LXT970 10/100 media interface"},
    {0x00207b, LXT971, "LXT971/2 10/100 media interface"},
    {0, 0, nullptr},
};

void lxtphy_set_port(struct mii_phy_state* sc) {
    // The chosen medium is read from the bus's current media entry. Both branches write, so moving
    // from fibre back to copper clears the bit again; the other configuration bits are kept.
    const int cfg = PHY_READ(sc, MII_LXTPHY_CONFIG);
    if (IFM_SUBTYPE(sc->bus->media.ifm_cur->ifm_media) == IFM_100_FX)
        PHY_WRITE(sc, MII_LXTPHY_CONFIG, cfg | CONFIG_100BASEFX);
    else
        PHY_WRITE(sc, MII_LXTPHY_CONFIG, cfg & ~CONFIG_100BASEFX);
}

// The bus argument is unused because the port hook finds the bus through sc->bus.
int lxtphy_service(struct mii_phy_state* sc, struct mii_bus_state*, int cmd) {
    return ukphy_service_hooks(sc, cmd, lxtphy_set_port, nullptr);
}

void lxtphy_status(struct mii_phy_state* sc) {
    // Holds the chip status for the decoder once the link callback has read it, so link must come
    // first. For example, 0x3800 is link (0x2000), full duplex (0x1000) and 100 Mb/s (0x0800),
    // giving IFM_100_TX with IFM_FDX.
    int csr = 0;
    ukphy_vendor_status(
        sc, [&] { return ((csr = PHY_READ(sc, MII_LXTPHY_CSR)) & CSR_LINK) != 0; },
        [&] { return (ukphy_bmsr2(sc) & BMSR_ACOMP) != 0; },
        [&] { return ((csr & CSR_SPEED) ? IFM_100_TX : IFM_10_T) | ((csr & CSR_DUPLEX) ? IFM_FDX : IFM_HDX); },
        false);
}

// The controller polls; the PHY's interrupt line stays quiet.
void lxtphy_reset(struct mii_phy_state* sc) {
    // Resetting first matters: a reset can restore the interrupt enable register's default and
    // undo the write below.
    mii_phy_reset(sc);
    PHY_WRITE(sc, MII_LXTPHY_IER, PHY_READ(sc, MII_LXTPHY_IER) & ~IER_INTEN);
}

const struct mii_phy_ops lxtphy_funcs = {lxtphy_service, lxtphy_status, lxtphy_reset};
// Differs from the table above only in its status routine, which is the generic one and does not
// touch register 20.
const struct mii_phy_ops lxtphy971_funcs = {lxtphy_service, ukphy_status, lxtphy_reset};

int lxtphymatch(device_t, struct cfdata*, void* aux) {
    return mii_phy_match(static_cast<struct mii_attach_info*>(aux), lxtphys) != nullptr ? 10 : 0;
}

// Passed to ukphy_attach_media as a callback. Fibre is offered only when the flag is set, and this
// driver does not set it itself.
void lxtphy_fiber(struct mii_phy_state* sc) {
    if (sc->flags & MII_FLAG_HAS_FIBER) ukphy_add_100fx(sc);
}

void lxtphyattach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    // The row is kept because its model selects the ops table. It is dereferenced without a null
    // check, which relies on attach following a successful match against the same table.
    const struct mii_phydesc* row = mii_phy_match(ma, lxtphys);
    struct mii_phy_state* sc =
        ukphy_attach_head(self, ma, row, row->model == LXT971 ? &lxtphy971_funcs : &lxtphy_funcs);
    sc->ops->reset(sc);
    ukphy_attach_caps(sc, ma, false);
    ukphy_attach_media(sc, false, lxtphy_fiber);
}

}  // namespace

struct cfattach lxtphy_ca = {
    "lxtphy", {nullptr, nullptr}, sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
    lxtphymatch, lxtphyattach, mii_phy_detach, mii_phy_activate, nullptr, nullptr,
};
