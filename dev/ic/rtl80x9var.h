// The Realtek RTL8019/RTL8029 media hooks of the DP8390 core: the chip's
// twisted-pair (half or full duplex) and coaxial ports in its page-3
// configuration registers.
#pragma once

#include "dev/ic/dp8390var.h"

// Page 3 registers.
constexpr int RTL3_9346CR = 0x01;
constexpr int RTL3_CONFIG0 = 0x03;
constexpr int RTL3_CONFIG2 = 0x05;
constexpr int RTL3_CONFIG3 = 0x06;
constexpr uint8_t RTL3_9346CR_EEM_CONFIG = 0xc0;
constexpr uint8_t RTL3_CONFIG0_BNC = 0x04;
constexpr uint8_t RTL3_CONFIG2_PL_MASK = 0xc0;
constexpr uint8_t RTL3_CONFIG2_PL_AUTO = 0x00;
constexpr uint8_t RTL3_CONFIG2_PL_10BASET = 0x40;
constexpr uint8_t RTL3_CONFIG2_PL_10BASE2 = 0xc0;
constexpr uint8_t RTL3_CONFIG3_FUDUP = 0x40;

void rtl80x9_media_init(struct dp8390_core_state* sc);
void rtl80x9_init_card(struct dp8390_core_state* sc);
int rtl80x9_mediachange(struct dp8390_core_state* sc);
void rtl80x9_mediastatus(struct dp8390_core_state* sc, struct ifmediareq* req);
