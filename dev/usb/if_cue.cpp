// CATC Netmate and Netmate2, SmartBridges SmartLink USB Ethernet adapters.

#include "dev/usb/if_cuereg.h"
#include "net/if_ether.h"

unsigned cue_crc(const uint8_t* addr) { return ether_crc32_le(addr, ETHER_ADDR_LEN) & 0x1FF; }

// A prefix that claims more than came after it would hand up bytes the
// device never sent.
int cue_rx_frame_len(const uint8_t* buf, uint32_t total) {
    if (total < 2 || total > CUE_BUFSZ) return -1;
    const uint32_t len = (uint32_t)buf[0] | (uint32_t)buf[1] << 8;
    if (len < CUE_MIN_FRAMELEN || len > total - 2) return -1;
    return (int)len;
}
