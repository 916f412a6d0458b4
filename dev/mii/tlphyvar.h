// The ThunderLAN PHY driver's state: the MII PHY and the controller's
// extra AUI and BNC ports.
#pragma once

#include <stdint.h>

#include "dev/mii/miivar.h"

// port_flags.
#define TLPHY_PORT_BNC 0x1     // a 10base2 port
#define TLPHY_PORT_AUI 0x2     // a 10base5 port
#define TLPHY_PORT_NOMEDIA 0x4 // the MII PHY itself offers no media

// The controller declares its extra ports in this uint32 property of its
// device; a controller without it has none.
#define TLPHY_PORTS_PROPERTY "tlphy-ports"

struct tlphy_state {
    struct mii_phy_state sc_mii;
    uint32_t port_flags;
};
