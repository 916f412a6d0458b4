// MB86960 controller state, shared by the chip core and the board layers,
// which map the registers, set the chip options and hooks, and call
// mb86960_attach and mb86960_config.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/device.h"
#include "sys/rnd.h"

#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"

// The forward declaration is enough because mb86960_write_mbufs takes the chain by pointer.
struct mbuf;

// Chip options.
constexpr uint32_t FE_FLAGS_MB86960 = 0x01;   // the MB86960 (DLCR7 differs)
constexpr uint32_t FE_FLAGS_SBW_BYTE = 0x02;  // 8-bit data port
constexpr uint32_t FE_FLAGS_SRAM_150ns = 0x04;

// Configuration flags: bit 0x80 replaces the DLCR6 prototype by the low 7 bits.
constexpr int FE_FLAGS_OVERRIDE_DLCR6 = 0x80;
// A flags value of 0x9a has the override bit set and carries 0x1a for DLCR6. Bit 7 of that
// register, FE_D6_DLC_DISABLE, can't be given this way, since the mask stops at bit 6.
constexpr int FE_FLAGS_DLCR6_VALUE = 0x7f;

// Status.
constexpr uint32_t FE_STAT_ENABLED = 0x01;   // powered
constexpr uint32_t FE_STAT_ATTACHED = 0x02;

struct mb86960_state {
    device_t dev;
    struct ethercom ec;
    struct ifmedia media;
    bus_space_tag_t reg_tag;
    bus_space_handle_t reg_handle;
    uint32_t chip_options;
    uint8_t proto_dlcr4;
    uint8_t proto_dlcr5;
    uint8_t proto_dlcr6;
    uint8_t proto_dlcr7;
    uint8_t proto_bmpr13;
    void (*init_card)(struct mb86960_state* sc);
    void (*stop_card)(struct mb86960_state* sc);
    int tx_bank_size;
    int tx_bank_free;
    int tx_queued;
    int tx_sent;
    int filter_change_pending;
    // One byte for each of the ports 8-15 of bank MAR, 64 filter bits in all.
    uint8_t filter[8];
    uint8_t station_addr[ETHER_ADDR_LEN];
    struct krndsource rnd_source;
    uint32_t status;
    int (*enable)(struct mb86960_state* sc);
    void (*disable)(struct mb86960_state* sc);
    int (*mediachange)(struct mb86960_state* sc);
    void (*mediastatus)(struct mb86960_state* sc, struct ifmediareq* req);
};

void mb86960_attach(struct mb86960_state* sc, const uint8_t* enaddr);
// The media array carries no end mark, so nmedia must be its exact length.
void mb86960_config(struct mb86960_state* sc, const int* media, int nmedia, int defmedia);
int mb86960_intr(void* arg);

// From here to mb86960_mediastatus the functions take the interface and not the controller state,
// unlike the group that starts at mb86960_init.
void mb86960_start(struct ifnet* ifp);
int mb86960_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void mb86960_watchdog(struct ifnet* ifp);
int mb86960_mediachange(struct ifnet* ifp);
void mb86960_mediastatus(struct ifnet* ifp, struct ifmediareq* req);

void mb86960_init(struct mb86960_state* sc);
void mb86960_stop(struct mb86960_state* sc);
void mb86960_reset(struct mb86960_state* sc);
void mb86960_setmode(struct mb86960_state* sc);
void mb86960_loadmar(struct mb86960_state* sc);
// Takes the ethercom alone and gives its result through af, which needs room for the eight bytes
// of a filter.
void mb86960_getmcaf(struct ethercom* ec, uint8_t* af);
int mb86960_enable(struct mb86960_state* sc);
void mb86960_disable(struct mb86960_state* sc);

void mb86960_tint(struct mb86960_state* sc, uint8_t tstat);
void mb86960_rint(struct mb86960_state* sc, uint8_t rstat);
int mb86960_get_packet(struct mb86960_state* sc, int len);
void mb86960_write_mbufs(struct mb86960_state* sc, struct mbuf* m);

void mb86960_dump(int level, struct mb86960_state* sc);
// Works from a bus tag and handle, so a board layer can call it before it has filled in an
// mb86960_state. The size of data is not passed; the caller must provide enough room.
void mb86965_read_eeprom(bus_space_tag_t iot, bus_space_handle_t ioh, uint8_t* data);
int mb86960_detach(struct mb86960_state* sc);
int mb86960_activate(device_t self, int act);
