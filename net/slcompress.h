// TCP/IP header compression for serial links (RFC 1144): one record per
// link holds the connections seen in each direction; the link layer
// carries the packet type and serialises every call on a record.
#pragma once

#include <stdint.h>

struct mbuf;
struct ip;

#define MAX_STATES 16
#define MAX_HDR 224

// Packet types the link layer carries beside the packet.
#define TYPE_ERROR 0x00
#define TYPE_IP 0x40
#define TYPE_UNCOMPRESSED_TCP 0x70
#define TYPE_COMPRESSED_TCP 0x80

// Change-mask bits of a compressed header.
#define NEW_C 0x40
#define NEW_I 0x20
#define TCP_PUSH_BIT 0x10
#define NEW_S 0x08
#define NEW_A 0x04
#define NEW_W 0x02
#define NEW_U 0x01
#define SPECIALS_MASK (NEW_S | NEW_A | NEW_W | NEW_U)
// Change sets no real packet produces, reused as short forms.
#define SPECIAL_I (NEW_S | NEW_W | NEW_U)
#define SPECIAL_D (NEW_S | NEW_A | NEW_W | NEW_U)

// slcompress.flags: drop implicit-connection packets until one names its
// connection, since their deltas would apply to a stale header.
#define SLF_TOSS 0x1

struct cstate {
    struct cstate* cs_next;  // transmit list, towards older slots
    uint16_t cs_hlen;        // saved header length (receive slots)
    uint8_t cs_id;
    alignas(4) uint8_t cs_hdr[MAX_HDR];  // IP then TCP header, network order
};

struct slcompress {
    struct cstate* last_cs;  // least recently used; its cs_next the most recent
    uint8_t last_recv;       // 255: none yet
    uint8_t last_xmit;       // 255: none yet
    uint16_t flags;
    uint32_t sls_packets;
    uint32_t sls_compressed;
    uint32_t sls_searches;
    uint32_t sls_misses;
    uint32_t sls_uncompressedin;
    uint32_t sls_compressedin;
    uint32_t sls_errorin;
    uint32_t sls_tossed;
    struct cstate tstate[MAX_STATES];
    struct cstate rstate[MAX_STATES];
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct cstate) == 232 && sizeof(struct slcompress) == 7464, "the board's record sizes");
#endif

void sl_compress_init(struct slcompress* comp);
// max_state -1 clears the counters too and uses 15; otherwise 0..15.
void sl_compress_setup(struct slcompress* comp, int max_state);
unsigned sl_compress_tcp(struct mbuf* m, struct ip* ip, struct slcompress* comp, int compress_cid);
int sl_uncompress_tcp_core(uint8_t* buf, int buflen, int total_len, unsigned type, struct slcompress* comp,
                           uint8_t** hdrp, unsigned* hlenp);
int sl_uncompress_tcp(uint8_t** bufp, int len, unsigned type, struct slcompress* comp);
