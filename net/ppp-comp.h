// PPP packet compressors: the record a compressor module hands to the PPP
// registry and the CCP option numbers that select a compressor.
#pragma once

#include <stdint.h>

#include "net/if_ppp.h"  // struct compstat and the statistics records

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

extern "C" {
// 0, or EEXIST when any record's option number is registered (then nothing
// is added).
int ppp_register_compressor(struct compressor* records, int count);
// 0; ENOENT when a record is not the one registered for its number, EBUSY
// when one is in use (then nothing is removed).
int ppp_unregister_compressor(struct compressor* records, int count);
}
