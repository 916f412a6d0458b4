// HighPoint HPT366/368/370/372/302/371/374 configuration registers and
// drive timing words.
#pragma once

#include <stdint.h>

#define HPT_IDETIM(chan, drive) (0x40 + 8 * (chan) + 4 * (drive))
#define HPT_CSEL 0x5a
#define HPT_CSEL_IRQDIS 0x10
#define HPT_CSEL_CBLID(chan) (0x01 << (1 - (chan)))  // set: 40-wire cable
#define HPT_SC2 0x5b
#define HPT_SC2_OSC_EN 0x20
#define HPT_SC2_MAEN 0x01
#define HPT370_CTRL1(chan) (0x50 + 4 * (chan))
#define HPT370_CTRL1_EN 0x04

static const uint32_t hpt366_pio[] = {0x00d0a7aa, 0x00c8a753, 0x00c8a742, 0x00c8a731};
static const uint32_t hpt366_dma[] = {0x20c8a797, 0x20c8a742, 0x20c8a731};
static const uint32_t hpt366_udma[] = {0x10c8a731, 0x10cba731, 0x10caa731, 0x10cfa731, 0x10c9a731};
static const uint32_t hpt370_pio[] = {0x06914e8a, 0x06914e65, 0x06514e33, 0x06514e22, 0x06514e21};
static const uint32_t hpt370_dma[] = {0x26514e97, 0x26514e33, 0x26514e21};
static const uint32_t hpt370_udma[] = {0x16514e31, 0x164d4e31, 0x16494e31, 0x166d4e31, 0x16454e31, 0x1a85f442};
static const uint32_t hpt372_pio[] = {0x0d029d5e, 0x0d029d26, 0x0c829ca6, 0x0c829c84, 0x0c829c62};
static const uint32_t hpt372_dma[] = {0x2c829d2e, 0x2c829c66, 0x02829c62};
static const uint32_t hpt372_udma[] = {0x1c829c62, 0x1c9a9c62, 0x1c929c62, 0x1c8e9c62,
                                       0x1c8a9c62, 0x1cae9c62, 0x1c869c62};
static const uint32_t hpt374_pio[] = {0x0ac1f48a, 0x0ac1f465, 0x0a81f454, 0x0a81f443, 0x0a81f442};
static const uint32_t hpt374_dma[] = {0x228082ea, 0x22808254, 0x22808242};
static const uint32_t hpt374_udma[] = {0x121882ea, 0x12148254, 0x120c8242, 0x128c8242,
                                       0x12ac8242, 0x12848242, 0x12808242};
