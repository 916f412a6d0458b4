// Kawasaki LSI KL5KUSB101 USB Ethernet adapters: vendor requests, the
// firmware's Ethernet descriptor, the packet filter and the framing of
// the bulk pipes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Vendor requests on the default pipe (index 0 throughout).
#define KUE_CMD_GET_ETHER_DESCRIPTOR 0x00
#define KUE_CMD_SET_MCAST_FILTERS 0x01
#define KUE_CMD_SET_PKT_FILTER 0x02
#define KUE_CMD_SET_MAC 0x06
#define KUE_CMD_SET_URB_SIZE 0x08
#define KUE_CMD_SEND_SCAN 0xFF

// The release a running firmware reports: no download needed.
#define KUE_WARM_REV 0x0202

// Packet filter word.
#define KUE_RXFILT_PROMISC 0x0001
#define KUE_RXFILT_ALLMULTI 0x0002
#define KUE_RXFILT_UNICAST 0x0004
#define KUE_RXFILT_BROADCAST 0x0008
#define KUE_RXFILT_MULTICAST 0x0010

#define KUE_BUFSZ 1536
#define KUE_URB_SIZE 64
#define KUE_MIN_FRAMELEN 60
#define KUE_MAX_FRAMELEN 2046
#define KUE_TX_TIMEOUT 5000  // ms
#define KUE_WATCHDOG 6       // s

// The firmware's Ethernet descriptor (18 bytes, request 0x00).
struct kue_ether_desc {
    uint8_t kue_len;
    uint8_t kue_rsvd0;
    uint8_t kue_rsvd1;
    uint8_t kue_macaddr[6];
    uint8_t kue_etherstats[4];
    uint8_t kue_maxseg[2];
    uint8_t kue_mcastfilt[2];  // low 15 bits: the perfect filter's capacity
    uint8_t kue_rsvd2;
};
static_assert(sizeof(struct kue_ether_desc) == 18 && offsetof(struct kue_ether_desc, kue_macaddr) == 3 &&
                  offsetof(struct kue_ether_desc, kue_mcastfilt) == 15,
              "the firmware's Ethernet descriptor");

static inline unsigned kue_mcast_capacity(const struct kue_ether_desc* d) {
    return (d->kue_mcastfilt[0] | unsigned(d->kue_mcastfilt[1]) << 8) & 0x7fff;
}

// A transmit transfer: the 2-byte length prefix and the frame, rounded up
// to whole 64-byte packets.
static inline size_t kue_tx_length(size_t frame_len) { return (frame_len + 2 + 63) & ~size_t(63); }

// A receive transfer of `total` bytes (at least 2): the frame length it
// carries, cut to the bytes that arrived; -1 when that is no frame.
static inline int kue_rx_frame_length(const uint8_t* buf, uint32_t total) {
    uint32_t len = buf[0] | uint32_t(buf[1]) << 8;
    if (len >= total - 1) len = total - 2;
    if (len < KUE_MIN_FRAMELEN || len > KUE_MAX_FRAMELEN) return -1;
    return static_cast<int>(len);
}
