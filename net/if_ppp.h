// The PPP interface as user programs (a PPP daemon) see it: the flag bits,
// the ioctl commands on the PPP terminal and on the interface, and their
// records.  Plain C with fixed-width fields so that C user programs include
// it unchanged; user addresses inside records are 32-bit words, so the
// sizes are those of the board on any host.
#pragma once

#include <stdint.h>

#include "net/ppp_defs.h"

#ifdef __cplusplus
#define PPP_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define PPP_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

// ---- sc_flags.  The daemon sets the bits under SC_MASK; the kernel keeps
// its own value of the bits under SC_KERN_MASK.
#define SC_COMP_PROT 0x00000001u    // send a protocol below 0x100 in one byte
#define SC_COMP_AC 0x00000002u      // leave out address and control on output
#define SC_COMP_TCP 0x00000004u     // VJ-compress outgoing TCP/IP
#define SC_NO_TCP_CCID 0x00000008u  // never omit the VJ connection number
#define SC_REJ_COMP_AC 0x00000010u  // refuse frames without address and control
#define SC_REJ_COMP_TCP 0x00000020u // refuse VJ packets
#define SC_CCP_OPEN 0x00000040u     // CCP is being negotiated
#define SC_CCP_UP 0x00000080u       // CCP reached the opened state
#define SC_DEBUG 0x00010000u
#define SC_LOG_INPKT 0x00020000u
#define SC_LOG_OUTPKT 0x00040000u
#define SC_LOG_RAWIN 0x00080000u
#define SC_LOG_FLUSH 0x00100000u
#define SC_SYNC 0x00200000u  // the line's driver frames itself
#define SC_RCV_B7_0 0x01000000u
#define SC_RCV_B7_1 0x02000000u
#define SC_RCV_EVNP 0x04000000u
#define SC_RCV_ODDP 0x08000000u
// Kernel-owned.
#define SC_TIMEOUT 0x00000400u     // the line's timer is armed
#define SC_VJ_RESET 0x00000800u    // input was lost: the VJ decompressor tosses
#define SC_COMP_RUN 0x00001000u    // packet compressor running
#define SC_DECOMP_RUN 0x00002000u  // decompressor running
#define SC_DC_ERROR 0x00004000u    // decompressor lost sync (recoverable)
#define SC_DC_FERROR 0x00008000u   // fatal decompressor error
#define SC_TBUSY 0x10000000u       // the device is busy sending
#define SC_PKTLOST 0x20000000u
#define SC_FLUSH 0x40000000u
#define SC_ESCAPED 0x80000000u
#define SC_MASK 0x0fff00ffu
#define SC_KERN_MASK 0xf000ff00u

// ---- Records.

// PPPIOCGNPMODE / PPPIOCSNPMODE.
struct npioctl {
    int32_t protocol;  // PPP_IP or PPP_IPV6
    int32_t mode;      // enum NPmode
};
PPP_STATIC_ASSERT(sizeof(struct npioctl) == 8, "npioctl is 8 bytes");

// PPPIOCSCOMPRESS: one CCP option; transmit non-zero configures the
// compressor, zero the decompressor.
struct ppp_option_data {
    uint32_t ptr;     // user address of the option bytes
    uint32_t length;
    int32_t transmit;
};
PPP_STATIC_ASSERT(sizeof(struct ppp_option_data) == 12, "ppp_option_data is 12 bytes");

// PPPIOCGIDLE: seconds since the last active packet in each direction.
struct ppp_idle {
    int64_t xmit_idle;
    int64_t recv_idle;
};
PPP_STATIC_ASSERT(sizeof(struct ppp_idle) == 16, "ppp_idle is 16 bytes");

// PPPIOCGRAWIN: the last raw characters received, oldest first.
#define PPP_RAWIN_SIZE 63
struct ppp_rawin {
    uint8_t buf[PPP_RAWIN_SIZE];
    uint8_t count;
};
PPP_STATIC_ASSERT(sizeof(struct ppp_rawin) == 64, "ppp_rawin is 64 bytes");

// The filter ioctls take the capture device's program record: a 32-bit
// instruction count and the 32-bit user address of 8-byte instructions.
#define PPP_FILTER_MAXINSNS 512
#define PPP_FILTER_RECORD_SIZE 8

// The unit's counters.
struct pppstat {
    uint32_t ppp_ibytes;
    uint32_t ppp_ipackets;
    uint32_t ppp_ierrors;
    uint32_t ppp_obytes;
    uint32_t ppp_opackets;
    uint32_t ppp_oerrors;
};

// The Van Jacobson counters, in the order of struct slcompress.
struct vjstat {
    uint32_t vjs_packets;
    uint32_t vjs_compressed;
    uint32_t vjs_searches;
    uint32_t vjs_misses;
    uint32_t vjs_uncompressedin;
    uint32_t vjs_compressedin;
    uint32_t vjs_errorin;
    uint32_t vjs_tossed;
};

struct ppp_stats {
    struct pppstat p;
    struct vjstat vj;
};
PPP_STATIC_ASSERT(sizeof(struct ppp_stats) == 56, "ppp_stats is 56 bytes");

// Counters of one direction of a packet compressor.
struct compstat {
    uint32_t unc_bytes;
    uint32_t unc_packets;
    uint32_t comp_bytes;
    uint32_t comp_packets;
    uint32_t inc_bytes;  // sent or received uncompressed because they did not shrink
    uint32_t inc_packets;
    uint32_t ratio;  // 256 x uncompressed / (compressed + incompressible) bytes
};
PPP_STATIC_ASSERT(sizeof(struct compstat) == 28, "compstat is seven words");

struct ppp_comp_stats {
    struct compstat c;  // transmit side
    struct compstat d;  // receive side
};
PPP_STATIC_ASSERT(sizeof(struct ppp_comp_stats) == 56, "ppp_comp_stats is 56 bytes");

// The requests of the two statistics ioctls on a socket: the interface
// name, then the record.
#define PPP_IFNAMSIZ 16
struct ifpppstatsreq {
    char ifr_name[PPP_IFNAMSIZ];
    struct ppp_stats stats;
};
PPP_STATIC_ASSERT(sizeof(struct ifpppstatsreq) == 72, "the statistics request is 72 bytes");

struct ifpppcstatsreq {
    char ifr_name[PPP_IFNAMSIZ];
    struct ppp_comp_stats stats;
};
PPP_STATIC_ASSERT(sizeof(struct ifpppcstatsreq) == 72, "the compression statistics request is 72 bytes");

// ---- Commands on the PPP terminal.  The words encode the board's sizes.
#define PPPIOCGUNIT 0x40047456u        // int out: unit number
#define PPPIOCGFLAGS 0x4004745au       // int out
#define PPPIOCSFLAGS 0x80047459u       // int in (auth)
#define PPPIOCGMRU 0x40047453u         // int out
#define PPPIOCSMRU 0x80047452u         // int in (auth); outside 128..65000 ignored
#define PPPIOCSMAXCID 0x80047451u      // int in (auth); -1 or 0..15
#define PPPIOCXFERUNIT 0x2000744eu     // none (auth): hand the unit to the caller's next line
#define PPPIOCSCOMPRESS 0x800c744du    // struct ppp_option_data (auth)
#define PPPIOCGNPMODE 0xc008744cu      // struct npioctl
#define PPPIOCSNPMODE 0x8008744bu      // struct npioctl (auth)
#define PPPIOCGIDLE 0x4010744au        // struct ppp_idle
#define PPPIOCGRAWIN 0x4040745bu       // struct ppp_rawin
#define PPPIOCSOACTIVE 0x80087442u     // filter program (auth, see the kernel)
#define PPPIOCSIACTIVE 0x80087443u
#define PPPIOCSOPASS 0x80087444u
#define PPPIOCSIPASS 0x80087445u
#define PPPIOCSACTIVE 0x80087446u  // EOPNOTSUPP
#define PPPIOCSPASS 0x80087447u    // EOPNOTSUPP
// Escape maps of the asynchronous line.
#define PPPIOCGASYNCMAP 0x40047458u   // int out: word 0 of the transmit map
#define PPPIOCSASYNCMAP 0x80047457u   // int in
#define PPPIOCGXASYNCMAP 0x40207450u  // 32 bytes out: the whole transmit map
#define PPPIOCSXASYNCMAP 0x8020744fu  // 32 bytes in
#define PPPIOCGRASYNCMAP 0x40047455u  // int out: the receive map
#define PPPIOCSRASYNCMAP 0x80047454u  // int in
// Frames of a synchronous terminal driver (pointer to an mbuf pointer).
#define TIOCXMTFRAME 0x80047444u
#define TIOCRCVFRAME 0x80047445u

// ---- Commands on a socket, naming the interface.
#define SIOCGPPPSTATS 0xc048697bu   // struct ifpppstatsreq
#define SIOCGPPPCSTATS 0xc048697au  // struct ifpppcstatsreq
