// EtherLink III controller state, shared by the chip core and the bus
// front ends, which fill in the bus type, chipset, flags and enabled flag
// before calling epconfig.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/rnd.h"

#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"

#include "dev/mii/miivar.h"

#include "dev/ic/elink3reg.h"

struct mbuf;

// Configuration flags.
constexpr uint32_t EP_FLAGS_MII = 0x4000;  // media behind an MII

struct ep_ctrl_state {
    device_t dev;
    void* ih;
    struct ethercom ec;
    struct mii_bus_state mii;
    callout_t tick_ch;     // one-second MII tick
    callout_t mbuf_fill_ch;
    bus_space_tag_t st;
    bus_space_handle_t sh;

    // Spare receive mbufs: epget takes at next_mb, epmbuffill refills from
    // last_mb up to it.
    struct mbuf* mb[EP_SPARE_MBUFS];
    int next_mb;
    int last_mb;

    int tx_start_thresh;
    int tx_succ_ok;  // clean transmissions, modulo 128

    uint32_t ep_flags;
    uint16_t ep_chipset;
    uint8_t bustype;
    uint8_t txashift;  // transmit-space threshold units: 0 bytes, 2 words

    struct krndsource rnd_source;
    bool enabled;
};

// The chip core.
void epstart(struct ifnet* ifp);
int epintr(void* arg);
void epread(struct ep_ctrl_state* sc);
struct mbuf* epget(struct ep_ctrl_state* sc, int len);
int epstatus(struct ep_ctrl_state* sc);
void epmbuffill(void* arg);
void epmbufempty(struct ep_ctrl_state* sc);
void epstop(struct ifnet* ifp, int disable);
void epreset(struct ep_ctrl_state* sc);
void epwatchdog(struct ifnet* ifp);

// Attachment, media and initialisation.
// epconfig returns 1 when it refuses the controller: no interface, and the
// controller stays disabled so that its interrupt is ignored.
int epconfig(struct ep_ctrl_state* sc, uint16_t chipset, const uint8_t* enaddr);
void ep_vortex_probemedia(struct ep_ctrl_state* sc);
void ep_509_probemedia(struct ep_ctrl_state* sc);
// Bank 0 selected (except on the PnP part); 0 when the EEPROM never came ready.
uint16_t ep_read_eeprom(struct ep_ctrl_state* sc, int word);
int epbusyeeprom(struct ep_ctrl_state* sc);
int epsetmedia(struct ep_ctrl_state* sc);
void epsetfilter(struct ep_ctrl_state* sc);
int epioctl(struct ifnet* ifp, u_long cmd, void* data);
int epinit(struct ifnet* ifp);
void ep_tick(struct ep_ctrl_state* sc);
int epenable(struct ep_ctrl_state* sc);
bool epshutdown(device_t dev, int how);
