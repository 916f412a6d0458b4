// Media callbacks for Ethernet controllers with an MII layer: the bus state
// is the one the interface's Ethernet record points at.

#include "dev/mii/miivar.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/errno.h"

namespace {

struct mii_bus_state* bus_of(struct ifnet* ifp) { return static_cast<struct mii_bus_state*>(ifp_to_ec(ifp)->ec_mii); }

}  // namespace

int ether_mediachange(struct ifnet* ifp) {
    // A request the PHYs must never see is refused even while the
    // interface is down, so that it is not kept for the next start.
    if (!mii_media_request_ok(bus_of(ifp))) return EINVAL;
    if ((ifp->if_flags & IFF_UP) == 0) return 0;
    // A PHY that is not active yet (resuming) is not an error of the request.
    const int error = mii_mediachg(bus_of(ifp));
    return error == ENXIO ? 0 : error;
}

void ether_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr) {
    struct mii_bus_state* mii = bus_of(ifp);
    mii_pollstat(mii);
    ifmr->ifm_active = mii->active_media;
    ifmr->ifm_status = mii->media_status;
}
