// The PC parallel port's three byte registers and their bits.
#pragma once

#define LPT_NPORTS 4

#define LPT_DATA 0
#define LPT_STATUS 1
#define LPT_CONTROL 2

// Status (read), as the lines arrive.  Several are active low.
#define LPS_NERR 0x08     // low: the printer reports an error
#define LPS_SELECT 0x10   // high: on line
#define LPS_NOPAPER 0x20  // high: out of paper
#define LPS_NACK 0x40     // low: acknowledging a byte
#define LPS_NBSY 0x80     // low: busy
// XOR makes every status bit "set = something wrong"; the low three bits
// carry nothing.
#define LPS_INVERT (LPS_SELECT | LPS_NERR | LPS_NBSY | LPS_NACK)
#define LPS_MASK (LPS_SELECT | LPS_NERR | LPS_NBSY | LPS_NACK | LPS_NOPAPER)

// Control (write).
#define LPC_STROBE 0x01
#define LPC_AUTOLF 0x02
#define LPC_NINIT 0x04    // low: initialise the printer
#define LPC_SELECT 0x08
#define LPC_IENABLE 0x10
