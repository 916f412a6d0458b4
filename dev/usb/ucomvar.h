// The USB serial terminal layer: one ucom child per port of a USB serial
// adapter turns that port into a terminal (major 74).  The child owns the
// tty, the port's bulk pipes and buffers; everything chip-specific goes
// through the adapter's `ucom_methods`.  Adapters attach a child per port
// on their "ucombus" attribute:
//
//   struct ucom_attach_args uca = {...};
//   sc->sc_subdev = config_found_sm_loc(self, "ucombus", locs, &uca, ucomprint, ucomsubmatch);
//
// and call ucom_status_change(device_private(child)) whenever their
// interrupt pipe or a receive header brings new line or modem status.
#pragma once

#include <stdint.h>

#include "dev/usb/usbdi.h"
#include "sys/device.h"

struct termios;
struct lwp;
struct ucom_softc;

// Port number of an adapter whose ports have none (no " portno" text).
#define UCOM_UNK_PORTNO (-1)

// Index of the port-number locator on "ucombus".
#define UCOMBUSCF_PORTNO 0
#define UCOMBUSCF_PORTNO_DEFAULT (-1)

// `set` line codes.
#define UCOM_SET_DTR 1
#define UCOM_SET_RTS 2
#define UCOM_SET_BREAK 3

// Modem-status byte, in the 16550 modem status register layout.
#define UMSR_DCD 0x80
#define UMSR_RI 0x40
#define UMSR_DSR 0x20
#define UMSR_CTS 0x10
#define UMSR_TERI 0x04
#define UMSR_DDCD 0x08
#define UMSR_DDSR 0x02
#define UMSR_DCTS 0x01

// Line-status byte, in the 16550 line status register layout.
#define ULSR_RCV_FIFO 0x80
#define ULSR_TSRE 0x40
#define ULSR_TXRDY 0x20
#define ULSR_BI 0x10
#define ULSR_FE 0x08
#define ULSR_PE 0x04
#define ULSR_OE 0x02
#define ULSR_RXRDY 0x01

// The adapter's operations; any slot may be null.  `addr` is the
// adapter cookie of the attach record, `portno` its port number.
struct ucom_methods {
    // Current line status and modem status (UMSR_*).  Null: line status 0,
    // modem status UMSR_DCD.
    void (*ucom_get_status)(void* addr, int portno, uint8_t* lsr, uint8_t* msr);
    // Drives one modem-control output (UCOM_SET_*), on or off.
    void (*ucom_set)(void* addr, int portno, int reg, int onoff);
    // Programs speed, format and flow control; 0 or an error number.
    int (*ucom_param)(void* addr, int portno, struct termios* t);
    // Adapter-specific device control; EPASSTHROUGH when not the adapter's.
    int (*ucom_ioctl)(void* addr, int portno, unsigned long cmd, void* data, int flag, struct lwp* l);
    // First open of the port, before its pipes are opened; non-zero fails it.
    int (*ucom_open)(void* addr, int portno);
    // Every close of the device node.
    void (*ucom_close)(void* addr, int portno);
    // A completed bulk-in transfer of `*count` bytes at `*ptr`: may advance
    // `*ptr` past a receive header and lower `*count`, which ends as the
    // payload's end measured from the start of the buffer.
    void (*ucom_read)(void* addr, int portno, uint8_t** ptr, uint32_t* count);
    // Builds one output packet (header plus `*count` payload bytes from
    // `from`) at `to` and sets `*count` to the packet's length.
    void (*ucom_write)(void* addr, int portno, uint8_t* to, uint8_t* from, uint32_t* count);
};

// Filled on the adapter's stack; the child copies it at attach.
struct ucom_attach_args {
    int ucaa_portno;          // UCOM_UNK_PORTNO: none
    int ucaa_bulkin;          // endpoint addresses
    int ucaa_bulkout;
    unsigned ucaa_ibufsize;   // the length asked of every bulk-in transfer
    unsigned ucaa_ibufsizepad;  // the input area per buffer (>= ucaa_ibufsize)
    unsigned ucaa_obufsize;   // the largest payload of one output transfer
    unsigned ucaa_opkthdrlen; // bytes `ucom_write` puts before the payload
    const char* ucaa_info;    // attach-line text, or null
    usbd_device_handle ucaa_device;
    usbd_interface_handle ucaa_iface;
    const struct ucom_methods* ucaa_methods;
    void* ucaa_arg;           // the adapter cookie
};

int ucomprint(void* aux, const char* pnp);
int ucomsubmatch(device_t parent, struct cfdata* cf, const int* locs, void* aux);
// New line or modem status: asks get_status, records a carrier change.
void ucom_status_change(struct ucom_softc* sc);

// Minor numbers: the unit, and the dial-out and call-unit nodes.
#define UCOMUNIT_MASK 0x3ffff
#define UCOMDIALOUT_MASK 0x80000
#define UCOMCALLUNIT_MASK 0x40000
#define UCOM_MAJOR 74

extern const struct cdevsw ucom_cdevsw;
extern struct cfattach ucom_ca;
