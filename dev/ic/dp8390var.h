// The DP8390 core's state, shared with the board layers, whose states begin
// with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/bus.h"
#include "sys/device.h"
#include "sys/rnd.h"

#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"

#include "dev/ic/dp8390reg.h"

// Holds the state that the DP8390 core and the board layers share, and declares the core's entry
// points. A board finds its registers through the tags, handles and offset table in that state,
// and a set of function pointers gives it places to supply its own memory test, copy, power and
// media routines. Register access goes through the two inline helpers, which translate a chip
// register number into a board offset.
struct mbuf;
struct ifmediareq;

// Options.
constexpr uint32_t DP8390_NO_MULTI_BUFFERING = 0x08;
constexpr uint32_t DP8390_DO_AX88190_WORKAROUND = 0x20;  // repeated status acknowledgement
// These options are separate bits of one word, so set and test them with masks: 0x20 and 0x80
// together read 0xa0.
constexpr uint32_t DP8390_ATTACHED = 0x40;
constexpr uint32_t DP8390_NO_REMOTE_DMA_COMPLETE = 0x80;  // the NE2000 layer's

// The hooks below receive a pointer to this structure. Because a board's state begins with it, a
// board routine can cast that pointer back to its own type, so this must stay the first member
// there.
struct dp8390_core_state {
    device_t dev;
    uint32_t options;
    struct ethercom ec;
    struct ifmedia media;
    bus_space_tag_t reg_tag;
    bus_space_handle_t reg_handle;
    bus_space_tag_t buf_tag;
    bus_space_handle_t buf_handle;
    // Indexed by chip register number, 0x00 to 0x0f, so a board can place the registers in any
    // order or spacing.
    bus_size_t reg_offset[16];
    int chip_790;
    uint8_t cr_bits;
    uint8_t rcr_bits;
    uint8_t dcr_value;
    int pkt_mem_base;
    int pkt_mem_end;
    int pkt_mem_size;
    int rx_ring_base;
    uint16_t tx_buf_count;
    uint16_t tx_buf_busy;
    uint16_t tx_buf_fill;
    uint16_t tx_buf_send;
    uint16_t tx_buf_len[8];
    uint16_t tx_first_page;
    uint16_t rx_first_page;
    uint16_t rx_stop_page;
    uint16_t rx_next_page;
    uint8_t station_addr[ETHER_ADDR_LEN];
    int powered;
    struct krndsource rnd_source;

    int (*test_mem)(struct dp8390_core_state*);
    void (*init_card)(struct dp8390_core_state*);
    void (*card_stop)(struct dp8390_core_state*);
    void (*read_hdr)(struct dp8390_core_state*, int, struct dp8390_rx_header*);
    void (*rint)(struct dp8390_core_state*);
    int (*ring_copy)(struct dp8390_core_state*, int, void*, uint16_t);
    int (*write_mbuf)(struct dp8390_core_state*, struct mbuf*, int);
    int (*enable)(struct dp8390_core_state*);
    void (*disable)(struct dp8390_core_state*);
    void (*media_init)(struct dp8390_core_state*);
    void (*media_teardown)(struct dp8390_core_state*);
    int (*mediachange)(struct dp8390_core_state*);
    void (*mediastatus)(struct dp8390_core_state*, struct ifmediareq*);

    // Initialisations so far: each empties the transmit buffers, so the
    // transmit loop can tell that one happened while it filled a buffer.
    uint32_t init_count;
};

// Chip register access through the board's offsets.
static inline uint8_t dp8390_rd(struct dp8390_core_state* sc, int r) {
    // The index alone does not identify a register. On page 0, 0x07 is ED_P0_ISR, but on page 1 it
    // is ED_P1_CURR, so the command register must already select the right page. The index is not
    // range checked.
    return bus_space_read_1(sc->reg_tag, sc->reg_handle, sc->reg_offset[r]);
}
static inline void dp8390_wr(struct dp8390_core_state* sc, int r, uint8_t v) {
    // Reading and writing one index can reach different registers: 0x04 writes ED_P0_TPSR but
    // reads ED_P0_TSR, so a written value cannot in general be read back.
    bus_space_write_1(sc->reg_tag, sc->reg_handle, sc->reg_offset[r], v);
}
// A command write between barriers over the chip registers.
void dp8390_cmd(struct dp8390_core_state* sc, uint8_t v);

int dp8390_config(struct dp8390_core_state* sc);
int dp8390_intr(void* arg);
void dp8390_init(struct dp8390_core_state* sc);
void dp8390_stop(struct dp8390_core_state* sc);
void dp8390_reset(struct dp8390_core_state* sc);
void dp8390_start(struct ifnet* ifp);
int dp8390_ioctl(struct ifnet* ifp, u_long cmd, void* data);
void dp8390_watchdog(struct ifnet* ifp);
int dp8390_mediachange(struct ifnet* ifp);
void dp8390_mediastatus(struct ifnet* ifp, struct ifmediareq* req);
void dp8390_media_init(struct dp8390_core_state* sc);
int dp8390_enable(struct dp8390_core_state* sc);
void dp8390_disable(struct dp8390_core_state* sc);
void dp8390_getmcaf(struct ethercom* ec, uint8_t* af);
struct mbuf* dp8390_get(struct dp8390_core_state* sc, int src, uint16_t total_len);
void dp8390_read(struct dp8390_core_state* sc, int buf, uint16_t len);
void dp8390_xmit(struct dp8390_core_state* sc);
int dp8390_test_mem(struct dp8390_core_state* sc);
void dp8390_read_hdr(struct dp8390_core_state* sc, int src, struct dp8390_rx_header* hdr);
void dp8390_rint(struct dp8390_core_state* sc);
int dp8390_ring_copy(struct dp8390_core_state* sc, int src, void* dst, uint16_t amount);
int dp8390_write_mbuf(struct dp8390_core_state* sc, struct mbuf* m, int buf);
int dp8390_detach(struct dp8390_core_state* sc, int flags);
int dp8390_activate(device_t self, int act);
