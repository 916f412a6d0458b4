// The NE2000 board layer: a DP8390-class chip whose packet memory is
// reached only through remote DMA and the board's data port.
#pragma once

#include <stdint.h>

#include "dev/ic/dp8390var.h"

// The board block, a subregion at port 0x10 of the board.
constexpr bus_size_t NE2000_ASIC_OFFSET = 0x10;
constexpr bus_size_t NE2000_ASIC_NPORTS = 0x10;
constexpr bus_size_t NE2000_NPORTS = 0x20;
constexpr bus_size_t NE2000_ASIC_DATA = 0x00;
constexpr bus_size_t NE2000_ASIC_RESET = 0x0f;

// Board types.
constexpr int NE2000_TYPE_UNKNOWN = 0;
constexpr int NE2000_TYPE_NE1000 = 1;
constexpr int NE2000_TYPE_NE2000 = 2;
constexpr int NE2000_TYPE_RTL8019 = 7;

// Quirks.
constexpr uint32_t NE2000_QUIRK_8BIT = 0x01;

struct ne2000_board_state {
    struct dp8390_core_state sc_dp8390;
    bus_space_tag_t asic_tag;
    bus_space_handle_t asic_handle;
    int board_type;
    int word_mode;
    uint32_t board_quirks;
};

int ne2000_attach(struct ne2000_board_state* nsc, const uint8_t* myea);
int ne2000_detect(bus_space_tag_t nict, bus_space_handle_t nich, bus_space_tag_t asict, bus_space_handle_t asich);
void ne2000_readmem(bus_space_tag_t nict, bus_space_handle_t nich, bus_space_tag_t asict, bus_space_handle_t asich,
                    int src, uint8_t* dst, size_t amount, int useword);
// Writes the 32-byte detection pattern.
void ne2000_writemem(bus_space_tag_t nict, bus_space_handle_t nich, bus_space_tag_t asict,
                     bus_space_handle_t asich, const uint8_t* src, int dst, int useword);
// A board attached whose interrupt cannot be had: the chip stopped and the
// interface taken away again, so that none is left whose every
// transmission would end in a watchdog reset.
void ne2000_abandon(struct ne2000_board_state* nsc);
int ne2000_detach(struct ne2000_board_state* nsc, int flags);
bool ne2000_suspend(device_t self, int how);
bool ne2000_resume(device_t self, int how);

// The core's hooks.
void ne2000_read_hdr(struct dp8390_core_state* sc, int buf, struct dp8390_rx_header* hdr);
int ne2000_ring_copy(struct dp8390_core_state* sc, int src, void* dst, uint16_t amount);
int ne2000_write_mbuf(struct dp8390_core_state* sc, struct mbuf* m, int buf);
int ne2000_test_mem(struct dp8390_core_state* sc);
