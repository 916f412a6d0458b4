// A controller device "nict" under autoconfiguration that offers the mii
// attribute, with one test PHY driver "nictphy" below it: what a network
// driver's MII glue needs to run its PHY probe on the host.  The test gives
// the PHY's methods, which PHYs it takes and what it keeps of the attach.
#pragma once

#include <gtest/gtest.h>

#include "dev/mii/miivar.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/if_media.h"
#include "sys/device.h"

namespace mii_test {

struct phy_driver {
    const struct mii_phy_ops* ops;
    // The match score for a PHY; none: every PHY at 100.
    int (*match)(const struct mii_attach_info*) = nullptr;
    // Called at the end of each PHY's attach.
    void (*attached)(const struct mii_attach_info*) = nullptr;
};

inline phy_driver current;

inline int nictphy_match(device_t, struct cfdata*, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    return current.match != nullptr ? current.match(ma) : 100;
}
inline void nictphy_attach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    auto* sc = static_cast<struct mii_phy_state*>(device_private(self));
    sc->dev = self;
    sc->inst = ma->mii->instance_count;
    sc->phy = ma->phy;
    sc->bus = ma->mii;
    sc->ops = current.ops;
    ifmedia_add(&ma->mii->media, IFM_ETHER | IFM_AUTO | (sc->inst << IFM_ISHIFT), 0, nullptr);
    if (current.attached != nullptr) current.attached(ma);
}
inline struct cfdriver nictphy_cd = {{}, {}, nullptr, "nictphy", DEVCLASS_OTHER, 0, nullptr};
inline struct cfattach nictphy_ca = {"nictphy",     {},           sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC,
                                     nictphy_match, nictphy_attach, mii_phy_detach, mii_phy_activate, nullptr, nullptr};
inline const struct cfiattrdata nict_mii_iattr = {"mii", 1, {{"phy", "-1", -1}}};
inline const struct cfiattrdata* const nict_attrs[] = {&nict_mii_iattr, nullptr};
inline struct cfdriver nict_cd = {{}, {}, nullptr, "nict", DEVCLASS_IFNET, 0, nict_attrs};
inline int nict_match(device_t, struct cfdata*, void*) { return 1; }
inline void nict_attach(device_t, device_t, void*) {}
inline int nict_detach(device_t, int) { return 0; }
inline struct cfattach nict_ca = {"nict", {}, 0, DEVF_PRIV_ALLOC, nict_match, nict_attach, nict_detach,
                                  nullptr, nullptr, nullptr};
inline const struct cfparent under_nict = {"mii", "nict", DEVUNIT_ANY};
inline int nictphy_locs[] = {-1};
inline struct cfdata nictphy_rows[] = {
    {"nictphy", "nictphy", 0, CFSTATE_STAR, nictphy_locs, 0, &under_nict},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
inline struct cfdata nict_row = {"nict", "nict", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

// Attaches the drivers and rows and makes the controller, in *parent.
inline void tree_up(const phy_driver& phy, device_t* parent) {
    current = phy;
    prop_test_init();
    config_init();
    ASSERT_EQ(config_cfdriver_attach(&nict_cd), 0);
    ASSERT_EQ(config_cfdriver_attach(&nictphy_cd), 0);
    ASSERT_EQ(config_cfattach_attach("nict", &nict_ca), 0);
    ASSERT_EQ(config_cfattach_attach("nictphy", &nictphy_ca), 0);
    ASSERT_EQ(config_cfdata_attach(nictphy_rows, 0), 0);
    nict_row.cf_fstate = CFSTATE_NOTFOUND;
    *parent = config_attach_pseudo(&nict_row);
    ASSERT_NE(*parent, nullptr);
}

// Detaches the controller with its PHYs, then the rows and drivers.
inline void tree_down(device_t parent) {
    EXPECT_EQ(config_detach(parent, CFDETACH_FORCE), 0);
    EXPECT_EQ(config_cfdata_detach(nictphy_rows), 0);
    EXPECT_EQ(config_cfattach_detach("nictphy", &nictphy_ca), 0);
    EXPECT_EQ(config_cfattach_detach("nict", &nict_ca), 0);
    EXPECT_EQ(config_cfdriver_detach(&nictphy_cd), 0);
    EXPECT_EQ(config_cfdriver_detach(&nict_cd), 0);
}

}  // namespace mii_test
