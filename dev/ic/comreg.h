// NS8250/16450/16550-family UART registers: offsets from the port's I/O
// base and the bits the driver uses.
#pragma once

#define COM_NPORTS 8
#define COM_FREQ 1843200  // the ISA boards' clock

// Offsets.
#define com_data 0  // receive / transmit; divisor low with LCR_DLAB
#define com_dlbl 0
#define com_ier 1  // interrupt enable; divisor high with LCR_DLAB
#define com_dlbh 1
#define com_iir 2  // interrupt identification (read)
#define com_fifo 2 // FIFO control (write)
#define com_efr 2  // enhanced features while LCR holds LCR_EERS
#define com_lcr 3
#define com_mcr 4
#define com_lsr 5
#define com_msr 6

// IER.
#define IER_ERXRDY 0x01
#define IER_ETXRDY 0x02
#define IER_ERLS 0x04
#define IER_EMSC 0x08
#define IER_ERXTOUT 0x10
#define IER_EUART 0x40

// IIR.
#define IIR_NOPEND 0x01
#define IIR_TXRDY 0x02
#define IIR_RXRDY 0x04
#define IIR_IMASK 0x0f
#define IIR_FIFO_MASK 0xc0

// FCR.
#define FIFO_ENABLE 0x01
#define FIFO_RCV_RST 0x02
#define FIFO_XMT_RST 0x04
#define FIFO_TRIGGER_1 0x00
#define FIFO_TRIGGER_4 0x40
#define FIFO_TRIGGER_8 0x80
#define FIFO_TRIGGER_14 0xc0

// EFR.
#define EFR_AUTORTS 0x40
#define EFR_AUTOCTS 0x80

// LCR.
#define LCR_DLAB 0x80
#define LCR_SBREAK 0x40
#define LCR_PZERO 0x30
#define LCR_EVEN 0x10
#define LCR_PENAB 0x08
#define LCR_STOPB 0x04
#define LCR_8BITS 0x03
#define LCR_7BITS 0x02
#define LCR_6BITS 0x01
#define LCR_5BITS 0x00
#define LCR_EERS 0xbf

// MCR.
#define MCR_DTR 0x01
#define MCR_RTS 0x02
#define MCR_IENABLE 0x08  // OUT2: gates the interrupt onto the bus
#define MCR_LOOPBACK 0x10
#define MCR_AFE 0x20

// LSR.
#define LSR_RXRDY 0x01
#define LSR_OE 0x02
#define LSR_PE 0x04
#define LSR_FE 0x08
#define LSR_BI 0x10
#define LSR_TXRDY 0x20
#define LSR_TSRE 0x40
#define LSR_RCV_MASK 0x1f

// MSR.
#define MSR_DCTS 0x01
#define MSR_DDSR 0x02
#define MSR_TERI 0x04
#define MSR_DDCD 0x08
#define MSR_CTS 0x10
#define MSR_DSR 0x20
#define MSR_RI 0x40
#define MSR_DCD 0x80
