// PPP packet compressors: the record a compressor module hands to the PPP
// registry, the statistics records the PPP ioctls return, and the CCP option
// numbers that select a compressor.
#pragma once

#include <stdint.h>

struct mbuf;

// CCP option numbers (the first byte of a CCP option).
#define CCP_OPT_MPPE 18           // no module provides it
#define CCP_OPT_BSD_COMPRESS 21   // "ppp_bsdcomp"
#define CCP_OPT_DEFLATE_DRAFT 24  // older number of Deflate, "ppp_deflate"
#define CCP_OPT_DEFLATE 26        // "ppp_deflate"

// Results of a compressor's decompress routine.
#define DECOMP_OK 0          // a packet (or nothing) came out
#define DECOMP_ERROR 1       // lost sync: the peer must be asked for a reset
#define DECOMP_FATALERROR 2  // stop decompressing until CCP is renegotiated

// Counters of one direction of a compressor.
struct compstat {
    uint32_t unc_bytes;
    uint32_t unc_packets;
    uint32_t comp_bytes;
    uint32_t comp_packets;
    uint32_t inc_bytes;  // sent or received uncompressed because they did not shrink
    uint32_t inc_packets;
    uint32_t ratio;  // 256 x uncompressed / (compressed + incompressible) bytes
};
static_assert(sizeof(struct compstat) == 28, "compstat is seven words");

// A packet compressor type; records are static data of the compressor
// modules.  States are opaque to the registry.
struct compressor {
    int compress_proto;  // CCP option number; only its low byte is compared

    void* (*comp_alloc)(uint8_t* options, int opt_len);
    void (*comp_free)(void* state);
    int (*comp_init)(void* state, uint8_t* options, int opt_len, int unit, int hdrlen, int debug);
    void (*comp_reset)(void* state);
    // Returns the length the compressed packet has or would have; *out is
    // NULL when nothing (or nothing smaller than max_len) was produced.
    int (*compress)(void* state, struct mbuf** out, struct mbuf* in, int in_len, int max_len);
    void (*comp_stat)(void* state, struct compstat* stats);

    void* (*decomp_alloc)(uint8_t* options, int opt_len);
    void (*decomp_free)(void* state);
    int (*decomp_init)(void* state, uint8_t* options, int opt_len, int unit, int hdrlen, int mru, int debug);
    void (*decomp_reset)(void* state);
    // DECOMP_OK, DECOMP_ERROR or DECOMP_FATALERROR; the input stays the caller's.
    int (*decompress)(void* state, struct mbuf* in, struct mbuf** out);
    // Feeds a packet that arrived uncompressed into the history.
    void (*incomp)(void* state, struct mbuf* m);
    void (*decomp_stat)(void* state, struct compstat* stats);

    struct {
        struct compressor* le_next;
        struct compressor** le_prev;
    } comp_list;  // in ppp_compressors
    uint32_t comp_refcnt;  // units using the record
};

// The unit's interface counters.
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

// User-visible: returned by SIOCGPPPSTATS behind the interface name.
struct ppp_stats {
    struct pppstat p;
    struct vjstat vj;
};
static_assert(sizeof(struct ppp_stats) == 56, "ppp_stats is 56 bytes");

// User-visible: returned by SIOCGPPPCSTATS behind the interface name.
struct ppp_comp_stats {
    struct compstat c;  // transmit side
    struct compstat d;  // receive side
};
static_assert(sizeof(struct ppp_comp_stats) == 56, "ppp_comp_stats is 56 bytes");

// The request records of the two statistics ioctls: a 16-byte interface name
// and the record.
struct ifpppstatsreq {
    char ifr_name[16];
    struct ppp_stats stats;
};
static_assert(sizeof(struct ifpppstatsreq) == 72, "the statistics request is 72 bytes");

struct ifpppcstatsreq {
    char ifr_name[16];
    struct ppp_comp_stats stats;
};
static_assert(sizeof(struct ifpppcstatsreq) == 72, "the compression statistics request is 72 bytes");

extern "C" {
// 0, or EEXIST when any record's option number is registered (then nothing
// is added).
int ppp_register_compressor(struct compressor* records, int count);
// 0; ENOENT when a record is not the one registered for its number, EBUSY
// when one is in use (then nothing is removed).
int ppp_unregister_compressor(struct compressor* records, int count);
}
