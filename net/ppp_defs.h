// PPP framing as it appears inside the system: every packet carries a
// 4-byte header (address, control, protocol high byte first).  Plain C so
// that user programs include it unchanged.
#pragma once

#define PPP_HDRLEN 4  // address, control, 16-bit protocol
#define PPP_MTU 1500  // default interface MTU and receive unit
#define PPP_MINMRU 128
#define PPP_MAXMRU 65000

#define PPP_ALLSTATIONS 0xff
#define PPP_UI 0x03

// Protocol numbers.  Bit 0x8000 set: a control protocol.
#define PPP_IP 0x0021
#define PPP_VJC_COMP 0x002d    // VJ compressed TCP/IP
#define PPP_VJC_UNCOMP 0x002f  // VJ uncompressed TCP/IP
#define PPP_IPV6 0x0057
#define PPP_COMP 0x00fd  // compressed datagram
#define PPP_CCP 0x80fd
#define PPP_LCP 0xc021
#define PPP_PAP 0xc023

#define PPP_ADDRESS(p) (((const unsigned char*)(p))[0])
#define PPP_CONTROL(p) (((const unsigned char*)(p))[1])
#define PPP_PROTOCOL(p) ((((const unsigned char*)(p))[2] << 8) + ((const unsigned char*)(p))[3])

// CCP codes the interface watches (RFC 1962).
#define CCP_CONFREQ 1
#define CCP_CONFACK 2
#define CCP_TERMREQ 5
#define CCP_TERMACK 6
#define CCP_RESETREQ 14
#define CCP_RESETACK 15
#define CCP_HDRLEN 4  // code, identifier, 16-bit length
#define CCP_OPT_MINLEN 2
#define CCP_MAX_OPTION_LENGTH 64  // option bytes PPPIOCSCOMPRESS copies in

// What a network protocol does with its packets.
enum NPmode {
    NPMODE_PASS = 0,   // send and receive
    NPMODE_DROP = 1,   // silently discard output
    NPMODE_ERROR = 2,  // refuse output with ENETDOWN
    NPMODE_QUEUE = 3,  // hold output until the mode changes
};
