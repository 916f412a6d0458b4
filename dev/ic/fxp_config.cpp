// The i8255x configure command: the template and the bytes each chip
// generation and interface setting gets.
#include "dev/ic/fxpreg.h"

// Header, then configuration bytes 0-31.
constexpr uint8_t fxp_cb_config_template[sizeof(fxp_cb_config)] = {
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0x32, 0, 0, 0, 0x06, 0, 0, 0, 0xf2, 0x48,
    0, 0x40, 0xf0, 0, 0x3f, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

void fxp_config_fill(uint8_t b[FXP_CONFIG_BYTES], const fxp_config_req& r) {
    const bool ext = (r.flags & FXPF_OFFLOAD_DESC) != 0, fc = (r.flags & FXPF_FLOW_CONTROL) != 0;
    const bool mii = (r.flags & FXPF_MII) != 0;
    // VLAN-sized frames: the oldest chips can only keep bad frames (the
    // receive path then drops the errored ones itself); later ones take
    // long frames, and the newest also need byte 22's VLAN bit.
    const bool save_bad = r.vlan_mtu && r.revision < 4;
    const bool long_rx = r.vlan_mtu && r.revision >= 4;
    const bool vlan22 = r.vlan_mtu && r.revision >= 12;

    for (int i = 0; i < FXP_CONFIG_BYTES; i++) b[i] = fxp_cb_config_template[sizeof(fxp_cb_hdr) + i];
    b[0] = ext ? 32 : 22;
    b[1] = 0x08;
    b[2] = 0;
    b[3] = (r.flags & FXPF_MWI) ? 0x01 : 0x00;
    b[4] = b[5] = 0;
    uint8_t b6 = 0x3a;
    if (r.flags & FXPF_INLINE_BUFFERS) b6 &= ~0x10;
    if (fc) b6 &= ~0x20;
    if (save_bad) b6 |= 0x80;
    b[6] = b6;
    b[7] = static_cast<uint8_t>((r.promisc ? 0 : 0x01) | 0x02 | (ext ? 0x20 : 0));
    b[8] = mii ? 0x01 : 0x00;
    b[9] = (r.flags & FXPF_RX_CSUM_TRAILER) ? 0x01 : 0x00;
    b[10] = 0x2e;
    b[11] = 0;
    b[12] = 0x60;
    b[15] = static_cast<uint8_t>(0x48 | (r.promisc ? 0x01 : 0) | (mii ? 0 : 0x80));
    b[16] = fc ? 0x1f : 0x00;
    b[17] = fc ? 0x01 : 0x40;
    b[18] = static_cast<uint8_t>(0xb2 | (r.promisc ? 0 : 0x01) | (long_rx ? 0x08 : 0));
    b[19] = static_cast<uint8_t>(0x80 | (fc ? 0x18 | (r.promisc ? 0 : 0x20) : 0));
    b[20] = 0x3f;
    b[21] = static_cast<uint8_t>(0x05 | (r.allmulti ? 0x08 : 0));
    b[22] = static_cast<uint8_t>((ext ? 0x01 : 0) | (vlan22 ? 0x02 : 0));
    for (int i = 23; i < FXP_CONFIG_BYTES; i++) b[i] = 0;
}
