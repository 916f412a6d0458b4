// The virtual-terminal requests that programs written for the System V
// console interface issue on a display's devices: their numbers and the
// records user space exchanges with them.  Terminal numbers are screen
// indices plus one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/fcntl.h"

// ---- Terminal requests ('v').

// Process-controlled switching: a switch away asks the process with
// relsig, a switch to the screen tells it with acqsig.
#define VT_AUTO 0     // the display switches on its own
#define VT_PROCESS 1  // the controlling process releases and acquires

struct vt_mode {
    int8_t mode;     // VT_PROCESS, anything else automatic
    int8_t waitv;    // ignored; reported as 0
    int16_t relsig;  // sent when the display is to be released
    int16_t acqsig;  // sent when the display comes back
    int16_t frsig;   // stored and reported only
};
static_assert(sizeof(struct vt_mode) == 8, "mode record is 8 bytes");
static_assert(offsetof(struct vt_mode, relsig) == 2 && offsetof(struct vt_mode, acqsig) == 4 &&
                  offsetof(struct vt_mode, frsig) == 6,
              "mode record");

struct vt_stat {
    uint16_t v_active;  // active terminal number, 0 for none
    uint16_t v_signal;  // unused, 0
    uint16_t v_state;   // bit n set: terminal n is open
};
static_assert(sizeof(struct vt_stat) == 6, "state record is 6 bytes");
static_assert(offsetof(struct vt_stat, v_state) == 4, "state record");

// VT_RELDISP answers.
#define VT_FALSE 0    // refuse to release
#define VT_TRUE 1     // release
#define VT_ACKACQ 2   // the display has been taken back

#define VT_OPENQRY _IOR('v', 1, int)
#define VT_SETMODE _IOW('v', 2, struct vt_mode)
#define VT_GETMODE _IOR('v', 3, struct vt_mode)
#define VT_RELDISP _IO('v', 4)
#define VT_ACTIVATE _IO('v', 5)
#define VT_WAITACTIVE _IO('v', 6)
#define VT_GETACTIVE _IOR('v', 7, int)
#define VT_GETSTATE _IOR('v', 100, struct vt_stat)
static_assert(VT_OPENQRY == 0x40047601UL && VT_SETMODE == 0x80087602UL && VT_GETMODE == 0x40087603UL &&
                  VT_RELDISP == 0x20007604UL && VT_ACTIVATE == 0x20007605UL && VT_WAITACTIVE == 0x20007606UL &&
                  VT_GETACTIVE == 0x40047607UL && VT_GETSTATE == 0x40067664UL,
              "terminal request numbers");

// ---- Console identification.

#define CONS_GETVERS _IOR('c', 74, int)
#define CONS_VERSION 0x200  // the interface version CONS_GETVERS reports
static_assert(CONS_GETVERS == 0x4004634AUL, "version request number");

#define VGAID_NAME_SIZE 16

struct vga_ident {
    char name[VGAID_NAME_SIZE];  // NUL-terminated
    int rmajor;
    int rminor;
};
static_assert(sizeof(struct vga_ident) == 24, "identification record is 24 bytes");
static_assert(offsetof(struct vga_ident, rmajor) == 16 && offsetof(struct vga_ident, rminor) == 20,
              "identification record");

#define VGA_IDENT _IOWR('V', 113, struct vga_ident)
static_assert(VGA_IDENT == 0xC0185671UL, "identification request number");

// ---- Keyboard and display requests ('K').  The by-value ones carry
// ---- their argument in the request's data word.

#define K_RAW 0    // KDSKBMODE/KDGKBMODE: scan codes
#define K_XLATE 1  // translated keys

#define KD_TEXT 0      // KDSETMODE: the terminal emulation draws
#define KD_GRAPHICS 1  // the process draws

#define LED_CAP 0x1  // KDSETLED/KDGETLED bits
#define LED_NUM 0x2
#define LED_SCR 0x4
#define LED_ALL (LED_CAP | LED_NUM | LED_SCR)

// The programmable interval timer's input clock: KDMKTONE's count divides
// it into the tone's frequency.
#define TIMER_FREQ 1193182

#define KDGKBMODE _IOR('K', 6, int)
#define KDSKBMODE _IO('K', 7)
#define KDMKTONE _IO('K', 8)  // duration (ms) << 16 | timer count
#define KDSETMODE _IO('K', 10)
#define KDENABIO _IO('K', 60)
#define KDDISABIO _IO('K', 61)
#define KDGETLED _IOR('K', 65, int)
#define KDSETLED _IO('K', 66)
#define KDSETRAD _IO('K', 67)
static_assert(KDGKBMODE == 0x40044B06UL && KDSKBMODE == 0x20004B07UL && KDMKTONE == 0x20004B08UL &&
                  KDSETMODE == 0x20004B0AUL && KDENABIO == 0x20004B3CUL && KDDISABIO == 0x20004B3DUL &&
                  KDGETLED == 0x40044B41UL && KDSETLED == 0x20004B42UL && KDSETRAD == 0x20004B43UL,
              "keyboard and display request numbers");
