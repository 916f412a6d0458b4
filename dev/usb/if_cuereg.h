// CATC Netmate USB Ethernet chips: vendor requests, registers and frame
// formats of the cue driver.
#pragma once

#include <stdint.h>

#include "dev/usb/if_uether.h"

#define CUE_UR_GET_MACADDR 0xF2
#define CUE_UR_RESET 0xF4
#define CUE_UR_WRITEREG 0xFA
#define CUE_UR_READREG 0xFB
#define CUE_UR_SET_MCAST 0xFC

#define CUE_ADVANCED_OPMODES 0x22
#define CUE_AOP_EMBED_RXLEN 0x01
#define CUE_AOP_RXFILT 0x02
#define CUE_AOP_TXFILT 0x08
#define CUE_AOP_INIT (CUE_AOP_EMBED_RXLEN | CUE_AOP_RXFILT | CUE_AOP_TXFILT)  // 0x0B
#define CUE_AOP_RUN (CUE_AOP_EMBED_RXLEN | CUE_AOP_TXFILT)                    // 0x09
#define CUE_TX_BUFCNT 0x23
#define CUE_RX_BUFCNT 0x24
#define CUE_ETHCTL 0x60
#define CUE_ETHCTL_RX_ON 0x01
#define CUE_ETHCTL_MCAST_ON 0x08
#define CUE_ETHCTL_PROMISC 0x10
#define CUE_PAR0 0x67  // byte i of the station address at 0x67 - i
#define CUE_TX_SINGLECOLL 0x69
#define CUE_TX_MULTICOLL 0x6B
#define CUE_TX_EXCESSCOLL 0x6D
#define CUE_RX_FRAMEERR 0x6F
#define CUE_LEDCTL 0x81
#define CUE_LEDCTL_FOLLOW_LINK 0x08

#define CUE_MCAST_TABLE_ADDR 0xFA80
#define CUE_MCAST_TABLE_LEN 64

#define CUE_BUFSZ 1536
#define CUE_MIN_FRAMELEN 14
#define CUE_TX_TIMEOUT 10000  // ms

// The bit of the 512-bit filter image a multicast address sets.
unsigned cue_crc(const uint8_t* addr);
// The length of the frame a received transfer of `total` bytes carries
// (it follows a 2-byte length prefix), or -1 when it is an input error.
int cue_rx_frame_len(const uint8_t* buf, uint32_t total);

struct cue_softc {
    struct ue_softc cue_ue;  // first: the layer's part
    uint8_t cue_mctab[CUE_MCAST_TABLE_LEN];
};

extern const struct ue_ops cue_ops;
