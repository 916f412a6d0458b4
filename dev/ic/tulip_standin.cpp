// Stand-ins for what the Tulip chip core calls before its neighbours are
// built: the bit-banged MII table and status routines of the MII glue, and
// the clone chips' status-change routines.

#include "dev/ic/tulipvar.h"
#include "dev/mii/mii_bitbang.h"

// stand-in: Tulip NWay and MII glue (no media method that clocks MII
// frames over CSR9 exists yet; the link-holding tick is never installed)
extern "C" {
__attribute__((weak)) extern const struct mii_bitbang_table tlp_sio_mii_bitbang_ops = {};
__attribute__((weak)) void tlp_2114x_nway_tick(void*) {}
__attribute__((weak)) void tlp_mii_statchg(struct ifnet*) {}
}

// stand-in: Tulip clone media (no PHY reports a status change yet)
extern "C" {
__attribute__((weak)) void tlp_winb_mii_statchg(struct ifnet*) {}
__attribute__((weak)) void tlp_dm9102_mii_statchg(struct ifnet*) {}
}
