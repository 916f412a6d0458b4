// Stand-ins for what the Tulip ROM and media code needs of the NWay and
// MII glue (declared in dev/ic/tulipvar.h).  Weak, so the owner's
// definitions replace them.
#include "dev/ic/tulipvar.h"
#include "dev/mii/miivar.h"

extern "C" {
// stand-in: Tulip NWay and MII glue.  No PHY answers over CSR9 and the
// software negotiation reports no link.
__attribute__((weak)) int tlp_bitbang_mii_readreg(device_t, int, int) { return 0; }
__attribute__((weak)) void tlp_bitbang_mii_writereg(device_t, int, int, int) {}
__attribute__((weak)) void tlp_sio_mii_tmsw_init(struct tlp_ctrl_state* sc) {
    ifmedia_init(&sc->mii.media, 0, tlp_mediachange, tlp_mediastatus);
    ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
    ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
}
__attribute__((weak)) void tlp_mii_getmedia(struct tlp_ctrl_state* sc, struct ifmediareq* ifmr) {
    ifmr->ifm_status = sc->mii.media_status;
    ifmr->ifm_active = sc->mii.active_media;
}
__attribute__((weak)) int tlp_mii_setmedia(struct tlp_ctrl_state*) { return 0; }
__attribute__((weak)) void tlp_mii_tick(void*) {}
__attribute__((weak)) void tlp_2114x_nway_get(struct tlp_ctrl_state*, struct ifmediareq* ifmr) {
    ifmr->ifm_status = IFM_AVALID;
    ifmr->ifm_active = IFM_ETHER | IFM_NONE;
}
__attribute__((weak)) int tlp_2114x_nway_set(struct tlp_ctrl_state*) { return 0; }
__attribute__((weak)) void tlp_2114x_nway_statchg(struct ifnet*) {}
}  // extern "C"
