// Stand-ins for what the Tulip ROM and media code needs of the chip core,
// the NWay and MII glue and the MII layer (declared in dev/ic/tulipvar.h
// and dev/mii/miivar.h).  Weak, so the owners' definitions replace them.
#include "dev/ic/tulipvar.h"
#include "dev/mii/miivar.h"

// stand-in: Tulip chip core.  No chip is started or stopped; the media
// requests reach the media method as the interface will route them.
__attribute__((weak)) int tlp_init(struct ifnet*) { return 0; }
__attribute__((weak)) void tlp_idle(struct tlp_ctrl_state*, uint32_t) {}
__attribute__((weak)) void tlp_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr) {
    auto* sc = static_cast<struct tlp_ctrl_state*>(ifp->if_softc);
    sc->mediasw->get(sc, ifmr);
}
__attribute__((weak)) int tlp_mediachange(struct ifnet* ifp) {
    auto* sc = static_cast<struct tlp_ctrl_state*>(ifp->if_softc);
    return (ifp->if_flags & IFF_UP) ? sc->mediasw->set(sc) : 0;
}
__attribute__((weak)) void tlp_2114x_preinit(struct tlp_ctrl_state*) {}
__attribute__((weak)) void tlp_2114x_mii_preinit(struct tlp_ctrl_state*) {}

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
__attribute__((weak)) void tlp_2114x_nway_tick(void*) {}
__attribute__((weak)) void tlp_2114x_nway_statchg(struct ifnet*) {}

extern "C" {
// stand-in: MII framework.  The management bus has no PHY.
__attribute__((weak)) void mii_attach(device_t, struct mii_bus_state* mii, int, int, int, int) {
    mii->flags |= MII_FLAG_LIST_READY;
}
__attribute__((weak)) void mii_pollstat(struct mii_bus_state* mii) {
    mii->media_status = 0;
    mii->active_media = IFM_NONE;
}
}  // extern "C"
