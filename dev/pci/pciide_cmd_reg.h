// CMD Technology PCI0640/0643/0646/0648/0649 and Silicon Image 0680
// configuration registers and timing values.
#pragma once

#include <stdint.h>

// ---- 064x (byte registers).
#define CMD_CONF 0x50
#define CMD_CONF_DSA1 0x40       // both channels native (RAID-class functions)
#define CMD_CONF_DRV0_INTR 0x04  // primary interrupt pending (write back to clear)
#define CMD_CTRL 0x51
#define CMD_CTRL_2PORT 0x08  // second channel enabled
// Data timing of drive d on channel c: 0x54, 0x56, 0x58, 0x5B.
#define CMD_DATA_TIM(chan, drive) ((chan) == 0 ? ((drive) == 0 ? 0x54 : 0x56) : ((drive) == 0 ? 0x58 : 0x5b))
#define CMD_ARTTIM23 0x57
#define CMD_ARTTIM23_IRQ 0x10  // secondary interrupt pending (write back to clear)
#define CMD_DMA_MODE 0x71
#define CMD_DMA_MULTIPLE 0x01
#define CMD_UDMATIM(chan) (0x73 + 8 * (chan))
#define CMD_UDMATIM_UDMA(drive) (0x01 << (drive))
#define CMD_UDMATIM_UDMA33(drive) (0x04 << (drive))
#define CMD_UDMATIM_TIM_OFF(drive) (4 + 2 * (drive))
#define CMD_UDMATIM_TIM_MASK 0x3
#define CMD_BICSR 0x79
#define CMD_BICSR_80(chan) (0x01 << (chan))

static const uint8_t cmd0643_9_data_tim_pio[] = {0xa9, 0x57, 0x44, 0x32, 0x3f};
static const uint8_t cmd0643_9_data_tim_dma[] = {0x87, 0x32, 0x3f};
static const uint8_t cmd0646_9_tim_udma[] = {0x03, 0x02, 0x01, 0x02, 0x01, 0x00};

// ---- 0680.
#define CMD680_MODE(chan) (0x80 + 4 * (chan))
#define CMD680_MODE_OFF(drive) (4 * (drive))
#define CMD680_MODE_PIO 1
#define CMD680_MODE_MDMA 2
#define CMD680_MODE_UDMA 3
#define CMD680_0x84 0x84
#define CMD680_CLOCK 0x8a
#define CMD680_CLOCK_SET 0x01
#define CMD680_CLOCK_FAST 0x30  // non-zero: the fast clock, Ultra-DMA 6
#define CMD680_CABLE(chan) (0xa0 + 16 * (chan))
#define CMD680_CABLE_80 0x01
#define CMD680_INIT(chan) (0xa2 + 16 * (chan))
#define CMD680_PIO_TIM(chan, drive) (0xa4 + 16 * (chan) + 2 * (drive))
#define CMD680_DMA_TIM(chan, drive) (0xa8 + 16 * (chan) + 2 * (drive))
#define CMD680_UDMA_TIM(chan, drive) (0xac + 16 * (chan) + 2 * (drive))
#define CMD680_UDMA_KEEP 0xc0

static const uint16_t cmd680_pio_tbl[] = {0x328a, 0x2283, 0x1104, 0x10c3, 0x10c1};
static const uint16_t cmd680_dma_tbl[] = {0x2208, 0x10c2, 0x10c1};
static const uint8_t cmd680_udma_tbl[] = {0x0c, 0x07, 0x05, 0x04, 0x02, 0x01, 0x00};
static const uint8_t cmd680_udma2_tbl[] = {0x0f, 0x0b, 0x07, 0x06, 0x03, 0x02, 0x01};
static const uint8_t cmd680_init_val[] = {0x8a, 0x32, 0x8a, 0x32, 0x8a, 0x32, 0x92,
                                          0x43, 0x92, 0x43, 0x09, 0x40, 0x09, 0x40};
