// Stand-ins for what the i8255x core needs of its EEPROM and media code
// (declared in dev/ic/fxpvar.h).  Weak, so the owners' definitions replace
// them.

#include "dev/ic/fxpvar.h"

#include <machine/cpu.h>  // delay

#include "net/if_media.h"

namespace {

void fxp_standin_mediastatus(struct ifnet*, struct ifmediareq* ifmr) {
    ifmr->ifm_status = 0;
    ifmr->ifm_active = IFM_ETHER | IFM_NONE;
}
int fxp_standin_mediachange(struct ifnet*) { return 0; }

// No media can be chosen until the back ends exist.
void fxp_standin_initmedia(struct fxp_dev_state* sc) {
    ifmedia_init(&sc->mii.media, 0, fxp_standin_mediachange, fxp_standin_mediastatus);
    ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
    ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
}

}  // namespace

extern "C" {

// stand-in: i8255x EEPROM and media.  The chip is reset; the station
// address stays all zeros and the PHY type 0.
__attribute__((weak)) void fxp_get_info(struct fxp_dev_state* sc, uint8_t* enaddr) {
    FXP_WRITE_4(sc, FXP_CSR_PORT, FXP_PORT_SELECTIVE_RESET);
    delay(100);
    sc->eeprom_size = 6;
    sc->phy_primary_device = 0;
    for (int i = 0; i < 6; i++) enaddr[i] = 0;
}

// stand-in: i8255x EEPROM and media.  One catch-all row with a media list
// holding only "none".
extern __attribute__((weak)) const struct fxp_phytype fxp_phytype_table[] = {{-1, fxp_standin_initmedia}};

}  // extern "C"
