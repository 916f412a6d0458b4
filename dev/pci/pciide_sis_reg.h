// SiS 5513/5518 IDE and 180/96x SATA configuration registers, the chip
// types that select the timing layout, and the timing values.
#pragma once

#include <stdint.h>

#define SIS_TYPE_NOUDMA 0
#define SIS_TYPE_66 1
#define SIS_TYPE_100OLD 2
#define SIS_TYPE_100NEW 3
#define SIS_TYPE_133OLD 4
#define SIS_TYPE_133NEW 5
#define SIS_TYPE_SOUTH 6

// Timing word of types 0-4, drive d in bits 16d to 16d + 15.
#define SIS_TIM(chan) (0x40 + 4 * (chan))
#define SIS_TIM66_REC_OFF(drive) (16 * (drive))
#define SIS_TIM66_ACT_OFF(drive) (8 + 16 * (drive))
#define SIS_TIM66_UDMA_OFF(drive) (12 + 16 * (drive))
#define SIS_TIM100_REC_OFF(drive) (16 * (drive))
#define SIS_TIM100_ACT_OFF(drive) (4 + 16 * (drive))
#define SIS_TIM100_UDMA_OFF(drive) (8 + 16 * (drive))
// Type 5: one word per drive.
#define SIS_TIM133(base, chan, drive) ((base) + 8 * (chan) + 4 * (drive))

#define SIS_CTRL0 0x4a
#define SIS_CTRL0_CHAN0_EN 0x02
#define SIS_CTRL0_CHAN1_EN 0x04
#define SIS_CTRL1 0x4b
#define SIS_REG_CBL 0x48
#define SIS_REG_CBL_33(chan) (0x10 << (chan))  // set: 40-wire cable
#define SIS_REG_49 0x49
#define SIS_REG_49_UDMA100 0x01
#define SIS_REG_50 0x50
#define SIS_REG_52 0x52
#define SIS_REG_5x_EFI 0x08  // cleared for type 5
#define SIS_REG_52_OLD 0x0d  // set for types 0-2
#define SIS_REG_57 0x57
#define SIS_REG_57_HIDE 0x80       // cleared for south-bridge rows
#define SIS_REG_57_BASE70 0x40     // type-5 registers at 0x70
#define SIS_REG_CBL133(chan) (0x51 + 2 * (chan))
#define SIS_REG_CBL133_33 0x80  // set: 40-wire cable

#define SIS_HOSTBR_SWITCH 0x40  // bridge 0x0008: register 0x40 bit that shows the real identifier

static const uint8_t sis_pio_act[] = {0x0c, 0x06, 0x04, 0x03, 0x03};
static const uint8_t sis_pio_rec[] = {0x0b, 0x07, 0x04, 0x03, 0x01};
static const uint8_t sis_udma66_tim[] = {0x0f, 0x0d, 0x0b, 0x0a, 0x09, 0x08};
static const uint8_t sis_udma100new_tim[] = {0x8b, 0x87, 0x85, 0x84, 0x82, 0x81};
static const uint8_t sis_udma133old_tim[] = {0x8f, 0x8a, 0x87, 0x85, 0x83, 0x82, 0x81};
static const uint32_t sis_pio133new_tim[] = {0x28269008, 0x0c266008, 0x04263008, 0x0c0a3008, 0x05093008};
static const uint32_t sis_dma133new_tim[] = {0x22196008, 0x0c0a3008, 0x05093008};
static const uint32_t sis_udma133new_tim[] = {0x9f4, 0x64a, 0x474, 0x254, 0x234, 0x224, 0x214};
