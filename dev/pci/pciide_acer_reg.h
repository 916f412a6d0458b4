// Acer Labs M5229 IDE function and the byte of its M1533 ISA bridge the
// reset work-around pulses.
#pragma once

#include <stdint.h>

// Channel status read-only bits (cleared at attach).
#define ACER_CHANSTATUS_RO 0x43
#define ACER_CHANSTATUSREGS_RO 0x70
// 40-wire cable of channel chan.
#define ACER_0x4A 0x4a
#define ACER_0x4A_80PIN(chan) (0x1 << (chan))
#define ACER_0x4B 0x4b
#define ACER_0x4B_CDETECT 0x08    // cable detection enable (revision 0xC2 and above)
#define ACER_0x4B_UDMA66 0x01     // Ultra-DMA above mode 2 in use
#define ACER_CHANSTATUS_ROREG 0x4d
#define ACER_CHANSTATUS_ROREG_RO 0x80  // channel status registers read-only
// Class register: the interface bits are writable while this is set.
#define ACER_CCAR1 0x50
#define ACER_CCAR1_CLASSWR 0x02
#define ACER_0x53 0x53
#define ACER_0x53_DMAEN 0x01
#define ACER_0x53_FIFODIS 0x02
// Class register bits of this chip.
#define ACER_CLASS_CHANEN 0x00004000u  // channel enable bits visible in the interface
#define ACER_CLASS_NATIVE_BOTH 0x00000500u
// Interface byte: channel enabled (bit 0x20 >> channel).
#define ACER_INTERFACE_CHANEN(chan) (0x20 >> (chan))

// 32-bit FIFO and Ultra-DMA word.
#define ACER_FTH_UDMA 0x54
#define ACER_FTH_OFF(chan, drv) (2 + 4 * (drv) + 8 * (chan))
#define ACER_FTH_VAL(chan, drv, val) (((uint32_t)(val) & 0x3) << ACER_FTH_OFF(chan, drv))
#define ACER_FTH_FIFO_PIO 1
#define ACER_FTH_FIFO_DMA 2
#define ACER_UDMA_OFF(chan, drv) (16 + 8 * (chan) + 4 * (drv))
#define ACER_UDMA_EN(chan, drv) (0x8u << ACER_UDMA_OFF(chan, drv))
#define ACER_UDMA_TIM(chan, drv, val) (((uint32_t)(val) & 0x7) << ACER_UDMA_OFF(chan, drv))

// Drive timing byte.
#define ACER_IDETIM(chan, drv) (0x5a + 4 * (chan) + (drv))
// Interrupt pending of channel chan.
#define ACER_CHIDS 0x75
#define ACER_CHIDS_INT(chan) (0x1 << (chan))

// M1533 ISA bridge: channel state machine of channel chan.
#define ACER_PCIB_CTRL 0x58
#define ACER_PCIB_CTRL_ENCHAN(chan) (0x4 << (chan))

// Revisions (the class register's low byte).
#define ACER_REV_UDMA 0x20   // Ultra-DMA 2 from here
#define ACER_REV_C1 0xc1     // last with its own native interrupt test
#define ACER_REV_C2 0xc2     // Ultra-DMA 4, cable detection
#define ACER_REV_C3 0xc3     // reset work-around
#define ACER_REV_C4 0xc4     // last with the 48-bit DMA fault; Ultra-DMA 5 from here
#define ACER_REV_C7 0xc7     // announces Ultra-DMA 6

// Timings by PIO mode 0-4 and Ultra-DMA mode 0-5.
inline constexpr uint8_t acer_pio[] = {0x0c, 0x58, 0x44, 0x33, 0x31};
inline constexpr uint8_t acer_udma[] = {0x4, 0x3, 0x2, 0x1, 0x0, 0x7};
